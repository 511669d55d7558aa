/* SPDX-License-Identifier: GPL-2.0-only */
// expect: invalid conversion from .void\*. to .int\*.
extern "C" {
#include "asterisk.h"
#include "asterisk/vector.h"
}

AST_VECTOR(counts, int);

int start(struct counts *vec)
{
    return AST_VECTOR_INIT(vec, 12);
}
