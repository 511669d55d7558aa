/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The in-process benchmark host (see bench_host.h).
 */
#include "asterisk.h"

#include "bench_host.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include "asterisk/astobj2.h"
#include "asterisk/cli.h"
#include "asterisk/logger.h"
#include "asterisk/module.h"
// The sorcery header uses delete as an ordinary C identifier, which is a keyword in C++, so it is
// renamed while that header is read and restored right after.
#define delete delete_
#include "asterisk/sorcery.h"
#undef delete
#include "pbx/host.h"
#include "pbx/testing.h"
}

namespace vantora_bench
{

// A line yields a trunk when at least three words can be read from it; blank or shorter lines are
// skipped and further words ignored. A file that cannot be opened gives an empty vector, so
// callers must check the size.
std::vector<Trunk> read_trunks(const std::string &path, size_t limit)
{
    std::vector<Trunk> trunks;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        Trunk trunk;
        if (words >> trunk.name >> trunk.provider >> trunk.keycode) {
            trunks.push_back(trunk);
            if (limit && trunks.size() == limit) {
                break;
            }
        }
    }
    return trunks;
}

// The keys of contexts are positions in trunks, so {2: "memory-2"} adds one line to the third
// section. A position past the end has no effect.
std::string render_vantora_conf(const std::vector<Trunk> &trunks, long pass,
                                const std::map<size_t, std::string> &contexts)
{
    std::string text;
    // The 96 bytes a trunk are an estimate that saves reallocations; longer sections still fit, as
    // the string grows.
    text.reserve(trunks.size() * 96 + 64);
    text += "; trunks for the benchmarks\n";
    for (size_t i = 0; i < trunks.size(); ++i) {
        const Trunk &trunk = trunks[i];
        text += "\n[" + trunk.name + "]\ntype = vantora\nprovider = " + trunk.provider +
                "\nkeycode = " + trunk.keycode + "\n";
        auto context = contexts.find(i);
        if (context != contexts.end()) {
            text += "endpoint/context = " + context->second + "\n";
        }
    }
    text += "\n; pass " + std::to_string(pass) + "\n";
    return text;
}

BenchHost::BenchHost()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantora-bench.XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated buffer;
    // the finished name is read back from there.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        std::fprintf(stderr, "bench: cannot make %s: %s\n", pattern.c_str(), std::strerror(errno));
        std::exit(2);
    }
    config_dir_ = buffer.data();
    // The sink holds this object's address until the destructor clears it, which is one reason the
    // host must not be copied.
    pbx_test_set_log_sink(&BenchHost::capture, this);
}

// The order matters: the platform stops while the sink is still set, so lines logged during the
// stop are counted; then the sink is cleared before the members it writes to are destroyed. The
// directory goes last, and a failure to remove it is ignored.
BenchHost::~BenchHost()
{
    stop();
    pbx_test_set_log_sink(nullptr, nullptr);
    if (!keep_directory_) {
        std::error_code ignored;
        std::filesystem::remove_all(config_dir_, ignored);
    }
}

namespace
{

/* True when log line \a line ends in \a tail. */
bool ends_with(const char *line, const char *tail)
{
    size_t length = std::strlen(line);
    size_t wanted = std::strlen(tail);
    // The length test comes first, because for a line shorter than the tail the subtraction would
    // point before its start.
    return length >= wanted && std::memcmp(line + length - wanted, tail, wanted) == 0;
}

} // namespace

// A static function, as the sink is a plain callback; data carries the host. The counters are
// changed under lock_, which the accessors take as well, so they can be read while other threads
// log.
void BenchHost::capture(int level, const char *line, void *data)
{
    auto *host = static_cast<BenchHost *>(data);
    try {
        std::lock_guard<std::mutex> guard(host->lock_);
        if (level == __LOG_ERROR) {
            ++host->errors_;
            // Counting goes on after the fifth error; just the stored text is capped.
            if (host->first_errors_.size() < 5) {
                host->first_errors_.push_back(line);
            }
        } else if (level == __LOG_WARNING) {
            ++host->warnings_;
        } else if (level == __LOG_NOTICE) {
            /* The module's own notices around each fetch: the span of a pass's fetches as the
             * module sees them. */
            if (ends_with(line, ": Retrieving Vantora config")) {
                double now = now_seconds();
                // The post-increment is zero for the first fetch since the last reset, so later
                // fetches leave first_retrieving alone, while last_received below is overwritten
                // by every answer.
                if (!host->marks_.retrieving++) {
                    host->marks_.first_retrieving = now;
                }
                if (host->marks_.starts.size() < 64) {
                    host->marks_.starts.push_back(now);
                }
            } else if (ends_with(line, ": Received Vantora config")) {
                ++host->marks_.received;
                host->marks_.last_received = now_seconds();
            }
        }
    } catch (...) {
        // Called from the logger, which must never see an exception.
    }
}

void BenchHost::write_file(const std::string &name, const std::string &contents) const
{
    std::string path = config_dir_ + "/" + name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << contents;
    // Closing before the test flushes the buffer, so a full disk shows up here and not as a
    // silently short file.
    file.close();
    if (!file) {
        std::fprintf(stderr, "bench: cannot write %s\n", path.c_str());
        std::exit(2);
    }
}

bool BenchHost::copy_from(const std::string &folder) const
{
    std::error_code error;
    // Files already here under the same name are replaced and others stay. After an error, part of
    // the folder may have been copied.
    std::filesystem::copy(folder, config_dir_,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing,
                          error);
    if (error) {
        std::fprintf(stderr, "bench: cannot copy %s: %s\n", folder.c_str(),
                     error.message().c_str());
        return false;
    }
    return true;
}

bool BenchHost::start_configured(const std::string &module_dir)
{
    if (!start_platform(module_dir)) {
        return false;
    }
    int loaded = pbx_modules_load_configured();
    // Start-up is declared complete even when a module failed to load; the failure is reported
    // through the return value.
    pbx_host_startup_complete();
    return loaded == 0;
}

bool BenchHost::start(const std::string &module_dir)
{
    if (!start_platform(module_dir)) {
        return false;
    }
    pbx_host_startup_complete();
    return true;
}

bool BenchHost::start_platform(const std::string &module_dir)
{
    pbx_host_options options = {};
    options.config_dir = config_dir_.c_str();
    /* The kept documents go below the temporary folder too, and are removed with it. */
    std::string var_dir = config_dir_ + "/var";
    // var_dir is a named local because the options hold a bare pointer into it, which must stay
    // valid during pbx_host_start.
    options.var_dir = var_dir.c_str();
    options.module_dir = module_dir.c_str();
    options.log_file = nullptr;
    /* For looking into a run by hand: VANTORA_BENCH_VERBOSE=1 writes the log lines to standard
     * error, VANTORA_BENCH_DEBUG=N sets the debug level. */
    const char *debug = std::getenv("VANTORA_BENCH_DEBUG");
    options.debug_level = debug ? std::atoi(debug) : 0;
    options.log_to_stderr = std::getenv("VANTORA_BENCH_VERBOSE") ? 1 : 0;
    if (pbx_host_start(&options) != 0) {
        return false;
    }
    // Set after success only, so that stop() does not shut down a platform that did not start.
    started_ = true;
    return true;
}

bool BenchHost::wait_for_kept_documents(size_t count, double seconds,
                                        const struct timespec *since) const
{
    const std::string folder = config_dir_ + "/var/vantora";
    auto written_since = [since](const std::string &path) {
        struct stat info;
        // Without since, any document passes; with it, a file that cannot be examined does not.
        if (!since || stat(path.c_str(), &info) != 0) {
            return !since;
        }
        return info.st_mtim.tv_sec > since->tv_sec ||
               (info.st_mtim.tv_sec == since->tv_sec && info.st_mtim.tv_nsec >= since->tv_nsec);
    };
    auto settled = [&] {
        size_t documents = 0;
        std::error_code error;
        // A folder that does not exist yet sets error and gives an empty loop, that is, zero
        // documents.
        for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
            std::string name = entry.path().filename().string();
            // A temporary name marks a write still under way, so the whole check fails and is
            // tried again.
            if (name.find(".json.tmp-") != std::string::npos) {
                return false;
            }
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) {
                if (!written_since(entry.path().string())) {
                    return false;
                }
                ++documents;
            }
        }
        return documents == count;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!settled()) {
        // The deadline is looked at after a failed check, so the folder is examined at least once
        // even with seconds at 0.
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void BenchHost::stop()
{
    if (started_) {
        pbx_host_stop();
        started_ = false;
    }
}

int BenchHost::load(const char *name)
{
    return pbx_module_load(name);
}

bool BenchHost::reload(const char *name)
{
    return ast_module_reload(name) == AST_MODULE_RELOAD_SUCCESS;
}

size_t BenchHost::count_objects(const char *type) const
{
    struct ast_sorcery *sorcery = ast_sip_get_sorcery();
    if (!sorcery) {
        return 0;
    }
    auto *objects = static_cast<struct ao2_container *>(
        ast_sorcery_retrieve_by_fields(sorcery, type, AST_RETRIEVE_FLAG_MULTIPLE, nullptr));
    if (!objects) {
        return 0;
    }
    size_t count = static_cast<size_t>(ao2_container_count(objects));
    // The retrieval hands over a reference to the container, which is released here once the count
    // is taken.
    ao2_ref(objects, -1);
    return count;
}

int BenchHost::command(const char *line, int fd) const
{
    return ast_cli_command(fd, line);
}

// The console writes to a descriptor, so the output takes a detour through a file that is deleted
// afterwards. Its name is fixed: calls on one host must not overlap.
std::string BenchHost::command_output(const char *line) const
{
    std::string path = config_dir_ + "/command-output.txt";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "bench: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        std::exit(2);
    }
    command(line, fd);
    close(fd);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    unlink(path.c_str());
    return text.str();
}

BenchHost::FetchMarks BenchHost::fetch_marks() const
{
    std::lock_guard<std::mutex> guard(lock_);
    // Returns a copy made under the lock, including the vector of starts, so the caller can use it
    // while fetches go on.
    return marks_;
}

void BenchHost::reset_fetch_marks()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Clears the fetch marks alone; the error and warning counts run on for the life of the host.
    marks_ = FetchMarks();
}

size_t BenchHost::errors() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return errors_;
}

size_t BenchHost::warnings() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return warnings_;
}

std::vector<std::string> BenchHost::first_errors() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return first_errors_;
}

size_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    // The second field of statm is the resident size in pages: 500 pages of 4096 bytes give
    // 2,048,000. If the file cannot be read, the result is 0.
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

double now_seconds()
{
    using clock = std::chrono::steady_clock;
    // The clock's starting point is arbitrary, so these values mean something only as differences
    // within one run.
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

std::string json_quote(const std::string &text)
{
    std::string quoted = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
            quoted += "\\\"";
            break;
        case '\\':
            quoted += "\\\\";
            break;
        case '\n':
            quoted += "\\n";
            break;
        case '\t':
            quoted += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                quoted += escaped;
            } else {
                quoted += c;
            }
        }
    }
    return quoted + "\"";
}

} // namespace vantora_bench
