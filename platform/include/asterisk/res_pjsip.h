/*
 * The SIP stack's object store.
 */
#ifndef PBX_ASTERISK_RES_PJSIP_H
#define PBX_ASTERISK_RES_PJSIP_H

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
