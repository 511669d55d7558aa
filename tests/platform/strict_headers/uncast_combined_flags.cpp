/* SPDX-License-Identifier: GPL-2.0-only */
// expect: invalid conversion from .int. to .search_flags.
extern "C" {
#include "asterisk.h"
#include "asterisk/astobj2.h"
}

void drop_all(struct ao2_container *container)
{
    ao2_callback(container, OBJ_UNLINK | OBJ_NODATA | OBJ_MULTIPLE, nullptr, nullptr);
}
