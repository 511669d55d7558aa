/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The fault matrix: one provider misbehaving in each of the ways a provisioning server can, at
 * module load and at module reload, with other trunks beside it. In every case the module keeps
 * running, the other trunks are built, a trunk whose reload failed keeps the objects it had, the
 * log says why, and once the provider behaves again a reload builds the trunk.
 */
#include "asterisk.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_queries.h"
#include "module_test.h"

namespace
{

using pbxtest::FaultRule;
using pbxtest::make_trunk;
using pbxtest::module_name;
using pbxtest::Snapshot;
using pbxtest::TestTrunk;
using pbxtest::trunk_keys;
using pbxtest::trunk_part;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const char victim_host[] = "provision.callharbor.example";

/* The trunk that meets the fault, a second trunk of the same provider, and one of the other. */
TestTrunk victim()
{
    TestTrunk trunk =
        make_trunk("victim", "callharbor", "chFaultVictimKeycode0001", {"5552000001"});
    /* Two attempts, so that every fault also meets the retry; the time-out short enough that a
     * stall is cheap, long enough for a 50 MB answer on a loaded machine under the sanitizers. */
    trunk.timeout_ms = 2500;
    trunk.retries = 1;
    return trunk;
}

std::vector<TestTrunk> fixture()
{
    return {victim(),
            make_trunk("neighbour", "callharbor", "chFaultNeighbourKeycode2", {"5552000002"}),
            make_trunk("elsewhere", "nx", "nxFaultElsewhereKeycode3", {"5552000003"})};
}

/*!
 * The victim's document with a member nested \a depth arrays deep. Written as text: it is deeper
 * than a JSON parser (jansson's included) builds.
 */
std::string deeply_nested_document(size_t depth)
{
    std::string document = victim().document().text();
    return document.substr(0, document.rfind('}')) + ", \"deep\": " + std::string(depth, '[') +
           std::string(depth, ']') + "}";
}

/*! The victim's document with a member of 50 MB that the module does not read. */
std::string document_of_50_mb()
{
    return victim().document().set_string("padding", std::string(50u << 20, 'p')).text();
}

/*! One way for the victim's provisioning server to misbehave. */
struct Fault {
    const char *name;
    /*! Makes the simulator misbehave (for the victim, or for its whole host). */
    std::function<void(pbxtest::SimulatorClient &)> apply;
    /*! Text of the error line that says why. */
    const char *reason;
    /*! The error that gives a trunk up, after the reason; "%s" stands for the trunk's name. */
    const char *verdict;
    /*! The fault is the host's: the neighbour of the same provider meets it too. */
    bool whole_host = false;
    /*! The answer is whole and usable: the trunk is built all the same. */
    bool builds = false;
    /*! The provider's definitive word on the keycode: the trunk goes down, also at a reload. */
    bool refused = false;
};

FaultRule victim_rule(const char *kind)
{
    return {.fault = kind, .keycode = victim().keycode};
}

FaultRule html_answer(int status)
{
    FaultRule rule = victim_rule("status");
    rule.status = status;
    rule.body = "<html><head><title>" + std::to_string(status) +
                "</title></head><body>Something went wrong</body></html>";
    return rule;
}

const char fetch_verdict[] = " Could not retreive configuration for Vantora object '%s'";
const char document_verdict[] = " Vantora config for '%s' failed";

std::vector<Fault> faults()
{
    return {
        {.name = "Refuses",
         .apply = [](auto &sim) { sim.add_fault(victim_rule("refuse")); },
         .reason = "victim: Failed to retrieve config: Empty reply from server",
         .verdict = fetch_verdict},
        {.name = "ResetsMidBody",
         .apply = [](auto &sim) { sim.add_fault(victim_rule("reset")); },
         .reason = "victim: Failed to retrieve config: ",
         .verdict = fetch_verdict},
        {.name = "StallsPastTheTimeOut",
         .apply =
             [](auto &sim) {
                 FaultRule rule = victim_rule("delay");
                 rule.delay_ms = 6000;
                 sim.add_fault(rule);
             },
         .reason = "victim: Failed to retrieve config: Operation timed out after",
         .verdict = fetch_verdict},
        {.name = "Answers404Html",
         .apply = [](auto &sim) { sim.add_fault(html_answer(404)); },
         .reason = "victim: Failed to retrieve config: HTTP 404 from provision.callharbor.example "
                   "(unknown keycode?)",
         .verdict = fetch_verdict,
         .refused = true},
        {.name = "Answers500Html",
         .apply = [](auto &sim) { sim.add_fault(html_answer(500)); },
         .reason = "victim: Failed to retrieve config: HTTP 500 ('",
         .verdict = fetch_verdict},
        {.name = "SendsAnUntrustedCertificate",
         .apply = [](auto &sim) { sim.set_untrusted({victim_host}); },
         .reason = "victim: Failed to retrieve config: SSL certificate problem",
         .verdict = fetch_verdict,
         .whole_host = true},
        {.name = "IsMissingFromDns",
         .apply = [](auto &sim) { sim.set_unresolved({victim_host}); },
         .reason = "victim: Failed to retrieve config: Could not resolve host",
         .verdict = fetch_verdict,
         .whole_host = true},
        {.name = "SendsABodyOf50MB",
         .apply =
             [](auto &sim) {
                 sim.put_document("callharbor", victim().keycode, document_of_50_mb());
             },
         .reason = "victim: Failed to retrieve config: answer larger than 1048576 bytes",
         .verdict = fetch_verdict},
        {.name = "SendsJsonNested10000Deep",
         .apply =
             [](auto &sim) {
                 sim.put_document("callharbor", victim().keycode, deeply_nested_document(10000));
             },
         .reason = "Error 'maximum parsing depth reached",
         .verdict = fetch_verdict},
        {.name = "SendsEveryMemberOfTheWrongType",
         .apply =
             [](auto &sim) {
                 sim.put_document("callharbor", victim().keycode,
                                  pbxtest::data_file("documents/wrong-types-everywhere.json"));
             },
         .reason = "using keycode '****0001': Possible invalid keycode",
         .verdict = document_verdict},
        {.name = "SendsEveryMemberButTheStatusOfTheWrongType",
         .apply =
             [](auto &sim) {
                 sim.put_document("callharbor", victim().keycode,
                                  pbxtest::data_file("documents/wrong-types-but-status.json"));
             },
         .reason = "Unable to retrieve 'asterisk_settings.peer.settings' from Vantora config.  "
                   "Not an array.",
         .verdict = document_verdict},
    };
}

enum class Phase { at_load, at_reload };

struct Case {
    Fault fault;
    Phase phase;
};

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.fault.name << (c.phase == Phase::at_load ? " at load" : " at reload");
}

std::vector<Case> cases()
{
    std::vector<Case> list;
    for (const Fault &fault : faults()) {
        list.push_back({.fault = fault, .phase = Phase::at_load});
        list.push_back({.fault = fault, .phase = Phase::at_reload});
    }
    return list;
}

class FaultMatrix : public pbxtest::ModuleTest, public ::testing::WithParamInterface<Case>
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ModuleTest::SetUp());
        serve(fixture());
        write_trunks(fixture());
    }

    /*! The provider behaves again: every document served, no fault, every name trusted. */
    void heal()
    {
        sim.reset();
        serve(fixture());
    }

    /*! Error lines that contain \a text. */
    size_t errors_with(const std::string &text)
    {
        size_t count = 0;
        for (const std::string &line : error_lines()) {
            count += line.find(text) != std::string::npos;
        }
        return count;
    }

    void expect_log_says_why(const Fault &fault)
    {
        if (fault.builds) {
            EXPECT_THAT(error_lines(), IsEmpty());
            return;
        }
        EXPECT_EQ(errors_with(fault.reason), 1u) << "the reason, once";
        for (const char *trunk : {"victim", "neighbour", "elsewhere"}) {
            std::string verdict = fault.verdict;
            verdict.replace(verdict.find("%s"), 2, trunk);
            bool hit = trunk == std::string("victim") ||
                       (fault.whole_host && trunk == std::string("neighbour"));
            EXPECT_EQ(errors_with(verdict), hit ? 1u : 0u) << verdict;
        }
        for (const std::string &line : host.log_lines()) {
            EXPECT_THAT(line, Not(HasSubstr(victim().keycode))) << "the keycode stays masked";
        }
    }

    void expect_module_running()
    {
        EXPECT_EQ(host.use_count(module_name), 1) << "still loaded and attached";
        EXPECT_THAT(host.command("pjsip show vantora trunks"), HasSubstr("Trunk: victim"));
    }
};

TEST_P(FaultMatrix, CostsOnlyTheTrunksItMeets)
{
    const Case &c = GetParam();
    const Fault &fault = c.fault;
    Snapshot built;
    if (c.phase == Phase::at_reload) {
        ASSERT_TRUE(start());
        built = pbxtest::snapshot_store();
        ASSERT_FALSE(trunk_keys(built, "victim").empty());
    }
    host.clear_log();
    fault.apply(sim);
    if (c.phase == Phase::at_load) {
        ASSERT_TRUE(start());
    } else {
        ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    }
    Snapshot after = pbxtest::snapshot_store();

    expect_module_running();
    expect_log_says_why(fault);

    heal();
    host.clear_log();
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    Snapshot healed = pbxtest::snapshot_store();
    EXPECT_THAT(error_lines(), IsEmpty());
    ASSERT_FALSE(trunk_keys(healed, "victim").empty()) << "built once it behaves";

    EXPECT_EQ(trunk_part(after, "elsewhere"), trunk_part(healed, "elsewhere"))
        << "the other provider's trunk is built";
    const bool neighbour_hit = fault.whole_host && !fault.builds;
    const bool victim_hit = !fault.builds;
    for (const auto &[trunk, hit] : {std::pair<std::string, bool>{"victim", victim_hit},
                                     std::pair<std::string, bool>{"neighbour", neighbour_hit}}) {
        SCOPED_TRACE(trunk);
        if (!hit) {
            EXPECT_EQ(trunk_part(after, trunk), trunk_part(healed, trunk));
        } else if (c.phase == Phase::at_load || fault.refused) {
            EXPECT_THAT(trunk_keys(after, trunk), IsEmpty());
        } else {
            EXPECT_EQ(trunk_part(after, trunk), trunk_part(built, trunk))
                << "the objects built earlier stay as they were";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Provisioning, FaultMatrix, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.fault.name) +
                                    (info.param.phase == Phase::at_load ? "AtLoad" : "AtReload");
                         });

} // namespace
