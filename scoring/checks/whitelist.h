#pragma once
// The four whitelist checks (body, envelope, header, host) and the backend whitelist "AWL"
// they share with the update loader.
// - Each check tests its aspect of the message against the local whitelist (wl_local.h), then
//   against its own backend sets, parsed from the last complete "AWL" file. A hit gives score
//   0 and a final verdict (with "virus overrides whitelist": overridably whitelisted instead),
//   raises the kind's hit counter and sets its entry number.
// - Backend sets: one group per check holding only that check's rule types, replaced whole by
//   the receive callback, guarded by the check's reader-writer lock. The lock is made once and
//   never destroyed, so a callback that runs late finds empty sets, never a freed lock.
// - Threads: check callbacks run on any scoring thread and take the local lock and the check's
//   lock for reading, one after the other; receive callbacks run on the update loader's
//   thread and hold the check's lock for writing only to exchange the sets.
// - body_whitelist::init defines "AWL" and comes first; header_whitelist::shutdown ends the
//   local whitelist and comes last of the four.
// - Result codes of the decode and receive callbacks: 0 done, 1 refused with the reason in the
//   caller's error buffer (cut, NUL-terminated). A refused file leaves the sets in force.

#include <cstddef>
#include <cstdint>

struct VQ_Tarv_MsgStats;
struct vq_strbuilder;

// The backend whitelist's update source.
constexpr char AWL_SOURCE_NAME[] = "AWL";
constexpr char AWL_SERVER_DIRECTORY[] = "awl";
constexpr char AWL_EXTENSION[] = "awl";
constexpr uint32_t AWL_SOURCE_KIND = 3;
// Announced rule-text lengths above this are refused before anything is allocated.
constexpr uint64_t AWL_MAX_TEXT_LENGTH = 256u << 20;

// An "AWL" file: the rule text's length in decimal digits, one separator byte, then the
// payload key's AES-256-CBC (zero IV, PKCS#7) of the zlib stream of the text. 0 with the text
// in out.
int awl_decode_cb(void *user, const char *raw, size_t raw_length, vq_strbuilder *out, char *error,
                  size_t error_size);

// Receive callbacks of the four listeners on "AWL": a complete file (index 0) of rule text
// replaces the check's backend sets; an incremental one is refused.
int awl_body_receive(void *user, const char *extension, int index, const char *data, size_t length, char *error,
                     size_t error_size);
int awl_env_receive(void *user, const char *extension, int index, const char *data, size_t length, char *error,
                    size_t error_size);
int awl_header_receive(void *user, const char *extension, int index, const char *data, size_t length,
                       char *error, size_t error_size);
int awl_ip_receive(void *user, const char *extension, int index, const char *data, size_t length, char *error,
                   size_t error_size);

// Check callbacks (check_callback_fn), registered by the checks' init.
void wl_body_check(void *message, VQ_Tarv_MsgStats *record);
void wl_env_check(void *message, VQ_Tarv_MsgStats *record);
void wl_header_check(void *message, VQ_Tarv_MsgStats *record);
void wl_ip_check(void *message, VQ_Tarv_MsgStats *record);
