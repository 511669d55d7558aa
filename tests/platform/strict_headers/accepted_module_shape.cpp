/* SPDX-License-Identifier: GPL-2.0-only */
// expect: compiles
// The shape the platform asks of a C++ module: asterisk.h first, the standard headers before the
// platform's, every platform header in one C-linkage block, combined flags cast to their enum.
extern "C" {
#include "asterisk.h"
}

#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include "asterisk/astobj2.h"
#include "asterisk/lock.h"
#include "asterisk/vector.h"
struct ast_sorcery *ast_sip_get_sorcery(void);
}

AST_VECTOR(counts, int);

int use(struct ao2_container *container, struct counts *vec)
{
    std::mutex guard;
    std::lock_guard<std::mutex> lock(guard);
    ao2_callback(container, (enum search_flags)(OBJ_UNLINK | OBJ_NODATA | OBJ_MULTIPLE), nullptr,
                 nullptr);
    return static_cast<int>(AST_VECTOR_SIZE(vec)) + (ast_sip_get_sorcery() != nullptr);
}
