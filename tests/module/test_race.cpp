/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The thrash test: for rounds of three seconds, 25 threads send SMS from the trunks' numbers, 25
 * threads run both exports, the trunk listing and the platform's object listing, one thread
 * reloads the module and res_pjsip in turn, and one rewrites vantora.conf (trunks added, changed
 * and removed, the file caught half-written). A watchdog fails the test on any call that hangs
 * for more than ten seconds. After each round every SMS the providers received matches exactly
 * one send that returned 0, and every send that returned 0 reached its provider once. Under the
 * tsan preset ThreadSanitizer watches every access.
 */
#include "asterisk.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "module_test.h"

extern "C" {
#include "asterisk/cli.h"
}

namespace
{

using namespace std::chrono_literals;
using pbxtest::JournalEntry;
using pbxtest::module_name;
using pbxtest::TestTrunk;
using pbxtest::vantora_conf;

#if defined(__SANITIZE_THREAD__)
constexpr int rounds = 10;
#else
constexpr int rounds = 3; /* the tsan preset runs ten; here the round trips are what counts */
#endif
constexpr auto round_length = 3s;
constexpr auto hang_limit = 10s;
constexpr int sms_threads = 25;
constexpr int console_threads = 25;

TestTrunk make_trunk(const char *name, const char *provider, const char *keycode,
                     const std::vector<std::string> &dids)
{
    TestTrunk trunk = pbxtest::make_trunk(name, provider, keycode, dids);
    /* Long enough never to end a slow answer under the sanitizers, short of the watchdog. */
    trunk.timeout_ms = 8000;
    return trunk;
}

const TestTrunk harbor =
    make_trunk("harbor", "callharbor", "chRaceKeycode000000h4rb", {"5556000001", "5556000002"});
const TestTrunk nexus = make_trunk("nexus", "nx", "nxRaceKeycode000000n3xs", {"5556000003"});
const TestTrunk spare =
    make_trunk("spare", "callharbor", "chRaceKeycode000000sp4r", {"5556000004"});

/* Senders, one of them owned by no trunk. */
const char *const senders[] = {"5556000001", "15556000002", "5556000003", "5556000004",
                               "5556000009"};

/*! The versions of vantora.conf the editor cycles through. */
std::vector<std::string> file_versions()
{
    TestTrunk french = harbor;
    french.extra = "endpoint/language = fr\n";
    TestTrunk qualified = nexus;
    qualified.extra = "aor/qualify_frequency = 30\n";
    return {
        vantora_conf({harbor, nexus}),
        vantora_conf({french, nexus, spare}),
        vantora_conf({nexus, spare}),
        vantora_conf({harbor, spare, qualified}),
    };
}

/*! What one thread is doing, for the watchdog. */
struct Activity {
    std::atomic<long long> busy_since_ns{0}; /*!< 0: between calls */
    std::atomic<const char *> what{""};
};

long long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/*! Marks one call of a thread as running, for the watchdog to see. */
class busy
{
  public:
    busy(Activity &activity, const char *what) : activity_(activity)
    {
        activity_.what = what;
        activity_.busy_since_ns = now_ns();
    }
    busy(const busy &) = delete;
    busy &operator=(const busy &) = delete;
    ~busy()
    {
        activity_.busy_since_ns = 0;
    }

  private:
    Activity &activity_;
};

/*! Ends the process, saying what hung, when a call of any thread outlasts the hang limit. */
class Watchdog
{
  public:
    explicit Watchdog(std::vector<Activity> &activities)
        : activities_(activities), thread_([this] { watch(); })
    {
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

  private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, 100ms, [this] { return stop_; })) {
            for (size_t i = 0; i < activities_.size(); ++i) {
                long long since = activities_[i].busy_since_ns;
                if (since && now_ns() - since > std::chrono::nanoseconds(hang_limit).count()) {
                    std::fprintf(stderr, "watchdog: thread %zu hangs in %s for more than %lld s\n",
                                 i, activities_[i].what.load(),
                                 static_cast<long long>(hang_limit.count()));
                    std::abort();
                }
            }
        }
    }

    std::vector<Activity> &activities_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

/*! One send: its body (unique in the run) and what ast_msg_send returned. */
struct Send {
    std::string body;
    int result;
};

class ConcurrentThrash : public pbxtest::ModuleTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ModuleTest::SetUp());
        serve({harbor, nexus, spare});
        ASSERT_TRUE(start_with(file_versions()[0]));
    }
};

TEST_F(ConcurrentThrash, SendsExportsReloadsAndEditsTogetherLoseNoMessageAndNeverHang)
{
    const std::vector<std::string> versions = file_versions();
    const std::vector<std::string> commands = {
        "pjsip export vantora primitives", "pjsip export vantora wizard",
        "pjsip show vantora trunks", "pjsip show objects endpoint"};
    std::vector<Activity> activities(sms_threads + console_threads + 2);
    Watchdog watchdog(activities);
    long total_sends = 0, total_reloads = 0, total_commands = 0;

    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        sim.clear_journal();
        std::atomic<bool> stop{false};
        std::vector<std::vector<Send>> sends(sms_threads);
        std::atomic<long> reloads{0}, command_runs{0}, command_failures{0}, sent_ok{0};
        std::vector<std::thread> threads;

        for (int t = 0; t < sms_threads; ++t) {
            threads.emplace_back([&, t] {
                for (long n = 0; !stop; ++n) {
                    std::string body = "round " + std::to_string(round) + " thread " +
                                       std::to_string(t) + " send " + std::to_string(n);
                    busy call(activities[t], "an SMS send");
                    sends[t].push_back(
                        {.body = body,
                         .result = send_sms("vantora:5557770000",
                                            senders[(t + n) % std::size(senders)], body.c_str())});
                    sent_ok += sends[t].back().result == 0;
                }
            });
        }
        for (int t = 0; t < console_threads; ++t) {
            threads.emplace_back([&, t] {
                const std::string file =
                    ::testing::TempDir() + "race-export-" + std::to_string(t) + ".conf";
                for (long n = 0; !stop; ++n) {
                    std::string line = n % (commands.size() + 1) == commands.size()
                                           ? "pjsip export vantora wizard to " + file
                                           : commands[n % (commands.size() + 1)];
                    int result = RESULT_FAILURE;
                    auto started = std::chrono::steady_clock::now();
                    {
                        busy call(activities[sms_threads + t], "a console command");
                        host.command(line, &result);
                    }
                    ++command_runs;
                    command_failures += result != RESULT_SUCCESS;
                    /* An operator's pace: each thread types again after a few times as long as
                     * the command took, so that the readers leave the registry's lock free now
                     * and then (see ConcurrentFairness for readers that never pause). */
                    std::this_thread::sleep_for((std::chrono::steady_clock::now() - started) * 4);
                }
                std::remove(file.c_str());
            });
        }
        threads.emplace_back([&] {
            for (long n = 0; !stop; ++n) {
                busy call(activities[sms_threads + console_threads], "a reload");
                host.reload(n % 2 ? "res_pjsip" : module_name);
                ++reloads;
            }
        });
        threads.emplace_back([&] {
            for (size_t n = 1; !stop; ++n) {
                {
                    busy call(activities[sms_threads + console_threads + 1], "a file edit");
                    host.write_file("vantora.conf", versions[n % versions.size()]);
                }
                std::this_thread::sleep_for(20ms); /* an administrator's pace */
            }
        });

        std::this_thread::sleep_for(round_length); /* the round: everything above runs */
        /* However slow the machine, a round ends with a send through and a reload done. */
        EXPECT_TRUE(pbxtest::TestHost::wait_for(
            [&] { return sent_ok > 0 && reloads > 0; },
            std::chrono::duration_cast<std::chrono::milliseconds>(hang_limit)));
        stop = true;
        for (std::thread &thread : threads) {
            thread.join();
        }

        /* Every SMS the providers received is exactly one send that returned 0, and back. */
        std::map<std::string, int> sent;
        for (const std::vector<Send> &list : sends) {
            for (const Send &send : list) {
                ++total_sends;
                if (send.result == 0) {
                    sent[send.body] = 0;
                }
            }
        }
        std::vector<JournalEntry> received = sim.journal({{"service", "sms"}});
        for (const JournalEntry &entry : received) {
            auto found = sent.find(entry.form.count("text") ? entry.form.at("text") : "");
            if (found == sent.end()) {
                ADD_FAILURE() << "the provider got an SMS no successful send made: "
                              << (entry.form.count("text") ? entry.form.at("text") : "(no text)");
            } else if (++found->second > 1) {
                ADD_FAILURE() << "one send reached the provider twice: " << found->first;
            }
        }
        for (const auto &[body, count] : sent) {
            EXPECT_EQ(count, 1) << "a send that returned 0 never reached its provider: " << body;
        }
        EXPECT_GT(sent.size(), 0u) << "some sends got through";
        EXPECT_GT(reloads.load(), 0);
        EXPECT_EQ(command_failures.load(), 0) << "of " << command_runs.load() << " commands";
        total_reloads += reloads;
        total_commands += command_runs;
    }
    RecordProperty("rounds", std::to_string(rounds));
    RecordProperty("sends", std::to_string(total_sends));
    RecordProperty("reloads", std::to_string(total_reloads));
    RecordProperty("commands", std::to_string(total_commands));
    std::fprintf(stderr, "thrash: %d rounds, %ld sends, %ld reloads, %ld console commands\n",
                 rounds, total_sends, total_reloads, total_commands);
}

/* Apart from the thrash above, whose readers pause so that it reloads often whatever the lock. */
class ConcurrentFairness : public ConcurrentThrash
{
};

/*
 * The load pass swaps in its configuration under the registry's write lock. Console commands here
 * keep one reader or more inside that lock at every moment; a waiting writer must still get its
 * turn, or the pass, and every reload behind it, waits for as long as they go on.
 */
TEST_F(ConcurrentFairness, ReloadIsNotStarvedByConsoleCommandsThatNeverPause)
{
    constexpr int reloads_wanted = 3;
    /* Far beyond what reloads beside a fair lock take; starved, they would wait for ever. */
    constexpr auto starvation_limit = 60s;
    std::atomic<bool> stop{false};
    std::atomic<long> command_runs{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < console_threads; ++t) {
        readers.emplace_back([&, t] {
            const char *line = t % 2 ? "pjsip export vantora wizard" : "pjsip show vantora trunks";
            while (!stop) {
                host.command(line);
                ++command_runs;
            }
        });
    }
    /* Every reader is at it before the first reload asks for the lock. */
    const bool reading = pbxtest::TestHost::wait_for([&] { return command_runs > 1000; });
    std::atomic<int> reloads{0};
    std::thread reloader([&] {
        for (int i = 0; i < reloads_wanted && reading; ++i) {
            host.reload(module_name);
            ++reloads;
        }
    });
    /* The readers go on until the reloads are done (or the limit passes), never for a set time. */
    const bool reloaded = pbxtest::TestHost::wait_for(
        [&] { return reloads == reloads_wanted; },
        std::chrono::duration_cast<std::chrono::milliseconds>(starvation_limit));
    const long commands = command_runs;
    stop = true;
    reloader.join();
    for (std::thread &reader : readers) {
        reader.join();
    }
    ASSERT_TRUE(reading) << "the console commands did not get going";
    EXPECT_TRUE(reloaded) << reloads.load() << " of " << reloads_wanted << " reloads done in "
                          << starvation_limit.count() << " s beside " << commands << " commands";
}

} // namespace
