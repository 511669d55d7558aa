/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Read-write locks prefer writers: once a writer waits behind the readers that hold the lock, a
 * new reader waits too, so a stream of readers that never pause cannot starve the writer (a
 * module reload behind console commands that keep reading).
 */
#include "asterisk.h"

#include <atomic>
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "test_host.h"

extern "C" {
#include "asterisk/lock.h"
}

namespace
{

TEST(ConcurrentLock, WriterWaitingBehindAReaderGetsTheLockBeforeANewReader)
{
    ast_rwlock_t lock;
    ASSERT_EQ(ast_rwlock_init(&lock), 0);
    ASSERT_EQ(ast_rwlock_rdlock(&lock), 0); /* the reader that holds the lock */

    std::atomic<bool> writer_holds{false};
    std::thread writer([&] {
        ast_rwlock_wrlock(&lock);
        writer_holds = true;
        ast_rwlock_unlock(&lock);
    });

    /* Until the writer waits a new reader gets in; once it waits, none does. */
    EXPECT_TRUE(pbxtest::TestHost::wait_for([&] {
        int result = pthread_rwlock_tryrdlock(&lock);
        if (result == 0) {
            ast_rwlock_unlock(&lock);
        }
        return result == EBUSY;
    })) << "a new reader still got the lock while a writer waited";
    EXPECT_FALSE(writer_holds) << "the writer waits for the reader that holds the lock";

    ASSERT_EQ(ast_rwlock_unlock(&lock), 0);
    writer.join();
    EXPECT_TRUE(writer_holds);
    /* The writer gone, readers get in again. */
    ASSERT_EQ(pthread_rwlock_tryrdlock(&lock), 0);
    ast_rwlock_unlock(&lock);
    ast_rwlock_destroy(&lock);
}

} // namespace
