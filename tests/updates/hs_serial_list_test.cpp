// The serial-list readers over well-formed, odd and malformed lists.
#include "updates/hs_serial_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Table-driven checks of the readers that pick serial numbers out of downloaded text. One looks up
// a named line with two numbers, one reads a body holding a single number, and one recognises an
// HTML error page delivered in place of a number. Each text is passed with its explicit length, so
// rows may lack a final newline or hold a NUL byte in the middle.
TEST(SerialList, MetaListLines) {
    struct Case {
        std::string list;
        const char *directory;
        bool found;
        uint32_t complete, incremental;
    } cases[] = {
        {"fsl 8 12\n", "fsl", true, 8, 12},
        {"cats 1 2\nfsl 8 12\n", "fsl", true, 8, 12},
        {"cats 1 2\nfsl 8 12", "fsl", true, 8, 12},
        {"cats 1 2\nfsl 8 12 trailing\n", "fsl", true, 8, 12},
        {"cats 1 2\r\nfsl 8 12\r\n", "fsl", true, 8, 12},
        {"xfsl 1 1\nfsl 8 12\n", "fsl", true, 8, 12},
        {"fsl 1 1\nfsl 8 12\n", "fsl", true, 8, 12},  // a later line wins over the very start
        {"fslx 8 12\n", "fsl", false, 0, 0},
        {"a fsl 8 12\n", "fsl", false, 0, 0},
        {"fsl 8\n", "fsl", false, 0, 0},
        {"fsl 8 x\n", "fsl", false, 0, 0},
        {"fsl -8 12\n", "fsl", false, 0, 0},
        {"fsl 4294967295 0\n", "fsl", true, 4294967295u, 0},
        {"fsl 4294967296 0\n", "fsl", false, 0, 0},
        {"fsl 0000000000000000001 2\n", "fsl", true, 1, 2},
        {"fsl 00000000000000000001 2\n", "fsl", false, 0, 0},
        {"fsl 8 12x\n", "fsl", false, 0, 0},
        {"", "fsl", false, 0, 0},
        {"fsl", "fsl", false, 0, 0},
        {"fsl ", "fsl", false, 0, 0},
        {std::string("fsl 8\0 12\n", 10), "fsl", false, 0, 0},
        {"signature meta-data 3 4\n", "signature meta-data", true, 3, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        // 77 appears in no row, so a reader that reports success without storing a number fails
        // the comparison.
        uint32_t complete = 77, incremental = 77;
        // The index picks the column, 0 for complete and 1 for incremental, but the whole line has
        // to be valid either way: "fsl 8 x" fails for column 0 too, although its 8 is readable.
        EXPECT_EQ(hs_serial_list_find(c.list.data(), c.list.size(), c.directory, 0, &complete), c.found);
        EXPECT_EQ(hs_serial_list_find(c.list.data(), c.list.size(), c.directory, 1, &incremental), c.found);
        if (c.found) {
            EXPECT_EQ(complete, c.complete);
            EXPECT_EQ(incremental, c.incremental);
        }
    }
    // A null list of length 0 and an empty directory name are both plain "not found", and the null
    // result pointer is accepted in these cases.
    EXPECT_FALSE(hs_serial_list_find(nullptr, 0, "fsl", 0, nullptr));
    EXPECT_FALSE(hs_serial_list_find("fsl 1 2", 7, "", 0, nullptr));
}

TEST(SerialList, OneNumberLists) {
    struct Case {
        std::string body;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"8123", true, 8123},      {" 8123\r\n", true, 8123}, {"\t0\n", true, 0},
        {"", false, 0},            {"  ", false, 0},          {"81 23", false, 0},
        {"8123x", false, 0},       {"-1", false, 0},          {"+1", false, 0},
        {"4294967295", true, 4294967295u}, {"4294967296", false, 0}, {"000000000000000000000042", true, 42},
        {std::string("12\0", 3), false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        uint32_t v = 77;
        // Blanks and line ends around the number are accepted, but a sign, a second number or a
        // trailing NUL is not.
        EXPECT_EQ(hs_serial_text_parse(c.body.data(), c.body.size(), &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
    const std::string page = "<html><title>404 Not Found</title></html>";
    EXPECT_TRUE(hs_serial_text_missing(page.data(), page.size()));
    EXPECT_FALSE(hs_serial_text_missing("8123", 4));
}

}  // namespace
