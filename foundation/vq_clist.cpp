/*
 * Keeps a ring of nodes reached through its head pointer, so both ends are found without a walk.
 * Inserts check the list and position before a node is taken, then link it beside the head.
 * Removal by position goes through vq_clist_unlink, and vq_clist_pop then hands the node to
 * give_back. A node does not record its origin, so the pool passed when giving nodes back must be
 * the one they came from.
 */
#include "foundation/vq_clist.h"

#include <cstdint>
#include <cstdlib>

namespace {

inline bool valid_position(int position) {
    return position == VQ_CLIST_FRONT || position == VQ_CLIST_BACK || position == VQ_CLIST_AFTER_HEAD;
}

void give_back(vq_clist *node, vq_pool *pool) {
    if (pool)
        vq_pool_release(pool, node);
    else
        free(node);
}

}  // namespace

int vq_clist_insert(vq_clist **list, int position, vq_clist *node, void *data) {
    if (!list || !valid_position(position)) return 1;
    if (!node) {
        node = static_cast<vq_clist *>(malloc(sizeof(vq_clist)));
        if (!node) return 1;
    }
    node->data = data;
    node->prev = node->next = node;
    vq_clist *head = *list;
    if (!head) {
        *list = node;
        return 0;
    }
    // In a one-node ring next is the head itself, so the new node also becomes the tail.
    if (position == VQ_CLIST_AFTER_HEAD) {
        vq_clist *next = head->next;
        node->prev = head;
        node->next = next;
        head->next = node;
        next->prev = node;
        return 0;
    }
    // Front and back link the node into the same gap between tail and head; they differ only in
    // whether the head pointer then moves to it.
    vq_clist *tail = head->prev;
    node->prev = tail;
    node->next = head;
    tail->next = node;
    head->prev = node;
    if (position == VQ_CLIST_FRONT) *list = node;
    return 0;
}

int vq_clist_insert_pooled(vq_clist **list, int position, void *data, vq_pool *pool) {
    // Checked before the pool is asked, so a refused insert leaves no pool node behind.
    if (!list || !valid_position(position)) return 1;
    vq_clist *node = nullptr;  // without a pool the insert takes a heap node
    if (pool) {
        node = static_cast<vq_clist *>(vq_pool_alloc(pool));
        if (!node) return -1;
    }
    return vq_clist_insert(list, position, node, data);
}

vq_clist *vq_clist_unlink(vq_clist **list, vq_clist *node) {
    if (!node) return nullptr;
    if (node->next == node) {
        // Leaving the head pointing at a node the caller now owns would dangle.
        if (list && *list == node) *list = nullptr;
        return node;
    }
    node->prev->next = node->next;
    node->next->prev = node->prev;
    if (list && *list == node) *list = node->next;
    node->prev = node->next = node;
    return node;
}

vq_clist *vq_clist_remove(vq_clist **list, int position) {
    if (!list || !*list || !valid_position(position)) return nullptr;
    vq_clist *head = *list;
    vq_clist *node = position == VQ_CLIST_FRONT ? head : position == VQ_CLIST_BACK ? head->prev : head->next;
    return vq_clist_unlink(list, node);
}

void *vq_clist_pop(vq_clist **list, int position, vq_clist_destroy_fn destroy, void *user, vq_pool *pool) {
    vq_clist *node = vq_clist_remove(list, position);
    if (!node) return nullptr;
    void *data = node->data;
    give_back(node, pool);
    if (!destroy) return data;
    if (data) destroy(data, user);
    return nullptr;
}

size_t vq_clist_free_all(vq_clist *node, vq_clist_destroy_fn destroy, void *user, vq_pool *pool) {
    if (!node) return 0;
    const uintptr_t first = reinterpret_cast<uintptr_t>(node);
    size_t count = 0;
    while (node) {
        // Read before the node is given back, because its memory may be gone afterwards.
        vq_clist *next = node->next;
        if (destroy && node->data) destroy(node->data, user);
        give_back(node, pool);
        count++;
        // Compared as integers because the first node has already been given back by now.
        if (reinterpret_cast<uintptr_t>(next) == first) break;
        node = next;
    }
    return count;
}

size_t vq_clist_free(vq_clist *node, vq_destroy_fn destroy) {
    // Adapts the one-argument callback: user carries the address of the destroy parameter, which
    // stays valid because the walk ends before this function returns.
    auto call = [](void *data, void *user) { (*static_cast<vq_destroy_fn *>(user))(data); };
    return vq_clist_free_all(node, destroy ? +call : nullptr, &destroy, nullptr);
}
