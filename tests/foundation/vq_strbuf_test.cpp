/*
 * Tests three text buffers that differ in who owns the memory and how it grows. StringBuffer owns
 * a block sized to exactly what is needed, vq_strbuilder grows by a configurable rule and reports
 * return codes, and vq_fixbuf writes into the caller's array and drops what does not fit. The
 * tests read the fields directly, because capacities, block addresses and terminators are part of
 * what they check. Failure cases also verify that the existing text survives.
 */
#include "foundation/vq_strbuf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>

// Huge requests must come back as null allocations, not sanitizer reports.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
    // By default AddressSanitizer aborts on a request above its size limit instead of letting
    // malloc return null, and the tests that ask for something like SIZE_MAX / 4 bytes would end
    // there.
    return "allocator_may_return_null=1";
}

namespace {

// Built from the length and not from the terminator, so embedded zero bytes are compared too.
std::string text(const StringBuffer &sb) {
    return std::string(sb.data, sb.len);
}
std::string text(const vq_strbuilder *b) {
    return std::string(b->data, b->len);
}

// ---- StringBuffer ----

TEST(StringBuffer, ConstructorsCopyExactly) {
    StringBuffer empty;
    EXPECT_EQ(empty.data, nullptr);
    EXPECT_EQ(empty.len, 0u);
    EXPECT_EQ(empty.capacity, 0u);

    StringBuffer a("hello");
    EXPECT_EQ(text(a), "hello");
    // The capacity counts the terminator: 5 characters and the NUL make 6.
    EXPECT_EQ(a.capacity, 6u);
    EXPECT_EQ(a.data[5], '\0');

    // A null pointer and an empty text both leave the buffer without an allocation.
    for (const char *s : {static_cast<const char *>(nullptr), ""}) {
        StringBuffer b(s);
        EXPECT_EQ(b.data, nullptr);
        EXPECT_EQ(b.capacity, 0u);
    }

    // The length decides, not the first zero byte: 5 bytes with one zero inside, plus the NUL,
    // give 6.
    StringBuffer c(vq_string{"ab\0cd", 5});
    EXPECT_EQ(text(c), std::string("ab\0cd", 5));
    EXPECT_EQ(c.capacity, 6u);
    // Length 0 wins over a valid pointer, so again nothing is allocated.
    StringBuffer d(vq_string{"abc", 0});
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.capacity, 0u);
    EXPECT_EQ(c.view().data, c.data);
    EXPECT_EQ(c.view().len, 5u);
    EXPECT_FALSE(c.failed());
}

TEST(StringBuffer, AssignReusesOrReallocatesExactly) {
    StringBuffer dst("0123456789");  // capacity 11
    // Remembered so that the address shows whether assign kept the block or replaced it.
    char *block = dst.data;
    StringBuffer shorter("abc");
    dst.assign(shorter);
    EXPECT_EQ(text(dst), "abc");
    EXPECT_EQ(dst.data, block);
    EXPECT_EQ(dst.capacity, 11u);

    StringBuffer ten("ABCDEFGHIJ");  // length 10 < 11: reused
    dst.assign(ten);
    EXPECT_EQ(dst.data, block);
    StringBuffer eleven("ABCDEFGHIJK");  // length 11, not below the capacity
    dst.assign(eleven);
    EXPECT_EQ(text(dst), "ABCDEFGHIJK");
    // 11 bytes and the NUL: the replacement block has no slack either.
    EXPECT_EQ(dst.capacity, 12u);

    StringBuffer none;
    // Assigning an empty buffer keeps the block and only terminates it at the start; a target that
    // has no block, as below, does not get one.
    dst.assign(none);
    EXPECT_EQ(dst.len, 0u);
    EXPECT_EQ(dst.data[0], '\0');
    StringBuffer bare;
    bare.assign(none);
    EXPECT_EQ(bare.data, nullptr);
    // Self-assignment, with no storage on either side.
    bare.assign(bare);
    EXPECT_EQ(bare.data, nullptr);
}

TEST(StringBuffer, AppendGrowsToExactlyWhatIsNeeded) {
    StringBuffer sb;
    sb.append(vq_string{"abc", 3});
    // Growth leaves no slack: 3 + 1 = 4 here, and 4 + 2 + 1 = 7 after append_cstr below.
    EXPECT_EQ(sb.capacity, 4u);
    sb.push_back('d');  // len + 1 = 4 is not below 4: len + 2
    EXPECT_EQ(sb.capacity, 5u);
    EXPECT_EQ(text(sb), "abcd");
    EXPECT_STREQ(sb.append_cstr("ef"), "abcdef");
    EXPECT_EQ(sb.capacity, 7u);
    // Clearing drops the text but keeps the 7 bytes, which is why the next push_back needs no
    // allocation.
    sb.clear();
    EXPECT_EQ(sb.len, 0u);
    EXPECT_STREQ(sb.data, "");
    sb.push_back('x');  // 1 < 7: no growth
    EXPECT_EQ(sb.capacity, 7u);
    EXPECT_STREQ(sb.data, "x");

    StringBuffer e;
    EXPECT_STREQ(e.append_cstr(""), "");  // even nothing leaves a terminated text
    EXPECT_EQ(e.capacity, 1u);
    EXPECT_STREQ(e.append_cstr(nullptr), "");
}

TEST(StringBuffer, AppendOfItsOwnTextSurvivesGrowth) {
    StringBuffer sb("abcdef");
    // The source lies in the very block that has to grow from 7 to 13 bytes, so append must not
    // read through the old address once that block is gone.
    sb.append(sb.view());
    EXPECT_EQ(text(sb), "abcdefabcdef");
    // A slice from the middle of the text: offset 3, length 3 is the first \"def\".
    sb.append(vq_string{sb.data + 3, 3});
    EXPECT_EQ(text(sb), "abcdefabcdefdef");
}

TEST(StringBuffer, ReserveTailRoomAndCommit) {
    StringBuffer sb("ab");
    // Reserves the requested bytes plus the terminator, 2 + 4 + 1 = 7, and returns the address
    // just behind the text. The length does not change until commit.
    char *tail = sb.reserve_tail(4);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(sb.capacity, 7u);
    EXPECT_EQ(tail, sb.data + 2);
    // The room includes the byte for the NUL: 7 - 2 = 5, of which 4 can hold text.
    EXPECT_EQ(sb.room(), 5u);
    // The order matters: fill the tail first, then commit, which moves the length and writes the
    // new terminator.
    memcpy(tail, "cdef", 4);
    sb.commit(4);
    EXPECT_STREQ(sb.data, "abcdef");
    EXPECT_EQ(sb.len, 6u);

    StringBuffer c("hello");
    ASSERT_NE(c.reserve_tail(4), nullptr);  // capacity 10, room 5
    ASSERT_EQ(c.room(), 5u);
    c.commit(10);  // more than the room: clamps to capacity - 1
    EXPECT_EQ(c.len, c.capacity - 1);
    EXPECT_EQ(c.data[c.len], '\0');
    StringBuffer d("x");
    d.commit(1);  // room 1, n not below it
    EXPECT_EQ(d.len, 1u);
    StringBuffer none;
    none.commit(3);
    EXPECT_EQ(none.len, 0u);
    EXPECT_EQ(none.data, nullptr);
    // Even a request for 0 bytes allocates, since the terminator needs a place.
    ASSERT_NE(none.reserve_tail(0), nullptr);
    EXPECT_EQ(none.capacity, 1u);
}

TEST(StringBuffer, FailureKeepsTheTextAndSticks) {
    StringBuffer sb("keep");
    char *block = sb.data;
    EXPECT_EQ(sb.reserve_tail(SIZE_MAX / 4), nullptr);  // the heap refuses
    EXPECT_TRUE(sb.failed());
    EXPECT_EQ(sb.data, block);
    EXPECT_EQ(text(sb), "keep");
    // The bytes are appended, yet the result is null because the earlier failure is still
    // recorded. A caller can thus make a run of appends and look at the outcome once.
    EXPECT_EQ(sb.append_cstr("more"), nullptr);  // sticky
    EXPECT_STREQ(sb.data, "keepmore");           // the append itself could be made
    // Clearing is what resets the failure flag.
    sb.clear();
    EXPECT_FALSE(sb.failed());

    StringBuffer wrap("abc");
    // 3 + (SIZE_MAX - 1) wraps around to 1, which would look as if it fitted. The check has to
    // come before any read, as the source really holds one character.
    wrap.append(vq_string{"x", SIZE_MAX - 1});  // len + n would wrap: nothing is read
    EXPECT_TRUE(wrap.failed());
    EXPECT_EQ(text(wrap), "abc");
    EXPECT_EQ(wrap.reserve_tail(SIZE_MAX), nullptr);
    EXPECT_EQ(text(wrap), "abc");
}

TEST(StringBuffer, AdoptTakesTheByteBuffer) {
    vq_bytebuf bb;
    ASSERT_TRUE(vq_bytebuf_init(&bb, 0));
    ASSERT_TRUE(vq_bytebuf_append_cstr(&bb, "bytes"));
    char *block = bb.data;
    StringBuffer sb("old");
    sb.adopt(&bb);
    // The block itself changes hands without a copy, so the capacity is the 4096 that came with it
    // and not the exact 6 of StringBuffer's own growth. The byte buffer is emptied so that the
    // block has one owner.
    EXPECT_EQ(sb.data, block);
    EXPECT_STREQ(sb.data, "bytes");
    EXPECT_EQ(sb.len, 5u);
    EXPECT_EQ(sb.capacity, 4096u);
    EXPECT_EQ(bb.data, nullptr);
    EXPECT_EQ(bb.len, 0u);
    EXPECT_EQ(bb.capacity, 0u);

    // A full byte buffer has no byte for the NUL: it grows through its own reserve.
    vq_bytebuf full;
    ASSERT_TRUE(vq_bytebuf_init(&full, 3));
    memcpy(full.data, "xyz", 3);
    full.len = 3;
    StringBuffer t;
    t.adopt(&full);
    EXPECT_STREQ(t.data, "xyz");
    EXPECT_EQ(t.len, 3u);
    EXPECT_GT(t.capacity, 3u);

    vq_bytebuf none;
    ASSERT_TRUE(vq_bytebuf_init(&none, 0));
    // Adopting a buffer without storage still replaces the old text: \"xyz\" is gone and nothing
    // is allocated.
    t.adopt(&none);
    EXPECT_EQ(t.data, nullptr);
    EXPECT_EQ(t.capacity, 0u);
}

TEST(StringBuffer, MovesTransferOwnership) {
    StringBuffer a("text");
    StringBuffer b(std::move(a));
    // The source gives up its pointer, otherwise both destructors would free the same block.
    EXPECT_EQ(a.data, nullptr);
    EXPECT_STREQ(b.data, "text");
    StringBuffer c("other");
    c = std::move(b);
    EXPECT_STREQ(c.data, "text");
    EXPECT_EQ(b.data, nullptr);
}

// ---- vq_strbuilder ----

struct Builder {
    vq_strbuilder *b;
    explicit Builder(vq_strbuilder *p) : b(p) {}
    // Frees the builder even when an ASSERT returns early from the test. A null pointer is
    // accepted by vq_strbuilder_free, as the Detach test relies on too.
    ~Builder() { vq_strbuilder_free(b); }
};

TEST(StrBuilder, GeometricGrowth) {
    Builder h(vq_strbuilder_new("abc", 3));
    ASSERT_NE(h.b, nullptr);
    // Text of 3 bytes and a NUL would need 4, but the smallest block for a copied text is 16.
    EXPECT_EQ(h.b->capacity, 16u);
    EXPECT_EQ(h.b->geometric, 1);
    EXPECT_EQ(h.b->factor, 8u);
    EXPECT_EQ(text(h.b), "abc");
    // 3 + 13 + 1 = 17 passes 16, and factor 8 in geometric mode doubles the capacity to 32.
    EXPECT_EQ(vq_strbuilder_append(h.b, "0123456789abc", 13), 0);  // need 17
    EXPECT_EQ(h.b->capacity, 32u);

    // need = used + n + 1; growth starts when need reaches the capacity.
    struct Case {
        // Bytes already present in a 32-byte builder, bytes to append, and the capacity expected
        // afterwards. 30 + 1 + 1 = 32 reaches the limit and doubles, 29 + 1 + 1 = 31 stays, and 16
        // + 100 + 1 = 117 doubles twice to 128.
        size_t capacity_text, add, capacity;
    } cases[] = {{30, 1, 64}, {29, 1, 32}, {0, 31, 64}, {16, 100, 128}, {0, 15, 32}, {0, 30, 32}};
    for (const Case &c : cases) {
        Builder g(vq_strbuilder_new(nullptr, 32));
        ASSERT_NE(g.b, nullptr);
        std::string s(c.capacity_text, 'x');
        ASSERT_EQ(vq_strbuilder_append(g.b, s.data(), s.size()), 0);
        // The filling must not grow the block itself, or the case would not start from 32.
        ASSERT_EQ(g.b->capacity, 32u);
        std::string more(c.add, 'y');
        ASSERT_EQ(vq_strbuilder_append(g.b, more.data(), more.size()), 0);
        EXPECT_EQ(g.b->capacity, c.capacity) << c.capacity_text << "+" << c.add;
        EXPECT_EQ(text(g.b), s + more);
        EXPECT_EQ(g.b->data[g.b->len], '\0');
    }

    Builder q(vq_strbuilder_new(nullptr, 0));  // factor 4: +50%, at least 16
    q.b->factor = 4;
    std::string s(100, 'q');
    ASSERT_EQ(vq_strbuilder_append(q.b, s.data(), s.size()), 0);
    // The need is 101. Half of 16 or 32 is at most 16, so those steps add 16; 48 adds 24, 72 adds
    // 36, and 108 is the first that is large enough.
    EXPECT_EQ(q.b->capacity, 108u);  // 16, 32, 48, 72, 108
}

TEST(StrBuilder, StepGrowth) {
    Builder h(vq_strbuilder_new(nullptr, 0));
    h.b->geometric = 0;
    // With geometric off, factor is a step in bytes. A need of 150 takes two steps of 100 and one
    // extra byte, 201.
    h.b->factor = 100;
    std::string s(149, 's');  // need 150
    ASSERT_EQ(vq_strbuilder_set(h.b, s.data(), s.size()), 0);
    EXPECT_EQ(h.b->capacity, 201u);
    ASSERT_EQ(vq_strbuilder_append(h.b, "x", 1), 0);  // need 151
    EXPECT_EQ(h.b->capacity, 201u);
    // 150 bytes of text + 50 + 1 = 201 is equal to the capacity, which already counts as full, so
    // another step of 100 follows.
    std::string t(50, 't');  // need 201 = capacity
    ASSERT_EQ(vq_strbuilder_append(h.b, t.data(), t.size()), 0);
    EXPECT_EQ(h.b->capacity, 301u);
    EXPECT_EQ(text(h.b), s + "x" + t);

    h.b->factor = 0;  // a step of 0 cannot grow
    std::string u(100, 'u');
    // 200 + 100 + 1 = 301 again reaches the capacity, so growth is required; it is refused with 1
    // and the text stays as it was.
    EXPECT_EQ(vq_strbuilder_append(h.b, u.data(), u.size()), 1);
    EXPECT_EQ(text(h.b), s + "x" + t);
}

TEST(StrBuilder, NewSetAndReset) {
    Builder none(vq_strbuilder_new(nullptr, 0));
    ASSERT_NE(none.b, nullptr);
    // Neither text nor room was asked for, so the builder exists without a block.
    EXPECT_EQ(none.b->alloc, nullptr);
    EXPECT_EQ(none.b->capacity, 0u);
    vq_strbuilder_reset(none.b);  // no storage: nothing to terminate
    Builder room(vq_strbuilder_new(nullptr, 10));
    EXPECT_EQ(room.b->capacity, 10u);
    EXPECT_STREQ(room.b->data, "");
    // An empty text that is not null counts as a copy and gets the minimum of 16, while room
    // without a text, as above, is taken literally.
    Builder copy0(vq_strbuilder_new("", 0));
    EXPECT_EQ(copy0.b->capacity, 16u);
    EXPECT_STREQ(copy0.b->data, "");

    Builder h(vq_strbuilder_new("hello world", 11));
    h.b->reserved = 7;
    // alloc remains the start of the block, while data may point further in. Here the text becomes
    // \"world\".
    h.b->data += 6;  // the text now starts later in the allocation
    h.b->len = 5;
    // Source and target share one block: \"wor\" has to move from offset 6 down to the start
    // without being damaged.
    ASSERT_EQ(vq_strbuilder_set(h.b, h.b->data, 3), 0);  // its own bytes
    EXPECT_EQ(h.b->data, h.b->alloc);
    EXPECT_EQ(text(h.b), "wor");
    EXPECT_EQ(h.b->reserved, 0u);
    // A null text with a length asks for capacity: 40 bytes and a NUL, with the text left empty.
    ASSERT_EQ(vq_strbuilder_set(h.b, nullptr, 40), 0);  // room only
    EXPECT_EQ(h.b->len, 0u);
    EXPECT_GE(h.b->capacity, 41u);
    ASSERT_EQ(vq_strbuilder_set(h.b, "abc", 3), 0);
    h.b->reserved = 3;
    vq_strbuilder_reset(h.b);
    EXPECT_EQ(h.b->len, 0u);
    EXPECT_EQ(h.b->reserved, 0u);
    EXPECT_STREQ(h.b->data, "");
    EXPECT_EQ(vq_strbuilder_set(nullptr, "a", 1), 1);
    // Adding the terminator to SIZE_MAX would wrap to 0, so the request is refused.
    EXPECT_EQ(vq_strbuilder_set(h.b, "a", SIZE_MAX), 1);
}

TEST(StrBuilder, GrowthMovesALaterTextToTheStart) {
    Builder h(vq_strbuilder_new("0123456789", 10));  // capacity 16
    h.b->data += 4;
    h.b->len = 6;                                          // "456789", used 10
    // The 4 bytes ahead of the text count as used, so the block grows although the text alone
    // would need just 6 + 6 + 1 = 13.
    ASSERT_EQ(vq_strbuilder_append(h.b, "abcdef", 6), 0);  // need 17
    EXPECT_EQ(h.b->data, h.b->alloc);
    EXPECT_EQ(text(h.b), "456789abcdef");
    EXPECT_EQ(h.b->capacity, 32u);
}

TEST(StrBuilder, AppendForms) {
    Builder h(vq_strbuilder_new(nullptr, 0));
    // A null text appends nothing whatever its length says, reports success and does not allocate.
    EXPECT_EQ(vq_strbuilder_append(h.b, nullptr, 3), 0);
    EXPECT_EQ(h.b->alloc, nullptr);
    EXPECT_EQ(vq_strbuilder_append_cstr(h.b, "ab"), 0);
    // Overwrites the terminator, so that the check below can tell whether the call wrote a new
    // one.
    h.b->data[h.b->len] = 'X';
    EXPECT_EQ(vq_strbuilder_append_cstr(h.b, nullptr), 0);  // only re-terminates
    EXPECT_STREQ(h.b->data, "ab");
    h.b->data[h.b->len] = 'X';
    EXPECT_EQ(vq_strbuilder_append(h.b, "zz", 0), 0);
    EXPECT_STREQ(h.b->data, "ab");
    // Appends the text to itself: 2 bytes become 4, and the loop doubles them to 8, 16, 32 and 64,
    // which is \"ab\" 32 times. The source moves whenever the block grows.
    ASSERT_EQ(vq_strbuilder_append(h.b, h.b->data, h.b->len), 0);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(vq_strbuilder_append(h.b, h.b->data, h.b->len), 0);
    std::string expect;
    for (int i = 0; i < 32; ++i) expect += "ab";
    EXPECT_EQ(text(h.b), expect);
    // Result 1 stands for a null builder or a size that cannot be computed, 2 for a failed
    // allocation. The text is unchanged after either.
    EXPECT_EQ(vq_strbuilder_append(nullptr, "a", 1), 1);
    EXPECT_EQ(vq_strbuilder_append_cstr(nullptr, "a"), 1);
    EXPECT_EQ(vq_strbuilder_append(h.b, "a", SIZE_MAX), 1);       // would wrap
    EXPECT_EQ(vq_strbuilder_append(h.b, "a", SIZE_MAX / 64), 2);  // the heap refuses
    EXPECT_EQ(vq_strbuilder_append(h.b, "a", SIZE_MAX / 4), 1);   // doubling would wrap
    EXPECT_EQ(text(h.b), expect);
    EXPECT_EQ(h.b->data[h.b->len], '\0');
}

TEST(StrBuilder, AppendfInPlaceAndGrown) {
    Builder h(vq_strbuilder_new("n", 1));
    char *block = h.b->alloc;
    ASSERT_EQ(vq_strbuilder_appendf(h.b, "=%d;", 12345), 0);
    EXPECT_EQ(text(h.b), "n=12345;");
    // \"n=12345;\" and its NUL take 9 of 16 bytes, so the same block must still be in use.
    EXPECT_EQ(h.b->alloc, block);
    std::string big(100, 'b');
    ASSERT_EQ(vq_strbuilder_appendf(h.b, "<%s>", big.c_str()), 0);  // need 8 + 102 + 1 = 111
    EXPECT_EQ(text(h.b), "n=12345;<" + big + ">");
    EXPECT_EQ(h.b->capacity, 128u);
    EXPECT_EQ(h.b->data[h.b->len], '\0');

    size_t len = h.b->len;
    // 0x110000 lies just above the last Unicode code point, so the conversion fails. That counts
    // as nothing appended, and the old terminator must be back in place.
    EXPECT_EQ(vq_strbuilder_appendf(h.b, "%lc", static_cast<wint_t>(0x110000)), 0);  // nothing appended
    EXPECT_EQ(h.b->len, len);
    EXPECT_EQ(h.b->data[len], '\0');
    EXPECT_EQ(vq_strbuilder_appendf(nullptr, "x"), 1);

    Builder none(vq_strbuilder_new(nullptr, 0));
    ASSERT_EQ(vq_strbuilder_appendf(none.b, "%s", "first"), 0);
    EXPECT_EQ(text(none.b), "first");
    EXPECT_EQ(none.b->capacity, 16u);
}

TEST(StrBuilder, Adjust) {
    Builder h(vq_strbuilder_new("ab", 2));  // capacity 16
    struct Case {
        // The cases run in order on one builder, each starting from the length the last one left.
        // From 2, a delta of 14 needs 2 + 14 + 1 = 17 bytes and is refused, since adjust does not
        // grow; 13 needs exactly 16 and gives length 15. PTRDIFF_MIN has no positive counterpart,
        // so it cannot simply be negated.
        ptrdiff_t delta;
        int rc;
        size_t len;
    } cases[] = {{-3, 1, 2},  {PTRDIFF_MIN, 1, 2}, {14, 1, 2}, {13, 0, 15},
                 {-15, 0, 0}, {0, 0, 0},           {16, 1, 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(vq_strbuilder_adjust(h.b, c.delta, 0), c.rc) << c.delta;
        EXPECT_EQ(h.b->len, c.len) << c.delta;
        EXPECT_EQ(h.b->data[h.b->len], '\0');
    }
    ASSERT_EQ(vq_strbuilder_set(h.b, "ab", 2), 0);
    EXPECT_EQ(vq_strbuilder_adjust(h.b, -2, 0), 0);  // empties it
    EXPECT_STREQ(h.b->data, "");
    ASSERT_EQ(vq_strbuilder_set(h.b, "abc", 3), 0);
    EXPECT_EQ(vq_strbuilder_adjust(h.b, -1, 1), 0);  // no NUL written
    EXPECT_EQ(h.b->len, 2u);
    // With the last argument set, the byte behind the shortened text keeps its old value.
    EXPECT_EQ(h.b->data[2], 'c');
    // Bytes written by hand behind the text become part of it once the length is raised by the
    // same count.
    memcpy(h.b->data + 2, "XY", 2);
    EXPECT_EQ(vq_strbuilder_adjust(h.b, 2, 0), 0);
    EXPECT_STREQ(h.b->data, "abXY");

    Builder none(vq_strbuilder_new(nullptr, 0));
    EXPECT_EQ(vq_strbuilder_adjust(none.b, 0, 0), 1);  // nowhere to write a NUL
    EXPECT_EQ(vq_strbuilder_adjust(none.b, 1, 0), 1);
    EXPECT_EQ(vq_strbuilder_adjust(nullptr, 0, 0), 1);
}

TEST(StrBuilder, Detach) {
    vq_strbuilder *b = vq_strbuilder_new("xxhello", 7);
    // The text starts inside the block, yet detach must return a pointer that free accepts, with
    // the text at its start.
    b->data += 2;
    b->len = 5;
    char *s = vq_strbuilder_detach(b);
    EXPECT_STREQ(s, "hello");
    free(s);
    // A builder without a block still yields an allocated empty string, so the caller can free
    // every successful result alike.
    char *e = vq_strbuilder_detach(vq_strbuilder_new(nullptr, 0));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    free(e);
    EXPECT_EQ(vq_strbuilder_detach(nullptr), nullptr);
    vq_strbuilder_free(nullptr);
}

// ---- vq_fixbuf ----

TEST(FixBuf, ClampsAndTerminatesOnRequest) {
    char mem[4];
    vq_fixbuf f;
    vq_fixbuf_init(&f, mem, sizeof mem);
    vq_string s{"abcdef", 6};
    // Appending clamps 6 bytes to 4 and uses the whole array, leaving no byte for a terminator.
    vq_fixbuf_append(&f, &s);
    EXPECT_EQ(std::string(f.data, f.len), "abcd");
    EXPECT_EQ(vq_fixbuf_printf(&f, "%s", "more"), 0u);
    EXPECT_EQ(f.len, 4u);
    vq_fixbuf_putc(&f, 'z');
    EXPECT_EQ(f.len, 4u);
    EXPECT_STREQ(vq_fixbuf_cstr(&f), "abc");  // the last byte is lost to the NUL
    EXPECT_EQ(f.len, 4u);

    vq_bytebuf_clear(&f);
    EXPECT_EQ(f.len, 0u);
    // Formatting keeps one byte for the NUL, so 3 of the 5 characters fit. The result is the count
    // stored, not the full length that snprintf would report.
    EXPECT_EQ(vq_fixbuf_printf(&f, "%s", "hello"), 3u);
    EXPECT_EQ(f.len, 3u);
    EXPECT_EQ(std::string(mem, 4), std::string("hel\0", 4));

    vq_bytebuf_clear(&f);
    EXPECT_EQ(vq_fixbuf_printf(&f, "%d", 42), 2u);
    vq_fixbuf_putc(&f, '!');
    EXPECT_EQ(f.len, 3u);
    // Length 3 of 4 leaves a free byte, so terminating costs no character this time.
    EXPECT_STREQ(vq_fixbuf_cstr(&f), "42!");
    EXPECT_EQ(vq_fixbuf_printf(&f, "%s", "x"), 0u);  // room 1: nothing but the NUL fits
    EXPECT_EQ(f.len, 3u);

    vq_bytebuf_clear(&f);
    // A failed conversion stores nothing and reports 0.
    EXPECT_EQ(vq_fixbuf_printf(&f, "%lc", static_cast<wint_t>(0x110000)), 0u);
    EXPECT_EQ(f.len, 0u);
    vq_fixbuf_append(&f, nullptr);
    EXPECT_EQ(f.len, 0u);
}

TEST(FixBuf, ZeroCapacity) {
    vq_fixbuf f;
    // Without memory the stated size of 10 is ignored and the capacity becomes 0, which turns the
    // calls below into no-ops.
    vq_fixbuf_init(&f, nullptr, 10);  // no buffer: nothing can be written
    EXPECT_EQ(f.capacity, 0u);
    vq_string s{"a", 1};
    vq_fixbuf_append(&f, &s);
    vq_fixbuf_putc(&f, 'a');
    EXPECT_EQ(vq_fixbuf_printf(&f, "x"), 0u);
    // There is no byte to hold a terminator, so no C string can be returned.
    EXPECT_EQ(vq_fixbuf_cstr(&f), nullptr);
    EXPECT_EQ(f.len, 0u);
}

}  // namespace
