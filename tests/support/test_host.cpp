/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The in-process test host (see test_host.h).
 */
#include "asterisk.h"

#include "test_host.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/utils.h"
#include "pbx/testing.h"
}

namespace pbxtest
{

namespace
{

/* ../modules beside the test program: where the build puts modules when no directory is given. */
std::string modules_beside_program()
{
    // The overload with an error code does not throw; if the link cannot be read, the path falls
    // back to one relative to the working directory.
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return "./modules";
    }
    // Works on the text alone, so the directory need not exist yet: /b/tests/prog gives
    // /b/tests/../modules and then /b/modules.
    return (program.parent_path() / ".." / "modules").lexically_normal().string();
}

std::string make_temporary_directory()
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pbxtest.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable copy that ends in a
    // null.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) {
        ADD_FAILURE() << "cannot make a temporary directory from " << pattern << ": "
                      << std::strerror(errno);
        return std::string();
    }
    return buffer.data();
}

/* The one TestHost alive: the platform, and so its log sink, is one per process. */
std::atomic<TestHost *> live_host{nullptr};

} // namespace

// Prepares the directories and takes the live object and allocation counts before the platform
// starts; the destructor measures against them. If the temporary directory could not be made, the
// paths derived from it stay empty and the failure is already recorded.
TestHost::TestHost(const char *module_dir)
    : root_dir_(make_temporary_directory()),
      config_dir_(root_dir_.empty() ? std::string() : root_dir_ + "/etc"),
      var_dir_(root_dir_.empty() ? std::string() : root_dir_ + "/var"),
      module_dir_(module_dir && *module_dir ? module_dir : modules_beside_program()),
      ao2_objects_before_(pbx_test_live_ao2_objects()),
      allocations_before_(pbx_test_live_allocations())
{
    TestHost *none = nullptr;
    // Claims the slot in one atomic step, which succeeds only while it is empty. A second host
    // records a failure, but its construction goes on.
    if (!live_host.compare_exchange_strong(none, this)) {
        /* Its log sink would take the other host's lines, its counts the other's objects. */
        ADD_FAILURE() << "a second TestHost while another one is alive (a fixture that "
                         "declares its own beside its base's?)";
    }
    if (!config_dir_.empty() && mkdir(config_dir_.c_str(), 0700) != 0) {
        ADD_FAILURE() << "cannot make " << config_dir_ << ": " << std::strerror(errno);
    }
    // Set from here on, so lines logged before start() are captured as well.
    pbx_test_set_log_sink(&TestHost::capture, this);
}

TestHost::~TestHost()
{
    // The platform goes down first, while the sink is still set, so its shutdown lines are
    // captured and its own objects are gone before the counts are compared.
    stop();
    // Has to happen before the log and its mutex are destroyed, as the sink points at this object.
    pbx_test_set_log_sink(nullptr, nullptr);
    TestHost *self = this;
    // Frees the slot only if this host holds it; a second host leaves the first one's claim in
    // place.
    live_host.compare_exchange_strong(self, nullptr);
    if (!root_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root_dir_, ignored);
    }
    // With 12 objects before and 15 now, 3 are reported. A negative difference is a failure too.
    long ao2_objects = pbx_test_live_ao2_objects() - ao2_objects_before_;
    long allocations = pbx_test_live_allocations() - allocations_before_;
    if (ao2_objects != 0) {
        ADD_FAILURE() << ao2_objects << " ao2 object(s) left alive by the test";
    }
    if (allocations != 0) {
        ADD_FAILURE() << allocations << " allocation(s) left unreleased by the test";
    }
}

// A static function, because the platform takes a plain function pointer; data is the host given
// to the constructor's registration. The mutex guards against tests reading the log at the same
// time.
void TestHost::capture(int level, const char *line, void *data)
{
    auto *host = static_cast<TestHost *>(data);
    try {
        std::lock_guard<std::mutex> guard(host->log_mutex_);
        host->log_.push_back({level, line});
    } catch (...) {
        // Called from the logger, which must never see an exception.
    }
}

void TestHost::write_file(const std::string &name, const std::string &contents) const
{
    std::string path = config_dir_ + "/" + name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << contents;
    // Closing before the check flushes the buffer, so a write that fails only then, such as on a
    // full disk, is noticed too.
    file.close();
    if (!file) {
        ADD_FAILURE() << "cannot write " << path;
    }
}

void TestHost::remove_file(const std::string &name) const
{
    std::error_code ignored;
    // A file that does not exist is no error, so a test may remove one without checking first.
    std::filesystem::remove(config_dir_ + "/" + name, ignored);
}

// Starts the platform, then loads what modules.conf names, then the listed modules in their order,
// and last completes the startup if asked. The first failure is recorded and ends the sequence,
// leaving later steps undone.
bool TestHost::start(const HostOptions &options)
{
    if (started_) {
        ADD_FAILURE() << "the test host is already started";
        return false;
    }
    // A named local, because host_options keeps just a pointer into it and the string must live
    // through the start call.
    std::string module_dir = options.module_dir.empty() ? module_dir_ : options.module_dir;
    pbx_host_options host_options = {};
    host_options.config_dir = config_dir_.c_str();
    host_options.module_dir = module_dir.c_str();
    host_options.var_dir = options.var_dir.empty() ? var_dir_.c_str() : options.var_dir.c_str();
    host_options.log_file = nullptr;
    host_options.debug_level = options.debug_level;
    // Only the presence of the variable counts; PBX_TEST_VERBOSE=0 turns the output on as well.
    host_options.log_to_stderr = std::getenv("PBX_TEST_VERBOSE") ? 1 : 0;
    if (pbx_host_start(&host_options) != 0) {
        ADD_FAILURE() << "the platform did not start";
        return false;
    }
    // Set before any module loads, so that after a failed load stop() still shuts the platform
    // down.
    started_ = true;
    if (options.load_modules_conf && pbx_modules_load_configured() != 0) {
        ADD_FAILURE() << "a module of modules.conf did not load";
        return false;
    }
    for (const std::string &name : options.modules) {
        int result = pbx_module_load(name.c_str());
        if (result != 0) {
            ADD_FAILURE() << "module '" << name << "' did not load (result " << result << ")";
            return false;
        }
    }
    if (options.complete_startup) {
        complete_startup();
    }
    return true;
}

void TestHost::stop()
{
    // Makes a repeated call harmless, which the destructor needs when a test has already stopped
    // the host.
    if (started_) {
        pbx_host_stop();
        started_ = false;
    }
}

int TestHost::stop_gracefully()
{
    return pbx_modules_unload_gracefully();
}

void TestHost::complete_startup()
{
    pbx_host_startup_complete();
}

int TestHost::load(const std::string &name)
{
    return pbx_module_load(name.c_str());
}

int TestHost::unload(const std::string &name, bool force)
{
    return pbx_module_unload(name.c_str(), force ? 1 : 0);
}

enum ast_module_reload_result TestHost::reload(const std::string &name)
{
    return ast_module_reload(name.c_str());
}

enum ast_module_reload_result TestHost::reload_all()
{
    // A null name asks for a reload of all modules.
    return ast_module_reload(nullptr);
}

int TestHost::use_count(const std::string &name) const
{
    return pbx_module_use_count(name.c_str());
}

// Runs one console command and returns all it printed. If the memory file cannot be made, the
// result stays as the caller set it.
std::string TestHost::command(const std::string &line, int *result) const
{
    // A memory file takes output of any size without a reader on the other end.
    int fd = memfd_create("pbxtest-console", MFD_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "memfd_create: " << std::strerror(errno);
        return std::string();
    }
    int status = ast_cli_command(fd, line.c_str());
    if (result) {
        *result = status;
    }
    std::string output;
    char buffer[8192];
    ssize_t len;
    // The command's writes left the file offset at the end, so reading has to start over from the
    // beginning.
    lseek(fd, 0, SEEK_SET);
    while ((len = read(fd, buffer, sizeof(buffer))) > 0) {
        output.append(buffer, static_cast<size_t>(len));
    }
    close(fd);
    return output;
}

void TestHost::set_debug(int level, const std::string &name) const
{
    // Level 3 with name "x" gives "core set debug 3 x"; level 0 or below gives "core set debug
    // off".
    std::string line = "core set debug " + (level > 0 ? std::to_string(level) : std::string("off"));
    if (!name.empty()) {
        line += " " + name;
    }
    // Starts as a failure, so a command that never ran does not pass the check below.
    int result = RESULT_FAILURE;
    command(line, &result);
    EXPECT_EQ(result, RESULT_SUCCESS) << line;
}

std::vector<LogLine> TestHost::log() const
{
    std::lock_guard<std::mutex> guard(log_mutex_);
    // The copy is made under the lock, so the caller can read it while other threads go on
    // logging.
    return log_;
}

std::vector<std::string> TestHost::log_lines() const
{
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> guard(log_mutex_);
    for (const LogLine &line : log_) {
        lines.push_back(line.text);
    }
    return lines;
}

std::vector<std::string> TestHost::log_lines_containing(const std::string &text) const
{
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> guard(log_mutex_);
    for (const LogLine &line : log_) {
        // A plain search that minds letter case; an empty text matches every line.
        if (line.text.find(text) != std::string::npos) {
            lines.push_back(line.text);
        }
    }
    return lines;
}

size_t TestHost::log_count(const std::string &text) const
{
    return log_lines_containing(text).size();
}

void TestHost::clear_log()
{
    std::lock_guard<std::mutex> guard(log_mutex_);
    log_.clear();
}

std::vector<std::string> TestHost::completions(const char *line, const char *word)
{
    char **matches = ast_cli_completion_matches(line, word);
    std::vector<std::string> texts;
    // The list ends with a null entry and may itself be null. Each text is copied and then freed,
    // and the array is freed after the loop.
    for (size_t i = 0; matches && matches[i]; ++i) {
        texts.emplace_back(matches[i]);
        ast_free(matches[i]);
    }
    ast_free(matches);
    return texts;
}

bool TestHost::wait_for(const std::function<bool()> &condition, std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A last look after the deadline catches a condition that came true during the final sleep,
    // and makes a zero deadline still check once.
    return condition();
}

bool TestHost::wait_for_log(const std::string &text, size_t count,
                            std::chrono::milliseconds deadline) const
{
    // Each check takes and releases the log's lock, so the logger can add lines between checks.
    // Lines captured before the wait count too, unless clear_log() was called.
    return wait_for([&] { return log_count(text) >= count; }, deadline);
}

} // namespace pbxtest
