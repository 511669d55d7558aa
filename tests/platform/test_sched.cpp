/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Scheduling contexts: delays, callbacks that run again, deletion (also of a callback that is
 * running), the scheduler thread, the destruction of a context with entries left, and the count
 * of live contexts that tests read.
 */
#include "asterisk.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_host.h"

extern "C" {
#include "asterisk/sched.h"
#include "pbx/testing.h"
}

namespace
{

using namespace std::chrono_literals;

// The state one entry works on. The scheduler thread may raise runs while the test thread polls
// it, so runs is atomic. The plain member again has to be set before the entry is added, as the
// first case loop does.
struct Counter {
    std::atomic<int> runs{0};
    int again = 0; /*!< what the callback returns */
};

// The scheduler hands data back as a pointer to const, so the cast takes that off to count the
// run. The counter is a local of the test and has to outlive its entry.
int count_run(const void *data)
{
    auto *counter = static_cast<Counter *>(const_cast<void *>(data));
    ++counter->runs;
    return counter->again;
}

TEST(Sched, DueEntriesRunOnceOrAgainAsTheirCallbackSays)
{
    struct Case {
        const char *name;
        int again;
        int runs_after_three_rounds;
    };
    // With 0 returned the entry runs in the first round and is gone, so three rounds give 1 run
    // and the deletion finds nothing (-1). With 1 returned it is queued again with a delay of 0,
    // runs once in each round for 3 runs, and is still there to delete (0).
    const Case cases[] = {{"ends", 0, 1}, {"runs_again", 1, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct ast_sched_context *con = ast_sched_context_create();
        ASSERT_NE(con, nullptr);
        Counter counter;
        counter.again = c.again;
        int id = ast_sched_add(con, 0, count_run, &counter);
        ASSERT_GT(id, 0);
        for (int round = 0; round < 3; ++round) {
            ast_sched_runq(con);
        }
        EXPECT_EQ(counter.runs, c.runs_after_three_rounds);
        EXPECT_EQ(ast_sched_del(con, id), c.again ? 0 : -1);
        ast_sched_context_destroy(con);
    }
}

TEST(Sched, EntryNotDueYetDoesNotRunAndCanBeDeleted)
{
    struct ast_sched_context *con = ast_sched_context_create();
    Counter counter;
    int id = ast_sched_add(con, 3600 * 1000, count_run, &counter);
    EXPECT_EQ(ast_sched_runq(con), 0);
    // The delay is given in milliseconds but told back in seconds: 3600 * 1000 ms is 3600 s, and
    // 3590 leaves ten seconds for a slow machine.
    EXPECT_GE(ast_sched_when(con, id), 3590);
    EXPECT_GT(ast_sched_wait(con), 0);
    EXPECT_EQ(ast_sched_del(con, id), 0);
    EXPECT_EQ(ast_sched_when(con, id), -1);
    EXPECT_EQ(ast_sched_del(con, id), -1);
    EXPECT_EQ(ast_sched_wait(con), -1);
    EXPECT_EQ(counter.runs, 0);
    ast_sched_context_destroy(con);
}

/* A callback that blocks until the test lets it go, telling when it has started and ended. */
struct Blocking {
    // The mutex guards started and release, which go with the condition variable. The other two
    // are atomic because the test reads them without the lock.
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool release = false;
    std::atomic<bool> finished{false};
    std::atomic<int> runs{0};
};

int block_run(const void *data)
{
    auto *blocking = static_cast<Blocking *>(const_cast<void *>(data));
    ++blocking->runs;
    std::unique_lock<std::mutex> guard(blocking->lock);
    blocking->started = true;
    blocking->changed.notify_all();
    // Waiting gives the mutex up, which lets the test take it to set release. The predicate covers
    // a release set before the wait begins and wake-ups without a cause.
    blocking->changed.wait(guard, [&] { return blocking->release; });
    blocking->finished = true;
    return 1; /* would run again, but it is deleted */
}

TEST(Sched, DeletingAnEntryThatRunsReturnsOnceItsCallbackHasAndItDoesNotRunAgain)
{
    struct ast_sched_context *con = ast_sched_context_create();
    Blocking blocking;
    int id = ast_sched_add(con, 0, block_run, &blocking);
    /* The queue is run on a thread of its own, once: the entry runs once at most. */
    std::thread runner([&] { ast_sched_runq(con); });
    {
        std::unique_lock<std::mutex> guard(blocking.lock);
        // Deleting before the callback is known to be inside would test an entry that is merely
        // queued, which is another case.
        ASSERT_TRUE(blocking.changed.wait_for(guard, 30s, [&] { return blocking.started; }));
    }
    std::atomic<bool> finished_when_deleted{false};
    // The deletion is expected to block until the callback ends, so it needs its own thread: the
    // test thread must stay free to set release. The flag is copied straight after the deletion
    // returns, so it tells whether the callback had ended by then.
    std::thread deleter([&] {
        EXPECT_EQ(ast_sched_del(con, id), 0);
        finished_when_deleted = blocking.finished.load();
    });
    {
        std::lock_guard<std::mutex> guard(blocking.lock);
        blocking.release = true;
        blocking.changed.notify_all();
    }
    deleter.join();
    runner.join();
    EXPECT_TRUE(finished_when_deleted) << "the deletion waited for the running callback";
    EXPECT_EQ(ast_sched_when(con, id), -1) << "not queued again";
    EXPECT_EQ(ast_sched_runq(con), 0);
    EXPECT_EQ(blocking.runs, 1);
    ast_sched_context_destroy(con);
}

TEST(Sched, ThreadRunsDueEntriesAndDestroyDropsTheRest)
{
    struct ast_sched_context *con = ast_sched_context_create();
    ASSERT_EQ(ast_sched_start_thread(con), 0);
    Counter soon;
    Counter never;
    ASSERT_GT(ast_sched_add(con, 1, count_run, &soon), 0);
    ASSERT_GT(ast_sched_add(con, 3600 * 1000, count_run, &never), 0);
    // One entry is due after 1 ms, the other after an hour, so seeing the first run shows the
    // thread at work while the second is still queued.
    EXPECT_TRUE(pbxtest::TestHost::wait_for([&] { return soon.runs == 1; }));
    ast_sched_context_destroy(con);
    EXPECT_EQ(never.runs, 0);
}

TEST(Sched, LiveContextCountFollowsCreationAndDestructionOnly)
{
    // Counts are compared with this starting value, since contexts made elsewhere in the process
    // may be alive.
    const long before = pbx_test_live_sched_contexts();
    struct ast_sched_context *idle = ast_sched_context_create();
    struct ast_sched_context *threaded = ast_sched_context_create();
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(threaded, nullptr);
    EXPECT_EQ(pbx_test_live_sched_contexts(), before + 2);
    ASSERT_EQ(ast_sched_start_thread(threaded), 0);
    Counter counter;
    ASSERT_GT(ast_sched_add(threaded, 3600 * 1000, count_run, &counter), 0);
    EXPECT_EQ(pbx_test_live_sched_contexts(), before + 2) << "a thread or an entry is no context";

    // Makes the next allocation fail, so that the creation has to give up; 0 switches the
    // injection off again.
    pbx_test_fail_allocation(1);
    EXPECT_EQ(ast_sched_context_create(), nullptr);
    pbx_test_fail_allocation(0);
    EXPECT_EQ(pbx_test_live_sched_contexts(), before + 2) << "a creation that failed";

    ast_sched_context_destroy(nullptr);
    ast_sched_context_destroy(threaded);
    EXPECT_EQ(pbx_test_live_sched_contexts(), before + 1);
    ast_sched_context_destroy(idle);
    EXPECT_EQ(pbx_test_live_sched_contexts(), before);
}

TEST(Sched, ConcurrentCreationsAndDestructionsLeaveTheLiveCountExact)
{
    constexpr int threads = 8;
    constexpr int per_thread = 200;
    const long before = pbx_test_live_sched_contexts();
    std::atomic<int> ready{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            ++ready;
            // Spinning until all 8 threads have arrived makes their creations and destructions
            // overlap as much as possible.
            while (ready < threads) {
                std::this_thread::yield(); /* every thread at the start line first */
            }
            std::vector<struct ast_sched_context *> made;
            for (int i = 0; i < per_thread; ++i) {
                struct ast_sched_context *con = ast_sched_context_create();
                if (!con) {
                    ++failures;
                    continue;
                }
                made.push_back(con);
                // Contexts with an odd i go at once and the 100 with an even i stay to the end, so
                // creations and destructions mix while the count is well above its start.
                if (i % 2) {
                    ast_sched_context_destroy(made.back());
                    made.pop_back();
                }
            }
            for (struct ast_sched_context *con : made) {
                ast_sched_context_destroy(con);
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(pbx_test_live_sched_contexts(), before);
}

} // namespace
