/*
 * Exercises a growable array and its pointer-owning subclass by reading the public fields items,
 * count and capacity after calls that append, set and remove. Plain lists cover growth, bounds and
 * move-only elements. The owning list is filled with Tracked objects, whose destructors push their
 * ids onto a vector, so that vector shows which objects were deleted and in what order. The vector
 * has to be declared before the list, because the list's destructor still writes to it.
 */
#include "foundation/vq_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Records its destruction in a shared log.
struct Tracked {
    int id;
    std::vector<int> *log;
    Tracked(int i, std::vector<int> *l) : id(i), log(l) {}
    ~Tracked() { log->push_back(id); }
};

// ObjectList is deleted through a List pointer further down, which is undefined behaviour without
// a virtual destructor.
static_assert(std::has_virtual_destructor_v<List<int, 64>>);
static_assert(std::is_base_of_v<List<Tracked *, 64>, ObjectList<Tracked>>);

TEST(List, GrowthFrom64ByDoubling) {
    List<int, 64> list;
    EXPECT_EQ(list.items, nullptr);
    EXPECT_EQ(list.capacity, 0u);
    ASSERT_TRUE(list.append(0));
    EXPECT_EQ(list.capacity, 64u);
    for (int i = 1; i < 64; ++i) ASSERT_TRUE(list.append(i));
    EXPECT_EQ(list.capacity, 64u);
    ASSERT_TRUE(list.append(64));  // the 65th
    EXPECT_EQ(list.capacity, 128u);
    // The 129th item doubles 128 to 256 and the 257th doubles it to 512, which then holds all 300.
    for (int i = 65; i < 300; ++i) ASSERT_TRUE(list.append(i));
    EXPECT_EQ(list.capacity, 512u);
    ASSERT_EQ(list.count, 300u);
    for (size_t i = 0; i < list.count; ++i) ASSERT_EQ(list.items[i], static_cast<int>(i));
}

TEST(List, SetAndRemove) {
    List<int, 64> list;
    for (int i = 0; i < 5; ++i) list.append(i * 10);
    list.set(5, 99);  // at count: ignored
    list.remove(5);
    // Adding one to SIZE_MAX wraps to 0, so a bounds check written as index + 1 <= count would
    // wrongly accept it.
    list.set(SIZE_MAX, 99);
    list.remove(SIZE_MAX);
    EXPECT_EQ(list.count, 5u);
    list.set(2, 7);
    EXPECT_EQ(list.items[2], 7);
    // The items are 0, 10, 7, 30, 40. Dropping index 0 shifts the rest down, so index 3 is then 40
    // and 10, 7, 30 remain.
    list.remove(0);
    list.remove(3);  // the last
    ASSERT_EQ(list.count, 3u);
    EXPECT_EQ(list.items[0], 10);
    EXPECT_EQ(list.items[1], 7);
    EXPECT_EQ(list.items[2], 30);
}

TEST(List, FailedGrowthLeavesTheListUnchanged) {
    List<int, 64> list;
    list.append(1);
    int *items = list.items;
    size_t count = list.count, capacity = list.capacity;
    // Count equals capacity, so the append has to grow and cannot just use a free slot.
    list.count = list.capacity = SIZE_MAX / 2 + 1;  // doubling would wrap
    EXPECT_FALSE(list.append(2));
    EXPECT_EQ(list.items, items);
    EXPECT_EQ(list.count, SIZE_MAX / 2 + 1);
    // The true bounds must be back before the list is destroyed, since the faked ones do not
    // describe its storage.
    list.count = count;
    list.capacity = capacity;
    EXPECT_EQ(list.items[0], 1);
}

TEST(List, NonTrivialItemsGrowByMove) {
    static_assert(!std::is_trivially_copyable_v<std::string>);
    List<std::string, 64> list;
    for (int i = 0; i < 200; ++i) {
        // The thirty dots make the text too long for the usual in-object string buffer, so the
        // moves have to carry heap memory over correctly.
        ASSERT_TRUE(list.append("item number " + std::to_string(i) + std::string(30, '.')));
    }
    EXPECT_EQ(list.capacity, 256u);
    list.remove(0);
    list.set(0, "replaced");
    ASSERT_EQ(list.count, 199u);
    EXPECT_EQ(list.items[0], "replaced");
    EXPECT_EQ(list.items[198], "item number 199" + std::string(30, '.'));

    List<std::unique_ptr<int>, 4> owners;  // move-only items
    // Nine items starting from a capacity of 4 pass through 8 and end at 16.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(owners.append(std::make_unique<int>(i)));
    EXPECT_EQ(owners.capacity, 16u);
    owners.remove(3);
    EXPECT_EQ(*owners.items[3], 4);
}

TEST(ObjectList, DeletesReplacedRemovedAndRemaining) {
    std::vector<int> log;
    {
        ObjectList<Tracked> list;
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(list.append(new Tracked(i, &log)));
        ASSERT_TRUE(list.append(nullptr));
        ASSERT_TRUE(list.append(new Tracked(5, &log)));
        std::vector<int> outside_log;
        Tracked outside(99, &outside_log);  // never owned: deleting it would be a bad free
        list.set(list.count, &outside);
        list.remove(list.count);
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(list.count, 6u);

        list.set(1, new Tracked(10, &log));
        EXPECT_EQ(log, (std::vector<int>{1}));
        list.set(1, list.items[1]);  // the same object stays alive
        EXPECT_EQ(log, (std::vector<int>{1}));
        list.remove(2);
        EXPECT_EQ(log, (std::vector<int>{1, 2}));
        // The items are now 0, 10, 3, null, 5, which puts the null at index 3.
        ASSERT_EQ(list.count, 5u);
        EXPECT_EQ(list.items[3], nullptr);
        list.remove(3);  // a null item: nothing to delete
        EXPECT_EQ(log, (std::vector<int>{1, 2}));
        EXPECT_EQ(list.count, 4u);
        // Emptied so that the final check sees just the deletions made by the list's destructor.
        log.clear();
    }
    EXPECT_EQ(log, (std::vector<int>{0, 10, 3, 5}));  // from index 0 upwards
}

TEST(ObjectList, RemoveOnlyItemAndDestroyThroughTheBase) {
    std::vector<int> log;
    ObjectList<Tracked> one;
    one.append(new Tracked(7, &log));
    one.remove(0);
    EXPECT_EQ(log, (std::vector<int>{7}));
    EXPECT_EQ(one.count, 0u);

    List<Tracked *, 64> *base = new ObjectList<Tracked>();
    base->append(new Tracked(1, &log));
    base->append(nullptr);
    // Slot 1 holds null, so this set deletes nothing and the log gains no entry.
    base->set(1, new Tracked(2, &log));  // virtual: the owning set runs
    base->remove(0);
    EXPECT_EQ(log, (std::vector<int>{7, 1}));
    delete base;
    EXPECT_EQ(log, (std::vector<int>{7, 1, 2}));
}

TEST(ObjectList, OwningAppendNeverLosesTheObject) {
    std::vector<int> log;
    ObjectList<Tracked> list;
    ASSERT_TRUE(list.append_owned(new Tracked(1, &log)));
    Tracked **items = list.items;
    size_t count = list.count, capacity = list.capacity;
    list.count = list.capacity = SIZE_MAX / 2 + 1;
    // On failure append_owned deletes the object it was given, as the logged 2 shows, so the
    // caller must not touch the pointer afterwards.
    EXPECT_FALSE(list.append_owned(new Tracked(2, &log)));
    EXPECT_EQ(log, (std::vector<int>{2}));
    EXPECT_EQ(list.items, items);
    list.count = count;
    list.capacity = capacity;
}

}  // namespace
