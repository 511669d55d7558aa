/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Reference-counted objects and containers: counts and destructor timing, searches by key,
 * object and partial key, callback flags, sorted order and dup rules, iterators that outlive
 * changes to their container, and many threads at once.
 */
#include "asterisk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "asterisk/astobj2.h"
#include "pbx/testing.h"
}

namespace
{

// Payload of the objects under test. The hash, compare and sort functions look at name alone, so
// two items with the same name count as equal even when tag and value differ.
struct Item {
    char name[24]; /* what the container's functions look at */
    char tag[24];  /* tells equal names apart */
    int value;
};

// Counters bumped by the destructor and the container callbacks. They are atomic because the
// threaded tests run those callbacks from several threads at once, and the fixture sets them back
// to zero before each of its tests.
std::atomic<int> destroyed{0};
std::atomic<long> compare_calls{0};
std::atomic<long> sort_calls{0};

// Frees nothing itself, since an Item owns no further memory; it just lets a test see when the
// last reference went.
void item_destructor(void *)
{
    ++destroyed;
}

/* The name an object, key or partial key search argument stands for. */
const char *name_of(const void *arg, int flags)
{
    if (flags & (OBJ_SEARCH_KEY | OBJ_SEARCH_PARTIAL_KEY)) {
        return static_cast<const char *>(arg);
    }
    return static_cast<const Item *>(arg)->name;
}

// Hashes the name alone, so an item and the key string equal to its name give the same value. That
// agreement is what lets a key search go straight to the bucket the object was linked into.
int item_hash(const void *arg, int flags)
{
    unsigned hash = 5381;
    for (const char *p = name_of(arg, flags); *p; ++p) {
        hash = hash * 33 ^ static_cast<unsigned char>(*p);
    }
    // Clearing the top bit keeps the result non-negative, so the remainder taken with the bucket
    // count in the hash search test cannot be negative either.
    return static_cast<int>(hash & 0x7fffffff);
}

// Compares by the kind of search held in the flags. An object or key must equal the whole name,
// while a partial key need only be its beginning: "item-7" matches "item-70" as a partial key but
// not as a key.
int item_compare(void *obj, void *arg, int flags)
{
    // The hash search test reads this to tell a look-up in one bucket from a scan of the whole
    // container.
    ++compare_calls;
    const char *name = static_cast<Item *>(obj)->name;
    switch (flags & OBJ_SEARCH_MASK) {
    case OBJ_SEARCH_OBJECT:
    case OBJ_SEARCH_KEY:
        return std::strcmp(name, name_of(arg, flags)) == 0 ? CMP_MATCH : 0;
    case OBJ_SEARCH_PARTIAL_KEY: {
        const char *prefix = name_of(arg, flags);
        return std::strncmp(name, prefix, std::strlen(prefix)) == 0 ? CMP_MATCH : 0;
    }
    default:
        // With no search kind given the argument has no meaning as a name, so every object
        // matches.
        return CMP_MATCH;
    }
}

// Orders a linked item against another item, a key or a prefix. The left side is always read as an
// Item; what the right side is depends on the flags.
int item_sort(const void *left, const void *right, int flags)
{
    ++sort_calls;
    const char *name = static_cast<const Item *>(left)->name;
    const char *other = name_of(right, flags);
    if ((flags & OBJ_SEARCH_MASK) == OBJ_SEARCH_PARTIAL_KEY) {
        // Comparing just the prefix length makes every name that begins with the prefix equal to
        // it, so the matches form one unbroken run in a sorted container.
        return std::strncmp(name, other, std::strlen(other));
    }
    return std::strcmp(name, other);
}

// Deleter that turns a unique_ptr into the owner of exactly one reference. Letting the pointer go
// drops that reference; the object itself dies only if it was the last one.
struct Release {
    void operator()(void *obj) const
    {
        ao2_cleanup(obj);
    }
};
using ItemRef = std::unique_ptr<Item, Release>;
using ContainerRef = std::unique_ptr<ao2_container, Release>;

// The returned pointer owns the reference that the allocation starts with. It is empty if the
// allocation failed, and names or tags longer than 23 characters are cut to fit.
ItemRef make_item(const char *name, const char *tag = "", int value = 0)
{
    auto *item = static_cast<Item *>(ao2_alloc(sizeof(Item), item_destructor));
    if (item) {
        std::snprintf(item->name, sizeof(item->name), "%s", name);
        std::snprintf(item->tag, sizeof(item->tag), "%s", tag);
        item->value = value;
    }
    return ItemRef(item);
}

// The format must take exactly one int. Each item's value equals its index in the vector, which
// the traversal tests rely on when they turn a visited value back into an item.
std::vector<ItemRef> make_items(const char *format, int n)
{
    std::vector<ItemRef> items;
    for (int i = 0; i < n; ++i) {
        char name[24];
        std::snprintf(name, sizeof(name), format, i);
        items.push_back(make_item(name, "", i));
    }
    return items;
}

// Hash container with no sort function, so searches depend on item_hash for the bucket and on
// item_compare for the match.
ContainerRef make_hash(unsigned buckets, unsigned lock = AO2_ALLOC_OPT_LOCK_MUTEX)
{
    return ContainerRef(
        ao2_container_alloc_hash(lock, 0, buckets, item_hash, nullptr, item_compare));
}

// Returns void because a fatal gtest assertion is a plain return. A failed link therefore ends
// this helper, while the calling test goes on with the failure recorded.
void link_all(ao2_container *c, const std::vector<ItemRef> &items)
{
    for (const ItemRef &item : items) {
        ASSERT_EQ(1, ao2_link(c, item.get()));
    }
}

/* Tags of the container's objects in iteration order, space separated. */
std::string tags_in_order(ao2_container *c)
{
    std::string out;
    ao2_iterator iter = ao2_iterator_init(c, 0);
    while (auto *item = static_cast<Item *>(ao2_iterator_next(&iter))) {
        // The separator is chosen before the append, while out still shows whether this is the
        // first tag: "a1" and "b1" give "a1 b1" with no leading space.
        out += (out.empty() ? "" : " ") + std::string(item->tag);
        // Each object the iterator hands out carries a reference for the caller. Keeping it would
        // upset the reference counts that the list test checks right after this call.
        ao2_ref(item, -1);
    }
    ao2_iterator_destroy(&iter);
    return out;
}

// Collects names without regard to order, for hash containers whose traversal order says nothing
// useful. Equal names fold into one entry, so compare sizes elsewhere if duplicates matter.
std::set<std::string> names_in(ao2_container *c)
{
    std::set<std::string> names;
    ao2_iterator iter = ao2_iterator_init(c, 0);
    while (auto *item = static_cast<Item *>(ao2_iterator_next(&iter))) {
        names.insert(item->name);
        ao2_ref(item, -1);
    }
    ao2_iterator_destroy(&iter);
    return names;
}

/* Every test must give back every object and every block it took. */
class Ao2Test : public ::testing::Test
{
  protected:
    // Takes the baselines before the test body allocates anything, so TearDown compares against
    // what was alive at this moment and not against zero.
    void SetUp() override
    {
        objects_before_ = pbx_test_live_ao2_objects();
        allocations_before_ = pbx_test_live_allocations();
        destroyed = 0;
        compare_calls = 0;
        sort_calls = 0;
    }
    // Runs after the locals of the test body are gone, so references held by ItemRef and
    // ContainerRef have already been dropped when the totals are compared.
    void TearDown() override
    {
        // Disarms an injected failure that the test set up but did not use up, so that it cannot
        // strike an allocation in a later test.
        pbx_test_fail_allocation(0);
        EXPECT_EQ(objects_before_, pbx_test_live_ao2_objects());
        EXPECT_EQ(allocations_before_, pbx_test_live_allocations());
    }

  private:
    long objects_before_ = 0;
    long allocations_before_ = 0;
};

// Follows one count through its whole life. It goes 1, 2 by the bump, 3 by the +1, then 2, 1 and
// 0, while each ao2_ref call reports the value from before its own change.
TEST_F(Ao2Test, RefReturnsCountBeforeChangeAndDestructorRunsOnceAtZero)
{
    auto *item = static_cast<Item *>(ao2_alloc(sizeof(Item), item_destructor));
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(std::string(), item->name) << "user data starts zeroed";
    EXPECT_EQ(0, item->value);
    EXPECT_EQ(1, ao2_ref_count(item));
    EXPECT_EQ(item, ao2_bump(item));
    EXPECT_EQ(2, ao2_ref(item, +1));
    EXPECT_EQ(3, ao2_ref(item, -1));
    EXPECT_EQ(2, ao2_ref(item, -1));
    EXPECT_EQ(0, destroyed);
    // Returning 1 means this call took the count to zero; the destructor has run by the time it
    // returns, and item must not be touched again.
    EXPECT_EQ(1, ao2_ref(item, -1));
    EXPECT_EQ(1, destroyed);

    // A null object is reported as -1 and leaves everything alone, and cleanup accepts null as
    // well.
    EXPECT_EQ(-1, ao2_ref(nullptr, 1));
    ao2_cleanup(nullptr);
    EXPECT_EQ(1, destroyed);
}

// Has static lifetime, so the test below must leave it empty; an object still inside would show up
// as a leak when TearDown compares the totals.
AO2_GLOBAL_OBJ_STATIC(global_item);

// Separates the holder's reference from those of its users. A reader that fetched an object keeps
// it alive even after the holder has moved on to another one.
TEST_F(Ao2Test, GlobalHolderKeepsItsOwnReferenceAndHandsOutNewOnes)
{
    EXPECT_EQ(nullptr, ao2_global_obj_ref(global_item)) << "an empty holder gives nothing";
    auto *first = static_cast<Item *>(ao2_alloc(sizeof(Item), item_destructor));
    auto *second = static_cast<Item *>(ao2_alloc(sizeof(Item), item_destructor));
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);

    EXPECT_EQ(0, ao2_global_obj_replace_unref(global_item, first)) << "nothing was replaced";
    EXPECT_EQ(2, ao2_ref_count(first)) << "the holder took a reference of its own";
    // From here the holder alone keeps the first object alive, so the 2 seen after the next fetch
    // is the holder's reference plus the reader's.
    ao2_ref(first, -1);
    void *held = ao2_global_obj_ref(global_item);
    EXPECT_EQ(first, held);
    EXPECT_EQ(2, ao2_ref_count(first)) << "a reader gets a new reference";

    // The non-zero result says an object was replaced. The holder's reference to the first one is
    // dropped here, which leaves held as its last owner.
    EXPECT_NE(0, ao2_global_obj_replace_unref(global_item, second));
    EXPECT_EQ(0, destroyed) << "the reader's reference keeps the replaced object";
    ao2_ref(held, -1);
    EXPECT_EQ(1, destroyed);

    // Unlike the replace_unref form, this one passes the old reference on, so second now has two
    // references in this test, its own and old, and both must be dropped below.
    void *old = ao2_global_obj_replace(global_item, nullptr);
    EXPECT_EQ(second, old) << "replace hands the held reference to the caller";
    EXPECT_EQ(nullptr, ao2_global_obj_ref(global_item));
    ao2_ref(old, -1);
    ao2_ref(second, -1);
    EXPECT_EQ(2, destroyed);

    ao2_global_obj_release(global_item);
    EXPECT_EQ(nullptr, ao2_global_obj_ref(global_item)) << "releasing an empty holder is fine";
}

AO2_GLOBAL_OBJ_STATIC(held_at_exit);

// Writes to stderr because that is the stream a gtest death test matches its expected text
// against.
void announce_destruction(void *)
{
    std::fputs("the object held at exit was destroyed\n", stderr);
}

/* Exiting unloads nothing, but the holder's own destructor still lets its object go. */
TEST(Ao2GlobalObjDeathTest, HolderReleasesItsObjectWhenTheProcessExits)
{
    // In this style gtest starts the test binary afresh for the child instead of carrying on from
    // a bare fork, which suits a program that may already have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            void *object = ao2_alloc(1, announce_destruction);
            ao2_global_obj_replace_unref(held_at_exit, object);
            ao2_ref(object, -1); /* the holder's reference is the only one left */
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "the object held at exit was destroyed");
    // The statement ran in a child process with memory of its own, so the holder in this process
    // was never filled.
    EXPECT_EQ(nullptr, ao2_global_obj_ref(held_at_exit)) << "the child's object stayed there";
}

// Runs the same calls over each lock option. An object without a lock still answers 0 to lock and
// unlock, so callers need not know how an object was allocated.
TEST_F(Ao2Test, LocksFollowTheObjectsLockOption)
{
    struct Case {
        const char *name;
        unsigned options;
    };
    const Case cases[] = {
        {"mutex", AO2_ALLOC_OPT_LOCK_MUTEX},
        {"rwlock", AO2_ALLOC_OPT_LOCK_RWLOCK},
        {"no lock", AO2_ALLOC_OPT_LOCK_NOLOCK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        void *obj = ao2_alloc_options(8, nullptr, c.options);
        ASSERT_NE(nullptr, obj);
        EXPECT_EQ(0, ao2_wrlock(obj));
        EXPECT_EQ(0, ao2_unlock(obj));
        // Read locks and mutexes may be taken again by the thread that holds them.
        EXPECT_EQ(0, ao2_rdlock(obj));
        // On the mutex object a read lock is the mutex itself, taken twice by one thread, so every
        // lock here needs an unlock of its own.
        EXPECT_EQ(0, ao2_rdlock(obj));
        EXPECT_EQ(0, ao2_unlock(obj));
        EXPECT_EQ(0, ao2_unlock(obj));
        if (c.options == AO2_ALLOC_OPT_LOCK_MUTEX) {
            EXPECT_EQ(0, ao2_lock(obj));
            EXPECT_EQ(0, ao2_lock(obj));
            std::atomic<bool> taken{false};
            // The second thread blocks in ao2_lock until this thread has unlocked twice. The two
            // checks for false cannot fail through timing, because the lock is held the whole
            // while; a flag set early means the lock let two threads in.
            std::thread other([&] {
                ao2_lock(obj);
                taken = true;
                ao2_unlock(obj);
            });
            EXPECT_FALSE(taken);
            ao2_unlock(obj);
            EXPECT_FALSE(taken) << "still held once";
            ao2_unlock(obj);
            // Joining first guarantees that the thread has had its turn before the flag is
            // expected to be true, and that it no longer uses obj when the last reference goes.
            other.join();
            EXPECT_TRUE(taken);
        }
        ao2_ref(obj, -1);
    }
}

// Counts the references one by one: a linked item has two, the test's and the container's.
// Unlinking, or destroying the container, takes away the second and leaves the test's.
TEST_F(Ao2Test, ContainerHoldsOneReferencePerLinkAndReleasesThemWhenDestroyed)
{
    auto items = make_items("item-%d", 3);
    auto c = make_hash(7);
    ASSERT_TRUE(c);
    link_all(c.get(), items);
    EXPECT_EQ(3, ao2_container_count(c.get()));
    EXPECT_EQ(2, ao2_ref_count(items[0].get()));

    ao2_unlink(c.get(), items[0].get());
    EXPECT_EQ(1, ao2_ref_count(items[0].get()));
    EXPECT_EQ(2, ao2_container_count(c.get()));
    ao2_unlink(c.get(), items[0].get()); // not linked any more: nothing happens
    EXPECT_EQ(1, ao2_ref_count(items[0].get()));

    // This drops the only reference to the container, so it is destroyed and gives up its
    // references to the two items still linked.
    c.reset();
    EXPECT_EQ(1, ao2_ref_count(items[1].get()));
    EXPECT_EQ(1, ao2_ref_count(items[2].get()));
    EXPECT_EQ(0, destroyed);
    items.clear();
    EXPECT_EQ(3, destroyed);
}

// Uses the number of compare calls as a measure of how much of the container a search touched,
// next to checking what it found.
TEST_F(Ao2Test, HashSearchesByKeyVisitOneBucketAndPartialKeysScanAll)
{
    // With 640 items the names end at item-639, so the prefix "item-7" fits item-7 and item-70 to
    // item-79, eleven in all, and no item-7xx. Spread over 64 buckets they average ten to a
    // bucket.
    const int n = 640;
    auto items = make_items("item-%d", n);
    auto c = make_hash(64);
    ASSERT_TRUE(c);
    link_all(c.get(), items);

    struct Case {
        const char *name;
        int flags;
        const char *key;
        std::set<std::string> expected;
        bool scans_every_bucket;
    };
    const Case cases[] = {
        {"key", OBJ_SEARCH_KEY, "item-77", {"item-77"}, false},
        {"missing key", OBJ_SEARCH_KEY, "item-9999", {}, false},
        {"partial key",
         OBJ_SEARCH_PARTIAL_KEY | OBJ_MULTIPLE,
         "item-7",
         {"item-7", "item-70", "item-71", "item-72", "item-73", "item-74", "item-75", "item-76",
          "item-77", "item-78", "item-79"},
         true},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Reset per case, so that the calls made by linking or by the previous case are not
        // counted.
        compare_calls = 0;
        void *found = ao2_find(c.get(), tc.key, (enum search_flags)tc.flags);
        std::set<std::string> names;
        // OBJ_MULTIPLE changes what the returned pointer is: a container of matches, and not a
        // single object. Both come with a reference that has to be dropped.
        if (tc.flags & OBJ_MULTIPLE) {
            ContainerRef matches(static_cast<ao2_container *>(found));
            ASSERT_TRUE(matches);
            names = names_in(matches.get());
        } else if (found) {
            names.insert(static_cast<Item *>(found)->name);
            EXPECT_EQ(3, ao2_ref_count(found)) << "test, container and the caller";
            ao2_ref(found, -1);
        }
        EXPECT_EQ(tc.expected, names);
        if (tc.scans_every_bucket) {
            // The hash of a prefix says nothing about the bucket of the full name, so every object
            // has to be compared, 640 calls in this case.
            EXPECT_EQ(n, compare_calls);
        } else {
            // Counts the items that share the key's bucket. This is an upper limit and not an
            // exact figure, because a search for a single object may stop at its first match.
            long in_bucket = 0;
            for (const ItemRef &item : items) {
                in_bucket += item_hash(item.get(), OBJ_SEARCH_OBJECT) % 64 ==
                             item_hash(tc.key, OBJ_SEARCH_KEY) % 64;
            }
            EXPECT_LE(compare_calls, in_bucket);
        }
    }

    // A plain Item on the stack serves as the search argument. It is not a reference-counted
    // object, which is enough here because the callbacks read nothing but its name.
    Item probe{};
    std::snprintf(probe.name, sizeof(probe.name), "item-5");
    ItemRef found(static_cast<Item *>(ao2_find(c.get(), &probe, OBJ_SEARCH_OBJECT)));
    EXPECT_EQ(items[5].get(), found.get());
}

// Each row runs on a fresh list of the values 1 to 5, where 2 and 4 match. OBJ_UNLINK decides
// whether matches leave the list, OBJ_NODATA whether a result comes back, and OBJ_MULTIPLE whether
// the walk goes on after the first match.
TEST_F(Ao2Test, CallbackFlagsDecideWhatIsUnlinkedAndReturned)
{
    enum class Returns { nothing, object, container };
    struct Case {
        const char *name;
        int flags;
        Returns returns;
        int left_in_container;
        int matches_returned; /* objects in the returned container, or 1 for an object */
        int first_even_refs;  /* references on item 2 once the result is released */
    };
    const Case cases[] = {
        {"first match", 0, Returns::object, 5, 1, 2},
        {"first match unlinked", OBJ_UNLINK, Returns::object, 4, 1, 1},
        {"first match unlinked no data", OBJ_UNLINK | OBJ_NODATA, Returns::nothing, 4, 0, 1},
        {"every match", OBJ_MULTIPLE, Returns::container, 5, 2, 2},
        {"every match unlinked", OBJ_MULTIPLE | OBJ_UNLINK, Returns::container, 3, 2, 1},
        {"every match unlinked no data", OBJ_MULTIPLE | OBJ_UNLINK | OBJ_NODATA, Returns::nothing,
         3, 0, 1},
        {"every match visited only", OBJ_MULTIPLE | OBJ_NODATA, Returns::nothing, 5, 0, 2},
    };
    auto match_even = [](void *obj, void *, int) {
        return static_cast<Item *>(obj)->value % 2 == 0 ? CMP_MATCH : 0;
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<ItemRef> items;
        for (int value = 1; value <= 5; ++value) {
            items.push_back(make_item("item", "", value));
        }
        ContainerRef c(ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_MUTEX, 0, nullptr, nullptr));
        link_all(c.get(), items);

        // The plus sign turns the captureless lambda into an ordinary function pointer, which is
        // what the C interface takes.
        void *result = ao2_callback(c.get(), (enum search_flags)tc.flags, +match_even, nullptr);
        EXPECT_EQ(tc.left_in_container, ao2_container_count(c.get()));
        switch (tc.returns) {
        case Returns::nothing:
            EXPECT_EQ(nullptr, result);
            break;
        case Returns::object:
            EXPECT_EQ(items[1].get(), result);
            // The result holds one reference on top of the final count. For a plain first match
            // that is 3 now, from test, list and result, and 2 after the release.
            EXPECT_EQ(tc.first_even_refs + 1, ao2_ref_count(result));
            ao2_ref(result, -1);
            break;
        case Returns::container: {
            // Owned inside this block, so the container of matches and its references are gone
            // before the final count is checked below the switch.
            ContainerRef matches(static_cast<ao2_container *>(result));
            ASSERT_TRUE(matches);
            EXPECT_EQ(tc.matches_returned, ao2_container_count(matches.get()));
            EXPECT_EQ(tc.first_even_refs + 1, ao2_ref_count(items[1].get()));
            break;
        }
        }
        EXPECT_EQ(tc.first_even_refs, ao2_ref_count(items[1].get()));
        EXPECT_EQ(2, ao2_ref_count(items[0].get())) << "odd items stay linked";
    }
}

// Covers three ways to choose objects: a callback that ends the walk early, a match by address,
// and no callback at all, which matches everything.
TEST_F(Ao2Test, CallbackStopsOnCmpStopAndMatchesByAddressOrEverything)
{
    auto items = make_items("item-%d", 6);
    ContainerRef c(ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_RWLOCK, 0, nullptr, nullptr));
    link_all(c.get(), items);

    int visits = 0;
    auto stop_at_three = [](void *obj, void *arg, int) {
        ++*static_cast<int *>(arg);
        return static_cast<Item *>(obj)->value == 3 ? CMP_MATCH | CMP_STOP : 0;
    };
    ContainerRef matches(
        static_cast<ao2_container *>(ao2_callback(c.get(), OBJ_MULTIPLE, +stop_at_three, &visits)));
    ASSERT_TRUE(matches);
    // The walk saw the values 0, 1, 2 and 3 and stopped there. CMP_MATCH given along with CMP_STOP
    // still puts item 3 into the result.
    EXPECT_EQ(4, visits);
    EXPECT_EQ(std::set<std::string>{"item-3"}, names_in(matches.get()));

    EXPECT_EQ(nullptr,
              ao2_callback(c.get(), (enum search_flags)(OBJ_UNLINK | OBJ_NODATA | OBJ_MULTIPLE),
                           ao2_match_by_addr, items[4].get()));
    EXPECT_EQ(5, ao2_container_count(c.get()));
    EXPECT_EQ(1, ao2_ref_count(items[4].get()));

    EXPECT_EQ(nullptr,
              ao2_callback(c.get(), (enum search_flags)(OBJ_UNLINK | OBJ_NODATA | OBJ_MULTIPLE),
                           nullptr, nullptr));
    EXPECT_EQ(0, ao2_container_count(c.get()));
    EXPECT_EQ(2, ao2_ref_count(items[3].get())) << "the test and the matches container";
}

// Changes the list from within its own traversal, which takes the list's mutex again on the thread
// that is walking it. Value 0 removes 0 and 1, value 2 removes 2 and 3, and so on up to 8, after
// which the late object is reached.
TEST_F(Ao2Test, CallbackMayUnlinkAndLinkInItsOwnContainer)
{
    auto items = make_items("item-%d", 10);
    ContainerRef c(ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_MUTEX, 0, nullptr, nullptr));
    link_all(c.get(), items);

    // Each visit unlinks the visited object and the next one; the first also links a late
    // object owned by the container alone.
    struct Context {
        ao2_container *c;
        std::vector<ItemRef> *items;
        std::vector<int> visited;
        std::vector<int> refs_after_unlink;
    } context{c.get(), &items, {}, {}};
    auto unlink_self_and_next = [](void *obj, void *arg, int) {
        auto *ctx = static_cast<Context *>(arg);
        int value = static_cast<Item *>(obj)->value;
        ctx->visited.push_back(value);
        ao2_unlink(ctx->c, obj);
        // Read after the unlink, so the container's reference is already gone. The numbered items
        // show 2, for the test and the traversal; the late one shows 1, for the traversal alone.
        ctx->refs_after_unlink.push_back(ao2_ref_count(obj));
        // The late object has the value 100, beyond the ten items, so this check keeps it from
        // indexing past the end of the vector.
        if (value + 1 < static_cast<int>(ctx->items->size())) {
            ao2_unlink(ctx->c, (*ctx->items)[value + 1].get());
        }
        if (value == 0) {
            // The local reference ends with this block, which leaves the container as the sole
            // owner until the late object is visited and unlinked.
            ItemRef late = make_item("late", "", 100);
            ao2_link(ctx->c, late.get());
        }
        return 0;
    };
    ao2_callback(c.get(), (enum search_flags)(OBJ_NODATA | OBJ_MULTIPLE), +unlink_self_and_next,
                 &context);

    EXPECT_EQ((std::vector<int>{0, 2, 4, 6, 8, 100}), context.visited) << "late object last";
    EXPECT_EQ((std::vector<int>{2, 2, 2, 2, 2, 1}), context.refs_after_unlink)
        << "an object stays alive while the traversal stands on it";
    EXPECT_EQ(0, ao2_container_count(c.get()));
    EXPECT_EQ(1, destroyed) << "the late object, once the traversal was done";
    EXPECT_EQ(1, ao2_ref_count(items[1].get()));
}

// Links tags one at a time and checks three things per row: which links were accepted, the order
// afterwards, and the references each object ended up with.
TEST_F(Ao2Test, ListOrderAndDupOptions)
{
    struct Case {
        const char *name;
        unsigned options;
        ao2_sort_fn *sort_fn;
        const char *links;    /* tags linked in turn; the name is the first letter; a repeated
                                 tag links the same object again */
        const char *accepted; /* link result per tag */
        const char *order;    /* tags in container order afterwards */
    };
    const unsigned begin = AO2_CONTAINER_ALLOC_OPT_INSERT_BEGIN;
    const Case cases[] = {
        {"unsorted appends", 0, nullptr, "c1 a1 b1", "111", "c1 a1 b1"},
        {"unsorted inserts at begin", begin, nullptr, "c1 a1 b1", "111", "b1 a1 c1"},
        {"sorted keeps equals in link order", 0, item_sort, "c1 a1 b1 a2", "1111", "a1 a2 b1 c1"},
        {"sorted with begin puts the newest equal first", begin, item_sort, "c1 a1 b1 a2", "1111",
         "a2 a1 b1 c1"},
        {"dups allowed takes the same object twice", 0, item_sort, "a1 a1", "11", "a1 a1"},
        {"dups reject refuses an equal object", AO2_CONTAINER_ALLOC_OPT_DUPS_REJECT, item_sort,
         "a1 b1 a2", "110", "a1 b1"},
        {"dups reject uses the compare without sort", AO2_CONTAINER_ALLOC_OPT_DUPS_REJECT, nullptr,
         "a1 b1 a2", "110", "a1 b1"},
        {"dups object reject refuses only the same object", AO2_CONTAINER_ALLOC_OPT_DUPS_OBJ_REJECT,
         item_sort, "a1 a2 a1", "110", "a1 a2"},
        {"dups replace swaps in the equal object", AO2_CONTAINER_ALLOC_OPT_DUPS_REPLACE, item_sort,
         "b1 a1 c1 a2", "1111", "a2 b1 c1"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        ContainerRef c(ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_MUTEX, tc.options, tc.sort_fn,
                                                item_compare));
        ASSERT_TRUE(c);
        std::vector<std::pair<std::string, ItemRef>> made;
        std::string accepted;
        std::istringstream links(tc.links);
        for (std::string tag; links >> tag;) {
            Item *item = nullptr;
            for (auto &entry : made) {
                // Reuses the object made earlier for the same tag. In "a1 a2 a1" the third link is
                // therefore the very same object as the first, while a2 is another object with the
                // equal name "a".
                item = entry.first == tag ? entry.second.get() : item;
            }
            if (!item) {
                made.emplace_back(tag, make_item(tag.substr(0, 1).c_str(), tag.c_str()));
                item = made.back().second.get();
            }
            accepted += ao2_link(c.get(), item) ? '1' : '0';
        }
        EXPECT_EQ(tc.accepted, accepted);
        std::string order = tags_in_order(c.get());
        EXPECT_EQ(tc.order, order);
        for (auto &entry : made) {
            int occurrences = 0;
            std::istringstream in(order);
            for (std::string tag; in >> tag;) {
                occurrences += tag == entry.first;
            }
            // One reference belongs to the test and one to each place in the list. An a1 linked
            // twice has 3, and an a1 that was refused or replaced is back at 1.
            EXPECT_EQ(1 + occurrences, ao2_ref_count(entry.second.get())) << entry.first;
        }
    }
}

// The container has no compare function, so finding and matching rest on item_sort alone. The
// zero-padded names make text order the same as number order.
TEST_F(Ao2Test, SortedContainerSearchesThroughItsSortFunction)
{
    auto items = make_items("item-%03d", 200);
    ContainerRef c(ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_MUTEX, 0, item_sort, nullptr));
    // Linked from last to first, so the ascending order must come from the sort function and not
    // from the order of linking.
    for (int i = 199; i >= 0; --i) {
        ASSERT_EQ(1, ao2_link(c.get(), items[i].get()));
    }

    // Linking called the sort function many times, so the count starts again just before the
    // search. A walk from the front would need 43 calls to reach item-042, well over the limit of
    // 30.
    sort_calls = 0;
    ItemRef found(static_cast<Item *>(ao2_find(c.get(), "item-042", OBJ_SEARCH_KEY)));
    EXPECT_EQ(items[42].get(), found.get()) << "no compare function: the sort picks the match";
    EXPECT_LT(sort_calls, 30) << "ordered look-up, not a walk of the list";

    ContainerRef matches(static_cast<ao2_container *>(
        ao2_find(c.get(), "item-04", (enum search_flags)(OBJ_SEARCH_PARTIAL_KEY | OBJ_MULTIPLE))));
    ASSERT_TRUE(matches);
    // The prefix covers item-040 to item-049.
    EXPECT_EQ(10, ao2_container_count(matches.get()));
    EXPECT_EQ(nullptr, ao2_find(c.get(), "item-999", OBJ_SEARCH_KEY));

    // The matches are gathered while walking backwards, so item-199 enters the result first and
    // item-190 last. The cast is needed because ao2_callback takes a non-const argument.
    ContainerRef descending(static_cast<ao2_container *>(ao2_callback(
        c.get(), (enum search_flags)(OBJ_MULTIPLE | OBJ_ORDER_DESCENDING | OBJ_SEARCH_PARTIAL_KEY),
        nullptr, const_cast<char *>("item-19"))));
    ASSERT_TRUE(descending);
    // No flags and no callback return the first object of the container, with a reference that
    // ItemRef drops.
    ItemRef first(static_cast<Item *>(
        ao2_callback(descending.get(), (enum search_flags)0, nullptr, nullptr)));
    EXPECT_STREQ("item-199", first->name);
}

// The list is kept alive by the iterator alone while items are unlinked behind and ahead of it.
// Unlinking item 0, already handed out, changes nothing in the sequence, while item 3 drops out of
// it.
TEST_F(Ao2Test, IteratorSkipsObjectsUnlinkedMeanwhileAndKeepsItsContainer)
{
    auto items = make_items("item-%d", 6);
    ContainerRef c(ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_MUTEX, 0, nullptr, nullptr));
    link_all(c.get(), items);

    ao2_iterator iter = ao2_iterator_init(c.get(), 0);
    // release() gives up ownership without touching the count, so the explicit unref after it is
    // what drops the test's reference. The bare handle stays usable until the iterator is
    // destroyed.
    ao2_container *handle = c.release(); // the iterator's reference keeps it alive
    ao2_ref(handle, -1);

    std::vector<int> seen;
    while (auto *item = static_cast<Item *>(ao2_iterator_next(&iter))) {
        seen.push_back(item->value);
        if (item->value == 1) {
            ao2_unlink(handle, items[0].get()); // handed out already
            ao2_unlink(handle, items[3].get()); // not reached yet
        }
        ao2_ref(item, -1);
    }
    ao2_iterator_destroy(&iter);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 4, 5}), seen);
    EXPECT_EQ(1, ao2_ref_count(items[2].get())) << "container gone with the iterator";
}

// An unlinking iterator removes each object as it hands it out. The container's reference is gone
// by then, which is why the count is 2 and not 3.
TEST_F(Ao2Test, UnlinkingIteratorEmptiesTheContainer)
{
    auto items = make_items("item-%d", 4);
    auto c = make_hash(3);
    link_all(c.get(), items);

    ao2_iterator iter = ao2_iterator_init(c.get(), AO2_ITERATOR_UNLINK);
    int handed_out = 0;
    while (auto *item = static_cast<Item *>(ao2_iterator_next(&iter))) {
        EXPECT_EQ(2, ao2_ref_count(item)) << "the test's and the caller's";
        ++handed_out;
        ao2_ref(item, -1);
    }
    ao2_iterator_destroy(&iter);
    ao2_iterator_destroy(&iter); // a second destroy is harmless
    EXPECT_EQ(4, handed_out);
    EXPECT_EQ(0, ao2_container_count(c.get()));
}

// One thread unlinks from the tail while this one iterates from the head, so they meet somewhere
// in between. How many items are seen depends on timing and is not checked; only strictly rising
// values are required, which also rules out repeats.
TEST_F(Ao2Test, IteratorRunsWhileAnotherThreadUnlinks)
{
    auto items = make_items("item-%d", 2000);
    ContainerRef c(ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_RWLOCK, 0, nullptr, nullptr));
    link_all(c.get(), items);

    ao2_iterator iter = ao2_iterator_init(c.get(), 0);
    std::thread unlinker([&] {
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            ao2_unlink(c.get(), it->get());
        }
    });
    int last = -1;
    while (auto *item = static_cast<Item *>(ao2_iterator_next(&iter))) {
        EXPECT_GT(item->value, last) << "in link order";
        last = item->value;
        ao2_ref(item, -1);
    }
    // The unlinker has to finish before the count is read, as it may still be removing items when
    // the iterator reaches the end.
    unlinker.join();
    ao2_iterator_destroy(&iter);
    EXPECT_EQ(0, ao2_container_count(c.get()));
}

// Eight threads share one container, but each links and unlinks only its own 40 items. What a
// thread linked must therefore be found again whatever the others do, and any miss is a real
// failure.
TEST_F(Ao2Test, ManyThreadsLinkFindAndUnlinkConsistently)
{
    struct Case {
        const char *name;
        unsigned lock;
    };
    const Case cases[] = {{"mutex", AO2_ALLOC_OPT_LOCK_MUTEX},
                          {"rwlock", AO2_ALLOC_OPT_LOCK_RWLOCK}};
    const int threads = 8;
    const int per_thread = 40;
    const int rounds = 60;
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = make_hash(31, tc.lock);
        std::vector<std::vector<ItemRef>> owned(threads);
        for (int t = 0; t < threads; ++t) {
            char format[24];
            // Builds a format for make_items in two steps: the doubled percent sign survives as a
            // single one, so thread 3 gets "t3-%d" and its items are named t3-0 to t3-39.
            std::snprintf(format, sizeof(format), "t%d-%%d", t);
            owned[t] = make_items(format, per_thread);
        }
        std::atomic<int> failures{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int round = 0; round < rounds; ++round) {
                    for (const ItemRef &item : owned[t]) {
                        failures += ao2_link(c.get(), item.get()) != 1;
                    }
                    for (const ItemRef &item : owned[t]) {
                        void *found = ao2_find(c.get(), item->name, OBJ_SEARCH_KEY);
                        failures += found != item.get();
                        ao2_cleanup(found);
                    }
                    // In rounds 0, 10 and so on up to 50 each thread also walks the whole
                    // container, both ways, while the others change it. The objects met may belong
                    // to any thread, so nothing is asserted about them.
                    if (round % 10 == 0) {
                        ao2_callback(c.get(), (enum search_flags)(OBJ_MULTIPLE | OBJ_NODATA),
                                     nullptr, nullptr);
                        ao2_iterator iter = ao2_iterator_init(c.get(), 0);
                        while (void *obj = ao2_iterator_next(&iter)) {
                            ao2_ref(obj, -1);
                        }
                        ao2_iterator_destroy(&iter);
                    }
                    for (size_t i = 0; i < owned[t].size(); ++i) {
                        Item *item = owned[t][i].get();
                        // Odd items are unlinked by address and even ones by key. The search that
                        // unlinks returns the object with a reference, which is dropped after the
                        // check.
                        if (i % 2) {
                            ao2_unlink(c.get(), item);
                        } else {
                            void *gone = ao2_find(c.get(), item->name,
                                                  (enum search_flags)(OBJ_SEARCH_KEY | OBJ_UNLINK));
                            failures += gone != item;
                            ao2_cleanup(gone);
                        }
                    }
                }
            });
        }
        for (std::thread &worker : workers) {
            worker.join();
        }
        EXPECT_EQ(0, failures);
        EXPECT_EQ(0, ao2_container_count(c.get()));
        // With all workers joined and the container empty, a count other than 1 would mean that
        // some link, search or traversal lost or kept a reference.
        for (const auto &items : owned) {
            for (const ItemRef &item : items) {
                EXPECT_EQ(1, ao2_ref_count(item.get()));
            }
        }
    }
}

// Makes the allocation with the given number, counted from the call, fail once. The fixture's
// totals then check that whatever was built before the failure has been given back.
TEST_F(Ao2Test, FailedAllocationsLeaveNothingBehind)
{
    pbx_test_fail_allocation(1);
    EXPECT_EQ(nullptr, ao2_alloc(16, item_destructor));
    // Confirms that the injected failure was really reached, so that the null result came from it.
    EXPECT_TRUE(pbx_test_allocation_failed());
    pbx_test_fail_allocation(1);
    EXPECT_EQ(nullptr, ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_MUTEX, 0, nullptr, nullptr));

    auto items = make_items("item-%d", 2);
    auto c = make_hash(5);
    pbx_test_fail_allocation(1);
    EXPECT_EQ(0, ao2_link(c.get(), items[0].get())) << "its node could not be made";
    EXPECT_EQ(1, ao2_ref_count(items[0].get()));
    EXPECT_EQ(0, ao2_container_count(c.get()));
    link_all(c.get(), items);

    // A search that gathers matches fails as a whole: its result or a node in it is missing.
    for (long k : {1, 2, 3}) {
        // For two items the first allocation is the result container and the next two are its
        // nodes. With 1, 2 or 3 failing the caller gets null each time, and the source container
        // keeps both items.
        SCOPED_TRACE(k);
        pbx_test_fail_allocation(k);
        EXPECT_EQ(nullptr, ao2_callback(c.get(), OBJ_MULTIPLE, nullptr, nullptr));
        EXPECT_EQ(2, ao2_container_count(c.get()));
    }

    // An unlinking one stops where memory ran out and hands over what it moved.
    pbx_test_fail_allocation(3);
    // The third allocation is the node for the second match. The first item has already moved by
    // then and the second stays linked, which gives one object on each side.
    ContainerRef moved(static_cast<ao2_container *>(
        ao2_callback(c.get(), (enum search_flags)(OBJ_MULTIPLE | OBJ_UNLINK), nullptr, nullptr)));
    ASSERT_TRUE(moved);
    EXPECT_EQ(1, ao2_container_count(moved.get()));
    EXPECT_EQ(1, ao2_container_count(c.get()));
    for (const ItemRef &item : items) {
        EXPECT_EQ(2, ao2_ref_count(item.get())) << "in exactly one of the two";
    }
}

} // namespace
