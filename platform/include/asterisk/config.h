/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Configuration files: loading (with the per-requester unchanged-file check), sections
 * (categories), variables and filters.
 *
 * Syntax: ';' starts a comment ('\;' is a literal semicolon), ';--' ... '--;' is a block comment;
 * '[name]' starts a section, '[name](!)' a template, '[name](t1,t2)' copies templates, '[name](+)'
 * appends to an existing section; 'key = value', 'key => value', 'key += text';
 * '#include "file"' and '#tryinclude "file"'.
 *
 * A line of more than 8190 bytes (its newline not counted) is skipped whole, with a warning. A
 * UTF-8 byte-order mark at the start of a file is skipped. Section names are cut to 79 bytes.
 */
#ifndef PBX_ASTERISK_CONFIG_H
#define PBX_ASTERISK_CONFIG_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ast_config;
struct ast_category;

struct ast_flags {
    unsigned int flags;
};

/*! One variable: a name and a value, linked into a list. */
struct ast_variable {
    const char *name;
    const char *value;
    struct ast_variable *next;
    /*! The #include'd file the variable came from, as the directive names it; "" for the file
     * loaded itself and for variables made in memory. */
    const char *file;
    int lineno;
    int object; /*!< 1 for "=>" */
    int blanklines;
    int inherited; /*!< copied from a template */
    char stuff[0];
};

enum {
    CONFIG_FLAG_WITHCOMMENTS = (1 << 0),
    CONFIG_FLAG_FILEUNCHANGED = (1 << 1),
    CONFIG_FLAG_NOCACHE = (1 << 2),
    CONFIG_FLAG_NOREALTIME = (1 << 3),
};

#define CONFIG_STATUS_FILEMISSING (struct ast_config *)0
#define CONFIG_STATUS_FILEUNCHANGED (struct ast_config *)-1
#define CONFIG_STATUS_FILEINVALID (struct ast_config *)-2

/*!
 * \brief Load \a filename (relative names from the configuration directory).
 * \return a new configuration (destroy with ast_config_destroy), CONFIG_STATUS_FILEMISSING (null)
 * when the file is missing or not a regular file, CONFIG_STATUS_FILEUNCHANGED (with
 * CONFIG_FLAG_FILEUNCHANGED, when it and its includes are as this requester last loaded them), or
 * CONFIG_STATUS_FILEINVALID.
 */
struct ast_config *ast_config_load2(const char *filename, const char *who_asked,
                                    struct ast_flags flags);
#define ast_config_load(filename, flags) ast_config_load2(filename, AST_MODULE, flags)

/*! \brief A new empty configuration. \retval null on failure. */
struct ast_config *ast_config_new(void);
/*! \brief Destroy a configuration and all its sections; null is fine. */
void ast_config_destroy(struct ast_config *cfg);

/*! \brief A new section (not linked), its name cut to 79 bytes. \retval null on failure. */
struct ast_category *ast_category_new(const char *name, const char *in_file, int lineno);
struct ast_category *ast_category_new_template(const char *name, const char *in_file, int lineno);
/*! \brief Append \a cat to \a config (which owns it from then on). */
void ast_category_append(struct ast_config *config, struct ast_category *cat);
/*! \brief Destroy a section that is not linked into a configuration. */
void ast_category_destroy(struct ast_category *cat);

/*! \brief The section's name. */
const char *ast_category_get_name(const struct ast_category *category);
/*! \brief Non-zero for a template section. */
int ast_category_is_template(const struct ast_category *category);
/*! \brief The section's first variable (the head of its list), or null (also for null). */
struct ast_variable *ast_category_first(struct ast_category *cat);
/*! \brief The same as ast_category_first. */
struct ast_variable *ast_category_root(struct ast_config *config, char *cat);

/*!
 * \brief The next section after \a prev (the first when null) whose name matches
 * \a category_name (case-insensitive; null or empty: any) and \a filter, or null.
 *
 * A filter is a comma-separated list of name_regex=value_regex criteria (POSIX extended, case
 * sensitive, unanchored); all must hold, each by one variable of the section. Templates are left
 * out unless the filter holds TEMPLATES=include or TEMPLATES=restrict.
 */
struct ast_category *ast_category_browse_filtered(struct ast_config *cfg, const char *category_name,
                                                  struct ast_category *prev, const char *filter);
/*! \brief The first section matching \a category_name and \a filter, or null. */
struct ast_category *ast_category_get(const struct ast_config *config, const char *category_name,
                                      const char *filter);
/*! \brief The name of the section after the one named \a prev (the first for null), or null. */
char *ast_category_browse(struct ast_config *config, const char *prev_name);
/*! \brief Non-zero when a section named \a category_name exists. */
int ast_category_exist(const struct ast_config *config, const char *category_name,
                       const char *filter);

/*!
 * \brief Unlink and free \a cat.
 * \return the section before it (null when it was first), usable as prev to go on browsing.
 */
struct ast_category *ast_category_delete(struct ast_config *cfg, struct ast_category *cat);

/*! \brief A new variable (not linked). \retval null on failure. */
struct ast_variable *_ast_variable_new(const char *name, const char *value, const char *filename,
                                       const char *file, const char *function, int lineno);
#define ast_variable_new(name, value, filename)                                                    \
    _ast_variable_new(name, value, filename, __FILE__, __func__, __LINE__)

/*! \brief The variables of the first section named \a category (case-insensitive), or null. */
struct ast_variable *ast_variable_browse(const struct ast_config *config, const char *category);
/*! \brief The value of \a variable in the first section named \a category, or null. */
const char *ast_variable_retrieve(struct ast_config *config, const char *category,
                                  const char *variable);

/*! \brief The value of the section's first variable named \a variable (case-insensitive). */
const char *ast_variable_find(const struct ast_category *category, const char *variable);
/*! \brief The value of the first variable of \a list named \a variable, or null. */
const char *ast_variable_find_in_list(const struct ast_variable *list, const char *variable);
/*! \brief The value of the last variable of \a list named \a variable, or null. */
const char *ast_variable_find_last_in_list(const struct ast_variable *list, const char *variable);
/*! \brief The first variable of \a list named \a variable, or null. */
const struct ast_variable *ast_variable_find_variable_in_list(const struct ast_variable *list,
                                                              const char *variable_name);

/*!
 * \brief Delete variables named \a variable from \a category. With an empty \a match and
 * \a line, every variable of that name. \retval 0 when something was deleted, -1 otherwise.
 */
int ast_variable_delete(struct ast_category *category, const char *variable, const char *match,
                        const char *line);
/*! \brief Append the whole chain \a variable to \a category (which owns it from then on). */
void ast_variable_append(struct ast_category *category, struct ast_variable *variable);
/*!
 * \brief Take every variable out of \a category, which is left empty.
 * \return the chain, now owned by the caller (null for an empty or null section).
 */
struct ast_variable *ast_category_detach_variables(struct ast_category *category);
/*!
 * \brief Append \a new_var to \a *head, searching the tail from \a search_hint (or the head).
 * \return the new tail.
 */
struct ast_variable *ast_variable_list_append_hint(struct ast_variable **head,
                                                   struct ast_variable *search_hint,
                                                   struct ast_variable *new_var);
#define ast_variable_list_append(head, new_var) ast_variable_list_append_hint(head, NULL, new_var)

/*! \brief A copy of \a var and all that follow it (null for null). \retval null on failure. */
struct ast_variable *ast_variables_dup(struct ast_variable *var);
/*! \brief Destroy \a var and all that follow it; null is fine. */
void ast_variables_destroy(struct ast_variable *var);

#ifdef __cplusplus
}
#endif

#endif
