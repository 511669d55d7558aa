/*
 * pbxhost as a user runs it: modules.conf, -x commands, commands on standard input, the exit
 * status, and the log lines on standard error and in the -L file.
 */
#include "asterisk.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process.h"
#include "test_host.h"

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace
{

const std::string pbxhost = PBX_BUILD_DIR "/bin/pbxhost";
const std::string test_modules = PBX_BUILD_DIR "/test-modules";

// Splits without keeping the line breaks. A final line break adds no empty entry: "a\nb\n" gives
// two lines.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Builds the exact text "module show" should print, in the order given, so a test can compare the
// whole output. The use count is fixed at 0, which suits modules that nothing uses. One module
// gives "1 module loaded", other counts the plural.
std::string module_table(const std::vector<std::pair<const char *, const char *>> &modules)
{
    // A row takes 30 + 1 + 50 + 1 columns and then the use count, well under 256 unless a name or
    // description is far wider than its column.
    char row[256];
    std::snprintf(row, sizeof(row), "%-30s %-50s %s\n", "Module", "Description", "Use Count");
    std::string table = row;
    for (const auto &[name, description] : modules) {
        std::snprintf(row, sizeof(row), "%-30s %-50s %d\n", name, description, 0);
        table += row;
    }
    return table + std::to_string(modules.size()) +
           (modules.size() == 1 ? " module loaded\n" : " modules loaded\n");
}

/* Every test gets its own configuration directory; the host itself runs in the child. */
class PbxhostTest : public ::testing::Test
{
  protected:
    pbxtest::ProcessResult run(std::vector<std::string> args, const std::string &input = "")
    {
        // Puts the program itself in front, so callers list only its options.
        args.insert(args.begin(), pbxhost);
        return pbxtest::run_process(args, input);
    }
    std::vector<std::string> with_dirs(std::vector<std::string> args)
    {
        // Points the host at this test's own configuration and at the test modules. Tests about
        // the default directories leave this out.
        args.insert(args.begin(), {"-C", config.config_dir(), "-M", test_modules});
        return args;
    }

    pbxtest::TestHost config;
};

TEST_F(PbxhostTest, StartupLoadsModulesConfThenRunsCommandsAndUnloadsNewestFirst)
{
    // The three entries differ on purpose: one with ".so", one that declines and one without the
    // suffix. The declining module must be missing from the table and from the unload list, yet
    // must not change the exit status.
    config.write_file("modules.conf", "[modules]\n"
                                      "load = test_mod_basic.so\n"
                                      "load = test_mod_decline\n"
                                      "load = test_mod_global\n");
    auto result = run(with_dirs({"-x", "module show", "-x", "help module sh"}));
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The comparison is exact, so it also shows that the two -x commands ran in order and that no
    // log line reached standard output. "help module sh" proves that help accepts a shortened last
    // word.
    EXPECT_EQ(result.out, module_table({{"test_mod_basic", "Loader test: basic module"},
                                        {"test_mod_global", "Loader test: global symbols"}}) +
                              "module show                    -- List the loaded modules\n");
    std::vector<std::string> log = lines_of(result.err);
    EXPECT_THAT(log, Contains(AllOf(HasSubstr("WARNING["),
                                    HasSubstr("Module 'test_mod_decline' declined to load."))));
    std::vector<std::string> unloaded;
    for (const std::string &line : log) {
        if (line.find(" unloaded") != std::string::npos) {
            // The message is what follows the last ": ", because the time, level and function name
            // in front contain separators of their own. What remains is for example
            // "test_mod_global unloaded".
            unloaded.push_back(line.substr(line.rfind(": ") + 2));
        }
    }
    EXPECT_THAT(unloaded, ElementsAre("test_mod_global unloaded", "test_mod_basic unloaded"));
}

TEST_F(PbxhostTest, EveryLogLineHasTheHostsFormat)
{
    // The missing module adds a failure line next to the loaded module's lines, and is the reason
    // for the exit status of 1 below.
    config.write_file("modules.conf", "[modules]\nload = test_mod_basic\nload = missing\n");
    std::string log_file = config.config_dir() + "/pbxhost.log";
    // Debug level 1 is needed for the DEBUG line expected further down.
    auto result = run(with_dirs({"-d", "1", "-L", log_file}));
    EXPECT_EQ(result.exit_status, 1);
    std::vector<std::string> log = lines_of(result.err);
    // Each() accepts an empty list, so without this check a host that logged nothing would pass
    // the format test.
    ASSERT_GE(log.size(), 3u);
    // The pattern is anchored at the start only: time with milliseconds, level, a number in
    // brackets, source file with line, function, and then free text.
    EXPECT_THAT(log, Each(ContainsRegex("^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
                                        "\\.[0-9]{3}\\] (ERROR|WARNING|NOTICE|DEBUG|VERBOSE)"
                                        "\\[[0-9]+\\]: [A-Za-z0-9_.]+:[0-9]+ [A-Za-z0-9_]+: ")));
    EXPECT_THAT(result.err, ContainsRegex("NOTICE\\[[0-9]+\\]: test_mod_basic\\.cpp:[0-9]+ "
                                          "load_module: test_mod_basic loaded\n"));
    EXPECT_THAT(result.err, ContainsRegex("DEBUG\\[[0-9]+\\]: test_mod_basic\\.cpp:[0-9]+ "
                                          "load_module: test_mod_basic loaded at debug level 1"));
    std::ifstream file(log_file);
    std::stringstream logged;
    logged << file.rdbuf();
    // The file must equal standard error byte for byte, so both receive the same lines, in the
    // same order, from the first one on.
    EXPECT_EQ(logged.str(), result.err);
}

TEST_F(PbxhostTest, ExitStatusIsOneOnlyForABadCommandLineOrAModuleThatCannotBeOpened)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *modules_conf; // null: no modules.conf
        int exit_status;
        // Matched as a part of the output, because other log lines may surround it.
        const char *err; // a text standard error must hold
    };
    // The first four cases fail on the command line alone. Among the module cases, one that cannot
    // be opened or fails to load gives 1, while one that declines gives 0. A missing modules.conf
    // and a failing -x command are reported but leave the status at 0.
    const Case cases[] = {
        {"unknown option", {"-z"}, nullptr, 1, "unknown option '-z'"},
        {"option without its argument", {"-x"}, nullptr, 1, "option '-x' needs an argument"},
        {"debug level that is no number", {"-d", "x"}, nullptr, 1, "invalid debug level 'x'"},
        {"stray argument", {"module"}, nullptr, 1, "unexpected argument 'module'"},
        {"module that cannot be opened",
         {},
         "[modules]\nload = missing\n",
         1,
         "Module 'missing' could not be opened: "},
        {"module that fails",
         {},
         "[modules]\nload = test_mod_failure\n",
         1,
         "Module 'test_mod_failure' failed to load."},
        {"module that declines",
         {},
         "[modules]\nload = test_mod_decline\n",
         0,
         "Module 'test_mod_decline' declined to load."},
        {"no modules.conf", {}, nullptr, 0, "No 'modules.conf' found"},
        {"a command that fails",
         {"-x", "module load missing"},
         nullptr,
         0,
         "Module 'missing' could not be opened: "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.modules_conf) {
            config.write_file("modules.conf", c.modules_conf);
        } else {
            // All cases share one configuration directory, so a file left by the case before has
            // to go; otherwise "no modules.conf" would still find one.
            config.remove_file("modules.conf");
        }
        auto result = run(with_dirs(c.args));
        EXPECT_EQ(result.exit_status, c.exit_status);
        EXPECT_THAT(result.err, HasSubstr(c.err));
    }
}

TEST_F(PbxhostTest, PipedConsoleOutputHoldsOnlyWhatCommandsPrintUntilCoreStopNow)
{
    config.write_file("modules.conf", "[modules]\nload = test_mod_basic\n");
    // The module is loaded by -x and unloaded from standard input, which shows that -x commands
    // finish before the console starts reading. The empty line must print nothing, and the last
    // command comes after the stop and must not run.
    auto result = run(with_dirs({"-x", "module load test_mod_global", "-c"}),
                      "module unload test_mod_global\n"
                      "\n"
                      "module show\n"
                      "core stop now\n"
                      "module load test_mod_global\n");
    EXPECT_EQ(result.exit_status, 0);
    // An exact match again: no prompt, no echo of the input and no log lines. The table lists
    // test_mod_basic alone, as the other module is already unloaded by then.
    EXPECT_EQ(result.out, "Loaded module 'test_mod_global'\n"
                          "Unloaded module 'test_mod_global'\n" +
                              module_table({{"test_mod_basic", "Loader test: basic module"}}));
    // The single hit is the load by -x; a second would mean the command after the stop had run.
    // "test_mod_global unloaded" does not contain the searched text, so the unloading is not
    // counted.
    EXPECT_EQ(count_of(result.err, "test_mod_global loaded"), 1u) << "nothing runs after a stop";
}

TEST_F(PbxhostTest, DefaultModuleDirectoryIsBesideTheProgram)
{
    // No -M is given, so the host has to work out the directory from its own path. The exit status
    // says nothing about whether the load worked, since a failing -x command also ends with 0; the
    // path in the log is the real check.
    auto result = run({"-C", config.config_dir(), "-x", "module load test_mod_basic"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_THAT(result.err, HasSubstr("/bin/../modules/test_mod_basic.so"));
}

} // namespace
