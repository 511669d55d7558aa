/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The in-process host the module benchmarks run in: a temporary configuration directory, the
 * platform started on it with log lines counted (not printed), modules loaded and reloaded as
 * pbxhost would, and the figures the benchmarks read off it (resident memory, objects in
 * res_pjsip's store).
 *
 * It is the test host's little sibling without GoogleTest: a benchmark checks what it measured
 * (every trunk provisioned, no error logged) and reports, rather than failing a test.
 */
#ifndef VANTORA_BENCH_HOST_H
#define VANTORA_BENCH_HOST_H

#include <cstddef>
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

    /*! Start the platform on the configuration directory; start-up counts as complete. */
    bool start(const std::string &module_dir);
    void stop();

    /*! pbx_module_load: 0 loaded, anything else is a failure for a benchmark. */
    int load(const char *name);
    /*! ast_module_reload of \a name; true when it ran. */
    bool reload(const char *name);

    /*! Objects of \a type in res_pjsip's store (0 when res_pjsip is not loaded). */
    size_t count_objects(const char *type) const;
    /*! Waits (at most \a seconds) until the module's kept documents folder holds \a count
     * documents and no write is under way: the module writes them in the background after a
     * load. \retval whether it came to that. */
    bool wait_for_kept_documents(size_t count, double seconds = 600) const;

    size_t errors() const;
    size_t warnings() const;
    /*! The first error lines logged (a few, for the report). */
    std::vector<std::string> first_errors() const;

  private:
    static void capture(int level, const char *line, void *data);

    std::string config_dir_;
    bool started_ = false;
    mutable std::mutex lock_;
    size_t errors_ = 0;
    size_t warnings_ = 0;
    std::vector<std::string> first_errors_;
};

/*! Resident set size of this process, in bytes. */
size_t resident_bytes();

/*! Seconds on a monotonic clock. */
double now_seconds();

/*! \a text as a JSON string literal. */
std::string json_quote(const std::string &text);

} // namespace vantora_bench

#endif
