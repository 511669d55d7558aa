/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Time values on the wall clock, as the platform's timers and time-outs use them.
 */
#include "asterisk.h"

#include <climits>
#include <cstdint>

extern "C" {
#include "asterisk/time.h"
}

extern "C" {

struct timeval ast_tvnow(void)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return now;
}

int64_t ast_tvdiff_ms(struct timeval end, struct timeval start)
{
    // The exact difference in microseconds first: whole milliseconds elapsed, never rounded up.
    int64_t usec = (static_cast<int64_t>(end.tv_sec) - start.tv_sec) * 1000000 +
                   (static_cast<int64_t>(end.tv_usec) - start.tv_usec);
    return usec / 1000;
}

struct timeval ast_tvadd(struct timeval a, struct timeval b)
{
    struct timeval sum;
    sum.tv_sec = a.tv_sec + b.tv_sec;
    sum.tv_usec = a.tv_usec + b.tv_usec;
    while (sum.tv_usec >= 1000000) {
        sum.tv_usec -= 1000000;
        ++sum.tv_sec;
    }
    while (sum.tv_usec < 0) {
        sum.tv_usec += 1000000;
        --sum.tv_sec;
    }
    return sum;
}

struct timeval ast_tv(long sec, long usec)
{
    struct timeval tv;
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    return tv;
}

int ast_remaining_ms(struct timeval start, int max_ms)
{
    if (max_ms < 0) {
        return max_ms;
    }
    int64_t remaining = max_ms - ast_tvdiff_ms(ast_tvnow(), start);
    if (remaining < 0) {
        return 0;
    }
    return remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
}

} // extern "C"
