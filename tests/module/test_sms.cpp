/*
 * The message technology "vantora" and its DID registry, driven through the whole module: trunks
 * in vantora.conf whose provisioning documents (served by the provider simulator) list numbers,
 * res_pjsip loaded, messages sent with ast_msg_send or the console, and the requests the
 * simulator journaled, the log lines and the send results asserted on.
 */
#include "asterisk.h"

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include "asterisk/message.h"
#include "pbx/host.h"
#include "asterisk/sorcery.h"
#include "pbx/testing.h"
}

#include "simulator_client.h"
#include "test_host.h"

namespace
{

using pbxtest::FaultRule;
using pbxtest::JournalEntry;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char *module_name = "res_pjsip_config_vantora";
constexpr const char *callharbor_sms_url = "https://sms.callharbor.example/sms/1/send";
constexpr const char *destination = "vantora:5559990000";

/*! One trunk: its section of vantora.conf and its provisioning document at the simulator. */
struct Trunk {
    std::string name;
    std::string provider = "callharbor";
    std::string keycode;
    /*! JSON text of the document's "dids"; empty: the document has none. */
    std::string dids;
    /*! JSON text of the document's "sms_info"; empty: the document has none. */
    std::string sms_info;
    int retries = 0;
    int retry_wait_ms = 10;
    long timeout_ms = 5000;
};

std::string sms_info(const std::string &user, const std::string &password)
{
    return "{\"sms_api_user\": \"" + user + "\", \"sms_api_password\": \"" + password + "\"}";
}

std::string document(const Trunk &trunk)
{
    std::string text = "{\"query_status\": \"SUCCESS\",";
    if (trunk.provider == "nx") {
        text += "\"sip_info\": {\"sip_username\": \"u-" + trunk.name +
                "\", \"sip_password\": \"sip-secret-" + trunk.name +
                "\", \"sip_hostname\": \"sip.nx.example\"},"
                "\"gateways\": {\"1\": \"gw1.nx.example\", \"2\": \"gw2.nx.example\","
                " \"3\": \"gw3.nx.example\", \"4\": \"gw4.nx.example\","
                " \"5\": \"gw5.nx.example\", \"6\": \"gw6.nx.example\"}";
    } else {
        text += "\"sip_info\": {\"sip_username\": \"u-" + trunk.name +
                "\", \"sip_password\": \"sip-secret-" + trunk.name +
                "\"},"
                "\"gateways\": {\"1\": \"sip1.callharbor.example\","
                " \"2\": \"sip2.callharbor.example\"},"
                "\"codecs\": {\"codec\": [\"G.711.U\"]},"
                "\"asterisk_settings\": {\"peer\": {\"settings\": [\"type=peer\"]}}";
    }
    if (!trunk.dids.empty()) {
        text += ", \"dids\": " + trunk.dids;
    }
    if (!trunk.sms_info.empty()) {
        text += ", \"sms_info\": " + trunk.sms_info;
    }
    return text + "}";
}

std::string section(const Trunk &trunk)
{
    return "[" + trunk.name + "]\ntype = vantora\nprovider = " + trunk.provider +
           "\nkeycode = " + trunk.keycode +
           "\nconfig_timeout_ms = " + std::to_string(trunk.timeout_ms) +
           "\nconfig_retries = " + std::to_string(trunk.retries) +
           "\nconfig_retry_wait_ms = " + std::to_string(trunk.retry_wait_ms) + "\n\n";
}

/*! The callharbor trunk most tests send from, and the nx one. */
Trunk harbor_trunk()
{
    Trunk trunk;
    trunk.name = "harbor";
    trunk.keycode = "chkeycode0000000000h4rb";
    trunk.dids = R"([{"number": "5551230001"}, {"number": "55512"}, {"number": "1555123000"}])";
    trunk.sms_info = sms_info("harbor-user", "harbor-sms-password");
    return trunk;
}

Trunk nx_trunk()
{
    Trunk trunk;
    trunk.name = "nxtrunk";
    trunk.provider = "nx";
    trunk.keycode = "nxkeycode00000000000nx01";
    trunk.dids = R"([{"number": "5559870001"}, {"number": "77712"}])";
    trunk.sms_info = sms_info("nx-user", "nx-sms-password-1");
    return trunk;
}

class SmsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.available()) << "run inside tools/sandbox";
        sim.reset();
        host.write_file("pjsip.conf", "");
    }

    /*! Serve the trunks' documents and write vantora.conf naming them, in order. */
    void configure(const std::vector<Trunk> &trunks)
    {
        std::string file;
        for (const Trunk &trunk : trunks) {
            sim.put_document(trunk.provider, trunk.keycode, document(trunk));
            file += section(trunk);
        }
        host.write_file("vantora.conf", file);
    }

    void start(const std::vector<Trunk> &trunks, int debug_level = 0)
    {
        configure(trunks);
        pbxtest::HostOptions options;
        options.modules = {"res_pjsip", module_name};
        options.debug_level = debug_level;
        ASSERT_TRUE(host.start(options));
    }

    /*! Rewrite the trunks and reload the module, which fetches them again. */
    void reload_with(const std::vector<Trunk> &trunks)
    {
        configure(trunks);
        ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    }

    /*! \return ast_msg_send's result: 0 sent, -1 not. */
    static int send(const char *to, const char *from, const char *body = "Hello from the trunk")
    {
        struct ast_msg *msg = ast_msg_alloc();
        if (!msg) {
            return -2;
        }
        if (body) {
            ast_msg_set_body(msg, "%s", body);
        }
        return ast_msg_send(msg, to, from); /* takes the message over */
    }

    std::vector<JournalEntry> sms_requests()
    {
        return sim.journal({{"service", "sms"}});
    }

    pbxtest::SimulatorClient sim;
    pbxtest::TestHost host;
};

/* --- what goes out ------------------------------------------------------------------------ */

TEST_F(SmsTest, RequestCarriesSenderTrunkAndNumbersAsEachProviderExpects)
{
    struct Case {
        const char *name;
        const char *to;
        const char *from;
        const char *raw_path;
        std::vector<std::string> form_names;
        std::vector<std::pair<std::string, std::string>> form;
        const char *auth_user; /*!< null: no Basic authentication */
        const char *auth_password;
    };
    const std::string harbor = "/sms/1/send/chkeycode0000000000h4rb/";
    const Case cases[] = {
        {"callharbor, 10 digits get a leading 1",
         "vantora:5559990000",
         "5551230001",
         "15551230001/5559990000",
         {"text"},
         {{"text", "Hello from the trunk"}},
         nullptr,
         nullptr},
        {"callharbor, 11 digits with 1 are the 10-digit number",
         "vantora:5559990000",
         "15551230001",
         "15551230001/5559990000",
         {"text"},
         {},
         nullptr,
         nullptr},
        {"callharbor, other lengths get no 1",
         "vantora:5559990000",
         "55512",
         "55512/5559990000",
         {"text"},
         {},
         nullptr,
         nullptr},
        {"callharbor, 10 digits beginning with 1 stay whole",
         "vantora:5559990000",
         "1555123000",
         "11555123000/5559990000",
         {"text"},
         {},
         nullptr,
         nullptr},
        {"callharbor, To is one escaped segment",
         "vantora:12/34?x=1#f%20 y",
         "5551230001",
         "15551230001/12%2F34%3Fx%3D1%23f%2520%20y",
         {"text"},
         {},
         nullptr,
         nullptr},
        {"nx, numbers travel in the form",
         "vantora:5559990000",
         "5559870001",
         nullptr,
         {"text", "from", "to", "messageType"},
         {{"text", "Hello from the trunk"},
          {"from", "15559870001"},
          {"to", "5559990000"},
          {"messageType", "SMS"}},
         "nx-user",
         "nx-sms-password-1"},
        {"nx, 11 digits with 1",
         "vantora:5559990000",
         "15559870001",
         nullptr,
         {"text", "from", "to", "messageType"},
         {{"from", "15559870001"}},
         "nx-user",
         "nx-sms-password-1"},
        {"nx, from always gets a 1",
         "vantora:5559990000",
         "77712",
         nullptr,
         {"text", "from", "to", "messageType"},
         {{"from", "177712"}},
         "nx-user",
         "nx-sms-password-1"},
        {"nx, To is taken as is",
         "vantora:12/34?x=1",
         "5559870001",
         nullptr,
         {"text", "from", "to", "messageType"},
         {{"to", "12/34?x=1"}},
         "nx-user",
         "nx-sms-password-1"},
    };
    start({harbor_trunk(), nx_trunk()});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.clear_journal();
        EXPECT_EQ(send(c.to, c.from), 0);
        std::vector<JournalEntry> requests = sms_requests();
        ASSERT_EQ(requests.size(), 1u);
        const JournalEntry &request = requests[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("User-Agent"), "asterisk-vantora-config/1.0");
        EXPECT_THAT(request.header("Content-Type"), HasSubstr("multipart/form-data"));
        EXPECT_EQ(request.query, "");
        if (c.raw_path) {
            EXPECT_EQ(request.host, "sms.callharbor.example");
            EXPECT_EQ(request.raw_path, harbor + c.raw_path);
            EXPECT_EQ(request.to, std::string(c.to).substr(8));
        } else {
            EXPECT_EQ(request.host, "sms.nx.example");
            EXPECT_EQ(request.raw_path, "/sms/out/");
        }
        EXPECT_EQ(request.form_names, c.form_names);
        for (const auto &[name, value] : c.form) {
            EXPECT_EQ(request.form.at(name), value) << name;
        }
        if (c.auth_user) {
            EXPECT_EQ(request.auth_user, c.auth_user);
            EXPECT_EQ(request.auth_password, c.auth_password);
        } else {
            EXPECT_EQ(request.header("Authorization"), "");
        }
    }
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

TEST_F(SmsTest, MessageSendCommandReportsTheOutcome)
{
    start({harbor_trunk()});
    EXPECT_THAT(host.command("message send vantora:5559990000 5551230001 Two words"),
                HasSubstr("Message sent to 'vantora:5559990000'"));
    std::vector<JournalEntry> requests = sms_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].form.at("text"), "Two words");

    EXPECT_THAT(host.command("message send vantora:5559990000 5550000000 Nobody"),
                HasSubstr("Message to 'vantora:5559990000' could not be sent"));
    EXPECT_EQ(sms_requests().size(), 1u);
}

TEST_F(SmsTest, IncompleteMessageOrUnknownSenderIsRefusedWithoutRequest)
{
    struct Case {
        const char *name;
        const char *to;
        const char *from;
        const char *body;
        const char *error;
    };
    const Case cases[] = {
        {"nothing after the technology", "vantora:", "5551230001", "Hi",
         "A To number must be provided when sending a Vantora SMS"},
        {"no sender", destination, "", "Hi",
         "A From DID must be provided when sending a Vantora SMS"},
        {"empty body", destination, "5551230001", "",
         "Text must be provided when sending a Vantora SMS"},
        {"no body", destination, "5551230001", nullptr,
         "Text must be provided when sending a Vantora SMS"},
        {"unknown sender", destination, "5550000000", "Hi",
         "From DID '5550000000' was not found on this system"},
        {"unknown sender, looked up without its leading 1", destination, "15550000000", "Hi",
         "From DID '5550000000' was not found on this system"},
    };
    start({harbor_trunk()});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.clear_log();
        EXPECT_EQ(send(c.to, c.from, c.body), -1);
        EXPECT_EQ(host.log_count(c.error), 1u);
        EXPECT_EQ(host.log_count("ERROR["), 1u);
    }
    EXPECT_THAT(sms_requests(), IsEmpty());
}

/* --- what comes back ---------------------------------------------------------------------- */

/*! An answer the simulator sends in place of its own: \a json, or \a body verbatim. */
FaultRule scripted_answer(int status, const std::string &json, const std::string &body = "")
{
    FaultRule rule;
    rule.fault = "status";
    rule.service = "sms";
    rule.status = status;
    if (!json.empty()) {
        rule.json = json;
    } else {
        rule.body = body;
    }
    return rule;
}

TEST_F(SmsTest, ProviderAnswerDecidesTheOutcome)
{
    struct Case {
        const char *name;
        const char *from;
        std::optional<FaultRule> answer; /*!< none: the simulator's own acceptance */
        int result;
        const char *error; /*!< the one error line expected, or null */
    };
    FaultRule trailing_blanks = scripted_answer(200, R"({"status": true})");
    trailing_blanks.trailing = " \t\r\n \n";
    const std::string long_answer =
        R"({"status": true, "pad": ")" + std::string(100 * 1024, 'x') + "\"}";
    const Case cases[] = {
        {"callharbor accepts with true", "5551230001", std::nullopt, 0, nullptr},
        {"callharbor: the text true is a refusal", "5551230001",
         scripted_answer(200, R"({"status": "true", "message": "Queued"})"), -1,
         "Error sending SMS to '5559990000': Queued"},
        {"callharbor refuses with false", "5551230001",
         scripted_answer(200, R"({"status": false, "message": "Number barred"})"), -1,
         "Error sending SMS to '5559990000': Number barred"},
        {"an error status is judged by the body", "5551230001",
         scripted_answer(500, R"({"status": true})"), 0, nullptr},
        {"an empty body is no JSON", "5551230001", scripted_answer(200, "", ""), -1,
         "at position 0 when sending SMS"},
        {"an HTML page is no JSON", "5551230001",
         scripted_answer(404, "", "<html><body>Not here</body></html>"), -1, "when sending SMS"},
        {"an array is no acceptance", "5551230001", scripted_answer(200, "[true]"), -1,
         "Error sending SMS to '5559990000': "},
        {"trailing blanks after the JSON", "5551230001", trailing_blanks, 0, nullptr},
        {"an answer of 100 kB is read whole", "5551230001", scripted_answer(200, long_answer), 0,
         nullptr},
        {"nx accepts with success", "5559870001", std::nullopt, 0, nullptr},
        {"nx: the text is case-sensitive", "5559870001",
         scripted_answer(200, R"({"status": "Success", "message": "Odd"})"), -1,
         "Error sending SMS to '5559990000': Odd"},
        {"nx: true is no success", "5559870001", scripted_answer(200, R"({"status": true})"), -1,
         "Error sending SMS to '5559990000': "},
        {"nx without status or message", "5559870001", scripted_answer(200, "{}"), -1,
         "Error sending SMS to '5559990000': "},
    };
    start({harbor_trunk(), nx_trunk()});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.clear_log();
        sim.clear_faults();
        if (c.answer) {
            sim.add_fault(*c.answer);
        }
        EXPECT_EQ(send(destination, c.from), c.result);
        EXPECT_EQ(host.log_count("ERROR["), c.error ? 1u : 0u);
        if (c.error) {
            EXPECT_EQ(host.log_count(c.error), 1u);
        }
    }
    EXPECT_EQ(sms_requests().size(), std::size(cases));
}

/* --- retries ------------------------------------------------------------------------------ */

TEST_F(SmsTest, AttemptsFollowTheTrunkRetrySettings)
{
    struct Case {
        const char *name;
        int retries;
        int refused_attempts; /*!< -1: every attempt */
        size_t attempts;
        std::vector<int> retries_left; /*!< in the warnings, in order */
        int retries_made;              /*!< in the notice; 0: no notice */
        int result;
    };
    const Case cases[] = {
        {"no retries, refused once", 0, -1, 1, {}, 0, -1},
        {"three retries, always refused", 3, -1, 4, {3, 2, 1}, 0, -1},
        {"three retries, the first retry succeeds", 3, 1, 2, {3}, 1, 0},
        {"three retries, the second retry succeeds", 3, 2, 3, {3, 2}, 2, 0},
        {"negative retries make one attempt", -2, -1, 1, {}, 0, -1},
        {"retries unused when the first attempt succeeds", 2, 0, 1, {}, 0, 0},
    };
    std::vector<Trunk> trunks;
    for (size_t i = 0; i < std::size(cases); ++i) {
        Trunk trunk;
        trunk.name = "retry" + std::to_string(i);
        trunk.keycode = "chkeycoderetry00000000r" + std::to_string(i);
        trunk.dids = "[{\"number\": \"555444000" + std::to_string(i) + "\"}]";
        trunk.retries = cases[i].retries;
        trunks.push_back(trunk);
    }
    start(trunks);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string from = "555444000" + std::to_string(i);
        host.clear_log();
        sim.clear_journal();
        sim.clear_faults();
        if (c.refused_attempts) {
            /* A reset, not a refusal: libcurl itself sends a request once more when it died
             * unanswered on a connection kept from an earlier send. */
            FaultRule rule;
            rule.fault = "reset";
            rule.service = "sms";
            if (c.refused_attempts > 0) {
                rule.first = c.refused_attempts;
            }
            sim.add_fault(rule);
        }
        EXPECT_EQ(send(destination, from.c_str()), c.result);
        EXPECT_EQ(sms_requests().size(), c.attempts);

        std::vector<std::string> warnings = host.log_lines_containing("Retrying in 10ms.");
        ASSERT_EQ(warnings.size(), c.retries_left.size());
        for (size_t w = 0; w < warnings.size(); ++w) {
            EXPECT_THAT(warnings[w], HasSubstr("WARNING["));
            EXPECT_THAT(warnings[w], HasSubstr("Error sending SMS to '5559990000': "));
            EXPECT_THAT(warnings[w],
                        HasSubstr(".  " + std::to_string(c.retries_left[w]) + " retries left"));
        }
        EXPECT_EQ(host.log_count("') No retries left"), c.result ? 1u : 0u);
        if (c.retries_made) {
            EXPECT_EQ(host.log_count("NOTICE["), 1u);
            EXPECT_EQ(host.log_count("SMS to '5559990000' sent successfully after " +
                                     std::to_string(c.retries_made) + " retries"),
                      1u);
        } else {
            EXPECT_EQ(host.log_count("sent successfully after"), 0u);
        }
    }
}

TEST_F(SmsTest, RetryWaitsTheTrunkRetryWaitBetweenAttempts)
{
    Trunk trunk = harbor_trunk();
    trunk.retries = 2;
    trunk.retry_wait_ms = 300;
    start({trunk});
    FaultRule rule;
    rule.fault = "refuse";
    rule.service = "sms";
    sim.add_fault(rule);

    EXPECT_EQ(send(destination, "5551230001"), -1);
    std::vector<JournalEntry> attempts = sms_requests();
    ASSERT_EQ(attempts.size(), 3u);
    for (size_t i = 1; i < attempts.size(); ++i) {
        EXPECT_GE(attempts[i].time - attempts[i - 1].time, 0.25) << "before attempt " << i + 1;
    }
    EXPECT_EQ(host.log_count("Retrying in 300ms."), 2u);
}

TEST_F(SmsTest, TransferTimeOutEndsAStalledAttempt)
{
    Trunk trunk = harbor_trunk();
    trunk.timeout_ms = 300;
    start({trunk});
    FaultRule rule;
    rule.fault = "delay";
    rule.service = "sms";
    rule.delay_ms = 5000;
    sim.add_fault(rule);

    EXPECT_EQ(send(destination, "5551230001"), -1);
    EXPECT_EQ(host.log_count("') No retries left"), 1u);
    EXPECT_EQ(sms_requests().size(), 1u);
}

TEST_F(SmsTest, BytesOfAFailedAttemptNeverReachTheParse)
{
    Trunk trunk = harbor_trunk();
    trunk.retries = 1;
    start({trunk});
    FaultRule rule;
    rule.fault = "reset";
    rule.service = "sms";
    rule.first = 1;
    rule.json = R"({"status": false, "message": "half of it"})";
    rule.bytes = 12;
    sim.add_fault(rule);

    EXPECT_EQ(send(destination, "5551230001"), 0);
    std::vector<JournalEntry> attempts = sms_requests();
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].outcome, "reset");
    EXPECT_EQ(host.log_count("sent successfully after 1 retries"), 1u);
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

TEST_F(SmsTest, KeycodeAndSmsPasswordNeverReachTheLog)
{
    Trunk harbor = harbor_trunk();
    harbor.retries = 1;
    const Trunk nx = nx_trunk();
    start({harbor, nx}, 3);

    /* A transfer that fails, then answers that echo the secrets back. */
    FaultRule refuse;
    refuse.fault = "refuse";
    refuse.service = "sms";
    refuse.first = 2;
    sim.add_fault(refuse);
    EXPECT_EQ(send(destination, "5551230001"), -1);
    sim.clear_faults();

    FaultRule harbor_echo =
        scripted_answer(200, "{\"status\": false, \"message\": \"no account " + harbor.keycode +
                                 " with password harbor-sms-password\"}");
    harbor_echo.provider = "callharbor";
    sim.add_fault(harbor_echo);
    FaultRule nx_echo =
        scripted_answer(200, "{\"status\": false, \"message\": \"no account " + nx.keycode +
                                 " with password nx-sms-password-1\"}");
    nx_echo.provider = "nx";
    sim.add_fault(nx_echo);
    EXPECT_EQ(send(destination, "5551230001"), -1);
    EXPECT_EQ(send(destination, "5559870001"), -1);
    sim.clear_faults();

    sim.add_fault(scripted_answer(200, "", harbor.keycode + " is unknown"));
    EXPECT_EQ(send(destination, "5551230001"), -1);

    EXPECT_EQ(host.log_count("Sending SMS to 'vantora:5559990000' from '5551230001'"), 3u);
    EXPECT_EQ(host.log_count(std::string("using URL '") + callharbor_sms_url +
                             "/****h4rb/15551230001/5559990000'"),
              3u);
    EXPECT_EQ(host.log_count("using URL 'https://sms.nx.example/sms/out/'"), 1u);
    EXPECT_EQ(host.log_count("no account ****h4rb with password ****word"), 1u);
    EXPECT_EQ(host.log_count("no account ****nx01 with password ****rd-1"), 1u);
    EXPECT_EQ(host.log_count("expected near '****h4rb'"), 1u);
    for (const std::string &line : host.log_lines()) {
        EXPECT_THAT(line, Not(HasSubstr(harbor.keycode)));
        EXPECT_THAT(line, Not(HasSubstr(nx.keycode)));
        EXPECT_THAT(line, Not(HasSubstr("nx-sms-password-1")));
        EXPECT_THAT(line, Not(HasSubstr("harbor-sms-password")));
    }
}

/* --- the registry ------------------------------------------------------------------------- */

TEST_F(SmsTest, DocumentDidsDecideWhichNumbersMaySend)
{
    struct Case {
        const char *name;
        const char *dids;
        std::vector<const char *> registered; /*!< senders that reach the provider */
        std::vector<const char *> unknown;    /*!< senders refused as not found */
    };
    const Case cases[] = {
        {"one object in place of the array", R"({"number": "5552220001"})", {"5552220001"}, {}},
        {"entries without a usable number are skipped",
         R"([{"name": "x"}, {"number": 5552220003}, {"number": ""}, {"number": "5552220004"}])",
         {"5552220004"},
         {"5552220003"}},
        {"11 digits with 1 are stored as 10",
         R"([{"number": "15552220005"}])",
         {"5552220005", "15552220005"},
         {}},
        {"12 digits with 1 stay whole",
         R"([{"number": "155522200060"}])",
         {"155522200060"},
         {"55522200060"}},
        {"10 digits with 1 stay whole",
         R"([{"number": "1555222007"}])",
         {"1555222007"},
         {"555222007"}},
        {"a bare number is no entry", R"("5552220008")", {}, {"5552220008"}},
    };
    std::vector<Trunk> trunks;
    for (size_t i = 0; i < std::size(cases); ++i) {
        Trunk trunk;
        trunk.name = "shape" + std::to_string(i);
        trunk.keycode = "chkeycodeshape00000000s" + std::to_string(i);
        trunk.dids = cases[i].dids;
        trunks.push_back(trunk);
    }
    start(trunks);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        for (const char *from : c.registered) {
            SCOPED_TRACE(from);
            sim.clear_journal();
            EXPECT_EQ(send(destination, from), 0);
            std::vector<JournalEntry> requests = sms_requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].keycode, trunks[i].keycode);
        }
        for (const char *from : c.unknown) {
            SCOPED_TRACE(from);
            host.clear_log();
            EXPECT_EQ(send(destination, from), -1);
            EXPECT_EQ(host.log_count("was not found on this system"), 1u);
        }
    }
}

TEST_F(SmsTest, MissingSmsCredentialsAreSentEmpty)
{
    Trunk no_info = nx_trunk();
    no_info.sms_info.clear();
    Trunk odd_info = nx_trunk();
    odd_info.name = "oddinfo";
    odd_info.keycode = "nxkeycode0000000000odd1";
    odd_info.dids = R"([{"number": "5559870101"}])";
    odd_info.sms_info = R"({"sms_api_user": 42, "sms_api_password": "odd-password"})";
    start({no_info, odd_info});

    send(destination, "5559870001");
    send(destination, "5559870101");
    std::vector<JournalEntry> requests = sms_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].auth_user, "");
    EXPECT_EQ(requests[0].auth_password, "");
    EXPECT_EQ(requests[1].auth_user, "");
    EXPECT_EQ(requests[1].auth_password, "odd-password");
}

TEST_F(SmsTest, NumberListedByTwoTrunksStaysWithTheFirst)
{
    Trunk first = harbor_trunk();
    first.dids = R"([{"number": "5553330001"}])";
    Trunk second;
    second.name = "second";
    second.keycode = "chkeycodesecond0000000s2";
    second.dids = R"([{"number": "5553330001"}, {"number": "5553330002"}])";
    start({first, second});
    EXPECT_EQ(send(destination, "5553330001"), 0);
    EXPECT_EQ(send(destination, "5553330002"), 0);

    reload_with({first, second});
    EXPECT_EQ(send(destination, "5553330001"), 0);

    std::vector<JournalEntry> requests = sms_requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].keycode, first.keycode);
    EXPECT_EQ(requests[1].keycode, second.keycode);
    EXPECT_EQ(requests[2].keycode, first.keycode);
}

TEST_F(SmsTest, ReloadRefreshesTheTrunkOwnNumbers)
{
    Trunk harbor = harbor_trunk();
    harbor.dids = R"([{"number": "5551230001"}, {"number": "5551230002"}])";
    Trunk nx = nx_trunk();
    start({harbor, nx});
    ASSERT_EQ(send(destination, "5551230002"), 0);

    /* The administrator gives the trunk a new keycode and a retry; its new document drops one
     * number and adds another. The nx provider rotates the SMS password. */
    harbor.keycode = "chkeycode000000000n3wk";
    harbor.dids = R"([{"number": "5551230001"}, {"number": "5551230003"}])";
    harbor.retries = 1;
    nx.sms_info = sms_info("nx-user", "nx-sms-password-2");
    reload_with({harbor, nx});
    sim.clear_journal();
    host.clear_log();

    FaultRule refuse_once;
    refuse_once.fault = "refuse";
    refuse_once.service = "sms";
    refuse_once.first = 1;
    sim.add_fault(refuse_once);
    EXPECT_EQ(send(destination, "5551230001"), 0);
    EXPECT_EQ(send(destination, "5551230003"), 0);
    EXPECT_EQ(send(destination, "5559870001"), 0);
    EXPECT_EQ(send(destination, "5551230002"), -1);
    EXPECT_EQ(host.log_count("From DID '5551230002' was not found on this system"), 1u);

    std::vector<JournalEntry> requests = sms_requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].outcome, "refused");
    EXPECT_EQ(requests[1].keycode, harbor.keycode);
    EXPECT_EQ(requests[2].keycode, harbor.keycode);
    EXPECT_EQ(requests[3].auth_password, "nx-sms-password-2");
    EXPECT_EQ(requests[3].status, 200);
}

TEST_F(SmsTest, ReloadChangingOneSettingRefreshesEveryNumberOfTheTrunk)
{
    /* What one send shows: its attempts, the last of them, and the retry warning if any. */
    struct Sent {
        size_t attempts = 0;
        JournalEntry last;
        std::string warning;
    };
    struct Case {
        const char *name;
        const char *provider;
        void (*change)(Trunk &);
        /*! What the first attempt of each send meets: a reset rather than a refusal, which
         * libcurl would send once more itself on a connection kept from the send before. */
        const char *first_attempt_fault;
        std::string (*shown)(const Sent &);
        const char *expected;
    };
    const Case cases[] = {
        {"keycode", "callharbor", [](Trunk &t) { t.keycode = "chkeycodesettingrenewed0"; }, "reset",
         [](const Sent &s) { return s.last.keycode; }, "chkeycodesettingrenewed0"},
        {"SMS user", "nx", [](Trunk &t) { t.sms_info = sms_info("user-2", "password-1"); }, "reset",
         [](const Sent &s) { return s.last.auth_user; }, "user-2"},
        {"SMS password", "nx", [](Trunk &t) { t.sms_info = sms_info("user-1", "password-2"); },
         "reset", [](const Sent &s) { return s.last.auth_password; }, "password-2"},
        {"provider", "callharbor", [](Trunk &t) { t.provider = "nx"; }, "reset",
         [](const Sent &s) { return s.last.provider; }, "nx"},
        {"retries", "callharbor", [](Trunk &t) { t.retries = 2; }, "reset",
         [](const Sent &s) { return s.warning; }, "Retrying in 10ms.  2 retries left"},
        {"retry wait", "callharbor", [](Trunk &t) { t.retry_wait_ms = 20; }, "reset",
         [](const Sent &s) { return s.warning; }, "Retrying in 20ms.  1 retries left"},
        /* A stalled first attempt outlasts the new time-out only. */
        {"time-out", "callharbor", [](Trunk &t) { t.timeout_ms = 300; }, "delay",
         [](const Sent &s) { return std::to_string(s.attempts); }, "2"},
    };
    std::vector<Trunk> trunks;
    for (size_t i = 0; i < std::size(cases); ++i) {
        Trunk trunk;
        trunk.name = "setting" + std::to_string(i);
        trunk.provider = cases[i].provider;
        trunk.keycode = "chkeycodesetting00000s" + std::to_string(i);
        trunk.dids = "[{\"number\": \"55566600" + std::to_string(i) +
                     "1\"}, {\"number\": \"55566600" + std::to_string(i) + "2\"}]";
        trunk.sms_info = sms_info("user-1", "password-1");
        trunk.retries = 1;
        trunks.push_back(trunk);
    }
    start(trunks);
    for (size_t i = 0; i < std::size(cases); ++i) {
        cases[i].change(trunks[i]);
    }
    reload_with(trunks);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        for (const char *last_digit : {"1", "2"}) {
            const std::string from = "55566600" + std::to_string(i) + last_digit;
            SCOPED_TRACE(from);
            sim.clear_faults();
            sim.clear_journal();
            host.clear_log();
            FaultRule first_attempt;
            first_attempt.fault = c.first_attempt_fault;
            first_attempt.service = "sms";
            first_attempt.first = 1;
            if (first_attempt.fault == "delay") {
                first_attempt.delay_ms = 1000;
            }
            sim.add_fault(first_attempt);
            ASSERT_EQ(send(destination, from.c_str()), 0);

            Sent sent;
            std::vector<JournalEntry> requests = sms_requests();
            ASSERT_FALSE(requests.empty());
            sent.attempts = requests.size();
            sent.last = requests.back();
            std::vector<std::string> warnings = host.log_lines_containing("Retrying in");
            if (!warnings.empty()) {
                sent.warning = warnings[0].substr(warnings[0].find("Retrying in"));
            }
            EXPECT_THAT(c.shown(sent), HasSubstr(c.expected));
        }
    }
}

TEST_F(SmsTest, RemovedTrunkLosesItsNumbersAndSharedOnesPassOnAtTheNextReload)
{
    Trunk first = harbor_trunk();
    first.dids = R"([{"number": "5553330001"}, {"number": "5553330009"}])";
    Trunk second;
    second.name = "second";
    second.keycode = "chkeycodesecond0000000s2";
    second.dids = R"([{"number": "5553330001"}, {"number": "5553330002"}])";
    start({first, second});

    reload_with({second});
    EXPECT_EQ(send(destination, "5553330009"), -1);
    EXPECT_EQ(send(destination, "5553330001"), -1);
    EXPECT_EQ(send(destination, "5553330002"), 0);

    reload_with({second});
    EXPECT_EQ(send(destination, "5553330001"), 0);
    std::vector<JournalEntry> requests = sms_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].keycode, second.keycode);
}

TEST_F(SmsTest, AnyFailedAllocationOfAnEndpointPassKeepsTheConsoleAndTheSendersInStep)
{
    /* Two trunks sharing a number, in endpoint passes that read vantora.conf anew each time. */
    Trunk harbor = harbor_trunk();
    harbor.dids =
        R"([{"number": "5551230001"}, {"number": "5551230002"}, {"number": "5553330001"}])";
    Trunk nx = nx_trunk();
    nx.dids = R"([{"number": "5559870001"}, {"number": "5553330001"}, {"number": "77712"}])";
    start({harbor, nx});
    const char *numbers[] = {"5551230001", "5551230002", "5553330001", "5559870001", "77712"};

    /* A number the console names for a trunk sends through that trunk's provider, and any
     * other is not found. \return how many numbers the console names. */
    auto expect_in_step = [&]() {
        std::map<std::string, std::string> owner;
        std::istringstream lines(host.command("pjsip show vantora trunks"));
        std::string line, trunk;
        while (std::getline(lines, line)) {
            if (line.rfind("Trunk: ", 0) == 0) {
                trunk = line.substr(7);
            } else if (size_t at = line.find("DIDs:"); at != std::string::npos) {
                std::istringstream listed(line.substr(at + 5));
                for (std::string number; listed >> number;) {
                    if (number.back() == ',') {
                        number.pop_back();
                    }
                    if (number != "none") {
                        EXPECT_EQ(owner.count(number), 0u) << number << " named twice";
                        owner[number] = trunk;
                    }
                }
            }
        }
        for (const char *number : numbers) {
            SCOPED_TRACE(number);
            sim.clear_journal();
            auto named = owner.find(number);
            EXPECT_EQ(send(destination, number), named == owner.end() ? -1 : 0);
            std::vector<JournalEntry> requests = sms_requests();
            if (named == owner.end()) {
                EXPECT_THAT(requests, IsEmpty());
                continue;
            }
            EXPECT_EQ(requests.size(), 1u);
            if (!requests.empty()) {
                EXPECT_EQ(requests[0].provider, named->second == harbor.name ? "callharbor" : "nx");
            }
        }
        return owner.size();
    };
    long pass = 0;
    auto endpoint_pass = [&](const std::vector<Trunk> &trunks, long failing) {
        std::string file = "; pass " + std::to_string(++pass) + "\n";
        for (const Trunk &trunk : trunks) {
            file += section(trunk);
        }
        host.write_file("vantora.conf", file);
        pbx_test_reset_allocation_count();
        pbx_test_fail_allocation(failing);
        ast_sorcery_reload_object(ast_sip_get_sorcery(), "endpoint");
        bool failed = pbx_test_allocation_failed() != 0;
        pbx_test_fail_allocation(0);
        return failed;
    };

    long k = 1;
    for (bool failed = true; failed && !HasFailure(); ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " failing");
        /* The first trunk leaves; the second takes the shared number at the next pass. */
        endpoint_pass({nx}, 0);
        endpoint_pass({nx}, 0);
        /* The first trunk comes back: its numbers are new records. */
        failed = endpoint_pass({harbor, nx}, k);
        expect_in_step();
        /* The second trunk leaves after the first was handed over; at the next pass the first
         * takes the shared number, replacing its own records. */
        endpoint_pass({harbor}, 0);
        failed = endpoint_pass({harbor}, k) || failed;
        expect_in_step();
        endpoint_pass({harbor, nx}, 0);
        EXPECT_EQ(expect_in_step(), std::size(numbers)) << "a number left unregistered";
    }
    EXPECT_GT(k, 10) << "the passes made allocations";
}

TEST_F(SmsTest, SenderKeepsItsRecordWhileTheTrunkIsRemoved)
{
    Trunk harbor = harbor_trunk();
    Trunk other = nx_trunk();
    start({harbor, other});
    FaultRule slow;
    slow.fault = "delay";
    slow.service = "sms";
    slow.delay_ms = 1500;
    sim.add_fault(slow);

    std::atomic<int> result{-2};
    std::thread sender([&] { result = send(destination, "5551230001"); });
    EXPECT_EQ(sim.wait_journal(1, {{"service", "sms"}}).size(), 1u);
    reload_with({other});
    sender.join();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(sms_requests().at(0).keycode, harbor.keycode);
    EXPECT_EQ(send(destination, "5551230001"), -1);
}

int foreign_sends;

int foreign_send(const struct ast_msg *, const char *, const char *) noexcept
{
    ++foreign_sends;
    return 0;
}

const struct ast_msg_tech foreign_tech = {"vantora", foreign_send};

TEST_F(SmsTest, TechnologyNameTakenElsewhereLeavesTheOtherOwnerUntouched)
{
    configure({harbor_trunk()});
    pbxtest::HostOptions options;
    options.modules = {"res_pjsip"};
    ASSERT_TRUE(host.start(options));
    ASSERT_EQ(ast_msg_tech_register(&foreign_tech), 0);
    foreign_sends = 0;

    ASSERT_EQ(host.load(module_name), 0);
    EXPECT_EQ(send(destination, "5551230001"), 0);
    ASSERT_EQ(host.unload(module_name, true), 0);
    EXPECT_EQ(send(destination, "5551230001"), 0);

    EXPECT_EQ(foreign_sends, 2);
    EXPECT_THAT(sms_requests(), IsEmpty());
    EXPECT_EQ(ast_msg_tech_unregister(&foreign_tech), 0);
}

/* --- threads ------------------------------------------------------------------------------ */

TEST_F(SmsTest, ConcurrentSendsDuringReloadsLoseNoRecord)
{
    const std::vector<Trunk> trunks = {harbor_trunk(), nx_trunk()};
    start(trunks);
    const char *senders[] = {"5551230001", "15551230001", "5559870001", "77712"};
    constexpr int threads = 8;
    constexpr int sends_per_thread = 12;
    constexpr int min_reloads = 4;

    std::atomic<int> failures{0};
    std::atomic<int> finished{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < sends_per_thread; ++i) {
                if (send(destination, senders[(t + i) % std::size(senders)]) != 0) {
                    ++failures;
                }
            }
            ++finished;
        });
    }
    go = true;
    /* Reload for as long as the senders run. The trunks' retry wait changes on each one, so
     * that each reload replaces every record. */
    std::vector<Trunk> changing = trunks;
    for (int r = 0; r < min_reloads || finished < threads; ++r) {
        for (Trunk &trunk : changing) {
            trunk.retry_wait_ms = 11 + r % 2;
        }
        reload_with(changing);
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(sms_requests().size(), size_t(threads * sends_per_thread));
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

} // namespace
