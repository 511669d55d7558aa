/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Time values.
 */
#ifndef PBX_ASTERISK_TIME_H
#define PBX_ASTERISK_TIME_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/*! \brief The current wall-clock time. */
struct timeval ast_tvnow(void);
/*! \brief Milliseconds from \a start to \a end (may be negative). */
int64_t ast_tvdiff_ms(struct timeval end, struct timeval start);
/*! \brief \a a plus \a b. */
struct timeval ast_tvadd(struct timeval a, struct timeval b);
/*! \brief A time value of \a sec seconds and \a usec microseconds. */
struct timeval ast_tv(long sec, long usec);
/*!
 * \brief Milliseconds left of \a max_ms counted from \a start: never below 0; a negative
 * \a max_ms is returned as is (no limit).
 */
int ast_remaining_ms(struct timeval start, int max_ms);

#ifdef __cplusplus
}
#endif

#endif
