#pragma once
// Scoring of a bare client address: the hot-set's IPv4 verdict table and the bulk-sender list,
// no message, no check callbacks, no outbreak filter. The exports are in include/tarvik.h.
// - score_ip_common pins the configuration for the call, scores into a record of its own
//   (mode 4), stores the score for families 2 and 23 (not for any other), a new result when a
//   result pointer is given, and hands the record to fingerprint tracking without a message.
//   1 for a native IPv6 address (score 0), else 0. A null address is treated like an unknown
//   family. Any number of threads at once.
// - ip_score_ipv4 and ip_record_ipv6 add at most one hit of a name to the record; the
//   IPv4 lookup misses while a quickstart set is installed.

#include <cstdint>

#include "include/tarvik.h"

struct VQ_Tarv_MsgStats;

enum : uint32_t {
    IP_SCORE_COUNTER = 27,
};

enum : int {
    IP_SCORE_CODE_TRACKING = 2717,
    IP_SCORE_CODE_BAD_FAMILY = 2731,
    IP_SCORE_CODE_MISSING_SIGNATURE = 2799,
};

int score_ip_common(int family, const void *address, int *score, VQ_Tarv_Result **result);
// Host-order address.
void ip_score_ipv4(uint32_t address, VQ_Tarv_MsgStats *record);
// 16 network-order address bytes.
void ip_record_ipv6(const uint8_t *address, VQ_Tarv_MsgStats *record);
