/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The platform's locks: thin names over POSIX read-write locks and mutexes.
 */
extern "C" {
#include "asterisk.h"

#include "asterisk/lock.h"
}

extern "C" {

/*
 * Writers are preferred: readers that overlap without pause would otherwise keep a writer waiting
 * for as long as they go on. The price is that a thread must never take a read lock it already
 * holds, since a waiting writer blocks the second one.
 */
int ast_rwlock_init(ast_rwlock_t *lock)
{
    pthread_rwlockattr_t attr;
    int error = pthread_rwlockattr_init(&attr);
    if (error) {
        return error;
    }
    error = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (!error) {
        error = pthread_rwlock_init(lock, &attr);
    }
    pthread_rwlockattr_destroy(&attr);
    return error;
}

int ast_rwlock_destroy(ast_rwlock_t *lock)
{
    return pthread_rwlock_destroy(lock);
}

int ast_rwlock_rdlock(ast_rwlock_t *lock)
{
    return pthread_rwlock_rdlock(lock);
}

int ast_rwlock_wrlock(ast_rwlock_t *lock)
{
    return pthread_rwlock_wrlock(lock);
}

int ast_rwlock_unlock(ast_rwlock_t *lock)
{
    return pthread_rwlock_unlock(lock);
}

int ast_mutex_init(ast_mutex_t *lock)
{
    return pthread_mutex_init(lock, nullptr);
}

int ast_mutex_destroy(ast_mutex_t *lock)
{
    return pthread_mutex_destroy(lock);
}

int ast_mutex_lock(ast_mutex_t *lock)
{
    return pthread_mutex_lock(lock);
}

int ast_mutex_trylock(ast_mutex_t *lock)
{
    return pthread_mutex_trylock(lock);
}

int ast_mutex_unlock(ast_mutex_t *lock)
{
    return pthread_mutex_unlock(lock);
}

} // extern "C"
