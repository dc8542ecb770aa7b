#pragma once
// Helpers of the download tests: protected update files and checksum files made with test
// keys, a recording listener, and a fixture with the configuration, keys, sources and a
// transfer pair pointed at the stand-in server.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "foundation/vq_sha1.h"
#include "foundation/vq_strbuf.h"
#include "host/host_boot.h"
#include "net/http_transfer.h"
#include "net/net_module.h"
#include "scoring/checks/single_gene.h"
#include "scoring/deploy_keys.h"
#include "tests/config/cfe_support.h"
#include "tests/net/stand_in.h"
#include "updates/data_coder.h"
#include "updates/download_ctx.h"
#include "updates/download_machine.h"
#include "updates/hs_loader.h"
#include "updates/mu_source.h"

namespace download_test {

// The update members of single_gene's hook table, as the updates library installs them.
inline constexpr single_gene_services k_update_services{
    .mu_add_source = mu_add_source,
    .mu_add_listener = mu_add_listener,
    .mu_remove_listener = mu_remove_listener,
    .mu_downloader = mu_downloader,
    .hs_downloader = hs_downloader,
};

using namespace cfe_test;

// The session key the stand-in encodes checksum files with, the data-file key, and the key of
// one "signatures" file (its checksum file's second line).
constexpr const char kSessionHex[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f000112233445566778899aabbccddeeff";
// Files of sources that run on mu_downloader with the built-in decoder are protected with this
// key, since no checksum file brings them one.
constexpr const char kDataFileHex[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
constexpr const char kFileKeyHex[] = "5c4b3a2918f7e6d5c4b3a29180f1e2d3c4b5a69788796a5b4c3d2e1f00112233";

// Expects 64 hex digits: two digits make one byte, so "5c" becomes 92. A shorter string would be
// read past its end, and std::stoi throws on text that does not start with a hex digit.
inline std::vector<uint8_t> key_bytes(const char *hex) {
    std::vector<uint8_t> k(32);
    for (size_t i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return k;
}

// The plaintext as protected blocks of at most block bytes each.
inline std::string protect(const std::string &plain, const char *key_hex, size_t block = 4096) {
    std::vector<uint8_t> key = key_bytes(key_hex);
    data_coder *enc = nullptr;
    EXPECT_EQ(data_encoder_new(&enc, key.data(), 1000 + block), 1);
    std::string out;
    // With 9000 bytes and the default block the pieces are 4096, 4096 and 808 bytes. An empty
    // plaintext gives no block and an empty file.
    for (size_t at = 0; at < plain.size(); at += block) {
        uint8_t *bytes = nullptr;
        size_t n = 0;
        size_t take = std::min(block, plain.size() - at);
        EXPECT_EQ(data_block_encode(enc, reinterpret_cast<const uint8_t *>(plain.data() + at), take, &bytes, &n,
                                    nullptr, 0),
                  1);
        out.append(reinterpret_cast<const char *>(bytes), n);
    }
    data_coder_free(enc);
    return out;
}

// A failed digest becomes an empty string, and free accepts the null pointer in that case.
inline std::string sha1_hex(const std::string &bytes) {
    char *h = vq_sha1_hex(bytes.data(), bytes.size());
    std::string s = h ? h : "";
    free(h);
    return s;
}

// The digest covers the protected bytes as they are served, not the plaintext. The second line is
// the key that opens them.
inline std::string checksum_text(const std::string &file, const std::string &key = kFileKeyHex) {
    return sha1_hex(file) + "\n" + key + "\n";
}

// Plain text of lines "sig<n> <n>\n" up to about size bytes.
inline std::string signature_text(size_t size, unsigned seed = 1) {
    std::string s;
    // The length is tested before a line is added, so the text can pass size by part of one line.
    // Seed 1 starts with "sig1 0" and "sig7920 1"; another seed gives other names.
    for (unsigned i = 0; s.size() < size; ++i) s += "sig" + std::to_string(i * 7919u + seed) + " " + std::to_string(i) + "\n";
    return s;
}

// A complete "signatures" file and its checksum file on the service, the checksum file encoded
// with the session key when asked.
inline void place_signatures(const stand_in::Server &server, uint32_t serial, const std::string &file,
                             const std::string &checksum, bool encoded = false) {
    const std::string base = "hs1/sp_sender_rep.4/complete/";
    server.place(base + std::to_string(serial) + ".hs2.z.aes", file);
    // Only the checksum file changes when encoded is set; the data file is served the same way in
    // both cases.
    server.place(base + "cksum/" + std::to_string(serial) + ".txt",
                 encoded ? server.encode(checksum, kSessionHex) : checksum, encoded);
}

// Entry and whole-file callbacks append to the same data, so a test compares it with the plaintext
// whichever kind of source it used.
struct Recorder {
    int begins = 0;
    std::string data;
    std::vector<int> ends;  // failed flags
    // Makes rec_end refuse a set it is asked to commit; a set that already failed is still
    // accepted.
    bool fail_end = false;
    std::vector<int> indexes;
};

inline int rec_begin(void *user, int index, char *, size_t, void **) {
    auto *r = static_cast<Recorder *>(user);
    ++r->begins;
    r->indexes.push_back(index);
    return 0;
}
inline int rec_entry(void *user, int, const char *data, size_t length, int, char *, size_t, void *) {
    static_cast<Recorder *>(user)->data.append(data, length);
    return 0;
}
inline int rec_end(void *user, int, int failed, int, char *error, size_t error_size, void *) {
    auto *r = static_cast<Recorder *>(user);
    // The flag is recorded before the refusal, so a refused commit shows up in ends as 0, not as
    // 1.
    r->ends.push_back(failed);
    if (r->fail_end && !failed) {
        snprintf(error, error_size, "listener refused the set");
        return 1;
    }
    return 0;
}

inline int rec_receive(void *user, const char *, int, const char *data, size_t length, char *, size_t) {
    static_cast<Recorder *>(user)->data.append(data, length);
    return 0;
}

inline const mu_listener_ops kRecorderOps{nullptr, rec_begin, rec_entry, rec_end};
// For a source with a whole-file decoder.
inline const mu_listener_ops kWholeRecorderOps{rec_receive, rec_begin, nullptr, rec_end};

// A whole-file decoder that hands the raw bytes on.
inline int copy_decode(void *, const char *raw, size_t n, vq_strbuilder *out, char *, size_t) {
    // The result of the append is passed on, so an output builder that is full makes the decoding
    // fail.
    return vq_strbuilder_append(out, raw, n);
}
inline const mu_source_ops kCopyOps{copy_decode, nullptr, nullptr, nullptr, nullptr};

// Here rc, code and error are what the last step left, while entries covers the whole run.
struct Steps {
    int rc = 0;
    int code = 0;
    std::string error;
    std::vector<std::string> entries;  // entry states, in order
};

// TearDown undoes SetUp by hand because the loader is not freed here: what it points to inside the
// fixture has to be detached before the fixture goes away.
class DownloadFixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_server = new stand_in::Server;
        // A server that cannot start makes the tests skip instead of fail.
        g_available = g_server->start();
    }
    static void TearDownTestSuite() {
        g_server->stop();
        delete g_server;
        g_server = nullptr;
    }
    void SetUp() override {
        // The skip leaves SetUp at once, but TearDown still runs, which is why it checks for a
        // loader first.
        if (!g_available) GTEST_SKIP() << stand_in::skip_text();
        // The counter gives a test its own directory, so files cached by an earlier test cannot
        // satisfy its checks.
        static int n = 0;
        etc_ = g_server->dir + "/etc-dl" + std::to_string(++n);
        cache_ = etc_ + "/cache/micro_updates";  // the cache path's full form
        // The directories are made from the outside in, as mkdir creates one level only.
        mkdir(etc_.c_str(), 0755);
        mkdir((etc_ + "/cache").c_str(), 0755);
        mkdir(cache_.c_str(), 0755);
        stand_in::write_file(etc_ + "/tarvik.keys", std::string("session = ") + kSessionHex + "\ndata file = " +
                                                        kDataFileHex + "\n");
        capture_logs();
        ASSERT_EQ(cfe_init(etc_.c_str()), 0);
        cfe_load_defaults();
        set("micro-update hostname", "127.0.0.1");
        set("micro-update port", std::to_string(g_server->plain).c_str());
        set("enable ssl", "no");
        set("service hostname", "127.0.0.1");
        set("update session credentials", "joe:pw");
        set("micro-update cache path", (etc_ + "/cache").c_str());
        cfg_pin_enter();
        loader_ = hs_loader_get();
        // The name is the first part of the server paths, as in "hs1/cats/complete/77.cats". It is
        // allocated here and freed in TearDown.
        loader_->name = strdup("hs1");
        net_ = net_module{};
        vq_mutex_init(&net_.stop_lock);
        loader_->net = &net_;
        // The counters are cleared because the loader can still hold what an earlier test left.
        loader_->retry_after = 0;
        loader_->retry_after_seen = 0;
        loader_->failed_attempts = 0;
        loader_->last_download = 0;
        mu_add_source("signatures", "sp_sender_rep.4", "hs2.z.aes", MU_KIND_SIGNATURE, nullptr, hs_downloader,
                      nullptr);
        mu_add_source("cats", "cats", "cats", MU_KIND_OTHER, &kCopyOps, mu_downloader, nullptr);
        mu_add_source("plain list", "plainlist", "lst", MU_KIND_OTHER, nullptr, mu_downloader, nullptr);
        for (const char *name : {"signatures", "cats", "plain list"}) {
            mu_listener_handle h{};
            const mu_listener_ops *ops = strcmp(name, "cats") == 0 ? &kWholeRecorderOps : &kRecorderOps;
            // The listener keeps the address of rec_. Assigning a fresh Recorder to rec_ keeps
            // that address valid.
            ASSERT_EQ(mu_add_listener(name, ops, &rec_, &h), 0);
        }
        ASSERT_EQ(http_transfer_pair_new(&pair_, nullptr, nullptr, 0, 0, nullptr, version_manifest(), "none", 5, 20, 4),
                  0);
        ASSERT_EQ(deploy_keys_load(etc_.c_str()), 0);
        // Lines logged during the setup would otherwise count in the tests.
        clear_logs();
    }
    void TearDown() override {
        if (!g_available || !loader_) return;
        http_transfer_pair_free(pair_);
        mu_registry_teardown(loader_);
        free(loader_->name);
        loader_->name = nullptr;
        loader_->net = nullptr;
        data_coder_free(loader_->decoder);
        loader_->decoder = nullptr;
        vq_mutex_destroy(&net_.stop_lock);
        cfg_pin_leave();
        cfe_shutdown();
        stop_capture();
    }
    // A failed ASSERT here returns from set only, and the caller goes on.
    static void set(const char *key, const char *value) {
        Outcome o = commit_one(CFE_SRC_USER, key, value, false);
        ASSERT_EQ(o.result, 0) << key << ": " << o.reason;
        // Without the refresh a change made in the middle of a test would not reach the pinned
        // configuration that the next run reads.
        if (cfg_current()) cfg_pin_refresh();
    }
    // State 0 is START. On failure the result is null, as EXPECT does not stop the test; otherwise
    // the caller frees the context.
    download_ctx *make(const char *source, uint32_t kind, uint32_t serial, int state = 0) {
        download_ctx *d = nullptr;
        EXPECT_EQ(download_ctx_new(&d, pair_, state, loader_, mu_source_find(source), kind, serial, 0), 0);
        return d;
    }
    // Steps until a final state or a stop; the entry states come from the DEBUG lines.
    Steps run(download_ctx *d, const char *machine = "hs_downloader", int max_steps = 40) {
        Steps r;
        char error[512] = "";
        download_step_status status{error, sizeof error, 0, 0, 0};
        clear_logs();
        // The step comes before the test for a final state, so a context that is already final is
        // stepped once. A small max_steps stops midway, and a second run goes on from there.
        for (int i = 0; i < max_steps; ++i) {
            r.rc = (strcmp(machine, "hs_downloader") == 0 ? hs_downloader : mu_downloader)(d, &status, &r.code);
            if (state_is_final(d->state) || r.rc == 1) break;
        }
        r.error = error;
        const std::string head = std::string(machine) + " entry state: ";
        // Code 2001 is shared with other debug lines, so the prefix picks out the entry lines:
        // "hs_downloader entry state: MU_INIT" gives "MU_INIT".
        for (const Line &l : lines_with_code(2001))
            if (l.text.rfind(head, 0) == 0) r.entries.push_back(l.text.substr(head.size()));
        return r;
    }
    std::string cached(const std::string &name) const { return cache_ + "/" + name; }
    static bool exists(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    void place_signatures(uint32_t serial, const std::string &file, const std::string &checksum, bool encoded = false) {
        // The qualified name is needed because the member of the same name hides the function of
        // the namespace.
        download_test::place_signatures(*g_server, serial, file, checksum, encoded);
    }

    static inline stand_in::Server *g_server = nullptr;
    static inline bool g_available = false;
    std::string etc_, cache_;
    hs_loader *loader_ = nullptr;
    net_module net_{};
    http_transfer_pair *pair_ = nullptr;
    Recorder rec_;
};

}  // namespace download_test
