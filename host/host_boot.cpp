/*
 * Holds the engine's own copies of the host's service tables and answers the boot exports. A boot
 * copies the given table into the global of its layout and then publishes the version; readers
 * load the version first and pick the copy by it. The tables are plain objects, so only that order
 * makes them visible to other threads. The coded log callback is a separate atomic that a boot may
 * clear, and the static asserts stop the build when a table layout shifts.
 */
#include "host/host_boot.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#define HOST_SLOT(n) ((n) * sizeof(void *))

// The layouts are the host's ABI: every slot the engine calls sits at its fixed position.
static_assert(sizeof(host_sdi_v11_t) == HOST_SLOT(29));
// Slots without a check here are reserved ones. The last checked slot is 16, and the 12 reserved
// slots from 17 on bring the size to 29.
static_assert(offsetof(host_sdi_v11_t, log_line) == HOST_SLOT(1));
static_assert(offsetof(host_sdi_v11_t, envelope_present) == HOST_SLOT(4));
static_assert(offsetof(host_sdi_v11_t, client_host_name) == HOST_SLOT(5));
static_assert(offsetof(host_sdi_v11_t, client_address) == HOST_SLOT(6));
static_assert(offsetof(host_sdi_v11_t, helo) == HOST_SLOT(8));
static_assert(offsetof(host_sdi_v11_t, mail_from) == HOST_SLOT(9));
static_assert(offsetof(host_sdi_v11_t, recipients) == HOST_SLOT(11));
static_assert(offsetof(host_sdi_v11_t, body) == HOST_SLOT(13));
static_assert(offsetof(host_sdi_v11_t, body_length) == HOST_SLOT(14));
static_assert(offsetof(host_sdi_v11_t, message_data) == HOST_SLOT(15));
static_assert(offsetof(host_sdi_v11_t, message_size) == HOST_SLOT(16));

// client_family at slot 7 pushes helo from 8 to 9 and mail_from from 9 to 10, so a version-13
// table must not be read through the version-11 layout.
static_assert(sizeof(host_sdi_v13_t) == HOST_SLOT(17));
static_assert(offsetof(host_sdi_v13_t, log_line) == HOST_SLOT(1));
static_assert(offsetof(host_sdi_v13_t, envelope_present) == HOST_SLOT(4));
static_assert(offsetof(host_sdi_v13_t, client_host_name) == HOST_SLOT(5));
static_assert(offsetof(host_sdi_v13_t, client_address) == HOST_SLOT(6));
static_assert(offsetof(host_sdi_v13_t, client_family) == HOST_SLOT(7));
static_assert(offsetof(host_sdi_v13_t, helo) == HOST_SLOT(9));
static_assert(offsetof(host_sdi_v13_t, mail_from) == HOST_SLOT(10));
static_assert(offsetof(host_sdi_v13_t, recipients) == HOST_SLOT(12));
static_assert(offsetof(host_sdi_v13_t, recipient_count) == HOST_SLOT(13));
static_assert(offsetof(host_sdi_v13_t, message_record) == HOST_SLOT(14));
static_assert(offsetof(host_sdi_v13_t, set_user_data) == HOST_SLOT(15));
static_assert(offsetof(host_sdi_v13_t, get_user_data) == HOST_SLOT(16));

// set_envelope at slot 5 moves the later version-13 services up by one, for example get_user_data
// from 16 to 17. The KV services follow from 18, with kv_iter_free ahead of kv_iter_next.
static_assert(sizeof(host_sdi_v14_t) == HOST_SLOT(24));
static_assert(offsetof(host_sdi_v14_t, log_line) == HOST_SLOT(1));
static_assert(offsetof(host_sdi_v14_t, envelope_present) == HOST_SLOT(4));
static_assert(offsetof(host_sdi_v14_t, set_envelope) == HOST_SLOT(5));
static_assert(offsetof(host_sdi_v14_t, client_host_name) == HOST_SLOT(6));
static_assert(offsetof(host_sdi_v14_t, client_address) == HOST_SLOT(7));
static_assert(offsetof(host_sdi_v14_t, client_family) == HOST_SLOT(8));
static_assert(offsetof(host_sdi_v14_t, helo) == HOST_SLOT(10));
static_assert(offsetof(host_sdi_v14_t, mail_from) == HOST_SLOT(11));
static_assert(offsetof(host_sdi_v14_t, recipients) == HOST_SLOT(13));
static_assert(offsetof(host_sdi_v14_t, recipient_count) == HOST_SLOT(14));
static_assert(offsetof(host_sdi_v14_t, message_record) == HOST_SLOT(15));
static_assert(offsetof(host_sdi_v14_t, set_user_data) == HOST_SLOT(16));
static_assert(offsetof(host_sdi_v14_t, get_user_data) == HOST_SLOT(17));
static_assert(offsetof(host_sdi_v14_t, kv_add) == HOST_SLOT(18));
static_assert(offsetof(host_sdi_v14_t, kv_iter_begin) == HOST_SLOT(20));
static_assert(offsetof(host_sdi_v14_t, kv_iter_free) == HOST_SLOT(21));
static_assert(offsetof(host_sdi_v14_t, kv_iter_next) == HOST_SLOT(22));
static_assert(offsetof(host_sdi_v14_t, kv_iter_done) == HOST_SLOT(23));

// These offsets are bytes and hold for 8-byte pointers; with 4-byte pointers header_edit_count
// would land at 20 and the build would stop.
static_assert(offsetof(host_message_t, data) == 0 && offsetof(host_message_t, size) == 8 &&
              offsetof(host_message_t, header_edits) == 16 &&
              offsetof(host_message_t, header_edit_count) == 24);
static_assert(offsetof(host_header_edit_t, text) == 0 && offsetof(host_header_edit_t, length) == 8 &&
              offsetof(host_header_edit_t, op) == 16);

namespace {

// The same number is spelled out again in kManifest, so a change to one must be made in both.
constexpr const char kVersion[] = "3058.2.1.29";
constexpr const char kManifest[] = "VQRL FullVersion vqtarvik-3058.2.1.29-Windows-x86_64";
// 11 is absent because TARVIK_SDI reports it; the closing 0 is the caller's only sign of the end.
constexpr uint32_t kSupported[4] = {12, 13, 14, 0};

std::atomic<uint32_t> g_version{HOST_INTERFACE_NONE};
// Static storage starts zeroed, so before a boot these tables hold null slots.
host_sdi_v11_t g_v11;
host_sdi_v13_t g_v13;
host_sdi_v14_t g_v14;
std::atomic<log_cb_wcode_t> g_log_cb{nullptr};

// A null table counts as one whose slots are all empty, rather than crashing the host.
template <typename Table>
void copy_table(Table *copy, const void *table) {
    // The size comes from the destination type, so a non-null table must be at least as long as
    // the layout of the version it is passed with.
    if (table)
        std::memcpy(copy, table, sizeof(Table));
    else
        std::memset(copy, 0, sizeof(Table));
}

}  // namespace

uint32_t host_interface_version() {
    return g_version.load(std::memory_order_acquire);
}

const host_sdi_v11_t *host_sdi_v11() {
    return &g_v11;
}
const host_sdi_v13_t *host_sdi_v13() {
    return &g_v13;
}
const host_sdi_v14_t *host_sdi_v14() {
    return &g_v14;
}

log_cb_wcode_t host_log_callback() {
    return g_log_cb.load(std::memory_order_acquire);
}

host_log_fn host_log_slot() {
    // Versions 10, 11 and 12 share the default branch; at 10 the version-11 copy is still zeroed,
    // which yields the null slot.
    switch (host_interface_version()) {
        case 14:
            return g_v14.log_line;
        case 13:
            return g_v13.log_line;
        default:
            return g_v11.log_line;
    }
}

const char *version_manifest() {
    return kManifest;
}

TARVIK_API uint32_t TARVIK_SDI(void) {
    return 11;
}

TARVIK_API const uint32_t *TARVIK_SDIS(void) {
    return kSupported;
}

TARVIK_API void TARVIK_BOOT(const host_sdi_v11_t *table) {
    // The copy must come before the version store, or a reader could see 11 and still find old
    // slots.
    copy_table(&g_v11, table);
    g_version.store(11, std::memory_order_release);
    g_log_cb.store(nullptr, std::memory_order_release);
}

TARVIK_API int TARVIK_BOOT_SDI(int version, const void *table) {
    // 12 fills the version-11 copy but is published as 12, so readers must treat both numbers as
    // that layout.
    switch (version) {
        case 11:
        case 12:
            copy_table(&g_v11, table);
            break;
        case 13:
            copy_table(&g_v13, table);
            break;
        case 14:
            copy_table(&g_v14, table);
            break;
        default:
            // Returns before the version store: after a refused 15, lines go to the log slot of
            // the table already in force.
            g_log_cb.store(nullptr, std::memory_order_release);
            return -1;
    }
    g_version.store(static_cast<uint32_t>(version), std::memory_order_release);
    return version;
}

TARVIK_API void TARVIK_BOOT_LOGCB_WCODE(log_cb_wcode_t callback) {
    g_log_cb.store(callback, std::memory_order_release);
}

TARVIK_API const char *TARVIK_VERSION(void) {
    return kVersion;
}
