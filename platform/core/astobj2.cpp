/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Reference-counted objects and the containers built from them.
 *
 * An object is one block: a hidden header (count, destructor, lock) followed by the caller's
 * zeroed data, whose address is what every call takes. A container is itself such an object; its
 * data is a Container below, torn down by the object's destructor when the last reference goes.
 *
 * Containers keep every linked object in an intrusive list per bucket, so that a callback that
 * links or unlinks while a traversal is under way (the mutex is recursive) never invalidates the
 * traversal: an unlink only marks its node dead, and the node leaves its list, and gives its
 * reference back, once no traversal is running. The reference is always released after the
 * container's lock is dropped, so no object's destructor runs under that lock (except with
 * OBJ_NOLOCK, where the caller holds it).
 */
#include "asterisk.h"

#include "internal.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>
#include <stdexcept>
#include <set>
#include <unordered_map>
#include <vector>

extern "C" {
#include "asterisk/astobj2.h"
#include "asterisk/logger.h"
}

namespace
{

constexpr uint32_t object_magic = 0xa0b2c3d4u;
constexpr uint32_t container_magic = 0xc0a7a1e5u;

struct alignas(16) ObjectHeader {
    uint32_t magic;
    unsigned lock_kind; /* AO2_ALLOC_OPT_LOCK_* */
    std::atomic<int> refs;
    ao2_destructor_fn destructor;
    union {
        pthread_mutex_t mutex;
        pthread_rwlock_t rwlock;
    };
};
static_assert(sizeof(ObjectHeader) % alignof(std::max_align_t) == 0,
              "user data must stay aligned for any type");

void *data_of(ObjectHeader *header)
{
    return reinterpret_cast<char *>(header) + sizeof(ObjectHeader);
}

ObjectHeader *header_unchecked(void *obj)
{
    return reinterpret_cast<ObjectHeader *>(static_cast<char *>(obj) - sizeof(ObjectHeader));
}

/* The header of a live object, or null (with an error) for anything that is not one. */
ObjectHeader *header_of(void *obj)
{
    if (!obj) {
        return nullptr;
    }
    ObjectHeader *header = header_unchecked(obj);
    if (header->magic != object_magic) {
        ast_log(LOG_ERROR, "Bad magic number 0x%x for object %p\n", header->magic, obj);
        return nullptr;
    }
    return header;
}

int lock_header(ObjectHeader *header, int lock_how)
{
    switch (header->lock_kind) {
    case AO2_ALLOC_OPT_LOCK_NOLOCK:
        return 0;
    case AO2_ALLOC_OPT_LOCK_RWLOCK:
        return lock_how == AO2_LOCK_REQ_RDLOCK ? pthread_rwlock_rdlock(&header->rwlock)
                                               : pthread_rwlock_wrlock(&header->rwlock);
    default:
        return pthread_mutex_lock(&header->mutex);
    }
}

int unlock_header(ObjectHeader *header)
{
    switch (header->lock_kind) {
    case AO2_ALLOC_OPT_LOCK_NOLOCK:
        return 0;
    case AO2_ALLOC_OPT_LOCK_RWLOCK:
        return pthread_rwlock_unlock(&header->rwlock);
    default:
        return pthread_mutex_unlock(&header->mutex);
    }
}

/*
 * Object mutexes are recursive, as the platform's are: code holding an object's lock may call
 * functions that take it again, and a container callback may search its own container.
 */
bool init_lock(ObjectHeader *header)
{
    switch (header->lock_kind) {
    case AO2_ALLOC_OPT_LOCK_NOLOCK:
        return true;
    case AO2_ALLOC_OPT_LOCK_RWLOCK:
        return pthread_rwlock_init(&header->rwlock, nullptr) == 0;
    default: {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        int rc = pthread_mutex_init(&header->mutex, &attr);
        pthread_mutexattr_destroy(&attr);
        return rc == 0;
    }
    }
}

void destroy_lock(ObjectHeader *header)
{
    switch (header->lock_kind) {
    case AO2_ALLOC_OPT_LOCK_NOLOCK:
        break;
    case AO2_ALLOC_OPT_LOCK_RWLOCK:
        pthread_rwlock_destroy(&header->rwlock);
        break;
    default:
        pthread_mutex_destroy(&header->mutex);
        break;
    }
}

void *alloc_object(size_t data_size, ao2_destructor_fn destructor, unsigned int options)
{
    if (pbx::allocation_should_fail() || data_size > SIZE_MAX - sizeof(ObjectHeader)) {
        return nullptr;
    }
    void *block = std::calloc(1, sizeof(ObjectHeader) + data_size);
    if (!block) {
        return nullptr;
    }
    auto *header = new (block) ObjectHeader;
    header->lock_kind = options & AO2_ALLOC_OPT_LOCK_MASK;
    if (header->lock_kind != AO2_ALLOC_OPT_LOCK_RWLOCK &&
        header->lock_kind != AO2_ALLOC_OPT_LOCK_NOLOCK) {
        header->lock_kind = AO2_ALLOC_OPT_LOCK_MUTEX;
    }
    if (!init_lock(header)) {
        header->~ObjectHeader();
        std::free(block);
        return nullptr;
    }
    header->refs.store(1, std::memory_order_relaxed);
    header->destructor = destructor;
    header->magic = object_magic;
    pbx::live_ao2_objects_add(1);
    return data_of(header);
}

void destroy_object(ObjectHeader *header)
{
    if (header->destructor) {
        header->destructor(data_of(header));
    }
    destroy_lock(header);
    header->magic = 0;
    header->~ObjectHeader();
    std::free(header);
    pbx::live_ao2_objects_add(-1);
}

int change_ref(void *obj, int delta)
{
    ObjectHeader *header = header_of(obj);
    if (!header) {
        return -1;
    }
    if (delta == 0) {
        return header->refs.load(std::memory_order_acquire);
    }
    int before = header->refs.fetch_add(delta, std::memory_order_acq_rel);
    int after = before + delta;
    if (after == 0) {
        destroy_object(header);
    } else if (after < 0) {
        ast_log(LOG_ERROR, "Invalid reference count %d on object %p\n", after, obj);
    }
    return before;
}

/* --- containers ---------------------------------------------------------------------------- */

/* One link of one object. A dead node is unlinked already and waits for the sweep. */
struct Node;

/* A search argument as the sort function sees it: an object, a key or a partial key. */
struct Probe {
    const void *arg;
    int search;
};

/*
 * The order of a sorted bucket's live nodes, for finding insert positions and the first
 * candidate of a search in O(log n) instead of walking the list.
 */
struct SortOrder {
    using is_transparent = void;
    ao2_sort_fn *sort_fn;
    bool operator()(const Node *a, const Node *b) const;
    bool operator()(const Node *a, const Probe &p) const;
    bool operator()(const Probe &p, const Node *a) const;
};
using SortIndex = std::multiset<Node *, SortOrder>;

struct Node {
    Node *prev = nullptr;
    Node *next = nullptr;
    Node *next_dead = nullptr;
    void *obj = nullptr;
    unsigned bucket = 0;
    bool dead = false;
    SortIndex::iterator position; /* valid while live in a sorted container */
};

bool SortOrder::operator()(const Node *a, const Node *b) const
{
    return sort_fn(a->obj, b->obj, OBJ_SEARCH_OBJECT) < 0;
}

bool SortOrder::operator()(const Node *a, const Probe &p) const
{
    return sort_fn(a->obj, p.arg, p.search) < 0;
}

bool SortOrder::operator()(const Probe &p, const Node *a) const
{
    return sort_fn(a->obj, p.arg, p.search) > 0;
}

struct Bucket {
    Node *head = nullptr;
    Node *tail = nullptr;
};

struct Container {
    uint32_t magic = container_magic;
    unsigned options = 0;
    ao2_hash_fn *hash_fn = nullptr;
    ao2_sort_fn *sort_fn = nullptr;
    ao2_callback_fn *cmp_fn = nullptr;
    std::vector<Bucket> buckets;
    std::vector<SortIndex> sorted; /* one per bucket, only with a sort function */
    std::unordered_multimap<void *, Node *> by_address; /* live nodes only */
    std::atomic<int> count{0};
    std::atomic<int> traversals{0};
    Node *graveyard = nullptr; /* dead nodes still in their lists */
};

void container_destructor(void *data);

/* The container behind a handle, or null (with an error) for anything that is not one. */
Container *container_of(ao2_container *handle)
{
    if (!handle) {
        return nullptr;
    }
    ObjectHeader *header = header_of(handle);
    if (!header) {
        return nullptr;
    }
    if (header->destructor != container_destructor) {
        ast_log(LOG_ERROR, "Object %p is not a container\n", static_cast<void *>(handle));
        return nullptr;
    }
    return reinterpret_cast<Container *>(handle);
}

ObjectHeader *container_header(Container *c)
{
    return header_unchecked(c);
}

/* Holds the container's lock for one operation, unless the caller holds it (OBJ_NOLOCK). */
class ContainerLock
{
  public:
    ContainerLock(Container *c, bool caller_holds_lock, int lock_how)
        : header_(caller_holds_lock ? nullptr : container_header(c))
    {
        // A thread re-entering a write-locked rwlock container is told EDEADLK; it already
        // has the container to itself, so it goes on without taking the lock again.
        if (header_ && lock_header(header_, lock_how) != 0) {
            header_ = nullptr;
        }
    }
    ~ContainerLock()
    {
        if (header_) {
            unlock_header(header_);
        }
    }
    ContainerLock(const ContainerLock &) = delete;
    ContainerLock &operator=(const ContainerLock &) = delete;

  private:
    ObjectHeader *header_;
};

Node *new_node(void *obj)
{
    if (pbx::allocation_should_fail()) {
        return nullptr;
    }
    auto *node = new (std::nothrow) Node;
    if (!node) {
        return nullptr;
    }
    pbx::live_allocations_add(1);
    node->obj = obj;
    return node;
}

void free_node(Node *node)
{
    delete node;
    pbx::live_allocations_add(-1);
}

unsigned bucket_index(const Container *c, const void *arg, int search)
{
    if (!c->hash_fn || c->buckets.size() == 1) {
        return 0;
    }
    int hash = c->hash_fn(arg, search);
    unsigned magnitude = hash < 0 ? 0u - static_cast<unsigned>(hash) : static_cast<unsigned>(hash);
    return magnitude % c->buckets.size();
}

/* Put \a node into its bucket's list just before \a before (at the tail when null). */
void splice_in(Container *c, Node *node, Node *before)
{
    Bucket &bucket = c->buckets[node->bucket];
    node->next = before;
    node->prev = before ? before->prev : bucket.tail;
    if (node->prev) {
        node->prev->next = node;
    } else {
        bucket.head = node;
    }
    if (before) {
        before->prev = node;
    } else {
        bucket.tail = node;
    }
}

void splice_out(Container *c, Node *node)
{
    Bucket &bucket = c->buckets[node->bucket];
    if (node->prev) {
        node->prev->next = node->next;
    } else {
        bucket.head = node->next;
    }
    if (node->next) {
        node->next->prev = node->prev;
    } else {
        bucket.tail = node->prev;
    }
}

void forget_address(Container *c, void *obj, Node *node)
{
    auto range = c->by_address.equal_range(obj);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == node) {
            c->by_address.erase(it);
            return;
        }
    }
}

/*
 * Unlink \a node logically (under the write lock): searches stop seeing it at once. The node
 * keeps the container's reference until the sweep, so its object cannot vanish under a
 * traversal that is still standing on it.
 */
void retire(Container *c, Node *node)
{
    forget_address(c, node->obj, node);
    if (c->sort_fn) {
        c->sorted[node->bucket].erase(node->position);
    }
    node->dead = true;
    node->next_dead = c->graveyard;
    c->graveyard = node;
    c->count.fetch_sub(1, std::memory_order_relaxed);
}

/*
 * Take the dead nodes out of their lists once no traversal is running (under the lock); the
 * caller hands the chain to release_nodes after unlocking.
 */
Node *sweep(Container *c)
{
    if (c->traversals.load(std::memory_order_acquire) != 0 || !c->graveyard) {
        return nullptr;
    }
    Node *chain = c->graveyard;
    c->graveyard = nullptr;
    for (Node *node = chain; node; node = node->next_dead) {
        splice_out(c, node);
    }
    return chain;
}

void release_nodes(Node *chain)
{
    while (chain) {
        Node *next = chain->next_dead;
        change_ref(chain->obj, -1);
        free_node(chain);
        chain = next;
    }
}

/* Outcome of inserting one object, to tell the caller what to release once unlocked. */
struct InsertResult {
    bool linked = false;
    void *replaced = nullptr; /* the container's old reference, for DUPS_REPLACE */
};

/* A live node of \a obj's bucket that the dup rules call equal to it, or null. */
Node *find_equal_unsorted(Container *c, unsigned bucket, void *obj)
{
    if (!c->cmp_fn) {
        return nullptr;
    }
    for (Node *node = c->buckets[bucket].head; node; node = node->next) {
        if (!node->dead && (c->cmp_fn(node->obj, obj, OBJ_SEARCH_OBJECT) & CMP_MATCH)) {
            return node;
        }
    }
    return nullptr;
}

/*
 * Link \a node (holding \a obj) under the write lock, honouring the container's order and dup
 * options. Equality is the sort function's when there is one, else the compare function's;
 * DUPS_OBJ_REJECT looks for the very same object anywhere in the container.
 */
InsertResult insert_node(Container *c, Node *node)
{
    InsertResult result;
    void *obj = node->obj;
    const unsigned dups = c->options & AO2_CONTAINER_ALLOC_OPT_DUPS_MASK;
    const bool at_begin = c->options & AO2_CONTAINER_ALLOC_OPT_INSERT_BEGIN;

    if (dups == AO2_CONTAINER_ALLOC_OPT_DUPS_OBJ_REJECT && c->by_address.count(obj)) {
        return result;
    }

    Node *equal = nullptr;
    Node *before = nullptr;
    SortIndex::iterator hint;
    if (c->sort_fn) {
        SortIndex &index = c->sorted[node->bucket];
        auto range = index.equal_range(node);
        if (range.first != range.second) {
            equal = *range.first;
        }
        hint = at_begin ? range.first : range.second;
        before = hint == index.end() ? nullptr : *hint;
    } else {
        if (dups == AO2_CONTAINER_ALLOC_OPT_DUPS_REJECT ||
            dups == AO2_CONTAINER_ALLOC_OPT_DUPS_REPLACE) {
            equal = find_equal_unsorted(c, node->bucket, obj);
        }
        before = at_begin ? c->buckets[node->bucket].head : nullptr;
    }

    if (equal && dups == AO2_CONTAINER_ALLOC_OPT_DUPS_REJECT) {
        return result;
    }
    if (equal && dups == AO2_CONTAINER_ALLOC_OPT_DUPS_REPLACE) {
        // The node stays where it is: its new object sorts equal to the old one.
        c->by_address.emplace(obj, equal);
        forget_address(c, equal->obj, equal);
        result.replaced = equal->obj;
        equal->obj = obj;
        change_ref(obj, +1);
        result.linked = true;
        return result;
    }

    c->by_address.emplace(obj, node);
    if (c->sort_fn) {
        try {
            node->position = c->sorted[node->bucket].insert(hint, node);
        } catch (...) {
            forget_address(c, obj, node);
            throw;
        }
    }
    splice_in(c, node, before);
    c->count.fetch_add(1, std::memory_order_relaxed);
    change_ref(obj, +1);
    result.linked = true;
    return result;
}

/* Link \a obj; 1 when linked (or replacing an equal object), 0 when refused or out of memory. */
int link_object(Container *c, void *obj, bool caller_holds_lock)
{
    Node *node = new_node(obj);
    if (!node) {
        return 0;
    }
    node->bucket = bucket_index(c, obj, OBJ_SEARCH_OBJECT);
    InsertResult result;
    {
        ContainerLock lock(c, caller_holds_lock, AO2_LOCK_REQ_WRLOCK);
        try {
            result = insert_node(c, node);
        } catch (const std::bad_alloc &) {
            result = InsertResult{};
        }
    }
    if (!result.linked || result.replaced) {
        free_node(node);
    }
    if (result.replaced) {
        change_ref(result.replaced, -1);
    }
    return result.linked ? 1 : 0;
}

Container *new_container(unsigned int ao2_options, unsigned int container_options,
                         unsigned int n_buckets, ao2_hash_fn *hash_fn, ao2_sort_fn *sort_fn,
                         ao2_callback_fn *cmp_fn)
{
    void *data = alloc_object(sizeof(Container), container_destructor, ao2_options);
    if (!data) {
        return nullptr;
    }
    auto *c = new (data) Container;
    c->options = container_options;
    c->hash_fn = hash_fn;
    c->sort_fn = sort_fn;
    c->cmp_fn = cmp_fn;
    try {
        c->buckets.resize(hash_fn && n_buckets > 0 ? n_buckets : 1);
        if (sort_fn) {
            c->sorted.reserve(c->buckets.size());
            for (size_t i = 0; i < c->buckets.size(); ++i) {
                c->sorted.emplace_back(SortOrder{sort_fn});
            }
        }
    } catch (const std::exception &) {
        change_ref(c, -1);
        return nullptr;
    }
    return c;
}

void container_destructor(void *data)
{
    auto *c = static_cast<Container *>(data);
    if (c->magic != container_magic) {
        return;
    }
    // No traversal can run now, so every node, dead or alive, still holds one reference.
    for (Bucket &bucket : c->buckets) {
        Node *node = bucket.head;
        while (node) {
            Node *next = node->next;
            change_ref(node->obj, -1);
            free_node(node);
            node = next;
        }
    }
    c->magic = 0;
    c->~Container();
}

/*
 * The one traversal behind ao2_callback, ao2_callback_data and ao2_find. \a match gives the
 * CMP_* bits for one object. Object and key searches visit only the bucket their hash picks; in
 * a sorted container a search by object, key or partial key visits only the run of objects the
 * sort function calls equal to the argument.
 *
 * With OBJ_MULTIPLE and without OBJ_NODATA the result is a new list container of the matches
 * (where the platform hands out an iterator), so the caller releases it with ao2_ref or
 * ao2_cleanup and may iterate or search it. It is null only when it could not be made or
 * filled; an unlinking search that runs out of memory stops and returns what it moved so far,
 * so that no object it already unlinked is lost.
 */
template <typename Match>
void *traverse(Container *c, int flags, const void *arg, Match &&match)
{
    const int search = flags & OBJ_SEARCH_MASK;
    const bool multiple = flags & OBJ_MULTIPLE;
    const bool nodata = flags & OBJ_NODATA;
    const bool unlink = flags & OBJ_UNLINK;
    const bool descending = (flags & OBJ_ORDER_MASK) == OBJ_ORDER_DESCENDING;
    const bool ranged = c->sort_fn && search != OBJ_SEARCH_NONE;

    Container *matches = nullptr;
    if (multiple && !nodata) {
        matches = new_container(AO2_ALLOC_OPT_LOCK_MUTEX, 0, 1, nullptr, nullptr, c->cmp_fn);
        if (!matches) {
            return nullptr;
        }
    }

    unsigned first = 0;
    unsigned last = c->buckets.size() - 1;
    if (c->hash_fn && (search == OBJ_SEARCH_OBJECT || search == OBJ_SEARCH_KEY)) {
        first = last = bucket_index(c, arg, search);
    }

    void *found = nullptr;
    bool out_of_memory = false;
    Node *doomed;
    {
        ContainerLock lock(c, flags & OBJ_NOLOCK,
                           unlink ? AO2_LOCK_REQ_WRLOCK : AO2_LOCK_REQ_RDLOCK);
        c->traversals.fetch_add(1, std::memory_order_acq_rel);
        bool stop = false;
        for (unsigned step = 0; step <= last - first && !stop; ++step) {
            const unsigned b = descending ? last - step : first + step;
            Node *node;
            if (ranged) {
                SortIndex &index = c->sorted[b];
                Probe probe{arg, search};
                if (descending) {
                    auto it = index.upper_bound(probe);
                    node = it == index.begin() ? nullptr : *std::prev(it);
                } else {
                    auto it = index.lower_bound(probe);
                    node = it == index.end() ? nullptr : *it;
                }
            } else {
                node = descending ? c->buckets[b].tail : c->buckets[b].head;
            }
            for (; node && !stop; node = descending ? node->prev : node->next) {
                if (node->dead) {
                    continue;
                }
                if (ranged) {
                    int order = c->sort_fn(node->obj, arg, search);
                    if (descending ? order < 0 : order > 0) {
                        break;
                    }
                    if (order != 0) {
                        continue;
                    }
                }
                const int verdict = match(node->obj);
                if (verdict & CMP_MATCH) {
                    if (!multiple) {
                        if (!nodata) {
                            // With OBJ_UNLINK this stands for the container's reference,
                            // which the sweep gives back.
                            change_ref(node->obj, +1);
                            found = node->obj;
                        }
                        if (unlink) {
                            retire(c, node);
                        }
                        stop = true;
                    } else if (matches && !link_object(matches, node->obj, true)) {
                        out_of_memory = true;
                        stop = true;
                    } else if (unlink) {
                        retire(c, node);
                    }
                }
                if (verdict & CMP_STOP) {
                    stop = true;
                }
            }
        }
        c->traversals.fetch_sub(1, std::memory_order_acq_rel);
        doomed = sweep(c);
    }
    release_nodes(doomed);

    if (matches) {
        if (out_of_memory && !unlink) {
            change_ref(matches, -1);
            return nullptr;
        }
        return matches;
    }
    return found;
}

/* What an iterator walks: new references taken at init, handed out in order. */
struct Snapshot {
    std::vector<void *> objects;
    size_t next = 0;
};

Snapshot *take_snapshot(Container *c, int iterator_flags)
{
    auto *snapshot = new (std::nothrow) Snapshot;
    if (!snapshot) {
        return nullptr;
    }
    ContainerLock lock(c, iterator_flags & AO2_ITERATOR_DONTLOCK, AO2_LOCK_REQ_RDLOCK);
    const bool descending = iterator_flags & AO2_ITERATOR_DESCENDING;
    try {
        snapshot->objects.reserve(c->count.load(std::memory_order_relaxed));
        for (size_t step = 0; step < c->buckets.size(); ++step) {
            const Bucket &bucket = c->buckets[descending ? c->buckets.size() - 1 - step : step];
            for (Node *node = descending ? bucket.tail : bucket.head; node;
                 node = descending ? node->prev : node->next) {
                if (!node->dead) {
                    snapshot->objects.push_back(node->obj);
                }
            }
        }
    } catch (const std::bad_alloc &) {
        delete snapshot;
        return nullptr;
    }
    for (void *obj : snapshot->objects) {
        change_ref(obj, +1);
    }
    return snapshot;
}

void drop_snapshot(Snapshot *snapshot)
{
    if (!snapshot) {
        return;
    }
    for (size_t i = snapshot->next; i < snapshot->objects.size(); ++i) {
        change_ref(snapshot->objects[i], -1);
    }
    delete snapshot;
}

} // namespace

extern "C" {

void *__ao2_alloc(size_t data_size, ao2_destructor_fn destructor_fn, unsigned int options,
                  const char *, const char *, int, const char *)
{
    return alloc_object(data_size, destructor_fn, options);
}

int __ao2_ref(void *o, int delta, const char *, const char *, int, const char *)
{
    return change_ref(o, delta);
}

void __ao2_cleanup_debug(void *obj, const char *, const char *, int, const char *)
{
    if (obj) {
        change_ref(obj, -1);
    }
}

void __ao2_cleanup(void *obj)
{
    if (obj) {
        change_ref(obj, -1);
    }
}

int ao2_ref_count(void *obj)
{
    return change_ref(obj, 0);
}

int __ao2_lock(void *a, int lock_how, const char *, const char *, int, const char *)
{
    ObjectHeader *header = header_of(a);
    return header ? lock_header(header, lock_how) : -1;
}

int __ao2_unlock(void *a, const char *, const char *, int, const char *)
{
    ObjectHeader *header = header_of(a);
    return header ? unlock_header(header) : -1;
}

int ao2_match_by_addr(void *obj, void *arg, int)
{
    return obj == arg ? (CMP_MATCH | CMP_STOP) : 0;
}

struct ao2_container *__ao2_container_alloc_hash(unsigned int ao2_options,
                                                 unsigned int container_options,
                                                 unsigned int n_buckets, ao2_hash_fn *hash_fn,
                                                 ao2_sort_fn *sort_fn, ao2_callback_fn *cmp_fn,
                                                 const char *, const char *, int, const char *)
{
    return reinterpret_cast<ao2_container *>(
        new_container(ao2_options, container_options, n_buckets, hash_fn, sort_fn, cmp_fn));
}

struct ao2_container *__ao2_container_alloc_list(unsigned int ao2_options,
                                                 unsigned int container_options,
                                                 ao2_sort_fn *sort_fn, ao2_callback_fn *cmp_fn,
                                                 const char *, const char *, int, const char *)
{
    return reinterpret_cast<ao2_container *>(
        new_container(ao2_options, container_options, 1, nullptr, sort_fn, cmp_fn));
}

int ao2_container_count(struct ao2_container *handle)
{
    Container *c = container_of(handle);
    return c ? c->count.load(std::memory_order_relaxed) : 0;
}

int __ao2_link(struct ao2_container *handle, void *obj_new, int flags, const char *, const char *,
               int, const char *)
{
    Container *c = container_of(handle);
    if (!c || !header_of(obj_new)) {
        return 0;
    }
    return link_object(c, obj_new, flags & OBJ_NOLOCK);
}

void *__ao2_unlink(struct ao2_container *handle, void *obj, int flags, const char *, const char *,
                   int, const char *)
{
    Container *c = container_of(handle);
    if (!c || !obj) {
        return nullptr;
    }
    Node *doomed;
    {
        ContainerLock lock(c, flags & OBJ_NOLOCK, AO2_LOCK_REQ_WRLOCK);
        auto it = c->by_address.find(obj);
        if (it != c->by_address.end()) {
            retire(c, it->second);
        }
        doomed = sweep(c);
    }
    release_nodes(doomed);
    return nullptr;
}

void *__ao2_callback(struct ao2_container *handle, enum search_flags flags, ao2_callback_fn *cb_fn,
                     void *arg, const char *, const char *, int, const char *)
{
    Container *c = container_of(handle);
    if (!c) {
        return nullptr;
    }
    return traverse(c, flags, arg,
                    [&](void *obj) { return cb_fn ? cb_fn(obj, arg, flags) : CMP_MATCH; });
}

void *__ao2_callback_data(struct ao2_container *handle, enum search_flags flags,
                          ao2_callback_data_fn *cb_fn, void *arg, void *data, const char *,
                          const char *, int, const char *)
{
    Container *c = container_of(handle);
    if (!c) {
        return nullptr;
    }
    return traverse(c, flags, arg,
                    [&](void *obj) { return cb_fn ? cb_fn(obj, arg, data, flags) : CMP_MATCH; });
}

void *__ao2_find(struct ao2_container *handle, const void *arg, enum search_flags flags,
                 const char *, const char *, int, const char *)
{
    Container *c = container_of(handle);
    if (!c) {
        return nullptr;
    }
    ao2_callback_fn *cmp_fn = c->cmp_fn;
    void *key = const_cast<void *>(arg);
    return traverse(c, flags, arg,
                    [&](void *obj) { return cmp_fn ? cmp_fn(obj, key, flags) : CMP_MATCH; });
}

/*
 * The iterator walks a snapshot taken now (new references, kept behind last_node), so the
 * container may change freely while it is in use; an object unlinked meanwhile is skipped.
 * The iterator holds a reference on the container until ao2_iterator_destroy.
 */
struct ao2_iterator ao2_iterator_init(struct ao2_container *handle, int flags)
{
    struct ao2_iterator iter = {};
    iter.flags = flags;
    Container *c = container_of(handle);
    if (!c) {
        iter.complete = 1;
        return iter;
    }
    change_ref(c, +1);
    iter.c = handle;
    iter.last_node = take_snapshot(c, flags);
    iter.complete = iter.last_node ? 0 : 1;
    return iter;
}

void *__ao2_iterator_next(struct ao2_iterator *iter, const char *, const char *, int, const char *)
{
    if (!iter || !iter->c || !iter->last_node) {
        return nullptr;
    }
    auto *c = reinterpret_cast<Container *>(iter->c);
    auto *snapshot = static_cast<Snapshot *>(iter->last_node);
    const bool unlink = iter->flags & AO2_ITERATOR_UNLINK;
    while (snapshot->next < snapshot->objects.size()) {
        void *obj = snapshot->objects[snapshot->next++];
        bool linked;
        Node *doomed = nullptr;
        {
            ContainerLock lock(c, iter->flags & AO2_ITERATOR_DONTLOCK,
                               unlink ? AO2_LOCK_REQ_WRLOCK : AO2_LOCK_REQ_RDLOCK);
            auto it = c->by_address.find(obj);
            linked = it != c->by_address.end();
            if (linked && unlink) {
                retire(c, it->second);
                doomed = sweep(c);
            }
        }
        release_nodes(doomed);
        if (linked) {
            return obj; // the snapshot's reference is now the caller's
        }
        change_ref(obj, -1);
    }
    iter->complete = 1;
    return nullptr;
}

void ao2_iterator_restart(struct ao2_iterator *iter)
{
    if (!iter || !iter->c) {
        return;
    }
    drop_snapshot(static_cast<Snapshot *>(iter->last_node));
    iter->last_node = take_snapshot(reinterpret_cast<Container *>(iter->c), iter->flags);
    iter->complete = iter->last_node ? 0 : 1;
}

void ao2_iterator_destroy(struct ao2_iterator *iter)
{
    if (!iter) {
        return;
    }
    drop_snapshot(static_cast<Snapshot *>(iter->last_node));
    iter->last_node = nullptr;
    if (iter->c) {
        change_ref(iter->c, -1);
        iter->c = nullptr;
    }
    iter->complete = 1;
}

void ao2_iterator_cleanup(struct ao2_iterator *iter)
{
    ao2_iterator_destroy(iter);
}

/* Global holders: the held reference is swapped and taken under the holder's lock, so a
 * reader's new reference can never be to an object a writer has already let go of. */

void *__ao2_global_obj_replace(struct ao2_global_obj *holder, void *obj, const char *, const char *,
                               int, const char *, const char *)
{
    if (!holder) {
        return nullptr;
    }
    if (obj) {
        change_ref(obj, +1);
    }
    ast_rwlock_wrlock(&holder->lock);
    void *old = holder->obj;
    holder->obj = obj;
    ast_rwlock_unlock(&holder->lock);
    return old;
}

int __ao2_global_obj_replace_unref(struct ao2_global_obj *holder, void *obj, const char *tag,
                                   const char *file, int line, const char *func, const char *name)
{
    void *old = __ao2_global_obj_replace(holder, obj, tag, file, line, func, name);
    if (!old) {
        return 0;
    }
    change_ref(old, -1);
    return 1;
}

void __ao2_global_obj_release(struct ao2_global_obj *holder, const char *tag, const char *file,
                              int line, const char *func, const char *name)
{
    __ao2_global_obj_replace_unref(holder, nullptr, tag, file, line, func, name);
}

void *__ao2_global_obj_ref(struct ao2_global_obj *holder, const char *, const char *, int,
                           const char *, const char *)
{
    if (!holder) {
        return nullptr;
    }
    ast_rwlock_rdlock(&holder->lock);
    void *obj = holder->obj;
    if (obj) {
        change_ref(obj, +1);
    }
    ast_rwlock_unlock(&holder->lock);
    return obj;
}

} // extern "C"
