/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Scheduling: callbacks run after a delay, on a scheduler thread of the context's own (or by
 * whoever runs the context's queue).
 *
 * A callback returns 0 to end, or non-zero to run again: after the same delay, or, for an entry
 * added with ast_sched_add_variable and variable set, after the number of milliseconds returned.
 */
#ifndef PBX_ASTERISK_SCHED_H
#define PBX_ASTERISK_SCHED_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ast_sched_context;

/*! \brief A scheduled callback: 0 ends it, non-zero runs it again (see above). */
typedef int (*ast_sched_cb)(const void *data);

/*! \brief A new context, with no thread yet. \retval null on failure. */
struct ast_sched_context *ast_sched_context_create(void);

/*!
 * \brief Destroy \a con: its thread is stopped (after the callback it runs, if any, returns) and
 * every entry is dropped without running. Null is fine.
 */
void ast_sched_context_destroy(struct ast_sched_context *con);

/*! \brief Start the thread that runs \a con's callbacks when they are due. \retval 0, -1. */
int ast_sched_start_thread(struct ast_sched_context *con);

/*!
 * \brief Run \a callback with \a data \a when milliseconds from now.
 * \return the entry's id (above 0), or -1 on failure.
 */
int ast_sched_add(struct ast_sched_context *con, int when, ast_sched_cb callback, const void *data);

/*! \brief ast_sched_add whose callback's non-zero result is the next delay when \a variable. */
int ast_sched_add_variable(struct ast_sched_context *con, int when, ast_sched_cb callback,
                           const void *data, int variable);

/*!
 * \brief Delete entry \a id: it does not run (again). When its callback is running on another
 * thread, waits until it has returned. \retval 0, -1 when there is no such entry.
 */
int ast_sched_del(struct ast_sched_context *con, int id);

/*! \brief Seconds until entry \a id is due (0 when due), or -1 when there is no such entry. */
long ast_sched_when(struct ast_sched_context *con, int id);

/*! \brief Milliseconds until the first entry is due (0 when due), -1 when there is none. */
int ast_sched_wait(struct ast_sched_context *con);

/*! \brief Run every entry of \a con that is due, on this thread. \return how many ran. */
int ast_sched_runq(struct ast_sched_context *con);

/*! \brief Delete entry \a id (retrying while it cannot be deleted) and set \a id to -1. */
#define AST_SCHED_DEL(sched, id)                                                                   \
    do {                                                                                           \
        int _count = 0;                                                                            \
        while ((id) > -1 && ast_sched_del(sched, id) && ++_count < 10) {                           \
            usleep(1);                                                                             \
        }                                                                                          \
        (id) = -1;                                                                                 \
    } while (0)

#ifdef __cplusplus
}
#endif

#endif
