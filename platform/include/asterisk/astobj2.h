/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Reference-counted objects and containers.
 *
 * An object starts with one reference; the destructor runs when the count reaches 0. Containers
 * hold one reference on each linked object.
 */
#ifndef PBX_ASTERISK_ASTOBJ2_H
#define PBX_ASTERISK_ASTOBJ2_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include <stddef.h>

#include "asterisk/lock.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*ao2_destructor_fn)(void *vdoomed);

enum ao2_alloc_opts {
    AO2_ALLOC_OPT_LOCK_MUTEX = (0 << 0),
    AO2_ALLOC_OPT_LOCK_RWLOCK = (1 << 0),
    AO2_ALLOC_OPT_LOCK_NOLOCK = (2 << 0),
    AO2_ALLOC_OPT_LOCK_OBJ = AO2_ALLOC_OPT_LOCK_MUTEX,
    AO2_ALLOC_OPT_LOCK_MASK = (3 << 0),
    AO2_ALLOC_OPT_NO_REF_DEBUG = (1 << 2),
};

/*! \brief A new object of \a data_size bytes (zeroed) with one reference. \retval null on failure.
 */
void *__ao2_alloc(size_t data_size, ao2_destructor_fn destructor_fn, unsigned int options,
                  const char *tag, const char *file, int line, const char *func);
#define ao2_alloc_options(data_size, destructor_fn, options)                                       \
    __ao2_alloc((data_size), (destructor_fn), (options), "", __FILE__, __LINE__, __func__)
#define ao2_t_alloc_options(data_size, destructor_fn, options, tag)                                \
    __ao2_alloc((data_size), (destructor_fn), (options), (tag), __FILE__, __LINE__, __func__)
#define ao2_alloc(data_size, destructor_fn)                                                        \
    ao2_alloc_options(data_size, destructor_fn, AO2_ALLOC_OPT_LOCK_MUTEX)

/*! \brief Change the count by \a delta. \return the count before the change (-1 for null). */
int __ao2_ref(void *o, int delta, const char *tag, const char *file, int line, const char *func);
#define ao2_ref(o, delta) __ao2_ref((o), (delta), "", __FILE__, __LINE__, __func__)
#define ao2_t_ref(o, delta, tag) __ao2_ref((o), (delta), (tag), __FILE__, __LINE__, __func__)

/*! \brief Drop one reference; null is fine. */
void __ao2_cleanup_debug(void *obj, const char *tag, const char *file, int line,
                         const char *function);
void __ao2_cleanup(void *obj);
#define ao2_cleanup(obj) __ao2_cleanup_debug((obj), "", __FILE__, __LINE__, __func__)
#define ao2_t_cleanup(obj, tag) __ao2_cleanup_debug((obj), (tag), __FILE__, __LINE__, __func__)

/*! \brief Take one more reference on \a obj (null is fine) and return it. */
#define ao2_bump(obj)                                                                              \
    ({                                                                                             \
        typeof(obj) __obj_ao2 = (obj);                                                             \
        if (__obj_ao2) {                                                                           \
            ao2_ref(__obj_ao2, +1);                                                                \
        }                                                                                          \
        __obj_ao2;                                                                                 \
    })

/*! \brief The current reference count of \a obj. */
int ao2_ref_count(void *obj);

/* Object locks (following the object's lock option). */
int __ao2_lock(void *a, int lock_how, const char *file, const char *func, int line,
               const char *var);
int __ao2_unlock(void *a, const char *file, const char *func, int line, const char *var);
enum ao2_lock_req {
    AO2_LOCK_REQ_MUTEX,
    AO2_LOCK_REQ_RDLOCK,
    AO2_LOCK_REQ_WRLOCK,
};
#define ao2_lock(a) __ao2_lock(a, AO2_LOCK_REQ_MUTEX, __FILE__, __func__, __LINE__, #a)
#define ao2_rdlock(a) __ao2_lock(a, AO2_LOCK_REQ_RDLOCK, __FILE__, __func__, __LINE__, #a)
#define ao2_wrlock(a) __ao2_lock(a, AO2_LOCK_REQ_WRLOCK, __FILE__, __func__, __LINE__, #a)
#define ao2_unlock(a) __ao2_unlock(a, __FILE__, __func__, __LINE__, #a)

/* --- containers --------------------------------------------------------------------------- */

enum search_flags {
    OBJ_UNLINK = (1 << 0),   /*!< Unlink every match from the container */
    OBJ_NODATA = (1 << 1),   /*!< Return nothing */
    OBJ_MULTIPLE = (1 << 2), /*!< Visit every match, not only the first */
    OBJ_CONTINUE = (1 << 3),
    OBJ_NOLOCK = (1 << 4), /*!< The caller holds the container's lock */
    OBJ_SEARCH_MASK = (0x07 << 5),
    OBJ_SEARCH_NONE = (0 << 5),
    OBJ_SEARCH_OBJECT = (1 << 5),      /*!< arg is an object */
    OBJ_SEARCH_KEY = (2 << 5),         /*!< arg is a key */
    OBJ_SEARCH_PARTIAL_KEY = (4 << 5), /*!< arg is a partial key */
    OBJ_ORDER_MASK = (0x03 << 8),
    OBJ_ORDER_ASCENDING = (0 << 8),
    OBJ_ORDER_DESCENDING = (1 << 8),
    OBJ_ORDER_PRE = (2 << 8),
    OBJ_ORDER_POST = (3 << 8),
};

enum _cb_results {
    CMP_MATCH = 0x1, /*!< the object matches the request */
    CMP_STOP = 0x2,  /*!< stop the search now */
};

typedef int(ao2_callback_fn)(void *obj, void *arg, int flags);
typedef int(ao2_callback_data_fn)(void *obj, void *arg, void *data, int flags);
typedef int(ao2_hash_fn)(const void *obj, int flags);
typedef int(ao2_sort_fn)(const void *obj_left, const void *obj_right, int flags);

/*! A callback matching the object whose address is \a arg (CMP_MATCH | CMP_STOP). */
ao2_callback_fn ao2_match_by_addr;

enum ao2_container_opts {
    AO2_CONTAINER_ALLOC_OPT_INSERT_BEGIN = (1 << 0),
    AO2_CONTAINER_ALLOC_OPT_DUPS_MASK = (3 << 1),
    AO2_CONTAINER_ALLOC_OPT_DUPS_ALLOW = (0 << 1),
    AO2_CONTAINER_ALLOC_OPT_DUPS_REJECT = (1 << 1),
    AO2_CONTAINER_ALLOC_OPT_DUPS_OBJ_REJECT = (2 << 1),
    AO2_CONTAINER_ALLOC_OPT_DUPS_REPLACE = (3 << 1),
};

struct ao2_container;

/*! \brief A hash container. \retval null on failure. A null hash puts everything in one bucket. */
struct ao2_container *__ao2_container_alloc_hash(unsigned int ao2_options,
                                                 unsigned int container_options,
                                                 unsigned int n_buckets, ao2_hash_fn *hash_fn,
                                                 ao2_sort_fn *sort_fn, ao2_callback_fn *cmp_fn,
                                                 const char *tag, const char *file, int line,
                                                 const char *func);
#define ao2_container_alloc_hash(ao2_options, container_options, n_buckets, hash_fn, sort_fn,      \
                                 cmp_fn)                                                           \
    __ao2_container_alloc_hash((ao2_options), (container_options), (n_buckets), (hash_fn),         \
                               (sort_fn), (cmp_fn), "", __FILE__, __LINE__, __func__)

/*! \brief A list container (kept sorted when \a sort_fn is given). \retval null on failure. */
struct ao2_container *__ao2_container_alloc_list(unsigned int ao2_options,
                                                 unsigned int container_options,
                                                 ao2_sort_fn *sort_fn, ao2_callback_fn *cmp_fn,
                                                 const char *tag, const char *file, int line,
                                                 const char *func);
#define ao2_container_alloc_list(ao2_options, container_options, sort_fn, cmp_fn)                  \
    __ao2_container_alloc_list((ao2_options), (container_options), (sort_fn), (cmp_fn), "",        \
                               __FILE__, __LINE__, __func__)

/*! \brief Number of linked objects. */
int ao2_container_count(struct ao2_container *c);

/*! \brief Link \a obj (the container takes its own reference). \retval 1 on success, 0 otherwise.
 */
int __ao2_link(struct ao2_container *c, void *obj_new, int flags, const char *tag, const char *file,
               int line, const char *func);
#define ao2_link(container, obj) __ao2_link((container), (obj), 0, "", __FILE__, __LINE__, __func__)
#define ao2_link_flags(container, obj, flags)                                                      \
    __ao2_link((container), (obj), (flags), "", __FILE__, __LINE__, __func__)

/*! \brief Unlink \a obj (releasing the container's reference). \retval null always. */
void *__ao2_unlink(struct ao2_container *c, void *obj, int flags, const char *tag, const char *file,
                   int line, const char *func);
#define ao2_unlink(container, obj)                                                                 \
    __ao2_unlink((container), (obj), 0, "", __FILE__, __LINE__, __func__)
#define ao2_unlink_flags(container, obj, flags)                                                    \
    __ao2_unlink((container), (obj), (flags), "", __FILE__, __LINE__, __func__)

/*!
 * \brief Visit the objects that \a cb_fn matches (null matches every object).
 *
 * Without OBJ_MULTIPLE: the first match, with a new reference (unless OBJ_NODATA), or null.
 * With OBJ_MULTIPLE: every match; unless OBJ_NODATA, a new container (a new reference) of them.
 * OBJ_UNLINK unlinks each match.
 */
void *__ao2_callback(struct ao2_container *c, enum search_flags flags, ao2_callback_fn *cb_fn,
                     void *arg, const char *tag, const char *file, int line, const char *func);
#define ao2_callback(c, flags, cb_fn, arg)                                                         \
    __ao2_callback((c), (flags), (cb_fn), (arg), "", __FILE__, __LINE__, __func__)

void *__ao2_callback_data(struct ao2_container *c, enum search_flags flags,
                          ao2_callback_data_fn *cb_fn, void *arg, void *data, const char *tag,
                          const char *file, int line, const char *func);
#define ao2_callback_data(c, flags, cb_fn, arg, data)                                              \
    __ao2_callback_data((c), (flags), (cb_fn), (arg), (data), "", __FILE__, __LINE__, __func__)

/*! \brief ao2_callback with the container's own compare function. */
void *__ao2_find(struct ao2_container *c, const void *arg, enum search_flags flags, const char *tag,
                 const char *file, int line, const char *func);
#define ao2_find(c, arg, flags) __ao2_find((c), (arg), (flags), "", __FILE__, __LINE__, __func__)

/* --- iterators ------------------------------------------------------------------------------ */

enum ao2_iterator_flags {
    AO2_ITERATOR_DONTLOCK = (1 << 0),
    AO2_ITERATOR_MALLOCD = (1 << 1),
    AO2_ITERATOR_UNLINK = (1 << 2),
    AO2_ITERATOR_DESCENDING = (1 << 3),
};

/*! An iterator over a container; the container may change while it is used. */
struct ao2_iterator {
    struct ao2_container *c;
    void *last_node;
    int complete;
    int flags;
};

/*! \brief An iterator over \a c (holds a reference on \a c until destroyed). */
struct ao2_iterator ao2_iterator_init(struct ao2_container *c, int flags);
/*! \brief The next object with a new reference, or null at the end. */
void *__ao2_iterator_next(struct ao2_iterator *iter, const char *tag, const char *file, int line,
                          const char *func);
#define ao2_iterator_next(iter) __ao2_iterator_next((iter), "", __FILE__, __LINE__, __func__)
void ao2_iterator_restart(struct ao2_iterator *iter);
void ao2_iterator_destroy(struct ao2_iterator *iter);
void ao2_iterator_cleanup(struct ao2_iterator *iter);

/* --- global objects ------------------------------------------------------------------------- */

/*! A global holder of one object reference, guarded by its own read-write lock. */
struct ao2_global_obj {
    void *obj; /*!< the held reference, or null */
    ast_rwlock_t lock;
};

/*!
 * \brief Defines the global holder \a name, empty (may be preceded by "static").
 *
 * With it comes a destructor of the library that defines the holder: when the library is
 * unloaded, or the process exits (modules still loaded), it releases the reference still held,
 * if any, and destroys the holder's lock. So the object's destructor may run at exit, while
 * other threads still run and after C++ static objects are gone.
 */
#define AO2_GLOBAL_OBJ_STATIC(name)                                                                \
    struct ao2_global_obj name = {NULL, AST_RWLOCK_INIT_VALUE};                                    \
    static void __attribute__((destructor)) __ao2_global_obj_fini_##name(void)                     \
    {                                                                                              \
        __ao2_global_obj_release(&name, "", __FILE__, __LINE__, __func__, #name);                  \
        ast_rwlock_destroy(&name.lock);                                                            \
    }                                                                                              \
    struct __ao2_global_obj_defined_##name

/*! \brief Drop the held reference, if any; the holder is empty afterwards. */
void __ao2_global_obj_release(struct ao2_global_obj *holder, const char *tag, const char *file,
                              int line, const char *func, const char *name);
#define ao2_global_obj_release(holder)                                                             \
    __ao2_global_obj_release(&holder, "", __FILE__, __LINE__, __func__, #holder)

/*!
 * \brief Hold \a obj (null empties the holder), taking a reference of its own on it.
 * \return the reference held before (the caller owns it now), or null.
 */
void *__ao2_global_obj_replace(struct ao2_global_obj *holder, void *obj, const char *tag,
                               const char *file, int line, const char *func, const char *name);
#define ao2_global_obj_replace(holder, obj)                                                        \
    __ao2_global_obj_replace(&holder, (obj), "", __FILE__, __LINE__, __func__, #holder)

/*!
 * \brief Hold \a obj as ao2_global_obj_replace does, and drop the reference held before.
 * \retval non-zero when an object was replaced, 0 when the holder was empty.
 */
int __ao2_global_obj_replace_unref(struct ao2_global_obj *holder, void *obj, const char *tag,
                                   const char *file, int line, const char *func, const char *name);
#define ao2_global_obj_replace_unref(holder, obj)                                                  \
    __ao2_global_obj_replace_unref(&holder, (obj), "", __FILE__, __LINE__, __func__, #holder)

/*! \brief A new reference to the held object, taken under the holder's lock, or null. */
void *__ao2_global_obj_ref(struct ao2_global_obj *holder, const char *tag, const char *file,
                           int line, const char *func, const char *name);
#define ao2_global_obj_ref(holder)                                                                 \
    __ao2_global_obj_ref(&holder, "", __FILE__, __LINE__, __func__, #holder)

#ifdef __cplusplus
}
#endif

#endif
