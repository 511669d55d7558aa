/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * pbxhost's own options and console words: -h and -V answer without starting the host, the
 * version line is the project's, and "exit" and "quit" leave the console as "core stop now" does.
 */
#include "asterisk.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process.h"
#include "test_host.h"

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace
{

// PBX_BUILD_DIR is a string literal macro joined to the text at compile time, so the tests run the
// program of this build tree and not an installed one.
const std::string pbxhost = PBX_BUILD_DIR "/bin/pbxhost";
const std::string test_modules = PBX_BUILD_DIR "/test-modules";
const std::string version_line = "pbxhost " PBX_PROJECT_VERSION "\n";

// Each test gets a new fixture, and so its own TestHost; the host under test runs as a child
// process and is judged by its exit status and its two output streams.
class HostConsoleTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The one configured module logs when it loads and unloads. That makes an empty standard
        // error evidence that the host never started, and "test_mod_basic unloaded" evidence of an
        // orderly stop.
        config.write_file("modules.conf", "[modules]\nload = test_mod_basic\n");
    }

    pbxtest::ProcessResult run(std::vector<std::string> args, const std::string &input = "")
    {
        // The program path becomes the first element, and the expected usage and error texts below
        // begin with that same path.
        args.insert(args.begin(), pbxhost);
        return pbxtest::run_process(args, input);
    }
    std::vector<std::string> with_dirs(std::vector<std::string> args)
    {
        // The directories go in front because some cases end option parsing early; after "-h" they
        // would not be read.
        args.insert(args.begin(), {"-C", config.config_dir(), "-M", test_modules});
        return args;
    }

    pbxtest::TestHost config;
};

TEST_F(HostConsoleTest, HelpAndVersionAnswerOnStandardOutputWithoutStartingTheHost)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // Selects which of the two expected outputs the case is checked against.
        bool help; // else the version
    };
    // The cases cover long, shortened and combined forms. "-h" before "-z" shows that parsing
    // stops at the first answer, and "-V" after "-x" shows that commands are collected and not run
    // while parsing.
    const Case cases[] = {
        {"-h", {"-h"}, true},
        {"--help", {"--help"}, true},
        {"a shortened --help", {"--he"}, true},
        {"-h after other options", {"-d", "2", "-c", "-h"}, true},
        {"-h ends the options: a bad one after it is not looked at", {"-h", "-z", "x"}, true},
        {"-V", {"-V"}, false},
        {"--version", {"--version"}, false},
        {"-V with -x: nothing runs", {"-x", "module show", "-V"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(with_dirs(c.args));
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_THAT(result.err, IsEmpty()) << "no module is loaded, nothing is logged";
        if (c.help) {
            EXPECT_THAT(result.out, StartsWith("usage: " + pbxhost + " [-C DIR] [-M DIR]"));
            // The leading line break and two blanks tie each option to the start of its own help
            // line, so a mention in the usage line does not count.
            for (const char *option : {"-C DIR", "-M DIR", "-d N", "-L FILE", "-x COMMAND", "-c ",
                                       "-h, --help", "-V, --version"}) {
                EXPECT_THAT(result.out, HasSubstr(std::string("\n  ") + option)) << option;
            }
        } else {
            EXPECT_EQ(result.out, version_line);
        }
    }
}

TEST_F(HostConsoleTest, HelpNamesTheBuildTreesDefaultDirectories)
{
    // Runs without with_dirs, since the point is the directories the program falls back on by
    // itself.
    auto result = run({"-h"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_THAT(result.out, AllOf(HasSubstr("(default: ./etc)"),
                                  HasSubstr("(default: " PBX_BUILD_DIR "/bin/../modules)")));
}

TEST_F(HostConsoleTest, BadLongOptionsAreNamedAndExitWithStatusOne)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *err;
    };
    // A long option is repeated in the message as typed, value included, so "--bogus=1" must not
    // be cut at the equals sign.
    const Case cases[] = {
        {"unknown long option", {"--bogus"}, "unknown option '--bogus'"},
        {"unknown long option with a value", {"--bogus=1"}, "unknown option '--bogus=1'"},
        {"a value for --version", {"--version=2"}, "option '--version=2' takes no argument"},
        {"a value for --help", {"--help=all"}, "option '--help=all' takes no argument"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(with_dirs(c.args));
        EXPECT_EQ(result.exit_status, 1);
        // The error comes first and the usage text follows, both on standard error; standard
        // output must stay empty so that a script reading it gets nothing.
        EXPECT_THAT(result.err, AllOf(HasSubstr(pbxhost + ": " + c.err + "\n"),
                                      HasSubstr("usage: " + pbxhost)));
        EXPECT_THAT(result.out, IsEmpty());
    }
}

TEST_F(HostConsoleTest, CoreShowVersionPrintsTheVersionLineOfDashV)
{
    auto version = run({"-V"});
    // The command is given twice, by -x and on the console's standard input, so the version line
    // is expected twice.
    auto result = run(with_dirs({"-x", "core show version", "-c"}), "core show version\n");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(version.out, version_line);
    EXPECT_EQ(result.out, version_line + version_line);
    // An extra word makes the command answer with its usage text instead of the version.
    EXPECT_THAT(run(with_dirs({"-x", "core show version now"})).out,
                StartsWith("Usage: core show version\n"));
}

TEST_F(HostConsoleTest, ExitAndQuitLeaveTheConsoleAsCoreStopNowDoes)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *input;
    };
    const Case cases[] = {
        {"exit", {"-c"}, "exit\n"},
        {"quit", {"-c"}, "quit\n"},
        {"core stop now", {"-c"}, "core stop now\n"},
        {"any letter case", {"-c"}, "Exit\n"},
        {"blanks around the word", {"-c"}, "  quit \t\n"},
        {"exit given with -x: later commands and the console do not run",
         {"-x", "exit", "-x", "module load test_mod_global", "-c"},
         "module load test_mod_global\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every input gets one more command after the leaving word. If the console read on,
        // test_mod_global would load and its log line would show up on standard error.
        std::string input = std::string(c.input) + "module load test_mod_global\n";
        auto result = run(with_dirs(c.args), input);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 0);
        // Nothing at all may be printed, so a console reading from a pipe must not write a prompt
        // either.
        EXPECT_THAT(result.out, IsEmpty());
        EXPECT_THAT(result.err, Not(HasSubstr("test_mod_global loaded"))) << "nothing runs after";
        EXPECT_THAT(result.err, HasSubstr("test_mod_basic unloaded"));
    }
}

TEST_F(HostConsoleTest, ExitAndQuitTakeNoWordsAndAreListedByHelp)
{
    // "exit now" and "quit it" are refused with their usage, and the console has to stay open:
    // only then can the output of "help" and "module show" follow. The input ends without a stop
    // command, and the status is still 0.
    auto result = run(with_dirs({"-c"}), "exit now\nquit it\nhelp\nmodule show\n");
    EXPECT_EQ(result.exit_status, 0);
    // In the help list names are padded to 30 columns: "quit" is followed by 26 blanks and one
    // more before the dashes.
    EXPECT_THAT(result.out, AllOf(StartsWith("Usage: exit\n"), HasSubstr("\nUsage: quit\n"),
                                  HasSubstr("\ncore show version              -- "),
                                  HasSubstr("\nexit                           -- "),
                                  HasSubstr("\nquit                           -- "),
                                  HasSubstr("test_mod_basic"), HasSubstr("1 module loaded\n")));
}

} // namespace
