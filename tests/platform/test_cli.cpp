/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The console: word matching, what a handler is given and what its result prints, help,
 * completion, and unregistering while a handler runs.
 */
#include "asterisk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_host.h"

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/utils.h"
}

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace
{

/*
 * A console command whose handler records every call. What it prints, returns and completes is
 * set by the test; a call typed with the word "block" waits until release() is called.
 */
class TestCommand
{
  public:
    // The address of entry becomes the key under which handle() finds this object again, so it
    // must be in the map before register_it() runs: registration already calls the handler with
    // CLI_INIT, and of() throws for an address it does not know. The mutex and condition variable
    // members make the object impossible to copy or move, which keeps that address valid for its
    // whole life.
    explicit TestCommand(const char *words, const char *usage = "Usage: test command\n")
        : words_(words), usage_(usage)
    {
        std::lock_guard<std::mutex> guard(all_mutex());
        all()[&entry] = this;
    }
    ~TestCommand()
    {
        // Unregistering comes before the lock is taken because it can wait for a running handler,
        // and a handler needs all_mutex() in of(); holding the lock here could leave both waiting
        // for each other. The result is ignored, since a command that was not registered, or was
        // already removed by the test, gives -1.
        ast_cli_unregister(&entry);
        std::lock_guard<std::mutex> guard(all_mutex());
        all().erase(&entry);
    }

    ast_cli_entry entry = AST_CLI_DEFINE(handle, "A command of the test");
    // Handlers return a char pointer for both purposes: a completion string for CLI_GENERATE, and
    // one of the CLI_ result values for an ordinary call. run() hands this value back unchanged.
    char *result = CLI_SUCCESS;
    std::string output;
    std::vector<std::string> completions;

    std::string words() const
    {
        return words_;
    }
    int register_it()
    {
        return __ast_cli_register(&entry, nullptr);
    }
    // Returns a copy made under the lock, so a test can inspect it while other threads are still
    // adding calls. Completion requests and CLI_INIT are not in it, because run() alone appends.
    std::vector<std::vector<std::string>> calls() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }
    /*! What the last call of one kind (handler or completion) was given besides argv. */
    struct Given {
        bool called = false;
        bool line_null = false;
        bool word_null = false;
        std::string line;
        std::string word;
        int args = -1; // e->args
    };
    Given handler_given() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return handler_given_;
    }
    Given generate_given() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return generate_given_;
    }
    bool running() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return running_ > 0;
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The flag stays set, so a "block" call that arrives after release() finds the predicate
        // true and does not wait at all.
        released_ = true;
        released_signal_.notify_all();
    }

  private:
    // The map does no locking of its own: the constructor, the destructor and of() each hold
    // all_mutex() while they use the reference. Both are local statics, created on first use and
    // shared by every TestCommand.
    static std::map<const ast_cli_entry *, TestCommand *> &all()
    {
        static std::map<const ast_cli_entry *, TestCommand *> commands;
        return commands;
    }
    static std::mutex &all_mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    // The console calls a plain function with no pointer to the object, so the entry's address is
    // the way back to it. The lock is dropped on return, which lets a handler that waits in run()
    // leave the map free for other commands.
    static TestCommand *of(const ast_cli_entry *e)
    {
        std::lock_guard<std::mutex> guard(all_mutex());
        return all().at(e);
    }

    static char *handle(ast_cli_entry *e, int cmd, ast_cli_args *a)
    {
        TestCommand *self = of(e);
        switch (cmd) {
        // The entry keeps these pointers rather than copies, so the strings given to the
        // constructor must outlive the registration; the tests pass literals.
        case CLI_INIT:
            e->command = const_cast<char *>(self->words_);
            e->usage = self->usage_;
            return nullptr;
        case CLI_GENERATE:
            self->record(&self->generate_given_, e, a);
            return self->generate(a);
        }
        self->record(&self->handler_given_, e, a);
        return self->run(a);
    }

    void record(Given *given, const ast_cli_entry *e, const ast_cli_args *a)
    {
        // A std::string cannot be built from a null pointer, so null becomes "" in the copy and
        // the two _null flags keep null and empty apart. Copying the text matters because the test
        // reads it after the call, when the console's own buffers may be gone.
        std::lock_guard<std::mutex> guard(mutex_);
        *given = {true,
                  a->line == nullptr,
                  a->word == nullptr,
                  a->line ? a->line : "",
                  a->word ? a->word : "",
                  e->args};
    }

    char *generate(const ast_cli_args *a) const
    {
        // The console asks again with n = 0, 1, 2 and so on until it gets null. The && increments
        // seen for prefix matches alone: with alice and bob, the word "b" gives bob for n = 0 and
        // null for n = 1, while an empty word gives alice, bob, then null. The comparison respects
        // letter case, and the string returned is a heap copy that the caller frees.
        int seen = 0;
        for (const std::string &choice : completions) {
            if (choice.rfind(a->word, 0) == 0 && seen++ == a->n) {
                return ast_strdup(choice.c_str());
            }
        }
        return nullptr;
    }

    char *run(const ast_cli_args *a)
    {
        std::vector<std::string> argv(a->argv, a->argv + a->argc);
        std::unique_lock<std::mutex> guard(mutex_);
        // The call is recorded before any waiting, under the same lock that raises running_, so a
        // test that sees running() true also finds the call in calls().
        calls_.push_back(argv);
        ++running_;
        if (std::find(argv.begin(), argv.end(), "block") != argv.end()) {
            // Waiting gives up the mutex, which is what lets running(), calls() and release() work
            // meanwhile. The limit of 30 seconds ends the handler even if release() is not
            // reached.
            released_signal_.wait_for(guard, std::chrono::seconds(30), [&] { return released_; });
        }
        --running_;
        guard.unlock();
        if (!output.empty()) {
            // Printing happens after the mutex is released, so slow output does not hold up the
            // accessors. The "%s" keeps percent signs in the output from being read as a format.
            ast_cli(a->fd, "%s", output.c_str());
        }
        return result;
    }

    const char *words_;
    const char *usage_;
    mutable std::mutex mutex_;
    std::condition_variable released_signal_;
    bool released_ = false;
    int running_ = 0;
    std::vector<std::vector<std::string>> calls_;
    Given handler_given_;
    Given generate_given_;
};

class ConsoleTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The host has to run before anything is registered with its console. A fatal failure here
        // makes googletest skip the test body.
        ASSERT_TRUE(host.start());
        show.completions = {"alice", "bob"};
        send.completions = {"alice", "bob"};
        ASSERT_EQ(show.register_it(), 0);
        ASSERT_EQ(details.register_it(), 0);
        ASSERT_EQ(send.register_it(), 0);
    }

    pbxtest::TestHost host; // first: outlives the commands, and checks for leaks last
    TestCommand show{"tcli show", "Usage: tcli show\n"};
    TestCommand details{"tcli show details"};
    // The brackets mark a word that may be left out when typing. It still counts as one of the
    // three words of the command, as the args checks below show.
    TestCommand send{"tcli send [to]"};
};

TEST_F(ConsoleTest, TypedWordsRunTheLongestMatchingCommandWithEveryWordInArgv)
{
    struct Case {
        const char *name;
        const char *line;
        const char *runs; // the words of the command that runs; null: none matches
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"exact words", "tcli show", "tcli show", {"tcli", "show"}},
        {"any letter case", "TCLI Show", "tcli show", {"TCLI", "Show"}},
        {"longest match wins",
         "tcli show details",
         "tcli show details",
         {"tcli", "show", "details"}},
        {"further words pass through",
         "tcli show detailed x",
         "tcli show",
         {"tcli", "show", "detailed", "x"}},
        {"extra blanks", "  tcli \t show   ", "tcli show", {"tcli", "show"}},
        {"optional word absent", "tcli send", "tcli send [to]", {"tcli", "send"}},
        {"optional word present",
         "tcli send to f.txt",
         "tcli send [to]",
         {"tcli", "send", "to", "f.txt"}},
        {"argument in place of the optional word",
         "tcli send f.txt",
         "tcli send [to]",
         {"tcli", "send", "f.txt"}},
        {"quotes group words and are removed",
         "tcli send \"a  b\" \"\" c\"d e\"",
         "tcli send [to]",
         {"tcli", "send", "a  b", "", "cd e"}},
        {"quoted command word",
         "\"tcli\" show details",
         "tcli show details",
         {"tcli", "show", "details"}},
        {"too few words", "tcli", nullptr, {"tcli"}},
        {"a word that only begins a command word", "tcli sh", nullptr, {"tcli", "sh"}},
        {"unknown words", "no such thing", nullptr, {"no", "such", "thing"}},
    };
    // The three commands keep their calls from one case to the next, so the counts are taken first
    // and compared as differences. Checking all three also catches a line that runs two commands:
    // "tcli show details" must add one call to details and none to show.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<TestCommand *, size_t> before;
        for (TestCommand *command : {&show, &details, &send}) {
            before[command] = command->calls().size();
        }
        int result = -1;
        std::string output = host.command(c.line, &result);
        for (TestCommand *command : {&show, &details, &send}) {
            bool expected = c.runs && command->words() == c.runs;
            auto calls = command->calls();
            ASSERT_EQ(calls.size(), before[command] + (expected ? 1 : 0));
            if (expected) {
                EXPECT_THAT(calls.back(), ElementsAreArray(c.argv));
            }
        }
        if (c.runs) {
            EXPECT_EQ(result, RESULT_SUCCESS);
            EXPECT_EQ(output, "");
        } else {
            // The refusal quotes the words after splitting, joined by single blanks, so the
            // expected text is built from argv and not from the typed line.
            std::string words;
            for (const std::string &word : c.argv) {
                words += (words.empty() ? "" : " ") + word;
            }
            EXPECT_EQ(result, RESULT_FAILURE);
            EXPECT_EQ(output, "No such command '" + words + "' (type 'help' for help)\n");
        }
    }
}

TEST_F(ConsoleTest, HandlerCallGetsNoLineOrWordAndArgsCountsAnOptionalWord)
{
    // args is the number of words in the command's definition, not in the line typed. For "tcli
    // send [to]" it is 3 even when two words are typed, and for "tcli show detailed x" it is 2
    // although argv holds four.
    struct Case {
        const char *line;
        TestCommand *runs;
        int args;
    };
    const Case cases[] = {
        {"tcli show", &show, 2},
        {"tcli show details", &details, 3},
        {"tcli show detailed x", &show, 2},
        {"tcli send", &send, 3},
        {"tcli send to f.txt", &send, 3},
        {"tcli send f.txt", &send, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        host.command(c.line);
        TestCommand::Given given = c.runs->handler_given();
        ASSERT_TRUE(given.called);
        EXPECT_TRUE(given.line_null) << "line: " << given.line;
        EXPECT_TRUE(given.word_null) << "word: " << given.word;
        EXPECT_EQ(given.args, c.args);
    }
    // Completion is what line and word are for.
    pbxtest::TestHost::completions("tcli send to b", "b");
    // Generator calls are recorded apart from ordinary ones, so the null line and word checked
    // above are not overwritten by this request.
    TestCommand::Given completing = send.generate_given();
    ASSERT_TRUE(completing.called);
    EXPECT_EQ(completing.line, "tcli send to b");
    EXPECT_EQ(completing.word, "b");
    EXPECT_EQ(completing.args, 3);
}

TEST_F(ConsoleTest, EmptyLineRunsNothingAndPrintsNothing)
{
    // Starting from -1 shows that the result is really written: a line of blanks counts as success
    // and not as an unknown command.
    int result = -1;
    EXPECT_EQ(host.command("   ", &result), "");
    EXPECT_EQ(result, RESULT_SUCCESS);
    EXPECT_THAT(show.calls(), IsEmpty());
}

TEST_F(ConsoleTest, HandlerResultDecidesWhatFollowsItsOutput)
{
    struct Case {
        const char *name;
        char *handler_result;
        int result;
        const char *output;
    };
    const Case cases[] = {
        {"success", CLI_SUCCESS, RESULT_SUCCESS, "ran\n"},
        {"show usage", CLI_SHOWUSAGE, RESULT_SHOWUSAGE, "ran\nUsage: tcli show\n"},
        {"failure names the words typed", CLI_FAILURE, RESULT_FAILURE,
         "ran\nCommand 'TCLI show extra' failed.\n"},
    };
    // The same output precedes each result, which fixes the order: first what the handler printed,
    // then the usage text or the failure message, if there is one.
    show.output = "ran\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        show.result = c.handler_result;
        int result = -1;
        // The failure message repeats the typed letter case but not the quotes: TCLI show "extra"
        // is reported as 'TCLI show extra'.
        EXPECT_EQ(host.command("TCLI show \"extra\"", &result), c.output);
        EXPECT_EQ(result, c.result);
    }
}

TEST_F(ConsoleTest, PrintWritesOutputOfAnySizeInFull)
{
    std::string big;
    // Numbering the lines makes each one different, so a lost, repeated or swapped piece of the 3
    // MiB would show in the comparison.
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) {
        big += "line " + std::to_string(i) + "\n";
    }
    show.output = big;
    EXPECT_EQ(host.command("tcli show"), big);
}

TEST_F(ConsoleTest, SameWordsOrSameEntryCannotBeRegisteredTwice)
{
    TestCommand same_words{"TCLI SHOW"};
    TestCommand same_optional{"tcli send [to]"};
    // Registration compares words without regard to letter case, so "TCLI SHOW" collides with
    // "tcli show" although the entries differ. The third refusal is for an entry that is already
    // in the registry itself.
    EXPECT_EQ(same_words.register_it(), -1);
    EXPECT_EQ(same_optional.register_it(), -1);
    EXPECT_EQ(show.register_it(), -1);
    EXPECT_EQ(host.log_count("Console command 'tcli show' is already registered"), 1u);

    TestCommand other{"tcli other"};
    // Unregistering reports -1 for an entry that is not registered, both before the first
    // registration and after removal. The TestCommand destructor relies on this being harmless.
    EXPECT_EQ(ast_cli_unregister(&other.entry), -1);
    EXPECT_EQ(other.register_it(), 0);
    EXPECT_EQ(ast_cli_unregister(&other.entry), 0);
    EXPECT_EQ(ast_cli_unregister(&other.entry), -1);
    EXPECT_THAT(host.command("tcli other"), HasSubstr("No such command 'tcli other'"));
}

TEST_F(ConsoleTest, HelpListsCommandsBeginningWithWordsOrShowsTheUsageOfOne)
{
    // Builds the expected listing in the order given. Names are padded to 30 columns, so "tcli
    // show details", 17 characters long, is followed by 13 blanks before the separator.
    auto listed = [](std::initializer_list<const char *> commands) {
        std::string text;
        for (const char *command : commands) {
            char line[128];
            std::snprintf(line, sizeof(line), "%-30s -- %s\n", command, "A command of the test");
            text += line;
        }
        return text;
    };
    // The listing is sorted by command: send comes first although SetUp registers it last.
    EXPECT_EQ(host.command("help tcli"),
              listed({"tcli send [to]", "tcli show", "tcli show details"}));
    // Help accepts the beginning of a word, unlike running a command, where "tcli sh" matches
    // nothing.
    EXPECT_EQ(host.command("help TCLI SH"), listed({"tcli show", "tcli show details"}));
    // The platform's layout: the command padded to 30 columns, " -- ", the summary; a longer
    // command is printed whole.
    EXPECT_EQ(host.command("help tcli show d"),
              "tcli show details              -- A command of the test\n");
    TestCommand long_words{"tcli show every detail of every object"};
    ASSERT_EQ(long_words.register_it(), 0);
    EXPECT_EQ(host.command("help tcli show e"),
              "tcli show every detail of every object -- A command of the test\n");
    // Words that name a command exactly give its usage, even though "tcli show details" begins
    // with them too.
    EXPECT_EQ(host.command("help tcli show"), "Usage: tcli show\n");
    EXPECT_EQ(host.command("help tcli zzz"), "No command begins with 'tcli zzz'.\n");
    // The newline put in front lets the first line be matched like the others. Looking for
    // newline, name and blank together finds a command at the start of a line, not the same words
    // inside a summary or a longer word.
    std::string all = "\n" + host.command("help");
    for (const char *core : {"help", "module load", "module show", "core set debug",
                             "core stop now", "message send", "tcli show details"}) {
        EXPECT_THAT(all, HasSubstr(std::string("\n") + core + " ")) << core;
    }
}

TEST_F(ConsoleTest, CompletionOffersCommandWordsAndWhatHandlersGenerate)
{
    struct Case {
        const char *name;
        const char *line;
        const char *word;
        std::vector<std::string> matches; // the shared prefix first
    };
    // A single match appears twice, once as the shared prefix and once as the match itself. For
    // "tcli s" the prefix of send and show is "s"; when the matches share no beginning, it is
    // empty. "tcli show " mixes two sources: alice and bob from the handler of show, and details
    // as the next word of another command.
    const Case cases[] = {
        {"first word", "tc", "tc", {"tcli", "tcli"}},
        {"next word, several commands", "tcli s", "s", {"s", "send", "show"}},
        {"any letter case", "TCLI SHOW d", "d", {"details", "details"}},
        {"new word after a blank", "tcli show ", "", {"", "alice", "bob", "details"}},
        {"optional word and generated arguments", "tcli send ", "", {"", "alice", "bob", "to"}},
        {"generated, filtered by the word", "tcli send to b", "b", {"bob", "bob"}},
        {"nothing to offer", "tcli x", "x", {}},
        {"words of no command", "nothing here ", "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(pbxtest::TestHost::completions(c.line, c.word), ElementsAreArray(c.matches));
    }
}

TEST_F(ConsoleTest, ConcurrentUnregisterReturnsOnlyOnceTheRunningHandlerHasReturned)
{
    std::thread caller([&] { host.command("tcli show block"); });
    // Unregistering must not start until the handler is inside its wait, otherwise there would be
    // no running call for it to wait on.
    ASSERT_TRUE(pbxtest::TestHost::wait_for([&] { return show.running(); }));

    std::atomic<bool> unregistered{false};
    std::atomic<bool> ran_after_unregister{false};
    std::thread unregistering([&] {
        EXPECT_EQ(ast_cli_unregister(&show.entry), 0);
        // Sampled right after ast_cli_unregister() returns and before the flag is set, so it tells
        // whether the handler was still held at that moment.
        ran_after_unregister = show.running();
        unregistered = true;
    });
    // Once the command is gone from the registry the unregistering thread is waiting.
    ASSERT_TRUE(pbxtest::TestHost::wait_for(
        [&] { return host.command("tcli show").find("No such command") != std::string::npos; }));
    // The blocked handler is still waiting here, so the unregister call cannot have returned. The
    // polling calls above may have run show a few times before it vanished, but without the word
    // "block" they do not wait.
    EXPECT_FALSE(unregistered);
    show.release();
    unregistering.join();
    caller.join();
    EXPECT_TRUE(unregistered);
    EXPECT_FALSE(ran_after_unregister);
}

TEST_F(ConsoleTest, ConcurrentCommandsRunWhileOthersRegisterAndUnregister)
{
    // Handlers read output without a lock, so both texts are set before any thread starts and stay
    // unchanged while the threads run.
    show.output = "shown\n";
    details.output = "details\n";
    std::atomic<bool> done{false};
    std::thread churn([&] {
        // This command lives on the churning thread, and its registry changes run alongside the
        // look-ups of the callers without touching the commands they use.
        TestCommand passing{"tcli passing"};
        while (!done) {
            EXPECT_EQ(passing.register_it(), 0);
            EXPECT_EQ(ast_cli_unregister(&passing.entry), 0);
        }
    });
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Threads with neighbouring numbers ask for different commands at the same step,
                // so output delivered to the wrong caller is counted as wrong.
                bool odd = (i + t) % 2;
                std::string output = host.command(odd ? "tcli show" : "tcli show details");
                if (output != (odd ? "shown\n" : "details\n")) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread &caller : callers) {
        caller.join();
    }
    // Set after every caller has finished, so the registry keeps changing for the whole time
    // commands are being run.
    done = true;
    churn.join();
    EXPECT_EQ(wrong, 0);
    // Eight threads of 200 commands make 1600 calls; a smaller or larger sum would mean a call was
    // lost or ran twice.
    EXPECT_EQ(show.calls().size() + details.calls().size(), 8u * 200u);
}

} // namespace
