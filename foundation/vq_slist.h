#pragma once
// Singly linked list of data pointers. A list is a pointer to its first node (null when empty);
// the last node's next is null. Nodes come from malloc unless the caller supplies one; the list
// never owns the data. Nothing here locks.

#include "foundation/vq_clist.h"

struct vq_slist {
    void *data;
    vq_slist *next;
};

// Inserts data in node (a new heap node when null): after the first node when the list is not
// empty and position is 1, else at the front. 1 for a null list or no memory, else 0.
int vq_slist_insert(vq_slist **list, int position, vq_slist *node, void *data);
// Frees every node along the next links, calling destroy(data) for non-null data when given.
void vq_slist_free(vq_slist *node, vq_destroy_fn destroy);
