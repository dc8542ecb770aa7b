/*
 * Builds host service tables whose entries note each call, so a test can run code against a table
 * and then ask what was called. The table functions fill each layout from the Slots template, and
 * those slots, like log_callback, end in record_line or record_call. Both append to one shared
 * store, which grows until reset is called, so a test should reset first and read the copies from
 * lines and calls afterwards. Log lines and other slot calls go to separate lists, so their order
 * relative to each other is not kept.
 */
#pragma once
// A fake host for the host-interface tests: service tables of every layout whose slots record
// each call, and a coded log callback that records its lines.
// - Every slot of a made table is non-null; named services answer neutral values, reserved slots
//   record their slot number. Log lines record which route they took: 11, 13 or 14 for the log
//   slot of that layout (a v12 boot uses the v11 layout), 0 for the callback.
// - Records are process-wide under one mutex, so several threads may log at once.

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "include/tarvik.h"

namespace fake_host {

// Holds its own copies of the strings, so it outlives the caller's buffers. An empty facility
// means a null pointer was passed, which differs from an empty string.
struct LogLine {
    int route;
    int level;
    std::optional<std::string> facility;
    int code;  // -1 on the slot road, which carries no code
    std::string text;
};

struct SlotCall {
    int layout;
    std::string slot;
};

// Hold mu for any access to either list. The helpers below do so, and each list keeps the order in
// which its entries were added.
struct Records {
    std::mutex mu;
    std::vector<LogLine> lines;
    std::vector<SlotCall> calls;
};

// The static lives in an inline function, so all source files that include this header share one
// store. It is built on first use, which the language makes thread-safe.
inline Records &records() {
    static Records r;
    return r;
}

// Both lists are cleared under one lock. A thread still logging can add records right after, so
// let such threads finish before a new case.
inline void reset() {
    std::lock_guard<std::mutex> lock(records().mu);
    records().lines.clear();
    records().calls.clear();
}

// The copy is made before the lock is released, so the caller can walk it while other threads log.
inline std::vector<LogLine> lines() {
    std::lock_guard<std::mutex> lock(records().mu);
    return records().lines;
}

// Takes the lock separately from lines, so the two snapshots may be from different moments.
inline std::vector<SlotCall> calls() {
    std::lock_guard<std::mutex> lock(records().mu);
    return records().calls;
}

inline void record_line(int route, int level, const char *facility, int code, const char *text) {
    std::lock_guard<std::mutex> lock(records().mu);
    // A std::string must not be built from a null pointer, so null facility and text are each
    // handled first.
    records().lines.push_back(LogLine{route, level,
                                      facility ? std::optional<std::string>(facility) : std::nullopt, code,
                                      text ? std::string(text) : std::string("<null>")});
}

// The slot name must not be null. It is copied, so a temporary string will do.
inline void record_call(int layout, const char *slot) {
    std::lock_guard<std::mutex> lock(records().mu);
    records().calls.push_back(SlotCall{layout, slot});
}

inline void log_callback(int level, const char *facility, int code, const char *text) {
    record_line(0, level, facility, code, text);
}

// The slots are plain function pointers with no room for context, so the layout number is fixed at
// compile time. Slots<13>::helo therefore records 13 and "helo", while Slots<14>::helo records 14.
template <int Layout>
struct Slots {
    static void log_line(int level, const char *facility, const char *text) {
        record_line(Layout, level, facility, -1, text);
    }
    template <int N>
    static void reserved() {
        // The temporary string lives until record_call has returned, which is long enough for its
        // copy. With N as 7 the name is "reserved7".
        record_call(Layout, ("reserved" + std::to_string(N)).c_str());
    }
    static int envelope_present(void *) {
        record_call(Layout, "envelope_present");
        return 0;
    }
    static int set_envelope(void *, void *) {
        record_call(Layout, "set_envelope");
        return 0;
    }
    static const char *client_host_name(void *) {
        record_call(Layout, "client_host_name");
        return nullptr;
    }
    static const sockaddr *client_address(void *) {
        record_call(Layout, "client_address");
        return nullptr;
    }
    static int client_family(void *) {
        record_call(Layout, "client_family");
        // A family is given even though client_address answers null, so it does not show that an
        // address exists.
        return HOST_AF_INET;
    }
    static const char *helo(void *) {
        record_call(Layout, "helo");
        return nullptr;
    }
    static const char *mail_from(void *) {
        record_call(Layout, "mail_from");
        return nullptr;
    }
    static const char **recipients(void *) {
        record_call(Layout, "recipients");
        return nullptr;
    }
    static int recipient_count(void *) {
        record_call(Layout, "recipient_count");
        // Zero agrees with the null list from recipients, so a loop bounded by the count reads
        // nothing.
        return 0;
    }
    static const char *body(void *) {
        record_call(Layout, "body");
        return nullptr;
    }
    static uint32_t body_length(void *) {
        record_call(Layout, "body_length");
        return 0;
    }
    static const char *message_data(void *) {
        record_call(Layout, "message_data");
        return nullptr;
    }
    static uint32_t message_size(void *) {
        record_call(Layout, "message_size");
        return 0;
    }
    static const host_message_t *message_record(void *) {
        record_call(Layout, "message_record");
        return nullptr;
    }
    static void set_user_data(void *, void *) { record_call(Layout, "set_user_data"); }
    // Answers null even after set_user_data, which records the call but drops the pointer.
    static void *get_user_data(void *) {
        record_call(Layout, "get_user_data");
        return nullptr;
    }
    static void kv_add(void *, const char *, const char *, uint32_t) { record_call(Layout, "kv_add"); }
    static void *kv_iter_begin(void *) {
        record_call(Layout, "kv_iter_begin");
        return nullptr;
    }
    static void kv_iter_free(void *) { record_call(Layout, "kv_iter_free"); }
    // The output pointers are left unwritten, so a caller must ask kv_iter_done before using them.
    static void kv_iter_next(void *, const char **, const char **, uint32_t *) {
        record_call(Layout, "kv_iter_next");
    }
    static int kv_iter_done(void *) {
        record_call(Layout, "kv_iter_done");
        // Reports the end from the start, so a loop that tests this first makes no pass.
        return 1;
    }
};

inline host_sdi_v11_t table_v11() {
    using S = Slots<11>;
    // Starts with all slots null, so a slot added to the struct also needs a line here to keep the
    // table free of nulls.
    host_sdi_v11_t t{};
    t.reserved0 = S::reserved<0>;
    t.log_line = S::log_line;
    t.reserved2 = S::reserved<2>;
    t.reserved3 = S::reserved<3>;
    t.envelope_present = S::envelope_present;
    t.client_host_name = S::client_host_name;
    t.client_address = S::client_address;
    t.reserved7 = S::reserved<7>;
    t.helo = S::helo;
    t.mail_from = S::mail_from;
    t.reserved10 = S::reserved<10>;
    t.recipients = S::recipients;
    t.reserved12 = S::reserved<12>;
    t.body = S::body;
    t.body_length = S::body_length;
    t.message_data = S::message_data;
    t.message_size = S::message_size;
    // The whole array shares one function, so a call through any of its entries is recorded as
    // "reserved17".
    for (host_reserved_fn &slot : t.reserved17) slot = S::reserved<17>;
    return t;
}

// The number of a reserved slot is its position in the table. Here client_family takes position 7,
// so the reserved slot that follows is 8, and message_record stands in place of the four body and
// message slots of layout 11.
inline host_sdi_v13_t table_v13() {
    using S = Slots<13>;
    host_sdi_v13_t t{};
    t.reserved0 = S::reserved<0>;
    t.log_line = S::log_line;
    t.reserved2 = S::reserved<2>;
    t.reserved3 = S::reserved<3>;
    t.envelope_present = S::envelope_present;
    t.client_host_name = S::client_host_name;
    t.client_address = S::client_address;
    t.client_family = S::client_family;
    t.reserved8 = S::reserved<8>;
    t.helo = S::helo;
    t.mail_from = S::mail_from;
    t.reserved11 = S::reserved<11>;
    t.recipients = S::recipients;
    t.recipient_count = S::recipient_count;
    t.message_record = S::message_record;
    t.set_user_data = S::set_user_data;
    t.get_user_data = S::get_user_data;
    return t;
}

// Here set_envelope sits at position 5 and moves the later slots up by one, so helo is at 10
// instead of 9. The kv slots follow get_user_data, with a reserved one at 19.
inline host_sdi_v14_t table_v14() {
    using S = Slots<14>;
    host_sdi_v14_t t{};
    t.reserved0 = S::reserved<0>;
    t.log_line = S::log_line;
    t.reserved2 = S::reserved<2>;
    t.reserved3 = S::reserved<3>;
    t.envelope_present = S::envelope_present;
    t.set_envelope = S::set_envelope;
    t.client_host_name = S::client_host_name;
    t.client_address = S::client_address;
    t.client_family = S::client_family;
    t.reserved9 = S::reserved<9>;
    t.helo = S::helo;
    t.mail_from = S::mail_from;
    t.reserved12 = S::reserved<12>;
    t.recipients = S::recipients;
    t.recipient_count = S::recipient_count;
    t.message_record = S::message_record;
    t.set_user_data = S::set_user_data;
    t.get_user_data = S::get_user_data;
    t.kv_add = S::kv_add;
    t.reserved19 = S::reserved<19>;
    t.kv_iter_begin = S::kv_iter_begin;
    t.kv_iter_free = S::kv_iter_free;
    t.kv_iter_next = S::kv_iter_next;
    t.kv_iter_done = S::kv_iter_done;
    return t;
}

// Each slot of a table as a raw pointer value, in layout order.
template <typename Table>
std::vector<void *> raw_slots(const Table &t) {
    // Counts on the table holding nothing but pointer-sized slots. With 8-byte pointers, a table
    // of 136 bytes gives 17 entries.
    std::vector<void *> slots(sizeof(Table) / sizeof(void *));
    // Copying the bytes reads the function pointers as void pointers without casting each slot or
    // naming its type.
    std::memcpy(slots.data(), &t, sizeof(Table));
    return slots;
}

}  // namespace fake_host
