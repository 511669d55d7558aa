/* SPDX-License-Identifier: GPL-2.0-only */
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

#include "store_queries.h"
#include "module_test.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using pbxtest::Document;
using pbxtest::FaultRule;
using pbxtest::module_name;
using pbxtest::object_field;
using pbxtest::sample_trunk;
using pbxtest::TestTrunk;

namespace
{

// The request path up to the keycode. A fetch for keycode K1 is expected at /callharbor/2/full/K1,
// and the same prefix is expected on the nx host.
const char provisioning_path[] = "/callharbor/2/full/";

// Reads the "@vantora" field of endpoint id and takes an empty answer to mean that the trunk was
// not provisioned. An endpoint that exists without that field would therefore count as absent.
bool has_endpoint(const std::string &id)
{
    return !object_field("endpoint", id, "@vantora").empty();
}

/*! Trunk \a name of \a provider on \a keycode; \a keys are further lines of its section. */
TestTrunk trunk(const std::string &name, const std::string &provider, const std::string &keycode,
                const std::string &keys = "")
{
    return TestTrunk{.name = name, .provider = provider, .keycode = keycode, .extra = keys};
}

std::string repeat(char c, size_t count)
{
    // The parentheses matter: braces would choose the initializer-list constructor and take the
    // count for a character.
    return std::string(count, c);
}

class ProvisioningTest : public pbxtest::ModuleTest
{
  protected:
    // Must return void because ASSERT_TRUE leaves the function with a bare return. A failed start
    // ends this helper, not the calling test, whose later checks still run. Faults and documents
    // have to be in the simulator before this call, since the fetches begin with it.
    void start(const std::string &conf, int debug_level = 1)
    {
        ASSERT_TRUE(start_with(conf, {.debug_level = debug_level}));
    }

    /*! The error pair of the trunk-definitions pass for \a message: error line and debug copy. */
    void expect_error_pair(const std::string &message, size_t count = 1)
    {
        // The two texts differ in their leading blanks, one before the error and two before its
        // debug copy, so both spacings are part of what is checked.
        EXPECT_EQ(count_logged("ERROR", " " + message), count) << message;
        EXPECT_EQ(count_logged("DEBUG", "  " + message), count) << message;
    }
};

// One faulty section. The name serves as section name, as trace label and as the id under which no
// endpoint may exist.
struct SectionCase {
    const char *name;
    std::string keys; /*!< the section's lines after its type */
    const char *error;
};

TEST_F(ProvisioningTest, FaultySectionsAreReportedOnceAndCostNoFetch)
{
    const SectionCase cases[] = {
        {.name = "no_keycode",
         .keys = "provider = callharbor\n",
         .error = "Vantora object 'no_keycode' doesn't have a 'keycode'"},
        {.name = "no_provider",
         .keys = "keycode = K1\n",
         .error = "Vantora object 'no_provider' doesn't have a 'provider'"},
        {.name = "bad_timeout",
         .keys = "provider = callharbor\nkeycode = K2\nconfig_timeout_ms = soon\n",
         .error = "Invalid value 'soon' for 'config_timeout_ms' in Vantora config '[bad_timeout]'"},
        {.name = "bad_retries",
         .keys = "provider = other\nkeycode = K3\nconfig_retries = many\n",
         .error = "Invalid value 'many' for 'config_retries' in Vantora config '[bad_retries]'"},
        {.name = "bad_wait",
         .keys = "provider = nx\nkeycode = K4\nconfig_retry_wait_ms = 10x\n",
         .error = "Invalid value '10x' for 'config_retry_wait_ms' in Vantora config '[bad_wait]'"},
        {.name = "capitals",
         .keys = "provider = NX\nkeycode = K5\n",
         .error = "Vantora object 'capitals' has an unknown provider 'NX'"},
        {.name = "empty_keycode",
         .keys = "provider = nx\nkeycode =\n",
         .error = "Trunk 'empty_keycode' at line 40 of vantora.conf: the keycode is empty"},
        {.name = "long_keycode",
         .keys = "provider = nx\nkeycode = " + repeat('k', 61) + "wxyz\n",
         .error = "Trunk 'long_keycode' at line 45 of vantora.conf: the keycode is 65 "
                  "characters, at most 64"},
    };
    const TestTrunk good = sample_trunk("good", "callharbor");
    std::string conf = good.section();
    for (const SectionCase &c : cases) {
        /* Provider and keycode, when there are, come from the case's own lines. */
        conf += trunk(c.name, "", "", c.keys).section();
    }
    start(conf);

    for (const SectionCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.error).rfind("Trunk '", 0) == 0) {
            EXPECT_EQ(count_logged("ERROR", c.error), 1u) << c.error; /* one line, no pair */
        } else {
            expect_error_pair(c.error);
        }
        EXPECT_FALSE(has_endpoint(c.name));
    }
    expect_error_pair("Vantora object 'bad_retries' has an unknown provider 'other'");
    /* Every fault of a section is reported (bad_retries has two), each with a second line that
     * names its line, but the keycode's, whose one line does. */
    EXPECT_EQ(host.log_count("ERROR["), 16u);
    std::vector<pbxtest::JournalEntry> requests = sim.journal({{"service", "provisioning"}});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].keycode, good.keycode);
    EXPECT_TRUE(has_endpoint("good"));
}

TEST_F(ProvisioningTest, RequestIsOneGetOfTheKeycodeOnEachProvidersHost)
{
    // Both trunks use this same keycode, so the host is what tells their requests apart.
    const std::string keycode = repeat('A', 64); /* the longest keycode a provider issues */
    sim.put_document("callharbor", keycode, Document::sample("callharbor").text());
    sim.put_document("nx", keycode, Document::sample("nx").text());
    // The north trunk leaves config_timeout_ms empty. That has to pass as a valid setting, unlike
    // the word 'soon' in the test above: the last check allows no error line.
    start(trunk("north", "callharbor", keycode, "config_timeout_ms =\n").section() +
          trunk("south", "nx", keycode).section());

    std::vector<pbxtest::JournalEntry> requests = sim.journal({{"service", "provisioning"}});
    ASSERT_EQ(requests.size(), 2u);
    /* The two fetches run at once: they arrive in either order. */
    std::sort(requests.begin(), requests.end(),
              [](const auto &a, const auto &b) { return a.host < b.host; });
    EXPECT_EQ(requests[0].host, "provision.callharbor.example");
    EXPECT_EQ(requests[1].host, "provision.nx.example");
    for (const pbxtest::JournalEntry &request : requests) {
        EXPECT_EQ(request.method, "GET");
        // The raw path is compared whole, so anything added after the keycode fails here, while a
        // query string is ruled out separately below.
        EXPECT_EQ(request.raw_path, provisioning_path + keycode);
        EXPECT_EQ(request.header("User-Agent"), "asterisk-vantora-config/1.0");
        EXPECT_EQ(request.query, "");
    }
    for (const char *name : {"north", "south"}) {
        EXPECT_EQ(count_logged("NOTICE", std::string(name) + ": Retrieving Vantora config"), 1u);
        EXPECT_EQ(count_logged("NOTICE", std::string(name) + ": Received Vantora config"), 1u);
        EXPECT_TRUE(has_endpoint(name));
    }
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

// A marker for this table, not a value for the simulator: a case that carries it leaves the rule's
// first field unset, and the refusals then go on for as long as the trunk tries.
constexpr int every_attempt = -1;

// One trunk's retry settings and what should follow from them. With refusals throughout, attempts
// is retries + 1 and the warnings count down from retries to 1: 3 retries give 4 attempts and the
// counts 3, 2, 1. A negative number of retries behaves like 0, with one attempt and no warning.
struct RetryCase {
    const char *name;
    int retries = 0;
    int wait_ms = 0;
    int failures = every_attempt; /*!< refused attempts before the answer */
    int delay_ms = 0;             /*!< how long the simulator holds each refused attempt */
    size_t attempts = 1;
    std::vector<int> retries_left; /*!< the counts of the warnings, in order */
    double min_gap_s = 0;          /*!< least time between the starts of two attempts */
};

TEST_F(ProvisioningTest, RetriesFollowTheTrunkSettings)
{
    const RetryCase cases[] = {
        {.name = "no_retries"},
        {.name = "three_retries", .retries = 3, .attempts = 4, .retries_left = {3, 2, 1}},
        {.name = "negative_retries", .retries = -2},
        /* The wait starts after the failed attempt: 300 ms held plus 250 ms of wait. */
        {.name = "second_attempt_answers",
         .retries = 2,
         .wait_ms = 250,
         .failures = 1,
         .delay_ms = 300,
         .attempts = 2,
         .retries_left = {2},
         .min_gap_s = 0.549},
    };
    std::string conf;
    for (const RetryCase &c : cases) {
        // The keycode is built from the case name so that the fault rule and the journal query
        // touch this trunk alone, although the four trunks share a provider and run in one start.
        TestTrunk retried = trunk(c.name, "callharbor", std::string("retry-") + c.name);
        retried.retries = c.retries;
        retried.retry_wait_ms = c.wait_ms;
        // The document is stored even for trunks that are refused throughout, so a missing
        // endpoint can be put down to the refusals and not to an unknown keycode.
        sim.put_document("callharbor", retried.keycode, Document::sample("callharbor").text());
        FaultRule rule{.fault = "refuse", .keycode = retried.keycode};
        // A limited rule is spent after that many attempts, and the next attempt gets the stored
        // document.
        if (c.failures != every_attempt) {
            rule.first = c.failures;
        }
        if (c.delay_ms) {
            rule.delay_ms = c.delay_ms;
        }
        sim.add_fault(rule);
        conf += retried.section();
    }
    start(conf, 2);

    for (const RetryCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<pbxtest::JournalEntry> attempts = fetches(std::string("retry-") + c.name);
        EXPECT_EQ(attempts.size(), c.attempts);
        std::vector<int> retries_left;
        // The two blanks at the end are deliberate: they pick out the warnings between attempts
        // and leave out the final error, which has a single blank there.
        std::string warning = std::string(c.name) + ": Failed to retrieve config:  ";
        for (const std::string &line : host.log_lines_containing(warning)) {
            EXPECT_THAT(line, HasSubstr(" WARNING["));
            size_t count = line.find(" retries left");
            // The count stands between the last double blank and " retries left". Searching
            // backwards from that phrase skips double blanks earlier in the line, such as the one
            // after "config:". For "  3 retries left" start lands on the 3 and the substring is
            // one character long.
            size_t start = line.rfind("  ", count) + 2;
            retries_left.push_back(std::stoi(line.substr(start, count - start)));
            EXPECT_THAT(line, HasSubstr("Retrying in " + std::to_string(c.wait_ms) + "ms."));
        }
        EXPECT_EQ(retries_left, c.retries_left);
        for (size_t i = 1; i < attempts.size(); ++i) {
            // The limit of 0.549 s is the sum of 300 ms and 250 ms less 1 ms of tolerance. A wait
            // counted from the start of the failed attempt would be over within the 300 ms and
            // fall short of it.
            EXPECT_GE(attempts[i].time - attempts[i - 1].time, c.min_gap_s);
        }
        // Holds while a case with limited failures has retries enough to outlast them, as here
        // with 1 failure and 2 retries. A new case that runs out of retries first would need
        // another test than this.
        bool answered = c.failures != every_attempt;
        // The text with one blank also matches the warnings, which have two, so they are
        // subtracted. For three_retries that is 5 lines less 3 warnings, leaving the error and its
        // debug copy; for second_attempt_answers it is 1 less 1.
        EXPECT_EQ(host.log_count(std::string(c.name) + ": Failed to retrieve config: ") -
                      retries_left.size(),
                  answered ? 0u : 2u)
            << "the error pair after the last attempt";
        EXPECT_EQ(count_logged("NOTICE", std::string(c.name) + ": Received Vantora config"),
                  answered ? 1u : 0u);
        EXPECT_EQ(has_endpoint(c.name), answered);
    }
}

// One answer of the simulator and the outcome expected for its trunk. The defaults describe a
// stored document that still ends in a refusal, so a case that should succeed has to set
// provisioned.
struct AnswerCase {
    const char *name;
    FaultRule rule; /*!< keycode filled in per case */
    bool document_stored = true;
    const char *extra_keys = "";
    bool provisioned = false;
    const char *logged = nullptr; /*!< a text that one error line holds, or null */
};

TEST_F(ProvisioningTest, AnswersAreJudgedByTheirStatusAndBody)
{
    const std::string doc = Document::sample("callharbor").text();
    // The cases separate status from body. A valid document under status 500 is refused, and an
    // empty body under status 200 is too, while blanks after a whole document do no harm. The
    // broken transfer needs its one retry to succeed. The stalled answer is held for 2000 ms
    // against a timeout of 300 ms, and with no retries it ends after one attempt.
    const AnswerCase cases[] = {
        /* The simulator's own 404 page. */
        {.name = "not_found",
         .rule = {.fault = "none"},
         .document_stored = false,
         .logged = "not_found: Failed to retrieve config: HTTP 404 from "
                   "provision.callharbor.example (unknown keycode?)"},
        {.name = "server_error_with_document",
         .rule = {.fault = "status", .status = 500, .body = doc},
         .extra_keys = "config_retries = 0\n",
         .logged = "server_error_with_document: Failed to retrieve config: HTTP 500 ('"},
        {.name = "empty_body",
         .rule = {.fault = "status", .status = 200, .body = ""},
         .logged = "Error '"},
        {.name = "trailing_blanks", .rule = {.fault = "trailing"}, .provisioned = true},
        {.name = "broken_then_whole",
         .rule = {.fault = "reset", .first = 1, .bytes = 40},
         .extra_keys = "config_retries = 1\n",
         .provisioned = true},
        {.name = "stalled",
         .rule = {.fault = "delay", .delay_ms = 2000},
         .extra_keys = "config_timeout_ms = 300\nconfig_retries = 0\n",
         .logged = "stalled: Failed to retrieve config: "},
    };
    std::string conf;
    for (const AnswerCase &c : cases) {
        std::string keycode = std::string("answer-") + c.name;
        if (c.document_stored) {
            sim.put_document("callharbor", keycode, doc);
        }
        // The table is const, so the keycode goes into a copy. It ties the rule to this trunk; the
        // others are fetched in the same start.
        FaultRule rule = c.rule;
        rule.keycode = keycode;
        sim.add_fault(rule);
        conf += trunk(c.name, "callharbor", keycode, c.extra_keys).section();
    }
    start(conf);

    for (const AnswerCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(has_endpoint(c.name), c.provisioned);
        std::string refused =
            std::string("Could not retreive configuration for Vantora object '") + c.name + "'";
        // A refused trunk logs this text twice, as an error line and as its debug copy.
        EXPECT_EQ(host.log_count(refused), c.provisioned ? 0u : 2u);
        if (c.logged) {
            EXPECT_FALSE(host.log_lines_containing(c.logged).empty());
        }
    }
    size_t other_errors = 0;
    for (const std::string &line : host.log_lines_containing(" ERROR[")) {
        // Adds 1 for an error line that lacks the refusal text. The four refused trunks give one
        // such line apiece for the cause, and the broken first attempt of broken_then_whole must
        // add none, because its retry succeeds.
        other_errors += line.find("Could not retreive") == std::string::npos;
    }
    EXPECT_EQ(other_errors, 4u) << "two answers of an error status, one parse error and one "
                                   "failed transfer";
    // The user name comes from the sample document, which shows that the body was read to the end
    // and used despite the blanks after it.
    EXPECT_EQ(object_field("auth", "trailing_blanks-oauth", "username"), "ch_trunk_4407");
}

TEST_F(ProvisioningTest, UntrustedCertificateFailsTheTrunk)
{
    TestTrunk trunk1 = sample_trunk("trunk1", "nx");
    // Without retries the trunk gives up after one failed handshake.
    trunk1.retries = 0;
    sim.set_untrusted({"provision.nx.example"});
    start(trunk1.section());

    EXPECT_FALSE(has_endpoint("trunk1"));
    EXPECT_TRUE(fetches(trunk1.keycode).empty()) << "no request passes the handshake";
    // The message shows four asterisks and the last four characters of the keycode. The
    // subtraction needs a keycode of at least four characters, as a shorter one would wrap the
    // unsigned size and make substr throw.
    expect_error_pair("Could not retreive configuration for Vantora object 'trunk1' using "
                      "keycode '****" +
                      trunk1.keycode.substr(trunk1.keycode.size() - 4) + "'");
}

TEST_F(ProvisioningTest, FirstSectionOfTheSameNameIsUsedAndTheSecondRefused)
{
    for (const char *user : {"first", "second"}) {
        sim.put_document("callharbor", std::string(user) + "-keycode",
                         Document::sample("callharbor")
                             .set_string("sip_info.sip_username", std::string(user) + "_user")
                             .text());
    }
    start(trunk("twice", "callharbor", "first-keycode").section() +
          trunk("twice", "callharbor", "second-keycode").section());

    EXPECT_EQ(sim.journal({{"service", "provisioning"}}).size(), 1u);
    EXPECT_EQ(object_field("auth", "twice-oauth", "username"), "first_user");
    EXPECT_EQ(count_logged("ERROR", "Trunk 'twice' is defined twice, at line 2 of vantora.conf "
                                    "and at line 7 of vantora.conf: the first definition is "
                                    "used, the second is ignored"),
              1u);
}

TEST_F(ProvisioningTest, FailedRefetchKeepsTheTrunksObjects)
{
    TestTrunk trunk1 = sample_trunk("trunk1", "callharbor");
    // With no retries, a start and a reload make one attempt each, which is what the count of 2
    // fetches below relies on.
    trunk1.retries = 0;
    start(trunk1.section());
    ASSERT_TRUE(has_endpoint("trunk1"));

    // Added after the successful start, so it meets the reload's fetch. The reload still reports
    // success: a failed fetch is not a failed reload.
    sim.add_fault({.fault = "refuse"});
    EXPECT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(fetches(trunk1.keycode).size(), 2u);
    EXPECT_TRUE(has_endpoint("trunk1"));
    // The password is compared as well, since an endpoint that survived with emptied credentials
    // would pass the check above.
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "password"), trunk1.sip_password);
}

TEST_F(ProvisioningTest, LogNeverShowsKeycodesOrCredentials)
{
    // Its last four characters, 3a9c, are the part that the masked URL at the end of the test may
    // show.
    const std::string keycode = "masked-keycode-7f3a9c";
    const std::string secrets[] = {"Pw-sip-91c2d", "Pw-sms-4e8b1", "Tok-0a9b8c7d6e", "Sec-1122",
                                   "pw"};
    /* Credential-like members the module does not read, at any depth, beside the known ones. */
    Document deep_secret;
    deep_secret.set_string("client_SECRET", secrets[3]);
    // The document places secrets in known members, in an unknown member, in a nested object and
    // under a name with capitals, and it echoes the keycode as an ordinary value. Masking by a
    // fixed list of members would miss some of them.
    Document doc = Document::sample("callharbor")
                       .set_string("sip_info.sip_password", secrets[0])
                       .set_string("sms_info.sms_api_password", secrets[1])
                       .set_string("extra.Api_Token", secrets[2])
                       .append("extra.deep", deep_secret)
                       .set_string("extra.echo", keycode)
                       .set_string("extra.pin_password", secrets[4]);
    sim.put_document("callharbor", keycode, doc.text());
    /* Trunk2's fetch runs beside trunk1's: a keycode of its own keeps the faults on trunk1. */
    const std::string keycode2 = "masked-keycode-2e6b1d";
    // The second document echoes its own keycode, so the search for keycode2 below has something
    // to find if masking fails.
    sim.put_document("callharbor", keycode2,
                     Document(doc).set_string("extra.echo", keycode2).text());
    /* A failed attempt whose page echoes the keycode, then the document. */
    sim.add_fault({.fault = "status",
                   .keycode = keycode,
                   .first = 1,
                   .status = 404,
                   .body = "<html><p>No configuration for " + keycode + "</p></html>"});
    // This rule and the one before it serve one attempt each. Together they use up the two
    // attempts that config_retries = 1 allows, so trunk1 fails at the start and the reload finds
    // the stored document.
    sim.add_fault({.fault = "refuse", .keycode = keycode, .first = 1});
    // Debug level 10, against the default of 1, brings far more detailed lines into the search for
    // secrets.
    start(trunk("trunk1", "callharbor", keycode, "config_retries = 1\nconfig_retry_wait_ms = 0\n")
                  .section() +
              trunk("trunk2", "callharbor", keycode2, "config_retries = 0\n").section(),
          10);
    EXPECT_FALSE(has_endpoint("trunk1")) << "refused, then an error page";
    EXPECT_TRUE(has_endpoint("trunk2"));
    EXPECT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);

    // Trunk1 makes 2 attempts at the start and 1 on the reload, trunk2 makes 1 and 1, which gives
    // 5.
    EXPECT_EQ(fetches(keycode).size() + fetches(keycode2).size(), 5u);
    EXPECT_TRUE(has_endpoint("trunk1"));
    std::vector<std::string> lines = host.log_lines();
    for (const std::string &line : lines) {
        EXPECT_EQ(line.find(keycode), std::string::npos) << line;
        EXPECT_EQ(line.find(keycode2), std::string::npos) << line;
        for (const std::string &secret : secrets) {
            // The two letters of "pw" could turn up inside ordinary words of the log, so that
            // secret is searched for as a quoted JSON value instead.
            if (secret.size() > 2) {
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
            } else {
                EXPECT_EQ(line.find("\"" + secret + "\""), std::string::npos) << line;
            }
        }
    }
    std::vector<std::string> copies = host.log_lines_containing("Received Vantora config: {");
    ASSERT_FALSE(copies.empty());
    // From "Pw-sip-91c2d" the last four characters stay. Both trunks' documents carry the same
    // secrets, so it does not matter whose copy comes first.
    EXPECT_THAT(copies[0], HasSubstr("\"****1c2d\""));
    EXPECT_THAT(copies[0], HasSubstr("\"****\"")) << "a short secret is masked whole";
    EXPECT_THAT(copies[0], HasSubstr("ch_trunk_4407")) << "what is no credential stays";
    // The URL is logged with its keycode masked to the last four characters, so the path stays
    // readable for someone tracing a fetch.
    EXPECT_FALSE(host.log_lines_containing("('https://provision.callharbor.example/callharbor/2/"
                                           "full/****3a9c')")
                     .empty());
}

} // namespace
