/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Loader test module: asks for global symbols and holds a GNU-unique symbol (an inline static
 * member of a class template, which g++ marks STB_GNU_UNIQUE unless told otherwise), so the
 * dynamic linker never really closes it.
 */
extern "C" {
#include "asterisk.h"

#include "asterisk/logger.h"
#include "asterisk/module.h"
}

namespace
{

enum ast_module_load_result load_module(void)
{
    ast_log(LOG_NOTICE, "test_mod_unique loaded\n");
    return AST_MODULE_LOAD_SUCCESS;
}

int unload_module(void)
{
    return 0;
}

} // namespace

template <typename T>
struct __attribute__((visibility("default"))) unique_counter {
    static inline T value = 0;
};

extern "C" __attribute__((visibility("default"))) int pbx_test_unique_marker(void)
{
    return ++unique_counter<int>::value;
}

AST_MODULE_INFO(ASTERISK_GPL_KEY,
                (enum ast_module_flags)(AST_MODFLAG_GLOBAL_SYMBOLS | AST_MODFLAG_LOAD_ORDER),
                "Loader test: a library that is never closed", load_module, unload_module, nullptr,
                AST_MODPRI_DEFAULT, AST_MODULE_SUPPORT_CORE);
