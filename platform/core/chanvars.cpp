/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Variables for substitution. A variable is one block holding the struct, its name and its
 * value, so one ast_free releases it; a list owns every variable linked into it.
 */
#include "asterisk.h"

#include <cstring>

extern "C" {
#include "asterisk/chanvars.h"
#include "asterisk/utils.h"
}

extern "C" {

struct ast_var_t *_ast_var_assign(const char *name, const char *value, const char *file, int lineno,
                                  const char *function)
{
    (void)file;
    (void)lineno;
    (void)function;
    if (!name) {
        return nullptr;
    }
    if (!value) {
        value = "";
    }
    size_t name_len = std::strlen(name) + 1;
    size_t value_len = std::strlen(value) + 1;
    auto *var = static_cast<struct ast_var_t *>(
        ast_calloc(1, sizeof(struct ast_var_t) + name_len + value_len));
    if (!var) {
        return nullptr;
    }
    std::memcpy(var->name, name, name_len);
    var->value = var->name + name_len;
    std::memcpy(var->value, value, value_len);
    return var;
}

void ast_var_delete(struct ast_var_t *var)
{
    ast_free(var);
}

const char *ast_var_name(const struct ast_var_t *var)
{
    return var ? var->name : nullptr;
}

const char *ast_var_value(const struct ast_var_t *var)
{
    return var ? var->value : nullptr;
}

struct varshead *ast_var_list_create(void)
{
    // Zeroed: an empty list has no first and no last variable.
    return static_cast<struct varshead *>(ast_calloc(1, sizeof(struct varshead)));
}

void ast_var_list_destroy(struct varshead *head)
{
    if (!head) {
        return;
    }
    struct ast_var_t *var;
    while ((var = AST_LIST_REMOVE_HEAD(head, entries))) {
        ast_var_delete(var);
    }
    ast_free(head);
}

} // extern "C"
