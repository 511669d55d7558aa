/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Locks.
 */
#ifndef PBX_ASTERISK_LOCK_H
#define PBX_ASTERISK_LOCK_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_rwlock_t ast_rwlock_t;
typedef pthread_mutex_t ast_mutex_t;

/*! \brief A read-write lock ready for use, for static locks (no ast_rwlock_init needed). */
#define AST_RWLOCK_INIT_VALUE PTHREAD_RWLOCK_INITIALIZER

/*! \retval 0 on success, an error number otherwise (for every call below). */
int ast_rwlock_init(ast_rwlock_t *lock);
int ast_rwlock_destroy(ast_rwlock_t *lock);
int ast_rwlock_rdlock(ast_rwlock_t *lock);
int ast_rwlock_wrlock(ast_rwlock_t *lock);
int ast_rwlock_unlock(ast_rwlock_t *lock);

int ast_mutex_init(ast_mutex_t *lock);
int ast_mutex_destroy(ast_mutex_t *lock);
int ast_mutex_lock(ast_mutex_t *lock);
int ast_mutex_trylock(ast_mutex_t *lock);
int ast_mutex_unlock(ast_mutex_t *lock);

#ifdef __cplusplus
}
#endif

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
