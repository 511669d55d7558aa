/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Growable arrays. A full array grows to (count + 1) x 2 elements: a new zeroed array is
 * allocated, the elements are copied and the old array is freed.
 */
#ifndef PBX_ASTERISK_VECTOR_H
#define PBX_ASTERISK_VECTOR_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include <string.h>

#include "asterisk/lock.h"
#include "asterisk/utils.h"

/* Builds typed growable arrays out of macros, so the element type is fixed where the struct is
   declared and there is no separate library code to call. The macros rely just on the fields
   elems, max and current, which is why the lockable struct further down can be handed to the same
   ones. Elements sit in slots 0 to current - 1, and current stays at or below max. Appending goes
   through the make-room step first, and a failed growth leaves the old array and its contents as
   they were. An all-zero struct is already a valid empty array. Elements move by plain byte copy,
   and vec is evaluated several times, so pass an expression without side effects. */
#define AST_VECTOR(name, type)                                                                     \
    struct name {                                                                                  \
        type *elems;                                                                               \
        size_t max;                                                                                \
        size_t current;                                                                            \
    }

/*! \brief Initialise with room for \a size elements. \retval 0 on success, -1 on failure. */
#define AST_VECTOR_INIT(vec, size)                                                                 \
    ({                                                                                             \
        size_t __size = (size);                                                                    \
        size_t __alloc_size = __size * sizeof(*((vec)->elems));                                    \
        (vec)->elems = __alloc_size ? ast_calloc(1, __alloc_size) : NULL;                          \
        (vec)->current = 0;                                                                        \
        (vec)->max = (vec)->elems ? __size : 0;                                                    \
        (__alloc_size == 0 || (vec)->elems != NULL) ? 0 : -1;                                      \
    })

/* Make room for index idx: (idx + 1) x 2 elements, new zeroed array, elements copied. */
#define __AST_VECTOR_MAKE_ROOM(idx, vec)                                                           \
    ({                                                                                             \
        int __res = 0;                                                                             \
        size_t __idx = (idx);                                                                      \
        if (__idx >= (vec)->max) {                                                                 \
            size_t __new_max = (__idx + 1) * 2;                                                    \
            typeof((vec)->elems) __new_elems = ast_calloc(__new_max, sizeof(*((vec)->elems)));     \
            if (__new_elems) {                                                                     \
                if ((vec)->elems) {                                                                \
                    memcpy((void *)__new_elems, (void *)(vec)->elems,                              \
                           (vec)->current * sizeof(*((vec)->elems)));                              \
                }                                                                                  \
                ast_free((void *)(vec)->elems);                                                    \
                (vec)->elems = __new_elems;                                                        \
                (vec)->max = __new_max;                                                            \
            } else {                                                                               \
                __res = -1;                                                                        \
            }                                                                                      \
        }                                                                                          \
        __res;                                                                                     \
    })

/*! \brief Append \a elem. \retval 0 on success, -1 when the array could not grow. */
#define AST_VECTOR_APPEND(vec, elem)                                                               \
    ({                                                                                             \
        int __append_res = 0;                                                                      \
        if (__AST_VECTOR_MAKE_ROOM((vec)->current, vec) != 0) {                                    \
            __append_res = -1;                                                                     \
        } else {                                                                                   \
            (vec)->elems[(vec)->current++] = (elem);                                               \
        }                                                                                          \
        __append_res;                                                                              \
    })

/* Counts the elements in use, not the room. The value is an unsigned size_t, so subtracting 1 from
   it on an empty array wraps to a huge number; test for 0 before computing a last index. A loop
   that tests against it sees removals at once. After an unordered removal at index i, the former
   last element sits at i, so an upward loop must look at i again before moving on, or it skips
   that element. */
#define AST_VECTOR_SIZE(vec) (vec)->current
/* Gives the number of elements that fit before the next append has to allocate. It is 0 after an
   init with size 0 and after a free, while a reset or a removal leaves it unchanged. Starting from
   0, the first append asks for index 0 and makes room for (0 + 1) x 2 = 2; the third asks for
   index 2 and makes room for 6; the seventh asks for index 6 and makes room for 14. */
#define AST_VECTOR_MAX_SIZE(vec) (vec)->max
/* No bounds check is made: idx must be below the current count. Slots from the count up to the
   room can still hold the bytes of removed elements, so reading one may yield a stale value
   instead of zero. The result can also be assigned to, which replaces an element in place; that
   neither changes the count nor cleans up the old value. */
#define AST_VECTOR_GET(vec, idx) ((vec)->elems[(idx)])
/* Points into the array itself, which avoids copying when the elements are structs. The pointer
   holds only until the array grows, because growing moves the elements to a new block and frees
   the old one. With room for 2 and both slots used, the next append already invalidates it. A
   removal keeps the block but may put a different element at that address. Keep the index instead
   when appends can happen in between. */
#define AST_VECTOR_GET_ADDR(vec, idx) (&(vec)->elems[(idx)])

/*! \brief Remove element \a idx, moving the last element into its place; returns it. */
#define AST_VECTOR_REMOVE_UNORDERED(vec, idx)                                                      \
    ({                                                                                             \
        size_t __rm_idx = (idx);                                                                   \
        typeof((vec)->elems[0]) __rm_res = (vec)->elems[__rm_idx];                                 \
        (vec)->elems[__rm_idx] = (vec)->elems[--(vec)->current];                                   \
        __rm_res;                                                                                  \
    })

/*! \brief Remove element \a idx, keeping the order of the others; returns it. */
#define AST_VECTOR_REMOVE_ORDERED(vec, idx)                                                        \
    ({                                                                                             \
        size_t __rm_idx = (idx);                                                                   \
        typeof((vec)->elems[0]) __rm_res = (vec)->elems[__rm_idx];                                 \
        memmove((void *)&(vec)->elems[__rm_idx], (void *)&(vec)->elems[__rm_idx + 1],              \
                ((vec)->current - __rm_idx - 1) * sizeof(*((vec)->elems)));                        \
        --(vec)->current;                                                                          \
        __rm_res;                                                                                  \
    })

/*! \brief Run \a cleanup on every element and empty the array (keeps the room). */
#define AST_VECTOR_RESET(vec, cleanup)                                                             \
    do {                                                                                           \
        size_t __reset_idx;                                                                        \
        for (__reset_idx = 0; __reset_idx < (vec)->current; ++__reset_idx) {                       \
            cleanup((vec)->elems[__reset_idx]);                                                    \
        }                                                                                          \
        (vec)->current = 0;                                                                        \
    } while (0)

/* Pass this as the cleanup argument of AST_VECTOR_RESET when the elements need no release, such as
   plain numbers or pointers owned elsewhere. It expands to nothing, so the loop body becomes an
   empty statement and the reset comes down to setting the count to 0. */
#define AST_VECTOR_ELEM_CLEANUP_NOOP(elem)

/*! \brief Free the array itself (not the elements). */
#define AST_VECTOR_FREE(vec)                                                                       \
    do {                                                                                           \
        ast_free((void *)(vec)->elems);                                                            \
        (vec)->elems = NULL;                                                                       \
        (vec)->max = 0;                                                                            \
        (vec)->current = 0;                                                                        \
    } while (0)

/*! \brief Call \a callback(elem, ...) on every element. */
#define AST_VECTOR_CALLBACK_VOID(vec, callback, ...)                                               \
    do {                                                                                           \
        size_t __cb_idx;                                                                           \
        for (__cb_idx = 0; __cb_idx < (vec)->current; ++__cb_idx) {                                \
            callback((vec)->elems[__cb_idx], ##__VA_ARGS__);                                       \
        }                                                                                          \
    } while (0)

/* The same array with a read-write lock of its own. */
#define AST_VECTOR_RW(name, type)                                                                  \
    struct name {                                                                                  \
        type *elems;                                                                               \
        size_t max;                                                                                \
        size_t current;                                                                            \
        ast_rwlock_t lock;                                                                         \
    }

/*! \retval 0 on success, non-zero when the array or the lock could not be created. */
#define AST_VECTOR_RW_INIT(vec, size)                                                              \
    ({                                                                                             \
        int __rw_res = -1;                                                                         \
        if (AST_VECTOR_INIT(vec, size) == 0) {                                                     \
            __rw_res = ast_rwlock_init(&(vec)->lock);                                              \
        }                                                                                          \
        __rw_res;                                                                                  \
    })

/* Call this only after AST_VECTOR_RW_INIT returned 0, since the lock is destroyed unconditionally.
   It does not take the lock, so no other thread may still be using the array or holding or waiting
   for the lock. Elements that own memory must be released beforehand, for instance with
   AST_VECTOR_RESET. A plain array can be appended to again after its free, but this one needs a
   new init first because its lock is gone. */
#define AST_VECTOR_RW_FREE(vec)                                                                    \
    do {                                                                                           \
        AST_VECTOR_FREE(vec);                                                                      \
        ast_rwlock_destroy(&(vec)->lock);                                                          \
    } while (0)

/* The array macros do no locking of their own, so the caller holds this around reads such as the
   size, get and callback macros. Copy out what is needed before unlocking: an address taken from
   the array can dangle as soon as a writer makes it grow. The value is the result of the lock
   call, left to the caller to check. */
#define AST_VECTOR_RW_RDLOCK(vec) ast_rwlock_rdlock(&(vec)->lock)
/* Needed around append, remove, reset and assignments to an element. These change the fields in
   several steps; growth, for example, frees the old block before elems is pointed at the new one,
   and a reader in that gap would follow a freed pointer. */
#define AST_VECTOR_RW_WRLOCK(vec) ast_rwlock_wrlock(&(vec)->lock)
/* Ends either kind of lock, so each successful read or write lock needs one on every path out,
   early returns included. Counts and indexes read before it are out of date afterwards: if the
   count was 3 and another thread then removes an element, index 2 no longer names a live one. Lock
   again and read the size anew. */
#define AST_VECTOR_RW_UNLOCK(vec) ast_rwlock_unlock(&(vec)->lock)

#endif
