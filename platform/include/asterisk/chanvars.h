/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Variable lists used for substitution.
 */
#ifndef PBX_ASTERISK_CHANVARS_H
#define PBX_ASTERISK_CHANVARS_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include "asterisk/linkedlists.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ast_var_t {
    AST_LIST_ENTRY(ast_var_t) entries;
    char *value;
    char name[0];
};

AST_LIST_HEAD_NOLOCK(varshead, ast_var_t);

/*! \brief A new unlinked variable. \retval null on failure. */
struct ast_var_t *_ast_var_assign(const char *name, const char *value, const char *file, int lineno,
                                  const char *function);
#define ast_var_assign(name, value) _ast_var_assign(name, value, __FILE__, __LINE__, __func__)
/*! \brief Free one unlinked variable; null is fine. */
void ast_var_delete(struct ast_var_t *var);
const char *ast_var_name(const struct ast_var_t *var);
const char *ast_var_value(const struct ast_var_t *var);

/*! \brief A new empty list. \retval null on failure. */
struct varshead *ast_var_list_create(void);
/*! \brief Free the list and every variable in it; null is fine. */
void ast_var_list_destroy(struct varshead *head);

#define AST_VAR_LIST_INSERT_TAIL(head, var) AST_LIST_INSERT_TAIL(head, var, entries)
#define AST_VAR_LIST_INSERT_HEAD(head, var) AST_LIST_INSERT_HEAD(head, var, entries)

#ifdef __cplusplus
}
#endif

#endif
