/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Directories of the running host.
 */
#ifndef PBX_ASTERISK_PATHS_H
#define PBX_ASTERISK_PATHS_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*! The configuration directory (pbxhost -C). */
extern const char *ast_config_AST_CONFIG_DIR;
/*! The module directory (pbxhost -M). */
extern const char *ast_config_AST_MODULE_DIR;
/*! The directory for data a module keeps across restarts (pbxhost -D). */
extern const char *ast_config_AST_VAR_DIR;

#ifdef __cplusplus
}
#endif

#endif
