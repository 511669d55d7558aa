/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The C library's allocation family, kept from modules.
 *
 * Memory a module allocates comes from the platform's calls (ast_malloc, ast_calloc, ast_realloc,
 * ast_strdup, ast_strndup, ast_asprintf, ast_vasprintf; released with ast_free), so from here on
 * the C library's own are compile errors naming their replacement. Memory that another library
 * allocated with the C library is released with ast_std_free.
 *
 * A source file that must use the C library's calls defines ASTMM_LIBC as ASTMM_IGNORE before it
 * includes "asterisk.h"; ASTMM_BLOCK (the default) keeps them out. The platform's own
 * implementation, and the programs built with PBX_HOST_PROGRAM, are exempt.
 *
 * Included at the end of asterisk/utils.h. The macros are function-like: a name that is not
 * called ("using ::free;", "&free") stays usable.
 */
#ifndef PBX_ASTERISK_ASTMM_H
#define PBX_ASTERISK_ASTMM_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

/* The headers that declare the family, before its names are taken. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ASTMM_BLOCK 0
#define ASTMM_IGNORE 2

#if !defined(PBX_PLATFORM_INTERNAL) && !defined(PBX_HOST_PROGRAM)
#if !defined(ASTMM_LIBC) || ASTMM_LIBC == ASTMM_BLOCK
#define malloc(...) Do_not_use_malloc__use_ast_malloc->fail(__VA_ARGS__)
#define calloc(...) Do_not_use_calloc__use_ast_calloc->fail(__VA_ARGS__)
#define realloc(...) Do_not_use_realloc__use_ast_realloc->fail(__VA_ARGS__)
#define free(...)                                                                                  \
    Do_not_use_free__use_ast_free_or_ast_std_free_for_allocations_from_library->fail(__VA_ARGS__)
#define strdup(...) Do_not_use_strdup__use_ast_strdup->fail(__VA_ARGS__)
#define strndup(...) Do_not_use_strndup__use_ast_strndup->fail(__VA_ARGS__)
#define asprintf(...) Do_not_use_asprintf__use_ast_asprintf->fail(__VA_ARGS__)
#define vasprintf(...) Do_not_use_vasprintf__use_ast_vasprintf->fail(__VA_ARGS__)
#elif ASTMM_LIBC != ASTMM_IGNORE
#error "ASTMM_LIBC must be ASTMM_BLOCK or ASTMM_IGNORE"
#endif
#endif

#endif
