/*
 * Puts nodes at the head of a singly linked list or just behind it, and frees whole lists, while
 * the caller keeps the head pointer.
 */
#include "foundation/vq_slist.h"

#include <cstdlib>

int vq_slist_insert(vq_slist **list, int position, vq_slist *node, void *data) {
    if (!list) return 1;
    if (!node) {
        node = static_cast<vq_slist *>(malloc(sizeof(vq_slist)));
        if (!node) return 1;
    }
    node->data = data;
    if (*list && position == 1) {
        node->next = (*list)->next;
        (*list)->next = node;
    } else {
        node->next = *list;
        *list = node;
    }
    return 0;
}

void vq_slist_free(vq_slist *node, vq_destroy_fn destroy) {
    while (node) {
        // next is read before free, because the node is gone afterwards.
        vq_slist *next = node->next;
        if (destroy && node->data) destroy(node->data);
        free(node);
        node = next;
    }
}
