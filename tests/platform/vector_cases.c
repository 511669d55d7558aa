/* SPDX-License-Identifier: GPL-2.0-only */
#include "asterisk.h"

#include "vector_cases.h"

int int_vector_init(struct int_vector *vec, size_t size)
{
    return AST_VECTOR_INIT(vec, size);
}

int int_vector_append(struct int_vector *vec, int value)
{
    return AST_VECTOR_APPEND(vec, value);
}

/* The result is the removed element, not a status. The last element fills the gap: removing index
   0 from 1, 2, 3 leaves 3, 2. */
int int_vector_remove_unordered(struct int_vector *vec, size_t index)
{
    return AST_VECTOR_REMOVE_UNORDERED(vec, index);
}

void int_vector_free(struct int_vector *vec)
{
    AST_VECTOR_FREE(vec);
}
