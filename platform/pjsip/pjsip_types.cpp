/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Object type registration shared by the SIP stand-in's modules (see pjsip_types.h).
 */
#include "asterisk.h"

#include <cstdio>

#include "pjsip_types.h"

extern "C" {
#include "asterisk/logger.h"
#include "asterisk/strings.h"
}

namespace pjsip
{

// Sets up an object type in a sorcery instance by default mapping, type, then fields, stopping at
// the first failure; apply checks use the field test, where null and empty both mean unset.
bool has_value(const void *object, const char *name) noexcept
{
    return !ast_strlen_zero(ast_sorcery_object_get_field(object, name));
}

bool register_object_type(struct ast_sorcery *sorcery, const object_type_info &info) noexcept
{
    // The fixed text takes 25 characters, so names of up to 70 fit with the terminator.
    char args[96];
    std::snprintf(args, sizeof(args), "pjsip.conf,criteria=type=%s", info.name);
    // Only an outright failure stops here; an existing mapping is kept.
    if (ast_sorcery_apply_default(sorcery, info.name, "config", args) == AST_SORCERY_APPLY_FAIL) {
        ast_log(LOG_ERROR, "Unable to map pjsip.conf to object type '%s'\n", info.name);
        return false;
    }
    if (ast_sorcery_object_register(sorcery, info.name, nullptr, nullptr, info.apply)) {
        ast_log(LOG_ERROR, "Unable to register object type '%s'\n", info.name);
        return false;
    }
    // Fields attach by type name, hence after the type, in table order.
    for (size_t i = 0; i < info.field_count; ++i) {
        if (ast_sorcery_object_field_register_desc(sorcery, info.name, &info.fields[i])) {
            ast_log(LOG_ERROR, "Unable to register option '%s' of object type '%s'\n",
                    info.fields[i].name, info.name);
            return false;
        }
    }
    return true;
}

} // namespace pjsip
