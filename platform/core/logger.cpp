/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The logger: one formatted line per message, written to standard error, the log file and the
 * test sink under one lock, so lines from several threads never interleave. The logger allocates
 * outside the platform's accounting: it reports the very failures that tests inject.
 */
#include "asterisk.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <unistd.h>

extern "C" {
#include "asterisk/logger.h"
#include "pbx/host.h"
#include "pbx/testing.h"
}

#include "internal.h"

namespace
{

// Builds each log line from a prefix and the formatted message, then hands it to the enabled
// outputs; it also keeps the debug levels that tell callers whether a debug message is wanted.
// ast_log and __ast_verbose both end in write_line, which formats before it takes the output lock,
// so threads wait for each other only while writing. The level check is separate: ast_log itself
// filters nothing, and __pbx_debug_atleast merely answers the question. Output settings and debug
// levels are two independent process-wide states, each with its own lock, and the setters may be
// called at any time.
struct LogOutputs {
    std::mutex mutex;
    FILE *file = nullptr;
    bool to_stderr = true;
    pbx_log_sink_fn sink = nullptr;
    void *sink_data = nullptr;
};

struct DebugLevels {
    std::atomic<int> global{0};
    /* Cheap test on every ast_debug: the map is only consulted once some name has a level. */
    std::atomic<bool> any_named{false};
    // Guards named; readers share it, and only pbx_debug_set_module takes it exclusively.
    std::shared_mutex mutex;
    // The transparent comparator lets a string_view be looked up without building a std::string,
    // so a level check does not allocate.
    std::map<std::string, int, std::less<>> named;
};

/* Never destroyed: modules and threads may still log while the process exits. */
LogOutputs &outputs()
{
    static auto *state = new LogOutputs;
    return *state;
}

DebugLevels &debug_levels()
{
    static auto *state = new DebugLevels;
    return *state;
}

/*
 * The key of a name given a debug level: a module name without ".so" (as AST_MODULE has it); a
 * source file as typed, which a debug message's __FILE__ must equal exactly.
 */
std::string_view level_key(const char *name)
{
    std::string_view view = name ? name : "";
    if (view.size() > 3 && view.substr(view.size() - 3) == ".so") {
        view.remove_suffix(3);
    }
    return view;
}

// Zero stands for a name without a level; stored levels are above zero, so the two cannot be
// confused.
int named_level(std::string_view name)
{
    DebugLevels &levels = debug_levels();
    std::shared_lock lock(levels.mutex);
    auto found = levels.named.find(name);
    return found == levels.named.end() ? 0 : found->second;
}

const char *level_name(int level)
{
    switch (level) {
    case __LOG_ERROR:
        return "ERROR";
    case __LOG_WARNING:
        return "WARNING";
    case __LOG_NOTICE:
        return "NOTICE";
    case __LOG_DEBUG:
    case __LOG_TRACE:
        return "DEBUG";
    default:
        return "VERBOSE";
    }
}

/*
 * "[YYYY-MM-DD HH:MM:SS.mmm] LEVEL[TID]: FILE:LINE FUNCTION: " in local time, FILE as the
 * compiler's __FILE__ gives it (the build makes it the bare file name).
 */
std::string line_prefix(int level, const char *file, int line, const char *function)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
    char head[128];
    int len = std::snprintf(head, sizeof(head), "[%s.%03ld] %s[%ld]: ", stamp,
                            static_cast<long>(now.tv_usec / 1000), level_name(level),
                            static_cast<long>(gettid()));
    std::string prefix(head, len > 0 ? static_cast<size_t>(len) : 0);
    prefix.append(file ? file : "").append(":").append(std::to_string(line)).append(" ");
    prefix.append(function ? function : "").append(": ");
    return prefix;
}

// Being noexcept, this may let nothing escape to the C callers; the one exception handled is a
// failed allocation, which loses the line but not the process.
void write_line(int level, const char *file, int line, const char *function, const char *fmt,
                va_list ap) noexcept
{
    try {
        std::string text = line_prefix(level, file, line, function);
        text += pbx::format_text(fmt, ap);
        if (text.empty() || text.back() != '\n') {
            text += '\n';
        }
        LogOutputs &out = outputs();
        std::lock_guard lock(out.mutex);
        if (out.to_stderr) {
            std::fwrite(text.data(), 1, text.size(), stderr);
            std::fflush(stderr);
        }
        if (out.file) {
            std::fwrite(text.data(), 1, text.size(), out.file);
            std::fflush(out.file);
        }
        // The sink runs last because it gets the text without its newline, and it runs with the
        // output lock held: a sink that logs or changes an output would block on its own thread.
        if (out.sink) {
            text.pop_back();
            out.sink(level, text.c_str(), out.sink_data);
        }
    } catch (const std::bad_alloc &) {
        // No memory even for the line: say so on standard error rather than drop it silently.
        static const char lost[] = "logger: out of memory, a log line was dropped\n";
        // A raw write of a static text needs neither memory nor the output lock.
        ssize_t ignored = write(STDERR_FILENO, lost, sizeof(lost) - 1);
        (void)ignored;
    }
}

} // namespace

extern "C" {

void ast_log(int level, const char *file, int line, const char *function, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    write_line(level, file, line, function, fmt, ap);
    va_end(ap);
}

void __ast_verbose(const char *file, int line, const char *func, int level, const char *fmt, ...)
{
    (void)level;
    va_list ap;
    va_start(ap, fmt);
    write_line(__LOG_VERBOSE, file, line, func, fmt, ap);
    va_end(ap);
}

int __pbx_debug_atleast(int level, const char *module, const char *file)
{
    DebugLevels &levels = debug_levels();
    if (levels.global.load(std::memory_order_relaxed) >= level) {
        return 1;
    }
    if (!levels.any_named.load(std::memory_order_acquire)) {
        return 0;
    }
    return named_level(level_key(module)) >= level ||
           (file && named_level(std::string_view(file)) >= level);
}

int ast_option_debug(void)
{
    return debug_levels().global.load(std::memory_order_relaxed);
}

unsigned int ast_debug_get_by_module(const char *module)
{
    int level = named_level(level_key(module));
    return level > 0 ? static_cast<unsigned int>(level) : 0;
}

void pbx_debug_set(int level)
{
    debug_levels().global.store(level < 0 ? 0 : level, std::memory_order_relaxed);
}

void pbx_debug_set_module(const char *name, int level)
{
    std::string_view key = level_key(name);
    if (key.empty()) {
        return;
    }
    DebugLevels &levels = debug_levels();
    std::unique_lock lock(levels.mutex);
    try {
        if (level > 0) {
            levels.named[std::string(key)] = level;
        } else {
            auto found = levels.named.find(key);
            if (found != levels.named.end()) {
                levels.named.erase(found);
            }
        }
    } catch (const std::bad_alloc &) {
        // The level stays as it was; there is no error to return through this call.
    }
    levels.any_named.store(!levels.named.empty(), std::memory_order_release);
}

int pbx_logger_set_file(const char *path)
{
    FILE *file = nullptr;
    // A null or empty path turns file output off. The new file is opened before the lock is taken,
    // so a failed open leaves the current file in use.
    if (path && *path) {
        file = std::fopen(path, "a");
        if (!file) {
            return -1;
        }
    }
    LogOutputs &out = outputs();
    std::lock_guard lock(out.mutex);
    if (out.file) {
        // Closing under the lock ensures no thread is still writing to the old file.
        std::fclose(out.file);
    }
    out.file = file;
    return 0;
}

void pbx_logger_set_stderr(int enabled)
{
    LogOutputs &out = outputs();
    std::lock_guard lock(out.mutex);
    out.to_stderr = enabled != 0;
}

void pbx_test_set_log_sink(pbx_log_sink_fn sink, void *data)
{
    LogOutputs &out = outputs();
    std::lock_guard lock(out.mutex);
    // Function and data change together under the lock, so no line reaches one sink with the
    // other's data.
    out.sink = sink;
    out.sink_data = data;
}

} // extern "C"

// May consume ap, so the caller must not read arguments from it afterwards. A formatting error
// gives an empty string, which write_line still logs as a bare prefix.
std::string pbx::format_text(const char *fmt, va_list ap)
{
    char small[512];
    va_list copy;
    // The first pass works on a copy because a va_list cannot be reused once vsnprintf has read
    // it, and a long text needs a second pass.
    va_copy(copy, ap);
    int len = std::vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    if (len < 0) {
        return std::string();
    }
    // The returned length excludes the terminator: 511 characters still fit, while 512 would be
    // cut and go to the second pass.
    if (static_cast<size_t>(len) < sizeof(small)) {
        return std::string(small, static_cast<size_t>(len));
    }
    // One extra byte holds the terminator and is then dropped: a 600-character text is formatted
    // into 601 bytes and resized to 600.
    std::string text(static_cast<size_t>(len) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), fmt, ap);
    text.resize(static_cast<size_t>(len));
    return text;
}
