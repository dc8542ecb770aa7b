/*
 * Checks a circular doubly linked list and a singly linked list whose nodes come from the caller,
 * the heap or a pool. Node data points at single characters, so a walk over a list spells its
 * order as a string that can be compared directly. Destroy callbacks append to a string too, which
 * shows what was destroyed and in which order. Ownership decides the cleanup: nodes supplied by
 * the caller are taken out before a list is freed, removed heap nodes are freed by the test, and
 * pooled nodes go back to their pool.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/vq_clist.h"
#include "foundation/vq_pool.h"
#include "foundation/vq_slist.h"

namespace {

// Their addresses serve as node data, so they must outlive the lists. No test passes them to a
// callback that frees.
char A = 'a', B = 'b', C = 'c', X = 'x';

// Walks the ring forwards and checks every back link on the way.
std::string ring(const vq_clist *head) {
    std::string out;
    if (!head) return out;
    const vq_clist *n = head;
    // The size limit stops the walk if the next pointers never lead back to the head, so a damaged
    // ring fails the comparison and does not hang.
    do {
        EXPECT_EQ(n->next->prev, n);
        out += *static_cast<char *>(n->data);
        n = n->next;
    } while (n != head && out.size() < 100);
    return out;
}

std::string chain(const vq_slist *n) {
    std::string out;
    for (; n; n = n->next) out += *static_cast<char *>(n->data);
    return out;
}

// Builds a heap-allocated ring in the order of the characters. The data points into the string
// itself, so a destroy callback used on this list must not free it.
vq_clist *make(const char *items) {
    vq_clist *list = nullptr;
    for (const char *p = items; *p; ++p)
        EXPECT_EQ(vq_clist_insert(&list, VQ_CLIST_BACK, nullptr, const_cast<char *>(p)), 0);
    return list;
}

// A node outside any list is a ring of one, not a node with null links.
bool self_linked(const vq_clist *n) {
    return n->next == n && n->prev == n;
}

// Appends the character to the string passed as user and frees nothing, so it also suits data that
// is not on the heap.
void count_destroy(void *data, void *user) {
    (*static_cast<std::string *>(user)) += *static_cast<char *>(data);
}

}  // namespace

TEST(CList, InsertPositions) {
    struct Case {
        int position;
        const char *expected;
    } cases[] = {{VQ_CLIST_FRONT, "xab"}, {VQ_CLIST_BACK, "abx"}, {VQ_CLIST_AFTER_HEAD, "axb"}};
    for (const Case &c : cases) {
        vq_clist *list = nullptr;
        ASSERT_EQ(vq_clist_insert(&list, VQ_CLIST_BACK, nullptr, &A), 0);
        ASSERT_EQ(vq_clist_insert(&list, VQ_CLIST_BACK, nullptr, &B), 0);
        // This node lives on the stack. It is unlinked below before the list is freed, because
        // freeing it as a heap node would be invalid.
        vq_clist node = {nullptr, nullptr, nullptr};
        ASSERT_EQ(vq_clist_insert(&list, c.position, &node, &X), 0);
        EXPECT_EQ(ring(list), c.expected) << c.position;
        EXPECT_EQ(list->prev->next, list);
        vq_clist_unlink(&list, &node);
        // The return value is the number of nodes freed, here the a and b nodes.
        EXPECT_EQ(vq_clist_free(list, nullptr), 2u);
    }
}

TEST(CList, InsertIntoEmptyListAndRefusals) {
    for (int position : {VQ_CLIST_FRONT, VQ_CLIST_BACK, VQ_CLIST_AFTER_HEAD}) {
        vq_clist *list = nullptr;
        ASSERT_EQ(vq_clist_insert(&list, position, nullptr, &A), 0);
        EXPECT_TRUE(self_linked(list));
        // With a single node, the place after the head is also the back, so b follows a.
        EXPECT_EQ(vq_clist_insert(&list, VQ_CLIST_AFTER_HEAD, nullptr, &B), 0);
        EXPECT_EQ(ring(list), "ab");
        vq_clist_free(list, nullptr);
    }
    vq_clist *list = nullptr;
    EXPECT_EQ(vq_clist_insert(nullptr, VQ_CLIST_FRONT, nullptr, &A), 1);
    // Unknown positions on either side of the valid ones are refused with 1, and the list stays
    // null.
    EXPECT_EQ(vq_clist_insert(&list, 3, nullptr, &A), 1);
    EXPECT_EQ(vq_clist_insert(&list, -1, nullptr, &A), 1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(vq_clist_insert_pooled(nullptr, VQ_CLIST_FRONT, &A, nullptr), 1);
}

TEST(CList, RemovePositions) {
    struct Case {
        int position;
        char removed;
        const char *rest;
    } cases[] = {{VQ_CLIST_BACK, 'c', "ab"}, {VQ_CLIST_AFTER_HEAD, 'b', "ac"}, {VQ_CLIST_FRONT, 'a', "bc"}};
    for (const Case &c : cases) {
        vq_clist *list = make("abc");
        // Removing the front moves the head on to b. The other two positions leave the head at a.
        vq_clist *node = vq_clist_remove(&list, c.position);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(*static_cast<char *>(node->data), c.removed);
        EXPECT_TRUE(self_linked(node));
        EXPECT_EQ(ring(list), c.rest);
        // The removed node belongs to the caller, and freeing the list no longer reaches it.
        free(node);
        vq_clist_free(list, nullptr);
    }
    vq_clist *empty = nullptr;
    EXPECT_EQ(vq_clist_remove(&empty, VQ_CLIST_FRONT), nullptr);
    EXPECT_EQ(vq_clist_remove(nullptr, VQ_CLIST_FRONT), nullptr);
}

TEST(CList, RemovingTheLastNodeEmptiesTheList) {
    // With one node, even the position after the head comes round to the head itself.
    for (int position : {VQ_CLIST_FRONT, VQ_CLIST_BACK, VQ_CLIST_AFTER_HEAD}) {
        vq_clist *list = make("a");
        vq_clist *node = vq_clist_remove(&list, position);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(list, nullptr);
        EXPECT_TRUE(self_linked(node));
        free(node);
    }
}

TEST(CList, Unlink) {
    vq_clist *list = make("abc");
    vq_clist *a = list, *b = list->next;
    // Unlinking the head moves the list pointer to the next node, so it does not stay on a
    // detached one.
    EXPECT_EQ(vq_clist_unlink(&list, a), a);
    EXPECT_EQ(list, b);
    EXPECT_TRUE(self_linked(a));
    EXPECT_EQ(ring(list), "bc");
    // Already alone: returned as it is.
    EXPECT_EQ(vq_clist_unlink(&list, a), a);
    EXPECT_TRUE(self_linked(a));
    EXPECT_EQ(ring(list), "bc");
    vq_clist *c = list->next;
    // Without a list pointer only the neighbours' links are mended. That is enough here because c
    // is not the head, so list stays valid.
    EXPECT_EQ(vq_clist_unlink(nullptr, c), c);
    EXPECT_EQ(ring(list), "b");
    // The only node of a list: the list becomes empty rather than pointing at it.
    EXPECT_EQ(vq_clist_unlink(&list, b), b);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(vq_clist_unlink(&list, nullptr), nullptr);
    // Unlinking frees nothing, so all three nodes are still the test's to free.
    free(a);
    free(b);
    free(c);
}

TEST(CList, PopWithAndWithoutDestroy) {
    vq_clist *list = make("ab");
    void *data = vq_clist_pop(&list, VQ_CLIST_BACK, nullptr, nullptr, nullptr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*static_cast<char *>(data), 'b');
    std::string destroyed;
    // With a destroy callback the data is consumed and null comes back, the same result as for an
    // empty list. The return value alone cannot tell the two apart.
    EXPECT_EQ(vq_clist_pop(&list, VQ_CLIST_FRONT, count_destroy, &destroyed, nullptr), nullptr);
    EXPECT_EQ(destroyed, "a");
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(vq_clist_pop(&list, VQ_CLIST_FRONT, nullptr, nullptr, nullptr), nullptr);

    // Null data is not destroyed.
    ASSERT_EQ(vq_clist_insert(&list, VQ_CLIST_FRONT, nullptr, nullptr), 0);
    EXPECT_EQ(vq_clist_pop(&list, VQ_CLIST_FRONT, count_destroy, &destroyed, nullptr), nullptr);
    EXPECT_EQ(destroyed, "a");
    EXPECT_EQ(list, nullptr);
}

TEST(CList, PooledNodesGoBackToThePool) {
    vq_pool *pool = vq_pool_new(2, sizeof(vq_clist));
    ASSERT_NE(pool, nullptr);
    vq_clist *list = nullptr;
    // Blocks hold two nodes each, so the third insertion needs a second block: 4 slots less 3 in
    // use leaves 1 free.
    for (char *p : {&A, &B, &C}) ASSERT_EQ(vq_clist_insert_pooled(&list, VQ_CLIST_FRONT, p, pool), 0);
    EXPECT_EQ(ring(list), "cba");
    EXPECT_EQ(pool->block_count, 2u);
    EXPECT_EQ(pool->free_total, 1u);

    EXPECT_EQ(vq_clist_pop(&list, VQ_CLIST_BACK, nullptr, nullptr, pool), &A);
    EXPECT_EQ(pool->free_total, 2u);
    std::string destroyed;
    // The two remaining nodes raise the free total from 2 to 4. The blocks themselves stay with
    // the pool.
    EXPECT_EQ(vq_clist_free_all(list, count_destroy, &destroyed, pool), 2u);
    EXPECT_EQ(destroyed, "cb");
    EXPECT_EQ(pool->free_total, 4u);

    // Heap nodes when no pool is given.
    list = nullptr;
    ASSERT_EQ(vq_clist_insert_pooled(&list, VQ_CLIST_BACK, &A, nullptr), 0);
    EXPECT_EQ(pool->free_total, 4u);
    EXPECT_EQ(vq_clist_free_all(list, nullptr, nullptr, nullptr), 1u);
    vq_pool_free(pool);
}

TEST(CList, FreeAllStopsAtNullNextAndCounts) {
    EXPECT_EQ(vq_clist_free_all(nullptr, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(vq_clist_free(nullptr, nullptr), 0u);
    vq_clist *list = make("abc");
    // The walk normally ends on returning to the head. Here it has to end at the null link and
    // still free and count all three nodes.
    list->prev->next = nullptr;  // an opened ring
    std::string destroyed;
    EXPECT_EQ(vq_clist_free_all(list, count_destroy, &destroyed, nullptr), 3u);
    EXPECT_EQ(destroyed, "abc");

    // Static because the callback is a plain function pointer, so its lambda cannot capture.
    // Cleared in case the test is repeated in one process.
    static std::string freed;
    freed.clear();
    vq_clist *heap = nullptr;
    for (const char *s : {"x", "y"}) vq_clist_insert(&heap, VQ_CLIST_BACK, nullptr, strdup(s));
    // A node without data is counted among the three but is not passed to the callback.
    vq_clist_insert(&heap, VQ_CLIST_BACK, nullptr, nullptr);
    EXPECT_EQ(vq_clist_free(heap,
                            [](void *d) {
                                freed += static_cast<char *>(d);
                                free(d);
                            }),
              3u);
    EXPECT_EQ(freed, "xy");
}

// Position 1 inserts after the first node, while 0 and 2 both insert at the front. In an empty
// list they all give the same result.
TEST(SList, InsertPositions) {
    struct Case {
        const char *start;
        int position;
        const char *expected;
    } cases[] = {
        {"", 1, "x"}, {"", 0, "x"}, {"a", 1, "ax"}, {"ab", 1, "axb"}, {"ab", 0, "xab"}, {"ab", 2, "xab"},
    };
    for (const Case &c : cases) {
        vq_slist *list = nullptr;
        std::string chars = c.start;
        // Each insertion goes to the front, so the characters are added from last to first to make
        // the chain read in order.
        for (size_t i = chars.size(); i-- > 0;) ASSERT_EQ(vq_slist_insert(&list, 0, nullptr, &chars[i]), 0);
        ASSERT_EQ(chain(list), c.start);
        // Left uninitialised on purpose: the insertion itself has to set both the link and the
        // data.
        vq_slist node;
        ASSERT_EQ(vq_slist_insert(&list, c.position, &node, &X), 0);
        EXPECT_EQ(chain(list), c.expected) << c.start << " " << c.position;
        // Take the caller's node out again before freeing the heap ones.
        vq_slist **link = &list;
        while (*link != &node) link = &(*link)->next;
        *link = node.next;
        vq_slist_free(list, nullptr);
    }
    EXPECT_EQ(vq_slist_insert(nullptr, 0, nullptr, &A), 1);
}

TEST(SList, FreeDestroysNonNullData) {
    static std::string freed;
    freed.clear();
    vq_slist *list = nullptr;
    // Front insertion reverses the order, so the chain is q, null, p and the callback sees q
    // before p.
    vq_slist_insert(&list, 0, nullptr, strdup("p"));
    vq_slist_insert(&list, 0, nullptr, nullptr);
    vq_slist_insert(&list, 0, nullptr, strdup("q"));
    vq_slist_free(list, [](void *d) {
        freed += static_cast<char *>(d);
        free(d);
    });
    EXPECT_EQ(freed, "qp");
    vq_slist_free(nullptr, nullptr);
}
