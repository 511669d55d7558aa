/*
 * Locks.
 */
#ifndef PBX_ASTERISK_LOCK_H
#define PBX_ASTERISK_LOCK_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_rwlock_t ast_rwlock_t;
typedef pthread_mutex_t ast_mutex_t;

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

#endif
