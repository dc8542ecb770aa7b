// The mbox reader shared by tarvik and msgdump: every chunk after a "From " line is a message.

#include "tools/common/mbox_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> split(const std::string &text, MboxKind *kind = nullptr) {
    std::vector<std::string_view> views;
    MboxKind k = mbox_split(text, &views);
    if (kind) *kind = k;
    std::vector<std::string> out;
    for (std::string_view v : views) {
        EXPECT_TRUE(v.data() >= text.data() && v.data() + v.size() <= text.data() + text.size());
        out.emplace_back(v);
    }
    return out;
}

using Messages = std::vector<std::string>;

TEST(MboxReader, Splits) {
    const struct {
        const char *name;
        std::string text;
        Messages messages;
    } cases[] = {
        {"two messages", "From a\nS: 1\n\nx\nFrom b\nS: 2\n\ny\n", {"S: 1\n\nx\n", "S: 2\n\ny\n"}},
        {"CR LF lines", "From a\r\nS: 1\r\n\r\nx\r\nFrom b\r\nS: 2\r\n", {"S: 1\r\n\r\nx\r\n", "S: 2\r\n"}},
        // a "From " line with nothing after it is an empty message
        {"only a From line", "From a", {""}},
        {"only a From line and LF", "From a\n", {""}},
        {"last line is a From line", "From a\nS: 1\n\nx\nFrom b", {"S: 1\n\nx\n", ""}},
        {"two From lines in a row", "From a\nFrom b\nS: 2\n", {"", "S: 2\n"}},
        // lone CR line ends
        {"lone CR lines", "From a\rS: 1\r\rx\rFrom b\rS: 2\r", {"S: 1\r\rx\r", "S: 2\r"}},
        {"lone CR, last line a From line", "From a\rS: 1\rFrom b", {"S: 1\r", ""}},
        // "From " inside a line, or after a lone CR in an LF file, is no separator
        {"From inside a line", "From a\nS: x From y\n\nFrom: z\n", {"S: x From y\n\nFrom: z\n"}},
        {"CR in an LF file", "From a\nS: 1\rFrom b\n", {"S: 1\rFrom b\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MboxKind kind;
        EXPECT_EQ(split(c.text, &kind), c.messages);
        EXPECT_EQ(kind, MboxKind::kMbox);
    }
}

TEST(MboxReader, OtherTextsAreOneMessage) {
    for (std::string text : {"", "From: a@b\n\nx\n", "Subject: s\nFrom a\n", "From", "from a\nx\n"}) {
        SCOPED_TRACE(text);
        MboxKind kind;
        EXPECT_EQ(split(text, &kind), Messages{text});
        EXPECT_EQ(kind, MboxKind::kSingleMessage);
    }
}

TEST(MboxReader, MessagesAreAppended) {
    std::string a = "From x\nA\n", b = "B\n";
    std::vector<std::string_view> views;
    mbox_split(a, &views);
    mbox_split(b, &views);
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0], "A\n");
    EXPECT_EQ(views[1], "B\n");
}

}  // namespace
