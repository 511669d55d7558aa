/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The module loader and the host's module commands, driven through the small modules of
 * tests/platform/modules: load outcomes, global symbols, use counts and forced unloads, start
 * order by priority, the unload orders of the in-process stop and of a graceful stop, reload
 * results, reloads queued during start-up, reloads from inside a load or a reload, one reload at
 * a time, and the reference a module's command holds while it runs.
 */
#include "asterisk.h"

#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <unistd.h>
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

// PBX_BUILD_DIR has to be a string literal, since it is joined to the suffix at compile time. The
// tests hand this directory to their host, so module names are looked up here.
const char *const test_module_dir = PBX_BUILD_DIR "/test-modules";

// GoogleTest makes a new fixture object for each test, so one test's host, log and loaded modules
// do not reach the next. Tests whose table rows each need an untouched host use plain TEST instead
// and build a TestHost inside their loop.
class ModuleTest : public ::testing::Test
{
  protected:
    /* Start the host with \a modules loaded; start-up is left incomplete when asked. */
    void start(std::vector<std::string> modules = {}, bool complete_startup = true)
    {
        // Options left alone keep their HostOptions defaults. The function has to return void
        // because ASSERT_TRUE returns from it on failure.
        pbxtest::HostOptions options;
        options.modules = std::move(modules);
        options.complete_startup = complete_startup;
        ASSERT_TRUE(host.start(options));
    }

    pbxtest::TestHost host{test_module_dir};
};

// All rows share one host, so a row must leave nothing loaded: a module that did load is unloaded
// again at the end of its turn. That is why test_mod_basic can load afresh, with result 0 and not
// 2, in two rows running.
TEST_F(ModuleTest, LoadOutcomeFollowsWhatTheModuleAnswers)
{
    struct Case {
        const char *name;
        const char *module;
        // What host.load() returns: 0 the module runs, 1 it declined, -1 it failed to register or
        // start, -2 the library could not be opened. A fifth value, 2, means it is already loaded
        // and is checked separately below.
        int result;
        const char *logged;
        bool loaded;
    };
    // A row checks one piece of log text, so some outcomes take two rows: declining is checked
    // once for its log level and once for its wording, and a library that cannot be opened once
    // for the loader's words and once for the dynamic linker's.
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
        // The counts below are exact, so lines from earlier rows have to go first; the same text
        // may have been logged by the row before.
        host.clear_log();
        EXPECT_EQ(host.load(c.module), c.result);
        EXPECT_EQ(host.log_count(c.logged), 1u);
        EXPECT_EQ(ast_module_check(c.module), c.loaded ? 1 : 0);
        // Listings show names without the suffix. For "test_mod_basic.so" find() gives 14 and the
        // first 14 characters are kept; for a name without ".so" it gives npos, and substr() then
        // keeps the whole name.
        std::string base = std::string(c.module).substr(0, std::string(c.module).find(".so"));
        EXPECT_EQ(host.command("module show").find(base) != std::string::npos, c.loaded);
        if (c.loaded) {
            // This has to come before the unload: a second load gives 2 only while the module is
            // still running.
            EXPECT_EQ(host.load(c.module), 2);
            EXPECT_EQ(host.unload(c.module), 0);
        }
    }
}

TEST_F(ModuleTest, OnlyModulesAskingForGlobalSymbolsShareThem)
{
    start({"test_mod_basic", "test_mod_global"});
    // RTLD_DEFAULT searches the global symbol scope, which leaves out libraries opened with
    // RTLD_LOCAL. Both modules are loaded at this point, so a null result means the symbol is kept
    // private and not that its library is absent.
    EXPECT_NE(dlsym(RTLD_DEFAULT, "pbx_test_global_marker"), nullptr);
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "pbx_test_basic_marker"), nullptr);
}

// Takes two references so that dropping one would not be enough, and tries the unload both through
// the host call and through the console. Names are given with and without ".so" on purpose, as
// both must reach the same module.
TEST_F(ModuleTest, UseCountRefusesSoftUnloadUntilEveryReferenceIsDropped)
{
    start({"test_mod_basic"});
    host.command("testmod basic ref");
    host.command("testmod basic ref");
    EXPECT_EQ(host.use_count("test_mod_basic.so"), 2);
    EXPECT_THAT(host.command("module show"), HasSubstr("Loader test: basic module"));

    EXPECT_EQ(host.unload("test_mod_basic"), -1);
    EXPECT_EQ(host.command("module unload test_mod_basic.so"),
              "Unable to unload module 'test_mod_basic'\n"
              "Command 'module unload test_mod_basic.so' failed.\n");
    // The log is not cleared in this test, so the two refused attempts above, one by call and one
    // by command, add up to 2.
    EXPECT_EQ(host.log_count("Soft unload failed, 'test_mod_basic' has use count 2"), 2u);
    EXPECT_EQ(host.log_count("test_mod_basic unloaded"), 0u);
    EXPECT_EQ(ast_module_check("test_mod_basic"), 1);

    host.command("testmod basic unref");
    host.command("testmod basic unref");
    EXPECT_EQ(host.use_count("test_mod_basic"), 0);
    EXPECT_EQ(host.command("module unload test_mod_basic"), "Unloaded module 'test_mod_basic'\n");
    EXPECT_EQ(host.log_count("test_mod_basic unloaded"), 1u);
    // A use count of -1 means the module is not loaded, which sets it apart from the 0 of a loaded
    // module nobody is using.
    EXPECT_EQ(host.use_count("test_mod_basic"), -1);
}

TEST_F(ModuleTest, ForcedUnloadCallsUnloadWhateverTheUseCount)
{
    start({"test_mod_basic"});
    host.command("testmod basic ref");
    host.command("testmod basic ref");
    EXPECT_EQ(host.command("module unload -f test_mod_basic.so"),
              "Unloaded module 'test_mod_basic'\n");
    EXPECT_EQ(host.log_count("test_mod_basic unloaded"), 1u);
    EXPECT_EQ(host.log_count("Soft unload failed"), 0u);
    EXPECT_EQ(ast_module_check("test_mod_basic"), 0);

    // The console command above has removed the module, so it is loaded again to try the same
    // forced unload through the host call. The log still holds the first unload, hence the total
    // of 2 at the end.
    ASSERT_EQ(host.load("test_mod_basic"), 0);
    host.command("testmod basic ref");
    EXPECT_EQ(host.unload("test_mod_basic", true), 0);
    EXPECT_EQ(host.log_count("test_mod_basic unloaded"), 2u);
}

// Runs a module's command on a second thread, where it blocks until "testmod slow release"
// arrives, so that this thread can look at the use count and try an unload while the command is
// still inside the module's code.
TEST_F(ModuleTest, ModuleCommandRunsHoldingAReferenceOnItsModule)
{
    start({"test_mod_slow"});
    EXPECT_EQ(host.use_count("test_mod_slow"), 0);
    // Written by the other thread, so it may be read only after join().
    std::string waited;
    std::thread waiting([&] { waited = host.command("testmod slow wait"); });
    // Without waiting for this line, the use count could be read before the command has begun and
    // would still be 0.
    ASSERT_TRUE(host.wait_for_log("test_mod_slow wait started"));

    EXPECT_EQ(host.use_count("test_mod_slow"), 1);
    EXPECT_EQ(host.command("module unload test_mod_slow"),
              "Unable to unload module 'test_mod_slow'\n"
              "Command 'module unload test_mod_slow' failed.\n");
    EXPECT_EQ(host.log_count("Soft unload failed, 'test_mod_slow' has use count 1"), 1u);

    // The release has to come before join(), because the waiting command does not return until it
    // is told to.
    host.command("testmod slow release");
    waiting.join();
    EXPECT_EQ(waited, "");
    EXPECT_EQ(host.use_count("test_mod_slow"), 0) << "released when the command returns";
    EXPECT_EQ(host.command("module unload test_mod_slow"), "Unloaded module 'test_mod_slow'\n");
    // The core's own commands belong to no module: nothing to hold, nothing left behind.
    EXPECT_EQ(host.log_count("released a reference it does not hold"), 0u);
}

// The modules start in the order listed, so the expected unloads are that list backwards. The
// reference is put on test_mod_basic, the last to go, and this stop unloads it all the same
// without a refused soft unload, unlike the graceful stop tested further down.
TEST_F(ModuleTest, ShutdownUnloadsEveryModuleNewestFirstWhateverItsUseCount)
{
    start({"test_mod_basic", "test_mod_global", "test_mod_slow"});
    host.command("testmod basic ref");
    host.stop();
    EXPECT_THAT(host.log_lines_containing(" unloaded"),
                ElementsAre(HasSubstr("test_mod_slow unloaded"),
                            HasSubstr("test_mod_global unloaded"),
                            HasSubstr("test_mod_basic unloaded")));
    EXPECT_EQ(host.log_count("Soft unload failed"), 0u);
}

// Each row asks for the reload twice, first through the host call and then through the console.
// Both must agree, the one as an enum value and the other as the text a user sees.
TEST_F(ModuleTest, ReloadResultTellsWhatHappened)
{
    struct Case {
        const char *name;
        // What a setup command changes lasts beyond its row: the row that makes reloads fail is
        // followed by one that switches this off again, so these two have to stay in this order.
        const char *setup; // a console command run first, or null
        // Null asks for a reload of all modules. That still counts one reload of test_mod_basic
        // and succeeds even though test_mod_global, also loaded, supports none.
        const char *module;
        enum ast_module_reload_result result;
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
        EXPECT_EQ(c.module ? host.reload(c.module) : host.reload_all(), c.result);
        // Counted before the console command is run, because that command reloads the module once
        // more and would add its own line. A reload that reports failure is counted too, since it
        // did run.
        EXPECT_EQ(host.log_count("test_mod_basic reloaded"), c.reloads);
        std::string line = c.module ? std::string("module reload ") + c.module : "module reload";
        EXPECT_EQ(host.command(line), c.console);
    }
}

// Three requests for one module, under both spellings of its name and from both the call and the
// console, must merge into a single reload at completion.
TEST_F(ModuleTest, ReloadsAskedForDuringStartupRunOnceEachWhenItCompletes)
{
    start({"test_mod_basic", "test_mod_global"}, false);
    EXPECT_EQ(host.reload("test_mod_basic"), AST_MODULE_RELOAD_QUEUED);
    EXPECT_EQ(host.reload("test_mod_basic.so"), AST_MODULE_RELOAD_QUEUED);
    EXPECT_EQ(host.command("module reload test_mod_basic"),
              "Reload queued until start-up is complete\n");
    EXPECT_EQ(host.log_count("test_mod_basic reloaded"), 0u);
    EXPECT_FALSE(pbx_host_fully_booted());

    host.complete_startup();
    EXPECT_TRUE(pbx_host_fully_booted());
    EXPECT_EQ(host.log_count("test_mod_basic reloaded"), 1u);
    // With start-up complete the request is no longer queued but carried out within the call, so
    // the count goes from 1 to 2 at once.
    EXPECT_EQ(host.reload("test_mod_basic"), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(host.log_count("test_mod_basic reloaded"), 2u);
}

// The loading module asks for two reloads from inside its own load, of test_mod_basic and of
// itself, and logs the numeric results. The 1 in the expected text stands for a queued request,
// the 0 for a reload that was done.
TEST(ModuleStartupTest, ModuleLoadCanReloadAnotherModuleBeforeAndAfterStartupCompletes)
{
    struct Case {
        const char *name;
        bool complete_first;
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
        pbxtest::TestHost fresh(test_module_dir);
        pbxtest::HostOptions options;
        options.modules = {"test_mod_basic"};
        options.complete_startup = c.complete_first;
        ASSERT_TRUE(fresh.start(options));
        EXPECT_EQ(fresh.load("test_mod_nested"), 0);
        EXPECT_EQ(fresh.log_count(c.load_logs), 1u);
        // Called in both rows. Where start() has already completed the start-up, the expected
        // count of 1 is the reload done during the load, so this second call must not cause
        // another.
        fresh.complete_startup();
        EXPECT_EQ(fresh.log_count("test_mod_basic reloaded"), c.reloads_after_completion);
    }
}

TEST_F(ModuleTest, ReloadInsideAReloadRunsOnTheSameThread)
{
    start({"test_mod_basic", "test_mod_nested"});
    // Loading test_mod_nested asks for a reload of test_mod_basic by itself, so the lines from
    // start() are dropped to leave those of the reload under test.
    host.clear_log();
    // The inner request comes from the thread that is already reloading, so it is carried out and
    // not refused as in progress. Were it refused, the log would show another number than 0 and
    // test_mod_basic would not have been reloaded.
    EXPECT_EQ(host.reload("test_mod_nested"), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(host.log_count("test_mod_nested reload: reload of 'test_mod_basic' gave 0"), 1u);
    EXPECT_EQ(host.log_count("test_mod_basic reloaded"), 1u);
}

// One thread is held inside test_mod_slow's reload while this one asks for others. The refusal
// covers a different module and the reload of all modules as well, so the limit is one reloading
// thread for the whole host and not one per module.
TEST_F(ModuleTest, ConcurrentReloadAskedForByAnotherThreadIsInProgress)
{
    start({"test_mod_basic", "test_mod_slow"});
    // Starts as a value the test does not expect, so that the success checked after join() can
    // have come only from the thread.
    enum ast_module_reload_result slow_result = AST_MODULE_RELOAD_NOT_FOUND;
    std::thread reloading([&] { slow_result = ast_module_reload("test_mod_slow"); });
    ASSERT_TRUE(host.wait_for_log("test_mod_slow reload started"));

    EXPECT_EQ(host.reload("test_mod_basic"), AST_MODULE_RELOAD_IN_PROGRESS);
    EXPECT_EQ(host.reload_all(), AST_MODULE_RELOAD_IN_PROGRESS);
    EXPECT_EQ(host.command("module reload test_mod_basic"),
              "A module reload is already in progress; try again later\n");
    // A refused request is dropped and not kept for later, unlike one made during start-up; the
    // caller has to ask again, as the last line of the test does.
    EXPECT_EQ(host.log_count("test_mod_basic reloaded"), 0u);

    host.command("testmod slow release");
    reloading.join();
    EXPECT_EQ(slow_result, AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(host.reload("test_mod_basic"), AST_MODULE_RELOAD_SUCCESS);
}

/* The modules of \a names whose load ran, in the order it ran, as their own log lines show. */
std::vector<std::string> loads_in_order(const pbxtest::TestHost &host,
                                        const std::vector<std::string> &names)
{
    std::vector<std::string> loaded;
    for (const std::string &line : host.log_lines()) {
        for (const std::string &name : names) {
            // A module may log either wording when its load runs, so both are looked for. A line
            // such as "test_mod_basic unloaded" does not match, because the text after the name
            // and the space differs. A module that started twice would be listed twice, which is
            // how a repeated start would show up.
            if (line.find(name + " loaded") != std::string::npos ||
                line.find(name + " load called") != std::string::npos) {
                loaded.push_back(name);
            }
        }
    }
    return loaded;
}

// Loading from modules.conf takes two passes: first all the named libraries are opened, then they
// are started by priority. A library that cannot be opened therefore stops things before any load
// has run, while a failing load leaves the modules started before it running.
TEST(ModuleStartupTest, ModulesConfOpensEveryModuleThenStartsThemByLoadPriority)
{
    struct Case {
        const char *name;
        const char *modules_conf;
        int result;
        std::vector<std::string> started; // the modules whose load ran, in that order
        std::vector<std::string> running; // afterwards, in the order of `names` below
        const char *closed;               // opened, never started, closed again (or null)
    };
    // In the first row the file names basic, unordered, early, global. Only test_mod_early moves,
    // to the front, and the other three keep their file order. In the failing-start row the order
    // becomes early, basic, failure, global, so the first two stay running and test_mod_global is
    // opened but never started.
    const Case cases[] = {
        {"priority first, file order within one priority; without the load-order flag a "
         "module's priority is the default",
         "[modules]\nload = test_mod_basic\nload = test_mod_unordered\nload = test_mod_early\n"
         "load = test_mod_global\n",
         0,
         {"test_mod_early", "test_mod_basic", "test_mod_unordered", "test_mod_global"},
         {"test_mod_basic", "test_mod_global", "test_mod_early", "test_mod_unordered"},
         nullptr},
        {"declining is no failure; a module named twice starts once",
         "[modules]\nload = test_mod_global\nload => test_mod_decline.so\nnoload = x\n"
         "load = test_mod_basic\nload = test_mod_basic.so\n",
         0,
         {"test_mod_global", "test_mod_decline", "test_mod_basic"},
         {"test_mod_basic", "test_mod_global"},
         nullptr},
        {"a module that cannot be opened fails start-up before any module starts",
         "[other]\nload = test_mod_slow\n[modules]\nload = test_mod_early\nload = missing\n"
         "load = test_mod_global\n",
         -1,
         {},
         {},
         "test_mod_early"},
        {"a module that fails to start stops the start-up: the later ones never start",
         "[modules]\nload = test_mod_basic\nload = test_mod_failure\nload = test_mod_early\n"
         "load = test_mod_global\n",
         -1,
         {"test_mod_early", "test_mod_basic", "test_mod_failure"},
         {"test_mod_basic", "test_mod_early"},
         "test_mod_global"},
        {"no modules.conf: nothing to load", nullptr, 0, {}, {}, nullptr},
    };
    // The order here fixes the order of the `running` lists above. A module missing from this list
    // would go unnoticed if it started, so one used in a new row has to be added.
    const std::vector<std::string> names = {
        "test_mod_basic",   "test_mod_global",  "test_mod_slow",     "test_mod_early",
        "test_mod_decline", "test_mod_failure", "test_mod_unordered"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pbxtest::TestHost fresh(test_module_dir);
        if (c.modules_conf) {
            fresh.write_file("modules.conf", c.modules_conf);
        }
        // Started without modules of its own, so that whatever runs afterwards came from
        // modules.conf.
        ASSERT_TRUE(fresh.start());
        EXPECT_EQ(pbx_modules_load_configured(), c.result);
        EXPECT_EQ(loads_in_order(fresh, names), c.started);
        std::vector<std::string> running;
        for (const std::string &name : names) {
            if (ast_module_check(name.c_str())) {
                running.push_back(name);
            }
        }
        EXPECT_EQ(running, c.running);
        if (c.closed) {
            // A result of 0 shows that the library was closed and forgotten; had it been left
            // registered as running, the answer would have been 2.
            EXPECT_EQ(fresh.load(c.closed), 0) << "loads afresh";
        }
    }
}

// The file names test_mod_basic first, but test_mod_early has the higher priority and starts
// before it. The stop must undo that actual order, early, basic, global, and not the order of the
// file.
TEST(ModuleStartupTest, StopOrderIsTheReverseOfTheStartOrder)
{
    pbxtest::TestHost fresh(test_module_dir);
    fresh.write_file("modules.conf", "[modules]\nload = test_mod_basic\nload = test_mod_early\n");
    ASSERT_TRUE(fresh.start());
    ASSERT_EQ(pbx_modules_load_configured(), 0);
    ASSERT_EQ(fresh.load("test_mod_global"), 0); // started after the others: stopped first
    fresh.stop();
    EXPECT_THAT(fresh.log_lines_containing(" unloaded"),
                ElementsAre(HasSubstr("test_mod_global unloaded"),
                            HasSubstr("test_mod_basic unloaded"),
                            HasSubstr("test_mod_early unloaded")));
}

// The modules start as early, basic, global. A graceful stop respects use counts and goes over the
// modules in rounds, so that unloading one module can free another for the next round; what is
// still in use at the end is left loaded and counted.
TEST(ModuleStartupTest, GracefulStopUnloadsInReverseStartOrderAndLeavesWhatIsInUse)
{
    struct Case {
        const char *name;
        const char *command; // run before the stop
        int left;
        std::vector<std::string> unloaded; // in order
        size_t switching;                  // "switching to fast shutdown" lines
    };
    const Case cases[] = {
        {"nothing in use: newest first",
         nullptr,
         0,
         {"test_mod_global", "test_mod_basic", "test_mod_early"},
         0},
        // test_mod_early started first and holds test_mod_basic, started after it: the first
        // round skips test_mod_basic, the second unloads it once its holder has gone.
        {"a module held by an older one goes in the next round",
         "testmod early hold",
         0,
         {"test_mod_global", "test_mod_early", "test_mod_basic"},
         0},
        {"a module in use stays loaded",
         "testmod basic ref",
         1,
         {"test_mod_global", "test_mod_early"},
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pbxtest::TestHost fresh(test_module_dir);
        fresh.write_file("modules.conf", "[modules]\nload = test_mod_basic\nload = test_mod_early\n"
                                         "load = test_mod_global\n");
        ASSERT_TRUE(fresh.start());
        ASSERT_EQ(pbx_modules_load_configured(), 0);
        if (c.command) {
            fresh.command(c.command);
        }
        // Start-up lines must go, since the count of warnings below is meant for the stop alone.
        fresh.clear_log();
        EXPECT_EQ(fresh.stop_gracefully(), c.left);
        std::vector<std::string> unloaded;
        const std::string logged_by = "unload_module: ";
        for (const std::string &line : fresh.log_lines_containing(logged_by)) {
            // Cuts the module's name out of the line. In "... unload_module: test_mod_basic
            // unloaded" the name starts right after the marker, and its length is the position of
            // " unloaded" less that start.
            size_t name = line.find(logged_by) + logged_by.size();
            unloaded.push_back(line.substr(name, line.find(" unloaded") - name));
        }
        EXPECT_EQ(unloaded, c.unloaded);
        // Counts warnings of any wording. Together with the next check it shows that the switch to
        // a fast shutdown is the sole warning, or that there is none.
        EXPECT_EQ(fresh.log_count("WARNING["), c.switching);
        EXPECT_EQ(fresh.log_count("Some modules could not be unloaded, switching to fast shutdown"),
                  c.switching);
        // `left` can serve as the expected answer because test_mod_basic is the one module these
        // rows ever leave loaded. A row that leaves another one would need a field of its own.
        EXPECT_EQ(ast_module_check("test_mod_basic"), c.left);
        EXPECT_EQ(fresh.load("test_mod_slow"), -1) << "no module loads once the stop has begun";
    }
}

TEST_F(ModuleTest, ModuleCommandsReportEachOutcome)
{
    start({"test_mod_global"});
    struct Case {
        const char *line;
        const char *output;
    };
    // The rows build on each other: the first loads test_mod_basic and the second relies on
    // finding it loaded. "Already loaded" and "declined" carry no "Command ... failed." line, so
    // the console does not treat them as failures, whereas a module that cannot be found is one.
    const Case cases[] = {
        {"module load test_mod_basic.so", "Loaded module 'test_mod_basic'\n"},
        {"module load test_mod_basic", "Module 'test_mod_basic' is already loaded\n"},
        {"module load test_mod_decline", "Module 'test_mod_decline' declined to load\n"},
        {"module load missing",
         "Unable to load module 'missing'\nCommand 'module load missing' failed.\n"},
        {"module unload missing",
         "Unable to unload module 'missing'\nCommand 'module unload missing' failed.\n"},
        {"module unload -f missing",
         "Unable to unload module 'missing'\nCommand 'module unload -f missing' failed.\n"},
        {"module unload -f", "Usage: module unload [-f] NAME\n"
                             "       Unloads module NAME, unless it is in use (its use count is "
                             "above 0).\n"
                             "       -f: unload it even while it is in use.\n"},
        {"module unload -x test_mod_global",
         "Usage: module unload [-f] NAME\n"
         "       Unloads module NAME, unless it is in use (its use count is above 0).\n"
         "       -f: unload it even while it is in use.\n"},
        {"module load", "Usage: module load NAME\n"
                        "       Loads module NAME (with or without \".so\") from the module "
                        "directory.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(host.command(c.line), c.output);
    }
    // The expected table is built with its column widths spelled out: 30 and 50 characters, padded
    // on the right, then the count. The longest row here is 92 characters, well within the buffer.
    // test_mod_basic comes first although it was loaded after test_mod_global.
    char row[256];
    std::string table;
    std::snprintf(row, sizeof(row), "%-30s %-50s %s\n", "Module", "Description", "Use Count");
    table += row;
    std::snprintf(row, sizeof(row), "%-30s %-50s %d\n", "test_mod_basic",
                  "Loader test: basic module", 1);
    table += row;
    std::snprintf(row, sizeof(row), "%-30s %-50s %d\n", "test_mod_global",
                  "Loader test: global symbols", 0);
    table += row;
    // Makes the use count 1, as the row built above expects, so that the column shows a value
    // other than 0.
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
        unsigned int module_level; // of test_mod_basic
    };
    // Each row starts from the levels the row before left. The global level and the module's level
    // are separate: setting the global one to 2 leaves the module at 3, and switching the module
    // off leaves the global one at 2. The reply repeats the name as typed, while the level is
    // found under the name without ".so".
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
    // Starts as -1 so that the usage result must have been set by the command.
    int result = -1;
    EXPECT_THAT(host.command("core set debug lots", &result), HasSubstr("Usage: core set debug"));
    EXPECT_EQ(result, RESULT_SHOWUSAGE);
    host.stop();
    // The last row left this level at 5, so 0 here shows that stopping the host clears it.
    EXPECT_EQ(ast_debug_get_by_module("test_mod_basic"), 0u);
}

// A level applies when the name given is the bare file name or the module's name. Neither a path,
// relative or full, nor the tail of the file name is enough.
TEST_F(ModuleTest, DebugLevelOfASourceFileMatchesItsFileNameAsCompiled)
{
    struct Case {
        const char *name; // given a debug level
        bool written;     // test_mod_basic's debug line at load
    };
    const Case cases[] = {
        {"test_mod_basic.cpp", true},
        {"test_mod_basic", true}, // the module's name
        {"modules/test_mod_basic.cpp", false},
        {PBX_SOURCE_DIR "/tests/platform/modules/test_mod_basic.cpp", false},
        {"basic.cpp", false},
    };
    start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.clear_log();
        // Set before the load, because the debug line looked for is written while the module
        // loads.
        host.set_debug(1, c.name);
        ASSERT_EQ(host.load("test_mod_basic"), 0);
        EXPECT_EQ(host.log_count("DEBUG["), c.written ? 1u : 0u);
        // Beyond the count, this checks how the line begins: the thread id is that of the calling
        // thread, so the load ran on it, and the file appears without its directory.
        EXPECT_EQ(host.log_count("] DEBUG[" + std::to_string(gettid()) + "]: test_mod_basic.cpp:"),
                  c.written ? 1u : 0u);
        // The level and the module are both removed so that the next row starts with neither; a
        // level left behind would make the later rows write a line they must not.
        host.set_debug(0, c.name);
        EXPECT_EQ(host.unload("test_mod_basic"), 0);
    }
}

// The stop commands record a request and return, so the host is still running with its module
// loaded afterwards. Each row has its own host, because a first request stands and would hide that
// of the next row.
TEST(ModuleStopTest, CoreStopCommandsOnlyAskTheHostToStop)
{
    struct Case {
        const char *line;
        enum pbx_host_stop_kind kind;
    };
    const Case cases[] = {
        {"core stop now", PBX_STOP_NOW},
        {"core stop gracefully", PBX_STOP_GRACEFULLY},
        {"core stop when convenient", PBX_STOP_WHEN_CONVENIENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        pbxtest::TestHost fresh(test_module_dir);
        pbxtest::HostOptions options;
        options.modules = {"test_mod_basic"};
        ASSERT_TRUE(fresh.start(options));
        EXPECT_EQ(pbx_host_stop_requested(), PBX_STOP_NONE);
        // The two calls may run in either order, which does no harm as neither records a stop
        // request; the check that follows confirms it.
        EXPECT_EQ(fresh.command(std::string(c.line) + " please"),
                  fresh.command(std::string("help ") + c.line))
            << "no words after the command: its usage";
        EXPECT_EQ(pbx_host_stop_requested(), PBX_STOP_NONE);
        EXPECT_EQ(fresh.command(c.line), "");
        EXPECT_EQ(pbx_host_stop_requested(), c.kind);
        EXPECT_EQ(fresh.command("core stop now"), "");
        EXPECT_EQ(pbx_host_stop_requested(), c.kind) << "the first request stands";
        EXPECT_EQ(ast_module_check("test_mod_basic"), 1) << "pbxhost does the stopping";
    }
}

TEST_F(ModuleTest, ModuleCommandsCompleteModuleNames)
{
    start({"test_mod_basic", "test_mod_global"});
    // The matches come as an array ended by a null pointer, or as null when there are none, which
    // gives an empty vector. The caller owns both the strings and the array, so each text is
    // copied before it is freed.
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
    // The first entry is the longest text the matches have in common, followed by the matches
    // themselves. With a single match the two are the same, so in the checks below that name
    // appears twice.
    EXPECT_THAT(matches("module unload test_mod_", "test_mod_"),
                ElementsAre("test_mod_", "test_mod_basic", "test_mod_global"));
    EXPECT_THAT(matches("module unload -f test_mod_g", "test_mod_g"),
                ElementsAre("test_mod_global", "test_mod_global"));
    EXPECT_THAT(matches("module unload test_mod_basic test_mod_", "test_mod_"), IsEmpty());
    // test_mod_decline is not loaded here, so names for "module load" are not taken from the
    // loaded modules as they are for an unload.
    EXPECT_THAT(matches("module load test_mod_d", "test_mod_d"),
                ElementsAre("test_mod_decline", "test_mod_decline"));
    EXPECT_THAT(matches("module show ", ""), IsEmpty());
}

} // namespace
