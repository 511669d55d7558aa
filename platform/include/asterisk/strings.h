/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * String utilities and the growable string, struct ast_str.
 */
#ifndef PBX_ASTERISK_STRINGS_H
#define PBX_ASTERISK_STRINGS_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>
#include <string.h>
#include <sys/types.h>

#include "asterisk/utils.h"

#ifdef __cplusplus
extern "C" {
#endif

/*! \brief True when \a s is null or empty. */
static inline int ast_strlen_zero(const char *s)
{
    return !s || *s == '\0';
}

/*! \brief \a a when it is not empty, else \a b. */
#define S_OR(a, b) (!ast_strlen_zero(a) ? (a) : (b))

/*! \brief Copy \a src into \a dst of \a size bytes, always NUL-terminated (when size > 0). */
void ast_copy_string(char *dst, const char *src, size_t size);

/*! \brief Non-zero (-1) for "yes", "true", "y", "t", "1", "on" in any letter case; 0 otherwise. */
int ast_true(const char *val);
/*! \brief Non-zero (-1) for "no", "false", "n", "f", "0", "off" in any letter case; 0 otherwise. */
int ast_false(const char *val);

/*! \brief Pointer to the first non-blank character of \a str. */
char *ast_skip_blanks(const char *str);
/*! \brief Cut trailing blanks of \a str in place; returns \a str. */
char *ast_trim_blanks(char *str);
/*! \brief Skip leading and cut trailing blanks; returns the start. */
char *ast_strip(char *s);

enum ast_strsep_flags {
    AST_STRSEP_STRIP = 0x01,    /*!< Trim, then drop one outer pair of quotes */
    AST_STRSEP_TRIM = 0x02,     /*!< Trim blanks around the piece */
    AST_STRSEP_UNESCAPE = 0x04, /*!< Remove the backslashes that escape characters */
    AST_STRSEP_ALL = 0x07,
};

/*!
 * \brief Split \a *iss at the next \a sep outside quotes, advancing \a *iss.
 * \return the piece (inside the caller's buffer), or null at the end.
 */
char *ast_strsep(char **iss, const char sep, uint32_t flags);

/*! \brief Hash of a string: h = 5381, h = (h * 33) ^ c, result h & 0x7FFFFFFF. */
static inline int ast_str_hash(const char *str)
{
    unsigned int hash = 5381;
    while (*str) {
        hash = hash * 33 ^ (unsigned char)*str++;
    }
    return (int)(hash & 0x7FFFFFFF);
}

/*! \brief Case-insensitive variant of ast_str_hash. */
static inline int ast_str_case_hash(const char *str)
{
    unsigned int hash = 5381;
    while (*str) {
        unsigned char c = (unsigned char)*str++;
        if (c >= 'A' && c <= 'Z') {
            c = (unsigned char)(c - 'A' + 'a');
        }
        hash = hash * 33 ^ c;
    }
    return (int)(hash & 0x7FFFFFFF);
}

/*! A growable string. Created by ast_str_create, released with ast_free. */
struct ast_str;

/*! \brief A new empty string with room for \a init_len bytes. \retval null on failure. */
struct ast_str *ast_str_create(size_t init_len);
/*! \brief The text (always NUL-terminated). */
char *ast_str_buffer(const struct ast_str *buf);
/*! \brief Length of the text. */
size_t ast_str_strlen(const struct ast_str *buf);
/*! \brief Room currently allocated, terminator included. */
size_t ast_str_size(const struct ast_str *buf);
/*! \brief Make the text empty (keeps the room). */
void ast_str_reset(struct ast_str *buf);
/*! \brief Recompute the length after the buffer was written directly. */
void ast_str_update(struct ast_str *buf);
/*! \brief Grow the room to at least \a new_len. \retval 0 on success, -1 on failure. */
int ast_str_make_space(struct ast_str **buf, size_t new_len);

/*
 * Formatting calls. maxlen 0: no limit (grow as needed); -1: the current size; > 0: cap at that
 * size. Return the length of the text, or -1 when it could not be grown.
 */
int ast_str_set(struct ast_str **buf, ssize_t max_len, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int ast_str_append(struct ast_str **buf, ssize_t max_len, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int ast_str_set_va(struct ast_str **buf, ssize_t max_len, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
int ast_str_append_va(struct ast_str **buf, ssize_t max_len, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

/*!
 * \brief Append at most \a maxsrc bytes of \a src (stopping at a NUL).
 * \return the text, or null when it could not be grown.
 */
char *ast_str_append_substr(struct ast_str **buf, ssize_t max_len, const char *src, size_t maxsrc);
/*! \brief Replace the text by at most \a maxsrc bytes of \a src. */
char *ast_str_set_substr(struct ast_str **buf, ssize_t max_len, const char *src, size_t maxsrc);

/*! \brief Drop trailing bytes of value 0x20 or less. */
void ast_str_trim_blanks(struct ast_str *buf);

#ifdef __cplusplus
}
#endif

#endif
