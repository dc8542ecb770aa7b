/*
 * Tests the rewriter, which edits a buffer front to back, and the structures around it: the piece
 * list, the spill buffer and the offset map. Edits are given in ascending order as spans of the
 * original source. Results stay in the buffer while they fit behind the read position; otherwise
 * they are collected as pieces and joined into a new block by vq_rewriter_finish. The offset map
 * leads positions in a changed copy back to the source. Several tests compare against a simple
 * model, a plain string or a linear walk.
 */
#include "foundation/vq_rewriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/test_support.h"

using tarvik_test::str;

namespace {

// The slice points into the vector's storage, so the vector must not be resized while a rewriter
// works on it.
vq_string at(const std::vector<char> &buffer, size_t offset, size_t len) {
    return vq_string{buffer.data() + offset, len};
}

// Borrows the text without copying it; literals live long enough for any use here.
vq_string lit(const char *s) {
    return vq_string{s, strlen(s)};
}

// One edit: replace [offset, offset + len) by text (delete when is_delete).
struct Edit {
    size_t offset;
    size_t len;
    const char *text;
    bool is_delete;
};

// in_place tells whether the result stayed in the source buffer, that is, whether
// vq_rewriter_finish handed out no block.
struct Outcome {
    std::string text;
    bool in_place;
};

Outcome rewrite(const std::string &source, const std::vector<Edit> &edits) {
    std::vector<char> buffer(source.begin(), source.end());
    // The spare 8 bytes make the capacity differ from the length, so the check on the reported
    // capacity means something.
    buffer.resize(source.size() + 8);
    vq_rewriter rw;
    vq_rewriter_init(&rw, buffer.data(), source.size(), buffer.size());
    for (const Edit &e : edits) {
        vq_string span = at(buffer, e.offset, e.len);
        vq_string rep = lit(e.text ? e.text : "");
        EXPECT_TRUE(e.is_delete ? vq_rewriter_delete(&rw, &span) : vq_rewriter_replace(&rw, &span, &rep));
    }
    vq_string result;
    // A non-null start value proves that finish itself sets the pointer to null for a result in
    // place. It is never dereferenced.
    char *block = reinterpret_cast<char *>(1);
    size_t capacity = 0;
    EXPECT_TRUE(vq_rewriter_finish(&rw, &result, &block, &capacity));
    // The text is copied out before the block that may hold it is freed.
    Outcome out{str(result), block == nullptr};
    // A new block belongs to the caller, is released with free and is exactly as long as the
    // result. Without one, the result begins at the buffer and the capacity is the buffer's own.
    if (block) {
        EXPECT_EQ(result.data, block);
        EXPECT_EQ(capacity, result.len);
        free(block);
    } else if (result.len) {
        EXPECT_EQ(result.data, buffer.data());
        EXPECT_EQ(capacity, buffer.size());
    }
    vq_rewriter_free(&rw);
    return out;
}

}  // namespace

TEST(Rewriter, EditTable) {
    // Whether a result stays in place depends on the bytes written so far against the source
    // consumed so far, not on its final length. In "abc", "a" and "XYZ" make 4 bytes with 2
    // consumed, which would overwrite the unread "c". In "abcdef", after "bc" is deleted, "ad" and
    // "XYZ" make 5 bytes with exactly 5 consumed, so they fit.
    struct Case {
        const char *source;
        std::vector<Edit> edits;
        const char *expected;
        bool in_place;
    } cases[] = {
        {"aaaa", {{1, 1, "b", false}}, "abaa", true},
        {"abc", {{1, 1, "XYZ", false}}, "aXYZc", false},
        {"ab", {{0, 1, "xyz", false}}, "xyzb", false},
        {"abcdef", {{0, 2, nullptr, true}, {2, 2, nullptr, true}, {4, 2, nullptr, true}}, "", true},
        {"abcdef", {{1, 2, nullptr, true}, {4, 1, "XYZ", false}}, "adXYZf", true},
        {"abcdef", {{1, 2, "", false}, {5, 1, nullptr, true}}, "ade", true},
        {"a-b-c", {{1, 1, "+++", false}, {3, 1, "+", false}}, "a+++b+c", false},
        {"hello", {}, "hello", true},
        {"", {}, "", true},
    };
    for (const Case &c : cases) {
        Outcome out = rewrite(c.source, c.edits);
        EXPECT_EQ(out.text, c.expected) << c.source;
        EXPECT_EQ(out.in_place, c.in_place) << c.source;
    }
}

TEST(Rewriter, PiecesOfANewBlock) {
    char buffer[] = "abc";
    vq_rewriter rw;
    vq_rewriter_init(&rw, buffer, 3, sizeof buffer);
    vq_string span{buffer + 1, 1};
    vq_string rep = lit("XYZ");
    ASSERT_TRUE(vq_rewriter_replace(&rw, &span, &rep));
    // The replacement cannot fit, so the output becomes pieces: the "a" where it stands in the
    // buffer, and a copy of "XYZ" in the spill buffer. Their lengths add up to the total of 4.
    ASSERT_EQ(rw.pieces.count, 2u);
    EXPECT_EQ(str(rw.pieces.items[0]), "a");
    EXPECT_EQ(rw.pieces.items[0].data, buffer);
    EXPECT_EQ(str(rw.pieces.items[1]), "XYZ");
    EXPECT_EQ(rw.pieces.items[1].data, rw.spill.data);
    EXPECT_EQ(rw.pieces.total, 4u);
    EXPECT_EQ(rw.run_start, buffer + 1);
    vq_string result;
    char *block = nullptr;
    size_t capacity = 0;
    ASSERT_TRUE(vq_rewriter_finish(&rw, &result, &block, &capacity));
    EXPECT_EQ(str(result), "aXYZc");
    // Four bytes of pieces and the remaining "c" make 5; the block has no room for a terminator.
    EXPECT_EQ(capacity, 5u);
    free(block);
    vq_rewriter_free(&rw);
}

TEST(Rewriter, NoRoomYetGivesAnEmptyFirstPiece) {
    char buffer[] = "ab";
    vq_rewriter rw;
    vq_rewriter_init(&rw, buffer, 2, 2);
    vq_string span{buffer, 1};
    vq_string rep = lit("xyz");
    ASSERT_TRUE(vq_rewriter_replace(&rw, &span, &rep));
    ASSERT_EQ(rw.pieces.count, 2u);
    // The span starts at the very beginning, so nothing precedes the replacement. The first piece
    // is still pushed, empty but pointing at the buffer, which keeps the order of pieces the same
    // as in the other case.
    EXPECT_EQ(rw.pieces.items[0].data, buffer);
    EXPECT_EQ(rw.pieces.items[0].len, 0u);
    vq_rewriter_free(&rw);
}

TEST(Rewriter, DeletingEverythingGivesEmptyResultAtBufferStart) {
    char buffer[] = "xyz";
    vq_rewriter rw;
    vq_rewriter_init(&rw, buffer, 3, 3);
    vq_string span{buffer, 3};
    ASSERT_TRUE(vq_rewriter_delete(&rw, &span));
    vq_string result;
    char *block = reinterpret_cast<char *>(1);
    size_t capacity = 0;
    ASSERT_TRUE(vq_rewriter_finish(&rw, &result, &block, &capacity));
    // An empty result still points at the buffer rather than at null, and the buffer's capacity is
    // still reported.
    EXPECT_EQ(result.data, buffer);
    EXPECT_EQ(result.len, 0u);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(capacity, 3u);
    vq_rewriter_free(&rw);
}

TEST(Rewriter, RefusesSpansOutsideTheUnreadSource) {
    char buffer[] = "0123456789";
    char other[] = "zz";
    vq_rewriter rw;
    vq_rewriter_init(&rw, buffer, 10, 10);
    vq_string first{buffer + 4, 2};
    // Moves the read position to offset 6. The spans below start before it, run past offset 10 or
    // lie outside the buffer.
    ASSERT_TRUE(vq_rewriter_delete(&rw, &first));
    vq_string rep = lit("r");
    struct Case {
        const char *what;
        vq_string span;
    } cases[] = {
        {"before read", {buffer + 2, 1}},  {"overlapping the last span", {buffer + 5, 2}},
        {"past the end", {buffer + 8, 3}}, {"another buffer", {other, 1}},
        {"null data", {nullptr, 0}},
    };
    // Both edit functions must refuse the same spans and leave the state alone; the final text
    // would show a partly applied edit.
    for (const Case &c : cases) {
        EXPECT_FALSE(vq_rewriter_delete(&rw, &c.span)) << c.what;
        EXPECT_FALSE(vq_rewriter_replace(&rw, &c.span, &rep)) << c.what;
    }
    EXPECT_FALSE(vq_rewriter_delete(&rw, nullptr));
    vq_string ok{buffer + 9, 1};
    EXPECT_FALSE(vq_rewriter_replace(&rw, &ok, nullptr));
    // An empty span at the end of the source is valid and serves to append.
    vq_string empty_at_end{buffer + 10, 0};
    EXPECT_TRUE(vq_rewriter_replace(&rw, &empty_at_end, &rep));
    vq_string result;
    ASSERT_TRUE(vq_rewriter_finish(&rw, &result, nullptr, nullptr));
    // "0123" and "6789" stay, "45" is gone and "r" is appended: 9 bytes in a buffer of 10, so the
    // result needs no block.
    EXPECT_EQ(str(result), "01236789r");
    vq_rewriter_free(&rw);
}

// Replacements that point into the buffer itself.
TEST(Rewriter, ReplacementInsideTheBuffer) {
    {
        // Part of the span itself, and text still unread.
        char buffer[] = "<b>bold</b> and <i>it</i>";
        vq_rewriter rw;
        vq_rewriter_init(&rw, buffer, strlen(buffer), sizeof buffer);
        // The first element takes 11 bytes, and its text "bold" starts after the 3 bytes of the
        // tag. The replacement thus overlaps the span it replaces.
        vq_string span{buffer, 11}, inner{buffer + 3, 4};
        ASSERT_TRUE(vq_rewriter_replace(&rw, &span, &inner));
        // Five bytes of " and " follow, so the second element starts at 16. Its text at 19 must
        // still be unharmed after the first edit has moved bytes.
        vq_string span2{buffer + 16, 9}, inner2{buffer + 19, 2};
        ASSERT_TRUE(vq_rewriter_replace(&rw, &span2, &inner2));
        vq_string result;
        ASSERT_TRUE(vq_rewriter_finish(&rw, &result, nullptr, nullptr));
        EXPECT_EQ(str(result), "bold and it");
        vq_rewriter_free(&rw);
    }
    {
        // Bytes among the unchanged ones before the span, which the rewrite moves down.
        char buffer[] = "XXXXabcdef[]";
        vq_rewriter rw;
        vq_rewriter_init(&rw, buffer, 12, 12);
        vq_string gone{buffer, 4};
        ASSERT_TRUE(vq_rewriter_delete(&rw, &gone));
        // rep is the "cde" inside "abcdef". Those six bytes are kept and move down from 4 to 0, so
        // the text that rep names is itself being relocated during the call.
        vq_string span{buffer + 10, 2}, rep{buffer + 6, 3};
        ASSERT_TRUE(vq_rewriter_replace(&rw, &span, &rep));
        vq_string result;
        ASSERT_TRUE(vq_rewriter_finish(&rw, &result, nullptr, nullptr));
        EXPECT_EQ(str(result), "abcdefcde");
        vq_rewriter_free(&rw);
    }
    {
        // Bytes of an earlier deleted span that the move would overwrite.
        char buffer[] = "KEEP.abcdef|";
        vq_rewriter rw;
        vq_rewriter_init(&rw, buffer, 12, 12);
        vq_string gone{buffer, 4};
        ASSERT_TRUE(vq_rewriter_delete(&rw, &gone));
        // The kept ".abcdef" has to move to offset 0, on top of the "KEEP" that rep points at.
        // Those bytes would be lost before they could be copied, so the call is refused.
        vq_string span{buffer + 11, 1}, rep{buffer, 4};
        EXPECT_FALSE(vq_rewriter_replace(&rw, &span, &rep));
        vq_rewriter_free(&rw);
    }
}

// Random edits against a plain string model; large replacements make the spill buffer grow
// several times, so its pieces must follow it.
TEST(Rewriter, RandomEditsMatchModel) {
    // The fixed seed gives the same edits on every run, so a failing round can be repeated.
    std::mt19937 rng(5);
    for (int round = 0; round < 300; ++round) {
        size_t n = 1 + rng() % 3000;
        std::string source(n, ' ');
        for (char &ch : source) ch = static_cast<char>('a' + rng() % 26);
        std::vector<char> buffer(source.begin(), source.end());
        vq_rewriter rw;
        vq_rewriter_init(&rw, buffer.data(), n, n);
        std::string expected;
        std::vector<std::string> texts;
        size_t pos = 0;
        while (pos < n) {
            size_t gap = rng() % 20, len = rng() % 10;
            // A span that would pass the end stops the editing. What is left stays unchanged and
            // is added to the model after the loop.
            if (pos + gap + len > n) break;
            size_t span_at = pos + gap;
            expected += source.substr(pos, gap);
            vq_string span = at(buffer, span_at, len);
            // A quarter of the edits delete, and a quarter reuse the span without its first byte
            // if it is long enough. The rest insert outside text. A length of 0 is allowed and
            // makes a pure insertion.
            unsigned kind = rng() % 4;
            if (kind == 0) {
                ASSERT_TRUE(vq_rewriter_delete(&rw, &span));
            } else if (kind == 1 && len > 1) {
                // A part of the span itself.
                vq_string rep{span.data + 1, len - 1};
                expected += source.substr(span_at + 1, len - 1);
                ASSERT_TRUE(vq_rewriter_replace(&rw, &span, &rep));
            } else {
                // About one text in eight has 3000 to 8999 bytes, at least as long as any source
                // here, which forces the result out of the buffer.
                size_t rep_len = rng() % 8 == 0 ? 3000 + rng() % 6000 : rng() % 12;
                texts.emplace_back(rep_len, static_cast<char>('A' + rng() % 26));
                // Taken after emplace_back, because growing the vector can move the strings and
                // the bytes within them.
                vq_string rep{texts.back().data(), rep_len};
                expected += texts.back();
                ASSERT_TRUE(vq_rewriter_replace(&rw, &span, &rep));
            }
            pos = span_at + len;
        }
        expected += source.substr(pos);
        vq_string result;
        char *block = nullptr;
        size_t capacity = 0;
        ASSERT_TRUE(vq_rewriter_finish(&rw, &result, &block, &capacity));
        ASSERT_EQ(str(result), expected) << round;
        // Does nothing when the result stayed in place, as block is then null.
        free(block);
        vq_rewriter_free(&rw);
    }
}

TEST(PieceList, PushGatherAndGrowth) {
    vq_piece_list list;
    vq_piece_list_init(&list);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.capacity, 0u);
    std::string expected;
    const char *words[] = {"alpha", "", "beta", "g"};
    for (int i = 0; i < 300; ++i) {
        const char *w = words[i % 4];
        // Alternates the two ways to push, so that both feed the same count, total and growth.
        if (i % 2) {
            vq_string s = lit(w);
            ASSERT_TRUE(vq_piece_list_push_string(&list, &s));
        } else {
            ASSERT_TRUE(vq_piece_list_push(&list, w, strlen(w)));
        }
        expected += w;
        if (i == 0) {
            EXPECT_EQ(list.capacity, 256u);
        }
    }
    // The first push allocates 256 slots and the 257th doubles them. Empty strings take a slot as
    // well, which is why the count is the full 300.
    EXPECT_EQ(list.capacity, 512u);
    EXPECT_EQ(list.count, 300u);
    ASSERT_EQ(list.total, expected.size());
    // Gathering writes exactly total bytes and no terminator, so the target needs that size
    // beforehand.
    std::string gathered(list.total, '\0');
    vq_piece_list_gather(&list, gathered.data());
    EXPECT_EQ(gathered, expected);
    // A null pointer is refused with a length and accepted without one. The accepted push takes a
    // slot, which brings the count to 301.
    EXPECT_FALSE(vq_piece_list_push(&list, nullptr, 3));
    EXPECT_TRUE(vq_piece_list_push(&list, nullptr, 0));
    EXPECT_FALSE(vq_piece_list_push_string(&list, nullptr));
    EXPECT_FALSE(vq_piece_list_push(&list, "x", SIZE_MAX));  // total would overflow
    EXPECT_EQ(list.count, 301u);
    vq_piece_list_free(&list);
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.count, 0u);
}

TEST(SpillBuffer, OverflowTurnsAppendsIntoPieces) {
    vq_spillbuf sb;
    ASSERT_TRUE(vq_spillbuf_init(&sb, 4));
    char *fixed = sb.start;
    vq_string ab = lit("ab"), cde = lit("cde"), f = lit("f");
    ASSERT_TRUE(vq_spillbuf_append(&sb, &ab));
    ASSERT_TRUE(vq_spillbuf_append(&sb, &cde));
    // Written into the block, "f" would come out ahead of "cde", since the block's content
    // precedes the pieces when they are joined.
    ASSERT_TRUE(vq_spillbuf_append(&sb, &f));  // would fit, but pieces have begun
    EXPECT_EQ(sb.cursor - sb.start, 2);
    EXPECT_EQ(sb.pieces.count, 2u);
    EXPECT_EQ(sb.pieces.items[0].data, cde.data);  // borrowed, not copied
    size_t length = 0;
    // With pieces present, detaching joins block and pieces into a new allocation for the caller.
    // The borrowed strings must live until then.
    char *out = vq_spillbuf_detach(&sb, &length);
    ASSERT_NE(out, nullptr);
    EXPECT_NE(out, fixed);
    EXPECT_EQ(std::string(out, length), "abcdef");
    free(out);
    // Emptied, the fixed block kept.
    EXPECT_EQ(sb.start, fixed);
    EXPECT_EQ(sb.cursor, fixed);
    EXPECT_EQ(sb.pieces.count, 0u);
    ASSERT_TRUE(vq_spillbuf_append(&sb, &ab));
    EXPECT_EQ(sb.cursor - sb.start, 2);
    vq_spillbuf_free(&sb);
    EXPECT_EQ(sb.start, nullptr);
}

TEST(SpillBuffer, WithoutPiecesTheFixedBlockIsHandedOver) {
    vq_spillbuf sb;
    ASSERT_TRUE(vq_spillbuf_init(&sb, 4));
    char *fixed = sb.start;
    vq_string ab = lit("ab"), c = lit("c"), empty = {nullptr, 0};
    ASSERT_TRUE(vq_spillbuf_append(&sb, &ab));
    // Empty and null strings are accepted without effect and do not start the pieces, so "c" still
    // goes into the block.
    ASSERT_TRUE(vq_spillbuf_append(&sb, &empty));
    ASSERT_TRUE(vq_spillbuf_append(&sb, nullptr));
    ASSERT_TRUE(vq_spillbuf_append(&sb, &c));
    size_t length = 0;
    char *out = vq_spillbuf_detach(&sb, &length);
    EXPECT_EQ(out, fixed);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(out, 3), "abc");
    // The block now belongs to the caller, so all three pointers are cleared; the later
    // vq_spillbuf_free would otherwise free it again.
    EXPECT_EQ(sb.start, nullptr);
    EXPECT_EQ(sb.limit, nullptr);
    EXPECT_EQ(sb.cursor, nullptr);
    free(out);
    vq_spillbuf_free(&sb);
}

TEST(SpillBuffer, WithoutAFixedBlockEveryAppendIsAPiece) {
    for (bool zeroed : {true, false}) {
        vq_spillbuf sb;
        if (zeroed)
            vq_spillbuf_zero(&sb);
        else
            ASSERT_TRUE(vq_spillbuf_init(&sb, 0));
        EXPECT_EQ(sb.start, nullptr);
        size_t length = 7;
        // Nothing was appended, so there is nothing to hand over: null, with the length set to 0.
        EXPECT_EQ(vq_spillbuf_detach(&sb, &length), nullptr);
        EXPECT_EQ(length, 0u);
        vq_string x = lit("x"), yz = lit("yz");
        ASSERT_TRUE(vq_spillbuf_append(&sb, &x));
        ASSERT_TRUE(vq_spillbuf_append(&sb, &yz));
        EXPECT_EQ(sb.pieces.count, 2u);
        char *out = vq_spillbuf_detach(&sb, &length);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out, length), "xyz");
        free(out);
        vq_spillbuf_free(&sb);
    }
}

namespace {

// The mapping as a walk from the first pair.
size_t walk(const std::vector<vq_offset_pair> &pairs, size_t x) {
    // The pair in force at x is the last one whose copy offset is not above x. Before the first
    // pair it is {0, 0}, which maps x to itself.
    vq_offset_pair p{0, 0};
    for (const vq_offset_pair &q : pairs) {
        if (q.copy > x) break;
        p = q;
    }
    return p.source + (x - p.copy);
}

}  // namespace

TEST(OffsetMap, MapsSpansBackToTheSource) {
    vq_offset_map map{};
    ASSERT_TRUE(vq_offset_map_add(&map, 10, 0));
    // Arguments are the source offset, then the copy offset. Copy bytes 0 to 4 come from source 10
    // to 14, and from copy 5 on the source continues at 25.
    ASSERT_TRUE(vq_offset_map_add(&map, 25, 5));
    EXPECT_EQ(map.capacity, 256u);
    const char *base = "0123456789012345678901234567890123456789";
    struct Case {
        size_t offset, length;
        size_t from, len;
    } cases[] = {
        {3, 4, 13, 14}, {3, 0, 13, 0}, {0, 5, 10, 15}, {5, 1, 25, 1}, {4, 1, 14, 11}, {7, 3, 27, 3},
    };
    // Start and end are mapped separately, and the length is their difference. For {3, 4} the
    // start 3 gives 13 and the end 7 gives 27, so the span covers 14 source bytes, including the
    // gap between the pairs. An empty span stays empty.
    for (const Case &c : cases) {
        vq_string out{nullptr, 99};
        EXPECT_EQ(vq_offset_map_span(&out, &map, c.offset, c.length, base), &out);
        EXPECT_EQ(out.data, base + c.from) << c.offset << "," << c.length;
        EXPECT_EQ(out.len, c.len) << c.offset << "," << c.length;
    }
    vq_string out;
    // Offset plus length would wrap around SIZE_MAX, and the result is an empty span.
    vq_offset_map_span(&out, &map, SIZE_MAX - 1, 5, base);
    EXPECT_EQ(out.len, 0u);
    EXPECT_EQ(vq_offset_map_span(nullptr, &map, 0, 1, base), nullptr);
    vq_offset_map_free(&map);
    EXPECT_EQ(map.items, nullptr);

    // No pair at or below the offset: {0, 0}.
    vq_offset_map later{};
    ASSERT_TRUE(vq_offset_map_add(&later, 12, 6));
    vq_offset_map_span(&out, &later, 2, 6, base);
    EXPECT_EQ(out.data, base + 2);
    // The start 2 lies before the pair and stays 2; the end 8 maps to 12 + (8 - 6) = 14, so the
    // length is 12.
    EXPECT_EQ(out.len, 12u);
    vq_offset_map_span(&out, nullptr, 2, 3, base);
    EXPECT_EQ(out.data, base + 2);
    EXPECT_EQ(out.len, 3u);
    vq_offset_map_free(&later);
}

TEST(OffsetMap, OrderOfPairs) {
    vq_offset_map map{};
    ASSERT_TRUE(vq_offset_map_add(&map, 10, 5));
    EXPECT_TRUE(vq_offset_map_add(&map, 20, 5));  // equal copy offsets: the later pair wins
    // Neither offset may fall from one pair to the next, because the search relies on sorted
    // pairs. Here the source would drop from 20 to 19, and in the next call the copy from 5 to 4.
    EXPECT_FALSE(vq_offset_map_add(&map, 19, 6));
    EXPECT_FALSE(vq_offset_map_add(&map, 21, 4));
    EXPECT_FALSE(vq_offset_map_add(nullptr, 1, 1));
    EXPECT_EQ(map.count, 2u);
    const char *base = "....................................";
    vq_string out;
    vq_offset_map_span(&out, &map, 5, 2, base);
    EXPECT_EQ(out.data, base + 20);
    vq_offset_map_free(&map);
}

TEST(OffsetMap, SearchAgreesWithAWalkFromTheFirstPair) {
    std::mt19937 rng(3);
    vq_offset_map map{};
    std::vector<vq_offset_pair> pairs;
    size_t source = rng() % 5, copy = rng() % 5;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(vq_offset_map_add(&map, source, copy));
        pairs.push_back({source, copy});
        // A step of 0 occurs too and yields equal copy offsets, where search and walk must both
        // pick the later pair.
        copy += rng() % 4;
        source += rng() % 9;
        if (source < copy) source = copy;
    }
    // 1000 pairs take two doublings, from 256 over 512 to 1024.
    EXPECT_EQ(map.capacity, 1024u);
    // The loop runs up to 9 past the final copy offset, so the text is 20 longer than the last
    // source offset to keep the mapped pointers inside it.
    std::string text(source + 20, '.');
    const char *base = text.data();
    for (size_t x = 0; x < copy + 10; ++x) {
        vq_string out;
        vq_offset_map_span(&out, &map, x, 0, base);
        ASSERT_EQ(static_cast<size_t>(out.data - base), walk(pairs, x)) << x;
    }
    vq_offset_map_free(&map);
}
