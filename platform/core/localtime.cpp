/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Broken-down time: the C library's local time behind the platform's ast_tm. Zones other than the
 * local one are not supported by the stand-in: a named zone is read as the local zone.
 */
#include "asterisk.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

extern "C" {
#include "asterisk/localtime.h"
}

namespace
{

// Converts between timeval, ast_tm and text by way of the C library's struct tm. Formatting and
// the conversion back to seconds both copy the caller's ast_tm into a struct tm first. That struct
// has no microseconds, so each caller of this helper reads tm_usec from the ast_tm itself.
struct tm to_tm(const struct ast_tm &from)
{
    struct tm to = {};
    to.tm_sec = from.tm_sec;
    to.tm_min = from.tm_min;
    to.tm_hour = from.tm_hour;
    to.tm_mday = from.tm_mday;
    to.tm_mon = from.tm_mon;
    to.tm_year = from.tm_year;
    to.tm_wday = from.tm_wday;
    to.tm_yday = from.tm_yday;
    to.tm_isdst = from.tm_isdst;
    to.tm_gmtoff = from.tm_gmtoff;
    to.tm_zone = from.tm_zone;
    return to;
}

} // namespace

extern "C" {

struct ast_tm *ast_localtime(const struct timeval *timep, struct ast_tm *p_tm, const char *zone)
{
    (void)zone;
    if (!timep || !p_tm) {
        return nullptr;
    }
    time_t seconds = timep->tv_sec;
    struct tm local;
    // On failure, as when the year does not fit an int, p_tm is left untouched.
    if (!localtime_r(&seconds, &local)) {
        return nullptr;
    }
    p_tm->tm_sec = local.tm_sec;
    p_tm->tm_min = local.tm_min;
    p_tm->tm_hour = local.tm_hour;
    p_tm->tm_mday = local.tm_mday;
    p_tm->tm_mon = local.tm_mon;
    p_tm->tm_year = local.tm_year;
    p_tm->tm_wday = local.tm_wday;
    p_tm->tm_yday = local.tm_yday;
    p_tm->tm_isdst = local.tm_isdst;
    p_tm->tm_gmtoff = local.tm_gmtoff;
    // The zone name is borrowed from the C library, so it must be neither written to nor freed.
    p_tm->tm_zone = const_cast<char *>(local.tm_zone);
    p_tm->tm_usec = static_cast<int>(timep->tv_usec);
    return p_tm;
}

int ast_strftime(char *buf, size_t len, const char *format, const struct ast_tm *tm)
{
    if (!buf || !len || !format || !tm) {
        return 0;
    }
    /* "%q" (and "%1q" to "%6q") become the digits of the fraction of a second first. */
    std::string expanded;
    // An exception must not reach C callers; running out of memory gives an empty string and 0.
    try {
        for (const char *c = format; *c; ++c) {
            if (c[0] == '%' && c[1] == 'q') {
                char digits[16];
                std::snprintf(digits, sizeof(digits), "%03d", (tm->tm_usec / 1000) % 1000);
                expanded += digits;
                ++c;
            } else if (c[0] == '%' && c[1] >= '1' && c[1] <= '6' && c[2] == 'q') {
                char digits[16];
                std::snprintf(digits, sizeof(digits), "%06d", tm->tm_usec % 1000000);
                // Zero padding keeps the leading digits right: 45678 microseconds becomes
                // "045678", so "%2q" gives "04".
                expanded.append(digits, static_cast<size_t>(c[1] - '0'));
                c += 2;
            } else if (c[0] == '%' && c[1] == '%') {
                // Both characters are consumed together, so that "%%q" stays a literal percent
                // sign and a q.
                expanded += "%%";
                ++c;
            } else {
                expanded += *c;
            }
        }
    } catch (...) {
        buf[0] = '\0';
        return 0;
    }
    struct tm plain = to_tm(*tm);
    size_t written = std::strftime(buf, len, expanded.c_str(), &plain);
    // strftime leaves the buffer's contents undefined when the text does not fit, so it is made an
    // empty string. A result that is really empty also returns 0.
    if (written == 0) {
        buf[0] = '\0';
    }
    return static_cast<int>(written);
}

struct timeval ast_mktime(struct ast_tm *const tmp, const char *zone)
{
    (void)zone;
    struct timeval result = {-1, 0};
    if (!tmp) {
        return result;
    }
    // mktime normalizes its argument; working on a copy leaves the caller's fields as they were.
    struct tm plain = to_tm(*tmp);
    time_t seconds = mktime(&plain);
    // On failure the result stays {-1, 0}, without the caller's microseconds.
    if (seconds != static_cast<time_t>(-1)) {
        result.tv_sec = seconds;
        result.tv_usec = tmp->tm_usec;
    }
    return result;
}

} // extern "C"
