#pragma once
// The tracking module over a started configuration and a fake host with recipients: a fixture
// that sets the tracking keys, pins the configuration on the test thread and sets the module up.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analysis/pinnix_context.h"
#include "config/cfe_engine.h"
#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "foundation/vq_strbuf.h"
#include "reporting/tracking/sigtrack.h"
#include "scoring/deploy_keys.h"
#include "scoring/hotset/sigstore.h"
#include "scoring/msg_stats.h"
#include "tests/net/stand_in.h"
#include "tests/config/cfe_support.h"
#include "tests/host/fake_host.h"

namespace sigtrack_test {

struct Message {
    std::vector<std::string> rcpts;
    std::vector<const char *> ptrs;
};

inline const char **recipients(void *m) {
    auto *msg = static_cast<Message *>(m);
    if (!msg || msg->rcpts.empty()) return nullptr;
    msg->ptrs.clear();
    for (const std::string &r : msg->rcpts) msg->ptrs.push_back(r.c_str());
    msg->ptrs.push_back(nullptr);
    return msg->ptrs.data();
}

// Commits the key values, pins the configuration and sets the module up.
inline void start(const std::vector<std::pair<const char *, const char *>> &keys) {
    static host_sdi_v14_t t;
    t = fake_host::table_v14();
    t.recipients = recipients;
    ASSERT_EQ(TARVIK_BOOT_SDI(14, &t), 14);
    cfe_test::capture_logs();
    ASSERT_EQ(cfe_engine_start(cfe_param_table, CFE_PARAM_COUNT, "/etc/tarvik", '/'), 0);
    int rc = cfe_load_defaults();
    ASSERT_TRUE(rc == CFE_OK || rc == CFE_OK_WARNING) << rc;
    for (auto [key, value] : keys)
        ASSERT_EQ(cfe_test::commit_one(CFE_SRC_USER, key, value).result, CFE_OK) << key;
    cfg_pin_enter();
    sigtrack_init(nullptr);
}

inline void stop() {
    sigtrack_shutdown();
    cfg_pin_leave();
    cfe_engine_stop();
    cfe_test::stop_capture();
    TARVIK_BOOT_SDI(14, nullptr);
}

// A record that owns its parts; hits are added with hit().
struct Record {
    VQ_Tarv_MsgStats r{};
    explicit Record(uint64_t mask = UINT64_MAX) { msgstats_init(&r, &mask, 0, nullptr); }
    ~Record() { msgstats_free(&r); }
    msgstats_hit *hit(bool scored, const char *name, uint32_t type, const char *text = "",
                      uint32_t category = 0, uint32_t subcategory = 0, const char *source = "") {
        msgstats_hit *h = scored ? msgstats_hit_append(&r.scored_hits, &r.scored_hit_count)
                                 : msgstats_hit_append(&r.unscored_hits, &r.unscored_hit_count);
        vq_string n{name, strlen(name)}, t{text, strlen(text)}, s{source, strlen(source)};
        msgstats_hit_fill(h, type, &n, 0, &t, &s, category, subcategory);
        return h;
    }
    void cc(const char *abbreviation) {
        vq_string s{abbreviation, strlen(abbreviation)}, copy{};
        ASSERT_TRUE(vq_string_dup_cstr(&s, &copy));
        ASSERT_TRUE(vq_string_list_push(&r.cc_full_abbreviations, &copy));
    }
    void context(const char *name) {
        vq_string s{name, strlen(name)};
        ASSERT_TRUE(pinnix_context_set_add(r.context_set, &s));
    }
    void client(const char *text) { vq_strbuilder_set(r.sender_ip_text, text, strlen(text)); }
};

// The lines queued so far, oldest first, as texts; the items are freed.
inline std::vector<std::string> drain(std::vector<sigtrack_item> *items = nullptr) {
    std::vector<std::string> out;
    for (;;) {
        sigtrack_item *item = nullptr;
        EXPECT_EQ(sigtrack_take_line(&item), 0);
        if (!item) break;
        out.emplace_back(item->text);
        if (items) items->push_back(sigtrack_item{nullptr, item->category, item->positive, item->recipients});
        sigtrack_item_free(item);
    }
    return out;
}

// The "tracking" deployment key in hexadecimal.
inline std::string key_hex() {
    uint8_t key[DEPLOY_KEY_SIZE];
    EXPECT_TRUE(deploy_key_get(DEPLOY_KEY_TRACKING, key));
    std::string out;
    char two[3];
    for (uint8_t b : key) {
        snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// A Python helper of the test data over input; its output.
inline std::string python(const std::string &script, const std::string &args, const std::string &input) {
    char in_path[] = "/tmp/tarvik-sigtrack-in-XXXXXX";
    char out_path[] = "/tmp/tarvik-sigtrack-out-XXXXXX";
    int in_fd = mkstemp(in_path);
    int out_fd = mkstemp(out_path);
    EXPECT_GE(in_fd, 0);
    EXPECT_GE(out_fd, 0);
    close(out_fd);
    EXPECT_EQ(write(in_fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in_fd);
    std::string cmd = "python3 " + script + " " + args + " < " + in_path + " > " + out_path;
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::string out = stand_in::slurp(out_path);
    unlink(in_path);
    unlink(out_path);
    return out;
}

// block_codec.py (the independent block writer and reader) with the tracking key over input.
inline std::string codec(const std::string &args, const std::string &input) {
    return python(std::string("'") + TARVIK_TEST_DATA_DIR + "/updates/data/block_codec.py'", args, input);
}

// The IP signatures of the tracking lines: a host-order IPv4 address, 16 IPv6 bytes.
inline std::string ipv4_signature(uint32_t address) {
    sigstore_ip_text_t s;
    sigstore_ipv4_encoder(address, &s);
    return std::string(s.text.data, s.text.len);
}
inline std::string ipv6_signature(const uint8_t address[16]) {
    sigstore_ip_text_t s;
    sigstore_encode_ipv6(address, &s);
    return std::string(s.text.data, s.text.len);
}

}  // namespace sigtrack_test
