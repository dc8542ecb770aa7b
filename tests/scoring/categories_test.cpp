// The category description exports over the hot-set's category table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/tarvik.h"
#include "tests/scoring/category_table.h"

namespace {

// Copies the names before the list is released. The free call needs the same count that came with
// the list.
std::vector<std::string> take(char **names, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.emplace_back(names[i]);
    VQ_Tarv_Free_Category_Descs(names, static_cast<unsigned>(count));
    return out;
}

TEST(Categories, EmptyTable) {
    ASSERT_TRUE(category_table::install(true));
    // A non-null marker, never read through, so that finding null proves the call wrote the
    // output.
    char **names = reinterpret_cast<char **>(1);
    int count = -1;
    EXPECT_EQ(VQ_Tarv_Describe_Categories(&names, &count), 0);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(VQ_Tarv_Describe_Sub_Categories(3, &names, &count), 1);
}

TEST(Categories, DescribePairs) {
    ASSERT_TRUE(category_table::install());
    // Category 3 has sub-categories 1 and 4, so 0, 2 and 5 probe below, between and above them.
    // Category 9 exists but has none, 4 is a gap, and the negative and huge numbers must be
    // refused by range.
    struct Case {
        int category;
        unsigned sub;
        int rc;
        const char *name, *sub_name;
    } cases[] = {
        {3, 1, 0, "Spam", "Bulk"}, {3, 4, 0, "Spam", "Phish"},  {7, 0, 0, "Virus", "Generic"},
        {3, 0, 1, "", ""},         {3, 2, 1, "", ""},           {3, 5, 1, "", ""},  // one past the slice
        {9, 0, 1, "", ""},         {4, 0, 1, "", ""},           {-1, 0, 1, "", ""},
        {1 << 30, 0, 1, "", ""},   {3, 0xFFFFFFFFu, 1, "", ""},
    };
    for (const Case &c : cases) {
        // Both outputs start at the marker, so a refused pair can be seen to leave them alone.
        char sentinel[] = "untouched";
        char *name = sentinel, *sub = sentinel;
        EXPECT_EQ(VQ_Tarv_DescribeCategory(c.category, c.sub, &name, &sub), c.rc)
            << c.category << "/" << c.sub;
        if (c.rc == 0) {
            EXPECT_STREQ(name, c.name);
            EXPECT_STREQ(sub, c.sub_name);
            VQ_Tarv_Free(name);
            VQ_Tarv_Free(sub);
        } else {
            EXPECT_EQ(name, sentinel);
            EXPECT_EQ(sub, sentinel);
        }
    }
    char *sub = nullptr;
    // Either output may be null, and the other is still filled.
    EXPECT_EQ(VQ_Tarv_DescribeCategory(3, 4, nullptr, &sub), 0);
    EXPECT_STREQ(sub, "Phish");
    VQ_Tarv_Free(sub);
    EXPECT_EQ(VQ_Tarv_DescribeCategory(3, 4, nullptr, nullptr), 0);
}

TEST(Categories, Lists) {
    ASSERT_TRUE(category_table::install());
    char **names = nullptr;
    int count = 0;
    ASSERT_EQ(VQ_Tarv_Describe_Categories(&names, &count), 0);
    // The names follow the category numbers 3, 7, 9.
    EXPECT_EQ(take(names, count), (std::vector<std::string>{"Spam", "Virus", "Empty"}));
    count = -1;
    EXPECT_EQ(VQ_Tarv_Describe_Categories(nullptr, &count), 0);
    EXPECT_EQ(count, 3);
    ASSERT_EQ(VQ_Tarv_Describe_Sub_Categories(3, &names, &count), 0);
    // In numeric order too: the table helper adds 4 before 1, yet "Bulk" comes first.
    EXPECT_EQ(take(names, count), (std::vector<std::string>{"Bulk", "Phish"}));
    ASSERT_EQ(VQ_Tarv_Describe_Sub_Categories(7, &names, &count), 0);
    EXPECT_EQ(take(names, count), (std::vector<std::string>{"Generic"}));
    names = reinterpret_cast<char **>(1);
    // A known category without sub-categories succeeds with a null list and count 0, while the
    // unknown category 5 below returns 1.
    ASSERT_EQ(VQ_Tarv_Describe_Sub_Categories(9, &names, &count), 0);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(VQ_Tarv_Describe_Sub_Categories(5, &names, &count), 1);
    EXPECT_EQ(VQ_Tarv_Describe_Sub_Categories(-3, &names, &count), 1);
    VQ_Tarv_Free_Category_Descs(nullptr, 4);
}

}  // namespace
