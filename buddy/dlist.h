// Intrusive circular doubly-linked list, the shape of every free list and of
// a context's client list. A node is two addresses, `next` then `prev`, at the
// start of the memory it describes; a list is a head node, empty when both of
// its links point back at itself.
#pragma once

struct dlist_node {
    dlist_node *next;
    dlist_node *prev;
};
static_assert(sizeof(dlist_node) == 16, "list links occupy the first 16 bytes of a block");

static inline void dlist_init(dlist_node *head)
{
    head->next = head;
    head->prev = head;
}

static inline bool dlist_empty(const dlist_node *head)
{
    return head->next == head;
}

static inline void dlist_push_front(dlist_node *head, dlist_node *node)
{
    node->next = head->next;
    node->prev = head;
    head->next->prev = node;
    head->next = node;
}

static inline void dlist_push_back(dlist_node *head, dlist_node *node)
{
    node->next = head;
    node->prev = head->prev;
    head->prev->next = node;
    head->prev = node;
}

// Unlinks in place through the node's own links; the node keeps its stale
// links, which nothing reads again until it is inserted anew.
static inline void dlist_remove(dlist_node *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
}
