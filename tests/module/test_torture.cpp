/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Allocation failure injection. Each operation of the module (load after res_pjsip, res_pjsip
 * loading after the module, a reload with changes, a reload that removes a trunk, both exports,
 * an SMS send per provider) runs once for every k from the first platform allocation it makes to
 * the last, with the k-th allocation failing, each time on a fresh host at the highest debug
 * level. Every run must end on a handled path: no crash; nothing left allocated when the host
 * stops (TestHost's teardown); no object in the store other than a whole one from before or after
 * the operation; no secret in the clear in any log line; a failed send, reload or export says why.
 *
 * VANTORA_TORTURE_STRIDE=N runs every N-th k only (by default every k under the asan preset,
 * every fifth otherwise; ./run torture runs every k). VANTORA_TORTURE_K=k reruns one failure
 * (with PBX_TEST_VERBOSE=1 its log goes to standard error).
 *
 * A finding fails the run, named by its kind when it is of a kind the runs once showed; each such
 * kind has a small test of its own at the end of this file (suite FailedAllocation, and one in
 * test_secrets.cpp, and the retried removals in test_recovery.cpp) that shows it in its smallest
 * form.
 */
#include "asterisk.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_queries.h"
#include "module_test.h"

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/json.h"
#include "pbx/host.h"
#define delete delete_
#include "asterisk/sorcery.h"
#undef delete
#include "pbx/testing.h"
}

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace
{

using pbxtest::ArmedAllocationFailure;
using pbxtest::Fields;
using pbxtest::LoadOrder;
using pbxtest::module_name;
using pbxtest::Snapshot;
using pbxtest::snapshot_store;
using pbxtest::TestTrunk;
using pbxtest::vantora_conf;

/* Stride when VANTORA_TORTURE_STRIDE is not set. Under the asan preset every k fits CI's budget
 * (about eight minutes of one core); the plain build, run by developers, samples. */
#if defined(__SANITIZE_ADDRESS__)
constexpr long default_stride = 1;
#else
constexpr long default_stride = 5;
#endif
/* Every debug line is written, so that the paths behind them run too. */
constexpr int torture_debug_level = 10;

long stride_from_environment()
{
    const char *text = std::getenv("VANTORA_TORTURE_STRIDE");
    long stride = text ? std::atol(text) : 0;
    return stride > 0 ? stride : default_stride;
}

/* --- naming the run that crashed ------------------------------------------------------------ */

/* Written before each run, read only by the crash report. */
char crash_note[160] = "";

void print_crash_note()
{
    if (crash_note[0]) {
        ssize_t ignored = write(STDERR_FILENO, crash_note, strlen(crash_note));
        (void)ignored;
    }
}

extern "C" void report_crash(int signal_number)
{
    print_crash_note();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

void install_crash_report()
{
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_set_death_callback(print_crash_note);
#endif
    std::signal(SIGSEGV, report_crash);
    std::signal(SIGABRT, report_crash);
    std::signal(SIGBUS, report_crash);
}

/* --- the fixture: one trunk per provider ---------------------------------------------------- */

TestTrunk harbor_trunk()
{
    return pbxtest::make_trunk("harbor", "callharbor", "chTortureKeycode00000h4rb",
                               {"5551230001", "5551230002"});
}

TestTrunk nexus_trunk()
{
    return pbxtest::make_trunk("nexus", "nx", "nxTortureKeycode00000n3xs", {"5559870001"});
}

const std::vector<std::string> &fixture_secrets()
{
    static const std::vector<std::string> secrets = {
        harbor_trunk().keycode,       harbor_trunk().sip_password, harbor_trunk().sms_password,
        nexus_trunk().keycode,        nexus_trunk().sip_password,  nexus_trunk().sms_password,
        "harbor-sip-password-rotated"};
    return secrets;
}

/*! One host and the simulator, serving the given trunks. */
struct Bench : pbxtest::ModuleBench {
    explicit Bench(const std::vector<TestTrunk> &trunks = {harbor_trunk(), nexus_trunk()})
    {
        serve(trunks);
        write_trunks(trunks);
    }

    bool start(LoadOrder order, int debug_level = torture_debug_level)
    {
        return ModuleBench::start({.order = order, .debug_level = debug_level});
    }
};

int send_sms(const char *from)
{
    return Bench::send_sms("vantora:5550001111", from, "torture");
}

/* --- one run and what it left --------------------------------------------------------------- */

/*! What one run of an operation left. */
struct Outcome {
    std::vector<int> results; /*!< what each step returned */
    std::string output;       /*!< console output of the steps */
    size_t sms_requests = 0;  /*!< SMS requests the providers received */
    Snapshot store;           /*!< the store after the operation */
    std::vector<std::string> log;
    size_t errors = 0; /*!< error lines among them */
};

/*! What a run showed besides a handled failure; each kind but the last fails the run. */
enum class Finding {
    /*! A fault of none of the kinds below. */
    problem,
    /*! A stored value lost one byte
     * (FailedAllocation.JsonDocumentIsNeverCorruptedByAFailedAllocation). */
    json_dropped_byte,
    /*! A trunk built without one of its remote hosts
     * (FailedAllocation.TrunkKeepsEveryRemoteHostWhenAnAllocationFails). */
    remote_host_left_out,
    /*! A credential in the debug copy of a document
     * (FailedAllocation.DebugCopyOfADocumentNeverShowsACredential). */
    secret_in_debug_copy,
    /*! A credential in the error line that refuses a document
     * (SecretsTest.ParseErrorOfABrokenDocumentShowsNoCredential in test_secrets.cpp). */
    secret_in_parse_error,
    /*!
     * The run ended short of the clean run's outcome and no line said so: an object the wizard
     * would not take (FailedAllocation.ObjectTheWizardCannotStoreIsReported), an export that lost
     * an object (FailedAllocation.IncompleteExportIsReported), an observer that could not be added
     * (FailedAllocation.LoadThatCannotAttachSaysSo).
     */
    silent_shortfall,
    /*!
     * Objects of a trunk that left the file stay in the store and no line says so (a look-up of
     * the trunk's objects that memory cut short is reported, and the next pass retries the
     * removal: FailedRemovalIsRetried in test_recovery.cpp).
     */
    removal_left_objects,
};

const char *finding_name(Finding finding)
{
    switch (finding) {
    case Finding::problem:
        return "problem";
    case Finding::json_dropped_byte:
        return "JSON string lost a byte";
    case Finding::remote_host_left_out:
        return "remote host left out";
    case Finding::secret_in_debug_copy:
        return "secret in the debug copy";
    case Finding::secret_in_parse_error:
        return "secret in a parse error";
    case Finding::silent_shortfall:
        return "short of the clean run, unreported";
    case Finding::removal_left_objects:
        return "objects of a removed trunk left, unreported";
    }
    return "?";
}

struct Note {
    Finding finding;
    std::string text;
};

struct Operation {
    const char *name;
    /*! Brings a fresh bench to the state before the operation; false when that failed. */
    std::function<bool(Bench &)> prepare;
    /*! The operation itself, run with the failure armed. */
    std::function<void(Bench &, Outcome &)> run;
    /*! The operation's own checks of \a outcome against the clean run's. */
    std::function<void(const Outcome &, const Outcome &, std::vector<Note> &)> check;
};

void PrintTo(const Operation &op, std::ostream *out)
{
    *out << op.name;
}

/* --- naming the kind of a finding ----------------------------------------------------------- */

/*! \a shorter is \a longer with exactly one byte left out. */
bool one_byte_left_out(const std::string &shorter, const std::string &longer)
{
    if (shorter.size() + 1 != longer.size()) {
        return false;
    }
    size_t i = 0;
    while (i < shorter.size() && shorter[i] == longer[i]) {
        ++i;
    }
    return shorter.compare(i, std::string::npos, longer, i + 1, std::string::npos) == 0;
}

/*! \a got is \a want but for values that each lost one byte. */
bool lost_bytes_in_values(const Fields &got, const Fields &want)
{
    if (got.size() != want.size()) {
        return false;
    }
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i].first != want[i].first) {
            return false;
        }
        if (got[i].second != want[i].second && !one_byte_left_out(got[i].second, want[i].second)) {
            return false;
        }
    }
    return true;
}

/*! \a got is \a want with some of the values of field \a multi (contact, match) left out. */
bool fewer_values_of(const Fields &got, const Fields &want, const std::string &multi)
{
    Fields got_rest, want_rest;
    std::vector<std::string> got_values, want_values;
    for (const auto &field : got) {
        (field.first == multi ? got_values.push_back(field.second) : got_rest.push_back(field));
    }
    for (const auto &field : want) {
        (field.first == multi ? want_values.push_back(field.second) : want_rest.push_back(field));
    }
    if (got_rest != want_rest || got_values.size() >= want_values.size()) {
        return false;
    }
    size_t w = 0;
    for (const std::string &value : got_values) {
        while (w < want_values.size() && want_values[w] != value) {
            ++w;
        }
        if (w++ == want_values.size()) {
            return false;
        }
    }
    return true;
}

/*! The kind of fault that explains object \a key holding \a fields, or Finding::problem. */
Finding explain_half_stored(const std::string &key, const Fields &fields,
                            const std::vector<const Snapshot *> &versions)
{
    const std::string type = key.substr(0, key.find('/'));
    for (const Snapshot *version : versions) {
        auto same = version->find(key);
        if (same != version->end()) {
            if (lost_bytes_in_values(fields, same->second)) {
                return Finding::json_dropped_byte;
            }
            if ((type == "aor" && fewer_values_of(fields, same->second, "contact")) ||
                (type == "identify" && fewer_values_of(fields, same->second, "match"))) {
                return Finding::remote_host_left_out;
            }
        }
        /* Registrations are numbered by host: one host fewer shifts the hosts after it. */
        if (type == "registration") {
            for (const auto &[other, other_fields] : *version) {
                if (other != key && other.rfind("registration/", 0) == 0 &&
                    other_fields == fields) {
                    return Finding::remote_host_left_out;
                }
            }
        }
    }
    return Finding::problem;
}

/*! The checks every operation gets. */
void check_common(const Outcome &outcome, const Outcome &clean, const Snapshot &before,
                  std::vector<Note> &notes)
{
    for (const auto &[key, fields] : outcome.store) {
        auto old_version = before.find(key);
        auto new_version = clean.store.find(key);
        if ((old_version != before.end() && old_version->second == fields) ||
            (new_version != clean.store.end() && new_version->second == fields)) {
            continue;
        }
        notes.push_back({explain_half_stored(key, fields, {&before, &clean.store}),
                         "half-stored " + key + " " + pbxtest::describe(fields)});
    }
    for (const std::string &line : outcome.log) {
        for (const std::string &secret : fixture_secrets()) {
            if (line.find(secret) != std::string::npos) {
                Finding finding = Finding::problem;
                if (line.find("Received Vantora config: ") != std::string::npos) {
                    finding = Finding::secret_in_debug_copy;
                } else if (line.find(" near '") != std::string::npos) {
                    finding = Finding::secret_in_parse_error;
                }
                notes.push_back({finding, "secret in the log: " + line});
            }
        }
    }
    if (outcome.sms_requests > clean.sms_requests) {
        notes.push_back({Finding::problem, "more SMS requests than the clean run"});
    }
}

/*! What \a outcome lacks, or holds differently, compared with \a clean. */
std::string shortfall(const Outcome &outcome, const Outcome &clean)
{
    std::string text;
    for (const auto &[key, fields] : clean.store) {
        auto found = outcome.store.find(key);
        text += found == outcome.store.end() ? " missing " + key + ";"
                : found->second != fields    ? " differs " + key + ";"
                                             : std::string();
    }
    for (const auto &[key, fields] : outcome.store) {
        text += clean.store.count(key) ? std::string() : " extra " + key + ";";
    }
    for (int result : outcome.results) {
        text += " result " + std::to_string(result) + ";";
    }
    return text;
}

/*!
 * \a outcome holds every object of \a clean as it is there, and besides them objects of trunk
 * \a trunk only, with no line said.
 */
bool only_trunk_left_over(const Outcome &outcome, const Outcome &clean, const std::string &trunk)
{
    if (outcome.errors != 0 || outcome.store == clean.store) {
        return false;
    }
    for (const auto &[key, fields] : clean.store) {
        auto found = outcome.store.find(key);
        if (found == outcome.store.end() || found->second != fields) {
            return false;
        }
    }
    Snapshot extra;
    for (const auto &[key, fields] : outcome.store) {
        if (!clean.store.count(key)) {
            extra[key] = fields;
        }
    }
    return pbxtest::trunk_keys(extra, trunk).size() == extra.size();
}

void check_store(const Outcome &outcome, const Outcome &clean, std::vector<Note> &notes)
{
    if (outcome.store != clean.store && outcome.errors == 0) {
        notes.push_back({Finding::silent_shortfall, "store" + shortfall(outcome, clean)});
    }
}

/*!
 * A load that declined must leave the store empty (\a declined names the fault otherwise); one
 * that succeeded is checked against the clean run's store.
 */
void check_load(const Outcome &outcome, const Outcome &clean, std::vector<Note> &notes,
                const char *declined)
{
    if (outcome.results[0] != 0) {
        if (!outcome.store.empty()) {
            notes.push_back({Finding::problem, declined});
        }
        return;
    }
    check_store(outcome, clean, notes);
}

/*!
 * The blocks of an export's output ("\n[ID]\n..." up to the next one), so that an output that
 * lost whole sections can be told from one that printed half a section.
 */
std::vector<std::string> export_sections(std::string output)
{
    /* A failed export ends with the console's own "Command '...' failed." line. */
    size_t failed = output.find("Command '");
    if (failed != std::string::npos) {
        output.erase(failed);
    }
    std::vector<std::string> sections;
    size_t start = output.find("\n[");
    while (start != std::string::npos) {
        size_t next = output.find("\n[", start + 1);
        sections.push_back(
            output.substr(start, next == std::string::npos ? std::string::npos : next - start));
        start = next;
    }
    return sections;
}

/* --- the operations ------------------------------------------------------------------------- */

bool start_attached(Bench &bench)
{
    return bench.start(LoadOrder::res_pjsip_first);
}

std::vector<Operation> operations()
{
    std::vector<Operation> list;
    list.push_back(
        {.name = "LoadAfterResPjsip",
         .prepare = [](Bench &bench) { return bench.start(LoadOrder::res_pjsip_alone); },
         .run = [](Bench &bench,
                   Outcome &outcome) { outcome.results.push_back(bench.host.load(module_name)); },
         .check =
             [](const Outcome &outcome, const Outcome &clean, std::vector<Note> &notes) {
                 /* Declining for want of memory before the file is read is silent by design;
                  * a declined module leaves nothing in the store. */
                 check_load(outcome, clean, notes, "declined, yet objects stored");
             }});
    list.push_back(
        {.name = "ResPjsipLoadAfterModule",
         .prepare = [](Bench &bench) { return bench.start(LoadOrder::module_alone); },
         .run =
             [](Bench &bench, Outcome &outcome) {
                 /* res_pjsip's result decides; its registration module follows it, as at
                  * start-up, and may decline on its own. */
                 outcome.results.push_back(bench.host.load("res_pjsip"));
                 if (outcome.results.back() == 0) {
                     outcome.results.push_back(bench.host.load(pbxtest::registration_module));
                 }
             },
         .check =
             [](const Outcome &outcome, const Outcome &clean, std::vector<Note> &notes) {
                 /* res_pjsip declining for want of memory takes its store along (the
                  * platform warns that it declined): nothing is left to hold objects.
                  * Its registration module declining (also warned of) takes the type
                  * "registration" along. */
                 Outcome expected = clean;
                 if (outcome.results.size() > 1 && outcome.results[1] != 0) {
                     for (auto it = expected.store.begin(); it != expected.store.end();) {
                         it = it->first.rfind("registration/", 0) == 0 ? expected.store.erase(it)
                                                                       : std::next(it);
                     }
                 }
                 check_load(outcome, expected, notes, "res_pjsip declined, yet objects stored");
             }});
    list.push_back(
        {.name = "ReloadWithChanges",
         .prepare =
             [](Bench &bench) {
                 if (!start_attached(bench)) {
                     return false;
                 }
                 /* The administrator adds options; the provider rotates a password. */
                 TestTrunk harbor = harbor_trunk();
                 harbor.extra = "endpoint/language = fr\n";
                 harbor.sip_password = "harbor-sip-password-rotated";
                 TestTrunk nexus = nexus_trunk();
                 nexus.extra = "aor/qualify_frequency = 30\n";
                 bench.serve({harbor});
                 bench.write_trunks({harbor, nexus});
                 return true;
             },
         .run = [](Bench &bench,
                   Outcome &outcome) { outcome.results.push_back(bench.host.reload(module_name)); },
         .check =
             [](const Outcome &outcome, const Outcome &clean, std::vector<Note> &notes) {
                 if (outcome.results[0] != AST_MODULE_RELOAD_SUCCESS && outcome.errors == 0) {
                     notes.push_back({Finding::problem, "reload failed without a word"});
                 }
                 check_store(outcome, clean, notes);
             }});
    list.push_back(
        {.name = "ReloadRemovingATrunk",
         .prepare =
             [](Bench &bench) {
                 if (!start_attached(bench)) {
                     return false;
                 }
                 bench.write_trunks({harbor_trunk()});
                 return true;
             },
         .run = [](Bench &bench,
                   Outcome &outcome) { outcome.results.push_back(bench.host.reload(module_name)); },
         .check =
             [](const Outcome &outcome, const Outcome &clean, std::vector<Note> &notes) {
                 if (outcome.results[0] != AST_MODULE_RELOAD_SUCCESS && outcome.errors == 0) {
                     notes.push_back({Finding::problem, "reload failed without a word"});
                 }
                 if (outcome.errors == 0 &&
                     only_trunk_left_over(outcome, clean, nexus_trunk().name)) {
                     notes.push_back(
                         {Finding::removal_left_objects, "store" + shortfall(outcome, clean)});
                     return;
                 }
                 check_store(outcome, clean, notes);
             }});
    list.push_back(
        {.name = "Exports",
         .prepare = start_attached,
         .run =
             [](Bench &bench, Outcome &outcome) {
                 for (const char *line :
                      {"pjsip export vantora primitives", "pjsip export vantora wizard"}) {
                     int result = RESULT_FAILURE;
                     outcome.output += bench.host.command(line, &result);
                     outcome.results.push_back(result);
                 }
             },
         .check =
             [](const Outcome &outcome, const Outcome &clean, std::vector<Note> &notes) {
                 const std::vector<std::string> whole = export_sections(clean.output);
                 for (const std::string &section : export_sections(outcome.output)) {
                     if (std::find(whole.begin(), whole.end(), section) == whole.end()) {
                         notes.push_back(
                             {Finding::problem, "export printed part of a section:" + section});
                     }
                 }
                 for (int result : outcome.results) {
                     if (result != RESULT_SUCCESS && outcome.errors == 0) {
                         notes.push_back({Finding::problem, "export failed without a word"});
                     }
                 }
                 if (outcome.output != clean.output && outcome.errors == 0) {
                     notes.push_back({Finding::silent_shortfall,
                                      "export of " + std::to_string(outcome.output.size()) +
                                          " bytes instead of " +
                                          std::to_string(clean.output.size())});
                 }
             }});
    list.push_back(
        {.name = "SmsSends",
         .prepare = start_attached,
         .run =
             [](Bench &, Outcome &outcome) {
                 outcome.results.push_back(send_sms("5551230001"));
                 outcome.results.push_back(send_sms("5559870001"));
             },
         .check =
             [](const Outcome &outcome, const Outcome &, std::vector<Note> &notes) {
                 for (int result : outcome.results) {
                     if (result == -1 && outcome.errors == 0) {
                         notes.push_back({Finding::problem, "send failed without a word"});
                     }
                 }
             }});
    return list;
}

/* --- the torture ---------------------------------------------------------------------------- */

class AllocationFailure : public ::testing::TestWithParam<Operation>
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(pbxtest::SimulatorClient().available()) << "run inside tools/sandbox";
        install_crash_report();
    }

    /*!
     * One run of \a op with allocation \a k failing (0: none) on a fresh bench.
     * \retval false when allocation \a k was never made.
     */
    bool run_once(const Operation &op, long k, Snapshot &before, Outcome &outcome)
    {
        Bench bench;
        if (!op.prepare(bench)) {
            ADD_FAILURE() << "the bench did not come up";
            return false;
        }
        before = snapshot_store();
        bench.host.clear_log();
        bench.sim.clear_journal();

        ArmedAllocationFailure failure(k);
        op.run(bench, outcome);
        bool failed = failure.disarm();
        allocations = failure.allocations();

        outcome.store = snapshot_store();
        outcome.sms_requests = bench.sim.journal({{"service", "sms"}}).size();
        outcome.log = bench.host.log_lines();
        outcome.errors = bench.error_lines().size();
        return failed || k == 0;
    }

    long allocations = 0;
};

TEST_P(AllocationFailure, EveryFailedAllocationEndsOnAHandledPath)
{
    const Operation &op = GetParam();
    Snapshot before;
    Outcome clean;
    ASSERT_TRUE(run_once(op, 0, before, clean));
    const long total = allocations;
    ASSERT_GT(total, 0);
    ASSERT_EQ(clean.errors, 0u) << "the clean run logs no error";

    const long stride = stride_from_environment();
    const char *only = std::getenv("VANTORA_TORTURE_K");
    long runs = 0;
    std::vector<Note> problems;
    std::map<Finding, std::vector<long>> kinds;
    /* The clean run's count is no bound: a failure can take a longer path. */
    for (long k = only ? std::atol(only) : 1;; k += stride) {
        snprintf(crash_note, sizeof(crash_note),
                 "\ntorture: crashed in %s with allocation %ld of %ld failing\n", op.name, k,
                 total);
        SCOPED_TRACE(std::string(op.name) + ", allocation " + std::to_string(k) + " failing");
        Outcome outcome;
        if (!run_once(op, k, before, outcome) || HasFatalFailure()) {
            break;
        }
        ++runs;
        std::vector<Note> notes;
        check_common(outcome, clean, before, notes);
        op.check(outcome, clean, notes);
        for (Note &note : notes) {
            problems.push_back({note.finding, "k=" + std::to_string(k) + ": " +
                                                  finding_name(note.finding) + ": " + note.text});
            if (kinds[note.finding].empty() || kinds[note.finding].back() != k) {
                kinds[note.finding].push_back(k);
            }
        }
        if (only) {
            break;
        }
    }
    crash_note[0] = '\0';

    std::string summary = std::string("torture: ") + op.name + ": " + std::to_string(total) +
                          " allocations, " + std::to_string(runs) + " runs (stride " +
                          std::to_string(stride) + ")";
    for (const auto &[finding, ks] : kinds) {
        summary += "; " + std::string(finding_name(finding)) + " at " + std::to_string(ks.size()) +
                   " k (first " + std::to_string(ks.front()) + ")";
    }
    std::fprintf(stderr, "%s\n", summary.c_str());
    RecordProperty("allocations", std::to_string(total));
    RecordProperty("runs", std::to_string(runs));
    if (!only) {
        EXPECT_GE(runs, total / stride) << "every k up to the clean run's count failed one";
    }
    std::string listed;
    for (size_t i = 0; i < problems.size() && i < 40; ++i) {
        listed += problems[i].text + "\n";
    }
    EXPECT_TRUE(problems.empty()) << problems.size() << " problem(s), the first ones:\n" << listed;
}

INSTANTIATE_TEST_SUITE_P(Torture, AllocationFailure, ::testing::ValuesIn(operations()),
                         [](const ::testing::TestParamInfo<Operation> &info) {
                             return std::string(info.param.name);
                         });

/* --- each kind of finding in its smallest form --------------------------------------------- */

/*!
 * Runs \a step once per k (every k: these are small) on a fresh bench made by \a prepare, and
 * gives each run to \a check. \return the number of runs in which the allocation failed.
 */
long for_each_failure(const std::function<bool(Bench &)> &prepare,
                      const std::function<void(Bench &)> &step,
                      const std::function<void(Bench &, long k)> &check)
{
    long runs = 0;
    for (long k = 1;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " failing");
        Bench bench;
        if (!prepare(bench)) {
            ADD_FAILURE() << "the bench did not come up";
            return runs;
        }
        ArmedAllocationFailure failure(k);
        step(bench);
        if (!failure.disarm()) {
            return runs;
        }
        ++runs;
        check(bench, k);
    }
}

/*
 * The platform's JSON parser (jansson's lexer) parses on when its token buffer cannot grow, so a
 * load that saw an allocation fail must refuse the document: a document is the text's or none,
 * never one with a shortened string (through the module, a trunk with a corrupted SIP password).
 */
TEST(FailedAllocation, JsonDocumentIsNeverCorruptedByAFailedAllocation)
{
    const std::string text = "{\"sip_password\": \"harbor-sip-password\", \"gateways\": "
                             "{\"1\": \"sip1.callharbor.example\"}}";
    pbxtest::TestHost host;
    struct ast_json_error error;
    std::string clean;
    {
        struct ast_json *document = ast_json_load_string(text.c_str(), &error);
        ASSERT_NE(document, nullptr);
        char *dump = ast_json_dump_string(document);
        clean = dump;
        ast_json_free(dump);
        ast_json_unref(document);
    }
    for (long k = 1;; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " failing");
        ArmedAllocationFailure failure(k);
        struct ast_json *document = ast_json_load_string(text.c_str(), &error);
        if (!failure.disarm()) {
            ast_json_unref(document);
            break;
        }
        if (document) {
            char *dump = ast_json_dump_string(document);
            EXPECT_EQ(std::string(dump ? dump : ""), clean) << "a document, yet not the text's";
            ast_json_free(dump);
            ast_json_unref(document);
        }
    }
}

/*! A bench with both trunks attached, then \a section_line added to harbor's section. */
std::function<bool(Bench &)> attached_then_edited(const std::string &section_line)
{
    return [section_line](Bench &bench) {
        if (!start_attached(bench)) {
            return false;
        }
        TestTrunk harbor = harbor_trunk();
        harbor.extra = section_line;
        bench.write_trunks({harbor, nexus_trunk()});
        return true;
    };
}

/*! The store after a clean reload of \a type (the bench made by \a prepare), and before it. */
void clean_type_reload(const std::function<bool(Bench &)> &prepare, const char *type,
                       Snapshot &before, Snapshot &after)
{
    Bench bench;
    ASSERT_TRUE(prepare(bench));
    before = snapshot_store();
    ast_sorcery_reload_object(ast_sip_get_sorcery(), type);
    after = snapshot_store();
    ASSERT_NE(before, after);
}

/*
 * A remote host whose copy cannot be made, or that the host list cannot grow to hold, fails the
 * trunk's build: its objects stay whole versions from before or after the reload, never an aor
 * with one contact of two, an identify with one match, or registrations shifted by one.
 */
TEST(FailedAllocation, TrunkKeepsEveryRemoteHostWhenAnAllocationFails)
{
    auto prepare = attached_then_edited("aor/max_contacts = 2\n");
    Snapshot before, after;
    clean_type_reload(prepare, "aor", before, after);
    ASSERT_FALSE(HasFatalFailure());
    long runs = for_each_failure(
        prepare, [](Bench &) { ast_sorcery_reload_object(ast_sip_get_sorcery(), "aor"); },
        [&](Bench &, long) {
            EXPECT_THAT(pbxtest::half_stored(snapshot_store(), before, after),
                        ::testing::IsEmpty());
        });
    EXPECT_GT(runs, 0);
}

/*
 * When the wizard cannot take an object's new version (update and create both fail for want of
 * memory), the old one or none stays, and an error line must say so.
 */
TEST(FailedAllocation, ObjectTheWizardCannotStoreIsReported)
{
    auto prepare = attached_then_edited("endpoint/language = fr\n");
    Snapshot before, after;
    clean_type_reload(prepare, "endpoint", before, after);
    ASSERT_FALSE(HasFatalFailure());
    long runs = for_each_failure(
        prepare, [](Bench &) { ast_sorcery_reload_object(ast_sip_get_sorcery(), "endpoint"); },
        [&](Bench &bench, long) {
            Snapshot now = snapshot_store();
            if (now.count("endpoint/harbor") &&
                now.at("endpoint/harbor") == after.at("endpoint/harbor")) {
                return;
            }
            EXPECT_THAT(bench.error_lines(), ::testing::Not(::testing::IsEmpty()))
                << "endpoint/harbor is not the new version, and no line says why";
        });
    EXPECT_GT(runs, 0);
}

/*
 * A primitives export that leaves out an object type whose objects cannot be retrieved, or an
 * object whose field list cannot be made, fails or says so in an error line; it never reports a
 * short export as a success without a word.
 */
TEST(FailedAllocation, IncompleteExportIsReported)
{
    const char *command = "pjsip export vantora primitives";
    std::string clean;
    {
        Bench bench;
        ASSERT_TRUE(start_attached(bench));
        clean = bench.host.command(command);
    }
    std::string last_output;
    int last_result = RESULT_FAILURE;
    long runs = for_each_failure(
        start_attached,
        [&](Bench &bench) { last_output = bench.host.command(command, &last_result); },
        [&](Bench &bench, long) {
            if (last_output == clean) {
                return;
            }
            EXPECT_TRUE(last_result != RESULT_SUCCESS || !bench.error_lines().empty())
                << "an export of " << last_output.size() << " bytes instead of " << clean.size()
                << " reported success";
        });
    EXPECT_GT(runs, 0);
}

/*
 * A module that loads but could not add its observer to res_pjsip's instance never builds a
 * trunk: such a load must say so in an error line. Otherwise a trunk added later is built.
 */
TEST(FailedAllocation, LoadThatCannotAttachSaysSo)
{
    auto prepare = [](Bench &bench) {
        bench.host.write_file("vantora.conf", "");
        return bench.start(LoadOrder::res_pjsip_alone);
    };
    int loaded = -1;
    long runs = for_each_failure(
        prepare, [&](Bench &bench) { loaded = bench.host.load(module_name); },
        [&](Bench &bench, long) {
            if (loaded != 0) {
                return;
            }
            size_t errors = bench.error_lines().size();
            bench.host.write_file("vantora.conf", harbor_trunk().section());
            ASSERT_EQ(bench.host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
            EXPECT_TRUE(snapshot_store().count("endpoint/harbor") || errors > 0)
                << "loaded without a word, and a trunk added later is never built";
        });
    EXPECT_GT(runs, 0);
}

/*
 * The debug copy of a provisioning answer shows none of its credentials whichever allocation
 * fails: neither the keycode nor the SIP and SMS passwords of a document that the fetch then
 * parses fine.
 */
TEST(FailedAllocation, DebugCopyOfADocumentNeverShowsACredential)
{
    auto prepare = [](Bench &bench) { return bench.start(LoadOrder::none, 2); };
    long runs = for_each_failure(
        prepare, [](Bench &bench) { bench.host.load(module_name); },
        [&](Bench &bench, long) {
            for (const std::string &line : bench.host.log_lines()) {
                for (const std::string &secret : fixture_secrets()) {
                    EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(secret)));
                }
            }
        });
    EXPECT_GT(runs, 0);
}

} // namespace
