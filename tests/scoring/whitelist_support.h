#pragma once
// The whitelist checks over the real bootstrap and configuration, with a stand-in source
// registry (sources by name, listeners that refuse unknown sources, delivery as the update
// loader does it: decode, then every listener's receive), the "payload" key of a keys file of
// the suite's own, and backend files written by tests/scoring/data/awl_writer.py.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "foundation/vq_strbuf.h"
#include "include/tarvik_checks.h"
#include "scoring/bootstrap.h"
#include "scoring/checks/single_gene.h"
#include "scoring/checks/whitelist.h"
#include "scoring/msg_stats.h"
#include "tests/config/cfe_support.h"
#include "tests/scoring/api_host.h"

namespace wl_test {

constexpr char kPayloadKeyHex[] = "7e1f0c9a22b4d6e8f0a1b3c5d7e9f1a3b5c7d9e1f3a5b7c9d1e3f5a7b9c1d3e5";

struct Registry {
    std::mutex lock;
    std::map<std::string, const mu_source_ops *> sources;
    struct Listener {
        std::string source;
        const mu_listener_ops *ops;
        bool removed;
    };
    std::vector<Listener> listeners;
    bool refuse_removal = false;
    bool refuse_listeners = false;
};

inline Registry &registry() {
    static Registry r;
    return r;
}

inline single_gene_services registry_services() {
    single_gene_services s{};
    s.mu_add_source = [](const char *name, const char *, const char *, uint32_t, const mu_source_ops *ops,
                         download_machine_fn, void *) {
        std::lock_guard<std::mutex> hold(registry().lock);
        registry().sources[name] = ops;
    };
    s.mu_add_listener = [](const char *source, const mu_listener_ops *ops, void *, mu_listener_handle *out) {
        std::lock_guard<std::mutex> hold(registry().lock);
        if (registry().refuse_listeners || !registry().sources.count(source)) return 1;
        registry().listeners.push_back({source, ops, false});
        *out = {static_cast<uint32_t>(registry().listeners.size()), 1};
        return 0;
    };
    s.mu_remove_listener = [](mu_listener_handle handle) {
        std::lock_guard<std::mutex> hold(registry().lock);
        if (registry().refuse_removal) return 1;
        size_t i = handle.slot;
        if (i == 0 || i > registry().listeners.size()) return 1;
        registry().listeners[i - 1].removed = true;
        return 0;
    };
    return s;
}

// What delivery did: the decoder's answer and error, and each listener's.
struct Delivery {
    int decoded = -1;
    std::string decode_error;
    std::vector<int> received;
    std::vector<std::string> receive_errors;
};

// Decodes a complete "AWL" file with the source's decoder and hands the text to every live
// listener, as the update loader does.
inline Delivery deliver(const std::string &file) {
    Delivery d;
    const mu_source_ops *ops;
    std::vector<const mu_listener_ops *> listeners;
    {
        std::lock_guard<std::mutex> hold(registry().lock);
        ops = registry().sources.count(AWL_SOURCE_NAME) ? registry().sources[AWL_SOURCE_NAME] : nullptr;
        for (const auto &l : registry().listeners)
            if (!l.removed && l.source == AWL_SOURCE_NAME) listeners.push_back(l.ops);
    }
    if (!ops || !ops->decode) return d;
    vq_strbuilder *text = vq_strbuilder_new(nullptr, 0);
    char error[256] = "";
    d.decoded = ops->decode(nullptr, file.data(), file.size(), text, error, sizeof error);
    d.decode_error = error;
    if (d.decoded == 0)
        for (const mu_listener_ops *l : listeners) {
            char e[256] = "";
            d.received.push_back(l->receive(nullptr, AWL_EXTENSION, 0, text->data, text->len, e, sizeof e));
            d.receive_errors.push_back(e);
        }
    vq_strbuilder_free(text);
    return d;
}

inline std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A backend file from the independent writer; announced replaces the length it writes, raw
// leaves the text uncompressed.
inline std::string awl_file(const std::string &text, const std::string &announced = "", bool raw = false) {
    char tmpl[] = "/tmp/awl_writer_XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    if (fd < 0) return "";
    close(fd);
    std::string in = std::string(tmpl) + ".in";
    std::ofstream(in, std::ios::binary) << text;
    std::string cmd = std::string("python3 '") + TARVIK_TEST_DATA_DIR + "/scoring/data/awl_writer.py' " +
                      kPayloadKeyHex + " '" + tmpl + "' " +
                      (announced.empty() ? std::to_string(text.size()) : announced) + (raw ? " raw" : "") +
                      " < '" + in + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string out = read_all(tmpl);
    std::remove(tmpl);
    std::remove(in.c_str());
    return out;
}

// Boots the engine over the fake host with a configuration directory holding only the keys
// file, and installs the registry. The local whitelist starts empty (no whitelist.cfg).
inline std::string boot_suite() {
    char tmpl[] = "/tmp/whitelist_test_XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::ofstream(dir + "/tarvik.keys") << "payload = " << kPayloadKeyHex << "\n";
    static host_sdi_v14_t t;
    t = api_host::table();
    EXPECT_EQ(TARVIK_BOOT_SDI(14, &t), 14);
    EXPECT_EQ(VQ_Tarv_bootstrap_initialization(dir.c_str(), nullptr, nullptr, 0), 0);
    static single_gene_services services;
    services = registry_services();
    single_gene_services_install(&services);
    return dir;
}

inline void shut_down_suite(const std::string &dir) {
    single_gene_services_install(nullptr);
    api_host::shut_down();
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Commits a user value and moves this thread's pin to the new generation.
inline void set_key(const char *key, const char *value) {
    cfe_test::Outcome o = cfe_test::commit_one(CFE_SRC_USER, key, value, false);
    EXPECT_EQ(o.result, 0) << key << ": " << o.reason;
    cfg_pin_refresh();
}

// Hands the rule text to all four receive callbacks as a complete file; 0 when all took it.
inline int backend(const std::string &text) {
    char e[256];
    int rc = awl_body_receive(nullptr, AWL_EXTENSION, 0, text.data(), text.size(), e, sizeof e);
    rc |= awl_env_receive(nullptr, AWL_EXTENSION, 0, text.data(), text.size(), e, sizeof e);
    rc |= awl_header_receive(nullptr, AWL_EXTENSION, 0, text.data(), text.size(), e, sizeof e);
    rc |= awl_ip_receive(nullptr, AWL_EXTENSION, 0, text.data(), text.size(), e, sizeof e);
    return rc;
}

// Runs fn without this thread's pin, so lines of every level reach the capture.
template <typename Fn>
void unpinned(Fn &&fn) {
    cfg_pin_leave();
    fn();
    cfg_pin_enter();
}

struct Record {
    Record() { msgstats_init(&r, nullptr, 0, nullptr); }
    ~Record() { msgstats_free(&r); }
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;
    VQ_Tarv_MsgStats r;
};

}  // namespace wl_test
