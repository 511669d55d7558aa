/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Keeping the trunks up while a provider is away or changes its documents: one verdict per
 * provider host per pass (a host that answers no fetch is given up after four trunks, the rest
 * settled from their kept documents without a request), and the background refresh that fetches
 * every trunk again at the interval of [general] in vantora.conf, one refresh or reload at a
 * time, on a timer that unloading stops.
 */
#include "asterisk.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_queries.h"
#include "module_test.h"

extern "C" {
#include "pbx/testing.h"
}

namespace
{

using namespace std::chrono_literals;
using pbxtest::block_of;
using pbxtest::FaultRule;
using pbxtest::JournalEntry;
using pbxtest::module_name;
using pbxtest::object_field;
using pbxtest::own_lines;
using pbxtest::Snapshot;
using pbxtest::TestHost;
using pbxtest::TestTrunk;
using pbxtest::vantora_conf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

const char show_trunks[] = "pjsip show vantora trunks";
const char callharbor_host[] = "provision.callharbor.example";
/* What the module says of a host given up for the pass. */
const char callharbor_verdict[] =
    "provision.callharbor.example did not answer 4 fetches in this pass (provider unreachable)";
// Logged when a refresh begins, not when it ends, so a count of this line tells how many refreshes
// have started.
const char refreshing[] = "Refreshing the Vantora trunks";
// The tests match this text both at any level and at DEBUG, so the log has to be captured at debug
// level 1 for it to be found.
const char refresh_skipped[] =
    "A module reload is running: the refresh of the Vantora trunks waits for the next interval";

/*! A trunk of \a provider whose fetch attempts each end at \a timeout_ms, with \a retries more
 * and no pause between them. */
TestTrunk trunk(const std::string &name, const std::string &provider, long timeout_ms = 5000,
                int retries = 0)
{
    // The keycode is built from the name, such as "availability-harbor-0123456789", so trunks with
    // different names have different keycodes and a request can be traced to its trunk.
    TestTrunk made = pbxtest::make_trunk(name, provider, "availability-" + name + "-0123456789");
    made.timeout_ms = timeout_ms;
    made.retries = retries;
    // With no pause, a trunk's longest fetch time is its time-out times its attempts: 1000 ms with
    // one retry is about 2 s.
    made.retry_wait_ms = 0;
    return made;
}

/*! Trunks PREFIX0 to PREFIX(count - 1) of \a provider, as trunk() makes them. */
std::vector<TestTrunk> trunks(const std::string &prefix, size_t count, const std::string &provider,
                              long timeout_ms, int retries)
{
    std::vector<TestTrunk> list;
    for (size_t i = 0; i < count; ++i) {
        list.push_back(trunk(prefix + std::to_string(i), provider, timeout_ms, retries));
    }
    return list;
}

/*! The keycode as the module shows it. */
std::string masked(const TestTrunk &trunk)
{
    // The keycode must have at least four characters: the subtraction is unsigned, and a shorter
    // one would make substr() throw. Keycodes made by trunk() end in "6789", so each is shown as
    // "****6789" and the mask alone does not tell trunks apart.
    return "****" + trunk.keycode.substr(trunk.keycode.size() - 4);
}

/*! A [general] section setting the refresh to every \a seconds. */
std::string general(int seconds)
{
    return "[general]\nrefresh_interval = " + std::to_string(seconds) + "\n\n";
}

/*! Requests matching \a rule's host or keycode are answered after \a delay_ms only. */
void delay(pbxtest::SimulatorClient &sim, FaultRule rule, int delay_ms)
{
    // The rule is the function's own copy, so the caller's stays as it was. The caller picks whom
    // it hits by setting the host (every trunk of a provider) or the keycode (one trunk)
    // beforehand.
    rule.fault = "delay";
    rule.delay_ms = delay_ms;
    sim.add_fault(rule);
}

/*! Longer than any trunk's time-out here: a request that never gets its answer. */
constexpr int never_ms = 120000;

/*! The provisioning requests of \a requests, counted by keycode. */
std::map<std::string, size_t> attempts_by_keycode(const std::vector<JournalEntry> &requests)
{
    std::map<std::string, size_t> attempts;
    for (const JournalEntry &request : requests) {
        // A new keycode starts from zero. A trunk that sent no request has no entry at all, which
        // is how the tests recognise a trunk that was not tried.
        ++attempts[request.keycode];
    }
    return attempts;
}

/*! What a warning "NAME: REASON, using the document fetched at TIME" said. */
struct KeptUse {
    std::string reason;
    std::string fetched_at;
    // Counts all matching warnings, while the two fields above keep what the latest one said.
    size_t times = 0;
};

/*! The warnings that a kept document stands in for a trunk, by trunk. */
std::map<std::string, KeptUse> kept_uses(const TestHost &host)
{
    // The groups are the trunk's name, the reason and the time. The reason may itself contain
    // commas or colons, because it runs up to the fixed words before the time; the closing anchor
    // rejects lines with anything after the time. Static, so the pattern is compiled once although
    // the function goes through the whole log on each call.
    static const std::regex warning(
        " WARNING\\[\\d+\\]: \\S+ \\S+: (\\S+): (.+), using the document fetched at "
        "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)$");
    std::map<std::string, KeptUse> uses;
    for (const std::string &line : host.log_lines()) {
        std::smatch match;
        if (std::regex_search(line, match, warning)) {
            // A second warning for the same trunk replaces the reason and time but still raises
            // the count, so a test that reads the reason should also check that the count is 1.
            KeptUse &use = uses[match[1]];
            use.reason = match[2];
            use.fetched_at = match[3];
            ++use.times;
        }
    }
    return uses;
}

/* --- one verdict per provider host per pass ------------------------------------------------ */

class HostVerdict : public pbxtest::ModuleTest
{
  protected:
    /*! The kept documents in the variable-data directory. */
    size_t kept_files() const
    {
        size_t count = 0;
        std::error_code error;
        // With the error code given, a directory that does not exist yet yields an empty range
        // instead of an exception, so this can be polled before the first document is written.
        for (const auto &entry : fs::directory_iterator(host.var_dir() + "/vantora", error)) {
            // The comparison adds 0 or 1; entries with another extension are not counted.
            count += entry.path().extension() == ".json";
        }
        return count;
    }
};

// Runs the platform twice: once with the provider answering, to fill the store and the kept
// documents, then again with the host silent. The second store must equal the first, though only
// four of the twelve trunks sent requests.
TEST_F(HostVerdict, BlackholedHostIsTriedForFourTrunksAndTheOthersComeUpFromTheirKeptDocuments)
{
    const std::vector<TestTrunk> list = trunks("kept", 12, "callharbor", 1000, 1);
    ASSERT_TRUE(start_with(list));
    // Stopping the platform before all twelve documents are on disk could leave a trunk with
    // nothing to stand in for its fetch in the second run.
    ASSERT_TRUE(TestHost::wait_for([&] { return kept_files() == list.size(); }))
        << kept_files() << " kept documents written";
    const Snapshot built = pbxtest::snapshot_store();
    // A callharbor trunk makes six objects, so 72 are expected here.
    ASSERT_EQ(built.size(), 6 * list.size());
    host.stop();

    FaultRule blackhole;
    blackhole.host = callharbor_host;
    delay(sim, blackhole, never_ms);
    // The journal and the log still hold the first run; without clearing them its fetches and
    // messages would be counted with the second run's.
    sim.clear_journal();
    host.clear_log();
    ASSERT_TRUE(start());

    /* Four trunks spent their budgets (a first attempt and a retry each); nobody else asked. */
    const std::map<std::string, size_t> attempts = attempts_by_keycode(fetches());
    // Which four trunks are tried is not assumed: the journal shows it, and the loop below sorts
    // the trunks by it.
    EXPECT_EQ(attempts.size(), 4u) << ::testing::PrintToString(attempts);
    for (const auto &[keycode, count] : attempts) {
        EXPECT_EQ(count, 2u) << keycode;
    }
    EXPECT_THAT(pbxtest::differences(pbxtest::snapshot_store(), built), IsEmpty())
        << "every trunk is built as before, from its kept document";

    const std::map<std::string, KeptUse> uses = kept_uses(host);
    const std::string shown = host.command(show_trunks);
    for (const TestTrunk &t : list) {
        SCOPED_TRACE(t.name);
        const bool tried = attempts.count(t.keycode) != 0;
        auto use = uses.find(t.name);
        ASSERT_NE(use, uses.end());
        EXPECT_EQ(use->second.times, 1u);
        // A trunk that was tried reports its own failure; the other eight report the verdict on
        // the host.
        EXPECT_EQ(use->second.reason, tried ? "provider unreachable" : callharbor_verdict);
        std::string block = block_of(shown, t.name);
        // The listing must give the same time as the warning, so both speak of the same kept
        // document.
        EXPECT_THAT(
            block, HasSubstr("\n  Fetch:    cached (fetched at " + use->second.fetched_at + ")\n"));
        if (!tried) {
            EXPECT_THAT(block, HasSubstr("\n  Note:     its last fetch failed (not fetched: " +
                                         std::string(callharbor_verdict) + ")\n"));
            EXPECT_EQ(own_lines(host, t.name).size(), 1u)
                << "the warning alone: " << ::testing::PrintToString(own_lines(host, t.name));
        }
    }
    // Twelve trunks less the four that were tried leaves eight, each with one warning that names
    // the verdict.
    EXPECT_EQ(host.log_count(" did not answer "), 8u);
}

// Five of ten trunks stall, one more than the four that condemn a silent host, so the answers
// given to the other five are what keeps the host in use. The second case shows that a 404 counts
// as an answer just as a document does.
TEST_F(HostVerdict, HostThatAnswersSomeTrunksIsAskedForEveryTrunk)
{
    /* Every second trunk's requests go unanswered; the others get an HTTP answer quickly. */
    struct Case {
        const char *name;
        bool answers_with_documents; /*!< false: a 404 for every trunk that is answered */
    };
    const Case cases[] = {{"documents", true}, {"not_found", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Stall rules of the previous case would otherwise stay in force.
        sim.clear_faults();
        sim.clear_journal();
        host.clear_log();
        // The case's name is part of the trunks' names and keycodes, so the second case cannot
        // fall back on documents fetched in the first.
        const std::vector<TestTrunk> list = trunks(c.name, 10, "callharbor", 1500, 0);
        for (size_t i = 0; i < list.size(); ++i) {
            if (i % 2 == 0) {
                FaultRule stall;
                stall.keycode = list[i].keycode;
                delay(sim, stall, never_ms);
            } else if (c.answers_with_documents) {
                serve({list[i]});
            }
        }
        // The platform starts once, in the first case; the second case replaces the configuration
        // and reloads, so both a start and a reload are covered.
        if (!host.started()) {
            ASSERT_TRUE(start_with(vantora_conf(list)));
        } else {
            reload_with(vantora_conf(list));
        }

        const std::map<std::string, size_t> attempts = attempts_by_keycode(fetches());
        for (size_t i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(list[i].name);
            auto found = attempts.find(list[i].keycode);
            // No retries are set, so a single request is a trunk's whole budget, whether it stalls
            // or is answered.
            EXPECT_TRUE(found != attempts.end() && found->second == 1u)
                << "fetched once, whatever became of its neighbours";
            // Even indexes stall, and odd ones are built only when documents are served: trunks 1,
            // 3, 5, 7 and 9 in the first case, none in the second.
            bool built = i % 2 == 1 && c.answers_with_documents;
            EXPECT_EQ(objects_of(list[i].name), built ? 6u : 0u);
        }
        EXPECT_EQ(host.log_count(" did not answer "), 0u);
    }
}

// Of the six callharbor trunks four are tried, with two requests each, and two get the verdict
// unasked. With no kept documents these failures are errors and leave no objects, unlike the
// warnings of the first test.
TEST_F(HostVerdict, VerdictOnOneHostLeavesTheTrunksOfAnotherHostAlone)
{
    /* Trunks of both hosts in turn, none with a kept document; callharbor's host never answers. */
    const std::vector<TestTrunk> harbor = trunks("harbor", 6, "callharbor", 1000, 1);
    const std::vector<TestTrunk> nexus = trunks("nexus", 6, "nx", 5000, 0);
    std::vector<TestTrunk> list;
    for (size_t i = 0; i < harbor.size(); ++i) {
        list.push_back(harbor[i]);
        list.push_back(nexus[i]);
    }
    // The documents of both providers are served, so the delay below is the only reason
    // callharbor's trunks fail.
    serve(list);
    FaultRule blackhole;
    blackhole.host = callharbor_host;
    delay(sim, blackhole, never_ms);
    ASSERT_TRUE(start_with(vantora_conf(list)));

    const std::map<std::string, size_t> attempts = attempts_by_keycode(fetches());
    size_t tried = 0;
    for (const TestTrunk &t : harbor) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(objects_of(t.name), 0u);
        if (attempts.count(t.keycode)) {
            ++tried;
            EXPECT_EQ(attempts.at(t.keycode), 2u);
            // A tried trunk failed by its own attempts, so its error must not quote the verdict.
            EXPECT_EQ(count_logged("ERROR", t.name + ": not fetched: " + callharbor_verdict), 0u);
            continue;
        }
        EXPECT_EQ(count_logged("ERROR", t.name + ": not fetched: " + callharbor_verdict), 1u);
        // The text is matched letter for letter as the module logs it, "retreive" included, and
        // the keycode must appear masked.
        EXPECT_EQ(count_logged("ERROR", " Could not retreive configuration for Vantora object '" +
                                            t.name + "' using keycode '" + masked(t) + "'"),
                  1u);
    }
    EXPECT_EQ(tried, 4u);
    for (const TestTrunk &t : nexus) {
        SCOPED_TRACE(t.name);
        // The lookup is guarded because at() throws for a trunk that sent nothing; such a trunk
        // counts as 0 and fails the comparison instead.
        EXPECT_EQ(attempts.count(t.keycode) ? attempts.at(t.keycode) : 0u, 1u);
        // An nx trunk makes ten objects, where a callharbor trunk makes six.
        EXPECT_EQ(objects_of(t.name), 10u);
        for (const std::string &line : own_lines(host, t.name)) {
            EXPECT_THAT(line, Not(HasSubstr(" ERROR[")));
            EXPECT_THAT(line, Not(HasSubstr(" WARNING[")));
        }
    }
    // Six callharbor trunks less the four tried.
    EXPECT_EQ(host.log_count(" did not answer "), 2u);
}

/* --- refresh between reloads --------------------------------------------------------------- */

class Refresh : public pbxtest::ModuleTest
{
  protected:
    /*! How many refreshes have started. */
    size_t refreshes() const
    {
        // The count comes from the captured log, so clearing the log sets it back to zero. Tests
        // take a starting value and wait for it to grow.
        return host.log_count(refreshing);
    }

    /*! Has the provider serve \a t's document with SIP password \a password. */
    void rotate_password(TestTrunk t, const std::string &password)
    {
        // Changes a copy: the caller's trunk keeps its first password, and the keycode stays the
        // same, so the provider serves the new document for the same trunk.
        t.sip_password = password;
        serve({t});
    }

    /*! The REGISTERs sent since the journal was reset, by registrar. */
    static std::map<std::string, size_t> registers_by_server()
    {
        std::map<std::string, size_t> sent;
        size_t count = pbx_test_register_count();
        for (size_t i = 0; i < count; ++i) {
            struct pbx_test_register r;
            if (pbx_test_register_get(i, &r) == 0) {
                // The key joins the registrar and the authentication object, so a REGISTER sent
                // with the wrong credentials object shows up as a different entry.
                ++sent[std::string(r.server_uri) + " auth=" + r.outbound_auth];
            } else {
                // An entry that cannot be read is still counted, under a key no expected map
                // holds, so it makes a comparison fail instead of going unnoticed.
                ++sent["(no details)"];
            }
        }
        return sent;
    }
};

// The changed trunk must be rebuilt once and the unchanged one not at all. The stores before and
// after show what the objects hold; the REGISTER journal shows rebuilds that would leave equal
// objects behind.
TEST_F(Refresh, RotatedPasswordIsTakenUpAndNothingElseIsRebuilt)
{
    const TestTrunk harbor = trunk("harbor", "callharbor");
    const TestTrunk nexus = trunk("nexus", "nx");
    serve({harbor, nexus});
    ASSERT_TRUE(start_with(general(1) + vantora_conf({harbor, nexus})));
    const Snapshot before = pbxtest::snapshot_store();
    // Drops the REGISTERs sent at start-up, so that only those caused by refreshes are compared.
    pbx_test_reset_registers();
    /* What the changed trunk's registrations send when they are built again. */
    std::map<std::string, size_t> expected_registers;
    for (const std::string &id : pbxtest::trunk_objects("registration", "harbor")) {
        ++expected_registers[object_field("registration", id, "server_uri") +
                             " auth=" + object_field("registration", id, "outbound_auth")];
    }
    // Two distinct keys mean the two registrations differ in registrar or credentials, so neither
    // can hide behind the other's count.
    ASSERT_EQ(expected_registers.size(), 2u);

    rotate_password(harbor, "harbor-rotated-password");
    EXPECT_TRUE(TestHost::wait_for(
        [&] {
            return object_field("auth", "harbor-oauth", "password") == "harbor-rotated-password";
        },
        30s));
    /* Two more refreshes start, so one ran whole after the change was taken up. */
    const size_t started = refreshes();
    // Refreshes run one at a time. If the count was 5, a count of 7 means that the sixth began
    // after the new password was seen and has ended.
    EXPECT_TRUE(TestHost::wait_for([&] { return refreshes() >= started + 2; }, 30s));

    const Snapshot after = pbxtest::snapshot_store();
    EXPECT_THAT(pbxtest::differences(pbxtest::trunk_part(after, "nexus"),
                                     pbxtest::trunk_part(before, "nexus")),
                IsEmpty());
    // Only the keys are compared for this trunk, since its password has changed: the same objects
    // must exist, with none added or lost.
    EXPECT_EQ(pbxtest::trunk_keys(after, "harbor"), pbxtest::trunk_keys(before, "harbor"));
    // Later refreshes find the same rotated document again; one that rebuilt the trunk anyway
    // would raise these counts to two.
    EXPECT_EQ(registers_by_server(), expected_registers)
        << "the changed trunk's registrations alone, once each";
    EXPECT_THAT(pbxtest::times_shown(host.command(show_trunks)),
                HasSubstr("\nRefresh: every 1 s; last <time> (done); next <time>\n"));
    EXPECT_THAT(error_lines(), IsEmpty());
}

TEST_F(Refresh, RefreshDueDuringAModuleReloadIsSkippedAndTheReloadCompletes)
{
    const TestTrunk harbor = trunk("harbor", "callharbor", 30000);
    serve({harbor});
    // Debug level 1 is needed because the skip message is logged at DEBUG. The 30 s time-out of
    // the trunk is well above the 4 s delay set below, so the slowed reload still succeeds.
    ASSERT_TRUE(start_with(general(1) + vantora_conf({harbor}), {.debug_level = 1}));
    /* Each fetch now takes seconds: a refresh falls due while the reload fetches. */
    FaultRule slow;
    slow.keycode = harbor.keycode;
    delay(sim, slow, 4000);
    host.clear_log();

    std::atomic<int> reloaded{-1};
    // The reload blocks until its fetches are done, so it runs in its own thread while this one
    // watches the log and the listing.
    std::thread reloader([&] { reloaded = host.reload(module_name); });
    // Until the thread is joined these checks must not return early: destroying a joinable
    // std::thread ends the process, so EXPECT is used here and not ASSERT.
    EXPECT_TRUE(host.wait_for_log(refresh_skipped, 1, 60s));
    EXPECT_TRUE(TestHost::wait_for(
        [&] {
            return host.command(show_trunks)
                       .find("(skipped: a module reload was running); next ") != std::string::npos;
        },
        60s))
        << host.command(show_trunks);
    reloader.join();
    EXPECT_EQ(reloaded, AST_MODULE_RELOAD_SUCCESS);
    // How many refreshes fall due during the reload depends on timing, so no number is fixed; the
    // equality says that each skip was logged at DEBUG and none at a higher level.
    EXPECT_EQ(count_logged("DEBUG", refresh_skipped), host.log_count(refresh_skipped));
    EXPECT_EQ(objects_of("harbor"), 6u);

    /* The next interval's refresh runs. */
    sim.clear_faults();
    EXPECT_TRUE(TestHost::wait_for(
        [&] { return host.command(show_trunks).find(" (done); next ") != std::string::npos; },
        60s));
    EXPECT_THAT(error_lines(), IsEmpty());
}

// Each case loads the module, which must add one scheduler context, and unloads it, which must
// bring the count back to where it was, even while a refresh is under way.
TEST_F(Refresh, UnloadingLeavesNoTimerBehind)
{
    const TestTrunk harbor = trunk("harbor", "callharbor", 30000);
    serve({harbor});
    host.write_file("vantora.conf", general(1) + vantora_conf({harbor}));
    ASSERT_TRUE(start({.order = pbxtest::LoadOrder::none}));

    struct Case {
        const char *name;
        bool attached;        /*!< res_pjsip loaded: the unload is forced */
        bool refresh_running; /*!< unloaded while a refresh waits for its answer */
    };
    const Case cases[] = {
        {"refresh_due", false, false},
        {"refresh_running", false, true},
        {"refresh_running_forced_while_attached", true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.clear_faults();
        if (c.attached) {
            ASSERT_EQ(load_res_pjsip(), 0);
        }
        // Taken after res_pjsip is loaded, so contexts it may have made are part of the baseline
        // and only the module's own is measured.
        const long contexts = pbx_test_live_sched_contexts();
        ASSERT_EQ(host.load(module_name), 0);
        EXPECT_EQ(pbx_test_live_sched_contexts(), contexts + 1);
        if (c.refresh_running) {
            FaultRule slow;
            slow.keycode = harbor.keycode;
            delay(sim, slow, 3000);
            sim.clear_journal();
            // The request's arrival shows that a fetch is under way. Its answer is held back for 3
            // s, so the unload that follows meets a refresh still waiting. The journal is cleared
            // first so an earlier request cannot satisfy the wait.
            ASSERT_EQ(sim.wait_journal(1, {{"keycode", harbor.keycode}}, 60s).size(), 1u);
        }
        ASSERT_EQ(host.unload(module_name, c.attached), 0);
        EXPECT_EQ(pbx_test_live_sched_contexts(), contexts);
        if (c.attached) {
            ASSERT_EQ(unload_res_pjsip(), 0);
        }
    }
}

TEST_F(Refresh, GeneralSectionValuesAreCheckedAndUnknownKeysWarnedOf)
{
    struct Case {
        const char *name;
        std::string keys;    /*!< of [general], from its line 2 */
        const char *level;   /*!< of the one message, or null */
        std::string message; /*!< as logged */
        std::string refresh; /*!< the listing's last line (times as "<time>"); empty: none */
    };
    auto invalid = [](const std::string &value) {
        return "Invalid value '" + value +
               "' for 'refresh_interval' in [general] at line 2 of vantora.conf: expected whole "
               "seconds, 0 or more; no refresh";
    };
    // The cases 2147483 and 2147484 sit on either side of the upper limit: the first is accepted,
    // the second refused with its own message. Accepted intervals other than zero are at least 600
    // s, so no refresh comes due during the test and the listing says "last never".
    const Case cases[] = {
        {"every_hour", "refresh_interval = 3600\n", nullptr, "",
         "Refresh: every 3600 s; last never; next <time>"},
        {"negative", "refresh_interval = -5\n", "ERROR", invalid("-5"), ""},
        {"not_a_number", "refresh_interval = hourly\n", "ERROR", invalid("hourly"), ""},
        {"fraction", "refresh_interval = 1.5\n", "ERROR", invalid("1.5"), ""},
        {"longest", "refresh_interval = 2147483\n", nullptr, "",
         "Refresh: every 2147483 s; last never; next <time>"},
        {"too_long_for_the_timer", "refresh_interval = 2147484\n", "ERROR",
         "Invalid value '2147484' for 'refresh_interval' in [general] at line 2 of vantora.conf: "
         "at most 2147483 seconds; no refresh",
         ""},
        {"unknown_key_beside_a_valid_one", "colour = blue\nrefresh_interval = 600\n", "WARNING",
         "Unknown option 'colour' in [general] at line 2 of vantora.conf",
         "Refresh: every 600 s; last never; next <time>"},
        {"zero", "refresh_interval = 0\n", nullptr, "", ""},
    };
    const TestTrunk harbor = trunk("harbor", "callharbor");
    serve({harbor});
    ASSERT_TRUE(start_with(vantora_conf({harbor})));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.clear_log();
        reload_with("[general]\n" + c.keys + "\n" + vantora_conf({harbor}));
        if (c.level) {
            EXPECT_EQ(count_logged(c.level, c.message), 1u)
                << ::testing::PrintToString(host.log_lines());
        }
        // The level is tested for null before a string is made from it, as constructing
        // std::string from a null pointer is undefined. The total is checked as well, so a case
        // may not log any error beyond its own.
        EXPECT_EQ(error_lines().size(), c.level && std::string(c.level) == "ERROR" ? 1u : 0u);
        EXPECT_EQ(host.log_count(" WARNING["),
                  c.level && std::string(c.level) == "WARNING" ? 1u : 0u);
        std::string shown = pbxtest::times_shown(host.command(show_trunks));
        if (c.refresh.empty()) {
            EXPECT_THAT(shown, Not(HasSubstr("Refresh:")));
        } else {
            EXPECT_THAT(shown, ::testing::EndsWith("\n" + c.refresh + "\n"));
        }
        // The [general] section must not be taken for a trunk.
        EXPECT_THAT(shown, Not(HasSubstr("Trunk: general")));
        // A rejected interval turns off the refresh only; the trunk in the same file is still
        // built.
        EXPECT_EQ(objects_of("harbor"), 6u);
    }
}

TEST_F(Refresh, FailedRefreshKeepsEveryTrunk)
{
    const TestTrunk harbor = trunk("harbor", "callharbor");
    const TestTrunk nexus = trunk("nexus", "nx");
    serve({harbor, nexus});
    ASSERT_TRUE(start_with(general(1) + vantora_conf({harbor, nexus})));
    const Snapshot before = pbxtest::snapshot_store();
    // The running module has already read the file, so nothing changes until the next refresh
    // tries to read it again.
    host.remove_file("vantora.conf");
    EXPECT_TRUE(host.wait_for_log("The refresh of the Vantora trunks failed: every trunk stays as "
                                  "it was",
                                  1, 30s));
    EXPECT_TRUE(TestHost::wait_for(
        [&] {
            return host.command(show_trunks)
                       .find(" (failed: vantora.conf could not be read); next ") !=
                   std::string::npos;
        },
        30s));
    // The comparison covers both trunks: a configuration that cannot be read must not be treated
    // as one that lists no trunks.
    EXPECT_THAT(pbxtest::differences(pbxtest::snapshot_store(), before), IsEmpty());
    EXPECT_THAT(host.command(show_trunks), HasSubstr("Trunk: nexus\n"));
}

/* --- refreshes racing reloads -------------------------------------------------------------- */

class ConcurrentRefresh : public Refresh
{
};

// In each round a new password is served while three threads reload the module, reload res_pjsip
// and list the trunks. The store is checked after the last round, when the final password has
// arrived, so passing states during the race are not judged.
TEST_F(ConcurrentRefresh, RefreshesRaceModuleAndResPjsipReloadsAndTheObjectsEndRight)
{
    constexpr int rounds = 3;
    constexpr int reloads_per_round = 3;
    const TestTrunk harbor = trunk("harbor", "callharbor", 20000);
    const TestTrunk nexus = trunk("nexus", "nx", 20000);
    serve({harbor, nexus});
    ASSERT_TRUE(start_with(general(1) + vantora_conf({harbor, nexus})));
    const Snapshot nexus_before = pbxtest::trunk_part(pbxtest::snapshot_store(), "nexus");

    std::string password;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        password = "harbor-round-" + std::to_string(round);
        rotate_password(harbor, password);
        // Read after the password has changed, so the refreshes waited for below start with the
        // new document already served.
        const size_t started = refreshes();
        std::atomic<bool> refreshed{false};
        std::atomic<int> module_reloads{0};
        std::atomic<int> pjsip_reloads{0};
        std::atomic<int> failures{0};

        /* A reload that finds another running is made again until it runs. */
        auto reload_until = [&](const char *name, std::atomic<int> &done, auto more) {
            // The condition is tested again after each attempt, so a thread that keeps meeting
            // another reload still stops once its goal is met.
            while (more()) {
                enum ast_module_reload_result result = host.reload(name);
                if (result == AST_MODULE_RELOAD_SUCCESS) {
                    ++done;
                } else if (result != AST_MODULE_RELOAD_IN_PROGRESS) {
                    // Any other result is a real failure: it is counted and ends the loop, which
                    // might otherwise never reach its goal.
                    ++failures;
                    return;
                } else {
                    std::this_thread::yield();
                }
            }
        };
        std::thread module_reloader([&] {
            reload_until(module_name, module_reloads,
                         [&] { return module_reloads < reloads_per_round; });
        });
        std::thread pjsip_reloader([&] {
            // Goes on past three reloads until the refreshes are done, so that they have res_pjsip
            // reloads to race with throughout.
            reload_until("res_pjsip", pjsip_reloads,
                         [&] { return pjsip_reloads < reloads_per_round || !refreshed; });
        });
        std::thread lister([&] {
            while (!refreshed) {
                // The refresh line must be present whenever the trunks are listed, also in the
                // middle of a reload.
                if (host.command(show_trunks).find("\nRefresh: every 1 s; ") == std::string::npos) {
                    ++failures;
                }
            }
        });
        /* Two refreshes started: one ran whole while the reloads went on. */
        EXPECT_TRUE(TestHost::wait_for([&] { return refreshes() >= started + 2; }, 120s));
        // Set even when the wait above timed out: two of the threads loop until they see it, and
        // the joins would otherwise never return.
        refreshed = true;
        module_reloader.join();
        pjsip_reloader.join();
        lister.join();
        EXPECT_EQ(failures, 0);
        // Exact, because one thread alone raises this count and stops at three; the res_pjsip
        // count may go higher while it waits for the refreshes.
        EXPECT_EQ(module_reloads, reloads_per_round);
        EXPECT_GE(pjsip_reloads, reloads_per_round);
    }

    // The last round's password may still be on its way into the store when the threads end, so it
    // is waited for.
    EXPECT_TRUE(TestHost::wait_for(
        [&] { return object_field("auth", "harbor-oauth", "password") == password; }, 60s));
    const Snapshot after = pbxtest::snapshot_store();
    EXPECT_THAT(pbxtest::differences(pbxtest::trunk_part(after, "nexus"), nexus_before), IsEmpty());
    EXPECT_EQ(pbxtest::trunk_keys(after, "harbor").size(), 6u);
    // Six objects for harbor and ten for nexus make 16; a larger number would mean that a reload
    // left objects behind.
    EXPECT_EQ(after.size(), 16u) << "the two trunks' objects and nothing else";
    EXPECT_THAT(error_lines(), IsEmpty());
}

} // namespace
