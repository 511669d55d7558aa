/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The platform's growable arrays, driven from C: their macros assign the allocator's void
 * pointer to the typed element pointer, which only C accepts. C++ tests call these.
 */
#ifndef PBX_TEST_VECTOR_CASES_H
#define PBX_TEST_VECTOR_CASES_H

#include <stddef.h>

#include "asterisk/vector.h"

#ifdef __cplusplus
extern "C" {
#endif

AST_VECTOR(int_vector, int);

int int_vector_init(struct int_vector *vec, size_t size);
int int_vector_append(struct int_vector *vec, int value);
int int_vector_remove_unordered(struct int_vector *vec, size_t index);
void int_vector_free(struct int_vector *vec);

#ifdef __cplusplus
}
#endif

#endif
