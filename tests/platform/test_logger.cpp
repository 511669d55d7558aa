/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The logger (line format, outputs, debug levels, threads) and the allocation failure hooks that
 * tests of every other subsystem build on.
 */
#include "asterisk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern "C" {
#include "asterisk/logger.h"
#include "asterisk/utils.h"
#include "pbx/host.h"
#include "pbx/testing.h"
}

namespace
{

// One call of the sink. The text has no final line break, which is why tests that compare it with
// a log file add "\n" themselves. A level of -1 with empty text stands for "nothing captured" in
// last_line().
struct CapturedLine {
    int level;
    std::string text;
};

// Reads in binary mode so that the bytes compare exactly with what the logger wrote. A path that
// cannot be opened gives an empty string, not an error, so a missing log shows up as a failed
// comparison in the caller.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// A final line break ends the last line and does not start an empty one: "a\nb\n" gives two lines,
// and empty text gives none. A message with an inner line break would come back as two entries, so
// callers use this only where messages are single lines.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

/* A fresh temporary path for this process and \a tag. */
std::string temp_path(const char *tag)
{
    // The process number keeps test programs that run side by side apart. Within one process the
    // same tag gives the same path again, so whoever uses a path has to remove the file
    // afterwards.
    return ::testing::TempDir() + "pbx_logger_" + tag + "_" + std::to_string(getpid()) + ".log";
}

/* Sends standard error to a file while alive. */
class StderrCapture
{
  public:
    // Works on the descriptor, not on the stdio stream, so that output is caught whichever way it
    // is written. The flush comes first: text still buffered from before would otherwise land in
    // the capture file. O_TRUNC drops what an earlier capture in this process may have left at the
    // same path.
    StderrCapture() : path_(temp_path("stderr"))
    {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        // Descriptor 2 now refers to the open file by itself, so this one is no longer needed.
        close(fd);
    }
    ~StderrCapture()
    {
        // Does nothing when contents() has already restored standard error; otherwise this ends
        // the capture before the file goes away.
        restore();
        unlink(path_.c_str());
    }
    // A copy would hold the same saved descriptor and path, and both destructors would then
    // restore, close and unlink.
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    /* What was written so far; standard error is restored by then. */
    std::string contents()
    {
        restore();
        return read_file(path_);
    }

  private:
    // A saved_ of 0 or more means that the capture is active; setting it to -1 afterwards makes
    // further calls harmless. The flush must come before dup2, so that buffered text still goes to
    // the file and not to the real standard error.
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

    std::string path_;
    int saved_ = -1;
};

/*
 * Captures every line through the sink, keeps standard error quiet, and puts the logger and the
 * debug levels back as they were; fails the test when it leaves a block or an object behind.
 */
class LoggerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Both counts are taken before the test does anything. TearDown compares against them and
        // not against zero, since blocks from outside the test may be alive already.
        live_allocations_ = pbx_test_live_allocations();
        live_objects_ = pbx_test_live_ao2_objects();
        pbx_logger_set_stderr(0);
        pbx_debug_set(0);
        // The fixture itself is the sink's data pointer, so the sink has to be withdrawn before
        // the fixture is destroyed; TearDown does that first.
        pbx_test_set_log_sink(&LoggerTest::capture, this);
    }
    void TearDown() override
    {
        pbx_test_set_log_sink(nullptr, nullptr);
        pbx_logger_set_stderr(1);
        pbx_logger_set_file(nullptr);
        pbx_debug_set(0);
        // Level 0 removes a named level. Names that a test has already reset are simply reset
        // again.
        for (const std::string &name : named_levels_) {
            pbx_debug_set_module(name.c_str(), 0);
        }
        // Disarms a failure that the test armed but never reached, which would otherwise strike an
        // allocation of a later test.
        pbx_test_fail_allocation(0);
        EXPECT_EQ(pbx_test_live_allocations(), live_allocations_) << "allocation leaked";
        EXPECT_EQ(pbx_test_live_ao2_objects(), live_objects_) << "ao2 object leaked";
    }

    // Remembers the name before setting the level, so that TearDown removes it even when the test
    // ends early at a failed ASSERT.
    void set_named_level(const char *name, int level)
    {
        named_levels_.emplace_back(name);
        pbx_debug_set_module(name, level);
    }

    // Returns a copy made under the mutex, so the caller can walk through it without holding the
    // lock.
    std::vector<CapturedLine> lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    int overlapping_sink_calls() const
    {
        return overlapping_calls_.load();
    }

    CapturedLine last_line()
    {
        std::lock_guard lock(mutex_);
        // With nothing captured, the level -1 makes the caller's comparison fail cleanly; back()
        // on an empty vector would be undefined.
        return lines_.empty() ? CapturedLine{-1, ""} : lines_.back();
    }

  private:
    // Static, because the C interface takes a plain function pointer; the fixture comes back
    // through the data pointer given in SetUp.
    static void capture(int level, const char *line, void *data)
    {
        auto *self = static_cast<LoggerTest *>(data);
        // The sink is promised one line at a time; a second caller inside it is a broken promise.
        if (self->in_sink_.fetch_add(1) != 0) {
            ++self->overlapping_calls_;
        }
        {
            // The fixture locks for itself even though calls should not overlap: if they do, the
            // test reports a count instead of corrupting the vector.
            std::lock_guard lock(self->mutex_);
            self->lines_.push_back({level, line});
        }
        // Gives other threads a chance to run while in_sink_ still counts this one, which makes an
        // overlap more likely to be seen.
        std::this_thread::yield();
        self->in_sink_.fetch_sub(1);
    }

    // Number of threads inside capture() now. fetch_add returns the value from before, so 0 means
    // that the caller is alone and anything else is counted as an overlap.
    std::atomic<int> in_sink_{0};
    std::atomic<int> overlapping_calls_{0};
    std::mutex mutex_;
    std::vector<CapturedLine> lines_;
    std::vector<std::string> named_levels_;
    long live_allocations_ = 0;
    long live_objects_ = 0;
};

// The same form as the time in a log line, without the milliseconds. Its fields have fixed widths
// and run from year to second, so comparing two stamps as strings orders them by time.
std::string local_stamp(time_t when)
{
    struct tm local;
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

TEST_F(LoggerTest, LineCarriesLocalTimeLevelThreadSourceAndMessage)
{
    struct Case {
        const char *name;
        int level;
        const char *level_name;
        const char *message;
        const char *expected;
    };
    const Case cases[] = {
        {"error", __LOG_ERROR, "ERROR", "failed", "failed"},
        {"warning", __LOG_WARNING, "WARNING", "careful", "careful"},
        {"notice", __LOG_NOTICE, "NOTICE", "note", "note"},
        {"debug", __LOG_DEBUG, "DEBUG", "detail", "detail"},
        {"verbose", __LOG_VERBOSE, "VERBOSE", "chatty", "chatty"},
        {"leading spaces kept", __LOG_NOTICE, "NOTICE", "   indented", "   indented"},
        {"final line break not doubled", __LOG_NOTICE, "NOTICE", "done\n", "done"},
        {"inner line break kept", __LOG_NOTICE, "NOTICE", "one\ntwo", "one\ntwo"},
        {"empty message", __LOG_NOTICE, "NOTICE", "", ""},
    };
    // The file as the caller's __FILE__ gives it, directories and all.
    const std::regex format(R"(^\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})\.\d{3}\] (\w+)\[(\d+)\]: )"
                            R"(/src/module/vantora_sms\.cpp:123 send_sms: ([\s\S]*)$)");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The second may change during the call, so the time is read on both sides and the stamp
        // only has to lie between the two, ends included.
        time_t before = time(nullptr);
        ast_log(c.level, "/src/module/vantora_sms.cpp", 123, "send_sms", "%s", c.message);
        time_t after = time(nullptr);
        CapturedLine line = last_line();
        EXPECT_EQ(line.level, c.level);
        std::smatch parts;
        // Stops here on a mismatch, since the groups read below exist only after a match. The last
        // group uses [\s\S] because a dot does not match a line break, which one case has inside
        // its message.
        ASSERT_TRUE(std::regex_match(line.text, parts, format)) << line.text;
        EXPECT_GE(parts[1].str(), local_stamp(before));
        EXPECT_LE(parts[1].str(), local_stamp(after));
        EXPECT_EQ(parts[2].str(), c.level_name);
        EXPECT_EQ(parts[3].str(), std::to_string(gettid()));
        EXPECT_EQ(parts[4].str(), c.expected);
    }
}

TEST_F(LoggerTest, MacrosPassThisSourceFileLineAndFunction)
{
    // The build maps every source directory away: __FILE__ is the bare file name, as in-tree
    // modules have it on the PBX, and the logger writes it as it is.
    EXPECT_STREQ(__FILE__, "test_logger.cpp");
    ast_log(LOG_WARNING, "answer %d", 42);
    // Must stay directly below the call it measures: __LINE__ - 1 is the line of the ast_log
    // above.
    const int warning_line = __LINE__ - 1;
    ast_verb(3, "spoken");
    const int verbose_line = __LINE__ - 1;
    std::vector<CapturedLine> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].text.find("] WARNING["), std::string::npos) << got[0].text;
    EXPECT_NE(got[0].text.find(": test_logger.cpp:" + std::to_string(warning_line) +
                               " TestBody: answer 42"),
              std::string::npos)
        << got[0].text;
    EXPECT_EQ(got[1].level, __LOG_VERBOSE);
    EXPECT_NE(
        got[1].text.find(": test_logger.cpp:" + std::to_string(verbose_line) + " TestBody: spoken"),
        std::string::npos)
        << got[1].text;
}

TEST_F(LoggerTest, LongMessageIsWrittenWhole)
{
    std::string document;
    // Grows past 102400 bytes. Each element carries the offset at which it starts, so a lost or
    // repeated stretch changes the text and cannot go unnoticed.
    while (document.size() < 100 * 1024) {
        document += "<line n=\"" + std::to_string(document.size()) + "\"/>\n";
    }
    document += "</end>";
    std::string path = temp_path("long");
    ASSERT_EQ(pbx_logger_set_file(path.c_str()), 0);
    pbx_debug_set(1);
    ast_debug(1, "document: %s", document.c_str());
    pbx_logger_set_file(nullptr);

    std::string line = last_line().text;
    ASSERT_GT(line.size(), document.size());
    // 10 is the length of "document: ". The tail of the line, that much longer than the document,
    // must be the whole message, whatever the prefix before it looks like.
    EXPECT_EQ(line.substr(line.size() - document.size() - 10), "document: " + document);
    std::string written = read_file(path);
    unlink(path.c_str());
    EXPECT_EQ(written, line + "\n");
}

TEST_F(LoggerTest, DebugLevelIsGlobalOrPerModuleOrPerSourceFile)
{
    struct Levels {
        int global;
        const char *name; /* a module or source file name given a level of its own */
        int name_level;
    };
    struct Case {
        const char *name;
        Levels set;
        int level;
        const char *module;
        const char *file;
        bool written;
    };
    const char *file = "/src/module/vantora_sms.cpp";
    // A line is written when the global level or a matching named level reaches its level. In
    // "module level above global" the global 1 is below 3, but res_a has 4, so the line is
    // written. Source file names match only as a whole, exactly as __FILE__ gives them.
    const Case cases[] = {
        {"nothing set", {0, nullptr, 0}, 1, "res_a", file, false},
        {"global reaches the level", {2, nullptr, 0}, 2, "res_a", file, true},
        {"global below the level", {2, nullptr, 0}, 3, "res_a", file, false},
        {"module reaches the level", {0, "res_a", 3}, 3, "res_a", file, true},
        {"module below the level", {0, "res_a", 3}, 4, "res_a", file, false},
        {"module named with .so", {0, "res_a.so", 2}, 1, "res_a", file, true},
        {"module level above global", {1, "res_a", 4}, 3, "res_a", file, true},
        {"other module", {0, "res_b", 5}, 1, "res_a", file, false},
        {"source file as the compiler names it", {0, file, 2}, 2, "res_a", file, true},
        {"source file below its level", {0, file, 2}, 3, "res_a", file, false},
        {"the base name of a file compiled by its full path does not match",
         {0, "vantora_sms.cpp", 2},
         1,
         "res_a",
         file,
         false},
        {"bare file name", {0, "vantora_sms.cpp", 2}, 1, "", "vantora_sms.cpp", true},
        {"a bare file name needs its whole name",
         {0, "sms.cpp", 2},
         1,
         "",
         "vantora_sms.cpp",
         false},
        {"a path does not match a bare file name", {0, file, 2}, 1, "", "vantora_sms.cpp", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pbx_debug_set(c.set.global);
        if (c.set.name) {
            pbx_debug_set_module(c.set.name, c.set.name_level);
        }
        EXPECT_EQ(ast_option_debug(), c.set.global);
        EXPECT_EQ(__pbx_debug_atleast(c.level, c.module, c.file) != 0, c.written);
        if (c.set.name) {
            EXPECT_EQ(ast_debug_get_by_module(c.set.name), static_cast<unsigned>(c.set.name_level));
            // Removed inside the loop, not in TearDown, so that the next case starts with no named
            // level; the check after pbx_debug_set(0) confirms it.
            pbx_debug_set_module(c.set.name, 0);
            EXPECT_EQ(ast_debug_get_by_module(c.set.name), 0u) << "level 0 removes it";
        }
        pbx_debug_set(0);
        EXPECT_FALSE(__pbx_debug_atleast(1, c.module, c.file)) << "nothing left behind";
    }
    // The ending .so makes no difference in either direction: a level set without it is found with
    // it, and removing it with the ending clears the plain name too.
    pbx_debug_set_module("res_c", 2);
    EXPECT_EQ(ast_debug_get_by_module("res_c.so"), 2u);
    pbx_debug_set_module("res_c.so", 0);
    EXPECT_EQ(ast_debug_get_by_module("res_c"), 0u);
}

TEST_F(LoggerTest, DebugMacroWritesForThisModuleOrThisFile)
{
    set_named_level(AST_MODULE, 2);
    ast_debug(2, "module level");
    ast_debug(3, "too detailed");
    // The module's level goes before the file's level is set, so "file level" can only be written
    // because of the file name. Of the four calls, exactly two may reach the sink.
    pbx_debug_set_module(AST_MODULE, 0);
    set_named_level("test_logger.cpp", 1);
    ast_debug(1, "file level");
    pbx_debug_set_module("test_logger.cpp", 0);
    ast_debug(1, "nothing set");

    std::vector<CapturedLine> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].level, __LOG_DEBUG);
    EXPECT_NE(got[0].text.find("] DEBUG["), std::string::npos) << got[0].text;
    EXPECT_NE(got[0].text.find("TestBody: module level"), std::string::npos) << got[0].text;
    EXPECT_NE(got[1].text.find("TestBody: file level"), std::string::npos) << got[1].text;
}

/*
 * Every line intact: the prefix of its own thread, then the message that thread wrote.
 * Returns the number of whole lines per thread.
 */
std::map<int, int> check_lines(const std::vector<std::string> &lines, const std::vector<long> &tids)
{
    const std::regex format(R"(^\[[0-9-]{10} [0-9:]{8}\.\d{3}\] NOTICE\[(\d+)\]: )"
                            R"(test_logger\.cpp:\d+ worker: thread (\d+) line \d+ ([a-z]+)$)");
    std::map<int, int> per_thread;
    for (const std::string &line : lines) {
        std::smatch parts;
        if (!std::regex_match(line, parts, format)) {
            // Records the failure and goes on, so one run shows every broken line. Such a line is
            // not counted either, so its thread also falls short of the expected number.
            ADD_FAILURE() << "broken line: " << line.substr(0, 200);
            continue;
        }
        int thread = std::stoi(parts[2].str());
        EXPECT_EQ(parts[1].str(), std::to_string(tids.at(thread)));
        // Length and letter both depend on the thread: thread 2 writes 302 times "c". A piece of
        // another thread's payload, or a cut one, therefore cannot pass.
        EXPECT_EQ(parts[3].str(), std::string(300 + thread, static_cast<char>('a' + thread)));
        ++per_thread[thread];
    }
    return per_thread;
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave)
{
    constexpr int threads = 8;
    constexpr int lines_per_thread = 100;
    std::string path = temp_path("concurrent");
    // The logger appends, so lines left by an earlier run would be counted as well.
    unlink(path.c_str());
    ASSERT_EQ(pbx_logger_set_file(path.c_str()), 0);
    // The capture starts before the logger's standard error output is switched on, so that no line
    // reaches the real one.
    StderrCapture err;
    pbx_logger_set_stderr(1);

    std::vector<long> tids(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &tids] {
            // Each worker writes only its own element of a vector that already has its full size,
            // so no lock is needed; the joins below make the values visible to the checking
            // thread.
            tids[t] = gettid();
            std::string payload(300 + t, static_cast<char>('a' + t));
            for (int i = 0; i < lines_per_thread; ++i) {
                // The function name is given outright because inside a lambda the macro would pass
                // the name of the call operator, which the pattern in check_lines does not accept.
                ast_log(__LOG_NOTICE, __FILE__, __LINE__, "worker", "thread %d line %d %s", t, i,
                        payload.c_str());
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    pbx_logger_set_stderr(0);
    pbx_logger_set_file(nullptr);

    std::map<int, int> expected;
    for (int t = 0; t < threads; ++t) {
        expected[t] = lines_per_thread;
    }
    std::vector<std::string> sink_lines;
    for (const CapturedLine &line : lines()) {
        sink_lines.push_back(line.text);
    }
    {
        SCOPED_TRACE("sink");
        EXPECT_EQ(check_lines(sink_lines, tids), expected);
        EXPECT_EQ(overlapping_sink_calls(), 0) << "the sink was entered by two threads at once";
    }
    {
        SCOPED_TRACE("log file");
        EXPECT_EQ(check_lines(split_lines(read_file(path)), tids), expected);
    }
    {
        SCOPED_TRACE("standard error");
        EXPECT_EQ(check_lines(split_lines(err.contents()), tids), expected);
    }
    unlink(path.c_str());
}

TEST_F(LoggerTest, LogFileIsAppendedTo)
{
    std::string path = temp_path("append");
    {
        std::ofstream existing(path, std::ios::trunc);
        existing << "earlier line\n";
    }
    ASSERT_EQ(pbx_logger_set_file(path.c_str()), 0);
    ast_log(LOG_NOTICE, "first");
    // The message's own line break must not be doubled: the file check below expects a single "\n"
    // after this line.
    ast_log(LOG_ERROR, "second\n");
    ASSERT_EQ(pbx_logger_set_file(nullptr), 0);
    ast_log(LOG_NOTICE, "after closing");

    std::vector<CapturedLine> got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(read_file(path), "earlier line\n" + got[0].text + "\n" + got[1].text + "\n");
    unlink(path.c_str());

    // A file that cannot be opened is reported to the caller with -1.
    EXPECT_EQ(pbx_logger_set_file("/nonexistent-directory/pbx.log"), -1);
}

TEST_F(LoggerTest, EachOutputCanBeSwitchedOff)
{
    StderrCapture err;
    pbx_logger_set_stderr(1);
    ast_log(LOG_NOTICE, "on standard error");
    pbx_logger_set_stderr(0);
    ast_log(LOG_NOTICE, "sink only");
    // Removes the sink while the fixture keeps the lines captured so far, so the two counted below
    // are those logged before this call.
    pbx_test_set_log_sink(nullptr, nullptr);
    ast_log(LOG_NOTICE, "nowhere");

    std::vector<std::string> written = split_lines(err.contents());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0].find("TestBody: on standard error"), std::string::npos) << written[0];
    std::vector<CapturedLine> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, written[0]) << "every output gets the same line";
    EXPECT_NE(got[1].text.find("TestBody: sink only"), std::string::npos);
}

TEST_F(LoggerTest, FailAllocationFailsExactlyTheKthOnce)
{
    struct Case {
        long k;
        int allocations;
    };
    // With k = 5 and 8 allocations, the first four succeed, the fifth returns null and the last
    // three succeed again. With k = 9 the failure is never reached: no allocation fails and the
    // flag stays clear. The failed allocation is counted too, so the total is always the number of
    // calls.
    const Case cases[] = {{1, 4}, {2, 4}, {5, 8}, {9, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE("k = " + std::to_string(c.k));
        pbx_test_reset_allocation_count();
        pbx_test_fail_allocation(c.k);
        EXPECT_FALSE(pbx_test_allocation_failed());
        for (int i = 1; i <= c.allocations; ++i) {
            void *block = ast_malloc(8);
            EXPECT_EQ(block == nullptr, i == c.k) << "allocation " << i;
            ast_free(block);
        }
        EXPECT_EQ(pbx_test_allocation_failed() != 0, c.k <= c.allocations);
        EXPECT_EQ(pbx_test_allocation_count(), c.allocations);
    }

    // Arms a failure and takes it back before any allocation, so all four below must succeed.
    pbx_test_fail_allocation(2);
    pbx_test_fail_allocation(0);
    for (int i = 0; i < 4; ++i) {
        void *block = ast_malloc(8);
        EXPECT_NE(block, nullptr) << "0 turns failures off";
        ast_free(block);
    }
    EXPECT_FALSE(pbx_test_allocation_failed());
}

TEST_F(LoggerTest, LoggingUsesNoPlatformAllocation)
{
    pbx_test_reset_allocation_count();
    // Armed for the very first platform allocation, so one made by the logger would both be
    // counted and fail. The C++ strings that capture() stores do not go through the counted
    // functions, otherwise the count of 0 could not hold.
    pbx_test_fail_allocation(1);
    ast_log(LOG_ERROR, "out of memory while %s", "testing");
    pbx_debug_set(1);
    ast_debug(1, "still logging");
    EXPECT_EQ(pbx_test_allocation_count(), 0);
    EXPECT_EQ(lines().size(), 2u);
    EXPECT_FALSE(pbx_test_allocation_failed());
    // Uses up the failure. This shows that it was armed all along, so the checks above did not
    // pass merely because nothing was set.
    EXPECT_EQ(ast_malloc(1), nullptr) << "the armed failure is still the next allocation";
}

TEST_F(LoggerTest, ConcurrentAllocationsFailExactlyOnce)
{
    constexpr int threads = 8;
    constexpr int per_thread = 500;
    pbx_test_reset_allocation_count();
    // The eight threads make 4000 allocations together, so the 1000th falls within the run, while
    // they may be competing. Which thread gets it is left open; only that one call fails, and that
    // no count is lost, is checked.
    pbx_test_fail_allocation(1000);
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&failures] {
            for (int i = 0; i < per_thread; ++i) {
                char *copy = ast_strdup("block");
                if (!copy) {
                    ++failures;
                }
                ast_free(copy);
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures.load(), 1);
    EXPECT_TRUE(pbx_test_allocation_failed());
    EXPECT_EQ(pbx_test_allocation_count(), threads * per_thread);
}

} // namespace
