/* SPDX-License-Identifier: GPL-2.0-only */
// expect: Include \\"asterisk.h\\" first
extern "C" {
#include "asterisk/strings.h"
}
