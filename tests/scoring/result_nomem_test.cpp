// Results when memory runs out part-way: a growth of a text that fails must not leave a text
// with a hole that still looks complete. The allocator is replaced in this program
// only, to fail one chosen growth; sanitizer builds keep their own allocator and skip.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "include/tarvik.h"
#include "scoring/msg_stats.h"
#include "scoring/result.h"
#include "tests/scoring/category_table.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TARVIK_TEST_ALLOCATOR 1

extern "C" {
void *__libc_realloc(void *block, size_t size);
}

namespace {
std::atomic<long> g_fail_realloc{-1};  // the number of reallocs that still succeed
}  // namespace

extern "C" void *realloc(void *block, size_t size) {
    if (g_fail_realloc.load() >= 0 && g_fail_realloc-- == 0) return nullptr;
    return __libc_realloc(block, size);
}
#endif

namespace {

TEST(SerializeResultNoMemory, AFailedGrowthHandsOutNothing) {
#ifndef TARVIK_TEST_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator cannot be replaced";
#else
    // Long enough for several growths of the text, each a separate append of one byte.
    std::string long_text(5000, 'x');
    VQ_Tarv_Attribute attrs[] = {{8, 0, long_text.data()}, {2, 1, nullptr}};
    VQ_Tarv_Result res{2, attrs, 0, nullptr, nullptr};
    const std::string whole = "<vqae_results><vqae_result v=\"1\"><attr id=\"8\" str=\"" + long_text +
                              "\" num=\"\"/><attr id=\"2\" str=\"\" num=\"1\"/></vqae_result></vqae_results>";

    for (long fail_at : {0L, 1L, 2L, 3L, 4L}) {
        g_fail_realloc = fail_at;
        char *text = VQ_Tarv_Serialize_Result(&res);
        g_fail_realloc = -1;
        EXPECT_EQ(text, nullptr) << "growth " << fail_at << " failed: "
                                 << (text ? std::to_string(std::string(text).size()) + " bytes" : "");
        VQ_Tarv_Free(text);
    }

    char *text = VQ_Tarv_Serialize_Result(&res);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), whole);
    VQ_Tarv_Free(text);
#endif
}

TEST(CategoryPairNoMemory, AFailedGrowthLeavesThePairOut) {
#ifndef TARVIK_TEST_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator cannot be replaced";
#else
    // A name longer than the pair's first room, so writing it grows the text.
    const std::string name(100, 'C');
    hotset_category_table_t *t = hotset_category_table_new();
    ASSERT_NE(t, nullptr);
    vq_string n{name.data(), name.size()};
    ASSERT_TRUE(hotset_category_table_add(t, 3, &n) && hotset_category_table_finish(t));
    ASSERT_TRUE(hotset_swap(hotset_db_global(), nullptr, category_table::install_categories, t));

    VQ_Tarv_MsgStats record;
    msgstats_init(&record, nullptr, 0, nullptr);
    record.category = 3;
    g_fail_realloc = 0;  // the first realloc is that growth
    VQ_Tarv_Result *res = result_build(&record);
    g_fail_realloc = -1;
    ASSERT_NE(res, nullptr);
    for (uint32_t i = 0; i < res->attribute_count; ++i)
        EXPECT_NE(res->attributes[i].id, RESULT_ATTR_CATEGORY_PAIR) << res->attributes[i].text;
    VQ_Tarv_Free_Result(res);

    res = result_build(&record);
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(res->attribute_count, 1u);
    EXPECT_EQ(std::string(res->attributes[0].text), name + ":");
    VQ_Tarv_Free_Result(res);
    msgstats_free(&record);
    ASSERT_TRUE(category_table::install(true));
#endif
}

}  // namespace
