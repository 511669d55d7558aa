/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The directories of a running host: the variable-data directory is the one given, or the folder
 * "var" beside the configuration directory.
 */
#include "asterisk.h"

#include <string>

#include <gtest/gtest.h>

extern "C" {
#include "asterisk/paths.h"
#include "pbx/host.h"
}

namespace
{

struct PathCase {
    const char *name;
    const char *config_dir;
    const char *var_dir; /*!< given to the host; null: none */
    const char *expected;
};

TEST(HostPaths, VariableDataDirectoryIsTheGivenOneOrBesideTheConfiguration)
{
    const PathCase cases[] = {
        {"relative", "./etc", nullptr, "./var"},
        {"bare name", "etc", nullptr, "var"},
        {"absolute with a final slash", "/srv/pbx/etc/", nullptr, "/srv/pbx/var"},
        {"the root", "/", nullptr, "/var"},
        {"given", "./etc", "/var/lib/pbx", "/var/lib/pbx"},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.name);
        pbx_host_options options = {};
        options.config_dir = c.config_dir;
        options.module_dir = "./modules";
        options.var_dir = c.var_dir;
        ASSERT_EQ(pbx_host_start(&options), 0);
        EXPECT_STREQ(ast_config_AST_VAR_DIR, c.expected);
        EXPECT_STREQ(ast_config_AST_CONFIG_DIR, c.config_dir);
        pbx_host_stop();
    }
}

} // namespace
