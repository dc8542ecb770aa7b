/*
 * Checks the growable byte buffer and the relocation table it hands out when its storage moves.
 * Appending, formatting and terminating all reserve room first, and a reserve that does not fit
 * rounds the capacity up to whole 4096-byte pages. When a buffer grows, its on_grow callback
 * receives a table that maps the old address range to the new block, so that pointers kept into
 * the buffer can be rebased. The last tests drive that table directly, with its sorting, range
 * lookup and own growth. Each buffer is released by the test that made it.
 */
#include "foundation/vq_bytebuf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

// Huge requests must come back as null allocations, not sanitizer reports.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options() {
    // The address sanitizer's runtime finds this function by its exact C name at start-up, hence
    // the C linkage, the visibility and the used attribute.
    return "allocator_may_return_null=1";
}

namespace {

std::string contents(const vq_bytebuf &bb) {
    return std::string(bb.data, bb.len);
}

// Addresses are compared as integers, because the old block may be gone by then and a pointer to
// freed memory must not be used.
uintptr_t addr(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

// A zero request succeeds without storage, so initialising the same record again below leaks
// nothing. Release puts the record back into that empty state.
TEST(ByteBuf, InitAllocatesExactlyAndNothingForZero) {
    vq_bytebuf bb;
    ASSERT_TRUE(vq_bytebuf_init(&bb, 0));
    EXPECT_EQ(bb.data, nullptr);
    EXPECT_EQ(bb.capacity, 0u);
    EXPECT_EQ(bb.on_grow, nullptr);
    ASSERT_TRUE(vq_bytebuf_init(&bb, 100));
    EXPECT_NE(bb.data, nullptr);
    EXPECT_EQ(bb.capacity, 100u);
    EXPECT_EQ(bb.len, 0u);
    vq_buffer_release(&bb);
    EXPECT_EQ(bb.data, nullptr);
    EXPECT_EQ(bb.capacity, 0u);
    EXPECT_FALSE(vq_bytebuf_init(nullptr, 1));
}

// Room is judged by len + n against the capacity. With 100 bytes and len 50, adding 51 needs 101
// and rounds to 4096; with 5000 and len 4999, adding 1 fits exactly and keeps the odd capacity,
// while adding 2 needs 5001 and rounds to 8192.
TEST(ByteBuf, ReserveRoundsToWholePages) {
    struct Case {
        size_t initial, len, n, capacity;
    } cases[] = {
        {0, 0, 1, 4096},     {0, 0, 4097, 8192},    {0, 0, 4096, 4096},    {100, 0, 100, 100},
        {100, 50, 51, 4096}, {5000, 4999, 1, 5000}, {5000, 4999, 2, 8192}, {0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        vq_bytebuf bb;
        ASSERT_TRUE(vq_bytebuf_init(&bb, c.initial));
        // Set by hand without storing bytes, since only the arithmetic is under test.
        bb.len = c.len;
        EXPECT_TRUE(vq_bytebuf_reserve(&bb, c.n)) << c.initial << "+" << c.n;
        EXPECT_EQ(bb.capacity, c.capacity) << c.initial << " len " << c.len << " +" << c.n;
        EXPECT_EQ(bb.len, c.len);
        vq_buffer_release(&bb);
    }
}

TEST(ByteBuf, OversizedRequestsFailAndChangeNothing) {
    vq_bytebuf bb;
    ASSERT_TRUE(vq_bytebuf_init(&bb, 0));
    ASSERT_TRUE(vq_bytebuf_append_cstr(&bb, "keep"));
    // Kept to show that a failed reserve neither moves nor frees the block.
    char *data = bb.data;
    size_t capacity = bb.capacity;
    // len + n wraps, rounding to 4096 wraps, and an allocation the heap refuses.
    for (size_t n : {SIZE_MAX, SIZE_MAX - 4, SIZE_MAX - 4096, SIZE_MAX / 4}) {
        EXPECT_FALSE(vq_bytebuf_reserve(&bb, n)) << n;
        EXPECT_EQ(bb.data, data);
        EXPECT_EQ(bb.capacity, capacity);
        EXPECT_EQ(contents(bb), "keep");
    }
    // The source holds only two bytes, so the length must be refused before anything is read; 4 +
    // SIZE_MAX - 2 wraps round to 1.
    EXPECT_FALSE(vq_bytebuf_append(&bb, "x", SIZE_MAX - 2));
    EXPECT_EQ(contents(bb), "keep");
    vq_buffer_release(&bb);
}

// bb must point at the buffer being watched. slots is optional, and its pointers are rebased only
// when it is set.
struct GrowLog {
    vq_bytebuf *bb = nullptr;
    int calls = 0;
    std::vector<vq_reloc> entries;
    uintptr_t data_seen = 0;
    std::vector<const char *> *slots = nullptr;  // kept pointers into the buffer
};

void log_grow(vq_reloc_table *table, void *argument) {
    GrowLog *log = static_cast<GrowLog *>(argument);
    ++log->calls;
    log->data_seen = addr(log->bb->data);
    // Copied, because the table's array belongs to the buffer code and is not ours to keep after
    // the callback.
    log->entries.assign(table->items, table->items + table->count);
    if (log->slots) {
        // The pointer itself is passed by address and rewritten in place; one outside the old
        // range is left alone.
        for (const char *&p : *log->slots) vq_reloc_rebase(table, &p);
    }
}

TEST(ByteBuf, GrowthReportsOneEntryBeforeTheRecordChanges) {
    vq_bytebuf bb;
    ASSERT_TRUE(vq_bytebuf_init(&bb, 0));
    std::string page(4096, 'p');
    ASSERT_TRUE(vq_bytebuf_append(&bb, page.data(), page.size()));
    ASSERT_EQ(bb.capacity, 4096u);
    GrowLog log;
    log.bb = &bb;
    // Installed after the first page is filled, so that allocation is not counted and the next
    // byte causes the first logged growth: 4097 rounds to 8192.
    bb.on_grow = log_grow;
    bb.argument = &log;
    uintptr_t old = addr(bb.data);
    ASSERT_TRUE(vq_bytebuf_putc(&bb, 'q'));
    EXPECT_EQ(bb.capacity, 8192u);
    ASSERT_EQ(log.calls, 1);
    ASSERT_EQ(log.entries.size(), 1u);
    EXPECT_EQ(log.entries[0].old_start, old);
    EXPECT_EQ(log.entries[0].length, 4096u);
    EXPECT_EQ(log.entries[0].new_start, bb.data);
    EXPECT_EQ(log.data_seen, old);  // the callback still sees the old pointer in the record
    EXPECT_EQ(contents(bb), page + "q");
    // No growth, no call.
    ASSERT_TRUE(vq_bytebuf_append_cstr(&bb, "more"));
    EXPECT_EQ(log.calls, 1);
    vq_buffer_release(&bb);
}

// Appends 3000 words, 16890 bytes in all, starting from 16 bytes of room, and keeps a raw pointer
// to each word. A rebase missed in one growth would leave all older pointers in a dead block.
TEST(ByteBuf, KeptSlicesFollowTheContentsThroughEveryGrowth) {
    vq_bytebuf bb;
    ASSERT_TRUE(vq_bytebuf_init(&bb, 16));
    std::vector<const char *> slots;
    std::vector<std::string> expected;
    GrowLog log;
    log.bb = &bb;
    log.slots = &slots;
    bb.on_grow = log_grow;
    bb.argument = &log;
    for (int i = 0; i < 3000; ++i) {
        char buf[16];
        // The string copies buf only after both arguments are evaluated, so snprintf has filled it
        // by then whatever the order.
        std::string word(buf, static_cast<size_t>(snprintf(buf, sizeof buf, "w%d;", i)));
        // The offset is taken before the append and turned into a pointer after it, because data
        // may change in between.
        size_t at = bb.len;
        ASSERT_TRUE(vq_bytebuf_append(&bb, word.data(), word.size()));
        slots.push_back(bb.data + at);
        expected.push_back(word);
    }
    EXPECT_GT(log.calls, 3);
    for (size_t i = 0; i < slots.size(); ++i) {
        ASSERT_EQ(std::string(slots[i], expected[i].size()), expected[i]) << i;
    }
    vq_buffer_release(&bb);
}

void push_extra(vq_reloc_table *table, void *argument) {
    // A callback may add entries; the producer frees the array it made.
    vq_reloc extra{1, 1, static_cast<char *>(argument)};
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(vq_reloc_table_push(table, &extra));
    // One entry from the buffer plus the 300 pushed here. The capacity went through 256 to 512, so
    // the array in the table is no longer the one the buffer code passed in.
    EXPECT_EQ(table->count, 301u);
    EXPECT_EQ(table->capacity, 512u);
}

TEST(ByteBuf, CallbackMayReplaceTheTable) {
    vq_bytebuf bb;
    ASSERT_TRUE(vq_bytebuf_init(&bb, 0));
    char marker = 0;
    // The very first allocation also calls the callback, although there is no old block to move
    // from.
    bb.on_grow = push_extra;
    bb.argument = &marker;
    ASSERT_TRUE(vq_bytebuf_append_cstr(&bb, "abc"));
    EXPECT_EQ(contents(bb), "abc");
    vq_buffer_release(&bb);
}

TEST(ByteBuf, AppendForms) {
    vq_bytebuf bb;
    ASSERT_TRUE(vq_bytebuf_init(&bb, 0));
    vq_string s{"xyz", 3};
    vq_string empty{};
    // A null source counts as empty even with a length of 5, and empty input must not allocate.
    EXPECT_TRUE(vq_bytebuf_append(&bb, nullptr, 5));
    EXPECT_TRUE(vq_bytebuf_append(&bb, "a", 0));
    EXPECT_TRUE(vq_bytebuf_append_string(&bb, nullptr));
    EXPECT_TRUE(vq_bytebuf_append_string(&bb, &empty));
    EXPECT_TRUE(vq_bytebuf_append_cstr(&bb, nullptr));
    EXPECT_TRUE(vq_bytebuf_append_cstr(&bb, ""));
    EXPECT_EQ(bb.data, nullptr);  // empty input changes nothing
    // The explicit length carries the NUL inside: 4 + 3 + 1 + 1 gives the 9 bytes below.
    EXPECT_TRUE(vq_bytebuf_append(&bb, "ab\0c", 4));
    EXPECT_TRUE(vq_bytebuf_append_string(&bb, &s));
    EXPECT_TRUE(vq_bytebuf_append_cstr(&bb, "!"));
    EXPECT_TRUE(vq_bytebuf_putc(&bb, '\0'));
    EXPECT_EQ(contents(bb), std::string("ab\0cxyz!\0", 9));
    vq_string v = vq_bytebuf_view(&bb);
    EXPECT_EQ(v.data, bb.data);
    EXPECT_EQ(v.len, 9u);
    EXPECT_EQ(vq_bytebuf_end(&bb), bb.data + 9);
    // Clearing resets len only and keeps the page for reuse.
    vq_bytebuf_clear(&bb);
    EXPECT_EQ(bb.len, 0u);
    EXPECT_EQ(bb.capacity, 4096u);
    vq_buffer_release(&bb);
    EXPECT_FALSE(vq_bytebuf_append(nullptr, "a", 1));
}

// The source lies inside the block being grown. The bytes have to be copied from where they are
// after the move, or a 3000-byte append would read the old block.
TEST(ByteBuf, AppendOfItsOwnBytesSurvivesGrowth) {
    vq_bytebuf bb;
    ASSERT_TRUE(vq_bytebuf_init(&bb, 0));
    std::string text(3000, 'z');
    text[0] = 'A';
    ASSERT_TRUE(vq_bytebuf_append(&bb, text.data(), text.size()));
    ASSERT_EQ(bb.capacity, 4096u);
    ASSERT_TRUE(vq_bytebuf_append(&bb, bb.data, bb.len));  // needs 6000 bytes: the block moves
    EXPECT_EQ(bb.capacity, 8192u);
    EXPECT_EQ(contents(bb), text + text);
    vq_buffer_release(&bb);
}

TEST(ByteBuf, PrintfFitsGrowsAndFails) {
    vq_bytebuf bb;
    ASSERT_TRUE(vq_bytebuf_init(&bb, 0));
    ASSERT_TRUE(vq_bytebuf_printf(&bb, "%s=%d", "n", 42));  // no storage yet
    EXPECT_EQ(contents(bb), "n=42");
    EXPECT_EQ(bb.capacity, 4096u);
    EXPECT_EQ(bb.data[bb.len], '\0');  // written but not counted
    std::string big(5000, 'b');
    // 4 + 5002 bytes plus the terminator need 5007, so the text is formatted into a second page.
    ASSERT_TRUE(vq_bytebuf_printf(&bb, "[%s]", big.c_str()));
    EXPECT_EQ(contents(bb), "n=42[" + big + "]");
    EXPECT_EQ(bb.capacity, 8192u);
    // Exactly filling the room leaves no byte for the formatter's NUL: it must grow.
    vq_bytebuf fit;
    ASSERT_TRUE(vq_bytebuf_init(&fit, 4));
    ASSERT_TRUE(vq_bytebuf_printf(&fit, "%s", "abcd"));
    EXPECT_EQ(contents(fit), "abcd");
    EXPECT_EQ(fit.capacity, 4096u);
    vq_buffer_release(&fit);

    size_t len = bb.len;
    // 0x110000 is one above the last Unicode code point, so the formatter cannot convert it and
    // reports an error; len must then stay as it was.
    EXPECT_FALSE(vq_bytebuf_printf(&bb, "%lc", static_cast<wint_t>(0x110000)));
    EXPECT_EQ(bb.len, len);
    EXPECT_FALSE(vq_bytebuf_printf(nullptr, "x"));
    vq_buffer_release(&bb);
}

// Callers may write straight to the end pointer and then commit the count. A commit beyond the
// capacity is refused whole: 9 of 8 leaves len at 0.
TEST(ByteBuf, CommitAndCstr) {
    vq_bytebuf bb;
    ASSERT_TRUE(vq_bytebuf_init(&bb, 8));
    memcpy(vq_bytebuf_end(&bb), "12345678", 8);
    EXPECT_FALSE(vq_bytebuf_commit(&bb, 9));
    EXPECT_EQ(bb.len, 0u);
    EXPECT_TRUE(vq_bytebuf_commit(&bb, 8));
    EXPECT_EQ(bb.len, 8u);
    EXPECT_FALSE(vq_bytebuf_commit(&bb, 1));

    GrowLog log;
    log.bb = &bb;
    bb.on_grow = log_grow;
    bb.argument = &log;
    char *s = vq_bytebuf_cstr(&bb);  // full: reserves one byte
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "12345678");
    EXPECT_EQ(bb.len, 8u);
    EXPECT_EQ(bb.capacity, 4096u);
    EXPECT_EQ(log.calls, 1);
    // The terminator is not part of len, so there is room for it now and the second call does not
    // grow again.
    EXPECT_STREQ(vq_bytebuf_cstr(&bb), "12345678");
    EXPECT_EQ(log.calls, 1);
    vq_buffer_release(&bb);

    vq_bytebuf none;
    ASSERT_TRUE(vq_bytebuf_init(&none, 0));
    // A buffer that never had storage still yields a usable empty string, not null.
    EXPECT_STREQ(vq_bytebuf_cstr(&none), "");
    vq_buffer_release(&none);
}

TEST(Reloc, RebaseFindsTheContainingEntry) {
    // Three old ranges with gaps between them.
    static char pool[64];
    char *a = pool, *b = pool + 20, *c = pool + 50;
    char na[10], nb[20], nc[5];
    std::vector<vq_reloc> items = {
        {addr(c), 5, nc},
        {addr(a), 10, na},
        {addr(b), 20, nb},
    };
    // The lookup needs entries in ascending order of old start; they are listed out of order
    // above.
    qsort(items.data(), items.size(), sizeof(vq_reloc), vq_reloc_compare_start);
    // The table only borrows the vector's array, so nothing may be pushed to it here: it is full,
    // and growing would replace the array.
    vq_reloc_table table{items.data(), items.size(), items.size()};
    struct Case {
        const char *from, *to;
    } cases[] = {
        {a, na}, {a + 9, na + 9}, {a + 10, a + 10}, {b + 19, nb + 19},  {b + 20, b + 20},
        {b, nb}, {c + 4, nc + 4}, {c + 5, c + 5},   {nullptr, nullptr},
    };
    // Ranges include their start and exclude their end: a + 9 moves to na + 9, while a + 10 lies
    // in the gap and stays. Both the const and the non-const pointer form must agree.
    for (const Case &k : cases) {
        const char *p = k.from;
        vq_reloc_rebase(&table, &p);
        EXPECT_EQ(p, k.to);
        char *q = const_cast<char *>(k.from);
        vq_reloc_rebase(&table, &q);
        EXPECT_EQ(q, k.to);
    }
    const char *p = a;
    vq_reloc_rebase(nullptr, &p);
    EXPECT_EQ(p, a);
    vq_reloc_rebase(&table, static_cast<const char **>(nullptr));
}

TEST(Reloc, ComparatorsAndPush) {
    vq_reloc lo{100, 10, nullptr}, hi{200, 10, nullptr};
    EXPECT_EQ(vq_reloc_compare_start(&lo, &hi), -1);
    EXPECT_EQ(vq_reloc_compare_start(&hi, &lo), 1);
    EXPECT_EQ(vq_reloc_compare_start(&lo, &lo), 0);
    // The key comparator takes the address of a pointer, not the pointer. For the range 100 to 109
    // the keys 99, 100, 109 and 110 compare as before, inside, inside and behind.
    const char *keys[] = {reinterpret_cast<const char *>(99), reinterpret_cast<const char *>(100),
                          reinterpret_cast<const char *>(109), reinterpret_cast<const char *>(110)};
    EXPECT_EQ(vq_reloc_compare_key(&keys[0], &lo), -1);
    EXPECT_EQ(vq_reloc_compare_key(&keys[1], &lo), 0);
    EXPECT_EQ(vq_reloc_compare_key(&keys[2], &lo), 0);
    EXPECT_EQ(vq_reloc_compare_key(&keys[3], &lo), 1);
    // A range of length 0 contains nothing, so even its own start address compares as behind it.
    vq_reloc empty{100, 0, nullptr};
    EXPECT_EQ(vq_reloc_compare_key(&keys[1], &empty), 1);

    // A table may start on a single entry in the caller's frame. The first push uses it, the
    // second moves to a heap array of 256, and the 257th entry doubles that to 512.
    vq_reloc frame{};
    vq_reloc_table table{&frame, 0, 1};
    ASSERT_TRUE(vq_reloc_table_push(&table, &lo));
    EXPECT_EQ(table.items, &frame);
    ASSERT_TRUE(vq_reloc_table_push(&table, &hi));
    EXPECT_NE(table.items, &frame);
    EXPECT_EQ(table.capacity, 256u);
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(vq_reloc_table_push(&table, &hi));
    EXPECT_EQ(table.capacity, 512u);
    EXPECT_EQ(table.count, 257u);
    EXPECT_EQ(table.items[0].old_start, 100u);
    // Correct only because the array has moved to the heap; freeing items while they still point
    // at frame would be an error.
    free(table.items);
    EXPECT_FALSE(vq_reloc_table_push(nullptr, &lo));
}

}  // namespace
