/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Locks as the PBX gives them: read-write locks prefer readers (a new reader gets in while a
 * writer waits, so a stream of readers can keep a writer waiting), mutexes are recursive, and
 * condition variables wait on a platform mutex. Static locks are ready without initialisation.
 */
#include "asterisk.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_host.h"

extern "C" {
#include "asterisk/lock.h"
}

namespace
{

AST_RWLOCK_DEFINE_STATIC(static_rwlock);
AST_MUTEX_DEFINE_STATIC(static_mutex);

/*
 * What thread \a tid is blocked in, from /proc: true while it waits in a futex call on a word
 * inside the \a size bytes at \a object. A thread that waits for a lock sleeps so; one that is
 * about to, or runs, does not.
 */
bool waits_on(pid_t tid, const void *object, size_t size)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    std::string first_argument;
    if (!(in >> number >> first_argument)) {
        return false;
    }
    bool futex = number == SYS_futex;
#ifdef SYS_futex_time64
    futex = futex || number == SYS_futex_time64;
#endif
    auto address = static_cast<uintptr_t>(std::strtoull(first_argument.c_str(), nullptr, 16));
    auto begin = reinterpret_cast<uintptr_t>(object);
    return futex && address >= begin && address < begin + size;
}

bool can_watch_threads()
{
    std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/syscall");
    long number = -1;
    return static_cast<bool>(in >> number);
}

/* Whether another thread gets a read lock at once, without waiting. */
bool new_reader_gets_in(ast_rwlock_t *lock)
{
    bool got_in = false;
    std::thread reader([&] {
        got_in = pthread_rwlock_tryrdlock(lock) == 0;
        if (got_in) {
            ast_rwlock_unlock(lock);
        }
    });
    reader.join();
    return got_in;
}

/* Whether another thread gets the mutex at once, without waiting. */
bool other_thread_gets(ast_mutex_t *mutex)
{
    int result = -1;
    std::thread other([&] {
        result = ast_mutex_trylock(mutex);
        if (result == 0) {
            ast_mutex_unlock(mutex);
        }
    });
    other.join();
    return result == 0;
}

TEST(RwlockTest, NewReaderGetsInWhileAWriterWaitsBehindAReader)
{
    if (!can_watch_threads()) {
        GTEST_SKIP() << "/proc/self/task/*/syscall cannot be read here";
    }
    ast_rwlock_t initialised;
    ASSERT_EQ(ast_rwlock_init(&initialised), 0);
    struct Case {
        const char *name;
        ast_rwlock_t *lock;
    };
    const Case cases[] = {
        {"ast_rwlock_init", &initialised},
        {"AST_RWLOCK_DEFINE_STATIC", &static_rwlock},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ast_rwlock_rdlock(c.lock), 0); /* the reader that holds the lock */

        std::atomic<pid_t> writer_tid{0};
        std::atomic<bool> writer_holds{false};
        std::thread writer([&] {
            writer_tid = gettid();
            ast_rwlock_wrlock(c.lock);
            writer_holds = true;
            ast_rwlock_unlock(c.lock);
        });
        ASSERT_TRUE(pbxtest::TestHost::wait_for([&] {
            return writer_tid != 0 && waits_on(writer_tid, c.lock, sizeof(*c.lock));
        })) << "the writer never waited for the lock";

        EXPECT_TRUE(new_reader_gets_in(c.lock)) << "readers come first, a waiting writer or not";
        EXPECT_FALSE(writer_holds) << "the writer waits for every reader";

        ASSERT_EQ(ast_rwlock_unlock(c.lock), 0);
        writer.join();
        EXPECT_TRUE(writer_holds);
    }
    EXPECT_EQ(ast_rwlock_destroy(&initialised), 0);
}

TEST(MutexTest, HolderLocksAgainAndOthersWaitUntilEveryLockIsUndone)
{
    ast_mutex_t initialised;
    ASSERT_EQ(ast_mutex_init(&initialised), 0);
    struct Case {
        const char *name;
        ast_mutex_t *mutex;
    };
    const Case cases[] = {
        {"ast_mutex_init", &initialised},
        {"AST_MUTEX_DEFINE_STATIC", &static_mutex},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(ast_mutex_lock(c.mutex), 0);
        /* Tried first: a mutex that is not recursive would deadlock the second lock. */
        ASSERT_EQ(ast_mutex_trylock(c.mutex), 0) << "the holder may lock it again";
        ASSERT_EQ(ast_mutex_lock(c.mutex), 0);
        EXPECT_FALSE(other_thread_gets(c.mutex));
        ASSERT_EQ(ast_mutex_unlock(c.mutex), 0);
        ASSERT_EQ(ast_mutex_unlock(c.mutex), 0);
        EXPECT_FALSE(other_thread_gets(c.mutex)) << "one lock is still held";
        ASSERT_EQ(ast_mutex_unlock(c.mutex), 0);
        EXPECT_TRUE(other_thread_gets(c.mutex));
    }
    EXPECT_EQ(ast_mutex_destroy(&initialised), 0);
}

/* A condition variable with its mutex and what the waiters wait for. */
struct Waitable {
    Waitable()
    {
        ast_mutex_init(&mutex);
        ast_cond_init(&changed, nullptr);
    }
    ~Waitable()
    {
        ast_cond_destroy(&changed);
        ast_mutex_destroy(&mutex);
    }
    ast_mutex_t mutex;
    ast_cond_t changed;
    int waiting = 0;
    bool go = false;
};

/* A CLOCK_REALTIME time \a seconds from now (negative: in the past). */
struct timespec realtime_in(int seconds)
{
    struct timespec when;
    clock_gettime(CLOCK_REALTIME, &when);
    when.tv_sec += seconds;
    return when;
}

TEST(CondTest, WakeUpsReachTheirWaitersAndTimedWaitsEnd)
{
    struct Case {
        const char *name;
        int waiters;
        bool broadcast;
    };
    const Case cases[] = {
        {"signal wakes the one waiter", 1, false},
        {"broadcast wakes every waiter", 4, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Waitable w;
        std::atomic<int> woken{0};
        std::atomic<int> timed_out{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < c.waiters; ++i) {
            threads.emplace_back([&] {
                /* A deadline, so that a lost wake-up fails the test instead of hanging it. */
                struct timespec deadline = realtime_in(30);
                ast_mutex_lock(&w.mutex);
                ++w.waiting;
                ast_cond_broadcast(&w.changed);
                int result = 0;
                while (!w.go && result != ETIMEDOUT) {
                    result = ast_cond_timedwait(&w.changed, &w.mutex, &deadline);
                }
                (w.go ? woken : timed_out)++;
                ast_mutex_unlock(&w.mutex);
            });
        }
        /* Every waiter has counted itself and released the mutex only by waiting. */
        ast_mutex_lock(&w.mutex);
        while (w.waiting < c.waiters) {
            ast_cond_wait(&w.changed, &w.mutex);
        }
        w.go = true;
        if (c.broadcast) {
            ast_cond_broadcast(&w.changed);
        } else {
            ast_cond_signal(&w.changed);
        }
        ast_mutex_unlock(&w.mutex);
        for (auto &thread : threads) {
            thread.join();
        }
        EXPECT_EQ(woken, c.waiters);
        EXPECT_EQ(timed_out, 0);
    }

    /* A deadline already past: ETIMEDOUT at once, the mutex held again (once, recursive). */
    Waitable w;
    struct timespec past = realtime_in(-1);
    ASSERT_EQ(ast_mutex_lock(&w.mutex), 0);
    EXPECT_EQ(ast_cond_timedwait(&w.changed, &w.mutex, &past), ETIMEDOUT);
    EXPECT_FALSE(other_thread_gets(&w.mutex));
    EXPECT_EQ(ast_mutex_unlock(&w.mutex), 0);
    EXPECT_TRUE(other_thread_gets(&w.mutex));
}

} // namespace
