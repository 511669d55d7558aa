/* SPDX-License-Identifier: GPL-2.0-only */
// expect: asterisk/res_pjsip.h cannot be included from C\+\+
extern "C" {
#include "asterisk.h"
#include "asterisk/res_pjsip.h"
}
