/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * What the fuzz targets share: one platform per process, started on a fresh configuration
 * directory in LLVMFuzzerInitialize and stopped at exit, and a per-input check that every
 * allocation and ao2 object made while handling the input is released again.
 *
 * A broken invariant aborts, so that libFuzzer (or the replay program) reports the input.
 */
#ifndef PBX_FUZZ_SUPPORT_H
#define PBX_FUZZ_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <ftw.h>
#include <unistd.h>

extern "C" {
#include "pbx/host.h"
#include "pbx/testing.h"
}

#ifndef PBX_MODULE_DIR
#define PBX_MODULE_DIR ""
#endif

namespace fuzzsupport
{

/*! The process's one host: its configuration directory and what runs before it stops. */
struct host_state {
    std::string config_dir;
    void (*before_stop)() = nullptr;
    bool started = false;
};

inline host_state &host()
{
    static host_state state;
    return state;
}

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

inline void remove_config_dir()
{
    if (!host().config_dir.empty()) {
        nftw(host().config_dir.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
    }
}

/*! Stops the fuzzer (or the replay) on a broken invariant, naming it. */
[[noreturn]] inline void fail(const char *what)
{
    fprintf(stderr, "fuzz invariant broken: %s\n", what);
    fflush(stderr);
    remove_config_dir();
    abort();
}

inline void check(bool holds, const char *what)
{
    if (!holds) {
        fail(what);
    }
}

inline void write_config_file(const std::string &name, const std::string &contents)
{
    std::ofstream out(host().config_dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    check(static_cast<bool>(out), "configuration file written");
}

inline void write_config_file(const std::string &name, const uint8_t *data, size_t size)
{
    write_config_file(name, std::string(reinterpret_cast<const char *>(data), size));
}

/* At exit: the target's own teardown, then the platform, then the directory. */
inline void stop_host()
{
    host_state &state = host();
    if (!state.started) {
        return;
    }
    state.started = false;
    if (state.before_stop) {
        state.before_stop();
    }
    pbx_host_stop();
    remove_config_dir();
}

/*!
 * Starts the platform on a new temporary configuration directory holding \a files, then loads
 * \a modules from the build's module directory and completes start-up. Aborts on any failure:
 * a target that cannot start has nothing to fuzz.
 */
inline void start_host(const std::vector<std::pair<std::string, std::string>> &files,
                       const std::vector<std::string> &modules = {})
{
    host_state &state = host();
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pbxfuzz.XXXXXX";
    check(mkdtemp(pattern.data()) != nullptr, "temporary configuration directory made");
    state.config_dir = pattern;
    for (const auto &file : files) {
        write_config_file(file.first, file.second);
    }
    struct pbx_host_options options = {};
    options.config_dir = state.config_dir.c_str();
    options.module_dir = PBX_MODULE_DIR;
    std::string var_dir = state.config_dir + "/var"; /* removed with the directory */
    options.var_dir = var_dir.c_str();
    options.log_file = nullptr;
    options.debug_level = 0;
    options.log_to_stderr = getenv("PBX_FUZZ_VERBOSE") ? 1 : 0;
    check(pbx_host_start(&options) == 0, "platform started");
    state.started = true;
    atexit(stop_host);
    for (const std::string &name : modules) {
        check(pbx_module_load(name.c_str()) == 0, "module loaded");
    }
    pbx_host_startup_complete();
}

/*! Platform allocations and ao2 objects alive now. */
struct live_counts {
    long allocations = pbx_test_live_allocations();
    long ao2_objects = pbx_test_live_ao2_objects();

    bool operator==(const live_counts &other) const
    {
        return allocations == other.allocations && ao2_objects == other.ao2_objects;
    }
};

/*!
 * Runs \a body (one input, which must leave the platform as it found it) and aborts when it
 * leaves a platform allocation or an ao2 object behind. Containers keep the capacity they grew
 * to, and the platform makes some state on first use, so an input that leaves something behind
 * runs a second time: a real leak leaves something again, growth does not.
 */
template <typename Body>
void run_without_leaks(Body &&body)
{
    live_counts before;
    body();
    if (live_counts() == before) {
        return;
    }
    live_counts again;
    body();
    live_counts after;
    if (!(after == again)) {
        fprintf(stderr, "fuzz: %ld allocation(s) and %ld ao2 object(s) left behind\n",
                after.allocations - again.allocations, after.ao2_objects - again.ao2_objects);
        fail("no allocation or ao2 object outlives its input");
    }
}

} // namespace fuzzsupport

#endif
