/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Variable substitution.
 */
#ifndef PBX_ASTERISK_PBX_H
#define PBX_ASTERISK_PBX_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include <sys/types.h>

#include "asterisk/chanvars.h"
#include "asterisk/strings.h"

#ifdef __cplusplus
extern "C" {
#endif

/*!
 * \brief Reset \a *buf, then copy \a templ into it, replacing each ${NAME} by the value of the
 * first variable of that name in \a headp (case-sensitive; undefined names give empty text).
 * Nested ${A${B}} expands inside out; ${NAME:offset:length} takes a substring. No dialplan
 * functions: ${FUNC(...)} expands to empty text.
 */
void ast_str_substitute_variables_varshead(struct ast_str **buf, ssize_t maxlen,
                                           struct varshead *headp, const char *templ);

#ifdef __cplusplus
}
#endif

#endif
