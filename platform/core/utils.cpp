/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The allocation family, and the replacements for the C library's calls that modules may not use
 * (scheduling, address text, host look-ups).
 *
 * Every block is a plain malloc block, counted once in the live-block accounting while it is out,
 * so ast_free can release a block from any of these calls (growable strings and variables
 * included) without knowing where it came from.
 */
#include "asterisk.h"

#include "internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <netdb.h>
#include <sched.h>
#include <arpa/inet.h>

extern "C" {
#include "asterisk/utils.h"
}

namespace
{

/* One counted block of at least one byte, so that a zero-length request still gets a block. */
void *counted_malloc(size_t len, bool zeroed)
{
    if (pbx::allocation_should_fail()) {
        return nullptr;
    }
    void *block = zeroed ? std::calloc(1, len ? len : 1) : std::malloc(len ? len : 1);
    if (block) {
        pbx::live_allocations_add(1);
    }
    return block;
}

} // namespace

extern "C" {

void *ast_malloc(size_t len)
{
    return counted_malloc(len, false);
}

void *ast_calloc(size_t num, size_t len)
{
    if (len && num > SIZE_MAX / len) {
        return nullptr;
    }
    return counted_malloc(num * len, true);
}

void *ast_realloc(void *p, size_t len)
{
    if (!p) {
        return counted_malloc(len, false);
    }
    if (pbx::allocation_should_fail()) {
        return nullptr;
    }
    // The block stays counted once: a successful resize replaces it, a failed one keeps it.
    return std::realloc(p, len ? len : 1);
}

char *ast_strdup(const char *str)
{
    if (!str) {
        return nullptr;
    }
    return ast_strndup(str, std::strlen(str));
}

char *ast_strndup(const char *str, size_t len)
{
    if (!str) {
        return nullptr;
    }
    size_t n = strnlen(str, len);
    auto *copy = static_cast<char *>(counted_malloc(n + 1, false));
    if (copy) {
        std::memcpy(copy, str, n);
        copy[n] = '\0';
    }
    return copy;
}

int ast_vasprintf(char **ret, const char *fmt, va_list ap)
{
    *ret = nullptr;
    va_list measure;
    va_copy(measure, ap);
    int len = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (len < 0) {
        return -1;
    }
    auto *text = static_cast<char *>(counted_malloc(static_cast<size_t>(len) + 1, false));
    if (!text) {
        return -1;
    }
    std::vsnprintf(text, static_cast<size_t>(len) + 1, fmt, ap);
    *ret = text;
    return len;
}

int ast_asprintf(char **ret, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int len = ast_vasprintf(ret, fmt, ap);
    va_end(ap);
    return len;
}

void ast_free(void *p)
{
    if (p) {
        std::free(p);
        pbx::live_allocations_add(-1);
    }
}

void ast_std_free(void *p)
{
    std::free(p);
}

int ast_set_priority(int pri)
{
    struct sched_param param = {};
    param.sched_priority = pri ? 10 : 0;
    return sched_setscheduler(0, pri ? SCHED_RR : SCHED_OTHER, &param) == 0 ? 0 : -1;
}

const char *ast_inet_ntoa(struct in_addr ia)
{
    thread_local char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &ia, text, sizeof(text))) {
        text[0] = '\0';
    }
    return text;
}

/* The entry's pointers point into hp->buf: the result lives as long as hp does. */
struct hostent *ast_gethostbyname(const char *host, struct ast_hostent *hp)
{
    if (!host || !hp) {
        return nullptr;
    }
    struct hostent *result = nullptr;
    int error = 0;
    if (gethostbyname_r(host, &hp->hp, hp->buf, sizeof(hp->buf), &result, &error) != 0) {
        return nullptr;
    }
    return result;
}

} // extern "C"
