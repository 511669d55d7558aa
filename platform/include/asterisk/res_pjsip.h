/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The SIP stack's object store.
 */
#ifndef PBX_ASTERISK_RES_PJSIP_H
#define PBX_ASTERISK_RES_PJSIP_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

/*
 * C only. The SIP stack's full header brings in the SIP library's own headers and the media
 * headers, which C++ cannot compile (a struct member is named "new"); a C++ module declares the
 * one call it needs itself, with C linkage:
 *     struct ast_sorcery *ast_sip_get_sorcery(void);
 */
#if defined(__cplusplus) && !defined(PBX_PLATFORM_INTERNAL)
#error "asterisk/res_pjsip.h cannot be included from C++: declare ast_sip_get_sorcery yourself"
#endif

#include "asterisk/sorcery.h"

#ifdef __cplusplus
extern "C" {
#endif

/*! \brief The "res_pjsip" sorcery instance (no new reference), or null while res_pjsip is not
 * loaded. */
struct ast_sorcery *ast_sip_get_sorcery(void);

#ifdef __cplusplus
}
#endif

#endif
