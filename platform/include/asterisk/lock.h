/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Locks: mutexes (recursive), read-write locks and condition variables.
 *
 * A mutex may be locked again by the thread that holds it; it is free once every lock is undone.
 * A read-write lock asks the C library for writer preference, which the C library does not give:
 * a writer waits for as long as readers hold the lock, new readers included, so a stream of
 * overlapping readers keeps it waiting. Code must not rely on either preference.
 */
#ifndef PBX_ASTERISK_LOCK_H
#define PBX_ASTERISK_LOCK_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include <pthread.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_rwlock_t ast_rwlock_t;
typedef pthread_mutex_t ast_mutex_t;
typedef pthread_cond_t ast_cond_t;

/*! \brief A read-write lock ready for use, for static locks (no ast_rwlock_init needed). */
#define AST_RWLOCK_INIT_VALUE PTHREAD_RWLOCK_INITIALIZER

/*! \brief Defines the static read-write lock \a rwlock, ready for use without ast_rwlock_init. */
#define AST_RWLOCK_DEFINE_STATIC(rwlock) static ast_rwlock_t rwlock = AST_RWLOCK_INIT_VALUE

/*!
 * \brief Defines the static recursive mutex \a mutex, ready for use without ast_mutex_init.
 *
 * Where the C library has no static initializer for recursive mutexes (C built without
 * _GNU_SOURCE), a constructor of the library initialises it when the library is loaded.
 */
#ifdef PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
#define AST_MUTEX_DEFINE_STATIC(mutex)                                                             \
    static ast_mutex_t mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP
#else
#define AST_MUTEX_DEFINE_STATIC(mutex)                                                             \
    static ast_mutex_t mutex;                                                                      \
    static void __attribute__((constructor)) __ast_mutex_init_##mutex(void)                        \
    {                                                                                              \
        ast_mutex_init(&mutex);                                                                    \
    }                                                                                              \
    struct __ast_mutex_defined_##mutex
#endif

/*! \retval 0 on success, an error number otherwise (for every call below). */
int ast_rwlock_init(ast_rwlock_t *lock);
int ast_rwlock_destroy(ast_rwlock_t *lock);
int ast_rwlock_rdlock(ast_rwlock_t *lock);
int ast_rwlock_wrlock(ast_rwlock_t *lock);
int ast_rwlock_unlock(ast_rwlock_t *lock);

/*! \brief Initialise \a lock as a recursive mutex. */
int ast_mutex_init(ast_mutex_t *lock);
int ast_mutex_destroy(ast_mutex_t *lock);
int ast_mutex_lock(ast_mutex_t *lock);
/*! \retval EBUSY when another thread holds the mutex (never for the thread that holds it). */
int ast_mutex_trylock(ast_mutex_t *lock);
int ast_mutex_unlock(ast_mutex_t *lock);

/*! \brief Initialise \a cond with \a cond_attr (null: the defaults, CLOCK_REALTIME). */
int ast_cond_init(ast_cond_t *cond, pthread_condattr_t *cond_attr);
int ast_cond_destroy(ast_cond_t *cond);
/*! \brief Wake one thread waiting on \a cond, if any. */
int ast_cond_signal(ast_cond_t *cond);
/*! \brief Wake every thread waiting on \a cond. */
int ast_cond_broadcast(ast_cond_t *cond);
/*!
 * \brief Release \a t (held once by the caller), wait to be woken, take \a t again. Wake-ups may
 * be spurious: wait in a loop on the condition itself.
 */
int ast_cond_wait(ast_cond_t *cond, ast_mutex_t *t);
/*!
 * \brief As ast_cond_wait, until the CLOCK_REALTIME time \a abstime at the latest.
 * \retval ETIMEDOUT when that time came first (\a t is held again then too).
 */
int ast_cond_timedwait(ast_cond_t *cond, ast_mutex_t *t, const struct timespec *abstime);

#ifdef __cplusplus
}
#endif

/* There is no initializer for a mutex of one's own: a static mutex is defined whole. */
#define AST_MUTEX_INITIALIZER __use_AST_MUTEX_DEFINE_STATIC_rather_than_AST_MUTEX_INITIALIZER__

/*
 * Code that includes this header uses the platform's locks, never the POSIX ones: the POSIX lock
 * types and calls are made unusable from here on. So C and C++ standard headers that use them
 * (<mutex>, <thread>, <condition_variable>, <shared_mutex>, <future>) must come before the first
 * platform header. The platform's own implementation is exempt.
 */
#ifndef PBX_PLATFORM_INTERNAL
#define pthread_mutex_t use_ast_mutex_t_instead_of_pthread_mutex_t
#define pthread_cond_t use_ast_cond_t_instead_of_pthread_cond_t
#define pthread_mutex_lock use_ast_mutex_lock_instead_of_pthread_mutex_lock
#define pthread_mutex_unlock use_ast_mutex_unlock_instead_of_pthread_mutex_unlock
#define pthread_mutex_trylock use_ast_mutex_trylock_instead_of_pthread_mutex_trylock
#define pthread_mutex_init use_ast_mutex_init_instead_of_pthread_mutex_init
#define pthread_mutex_destroy use_ast_mutex_destroy_instead_of_pthread_mutex_destroy
#define pthread_cond_init use_ast_cond_init_instead_of_pthread_cond_init
#define pthread_cond_destroy use_ast_cond_destroy_instead_of_pthread_cond_destroy
#define pthread_cond_signal use_ast_cond_signal_instead_of_pthread_cond_signal
#define pthread_cond_broadcast use_ast_cond_broadcast_instead_of_pthread_cond_broadcast
#define pthread_cond_wait use_ast_cond_wait_instead_of_pthread_cond_wait
#define pthread_cond_timedwait use_ast_cond_timedwait_instead_of_pthread_cond_timedwait
#endif

#endif
