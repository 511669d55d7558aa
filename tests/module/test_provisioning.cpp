/*
 * The trunk-definitions file and the provisioning fetch: which sections are accepted, what the
 * providers receive, retries and their waits, answers by status and body, and what the log shows
 * of keycodes and credentials.
 */
#include "asterisk.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "simulator_client.h"
#include "test_host.h"
#include "module_support.h"
#include "store_queries.h"

extern "C" {
#include "asterisk/astobj2.h"
#include "pbx/host.h"
#include "asterisk/sorcery.h"
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using pbxtest::object_field;

namespace
{

using pbxtest::count_logged;
using pbxtest::trunk_section;

const char module_name[] = "res_pjsip_config_vantora";
const char provisioning_path[] = "/callharbor/2/full/";

bool has_endpoint(const std::string &id)
{
    return !object_field("endpoint", id, "@vantora").empty();
}

/*! A provisioning document of \a provider whose SIP user is \a user. */
std::string document(const std::string &provider, const std::string &user = "")
{
    std::string text = pbxtest::SimulatorClient::sample(provider).document;
    if (!user.empty()) {
        std::string sample_user = provider == "nx" ? "nx_trunk_8812" : "ch_trunk_4407";
        text.replace(text.find(sample_user), sample_user.size(), user);
    }
    return text;
}

std::string repeat(char c, size_t count)
{
    return std::string(count, c);
}

class ProvisioningTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.available()) << "module tests run inside tools/sandbox";
        sim.reset();
        host.write_file("pjsip.conf", "");
    }

    void start(const std::string &conf, int debug_level = 1)
    {
        host.write_file("vantora.conf", conf);
        pbxtest::HostOptions options;
        options.modules = {"res_pjsip", module_name};
        options.debug_level = debug_level;
        ASSERT_TRUE(host.start(options));
    }

    /*! The error pair of the trunk-definitions pass for \a message: error line and debug copy. */
    void expect_error_pair(const std::string &message, size_t count = 1)
    {
        EXPECT_EQ(count_logged(host, "ERROR", " " + message), count) << message;
        EXPECT_EQ(count_logged(host, "DEBUG", "  " + message), count) << message;
    }

    std::vector<pbxtest::JournalEntry> fetches(const std::string &keycode)
    {
        return sim.journal({{"service", "provisioning"}, {"keycode", keycode}});
    }

    pbxtest::TestHost host;
    pbxtest::SimulatorClient sim;
};

struct SectionCase {
    const char *name;
    std::string keys;
    const char *error;
};

TEST_F(ProvisioningTest, FaultySectionsAreReportedOnceAndCostNoFetch)
{
    const SectionCase cases[] = {
        {"no_keycode", "provider = callharbor\n",
         "Vantora object 'no_keycode' doesn't have a 'keycode'"},
        {"no_provider", "keycode = K1\n", "Vantora object 'no_provider' doesn't have a 'provider'"},
        {"bad_timeout", "provider = callharbor\nkeycode = K2\nconfig_timeout_ms = soon\n",
         "Invalid value 'soon' for 'config_timeout_ms' in Vantora config '[bad_timeout]'"},
        {"bad_retries", "provider = other\nkeycode = K3\nconfig_retries = many\n",
         "Invalid value 'many' for 'config_retries' in Vantora config '[bad_retries]'"},
        {"bad_wait", "provider = nx\nkeycode = K4\nconfig_retry_wait_ms = 10x\n",
         "Invalid value '10x' for 'config_retry_wait_ms' in Vantora config '[bad_wait]'"},
        {"capitals", "provider = NX\nkeycode = K5\n",
         "Vantora object 'capitals' has an unknown provider 'NX'"},
        {"empty_keycode", "provider = nx\nkeycode =\n",
         "Could not retreive configuration for Vantora object 'empty_keycode' using keycode "
         "'****'"},
        {"long_keycode", "provider = nx\nkeycode = " + repeat('k', 61) + "wxyz\n",
         "Could not retreive configuration for Vantora object 'long_keycode' using keycode "
         "'****wxyz'"},
    };
    pbxtest::SampleTrunk good = pbxtest::SimulatorClient::sample("callharbor");
    std::string conf = trunk_section("good", "callharbor", good.keycode);
    for (const SectionCase &c : cases) {
        conf += std::string("[") + c.name + "]\ntype = vantora\n" + c.keys;
    }
    start(conf);

    for (const SectionCase &c : cases) {
        SCOPED_TRACE(c.name);
        expect_error_pair(c.error);
        EXPECT_FALSE(has_endpoint(c.name));
    }
    EXPECT_EQ(host.log_count("has an unknown provider 'other'"), 0u)
        << "only the first fault of a section is reported";
    EXPECT_EQ(host.log_count("ERROR["), std::size(cases));
    std::vector<pbxtest::JournalEntry> requests = sim.journal({{"service", "provisioning"}});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].keycode, good.keycode);
    EXPECT_TRUE(has_endpoint("good"));
}

TEST_F(ProvisioningTest, RequestIsOneGetOfTheKeycodeOnEachProvidersHost)
{
    const std::string keycode = repeat('A', 64); /* the longest keycode a provider issues */
    sim.put_document("callharbor", keycode, document("callharbor"));
    sim.put_document("nx", keycode, document("nx"));
    start(trunk_section("north", "callharbor", keycode) + "config_timeout_ms =\n" +
          trunk_section("south", "nx", keycode));

    std::vector<pbxtest::JournalEntry> requests = sim.journal({{"service", "provisioning"}});
    ASSERT_EQ(requests.size(), 2u);
    /* The two fetches run at once: they arrive in either order. */
    std::sort(requests.begin(), requests.end(),
              [](const auto &a, const auto &b) { return a.host < b.host; });
    EXPECT_EQ(requests[0].host, "provision.callharbor.example");
    EXPECT_EQ(requests[1].host, "provision.nx.example");
    for (const pbxtest::JournalEntry &request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.raw_path, provisioning_path + keycode);
        EXPECT_EQ(request.header("User-Agent"), "asterisk-vantora-config/1.0");
        EXPECT_EQ(request.query, "");
    }
    for (const char *name : {"north", "south"}) {
        EXPECT_EQ(count_logged(host, "NOTICE", std::string(name) + ": Retrieving Vantora config"),
                  1u);
        EXPECT_EQ(count_logged(host, "NOTICE", std::string(name) + ": Received Vantora config"),
                  1u);
        EXPECT_TRUE(has_endpoint(name));
    }
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

struct RetryCase {
    const char *name;
    int retries;
    int wait_ms;
    int failures; /*!< refused attempts before the answer (-1: every one) */
    int delay_ms; /*!< how long the simulator holds each refused attempt */
    size_t attempts;
    std::vector<int> retries_left; /*!< the counts of the warnings, in order */
    double min_gap_s;              /*!< least time between the starts of two attempts */
};

TEST_F(ProvisioningTest, RetriesFollowTheTrunkSettings)
{
    const RetryCase cases[] = {
        {"no_retries", 0, 0, -1, 0, 1, {}, 0},
        {"three_retries", 3, 0, -1, 0, 4, {3, 2, 1}, 0},
        {"negative_retries", -2, 0, -1, 0, 1, {}, 0},
        /* The wait starts after the failed attempt: 300 ms held plus 250 ms of wait. */
        {"second_attempt_answers", 2, 250, 1, 300, 2, {2}, 0.549},
    };
    std::string conf;
    for (const RetryCase &c : cases) {
        std::string keycode = std::string("retry-") + c.name;
        sim.put_document("callharbor", keycode, document("callharbor"));
        pbxtest::FaultRule rule;
        rule.fault = "refuse";
        rule.keycode = keycode;
        if (c.failures >= 0) {
            rule.first = c.failures;
        }
        if (c.delay_ms) {
            rule.delay_ms = c.delay_ms;
        }
        sim.add_fault(rule);
        conf += trunk_section(c.name, "callharbor", keycode,
                              "config_retries = " + std::to_string(c.retries) +
                                  "\nconfig_retry_wait_ms = " + std::to_string(c.wait_ms) + "\n");
    }
    start(conf, 2);

    for (const RetryCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<pbxtest::JournalEntry> attempts = fetches(std::string("retry-") + c.name);
        EXPECT_EQ(attempts.size(), c.attempts);
        std::vector<int> retries_left;
        std::string warning = std::string(c.name) + ": Failed to retrieve config:  ";
        for (const std::string &line : host.log_lines_containing(warning)) {
            EXPECT_THAT(line, HasSubstr(" WARNING["));
            size_t count = line.find(" retries left");
            size_t start = line.rfind("  ", count) + 2;
            retries_left.push_back(std::stoi(line.substr(start, count - start)));
            EXPECT_THAT(line, HasSubstr("Retrying in " + std::to_string(c.wait_ms) + "ms."));
        }
        EXPECT_EQ(retries_left, c.retries_left);
        for (size_t i = 1; i < attempts.size(); ++i) {
            EXPECT_GE(attempts[i].time - attempts[i - 1].time, c.min_gap_s);
        }
        bool answered = c.failures >= 0;
        EXPECT_EQ(host.log_count(std::string(c.name) + ": Failed to retrieve config: ") -
                      retries_left.size(),
                  answered ? 0u : 2u)
            << "the error pair after the last attempt";
        EXPECT_EQ(count_logged(host, "NOTICE", std::string(c.name) + ": Received Vantora config"),
                  answered ? 1u : 0u);
        EXPECT_EQ(has_endpoint(c.name), answered);
    }
}

struct AnswerCase {
    const char *name;
    pbxtest::FaultRule rule; /*!< keycode filled in per case */
    const char *extra_keys;
    bool provisioned;
    const char *logged; /*!< a text that one error line holds, or null */
};

TEST_F(ProvisioningTest, AnswersAreJudgedByTheirBodyAlone)
{
    std::string doc = document("callharbor");
    pbxtest::FaultRule not_found;
    not_found.fault = "none"; /* the simulator's own 404 page: no document stored */
    pbxtest::FaultRule server_error;
    server_error.fault = "status";
    server_error.status = 500;
    server_error.body = doc;
    pbxtest::FaultRule empty;
    empty.fault = "status";
    empty.status = 200;
    empty.body = "";
    pbxtest::FaultRule trailing;
    trailing.fault = "trailing";
    pbxtest::FaultRule broken_then_whole;
    broken_then_whole.fault = "reset";
    broken_then_whole.first = 1;
    broken_then_whole.bytes = 40;
    pbxtest::FaultRule stalled;
    stalled.fault = "delay";
    stalled.delay_ms = 2000;
    const AnswerCase cases[] = {
        {"not_found", not_found, "", false, "Error '"},
        {"server_error_with_document", server_error, "", true, nullptr},
        {"empty_body", empty, "", false, "Error '"},
        {"trailing_blanks", trailing, "", true, nullptr},
        {"broken_then_whole", broken_then_whole, "config_retries = 1\n", true, nullptr},
        {"stalled", stalled, "config_timeout_ms = 300\nconfig_retries = 0\n", false,
         "stalled: Failed to retrieve config: "},
    };
    std::string conf;
    for (const AnswerCase &c : cases) {
        std::string keycode = std::string("answer-") + c.name;
        if (std::string(c.name) != "not_found") {
            sim.put_document("callharbor", keycode, doc);
        }
        pbxtest::FaultRule rule = c.rule;
        rule.keycode = keycode;
        sim.add_fault(rule);
        conf += trunk_section(c.name, "callharbor", keycode, c.extra_keys);
    }
    start(conf);

    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(has_endpoint(c.name), c.provisioned);
        std::string refused =
            std::string("Could not retreive configuration for Vantora object '") + c.name + "'";
        EXPECT_EQ(host.log_count(refused), c.provisioned ? 0u : 2u);
        if (c.logged) {
            EXPECT_FALSE(host.log_lines_containing(c.logged).empty());
        }
    }
    size_t other_errors = 0;
    for (const std::string &line : host.log_lines_containing(" ERROR[")) {
        other_errors += line.find("Could not retreive") == std::string::npos;
    }
    EXPECT_EQ(other_errors, 3u) << "two parse errors and one failed transfer";
    EXPECT_EQ(object_field("auth", "trailing_blanks-oauth", "username"), "ch_trunk_4407");
}

TEST_F(ProvisioningTest, UntrustedCertificateFailsTheTrunk)
{
    pbxtest::SampleTrunk sample = pbxtest::SimulatorClient::sample("nx");
    sim.set_untrusted({"provision.nx.example"});
    start(trunk_section("trunk1", "nx", sample.keycode, "config_retries = 0\n"));

    EXPECT_FALSE(has_endpoint("trunk1"));
    EXPECT_TRUE(fetches(sample.keycode).empty()) << "no request passes the handshake";
    expect_error_pair("Could not retreive configuration for Vantora object 'trunk1' using "
                      "keycode '" +
                      std::string("****") + sample.keycode.substr(sample.keycode.size() - 4) + "'");
}

TEST_F(ProvisioningTest, LaterSectionOfTheSameNameReplacesTheRecord)
{
    sim.put_document("callharbor", "first-keycode", document("callharbor", "first_user"));
    sim.put_document("callharbor", "second-keycode", document("callharbor", "second_user"));
    start(trunk_section("twice", "callharbor", "first-keycode") +
          trunk_section("twice", "callharbor", "second-keycode"));

    EXPECT_EQ(sim.journal({{"service", "provisioning"}}).size(), 2u);
    EXPECT_EQ(object_field("auth", "twice-oauth", "username"), "second_user");
}

TEST_F(ProvisioningTest, FailedRefetchKeepsTheTrunksObjects)
{
    pbxtest::SampleTrunk sample = pbxtest::SimulatorClient::sample("callharbor");
    start(trunk_section("trunk1", "callharbor", sample.keycode, "config_retries = 0\n"));
    ASSERT_TRUE(has_endpoint("trunk1"));

    pbxtest::FaultRule refuse;
    refuse.fault = "refuse";
    sim.add_fault(refuse);
    EXPECT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(fetches(sample.keycode).size(), 2u);
    EXPECT_TRUE(has_endpoint("trunk1"));
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "password"), "Xq7rT2mK9pLwZ4");
}

TEST_F(ProvisioningTest, LogNeverShowsKeycodesOrCredentials)
{
    const std::string keycode = "masked-keycode-7f3a9c";
    const std::string secrets[] = {"Pw-sip-91c2d", "Pw-sms-4e8b1", "Tok-0a9b8c7d6e", "Sec-1122",
                                   "pw"};
    std::string doc = document("callharbor");
    doc.replace(doc.find("Xq7rT2mK9pLwZ4"), 14, secrets[0]);
    doc.replace(doc.find("Sm5Kd8Qw2EzR"), 12, secrets[1]);
    doc.insert(doc.rfind('}'), ",\n  \"extra\": {\"Api_Token\": \"" + secrets[2] +
                                   "\", \"deep\": [{\"client_SECRET\": \"" + secrets[3] +
                                   "\"}], \"echo\": \"" + keycode + "\", \"pin_password\": \"" +
                                   secrets[4] + "\"}\n");
    sim.put_document("callharbor", keycode, doc);
    /* Trunk2's fetch runs beside trunk1's: a keycode of its own keeps the faults on trunk1. */
    const std::string keycode2 = "masked-keycode-2e6b1d";
    std::string doc2 = doc;
    doc2.replace(doc2.find(keycode), keycode.size(), keycode2);
    sim.put_document("callharbor", keycode2, doc2);
    /* A failed attempt whose page echoes the keycode, then the document. */
    pbxtest::FaultRule echo;
    echo.fault = "status";
    echo.status = 404;
    echo.body = "<html><p>No configuration for " + keycode + "</p></html>";
    echo.first = 1;
    echo.keycode = keycode;
    sim.add_fault(echo);
    pbxtest::FaultRule refuse;
    refuse.fault = "refuse";
    refuse.first = 1;
    refuse.keycode = keycode;
    sim.add_fault(refuse);
    start(trunk_section("trunk1", "callharbor", keycode,
                        "config_retries = 1\nconfig_retry_wait_ms = 0\n") +
              trunk_section("trunk2", "callharbor", keycode2, "config_retries = 0\n"),
          10);
    EXPECT_FALSE(has_endpoint("trunk1")) << "refused, then an error page";
    EXPECT_TRUE(has_endpoint("trunk2"));
    EXPECT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);

    EXPECT_EQ(fetches(keycode).size() + fetches(keycode2).size(), 5u);
    EXPECT_TRUE(has_endpoint("trunk1"));
    std::vector<std::string> lines = host.log_lines();
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find(keycode), std::string::npos) << line;
        EXPECT_EQ(line.find(keycode2), std::string::npos) << line;
        for (const std::string &secret : secrets) {
            if (secret.size() > 2) {
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
            } else {
                EXPECT_EQ(line.find("\"" + secret + "\""), std::string::npos) << line;
            }
        }
    }
    std::vector<std::string> copies = host.log_lines_containing("Received Vantora config: {");
    ASSERT_FALSE(copies.empty());
    EXPECT_THAT(copies[0], HasSubstr("\"****1c2d\""));
    EXPECT_THAT(copies[0], HasSubstr("\"****\"")) << "a short secret is masked whole";
    EXPECT_THAT(copies[0], HasSubstr("ch_trunk_4407")) << "what is no credential stays";
    EXPECT_FALSE(host.log_lines_containing("('https://provision.callharbor.example/callharbor/2/"
                                           "full/****3a9c')")
                     .empty());
}

} // namespace
