/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The in-process host the module benchmarks run in: a temporary configuration directory, the
 * platform started on it with log lines counted (not printed), modules loaded and reloaded as
 * pbxhost would, console commands run, and the figures the benchmarks read off it (resident
 * memory, objects in res_pjsip's store, when the module's fetches began and ended).
 *
 * It is the test host's little sibling without GoogleTest: a benchmark checks what it measured
 * (every trunk provisioned, no error logged) and reports, rather than failing a test.
 */
#ifndef VANTORA_BENCH_HOST_H
#define VANTORA_BENCH_HOST_H

#include <cstddef>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vantora_bench
{

/*! One trunk of the generated vantora.conf. */
struct Trunk {
    std::string name;
    std::string provider; /*!< "callharbor" or "nx" */
    std::string keycode;
};

/*! Reads "NAME PROVIDER KEYCODE" lines; at most \a limit trunks (0: all). */
std::vector<Trunk> read_trunks(const std::string &path, size_t limit = 0);

/*!
 * The vantora.conf of \a trunks. \a pass goes into a trailing comment, so that two renderings
 * with different passes differ as files but not in any section; \a contexts adds the key
 * "endpoint/context" to the trunks it names (by index), which changes those sections.
 */
std::string render_vantora_conf(const std::vector<Trunk> &trunks, long pass,
                                const std::map<size_t, std::string> &contexts = {});

class BenchHost
{
  public:
    BenchHost();
    ~BenchHost();
    BenchHost(const BenchHost &) = delete;
    BenchHost &operator=(const BenchHost &) = delete;

    void write_file(const std::string &name, const std::string &contents) const;
    /*! The configuration directory (its "var" folder holds the kept documents). */
    const std::string &directory() const
    {
        return config_dir_;
    }
    /*! Copies everything below \a folder (another host's kept directory) into this one. */
    bool copy_from(const std::string &folder) const;
    /*! Leaves the directory in place when the host goes, for a later host to start from. */
    void keep_directory()
    {
        keep_directory_ = true;
    }

    /*! Start the platform on the configuration directory; start-up counts as complete. */
    bool start(const std::string &module_dir);
    /*!
     * Start-up as pbxhost makes it: the platform started, the modules of modules.conf opened and
     * started by load priority, start-up complete. \retval false when something failed.
     */
    bool start_configured(const std::string &module_dir);
    void stop();

    /*! pbx_module_load: 0 loaded, anything else is a failure for a benchmark. */
    int load(const char *name);
    /*! ast_module_reload of \a name; true when it ran. */
    bool reload(const char *name);

    /*! Objects of \a type in res_pjsip's store (0 when res_pjsip is not loaded). */
    size_t count_objects(const char *type) const;
    /*! Waits (at most \a seconds) until the module's kept documents folder holds \a count
     * documents and no write is under way: the module writes them in the background after a
     * load. With \a since, each of them must also have been written at or after that time (a
     * pass rewrites the document of every trunk it fetched). \retval whether it came to that. */
    bool wait_for_kept_documents(size_t count, double seconds = 600,
                                 const struct timespec *since = nullptr) const;

    /*! Runs console command \a line with its output to \a fd. \retval the console's result. */
    int command(const char *line, int fd) const;
    /*! Runs console command \a line and returns its output. */
    std::string command_output(const char *line) const;

    /*! The module's fetches as its log lines tell them: "NAME: Retrieving Vantora config" and
     * "NAME: Received Vantora config", counted and timed (now_seconds) since the last reset. */
    struct FetchMarks {
        size_t retrieving = 0;
        size_t received = 0;
        double first_retrieving = 0;
        double last_received = 0;
        /*! When each of the first few fetches began (now_seconds), for the outage runs. */
        std::vector<double> starts;
        /*! From the first request to the last document received (0 without both). */
        double span() const
        {
            return retrieving && received ? last_received - first_retrieving : 0;
        }
    };
    FetchMarks fetch_marks() const;
    void reset_fetch_marks();

    size_t errors() const;
    size_t warnings() const;
    /*! The first error lines logged (a few, for the report). */
    std::vector<std::string> first_errors() const;

  private:
    static void capture(int level, const char *line, void *data);
    /*! The platform started, start-up not yet complete. */
    bool start_platform(const std::string &module_dir);

    std::string config_dir_;
    bool keep_directory_ = false;
    bool started_ = false;
    mutable std::mutex lock_;
    size_t errors_ = 0;
    size_t warnings_ = 0;
    std::vector<std::string> first_errors_;
    FetchMarks marks_;
};

/*! Resident set size of this process, in bytes. */
size_t resident_bytes();

/*! Seconds on a monotonic clock. */
double now_seconds();

/*! \a text as a JSON string literal. */
std::string json_quote(const std::string &text);

} // namespace vantora_bench

#endif
