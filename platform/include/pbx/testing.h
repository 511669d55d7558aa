/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Hooks for tests: capturing log lines, failing allocations on demand, counting live objects.
 * Never included by modules.
 */
#ifndef PBX_TESTING_H
#define PBX_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/*!
 * Receives every log line as the logger formats it (without the final line break), with its
 * level (__LOG_ERROR, ...). Called under the logger's lock: lines arrive one at a time.
 */
typedef void (*pbx_log_sink_fn)(int level, const char *line, void *data);

/*! \brief Install (or with null remove) the log sink. */
void pbx_test_set_log_sink(pbx_log_sink_fn sink, void *data);

/*!
 * \brief Make the \a k-th allocation from now fail (1 = the next one), once; 0 turns it off.
 * Counts every platform allocation: ast_malloc and friends, growable strings, ao2 objects and
 * containers, variables, sections, configurations and JSON values.
 */
void pbx_test_fail_allocation(long k);
/*! \brief Allocations counted since the last pbx_test_reset_allocation_count. */
long pbx_test_allocation_count(void);
void pbx_test_reset_allocation_count(void);
/*! \brief Non-zero once the allocation chosen by pbx_test_fail_allocation has failed. */
int pbx_test_allocation_failed(void);

/*! \brief Blocks from ast_malloc and friends that are not yet released. */
long pbx_test_live_allocations(void);
/*! \brief ao2 objects (containers included) whose last reference is not yet released. */
long pbx_test_live_ao2_objects(void);

#ifdef __cplusplus
}
#endif

#endif
