/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The sample vantora.conf as installed: a template that loads without a trunk and without a
 * word, whose commented-out examples come up as written once uncommented.
 */
#include "asterisk.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "simulator_client.h"
#include "store_queries.h"
#include "test_host.h"

using ::testing::HasSubstr;
using ::testing::Not;

using pbxtest::object_field;
using pbxtest::trunk_objects;

namespace
{

const char module_name[] = "res_pjsip_config_vantora";
const char *const object_types[] = {"auth", "aor", "endpoint", "identify", "registration"};

size_t objects_of(const std::string &trunk)
{
    size_t count = 0;
    for (const char *type : object_types) {
        count += trunk_objects(type, trunk).size();
    }
    return count;
}

std::string read_sample()
{
    std::ifstream in(std::string(PBX_SOURCE_DIR) + "/module/vantora.conf.sample");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SampleConfTest, SampleFileIsATemplateWhoseExamplesComeUpWithoutAWord)
{
    pbxtest::SimulatorClient sim;
    ASSERT_TRUE(sim.available()) << "module tests run inside tools/sandbox";
    sim.reset();
    pbxtest::TestHost host;
    const std::string sample = read_sample();
    ASSERT_THAT(sample, HasSubstr(";[office-trunk]\n"));
    EXPECT_THAT(sample, Not(HasSubstr("-iauth"))) << "the module never builds one";

    /* As installed: no trunk, no complaint. */
    host.write_file("pjsip.conf", "");
    host.write_file("vantora.conf", sample);
    pbxtest::HostOptions options;
    options.modules = {"res_pjsip", "res_pjsip_outbound_registration", module_name};
    ASSERT_TRUE(host.start(options));
    EXPECT_EQ(host.command("pjsip show vantora trunks"), "No Vantora trunks in vantora.conf\n");
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
    EXPECT_EQ(host.log_count(" WARNING["), 0u);

    /* With the examples uncommented: their lines have the ";" straight before a section or a
     * key, the explanations a blank after it. */
    std::istringstream lines(sample);
    std::string examples;
    size_t sections = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 1 && line[0] == ';' && line[1] != ' ' && line[1] != ';' &&
            line[1] != '-') {
            line.erase(0, 1);
            sections += line[0] == '[';
        }
        examples += line + "\n";
    }
    ASSERT_EQ(sections, 3u); /* [general] and two trunks */
    host.write_file("vantora.conf", examples);
    host.clear_log();
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(objects_of("office-trunk"), 6u);
    EXPECT_EQ(objects_of("branch-trunk"), 10u);
    EXPECT_EQ(object_field("endpoint", "office-trunk", "context"), "from-callharbor");
    EXPECT_EQ(object_field("registration", "branch-trunk-reg-0", "expiration"), "600");
    EXPECT_THAT(host.command("pjsip show vantora trunks"), HasSubstr("\nRefresh: every 3600 s; "));
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
    EXPECT_EQ(host.log_count(" WARNING["), 0u);
}

} // namespace
