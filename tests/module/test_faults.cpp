/*
 * The fault matrix: one provider misbehaving in each of the ways a provisioning server can, at
 * module load and at module reload, with other trunks beside it. In every case the module keeps
 * running, the other trunks are built, a trunk whose reload failed keeps the objects it had, the
 * log says why, and once the provider behaves again a reload builds the trunk.
 */
#include "asterisk.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "reliability.h"
#include "simulator_client.h"
#include "test_host.h"

namespace
{

using pbxtest::FaultRule;
using reliability::module_name;
using reliability::Snapshot;
using reliability::Trunk;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const char victim_host[] = "provision.callharbor.example";

/* A 50 MB answer may cost this many times its size at its peak: the growing response text and
 * the parser's token buffer double as they fill. AddressSanitizer keeps freed blocks in
 * quarantine for a while, and so holds about twice as much. */
#if defined(__SANITIZE_ADDRESS__)
constexpr long peak_multiple = 12;
#else
constexpr long peak_multiple = 6;
#endif

/* The trunk that meets the fault, a second trunk of the same provider, and one of the other. */
Trunk victim()
{
    Trunk trunk;
    trunk.name = "victim";
    trunk.keycode = "chFaultVictimKeycode0001";
    trunk.sip_username = "victim-user";
    trunk.sip_password = "victim-sip-password";
    trunk.dids = {"5552000001"};
    trunk.sms_user = "victim-sms";
    trunk.sms_password = "victim-sms-password";
    /* Two attempts, so that every fault also meets the retry; the time-out short enough that a
     * stall is cheap, long enough for a 50 MB answer on a loaded machine under the sanitizers. */
    trunk.timeout_ms = 2500;
    trunk.retries = 1;
    return trunk;
}

Trunk neighbour()
{
    Trunk trunk;
    trunk.name = "neighbour";
    trunk.keycode = "chFaultNeighbourKeycode2";
    trunk.sip_username = "neighbour-user";
    trunk.sip_password = "neighbour-sip-password";
    trunk.dids = {"5552000002"};
    trunk.sms_user = "neighbour-sms";
    trunk.sms_password = "neighbour-sms-password";
    return trunk;
}

Trunk other_provider()
{
    Trunk trunk;
    trunk.name = "elsewhere";
    trunk.provider = "nx";
    trunk.keycode = "nxFaultElsewhereKeycode3";
    trunk.sip_username = "elsewhere-user";
    trunk.sip_password = "elsewhere-sip-password";
    trunk.dids = {"5552000003"};
    trunk.sms_user = "elsewhere-sms";
    trunk.sms_password = "elsewhere-sms-password";
    return trunk;
}

std::vector<Trunk> fixture()
{
    return {victim(), neighbour(), other_provider()};
}

/*! A JSON text nested \a depth arrays deep inside an otherwise complete document. */
std::string deeply_nested_document(size_t depth)
{
    std::string document = reliability::document(victim());
    return document.substr(0, document.size() - 1) + ", \"deep\": " + std::string(depth, '[') +
           std::string(depth, ']') + "}";
}

/*! The victim's document with a member of 50 MB that the module does not read. */
std::string document_of_50_mb()
{
    std::string document = reliability::document(victim());
    return document.substr(0, document.size() - 1) + ", \"padding\": \"" +
           std::string(50u << 20, 'p') + "\"}";
}

const char wrong_types_everywhere[] =
    R"({"query_status": 200, "sip_info": "victim-user:victim-sip-password",)"
    R"( "gateways": ["sip1.callharbor.example"], "codecs": "G.711.U",)"
    R"( "asterisk_settings": [], "dids": 5552000001, "sms_info": true})";

const char wrong_types_but_status[] =
    R"({"query_status": "SUCCESS", "sip_info": ["victim-user", "victim-sip-password"],)"
    R"( "gateways": {"1": 1, "2": null}, "codecs": {"codec": "G.711.U"},)"
    R"( "asterisk_settings": {"peer": {"settings": {"type": "peer"}}},)"
    R"( "dids": {"number": 5552000001}, "sms_info": "victim-sms"})";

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
};

FaultRule victim_rule(const char *kind)
{
    FaultRule rule;
    rule.fault = kind;
    rule.keycode = victim().keycode;
    return rule;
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
        {"Refuses", [](auto &sim) { sim.add_fault(victim_rule("refuse")); },
         "victim: Failed to retrieve config: Empty reply from server", fetch_verdict},
        {"ResetsMidBody", [](auto &sim) { sim.add_fault(victim_rule("reset")); },
         "victim: Failed to retrieve config: ", fetch_verdict},
        {"StallsPastTheTimeOut",
         [](auto &sim) {
             FaultRule rule = victim_rule("delay");
             rule.delay_ms = 6000;
             sim.add_fault(rule);
         },
         "victim: Failed to retrieve config: Operation timed out after", fetch_verdict},
        {"Answers404Html", [](auto &sim) { sim.add_fault(html_answer(404)); },
         "victim: Failed to retrieve config: HTTP 404 from provision.callharbor.example "
         "(unknown keycode?)",
         fetch_verdict},
        {"Answers500Html", [](auto &sim) { sim.add_fault(html_answer(500)); },
         "victim: Failed to retrieve config: HTTP 500 ('", fetch_verdict},
        {"SendsAnUntrustedCertificate", [](auto &sim) { sim.set_untrusted({victim_host}); },
         "victim: Failed to retrieve config: SSL certificate problem", fetch_verdict, true},
        {"IsMissingFromDns", [](auto &sim) { sim.set_unresolved({victim_host}); },
         "victim: Failed to retrieve config: Could not resolve host", fetch_verdict, true},
        {"SendsABodyOf50MB",
         [](auto &sim) { sim.put_document("callharbor", victim().keycode, document_of_50_mb()); },
         "victim: Failed to retrieve config: answer larger than 1048576 bytes", fetch_verdict},
        {"SendsJsonNested10000Deep",
         [](auto &sim) {
             sim.put_document("callharbor", victim().keycode, deeply_nested_document(10000));
         },
         "Error 'maximum parsing depth reached", fetch_verdict},
        {"SendsEveryMemberOfTheWrongType",
         [](auto &sim) {
             sim.put_document("callharbor", victim().keycode, wrong_types_everywhere);
         },
         "using keycode '****0001': Possible invalid keycode", document_verdict},
        {"SendsEveryMemberButTheStatusOfTheWrongType",
         [](auto &sim) {
             sim.put_document("callharbor", victim().keycode, wrong_types_but_status);
         },
         "Unable to retrieve 'asterisk_settings.peer.settings' from Vantora config.  Not an "
         "array.",
         document_verdict},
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
        list.push_back({fault, Phase::at_load});
        list.push_back({fault, Phase::at_reload});
    }
    return list;
}

/*! A line "NAME:  N kB" of /proc/self/status, in bytes; -1 when it cannot be read. */
long status_bytes(const char *name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name, 0) == 0 && line[strlen(name)] == ':') {
            return std::atol(line.c_str() + strlen(name) + 1) * 1024L;
        }
    }
    return -1;
}

/*! Starts measuring the peak of resident memory from now. \return resident memory now. */
long restart_peak_resident()
{
    std::ofstream("/proc/self/clear_refs") << "5"; /* resets the high-water mark */
    return status_bytes("VmRSS");
}

class FaultMatrix : public ::testing::TestWithParam<Case>
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.available()) << "run inside tools/sandbox";
        sim.reset();
        serve_fixture();
        host.write_file("pjsip.conf", "");
        host.write_file("vantora.conf", reliability::vantora_conf(fixture()));
    }

    void serve_fixture()
    {
        for (const Trunk &trunk : fixture()) {
            sim.put_document(trunk.provider, trunk.keycode, reliability::document(trunk));
        }
    }

    /*! The provider behaves again: every document served, no fault, every name trusted. */
    void heal()
    {
        sim.reset();
        serve_fixture();
    }

    void start()
    {
        pbxtest::HostOptions options;
        options.modules = {"res_pjsip", module_name};
        ASSERT_TRUE(host.start(options));
    }

    /*! Error lines that contain \a text. */
    size_t errors_with(const std::string &text)
    {
        size_t count = 0;
        for (const std::string &line : reliability::error_lines(host)) {
            count += line.find(text) != std::string::npos;
        }
        return count;
    }

    void expect_log_says_why(const Fault &fault)
    {
        if (fault.builds) {
            EXPECT_THAT(reliability::error_lines(host), IsEmpty());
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

    pbxtest::SimulatorClient sim;
    pbxtest::TestHost host;
};

TEST_P(FaultMatrix, CostsOnlyTheTrunksItMeets)
{
    const Case &c = GetParam();
    const Fault &fault = c.fault;
    Snapshot built;
    if (c.phase == Phase::at_reload) {
        start();
        built = reliability::snapshot_store();
        ASSERT_FALSE(reliability::trunk_keys(built, "victim").empty());
    }
    host.clear_log();
    fault.apply(sim);
    const long resident_before = restart_peak_resident();
    if (c.phase == Phase::at_load) {
        start();
    } else {
        ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    }
    const long peak_growth = status_bytes("VmHWM") - resident_before;
    Snapshot after = reliability::snapshot_store();

    expect_module_running();
    expect_log_says_why(fault);
    if (fault.builds) {
        /* Kept whole: 50 MB read, parsed and let go, within a small multiple of its size. */
        RecordProperty("peak_growth_bytes", std::to_string(peak_growth));
        EXPECT_LT(peak_growth, peak_multiple * (50L << 20))
            << "peak resident memory grew by " << peak_growth;
    }

    heal();
    host.clear_log();
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    Snapshot healed = reliability::snapshot_store();
    EXPECT_THAT(reliability::error_lines(host), IsEmpty());
    ASSERT_FALSE(reliability::trunk_keys(healed, "victim").empty()) << "built once it behaves";

    EXPECT_EQ(reliability::trunk_part(after, "elsewhere"),
              reliability::trunk_part(healed, "elsewhere"))
        << "the other provider's trunk is built";
    const bool neighbour_hit = fault.whole_host && !fault.builds;
    const bool victim_hit = !fault.builds;
    for (const auto &[trunk, hit] : {std::pair<std::string, bool>{"victim", victim_hit},
                                     std::pair<std::string, bool>{"neighbour", neighbour_hit}}) {
        SCOPED_TRACE(trunk);
        if (!hit) {
            EXPECT_EQ(reliability::trunk_part(after, trunk),
                      reliability::trunk_part(healed, trunk));
        } else if (c.phase == Phase::at_load) {
            EXPECT_THAT(reliability::trunk_keys(after, trunk), IsEmpty());
        } else {
            EXPECT_EQ(reliability::trunk_part(after, trunk), reliability::trunk_part(built, trunk))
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
