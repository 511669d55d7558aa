/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Scheduling contexts: entries by id, a queue by due time, and an optional thread that runs the
 * entries as they fall due. A callback runs without the context's lock held, so it may add or
 * delete entries; deleting an entry whose callback runs on another thread waits for it.
 */
#include "asterisk.h"

#include "internal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>

extern "C" {
#include "asterisk/sched.h"
#include "pbx/testing.h"
}

namespace
{

/* Contexts created and not yet destroyed. */
std::atomic<long> live_contexts{0};

using clock_type = std::chrono::steady_clock;

// Holds all that run_one needs after the lock is gone: it copies the record out of the map before
// the callback starts. The due time is also the key of the matching pair in the queue, so the two
// have to be set together.
struct entry {
    clock_type::time_point due;
    int delay_ms;
    bool variable;
    ast_sched_cb callback;
    const void *data;
};

} // namespace

struct ast_sched_context {
    std::mutex lock;
    std::condition_variable changed;
    std::map<int, entry> entries; /* queued, by id; a running one is not here */
    // One pair for each member of entries. It is a multimap because several ids can fall due at
    // the same instant, and pairs with equal times keep the order in which they were put in.
    std::multimap<clock_type::time_point, int> queue;
    int next_id = 1;
    std::thread thread;
    bool stopping = false;
    int running = -1; /* the id whose callback runs, or -1 */
    std::thread::id running_on;
    bool running_deleted = false; /* deleted while it ran: it does not run again */
};

namespace
{

int add(ast_sched_context *con, int when, ast_sched_cb callback, const void *data, bool variable)
{
    if (!con || !callback || pbx::allocation_should_fail()) {
        return -1;
    }
    try {
        std::lock_guard<std::mutex> guard(con->lock);
        int id = con->next_id++;
        if (con->next_id <= 0) {
            con->next_id = 1;
        }
        // A negative delay counts as due now, while the number as given is kept in delay_ms and
        // clamped again when the entry repeats.
        entry e{clock_type::now() + std::chrono::milliseconds(when < 0 ? 0 : when), when, variable,
                callback, data};
        con->entries.emplace(id, e);
        con->queue.emplace(e.due, id);
        // The thread may be sleeping until a later time than this one: with an entry due in 5000
        // ms queued, one added for 100 ms has to cut that sleep short.
        con->changed.notify_all();
        return id;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

void unqueue(ast_sched_context *con, int id, clock_type::time_point due)
{
    // The time narrows the search and the id decides. Erasing by time alone would also drop other
    // entries due at the same instant.
    auto range = con->queue.equal_range(due);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == id) {
            con->queue.erase(it);
            return;
        }
    }
}

/* Runs the first entry due by \a until, if any; caller holds the lock (released while it runs). */
bool run_one(ast_sched_context *con, std::unique_lock<std::mutex> &guard,
             clock_type::time_point until)
{
    if (con->queue.empty() || con->queue.begin()->first > until) {
        return false;
    }
    int id = con->queue.begin()->second;
    con->queue.erase(con->queue.begin());
    auto found = con->entries.find(id);
    entry e = found->second;
    // The entry leaves both containers before its callback runs. From here until it is queued
    // again, ast_sched_del can find it only through running, and ast_sched_when answers -1 for it.
    con->entries.erase(found);
    con->running = id;
    con->running_on = std::this_thread::get_id();
    con->running_deleted = false;
    guard.unlock();
    int again = e.callback(e.data);
    guard.lock();
    // A nonzero result queues the entry again under its old id. Added with 1000 and returning 250,
    // a variable entry runs again in 250 ms and a fixed one in 1000 ms. The delay counts from the
    // end of the callback, so a slow callback pushes later runs back.
    if (again && !con->running_deleted && !con->stopping) {
        e.delay_ms = e.variable ? again : e.delay_ms;
        e.due = clock_type::now() + std::chrono::milliseconds(e.delay_ms < 0 ? 0 : e.delay_ms);
        try {
            con->entries.emplace(id, e);
            con->queue.emplace(e.due, id);
        } catch (const std::bad_alloc &) {
            con->entries.erase(id);
        }
    }
    con->running = -1;
    // Wakes both a thread waiting in ast_sched_del for this callback to end and the context's own
    // thread, whose next due time may have changed.
    con->changed.notify_all();
    return true;
}

void thread_loop(ast_sched_context *con)
{
    std::unique_lock<std::mutex> guard(con->lock);
    while (!con->stopping) {
        if (run_one(con, guard, clock_type::now())) {
            continue;
        }
        if (con->queue.empty()) {
            con->changed.wait(guard);
        } else {
            /* A copy: the entry may be deleted while the thread waits. */
            const clock_type::time_point due = con->queue.begin()->first;
            con->changed.wait_until(guard, due);
        }
    }
}

} // namespace

extern "C" {

struct ast_sched_context *ast_sched_context_create(void)
{
    if (pbx::allocation_should_fail()) {
        return nullptr;
    }
    ast_sched_context *con = new (std::nothrow) ast_sched_context;
    if (con) {
        live_contexts.fetch_add(1, std::memory_order_relaxed);
    }
    return con;
}

void ast_sched_context_destroy(struct ast_sched_context *con)
{
    if (!con) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(con->lock);
        // Set under the lock, so the thread cannot miss it between testing the flag and starting
        // to wait. Entries still queued are dropped without being run.
        con->stopping = true;
        con->changed.notify_all();
    }
    // The thread uses the lock and the queue up to its last step, so it has to end before the
    // delete. Its own callbacks must therefore not destroy the context, as a thread cannot join
    // itself.
    if (con->thread.joinable()) {
        con->thread.join();
    }
    delete con;
    live_contexts.fetch_sub(1, std::memory_order_relaxed);
}

int ast_sched_start_thread(struct ast_sched_context *con)
{
    if (!con || pbx::allocation_should_fail()) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(con->lock);
    // A second call finds the thread there and succeeds without starting another.
    if (con->thread.joinable()) {
        return 0;
    }
    try {
        con->thread = std::thread(thread_loop, con);
    } catch (...) {
        return -1;
    }
    return 0;
}

int ast_sched_add(struct ast_sched_context *con, int when, ast_sched_cb callback, const void *data)
{
    return add(con, when, callback, data, false);
}

int ast_sched_add_variable(struct ast_sched_context *con, int when, ast_sched_cb callback,
                           const void *data, int variable)
{
    return add(con, when, callback, data, variable != 0);
}

int ast_sched_del(struct ast_sched_context *con, int id)
{
    if (!con || id <= 0) {
        return -1;
    }
    std::unique_lock<std::mutex> guard(con->lock);
    auto found = con->entries.find(id);
    if (found != con->entries.end()) {
        unqueue(con, id, found->second.due);
        con->entries.erase(found);
        return 0;
    }
    if (con->running != id) {
        return -1;
    }
    con->running_deleted = true;
    // A callback that deletes its own entry cannot wait for itself to end; the flag alone then
    // keeps the entry from being queued again.
    if (con->running_on != std::this_thread::get_id()) {
        con->changed.wait(guard, [&] { return con->running != id; });
    }
    return 0;
}

long ast_sched_when(struct ast_sched_context *con, int id)
{
    if (!con) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(con->lock);
    auto found = con->entries.find(id);
    if (found == con->entries.end()) {
        return -1;
    }
    // Whole seconds, rounded towards zero: 1900 ms left gives 1 and 900 ms gives 0, the same as an
    // overdue entry.
    auto left =
        std::chrono::duration_cast<std::chrono::seconds>(found->second.due - clock_type::now());
    return left.count() < 0 ? 0 : static_cast<long>(left.count());
}

int ast_sched_wait(struct ast_sched_context *con)
{
    if (!con) {
        return -1;
    }
    std::lock_guard<std::mutex> guard(con->lock);
    if (con->queue.empty()) {
        return -1;
    }
    // Milliseconds until the first entry is due, 0 when it is overdue; the -1 above means that
    // nothing is queued.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(con->queue.begin()->first -
                                                                      clock_type::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

int ast_sched_runq(struct ast_sched_context *con)
{
    if (!con) {
        return 0;
    }
    std::unique_lock<std::mutex> guard(con->lock);
    /* What is due now: an entry that runs again at once waits for the next call. */
    const clock_type::time_point now = clock_type::now();
    int ran = 0;
    while (run_one(con, guard, now)) {
        ++ran;
    }
    return ran;
}

long pbx_test_live_sched_contexts(void)
{
    return live_contexts.load(std::memory_order_relaxed);
}

} // extern "C"
