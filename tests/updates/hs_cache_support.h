/*
 * Gives tests a real directory to work on and a time source they steer. CacheDir starts and pins
 * the configuration, points its cache path at a fresh directory under /tmp and installs the clock,
 * so loader code that reads the pinned configuration finds the files a test has put there.
 * TearDown takes these away again, with the pinned configuration restored before the pin is left.
 * The clock is one counter for the whole process, while the directory belongs to a single test.
 */
#pragma once
// A temporary cache directory under a pinned configuration, a test clock, sources made by name,
// and small file helpers, for the tests of the loader's local files, updates and recovery.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/cfe_startup.h"
#include "config/cfg_pin.h"
#include "foundation/vq_clock.h"
#include "foundation/vq_safestr.h"
#include "tests/config/cfe_support.h"
#include "updates/hs_loader.h"
#include "updates/mu_source.h"
#include "updates/srl_set.h"

namespace hs_test {

// The test clock: seconds move only when a test says so.
inline std::atomic<int64_t> &clock_now() {
    // A static inside an inline function is one object for the whole program. The fixture doesn't
    // reset it, so tests should compare with clock_now() rather than with this starting value.
    static std::atomic<int64_t> now{1'700'000'000};
    return now;
}
inline int64_t test_now() {
    return clock_now().load();
}
inline int64_t test_monotonic() {
    return clock_now().load() * 1000;
}
inline void test_sleep(uint32_t ms) {
    // Integer division counts whole seconds: 2500 moves the clock by 2, and 999 leaves it where it
    // is.
    clock_now() += ms / 1000;
}
inline const vq_clock *test_clock() {
    static const vq_clock c{test_now, test_monotonic, test_sleep};
    return &c;
}

class CacheDir : public ::testing::Test {
  public:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tarvik-cache-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(mkdir((dir_ + "/states").c_str(), 0700), 0);
        cfe_test::capture_logs();
        ASSERT_EQ(cfe_init(dir_.c_str()), 0);
        cfe_load_defaults();
        cfg_pin_enter();
        ASSERT_NE(cfg_current(), nullptr);
        cache_ = dir_;
        saved_cache_ = cfg_current()->mu_cache_path;
        // The configuration now points into cache_'s own buffer, so cache_ must not be changed
        // during a test. TearDown puts the saved pointer back while the pin is still held.
        cfg_current()->mu_cache_path = cache_.data();
        cfg_current()->separator = '/';
        vq_clock_install(test_clock());
        // Drops what start-up logged, so that log checks see the test's own messages.
        cfe_test::clear_logs();
    }
    void TearDown() override {
        vq_clock_install(nullptr);
        cfg_current()->mu_cache_path = saved_cache_;
        cfg_pin_leave();
        cfe_shutdown();
        mu_registry_teardown(hs_loader_get());
        cfe_test::stop_capture();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    cfg_table_t *config() { return cfg_current(); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    void put(const std::string &name, const std::string &text = "x") const {
        std::ofstream f(path(name), std::ios::binary);
        f << text;
    }
    bool exists(const std::string &name) const { return access(path(name).c_str(), F_OK) == 0; }
    std::string read(const std::string &name) const {
        // A file that can't be opened reads as an empty string; use exists() to tell the two
        // apart.
        std::ifstream f(path(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    // The plain files of the cache directory, sorted.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        if (DIR *d = opendir(dir_.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                struct stat st {};
                // The regular-file check leaves out ".", ".." and the "states" directory.
                if (stat(path(n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(n);
            }
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    void state(const char *file, const std::string &text) const { put(std::string("states/") + file, text); }
    bool state_exists(const char *file) const { return exists(std::string("states/") + file); }
    std::string state_text(const char *file) const { return read(std::string("states/") + file); }
    // Defines a source (registry and loader copy) and returns it.
    mu_source *source(const char *name, const char *directory, const char *extension, uint32_t kind = MU_KIND_OTHER) {
        mu_add_source(name, directory, extension, kind, nullptr, nullptr, nullptr);
        mu_registry_snapshot(hs_loader_get());
        return mu_source_find(name);
    }
    std::string dir_, cache_;
    char *saved_cache_ = nullptr;
};

}  // namespace hs_test
