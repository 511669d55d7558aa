/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The platform's first header. Every source file that includes an "asterisk/..." header
 * includes this one first, before any other header: the platform's own headers depend on what
 * it sets up and stop with an error without it.
 */
#ifndef PBX_ASTERISK_H
#define PBX_ASTERISK_H

#define PBX_PLATFORM_VERSION "21.0"

#endif
