/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Strict text-to-number conversions. One parser for every width: blanks, an optional sign, then
 * nothing but decimal digits up to the end; the caller's result is written only on success.
 */
#include "asterisk.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <limits>

extern "C" {
#include "asterisk/conversions.h"
}

namespace
{

/* Parse \a str into magnitude and sign. False for anything but blanks, sign and digits. */
bool parse_decimal(const char *str, bool allow_minus, uintmax_t limit_positive,
                   uintmax_t limit_negative, uintmax_t *magnitude, bool *negative)
{
    if (!str) {
        return false;
    }
    while (std::isspace(static_cast<unsigned char>(*str))) {
        ++str;
    }
    *negative = false;
    if (*str == '+' || *str == '-') {
        *negative = *str == '-';
        ++str;
    }
    if (*negative && !allow_minus) {
        return false;
    }
    if (!std::isdigit(static_cast<unsigned char>(*str))) {
        return false;
    }
    uintmax_t limit = *negative ? limit_negative : limit_positive;
    uintmax_t value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*str)); ++str) {
        unsigned digit = static_cast<unsigned>(*str - '0');
        if (value > (limit - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    if (*str != '\0') {
        return false;
    }
    *magnitude = value;
    return true;
}

template <typename Signed>
int to_signed(const char *str, Signed *res)
{
    using Limits = std::numeric_limits<Signed>;
    const auto max = static_cast<uintmax_t>(Limits::max());
    uintmax_t magnitude;
    bool negative;
    if (!parse_decimal(str, true, max, max + 1, &magnitude, &negative)) {
        return -1;
    }
    if (negative) {
        // -(max + 1) is representable although its magnitude is not as a positive value.
        *res = magnitude == max + 1 ? Limits::min() : -static_cast<Signed>(magnitude);
    } else {
        *res = static_cast<Signed>(magnitude);
    }
    return 0;
}

template <typename Unsigned>
int to_unsigned(const char *str, Unsigned *res)
{
    const auto max = static_cast<uintmax_t>(std::numeric_limits<Unsigned>::max());
    uintmax_t magnitude;
    bool negative;
    if (!parse_decimal(str, false, max, 0, &magnitude, &negative)) {
        return -1;
    }
    *res = static_cast<Unsigned>(magnitude);
    return 0;
}

} // namespace

extern "C" {

int ast_str_to_int(const char *str, int *res)
{
    return to_signed(str, res);
}

int ast_str_to_long(const char *str, long *res)
{
    return to_signed(str, res);
}

int ast_str_to_imax(const char *str, intmax_t *res)
{
    return to_signed(str, res);
}

int ast_str_to_uint(const char *str, unsigned int *res)
{
    return to_unsigned(str, res);
}

int ast_str_to_ulong(const char *str, unsigned long *res)
{
    return to_unsigned(str, res);
}

int ast_str_to_umax(const char *str, uintmax_t *res)
{
    return to_unsigned(str, res);
}

} // extern "C"
