/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The PBX stopped the ways it is stopped, with the module loaded: pbxhost run as a process, as a
 * service manager runs it. A fast stop ("core stop now", SIGTERM, SIGINT) unloads no module, so
 * the process exits with the module loaded and its documents maybe still being written; a
 * graceful stop unloads the modules in reverse start order, res_pjsip before the module.
 */
#include "asterisk.h"

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <jansson.h>

#include "module_test.h"
#include "process.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace
{

class HostStop : public pbxtest::ModuleTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ModuleTest::SetUp());
        /* Enough trunks that their documents are still being written when the stop comes. */
        for (int i = 0; i < 24; ++i) {
            trunks.push_back(pbxtest::make_trunk("stop" + std::to_string(i),
                                                 i % 2 ? "nx" : "callharbor",
                                                 "stopKeycode" + std::to_string(1000 + i)));
        }
        serve(trunks);
        write_trunks(trunks);
        /* The order of the file is not the start order: modules start by load priority. */
        host.write_file("modules.conf", "[modules]\n"
                                        "load = res_pjsip\n"
                                        "load = res_pjsip_outbound_registration\n"
                                        "load = res_pjsip_config_vantora\n");
    }

    std::vector<std::string> pbxhost(std::vector<std::string> words) const
    {
        std::vector<std::string> argv = {PBX_BUILD_DIR "/bin/pbxhost",
                                         "-C",
                                         host.config_dir(),
                                         "-M",
                                         PBX_MODULE_DIR,
                                         "-D",
                                         host.var_dir(),
                                         "-L",
                                         log_file()};
        argv.insert(argv.end(), words.begin(), words.end());
        return argv;
    }

    std::string log_file() const
    {
        return host.config_dir() + "/pbxhost.log";
    }
    std::string log() const
    {
        std::ifstream in(log_file());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string kept_folder() const
    {
        return host.var_dir() + "/vantora";
    }

    /*! The kept documents (NAME.json) in the folder. */
    std::vector<std::string> kept_files() const
    {
        std::vector<std::string> files;
        if (DIR *dir = opendir(kept_folder().c_str())) {
            while (struct dirent *entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
                    files.push_back(name);
                }
            }
            closedir(dir);
        }
        return files;
    }

    /*! Kept files that are not a whole kept document: a write cut short must leave none. */
    std::vector<std::string> broken_kept_files() const
    {
        std::vector<std::string> broken;
        for (const std::string &file : kept_files()) {
            json_error_t error;
            json_t *kept = json_load_file((kept_folder() + "/" + file).c_str(), 0, &error);
            if (!kept || !json_is_object(json_object_get(kept, "document"))) {
                broken.push_back(file);
            }
            json_decref(kept);
        }
        return broken;
    }

    std::vector<pbxtest::TestTrunk> trunks;
};

struct FastStop {
    const char *name;
    int signal; /*!< 0: the console command below */
    const char *command = "";
};

void PrintTo(const FastStop &stop, std::ostream *out)
{
    *out << stop.name;
}

class FastStopTest : public HostStop, public ::testing::WithParamInterface<FastStop>
{
};

/* The fast stop runs the static destructors of a loaded module: none may end the process. */
TEST_P(FastStopTest, ExitsCleanlyRightAfterAPassThatKeptDocuments)
{
    const FastStop &stop = GetParam();
    pbxtest::ProcessResult result;
    if (stop.signal == 0) {
        result = pbxtest::run_process(pbxhost({"-x", stop.command}));
    } else {
        /* Once start-up is over (the last module is loaded) and the first document is on disk,
         * while the others may still be written. */
        result = pbxtest::run_process_until_signalled(
            pbxhost({"-c"}), {stop.signal, [this] {
                                  return !kept_files().empty() &&
                                         log().find("Loaded module "
                                                    "'res_pjsip_outbound_registration'") !=
                                             std::string::npos;
                              }});
    }
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_THAT(result.err, Not(HasSubstr("terminate called")));
    EXPECT_THAT(log(), HasSubstr("Received Vantora config")) << "the trunks were fetched";
    EXPECT_THAT(log(), Not(HasSubstr("Unloaded module"))) << "a fast stop unloads nothing";
    EXPECT_THAT(broken_kept_files(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Stops, FastStopTest,
                         ::testing::Values(FastStop{"core_stop_now", 0, "core stop now"},
                                           FastStop{"sigterm", SIGTERM},
                                           FastStop{"sigint", SIGINT}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HostStop, GracefulStopUnloadsResPjsipFirstAndThenTheModule)
{
    pbxtest::ProcessResult result = pbxtest::run_process(pbxhost({"-x", "core stop gracefully"}));
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.exit_status, 0) << result.err;
    std::string text = log();
    size_t res_pjsip = text.find("Unloaded module 'res_pjsip'");
    size_t module = text.find("Unloaded module 'res_pjsip_config_vantora'");
    ASSERT_NE(res_pjsip, std::string::npos) << text;
    ASSERT_NE(module, std::string::npos) << text;
    EXPECT_LT(res_pjsip, module) << "res_pjsip started after the module and goes first";
    EXPECT_THAT(text, Not(HasSubstr("switching to fast shutdown")));
    EXPECT_THAT(text, Not(HasSubstr("ERROR[")));
    EXPECT_THAT(broken_kept_files(), IsEmpty());
    EXPECT_EQ(kept_files().size(), trunks.size()) << "unload waits for the documents";
}

} // namespace
