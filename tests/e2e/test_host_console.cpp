/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * pbxhost's own options and console words, and how it ends: -h and -V answer without starting
 * the host, the version line is the project's; "core stop now", SIGTERM and SIGINT end the
 * process without unloading a module (its static destructors run with it loaded), a graceful
 * stop ("core stop gracefully", "when convenient", "exit", "quit", the end of the commands)
 * unloads in reverse start order what is not in use; SIGHUP reloads every module on the
 * signal-handling thread. Every stop exits with status 0.
 */
#include "asterisk.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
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

// The tests start the built pbxhost as a child process and judge it by its exit status, its two
// outputs and, in one case, its log file. Where all input is known beforehand, the fixture's run()
// passes it in one go and returns the finished result; where a test must act while the host is up,
// such as sending a signal, RunningHost holds the pipes and is driven step by step. Log lines of
// the test modules on standard error are the evidence of what was loaded, reloaded, unloaded or
// destroyed. A test that needs other modules rewrites modules.conf before it starts the host.
extern char **environ;

namespace
{

// Also part of the expected texts: usage and error lines are checked to name the program by this
// very path.
const std::string pbxhost = PBX_BUILD_DIR "/bin/pbxhost";
const std::string test_modules = PBX_BUILD_DIR "/test-modules";
// The newline belongs to it, so comparing whole outputs rules out extra text and waiting for it
// ends only on a complete line.
const std::string version_line = "pbxhost " PBX_PROJECT_VERSION "\n";

class HostConsoleTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // GoogleTest builds a new fixture for each test, so a test may overwrite this file without
        // affecting the next. The tests that expect "1 module loaded" rely on this single entry.
        config.write_file("modules.conf", "[modules]\nload = test_mod_basic\n");
    }

    pbxtest::ProcessResult run(std::vector<std::string> args, const std::string &input = "")
    {
        args.insert(args.begin(), pbxhost);
        return pbxtest::run_process(args, input);
    }
    // Puts the directories before the test's own options: {"-c"} becomes {"-C", DIR, "-M", DIR,
    // "-c"}. They have to come first, since what follows a "-h" is not looked at.
    std::vector<std::string> with_dirs(std::vector<std::string> args)
    {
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
        bool help; // else the version
    };
    // The cases with further options show that nothing else takes effect: if "-x module show" ran
    // beside "-V", its listing would break the exact comparison of the output.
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
        // The configuration given does name a module, so a host that started and stopped
        // gracefully would leave at least "test_mod_basic unloaded" here.
        EXPECT_THAT(result.err, IsEmpty()) << "no module is loaded, nothing is logged";
        if (c.help) {
            EXPECT_THAT(result.out, StartsWith("usage: " + pbxhost + " [-C DIR] [-M DIR]"));
            // The line break and two blanks put in front of each option demand an entry of its own
            // in the list; "-C DIR" alone would already be found in the usage line. The blank
            // after "-c" keeps a longer word from matching.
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
    // Run without with_dirs(), as the defaults are the subject. The module directory is expected
    // as built from the program's own directory, with "/../" left in place.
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
    // The option is expected back as typed, value included: "--bogus=1" is reported whole, not cut
    // to "--bogus".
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
        EXPECT_THAT(result.err, AllOf(HasSubstr(pbxhost + ": " + c.err + "\n"),
                                      HasSubstr("usage: " + pbxhost)));
        EXPECT_THAT(result.out, IsEmpty());
    }
}

TEST_F(HostConsoleTest, CoreShowVersionPrintsTheVersionLineOfDashV)
{
    auto version = run({"-V"});
    // The command is given twice, once by -x and once on the console that -c opens afterwards,
    // hence two version lines in the expected output.
    auto result = run(with_dirs({"-x", "core show version", "-c"}), "core show version\n");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(version.out, version_line);
    EXPECT_EQ(result.out, version_line + version_line);
    EXPECT_THAT(run(with_dirs({"-x", "core show version now"})).out,
                StartsWith("Usage: core show version\n"));
}

/* What test_mod_exit's static destructor logs after a graceful stop, and after a fast one. */
const char *const destroyed_after_unload =
    "test_mod_exit destroyed: unload ran: yes, still loaded: no, worker running: no";
// Differs from the text above in every answer, so finding one of them tells which kind of stop
// took place. Without an unload nothing has stopped the module's worker when the destructor runs.
const char *const destroyed_while_loaded =
    "test_mod_exit destroyed: unload ran: no, still loaded: yes, worker running: yes";

TEST_F(HostConsoleTest, EveryWayToEndStopsWithStatusZeroAndOnlyGracefulOnesUnload)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *input;
        bool unloads;
    };
    const Case cases[] = {
        {"exit", {"-c"}, "exit\n", true},
        {"quit", {"-c"}, "quit\n", true},
        {"any letter case", {"-c"}, "Exit\n", true},
        {"blanks around the word", {"-c"}, "  quit \t\n", true},
        {"core stop gracefully", {"-c"}, "core stop gracefully\n", true},
        {"core stop when convenient", {"-c"}, "core stop when convenient\n", true},
        {"core stop now", {"-c"}, "core stop now\n", false},
        {"core stop now given with -x", {"-x", "core stop now", "-c"}, "", false},
        {"exit given with -x: later commands and the console do not run",
         {"-x", "exit", "-x", "module load test_mod_global", "-c"},
         "module load test_mod_global\n",
         true},
    };
    // test_mod_basic shows by its log line whether modules were unloaded; test_mod_exit shows the
    // state its static destructor met.
    config.write_file("modules.conf", "[modules]\nload = test_mod_basic\nload = test_mod_exit\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each input gets one more command behind the stopping word. If the host read on after
        // that word, "test_mod_global loaded" would turn up in the log.
        std::string input = std::string(c.input) + "module load test_mod_global\n";
        auto result = run(with_dirs(c.args), input);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 0);
        // A stopping word that was not accepted as a command, or was answered with its usage text,
        // could show here.
        EXPECT_THAT(result.out, IsEmpty());
        EXPECT_THAT(result.err, Not(HasSubstr("test_mod_global loaded"))) << "nothing runs after";
        // Compares two truth values, so the line must be present for a graceful stop and absent
        // for a fast one.
        EXPECT_EQ(result.err.find("test_mod_basic unloaded") != std::string::npos, c.unloads);
        EXPECT_THAT(result.err,
                    HasSubstr(c.unloads ? destroyed_after_unload : destroyed_while_loaded));
    }
}

TEST_F(HostConsoleTest, TheHostsOwnEndsAreGraceful)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *input;
    };
    const Case cases[] = {
        {"end of the -x commands without -c", {"-x", "module show"}, ""},
        {"end of the console's input", {"-c"}, "module show\n"},
    };
    config.write_file("modules.conf", "[modules]\nload = test_mod_basic\nload = test_mod_exit\n");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // No stopping word is given and nothing is appended to the input: running out of commands
        // is itself what ends the host. The module count in the output proves that the last
        // command still ran.
        auto result = run(with_dirs(c.args), c.input);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_THAT(result.out, HasSubstr("2 modules loaded"));
        EXPECT_THAT(result.err,
                    AllOf(HasSubstr("test_mod_basic unloaded"), HasSubstr(destroyed_after_unload)));
    }
}

/*
 * pbxhost running with its standard streams on pipes: input written as the test goes, output
 * read until a text appears, signals sent, the end awaited. Every wait has a deadline that only
 * keeps a broken host from hanging the test.
 */
class RunningHost
{
  public:
    // Makes one pipe for each standard stream, gives the child its ends as descriptors 0 to 2 and
    // keeps the others. A failure is recorded as a test failure, not thrown, and leaves pid_ at
    // -1.
    explicit RunningHost(const std::vector<std::string> &argv)
    {
        int in[2], out[2], err[2];
        // The child keeps only the copies made by dup2, which do not carry the close-on-exec flag.
        // Were the original ends inherited, the host would hold the write end of its own input and
        // could not see that input end.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char *> args;
        for (const std::string &arg : argv) {
            // posix_spawn wants pointers to non-const characters but does not change them. They
            // point into argv, which outlives the call.
            args.push_back(const_cast<char *>(arg.c_str()));
        }
        args.push_back(nullptr);
        int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The child's ends must be closed here: while this process held a write end of an output
        // pipe, read() would not report its end and wait_for_end() would run into its deadline.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        input_ = in[1];
        fds_[0] = out[0];
        fds_[1] = err[0];
        // posix_spawn returns the error number instead of setting errno. The process id is
        // unspecified after a failure, so it is reset to keep the destructor from signalling a
        // foreign process.
        if (spawned != 0) {
            pid_ = -1;
            ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << std::strerror(spawned);
        }
        // Writing to a host that has already ended then fails with EPIPE, which type() reports,
        // instead of killing the test program. The setting holds for the whole process and is not
        // undone.
        signal(SIGPIPE, SIG_IGN);
    }
    ~RunningHost()
    {
        // Reached with a live process when a failed ASSERT leaves the test early. After
        // wait_for_end() pid_ is -1, so an id the system may have given to another process is not
        // signalled.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {input_, fds_[0], fds_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    // A copy would own the same process and descriptors, and both destructors would kill and close
    // them.
    RunningHost(const RunningHost &) = delete;
    RunningHost &operator=(const RunningHost &) = delete;

    pid_t pid() const
    {
        return pid_;
    }
    // The caller supplies the line break. A partial write counts as a failure too.
    void type(const std::string &line)
    {
        if (write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            ADD_FAILURE() << "cannot write to the host: " << std::strerror(errno);
        }
    }
    /*! Read until standard output (0) or standard error (1) holds \a text. */
    bool wait_for(int stream, const std::string &text)
    {
        // Searches everything received since the start, not just new output, so a text that has
        // already appeared is found at once and cannot be used to wait for a second occurrence.
        // Both streams are drained meanwhile, so the host does not block on a full pipe for the
        // other one.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (output_[stream].find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || !read_some(end)) {
                return false;
            }
        }
        return true;
    }
    /*! Read to the end of both outputs and wait for the process. */
    pbxtest::ProcessResult wait_for_end()
    {
        // Standard input stays open here, so the host sees no end of its commands: a stopping word
        // or a signal must have been sent before.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (read_some(end)) {
        }
        pbxtest::ProcessResult result;
        // read_some() closes a stream at its end, so a descriptor still open means that waiting
        // was given up. The kill then lets the waitpid below return.
        result.timed_out = fds_[0] >= 0 || fds_[1] >= 0;
        if (result.timed_out) {
            kill(pid_, SIGKILL);
        }
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        // The process has been collected; the destructor must not signal or await it again.
        pid_ = -1;
        // Tells the two ends apart: a host that handles SIGTERM and exits gives exit_status 0 and
        // signal 0, one killed by it gives -1 and SIGTERM.
        result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        result.out = output_[0];
        result.err = output_[1];
        return result;
    }

  private:
    /* Wait for output until \a end; false once both outputs have ended or time is up. */
    bool read_some(std::chrono::steady_clock::time_point end)
    {
        if (fds_[0] < 0 && fds_[1] < 0) {
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than a millisecond left counts as time up. This also
        // keeps a negative timeout, which means waiting without limit, away from poll.
        if (left.count() <= 0) {
            return false;
        }
        // poll skips an entry with a negative descriptor and leaves its revents at 0, so a stream
        // that has ended needs no special case while the other is still read.
        pollfd ready[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        // An interrupted poll is no failure: revents are still 0, nothing is read, and the caller
        // simply tries again.
        if (poll(ready, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writer is gone may report POLLHUP without POLLIN. Reading then too
            // yields the 0 that closes the stream; otherwise the callers would spin until the
            // deadline.
            if (ready[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[8192];
                ssize_t len = read(fds_[i], buffer, sizeof(buffer));
                if (len > 0) {
                    output_[i].append(buffer, static_cast<size_t>(len));
                } else if (len == 0 || errno != EINTR) {
                    close(fds_[i]);
                    fds_[i] = -1;
                }
            }
        }
        return true;
    }

    // -1 while there is no process to end: not started, or already awaited.
    pid_t pid_ = -1;
    int input_ = -1;
    // Index 0 is standard output, 1 standard error, as in output_. -1 marks a stream that is not
    // open or has ended.
    int fds_[2] = {-1, -1};
    std::string output_[2];
};

std::string read_file(const std::string &path)
{
    // A file that cannot be opened yields an empty text, which the caller's search for
    // "test_mod_exit loaded" then reports.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(HostConsoleTest, StopSignalsEndTheProcessWithEveryModuleLoaded)
{
    const int signals[] = {SIGTERM, SIGINT};
    config.write_file("modules.conf", "[modules]\nload = test_mod_basic\nload = test_mod_exit\n");
    for (int signal_number : signals) {
        SCOPED_TRACE(strsignal(signal_number));
        const std::string log_file = config.config_dir() + "/pbxhost.log";
        // Both rounds use the same path; the removal makes sure that what is read later was
        // written in this round.
        std::remove(log_file.c_str());
        RunningHost running(
            {pbxhost, "-C", config.config_dir(), "-M", test_modules, "-L", log_file, "-c"});
        running.type("core show version\n");
        // The answer proves that the console is being served, so the signal meets a host with its
        // modules loaded and not one still starting.
        ASSERT_TRUE(running.wait_for(0, version_line)) << "start-up completes";
        kill(running.pid(), signal_number);
        auto result = running.wait_for_end();
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.signal, 0) << "taken by the host, in whatever thread it arrives";
        EXPECT_EQ(result.exit_status, 0);
        // The leading blank and full word matter: the destructor's own line contains "unload ran"
        // and "still loaded", and neither matches.
        EXPECT_THAT(result.err, Not(HasSubstr(" unloaded")));
        EXPECT_THAT(result.err, HasSubstr(destroyed_while_loaded));
        // The exit handlers closed the log file before the destructors ran.
        std::string logged = read_file(log_file);
        EXPECT_THAT(logged, HasSubstr("test_mod_exit loaded"));
        EXPECT_THAT(logged, Not(HasSubstr("test_mod_exit destroyed")));
        // The log file must be an exact beginning of standard error: same lines, same order, with
        // the destructor's line coming only after the file was closed.
        EXPECT_EQ(result.err.substr(0, logged.size()), logged);
    }
}

TEST_F(HostConsoleTest, HangupReloadsEveryModuleOnTheSignalHandlingThread)
{
    RunningHost running({pbxhost, "-C", config.config_dir(), "-M", test_modules, "-c"});
    running.type("core show version\n");
    ASSERT_TRUE(running.wait_for(0, version_line));
    const pid_t pid = running.pid();
    kill(pid, SIGHUP);
    // Waits for the log line before typing on, so the next command is answered after the reload
    // and shows that the console survived it.
    ASSERT_TRUE(running.wait_for(1, "test_mod_basic reloaded\n"));
    running.type("module show\n");
    ASSERT_TRUE(running.wait_for(0, "1 module loaded\n")) << "the host goes on";
    running.type("exit\n");
    auto result = running.wait_for_end();
    EXPECT_EQ(result.exit_status, 0);
    std::smatch reloaded;
    // The number in brackets after NOTICE is captured as the id of the logging thread. On Linux
    // the main thread's id equals the process id, so a different number means another thread.
    ASSERT_TRUE(std::regex_search(result.err, reloaded,
                                  std::regex(R"(NOTICE\[(\d+)\]: \S+ reload_module: )"
                                             R"(test_mod_basic reloaded)")));
    EXPECT_NE(reloaded[1].str(), std::to_string(pid)) << "not the main thread";
    EXPECT_THAT(result.err, HasSubstr("test_mod_basic unloaded"));
}

TEST_F(HostConsoleTest, ExitAndQuitTakeNoWordsAndAreListedByHelp)
{
    // The extra words must produce usage texts and not a stop; "help" and "module show" answering
    // afterwards prove that the host went on. It ends when its input does.
    auto result = run(with_dirs({"-c"}), "exit now\nquit it\nhelp\nmodule show\n");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_THAT(result.out, AllOf(StartsWith("Usage: exit\n"), HasSubstr("\nUsage: quit\n"),
                                  HasSubstr("\ncore show version              -- "),
                                  HasSubstr("\nexit                           -- "),
                                  HasSubstr("\nquit                           -- "),
                                  HasSubstr("test_mod_basic"), HasSubstr("1 module loaded\n")));
}

} // namespace
