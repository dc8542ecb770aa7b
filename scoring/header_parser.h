#pragma once
// Reading an analysis header line back into a per-message record, and the IP-signature
// converter of the IP statistics.
// - analysis_header_parse fills an initialised record (msgstats_init) on the calling thread;
//   the hits' signatures are looked up again in the current hot-set, so the score follows
//   today's signature data, not the scores written in the line. Any number of threads may
//   parse at once.
// - Results: 0 parsed, 1 refused (an incomplete or truncated line, a missing or unaccepted
//   version, a "2.4" line without score method, no memory for the working copy); malformed
//   tokens are logged and skipped.
// - A "po=1" line marks the record's whitelist entry overridable instead of final, as the
//   whitelist check does, so a virus hit of the line still scores.

#include <cstdint>

struct VQ_Tarv_MsgStats;

// *version receives a malloc'd copy of the accepted version text (null when refused); the
// caller frees it. version may be null.
int analysis_header_parse(const char *header, VQ_Tarv_MsgStats *record, char **version);

// 0 with the IPv4 address in network byte order, 1 when the text is no valid IP signature
// (logged with the record when one is given).
int VQ_Tarv_sig_to_ipv4(const char *signature, uint32_t *address, VQ_Tarv_MsgStats *record);
