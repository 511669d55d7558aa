/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The module loader and the host's module commands, driven through the small modules of
 * tests/platform/modules: load outcomes, global symbols, use counts, unload order, reload results,
 * reloads queued during start-up, reloads from inside a load or a reload, and one reload at a time.
 */
#include "asterisk.h"

#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_host.h"

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/logger.h"
#include "asterisk/module.h"
#include "asterisk/utils.h"
#include "pbx/host.h"
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace
{

// The two strings are joined at compile time, so PBX_BUILD_DIR has to be defined as a string
// literal.
const char *const test_module_dir = PBX_BUILD_DIR "/test-modules";

// Gives each test its own host over the directory of test modules. Tests change state through host
// calls or console commands and then compare return codes, log lines and command output. The test
// modules log their own loads, reloads and unloads, so counting log lines shows how often a
// callback really ran.
class ModuleTest : public ::testing::Test
{
  protected:
    /* Start the host with \a modules loaded; start-up is left incomplete when asked. */
    void start(std::vector<std::string> modules = {}, bool complete_startup = true)
    {
        pbxtest::HostOptions options;
        options.modules = std::move(modules);
        options.complete_startup = complete_startup;
        // A failed ASSERT leaves only this helper; the calling test goes on to its next statement.
        ASSERT_TRUE(host.start(options));
    }

    pbxtest::TestHost host{test_module_dir};
};

TEST_F(ModuleTest, LoadOutcomeFollowsWhatTheModuleAnswers)
{
    struct Case {
        const char *name;
        const char *module;
        // Expected load result: 0 loaded, 1 declined, -1 failed, -2 could not be opened. A second
        // load of a running module gives 2, checked in the loop.
        int result;
        // Text that must occur in exactly one log line of the row, so a failure reported twice
        // fails the test as well.
        const char *logged;
        bool loaded;
    };
    const Case cases[] = {
        {"loads", "test_mod_basic", 0, "NOTICE[", true},
        {"name with .so", "test_mod_basic.so", 0, "test_mod_basic loaded", true},
        {"declines: a warning, not an error", "test_mod_decline", 1, "WARNING[", false},
        {"declines, reported by name", "test_mod_decline.so", 1,
         "Module 'test_mod_decline' declined to load.", false},
        {"fails", "test_mod_failure", -1, "Module 'test_mod_failure' failed to load.", false},
        {"cannot be opened: the system's reason", "no_such_module", -2,
         "Module 'no_such_module' could not be opened: ", false},
        {"cannot be opened, reason as the dynamic linker gives it", "no_such_module", -2,
         "no_such_module.so: cannot open shared object file", false},
        {"a library that declares no module", "test_mod_noinfo", -1,
         "Module 'test_mod_noinfo' declares no module information", false},
        {"global symbols: opened again with them, registers again", "test_mod_global", 0,
         "test_mod_global loaded", true},
        {"global symbols, but the library is never really closed (GNU-unique symbol)",
         "test_mod_unique", -1, "Module 'test_mod_unique.so' did not register itself during load",
         false},
    };
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Several rows load the same module or expect the same text, and the count of 1 holds only
        // for a log that starts empty.
        host.clear_log();
        EXPECT_EQ(host.load(c.module), c.result);
        EXPECT_EQ(host.log_count(c.logged), 1u);
        EXPECT_EQ(ast_module_check(c.module), c.loaded ? 1 : 0);
        // "module show" lists names without the suffix, so "test_mod_basic.so" is looked up as
        // "test_mod_basic". Without a suffix find() gives npos and substr() keeps the whole name.
        std::string base = std::string(c.module).substr(0, std::string(c.module).find(".so"));
        EXPECT_EQ(host.command("module show").find(base) != std::string::npos, c.loaded);
        if (c.loaded) {
            EXPECT_EQ(host.load(c.module), 2);
            // Leaves the host without the module for the next row: "test_mod_basic.so" follows
            // "test_mod_basic" and would otherwise give 2 instead of 0.
            EXPECT_EQ(host.unload(c.module), 0);
        }
    }
}

TEST_F(ModuleTest, OnlyModulesAskingForGlobalSymbolsShareThem)
{
    start({"test_mod_basic", "test_mod_global"});
    // RTLD_DEFAULT searches the global symbol scope, which a library opened with local symbols
    // does not join. Both modules are loaded, so a null result for the second marker means it is
    // hidden, not absent.
    EXPECT_NE(dlsym(RTLD_DEFAULT, "pbx_test_global_marker"), nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "pbx_test_basic_marker"), nullptr);
}

TEST_F(ModuleTest, UseCountRefusesSoftUnloadUntilEveryReferenceIsDropped)
{
    start({"test_mod_basic"});
    host.command("testmod basic ref");
    host.command("testmod basic ref");
    EXPECT_EQ(host.use_count("test_mod_basic.so"), 2);
    EXPECT_THAT(host.command("module show"), HasSubstr("Loader test: basic module"));

    // The first of two refused unloads; the console command below is the second. Together they
    // account for the two "Soft unload failed" lines, and the module must still be loaded
    // afterwards.
    EXPECT_EQ(host.unload("test_mod_basic"), -1);
    EXPECT_EQ(host.command("module unload test_mod_basic.so"),
              "Unable to unload module 'test_mod_basic'\n"
              "Command 'module unload test_mod_basic.so' failed.\n");
    EXPECT_EQ(host.log_count("Soft unload failed, 'test_mod_basic' has use count 2"), 2u);
    EXPECT_EQ(host.log_count("test_mod_basic unloaded"), 0u);
    EXPECT_EQ(ast_module_check("test_mod_basic"), 1);

    // Two references were taken, so two must be dropped before a soft unload succeeds.
    host.command("testmod basic unref");
    host.command("testmod basic unref");
    EXPECT_EQ(host.use_count("test_mod_basic"), 0);
    EXPECT_EQ(host.command("module unload test_mod_basic"), "Unloaded module 'test_mod_basic'\n");
    EXPECT_EQ(host.log_count("test_mod_basic unloaded"), 1u);
    // A module that is not loaded has use count -1, which tells it apart from a loaded one with
    // count 0.
    EXPECT_EQ(host.use_count("test_mod_basic"), -1);
}

TEST_F(ModuleTest, ShutdownUnloadsEveryModuleNewestFirstWhateverItsUseCount)
{
    start({"test_mod_basic", "test_mod_global", "test_mod_slow"});
    // Holds a reference across the stop. A soft unload would refuse this module, so its "
    // unloaded" line shows that shutdown ignores use counts.
    host.command("testmod basic ref");
    host.stop();
    // Load order was basic, global, slow, so unloading runs slow, global, basic. A module can thus
    // rely on those loaded before it until it is gone itself.
    EXPECT_THAT(host.log_lines_containing(" unloaded"),
                ElementsAre(HasSubstr("test_mod_slow unloaded"),
                            HasSubstr("test_mod_global unloaded"),
                            HasSubstr("test_mod_basic unloaded")));
    EXPECT_EQ(host.log_count("Soft unload failed"), 0u);
}

TEST_F(ModuleTest, ReloadResultTellsWhatHappened)
{
    struct Case {
        const char *name;
        // Its effect outlasts the row: "reload-fails yes" stays in force until the last row sets
        // it back to "no", so the order of these rows matters.
        const char *setup; // a console command run first, or null
        const char *module;
        enum ast_module_reload_result result;
        // A failing reload still counts 1, because the callback ran and then reported failure.
        // Rows that do not reach test_mod_basic expect 0.
        size_t reloads; // how many times test_mod_basic's reload ran
        const char *console;
    };
    const Case cases[] = {
        {"by name", nullptr, "test_mod_basic", AST_MODULE_RELOAD_SUCCESS, 1,
         "Module 'test_mod_basic' reloaded\n"},
        {"name with .so", nullptr, "test_mod_basic.so", AST_MODULE_RELOAD_SUCCESS, 1,
         "Module 'test_mod_basic' reloaded\n"},
        {"not loaded", nullptr, "test_mod_decline", AST_MODULE_RELOAD_NOT_FOUND, 0,
         "Module 'test_mod_decline' is not loaded\n"},
        {"no reload", nullptr, "test_mod_global", AST_MODULE_RELOAD_NOT_IMPLEMENTED, 0,
         "Module 'test_mod_global' does not support reloads\n"},
        {"reload fails", "testmod basic reload-fails yes", "test_mod_basic",
         AST_MODULE_RELOAD_ERROR, 1,
         "Module 'test_mod_basic' reported a reload failure\n"
         "Command 'module reload test_mod_basic' failed.\n"},
        {"every module", "testmod basic reload-fails no", nullptr, AST_MODULE_RELOAD_SUCCESS, 1,
         "Modules reloaded\n"},
    };
    start({"test_mod_basic", "test_mod_global"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup) {
            host.command(c.setup);
        }
        host.clear_log();
        // A row without a module name stands for reloading everything.
        EXPECT_EQ(c.module ? host.reload(c.module) : host.reload_all(), c.result);
        // Counted before the console command below, which performs the same reload a second time.
        EXPECT_EQ(host.log_count("test_mod_basic reloaded"), c.reloads);
        std::string line = c.module ? std::string("module reload ") + c.module : "module reload";
        EXPECT_EQ(host.command(line), c.console);
    }
}

TEST_F(ModuleTest, ReloadsAskedForDuringStartupRunOnceEachWhenItCompletes)
{
    start({"test_mod_basic", "test_mod_global"}, false);
    // This request, the one with ".so" and the console command ask for the same module while
    // start-up is incomplete. They collapse into one queued reload, so completion logs one line
    // and not three.
    EXPECT_EQ(host.reload("test_mod_basic"), AST_MODULE_RELOAD_QUEUED);
    EXPECT_EQ(host.reload("test_mod_basic.so"), AST_MODULE_RELOAD_QUEUED);
    EXPECT_EQ(host.command("module reload test_mod_basic"),
              "Reload queued until start-up is complete\n");
    EXPECT_EQ(host.log_count("test_mod_basic reloaded"), 0u);
    EXPECT_FALSE(pbx_host_fully_booted());

    host.complete_startup();
    EXPECT_TRUE(pbx_host_fully_booted());
    EXPECT_EQ(host.log_count("test_mod_basic reloaded"), 1u);
    // After completion a request runs at once instead of being queued, which takes the count from
    // 1 to 2.
    EXPECT_EQ(host.reload("test_mod_basic"), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(host.log_count("test_mod_basic reloaded"), 2u);
}

TEST(ModuleStartupTest, ModuleLoadCanReloadAnotherModuleBeforeAndAfterStartupCompletes)
{
    struct Case {
        const char *name;
        bool complete_first;
        // The numbers in the logged text are reload results: 1 for queued, 0 for success, 5 for a
        // module that is not running yet.
        const char *load_logs;
        size_t reloads_after_completion; // of test_mod_basic
    };
    const Case cases[] = {
        // Queued: at completion test_mod_basic reloads, then test_mod_nested, whose reload
        // reloads test_mod_basic once more, at once on the same thread.
        {"during start-up: queued", false,
         "test_mod_nested load: reload of 'test_mod_basic' gave 1, of itself 1", 2},
        // At once; the module itself is not running yet while it loads.
        {"after start-up: at once", true,
         "test_mod_nested load: reload of 'test_mod_basic' gave 0, of itself 5", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a host whose start-up is still ahead of it, so the fixture's single host
        // would not do.
        pbxtest::TestHost fresh(test_module_dir);
        pbxtest::HostOptions options;
        options.modules = {"test_mod_basic"};
        options.complete_startup = c.complete_first;
        ASSERT_TRUE(fresh.start(options));
        EXPECT_EQ(fresh.load("test_mod_nested"), 0);
        EXPECT_EQ(fresh.log_count(c.load_logs), 1u);
        // In the first row this runs the queued reloads. In the second row start-up is already
        // complete, and the count has to stay at the 1 reload made while test_mod_nested was
        // loading.
        fresh.complete_startup();
        EXPECT_EQ(fresh.log_count("test_mod_basic reloaded"), c.reloads_after_completion);
    }
}

TEST_F(ModuleTest, ReloadInsideAReloadRunsOnTheSameThread)
{
    start({"test_mod_basic", "test_mod_nested"});
    // Loading test_mod_nested has already reloaded test_mod_basic during start(), and those lines
    // would spoil the counts below.
    host.clear_log();
    // The inner reload must give 0 and not "in progress": a reload under way turns away other
    // threads, but not the thread that is running it.
    EXPECT_EQ(host.reload("test_mod_nested"), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(host.log_count("test_mod_nested reload: reload of 'test_mod_basic' gave 0"), 1u);
    EXPECT_EQ(host.log_count("test_mod_basic reloaded"), 1u);
}

TEST_F(ModuleTest, ConcurrentReloadAskedForByAnotherThreadIsInProgress)
{
    start({"test_mod_basic", "test_mod_slow"});
    // Starts as a result the test does not expect, so a thread that failed to store its answer
    // would be noticed.
    enum ast_module_reload_result slow_result = AST_MODULE_RELOAD_NOT_FOUND;
    std::thread reloading([&] { slow_result = ast_module_reload("test_mod_slow"); });
    // Without this wait the requests below could come before the slow reload has begun, and would
    // then succeed.
    ASSERT_TRUE(host.wait_for_log("test_mod_slow reload started"));

    EXPECT_EQ(host.reload("test_mod_basic"), AST_MODULE_RELOAD_IN_PROGRESS);
    EXPECT_EQ(host.reload_all(), AST_MODULE_RELOAD_IN_PROGRESS);
    EXPECT_EQ(host.command("module reload test_mod_basic"),
              "A module reload is already in progress; try again later\n");
    // The three refused requests are dropped rather than queued, so test_mod_basic has not
    // reloaded.
    EXPECT_EQ(host.log_count("test_mod_basic reloaded"), 0u);

    host.command("testmod slow release");
    // The slow reload returns only after the release above. Joining also makes it safe to read
    // slow_result, a plain variable written by the other thread.
    reloading.join();
    EXPECT_EQ(slow_result, AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(host.reload("test_mod_basic"), AST_MODULE_RELOAD_SUCCESS);
}

TEST(ModuleStartupTest, ModulesConfLoadsItsModulesInOrderAndStopsAtOneThatCannotBeOpened)
{
    struct Case {
        const char *name;
        const char *modules_conf;
        int result;
        // Modules that must be running afterwards, in load order. With "missing" in the list,
        // test_mod_basic before it stays loaded and test_mod_global after it is not tried. Entries
        // outside [modules] do not count.
        std::vector<std::string> loaded;
    };
    const Case cases[] = {
        {"declining is no failure",
         "[modules]\nload = test_mod_global\nload => test_mod_decline.so\nnoload = x\n"
         "load = test_mod_basic\n",
         0,
         {"test_mod_global", "test_mod_basic"}},
        {"a module that cannot be opened fails start-up",
         "[other]\nload = test_mod_slow\n[modules]\nload = test_mod_basic\nload = missing\n"
         "load = test_mod_global\n",
         -1,
         {"test_mod_basic"}},
        {"no modules.conf: nothing to load", nullptr, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pbxtest::TestHost fresh(test_module_dir);
        if (c.modules_conf) {
            fresh.write_file("modules.conf", c.modules_conf);
        }
        // Started without modules of its own, so whatever gets loaded comes from the call below.
        ASSERT_TRUE(fresh.start());
        EXPECT_EQ(pbx_modules_load_configured(), c.result);
        std::vector<std::string> loaded;
        for (const std::string &line : fresh.log_lines_containing(" loaded")) {
            // test_mod_slow appears in no expected list. It is looked for so that a load taken
            // from the [other] section would show up as a difference.
            for (const char *name : {"test_mod_basic", "test_mod_global", "test_mod_slow"}) {
                if (line.find(std::string(name) + " loaded") != std::string::npos) {
                    loaded.push_back(name);
                }
            }
        }
        EXPECT_EQ(loaded, c.loaded);
    }
}

TEST_F(ModuleTest, ModuleCommandsReportEachOutcome)
{
    start({"test_mod_global"});
    struct Case {
        const char *line;
        const char *output;
    };
    const Case cases[] = {
        {"module load test_mod_basic.so", "Loaded module 'test_mod_basic'\n"},
        {"module load test_mod_basic", "Module 'test_mod_basic' is already loaded\n"},
        {"module load test_mod_decline", "Module 'test_mod_decline' declined to load\n"},
        {"module load missing",
         "Unable to load module 'missing'\nCommand 'module load missing' failed.\n"},
        {"module unload missing",
         "Unable to unload module 'missing'\nCommand 'module unload missing' failed.\n"},
        {"module load", "Usage: module load NAME\n"
                        "       Loads module NAME (with or without \".so\") from the module "
                        "directory.\n"},
    };
    // The rows build on each other: the first loads test_mod_basic, which the second then finds
    // already loaded and the table below lists.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(host.command(c.line), c.output);
    }
    // A row takes 92 characters at most here (30 + 1 + 50 + 1 + 9 for "Use Count" + newline), well
    // within the buffer.
    char row[256];
    std::string table;
    std::snprintf(row, sizeof(row), "%-30s %-50s %s\n", "Module", "Description", "Use Count");
    table += row;
    // Use count 1 comes from the "testmod basic ref" sent before the table is printed. This row
    // stands first although test_mod_global was loaded earlier, so the table is not in load order.
    std::snprintf(row, sizeof(row), "%-30s %-50s %d\n", "test_mod_basic",
                  "Loader test: basic module", 1);
    table += row;
    std::snprintf(row, sizeof(row), "%-30s %-50s %d\n", "test_mod_global",
                  "Loader test: global symbols", 0);
    table += row;
    host.command("testmod basic ref");
    EXPECT_EQ(host.command("module show"), table + "2 modules loaded\n");
}

TEST_F(ModuleTest, DebugLevelsSetOnTheConsoleLastUntilTheHostStops)
{
    start({"test_mod_basic"});
    struct Case {
        const char *line;
        const char *output;
        int global;
        // The module's own level is independent of the global one: "core set debug 2" leaves it at
        // 3, and turning the module off leaves the global level at 2. The last row sets it to 5,
        // so there is something to clear when the host stops.
        unsigned int module_level; // of test_mod_basic
    };
    const Case cases[] = {
        {"core set debug 3 test_mod_basic.so", "Core debug is now 3 for 'test_mod_basic.so'\n", 0,
         3},
        {"core set debug 2", "Core debug is now 2\n", 2, 3},
        {"core set debug off test_mod_basic", "Core debug is now off for 'test_mod_basic'\n", 2, 0},
        {"core set debug off", "Core debug is now off\n", 0, 0},
        {"core set debug 5 test_mod_basic", "Core debug is now 5 for 'test_mod_basic'\n", 0, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(host.command(c.line), c.output);
        EXPECT_EQ(ast_option_debug(), c.global);
        EXPECT_EQ(ast_debug_get_by_module("test_mod_basic"), c.module_level);
    }
    int result = -1;
    EXPECT_THAT(host.command("core set debug lots", &result), HasSubstr("Usage: core set debug"));
    EXPECT_EQ(result, RESULT_SHOWUSAGE);
    host.stop();
    // The level was 5 before the stop; 0 shows that it does not carry over to a later host in the
    // same process.
    EXPECT_EQ(ast_debug_get_by_module("test_mod_basic"), 0u);
}

TEST_F(ModuleTest, CoreStopNowOnlyAsksTheHostToStop)
{
    start({"test_mod_basic"});
    EXPECT_FALSE(pbx_host_stop_requested());
    EXPECT_EQ(host.command("core stop now"), "");
    EXPECT_TRUE(pbx_host_stop_requested());
    // The command records a request and unloads nothing itself; the stop is left to whoever runs
    // the host.
    EXPECT_EQ(ast_module_check("test_mod_basic"), 1);
}

TEST_F(ModuleTest, ModuleCommandsCompleteModuleNames)
{
    start({"test_mod_basic", "test_mod_global"});
    // Copies the matches into strings and frees them. The list may be null, ends with a null
    // entry, and both its texts and the array itself belong to the caller.
    auto matches = [](const char *line, const char *word) {
        std::vector<std::string> texts;
        char **found = ast_cli_completion_matches(line, word);
        for (size_t i = 0; found && found[i]; ++i) {
            texts.emplace_back(found[i]);
            ast_free(found[i]);
        }
        ast_free(found);
        return texts;
    };
    // The first entry is the longest common beginning of the matches, the matches themselves
    // follow. For "test_mod_" with two loaded modules that beginning is "test_mod_" again.
    EXPECT_THAT(matches("module unload test_mod_", "test_mod_"),
                ElementsAre("test_mod_", "test_mod_basic", "test_mod_global"));
    // A single match appears twice, once as the common beginning and once as the match.
    // test_mod_decline is not loaded, so completion for "module load" does not depend on the
    // loaded modules.
    EXPECT_THAT(matches("module load test_mod_d", "test_mod_d"),
                ElementsAre("test_mod_decline", "test_mod_decline"));
    EXPECT_THAT(matches("module show ", ""), IsEmpty());
}

} // namespace
