/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Loader test library: a shared library in the module directory that declares no module.
 */
extern "C" __attribute__((visibility("default"))) int pbx_test_noinfo_marker(void)
{
    return 1;
}
