/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * An in-process host for tests: a fresh configuration directory, the platform started on it,
 * every log line captured, modules loaded and console commands run as pbxhost would run them.
 *
 *     pbxtest::TestHost host;
 *     host.write_file("pjsip.conf", "[alice]\ntype = endpoint\n");
 *     pbxtest::HostOptions options;
 *     options.modules = {"res_pjsip"};
 *     ASSERT_TRUE(host.start(options));
 *     EXPECT_THAT(host.command("pjsip show objects endpoint"), HasSubstr("[alice]"));
 *     EXPECT_EQ(host.log_count("ERROR["), 0u);
 *
 * The configuration directory is "etc" in a temporary folder, the variable-data directory "var"
 * beside it; stopping and starting the same host again keeps both, as a restart of the PBX does.
 * Destroying the host stops the platform (every module unloaded, newest first), removes the
 * folder, and fails the running test when an ao2 object or an allocation made since the host
 * was constructed is still alive. One TestHost exists at a time: the platform is one per process.
 * Log lines also go to standard error when the environment variable PBX_TEST_VERBOSE is set.
 */
#ifndef PBXTEST_TEST_HOST_H
#define PBXTEST_TEST_HOST_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include "asterisk/module.h"
#include "pbx/host.h"
}

#ifdef AST_MODULE_SELF_SYM
/* A test program is no module: what it registers (console commands, ...) belongs to none. */
extern "C" inline struct ast_module *AST_MODULE_SELF_SYM(void)
{
    return nullptr;
}
#endif

/* Where the build puts the modules, as the test program was told (see TestHost's constructor). */
#ifdef PBX_MODULE_DIR
#define PBXTEST_MODULE_DIR PBX_MODULE_DIR
#else
#define PBXTEST_MODULE_DIR nullptr
#endif

namespace pbxtest
{

/*! How TestHost::start brings the platform up. */
struct HostOptions {
    /*! Where modules are opened from; empty: the build's module directory. */
    std::string module_dir;
    /*! The variable-data directory (ast_config_AST_VAR_DIR); empty: the host's own. */
    std::string var_dir;
    /*! Load the modules of modules.conf (as pbxhost does) before those below. */
    bool load_modules_conf = false;
    /*! Loaded in this order during start-up; start fails unless each one loads. */
    std::vector<std::string> modules;
    /*! Mark start-up complete afterwards (queued reloads run then); false leaves it to the test. */
    bool complete_startup = true;
    /*! Global debug level. */
    int debug_level = 0;
};

/*! One captured log line, as the logger formatted it (without the final line break). */
struct LogLine {
    int level; /*!< __LOG_ERROR, __LOG_WARNING, ... */
    std::string text;
};

class TestHost
{
  public:
    /*!
     * Makes the configuration directory and starts capturing log lines; the platform is not
     * started yet, so that files can be written first. \a module_dir: the build's module
     * directory (the default is the test program's PBX_MODULE_DIR).
     */
    explicit TestHost(const char *module_dir = PBXTEST_MODULE_DIR);
    ~TestHost();
    TestHost(const TestHost &) = delete;
    TestHost &operator=(const TestHost &) = delete;

    /*! The configuration directory (ast_config_AST_CONFIG_DIR once started). */
    const std::string &config_dir() const
    {
        return config_dir_;
    }
    /*! The host's own variable-data directory ("var" beside the configuration directory; made
     * by whoever writes into it). */
    const std::string &var_dir() const
    {
        return var_dir_;
    }
    /*! The directory modules are opened from by default. */
    const std::string &module_dir() const
    {
        return module_dir_;
    }
    /*! Write (or replace) file \a name of the configuration directory. */
    void write_file(const std::string &name, const std::string &contents) const;
    /*! Remove file \a name of the configuration directory (nothing when it is missing). */
    void remove_file(const std::string &name) const;

    /*!
     * Start the platform, load the modules \a options name and complete start-up. Reports a
     * test failure and returns false when the platform does not start or a module does not load.
     */
    bool start(const HostOptions &options = HostOptions());
    /*! Stop the platform (every module unloaded, newest first); nothing when it is stopped. */
    void stop();
    /*!
     * Unload the modules as a graceful stop of pbxhost does (pbx_modules_unload_gracefully):
     * newest first, those in use left loaded; no module loads afterwards. The host stays started
     * until stop(), which unloads what is left. \retval how many modules stay loaded.
     */
    int stop_gracefully();
    bool started() const
    {
        return started_;
    }
    /*! Mark start-up complete: the reloads queued until then run on this thread. */
    void complete_startup();

    /*! pbx_module_load: 0 loaded, 1 declined, 2 already loaded, -1 failed, -2 not opened. */
    int load(const std::string &name);
    /*! pbx_module_unload: 0 unloaded, -1 not (unknown, or in use without \a force). */
    int unload(const std::string &name, bool force = false);
    /*! ast_module_reload of \a name. */
    enum ast_module_reload_result reload(const std::string &name);
    /*! ast_module_reload of every module. */
    enum ast_module_reload_result reload_all();
    /*! The use count of module \a name, -1 when it is not loaded. */
    int use_count(const std::string &name) const;

    /*!
     * Run one console command line and return what it printed. \a result receives
     * RESULT_SUCCESS, RESULT_SHOWUSAGE or RESULT_FAILURE.
     */
    std::string command(const std::string &line, int *result = nullptr) const;
    /*! "core set debug LEVEL [NAME]" (0 turns it off); undone when the host stops. */
    void set_debug(int level, const std::string &name = std::string()) const;

    /*! Every line logged since the host was constructed (or the log was cleared), in order. */
    std::vector<LogLine> log() const;
    std::vector<std::string> log_lines() const;
    /*! The lines containing \a text. */
    std::vector<std::string> log_lines_containing(const std::string &text) const;
    /*! How many lines contain \a text. */
    size_t log_count(const std::string &text) const;
    void clear_log();

    /*!
     * Poll \a condition until it holds or \a deadline has passed (it is checked once more at
     * the end). \retval whether it holds.
     */
    /*! The console's completions of \a word in \a line (ast_cli_completion_matches), freed. */
    static std::vector<std::string> completions(const char *line, const char *word);
    static bool wait_for(const std::function<bool()> &condition,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10));
    /*! Wait until \a count lines contain \a text. */
    bool wait_for_log(const std::string &text, size_t count = 1,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  private:
    static void capture(int level, const char *line, void *data);

    std::string root_dir_; /*!< the temporary folder holding both directories */
    std::string config_dir_;
    std::string var_dir_;
    std::string module_dir_;
    bool started_ = false;
    long ao2_objects_before_ = 0;
    long allocations_before_ = 0;
    mutable std::mutex log_mutex_;
    std::vector<LogLine> log_;
};

} // namespace pbxtest

#endif
