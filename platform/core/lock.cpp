/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The platform's locks: thin names over POSIX mutexes, read-write locks and condition variables.
 */
extern "C" {
#include "asterisk.h"

#include "asterisk/lock.h"
}

extern "C" {

/*
 * Writer preference is asked for, as the platform always has, but the C library treats the
 * request as reader preference: a writer waits until no reader holds the lock, however many come
 * after it. The lock behaves so on the PBX itself, so nothing may count on writers getting in.
 */
int ast_rwlock_init(ast_rwlock_t *lock)
{
    pthread_rwlockattr_t attr;
    int error = pthread_rwlockattr_init(&attr);
    if (error) {
        return error;
    }
    error = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NP);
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

/* Every platform mutex is recursive: the thread that holds it may lock it again. */
int ast_mutex_init(ast_mutex_t *lock)
{
    pthread_mutexattr_t attr;
    int error = pthread_mutexattr_init(&attr);
    if (error) {
        return error;
    }
    error = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (!error) {
        error = pthread_mutex_init(lock, &attr);
    }
    pthread_mutexattr_destroy(&attr);
    return error;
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

int ast_cond_init(ast_cond_t *cond, pthread_condattr_t *cond_attr)
{
    return pthread_cond_init(cond, cond_attr);
}

int ast_cond_destroy(ast_cond_t *cond)
{
    return pthread_cond_destroy(cond);
}

int ast_cond_signal(ast_cond_t *cond)
{
    return pthread_cond_signal(cond);
}

int ast_cond_broadcast(ast_cond_t *cond)
{
    return pthread_cond_broadcast(cond);
}

int ast_cond_wait(ast_cond_t *cond, ast_mutex_t *t)
{
    return pthread_cond_wait(cond, t);
}

int ast_cond_timedwait(ast_cond_t *cond, ast_mutex_t *t, const struct timespec *abstime)
{
    return pthread_cond_timedwait(cond, t, abstime);
}

} // extern "C"
