#pragma once
// Circular doubly linked list of data pointers. A list is a pointer to its head node (null when
// empty); the head's prev is the tail. A node outside every list is linked to itself.
// - Positions: VQ_CLIST_FRONT (0, becomes the head), VQ_CLIST_BACK (1, the tail),
//   VQ_CLIST_AFTER_HEAD (2, directly after the head). Other positions are refused.
// - Nodes come from malloc or from a vq_pool whose objects hold a vq_clist; the list never
//   owns the data, which a destroy callback may release.
// - Insert results: 0 done, 1 null list, bad position or no memory, -1 the pool gave no node.
// - Nothing here locks.

#include <cstddef>

#include "foundation/vq_pool.h"

struct vq_clist {
    void *data;
    vq_clist *prev;
    vq_clist *next;
};

enum : int { VQ_CLIST_FRONT = 0, VQ_CLIST_BACK = 1, VQ_CLIST_AFTER_HEAD = 2 };

typedef void (*vq_clist_destroy_fn)(void *data, void *user);
typedef void (*vq_destroy_fn)(void *data);

// Links data in at the position, in node (which is re-linked to itself first) or, when node is
// null, in a new heap node.
int vq_clist_insert(vq_clist **list, int position, vq_clist *node, void *data);
// The same with the node taken from pool (from the heap when pool is null).
int vq_clist_insert_pooled(vq_clist **list, int position, void *data, vq_pool *pool);
// Unlinks the node at the position and returns it linked to itself; null for a null or empty
// list or a bad position. The last node leaves the list empty.
vq_clist *vq_clist_remove(vq_clist **list, int position);
// Unlinks node from its ring (the head moves on when node is the head; a list whose only node
// it is becomes empty) and returns it linked to itself. list may be null.
vq_clist *vq_clist_unlink(vq_clist **list, vq_clist *node);
// Removes the node at the position and gives it back (to pool, or to the heap). Without destroy
// returns the data; with destroy calls destroy(data, user) for non-null data and returns null.
void *vq_clist_pop(vq_clist **list, int position, vq_clist_destroy_fn destroy, void *user, vq_pool *pool);
// Walks once round the ring from node (a null next also ends it), destroying each non-null data
// when destroy is given and giving every node back (pool or heap). Returns the number of nodes.
size_t vq_clist_free_all(vq_clist *node, vq_clist_destroy_fn destroy, void *user, vq_pool *pool);
// The same with destroy(data) and heap nodes.
size_t vq_clist_free(vq_clist *node, vq_destroy_fn destroy);
