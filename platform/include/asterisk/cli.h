/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Console commands.
 */
#ifndef PBX_ASTERISK_CLI_H
#define PBX_ASTERISK_CLI_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include "asterisk/linkedlists.h"
#include "asterisk/module.h"

#ifdef __cplusplus
extern "C" {
#endif

/*! \brief Print to the console descriptor \a fd. */
void ast_cli(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#define RESULT_SUCCESS 0
#define RESULT_SHOWUSAGE 1
#define RESULT_FAILURE 2

#define CLI_SUCCESS (char *)RESULT_SUCCESS
#define CLI_SHOWUSAGE (char *)RESULT_SHOWUSAGE
#define CLI_FAILURE (char *)RESULT_FAILURE

#define AST_MAX_CMD_LEN 16
#define AST_MAX_ARGS 64
#define AST_CLI_COMPLETE_EOF "_EOF_"

/*! The kinds of call a handler receives. */
enum ast_cli_command {
    CLI_INIT = -2,     /*!< set e->command and e->usage, return null */
    CLI_GENERATE = -3, /*!< return the a->n-th completion of a->word (ast_malloc'd), or null */
    CLI_HANDLER = -4,  /*!< run the command */
};

/*!
 * What a handler is given. argv holds every word typed, command words included. line and word
 * are set for completion (CLI_GENERATE) only: null in a handler call (CLI_HANDLER).
 */
struct ast_cli_args {
    const int fd;
    const int argc;
    const char *const *argv;
    const char *line; /*!< the whole line (completion only) */
    const char *word; /*!< the word being completed (completion only) */
    const int pos;    /*!< its position */
    const int n;      /*!< the completion asked for */
};

/*!
 * One console command. The words come from the handler at CLI_INIT ("pjsip show objects"); a last
 * word in brackets ("[to]") is optional. Further words typed pass through to the handler. The
 * console sets args to the number of words, the optional one included ("pjsip export vantora
 * primitives [to]" gives 5), and runs the handler holding a reference on module.
 */
struct ast_cli_entry {
    const char *const cmda[AST_MAX_CMD_LEN];
    const char *const summary;
    const char *usage;
    int inuse;
    struct ast_module *module;
    char *_full_cmd;
    int cmdlen;
    int args;
    char *command;
    char *(*handler)(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a);
    AST_LIST_ENTRY(ast_cli_entry) list;
};

#define AST_CLI_DEFINE(fn, txt)                                                                    \
    {                                                                                              \
        .summary = (txt), .handler = (fn)                                                          \
    }

/*! \retval 0 on success, -1 on failure. */
int __ast_cli_register(struct ast_cli_entry *e, struct ast_module *module);
int __ast_cli_register_multiple(struct ast_cli_entry *e, int len, struct ast_module *module);
#define ast_cli_register(e) __ast_cli_register(e, AST_MODULE_SELF)
#define ast_cli_register_multiple(e, len) __ast_cli_register_multiple(e, len, AST_MODULE_SELF)
int ast_cli_unregister(struct ast_cli_entry *e);
int ast_cli_unregister_multiple(struct ast_cli_entry *e, int len);

/*!
 * \brief Run one command line, printing to \a fd. Words are split at blanks; double quotes group
 * words and are removed. \retval RESULT_SUCCESS, RESULT_SHOWUSAGE or RESULT_FAILURE.
 */
int ast_cli_command_full(int uid, int gid, int fd, const char *s);
#define ast_cli_command(fd, s) ast_cli_command_full(0, 0, fd, s)

/*! \brief The \a state-th choice of \a choices that begins with \a word (ast_malloc'd), or null. */
char *ast_cli_complete(const char *word, const char *const choices[], int state);
/*!
 * \brief Every completion of the last word of \a text (words before it typed): an ast_malloc'd
 * null-terminated array of ast_malloc'd texts, the first being the longest common prefix; null
 * when there is none.
 */
char **ast_cli_completion_matches(const char *text, const char *word);

#ifdef __cplusplus
}
#endif

#endif
