/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Strict conversions of text to numbers: base 10, leading blanks and one sign accepted, nothing
 * after the digits. On failure the result is left untouched.
 */
#ifndef PBX_ASTERISK_CONVERSIONS_H
#define PBX_ASTERISK_CONVERSIONS_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*! \retval 0 on success, -1 for null, empty, trailing characters, non-digits or overflow. */
int ast_str_to_int(const char *str, int *res);
int ast_str_to_long(const char *str, long *res);
int ast_str_to_uint(const char *str, unsigned int *res);
int ast_str_to_ulong(const char *str, unsigned long *res);
int ast_str_to_imax(const char *str, intmax_t *res);
int ast_str_to_umax(const char *str, uintmax_t *res);

#ifdef __cplusplus
}
#endif

#endif
