/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Intrusive singly linked lists (the subset the platform uses).
 */
#ifndef PBX_ASTERISK_LINKEDLISTS_H
#define PBX_ASTERISK_LINKEDLISTS_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

/* Chains caller-owned elements through a next pointer embedded in each one, so no operation here
   allocates, frees or locks anything. The head keeps both ends, which lets elements be added at
   either end without walking the list. An empty list has first and last both NULL, and the two
   must change together because tail insertion tests first while head insertion tests last. A head
   therefore has to be initialised before its first insertion. */
#define AST_LIST_HEAD_NOLOCK(name, type)                                                           \
    struct name {                                                                                  \
        struct type *first;                                                                        \
        struct type *last;                                                                         \
    }

/* Usable only where a head is defined; an existing head is emptied with AST_LIST_HEAD_INIT_NOLOCK. */
#define AST_LIST_HEAD_NOLOCK_INIT_VALUE                                                            \
    {                                                                                              \
        NULL, NULL                                                                                 \
    }

/* The member declared with this is the "field" argument of the other macros. One entry links an
   element into one list at a time; membership in two lists at once takes two entries. */
#define AST_LIST_ENTRY(type)                                                                       \
    struct {                                                                                       \
        struct type *next;                                                                         \
    }

#define AST_LIST_FIRST(head) ((head)->first)
#define AST_LIST_LAST(head) ((head)->last)
/* NULL for the last element. */
#define AST_LIST_NEXT(elm, field) ((elm)->field.next)
#define AST_LIST_EMPTY(head) (AST_LIST_FIRST(head) == NULL)

/* Elements still linked are neither visited nor released, so the caller must hold other pointers
   to them or drain the list first. */
#define AST_LIST_HEAD_INIT_NOLOCK(head)                                                            \
    do {                                                                                           \
        (head)->first = NULL;                                                                      \
        (head)->last = NULL;                                                                       \
    } while (0)

/* The next pointer is read after the body has run, so the body must not free or relink the current
   element. After a full pass var is NULL; after a break it still points to the element reached. */
#define AST_LIST_TRAVERSE(head, var, field)                                                        \
    for ((var) = (head)->first; (var); (var) = (var)->field.next)

/* Clearing next first keeps the chain terminated. With A, B in the list, adding C sets B's next to
   C, then last to C. Adding the element that is already last would link it to itself and make
   traversal endless. */
#define AST_LIST_INSERT_TAIL(head, elm, field)                                                     \
    do {                                                                                           \
        (elm)->field.next = NULL;                                                                  \
        if (!(head)->first) {                                                                      \
            (head)->first = (elm);                                                                 \
            (head)->last = (elm);                                                                  \
        } else {                                                                                   \
            (head)->last->field.next = (elm);                                                      \
            (head)->last = (elm);                                                                  \
        }                                                                                          \
    } while (0)

/* The old first must be saved in the element before it is overwritten, or the rest of the list is
   lost. last changes only when the list was empty. */
#define AST_LIST_INSERT_HEAD(head, elm, field)                                                     \
    do {                                                                                           \
        (elm)->field.next = (head)->first;                                                         \
        (head)->first = (elm);                                                                     \
        if (!(head)->last) {                                                                       \
            (head)->last = (elm);                                                                  \
        }                                                                                          \
    } while (0)

/* Yields the detached element, or NULL when the list is empty, so it can drive a draining loop.
   Removing the sole element must also clear last; otherwise a later head insertion would leave
   last pointing at the removed element. Relies on the GNU statement expression and typeof
   extensions. */
#define AST_LIST_REMOVE_HEAD(head, field)                                                          \
    ({                                                                                             \
        typeof((head)->first) __cur = (head)->first;                                               \
        if (__cur) {                                                                               \
            (head)->first = __cur->field.next;                                                     \
            __cur->field.next = NULL;                                                              \
            if ((head)->last == __cur) {                                                           \
                (head)->last = NULL;                                                               \
            }                                                                                      \
        }                                                                                          \
        __cur;                                                                                     \
    })

#endif
