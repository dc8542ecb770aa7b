// QueryConfig when memory runs out part-way: it returns 3, hands out nothing and frees every
// block it made. The allocator is replaced in this program only, to fail one chosen growth of
// the arrays and to count the blocks alive; sanitizer builds keep their own allocator and skip.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include "config/cfe_startup.h"
#include "include/tarvik.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TARVIK_TEST_ALLOCATOR 1

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_live{0};
std::atomic<long> g_fail_realloc{-1};  // the number of reallocs that still succeed
}  // namespace

extern "C" void *malloc(size_t size) {
    void *p = __libc_malloc(size);
    if (p && g_counting.load()) ++g_live;
    return p;
}

extern "C" void *calloc(size_t count, size_t size) {
    void *p = __libc_calloc(count, size);
    if (p && g_counting.load()) ++g_live;
    return p;
}

extern "C" void *realloc(void *block, size_t size) {
    if (g_counting.load() && g_fail_realloc.load() >= 0 && g_fail_realloc-- == 0) return nullptr;
    void *p = __libc_realloc(block, size);
    if (p && !block && g_counting.load()) ++g_live;
    return p;
}

extern "C" void free(void *block) {
    if (block && g_counting.load()) --g_live;
    __libc_free(block);
}
#endif

namespace {

TEST(QueryConfigNoMemory, FreesWhatItBuilt) {
#ifndef TARVIK_TEST_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator cannot be replaced";
#else
    ASSERT_EQ(cfe_init("/etc/tarvik"), 0);
    ASSERT_EQ(cfe_load_defaults(), CFE_OK_WARNING);

    // A successful query: how many array growths it takes.
    char **keys = nullptr;
    char **values = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(VQ_Tarv_CFE_EXTERNAL_QueryConfig(&keys, &values, &count), 0u);
    ASSERT_GT(count, 10u);
    const long growths = 2 * static_cast<long>(count);
    for (uint32_t i = 0; i < count; ++i) {
        VQ_Tarv_Free(keys[i]);
        VQ_Tarv_Free(values[i]);
    }
    VQ_Tarv_Free(keys);
    VQ_Tarv_Free(values);

    for (long fail_at : {0L, 1L, 2L, 3L, growths / 2, growths / 2 + 1, growths - 2, growths - 1}) {
        keys = reinterpret_cast<char **>(1);
        values = reinterpret_cast<char **>(1);
        count = 77;
        g_live = 0;
        g_fail_realloc = fail_at;
        g_counting = true;
        const uint32_t rc = VQ_Tarv_CFE_EXTERNAL_QueryConfig(&keys, &values, &count);
        g_counting = false;
        g_fail_realloc = -1;
        EXPECT_EQ(rc, 3u) << fail_at;
        EXPECT_EQ(keys, nullptr) << fail_at;
        EXPECT_EQ(values, nullptr) << fail_at;
        EXPECT_EQ(count, 0u) << fail_at;
        EXPECT_EQ(g_live.load(), 0) << "blocks left behind when growth " << fail_at << " failed";
    }

    // The allocator is whole again.
    ASSERT_EQ(VQ_Tarv_CFE_EXTERNAL_QueryConfig(&keys, &values, &count), 0u);
    for (uint32_t i = 0; i < count; ++i) {
        VQ_Tarv_Free(keys[i]);
        VQ_Tarv_Free(values[i]);
    }
    VQ_Tarv_Free(keys);
    VQ_Tarv_Free(values);
    cfe_shutdown();
#endif
}

}  // namespace
