/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * String utilities and the growable string. A struct ast_str is one block from ast_malloc: this
 * header followed by the text, so ast_free releases it like any other block of the family.
 */
#include "asterisk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

extern "C" {
#include "asterisk/strings.h"
}

struct ast_str {
    size_t size; /* room for the text, terminator included */
    size_t used; /* length of the text */
    char text[];
};

namespace
{

bool is_blank(char c)
{
    return c != '\0' && static_cast<unsigned char>(c) <= ' ';
}

bool matches_any(const char *val, const char *const *words)
{
    if (!val) {
        return false;
    }
    for (; *words; ++words) {
        if (strcasecmp(val, *words) == 0) {
            return true;
        }
    }
    return false;
}

/* Largest room a call may grow the string to: unbounded, the current room, or the cap. */
size_t room_limit(const struct ast_str *buf, ssize_t max_len)
{
    if (max_len == 0) {
        return SIZE_MAX;
    }
    if (max_len < 0) {
        return buf->size;
    }
    // A cap limits growth; it never takes away room the string already has.
    return std::max(buf->size, static_cast<size_t>(max_len));
}

/*
 * Make room for \a need bytes (terminator included) within \a limit. Unbounded growth takes
 * some slack so that a run of appends does not resize on every call. False when growing failed.
 */
bool grow_for(struct ast_str **buf, size_t need, size_t limit)
{
    if (need <= (*buf)->size || (*buf)->size >= limit) {
        return true;
    }
    size_t target = need;
    if (limit == SIZE_MAX) {
        target = std::max(need, (*buf)->size * 2);
    }
    target = std::min(target, limit);
    return ast_str_make_space(buf, target) == 0;
}

/* Place \a len bytes of \a src at the end of the text, cut to the room there is. */
void put_text(struct ast_str *buf, const char *src, size_t len)
{
    size_t fits = std::min(len, buf->size - 1 - buf->used);
    if (fits) {
        std::memmove(buf->text + buf->used, src, fits);
    }
    buf->used += fits;
    buf->text[buf->used] = '\0';
}

/* The formatting calls: append \a fmt (after resetting when \a append is false). */
int format_into(struct ast_str **buf, ssize_t max_len, bool append, const char *fmt, va_list ap)
{
    size_t offset = append ? (*buf)->used : 0;
    va_list measure;
    va_copy(measure, ap);
    int len = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (len < 0) {
        return -1;
    }
    if (!grow_for(buf, offset + static_cast<size_t>(len) + 1, room_limit(*buf, max_len))) {
        return -1;
    }
    struct ast_str *str = *buf;
    str->used = offset;
    std::vsnprintf(str->text + offset, str->size - offset, fmt, ap);
    str->used = std::min(offset + static_cast<size_t>(len), str->size - 1);
    str->text[str->used] = '\0';
    return static_cast<int>(str->used);
}

} // namespace

extern "C" {

void ast_copy_string(char *dst, const char *src, size_t size)
{
    if (!size) {
        return;
    }
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) {
        std::memmove(dst, src, n);
    }
    dst[n] = '\0';
}

int ast_true(const char *val)
{
    static const char *const words[] = {"yes", "true", "y", "t", "1", "on", nullptr};
    return matches_any(val, words) ? -1 : 0;
}

int ast_false(const char *val)
{
    static const char *const words[] = {"no", "false", "n", "f", "0", "off", nullptr};
    return matches_any(val, words) ? -1 : 0;
}

char *ast_skip_blanks(const char *str)
{
    if (!str) {
        return nullptr;
    }
    while (is_blank(*str)) {
        ++str;
    }
    return const_cast<char *>(str);
}

char *ast_trim_blanks(char *str)
{
    if (!str) {
        return nullptr;
    }
    size_t len = std::strlen(str);
    while (len && is_blank(str[len - 1])) {
        str[--len] = '\0';
    }
    return str;
}

char *ast_strip(char *s)
{
    return ast_trim_blanks(ast_skip_blanks(s));
}

/*
 * Cut the next piece out of *iss at the first separator outside quotes and not escaped. A
 * separator at the very end leaves an empty piece for the next call; the last piece ends the
 * walk (*iss becomes null), so "" gives one empty piece and "a," gives "a" then "".
 */
char *ast_strsep(char **iss, const char sep, uint32_t flags)
{
    if (!iss || !*iss) {
        return nullptr;
    }
    char *piece = *iss;
    char quote = '\0';
    char *p = piece;
    for (; *p; ++p) {
        if (*p == '\\') {
            if (!p[1]) {
                break;
            }
            ++p;
        } else if (quote) {
            if (*p == quote) {
                quote = '\0';
            }
        } else if (*p == '"' || *p == '\'') {
            quote = *p;
        } else if (*p == sep) {
            break;
        }
    }
    if (*p == sep && sep != '\0') {
        *p = '\0';
        *iss = p + 1;
    } else {
        *iss = nullptr;
    }

    if (flags & (AST_STRSEP_TRIM | AST_STRSEP_STRIP)) {
        piece = ast_strip(piece);
    }
    if (flags & AST_STRSEP_STRIP) {
        size_t len = std::strlen(piece);
        if (len >= 2 && (piece[0] == '"' || piece[0] == '\'') && piece[len - 1] == piece[0]) {
            piece[len - 1] = '\0';
            ++piece;
        }
    }
    if (flags & AST_STRSEP_UNESCAPE) {
        char *out = piece;
        for (const char *in = piece; *in; ++in) {
            if (*in == '\\' && in[1]) {
                ++in;
            }
            *out++ = *in;
        }
        *out = '\0';
    }
    return piece;
}

struct ast_str *ast_str_create(size_t init_len)
{
    size_t size = init_len ? init_len : 1;
    auto *buf = static_cast<struct ast_str *>(ast_malloc(sizeof(struct ast_str) + size));
    if (!buf) {
        return nullptr;
    }
    buf->size = size;
    buf->used = 0;
    buf->text[0] = '\0';
    return buf;
}

char *ast_str_buffer(const struct ast_str *buf)
{
    return const_cast<char *>(buf->text);
}

size_t ast_str_strlen(const struct ast_str *buf)
{
    return buf->used;
}

size_t ast_str_size(const struct ast_str *buf)
{
    return buf->size;
}

void ast_str_reset(struct ast_str *buf)
{
    if (buf) {
        buf->used = 0;
        buf->text[0] = '\0';
    }
}

void ast_str_update(struct ast_str *buf)
{
    buf->used = strnlen(buf->text, buf->size - 1);
    buf->text[buf->used] = '\0';
}

int ast_str_make_space(struct ast_str **buf, size_t new_len)
{
    if (new_len <= (*buf)->size) {
        return 0;
    }
    auto *grown =
        static_cast<struct ast_str *>(ast_realloc(*buf, sizeof(struct ast_str) + new_len));
    if (!grown) {
        return -1;
    }
    grown->size = new_len;
    *buf = grown;
    return 0;
}

int ast_str_set_va(struct ast_str **buf, ssize_t max_len, const char *fmt, va_list ap)
{
    return format_into(buf, max_len, false, fmt, ap);
}

int ast_str_append_va(struct ast_str **buf, ssize_t max_len, const char *fmt, va_list ap)
{
    return format_into(buf, max_len, true, fmt, ap);
}

int ast_str_set(struct ast_str **buf, ssize_t max_len, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int res = format_into(buf, max_len, false, fmt, ap);
    va_end(ap);
    return res;
}

int ast_str_append(struct ast_str **buf, ssize_t max_len, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int res = format_into(buf, max_len, true, fmt, ap);
    va_end(ap);
    return res;
}

char *ast_str_append_substr(struct ast_str **buf, ssize_t max_len, const char *src, size_t maxsrc)
{
    size_t len = src ? strnlen(src, maxsrc) : 0;
    if (!grow_for(buf, (*buf)->used + len + 1, room_limit(*buf, max_len))) {
        return nullptr;
    }
    put_text(*buf, src, len);
    return (*buf)->text;
}

char *ast_str_set_substr(struct ast_str **buf, ssize_t max_len, const char *src, size_t maxsrc)
{
    ast_str_reset(*buf);
    return ast_str_append_substr(buf, max_len, src, maxsrc);
}

void ast_str_trim_blanks(struct ast_str *buf)
{
    if (!buf) {
        return;
    }
    while (buf->used && static_cast<unsigned char>(buf->text[buf->used - 1]) <= ' ') {
        --buf->used;
    }
    buf->text[buf->used] = '\0';
}

} // extern "C"
