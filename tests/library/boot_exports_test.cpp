// The boot exports as a host sees them: loaded from libtarvik.so by name, with C linkage.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "include/tarvik.h"

namespace {

// Kept loaded, as a host keeps it: unloading a sanitizer build strands the sanitizer runtime's
// own blocks, which the leak checker then reports.
struct Library {
    void *handle = dlopen(TARVIK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ~Library() {
        if (handle) dlclose(handle);
    }
    template <typename Fn>
    Fn get(const char *name) {
        return reinterpret_cast<Fn>(dlsym(handle, name));
    }
};

int g_host_lines = 0;
void host_log(int, const char *, const char *) {
    ++g_host_lines;
}
void host_callback(int, const char *, int, const char *) {}

TEST(BootExports, VersionsAndBootThroughTheLoadedLibrary) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto sdi = lib.get<decltype(&TARVIK_SDI)>("TARVIK_SDI");
    auto sdis = lib.get<decltype(&TARVIK_SDIS)>("TARVIK_SDIS");
    auto version = lib.get<decltype(&TARVIK_VERSION)>("TARVIK_VERSION");
    auto boot = lib.get<decltype(&TARVIK_BOOT)>("TARVIK_BOOT");
    auto boot_sdi = lib.get<decltype(&TARVIK_BOOT_SDI)>("TARVIK_BOOT_SDI");
    auto logcb = lib.get<decltype(&TARVIK_BOOT_LOGCB_WCODE)>("TARVIK_BOOT_LOGCB_WCODE");
    ASSERT_TRUE(sdi && sdis && version && boot && boot_sdi && logcb);

    EXPECT_EQ(sdi(), 11u);
    const uint32_t *list = sdis();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], 12u);
    EXPECT_EQ(list[1], 13u);
    EXPECT_EQ(list[2], 14u);
    EXPECT_EQ(list[3], 0u);
    EXPECT_STREQ(version(), "3058.2.1.29");

    // The host frees its tables right after each boot; the engine keeps its own copies.
    auto v13 = std::make_unique<host_sdi_v13_t>();
    v13->log_line = host_log;
    EXPECT_EQ(boot_sdi(13, v13.get()), 13);
    v13.reset();
    auto v14 = std::make_unique<host_sdi_v14_t>();
    EXPECT_EQ(boot_sdi(14, v14.get()), 14);
    v14.reset();
    logcb(host_callback);
    EXPECT_EQ(boot_sdi(15, nullptr), -1);
    EXPECT_EQ(boot_sdi(10, nullptr), -1);
    auto v11 = std::make_unique<host_sdi_v11_t>();
    v11->log_line = host_log;
    boot(v11.get());
    EXPECT_EQ(boot_sdi(12, v11.get()), 12);
    v11.reset();
    logcb(nullptr);
    // Nothing logs during boot.
    EXPECT_EQ(g_host_lines, 0);
}

TEST(BootExports, OnlyTheExportsAreVisible) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    for (const char *internal : {"host_interface_version", "version_manifest", "log_message", "log_vmessage",
                                 "host_log_set_hooks", "_Z11log_messageiPKciS0_z"})
        EXPECT_EQ(dlsym(lib.handle, internal), nullptr) << internal;
}

}  // namespace
