/* SPDX-License-Identifier: GPL-2.0-only */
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

#include "module_test.h"

extern "C" {
#include "asterisk/message.h"
#include "pbx/host.h"
// The sorcery header uses delete as a plain identifier, which C++ reserves as a keyword. The macro
// renames it for the length of this one include; the #undef directly after it gives the keyword
// back to the headers and code that follow. Renaming a member in this way does not change a
// structure's layout.
#define delete delete_
#include "asterisk/sorcery.h"
#undef delete
#include "pbx/testing.h"
}

namespace
{

using pbxtest::FaultRule;
using pbxtest::JournalEntry;
using pbxtest::module_name;
using pbxtest::TestTrunk;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char *callharbor_sms_url = "https://sms.callharbor.example/sms/1/send";
// The "vantora:" prefix selects the message technology and the rest is the To number. Tests
// therefore expect the bare 5559990000 in send errors and retry warnings, but the full string in
// the line that announces a send.
constexpr const char *destination = "vantora:5559990000";

/*! A trunk whose document lists \a dids; no retry, 10 ms between attempts, a 5 s time-out. */
TestTrunk sms_trunk(const std::string &name, const std::string &provider,
                    const std::string &keycode, const std::vector<std::string> &dids)
{
    // Only the retry wait is set here; the other settings are what make_trunk gives. Tests that
    // need retries or another time-out change the returned copy before starting.
    TestTrunk trunk = pbxtest::make_trunk(name, provider, keycode, dids);
    trunk.retry_wait_ms = 10;
    return trunk;
}

/*! The callharbor trunk most tests send from, and the nx one. */
TestTrunk harbor_trunk()
{
    // The three numbers cover the sender forms that are treated differently: ten digits, a short
    // code, and ten digits that already begin with 1. The last four characters of the keycode,
    // h4rb, are what a masked log line still shows.
    TestTrunk trunk = sms_trunk("harbor", "callharbor", "chkeycode0000000000h4rb",
                                {"5551230001", "55512", "1555123000"});
    trunk.sms_user = "harbor-user";
    trunk.sms_password = "harbor-sms-password";
    return trunk;
}

// The second number is a short code, so that tests can tell nx from callharbor: nx is expected to
// send 77712 as 177712, while callharbor leaves 55512 alone.
TestTrunk nx_trunk()
{
    TestTrunk trunk =
        sms_trunk("nxtrunk", "nx", "nxkeycode00000000000nx01", {"5559870001", "77712"});
    trunk.sms_user = "nx-user";
    trunk.sms_password = "nx-sms-password-1";
    return trunk;
}

// Adds two shorthands to the shared module fixture. The using declaration keeps the inherited
// start overloads visible, which the overload below would otherwise hide; one test still needs the
// inherited form to choose a load order.
class SmsTest : public pbxtest::ModuleTest
{
  protected:
    using ModuleBench::start;

    // Returns void because ASSERT_TRUE needs that. The trunks are served and loaded once per call,
    // so a test that wants several configurations either lists several trunks here or reloads
    // later.
    void start(const std::vector<TestTrunk> &trunks, int debug_level = 0)
    {
        ASSERT_TRUE(start_with(trunks, {.debug_level = debug_level}));
    }

    /*! \return ast_msg_send's result: 0 sent, -1 not. */
    static int send(const char *to, const char *from, const char *body = "Hello from the trunk")
    {
        return send_sms(to, from, body);
    }
};

/* --- what goes out ------------------------------------------------------------------------ */

TEST_F(SmsTest, RequestCarriesSenderTrunkAndNumbersAsEachProviderExpects)
{
    const std::string harbor = "/sms/1/send/chkeycode0000000000h4rb/";
    const std::vector<std::string> nx_fields = {"text", "from", "to", "messageType"};
    // The defaults describe a callharbor send of the usual body to the usual destination, so a row
    // states only what differs. The field names are compared as a whole list in order, so an
    // extra, absent or reordered field fails, whereas form holds just the values worth checking.
    struct Case {
        const char *name;
        const char *to = destination;
        const char *from;
        /*! callharbor: the path after the keycode; null for nx, whose path is its own */
        const char *raw_path = nullptr;
        std::vector<std::string> form_names = {"text"};
        std::vector<std::pair<std::string, std::string>> form; /*!< fields that must hold these */
        const char *auth_user = nullptr;                       /*!< null: no Basic authentication */
        const char *auth_password = nullptr;
    };
    // Worked example: sender 15551230001 belongs to the listed 5551230001 and goes out as
    // 15551230001 again, just like the ten-digit form. 1555123000 also begins with 1 but has ten
    // digits, so it gets another 1 and becomes 11555123000.
    const Case cases[] = {
        {.name = "callharbor, 10 digits get a leading 1",
         .from = "5551230001",
         .raw_path = "15551230001/5559990000",
         .form = {{"text", "Hello from the trunk"}}},
        {.name = "callharbor, 11 digits with 1 are the 10-digit number",
         .from = "15551230001",
         .raw_path = "15551230001/5559990000"},
        {.name = "callharbor, other lengths get no 1",
         .from = "55512",
         .raw_path = "55512/5559990000"},
        {.name = "callharbor, 10 digits beginning with 1 stay whole",
         .from = "1555123000",
         .raw_path = "11555123000/5559990000"},
        {.name = "callharbor, To is one escaped segment",
         .to = "vantora:+15559990000",
         .from = "5551230001",
         .raw_path = "15551230001/%2B15559990000"},
        {.name = "nx, numbers travel in the form",
         .from = "5559870001",
         .form_names = nx_fields,
         .form = {{"text", "Hello from the trunk"},
                  {"from", "15559870001"},
                  {"to", "5559990000"},
                  {"messageType", "SMS"}},
         .auth_user = "nx-user",
         .auth_password = "nx-sms-password-1"},
        {.name = "nx, 11 digits with 1",
         .from = "15559870001",
         .form_names = nx_fields,
         .form = {{"from", "15559870001"}},
         .auth_user = "nx-user",
         .auth_password = "nx-sms-password-1"},
        {.name = "nx, from always gets a 1",
         .from = "77712",
         .form_names = nx_fields,
         .form = {{"from", "177712"}},
         .auth_user = "nx-user",
         .auth_password = "nx-sms-password-1"},
        {.name = "nx, To is taken as is",
         .to = "vantora:+15559990000",
         .from = "5559870001",
         .form_names = nx_fields,
         .form = {{"to", "+15559990000"}},
         .auth_user = "nx-user",
         .auth_password = "nx-sms-password-1"},
    };
    start({harbor_trunk(), nx_trunk()});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The journal is emptied before each send, so the count of one below speaks of this row
        // alone.
        sim.clear_journal();
        EXPECT_EQ(send(c.to, c.from), 0);
        std::vector<JournalEntry> requests = sms_requests();
        ASSERT_EQ(requests.size(), 1u);
        const JournalEntry &request = requests[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("User-Agent"), "asterisk-vantora-config/1.0");
        EXPECT_THAT(request.header("Content-Type"), HasSubstr("multipart/form-data"));
        EXPECT_EQ(request.query, "");
        // A null raw_path doubles as the mark of an nx row, whose path holds neither keycode nor
        // numbers.
        if (c.raw_path) {
            EXPECT_EQ(request.host, "sms.callharbor.example");
            EXPECT_EQ(request.raw_path, harbor + c.raw_path);
            // The first 8 characters are "vantora:". The simulator's view of the To number is the
            // unescaped one, +15559990000, while raw_path above still holds the escaped %2B.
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
    // The log is not cleared between rows, so this covers all the sends above.
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

// Goes through the console command instead of ast_msg_send. The text after the two numbers is one
// body, spaces included, and the printed sentence has to follow the send result both ways.
TEST_F(SmsTest, MessageSendCommandReportsTheOutcome)
{
    start({harbor_trunk()});
    EXPECT_THAT(host.command("message send vantora:5559990000 5551230001 Two words"),
                HasSubstr("Message sent to 'vantora:5559990000'"));
    std::vector<JournalEntry> requests = sms_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].form.at("text"), "Two words");

    // 5550000000 is not listed by the trunk. The journal still holds the first request, so a count
    // that stays at 1 proves this message was turned down before any request was made.
    EXPECT_THAT(host.command("message send vantora:5559990000 5550000000 Nobody"),
                HasSubstr("Message to 'vantora:5559990000' could not be sent"));
    EXPECT_EQ(sms_requests().size(), 1u);
}

// Checks the refusals that happen before a provider is contacted: each row must return -1, log
// exactly its own error and leave the simulator's journal untouched.
TEST_F(SmsTest, IncompleteMessageOrUnknownSenderIsRefusedWithoutRequest)
{
    struct Case {
        const char *name;
        const char *to;
        const char *from;
        const char *body;
        const char *error;
    };
    // An empty body and a null one must give the same error. The last row sends from 15550000000
    // and expects 5550000000 in the error, which shows that the leading 1 of an 11-digit sender is
    // dropped before the lookup.
    const Case cases[] = {
        {.name = "nothing after the technology",
         .to = "vantora:",
         .from = "5551230001",
         .body = "Hi",
         .error = "A To number must be provided when sending a Vantora SMS"},
        {.name = "no sender",
         .to = destination,
         .from = "",
         .body = "Hi",
         .error = "A From DID must be provided when sending a Vantora SMS"},
        {.name = "empty body",
         .to = destination,
         .from = "5551230001",
         .body = "",
         .error = "Text must be provided when sending a Vantora SMS"},
        {.name = "no body",
         .to = destination,
         .from = "5551230001",
         .body = nullptr,
         .error = "Text must be provided when sending a Vantora SMS"},
        {.name = "unknown sender",
         .to = destination,
         .from = "5550000000",
         .body = "Hi",
         .error = "From DID '5550000000' was not found on this system"},
        {.name = "unknown sender, looked up without its leading 1",
         .to = destination,
         .from = "15550000000",
         .body = "Hi",
         .error = "From DID '5550000000' was not found on this system"},
    };
    start({harbor_trunk()});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.clear_log();
        EXPECT_EQ(send(c.to, c.from, c.body), -1);
        EXPECT_EQ(host.log_count(c.error), 1u);
        // Together with the count above, this means that the expected text is in the one error
        // line and that no second error follows it.
        EXPECT_EQ(host.log_count("ERROR["), 1u);
    }
    // Nothing clears the journal during the loop, so one check at the end covers all rows.
    EXPECT_THAT(sms_requests(), IsEmpty());
}

/* --- what comes back ---------------------------------------------------------------------- */

/*! An answer the simulator sends in place of its own: \a json, or \a body verbatim. */
FaultRule scripted_answer(int status, const std::string &json, const std::string &body = "")
{
    // Limited to the SMS service, so the provisioning documents are not affected. With both texts
    // empty the body branch is taken, which is how a test asks for an empty answer.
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

// Feeds the sender one provider answer per row and checks the result and the single error line.
// Callharbor accepts only the JSON boolean true and nx only its own success text, so each
// provider's rows include a value of the wrong type that must be refused.
TEST_F(SmsTest, ProviderAnswerDecidesTheOutcome)
{
    struct Case {
        const char *name;
        const char *from;
        std::optional<FaultRule> answer; /*!< none: the simulator's own acceptance */
        int result = 0;
        const char *error = nullptr; /*!< the one error line expected, or null */
    };
    // Blanks, tabs and line ends after a complete JSON value must not turn an acceptance into a
    // parse error.
    FaultRule trailing_blanks = scripted_answer(200, R"({"status": true})");
    trailing_blanks.trailing = " \t\r\n \n";
    // Valid JSON that reports acceptance, with 102400 characters of padding against a limit of
    // 65536 bytes. Since its content would be accepted, the refusal can come only from its size.
    const std::string long_answer =
        R"({"status": true, "pad": ")" + std::string(100 * 1024, 'x') + "\"}";
    // The HTTP 500 row carries an accepting body on purpose: the status has to win over the
    // content. The expected errors are fragments to look for in the log, so those ending in a
    // colon and a blank leave open what follows.
    const Case cases[] = {
        {.name = "callharbor accepts with true", .from = "5551230001"},
        {.name = "callharbor: the text true is a refusal",
         .from = "5551230001",
         .answer = scripted_answer(200, R"({"status": "true", "message": "Queued"})"),
         .result = -1,
         .error = "Error sending SMS to '5559990000': Queued"},
        {.name = "callharbor refuses with false",
         .from = "5551230001",
         .answer = scripted_answer(200, R"({"status": false, "message": "Number barred"})"),
         .result = -1,
         .error = "Error sending SMS to '5559990000': Number barred"},
        {.name = "a server error is a failed attempt, whatever the body",
         .from = "5551230001",
         .answer = scripted_answer(500, R"({"status": true})"),
         .result = -1,
         .error = "HTTP 500 ('"},
        {.name = "an empty body is no JSON",
         .from = "5551230001",
         .answer = scripted_answer(200, "", ""),
         .result = -1,
         .error = "at position 0 when sending SMS"},
        {.name = "an HTML page says its status",
         .from = "5551230001",
         .answer = scripted_answer(404, "", "<html><body>Not here</body></html>"),
         .result = -1,
         .error = "HTTP 404 from sms.callharbor.example"},
        {.name = "an array is no acceptance",
         .from = "5551230001",
         .answer = scripted_answer(200, "[true]"),
         .result = -1,
         .error = "Error sending SMS to '5559990000': "},
        {.name = "trailing blanks after the JSON", .from = "5551230001", .answer = trailing_blanks},
        {.name = "an answer of 100 kB is too large",
         .from = "5551230001",
         .answer = scripted_answer(200, long_answer),
         .result = -1,
         .error = "answer larger than 65536 bytes"},
        {.name = "nx accepts with success", .from = "5559870001"},
        {.name = "nx: the text is case-sensitive",
         .from = "5559870001",
         .answer = scripted_answer(200, R"({"status": "Success", "message": "Odd"})"),
         .result = -1,
         .error = "Error sending SMS to '5559990000': Odd"},
        {.name = "nx: true is no success",
         .from = "5559870001",
         .answer = scripted_answer(200, R"({"status": true})"),
         .result = -1,
         .error = "Error sending SMS to '5559990000': "},
        {.name = "nx without status or message",
         .from = "5559870001",
         .answer = scripted_answer(200, "{}"),
         .result = -1,
         .error = "Error sending SMS to '5559990000': "},
    };
    start({harbor_trunk(), nx_trunk()});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.clear_log();
        // The fault of the row before has to go first; otherwise a row without an answer of its
        // own would meet it instead of the simulator's normal acceptance.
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
    // The trunks have no retries and the journal is kept throughout, so one request per row shows
    // that each answer was really fetched, refused ones included.
    EXPECT_EQ(sms_requests().size(), std::size(cases));
}

/* --- retries ------------------------------------------------------------------------------ */

TEST_F(SmsTest, AttemptsFollowTheTrunkRetrySettings)
{
    // A mark, not a count: with it the rule's first field is left unset, so the fault goes on for
    // all attempts of the send.
    constexpr int every_attempt = -1;
    struct Case {
        const char *name;
        int retries;
        int refused_attempts;
        size_t attempts;
        std::vector<int> retries_left; /*!< in the warnings, in order */
        int retries_made = 0;          /*!< in the notice; 0: no notice */
        int result;
    };
    // The expected attempts are the smaller of refused attempts and retries, plus one, with
    // negative retries taken as 0. Three retries and two refused attempts give 3 requests; the
    // warnings say 3 and then 2 retries left, since the number is logged before that retry is used
    // up.
    const Case cases[] = {
        {.name = "no retries, refused once",
         .retries = 0,
         .refused_attempts = every_attempt,
         .attempts = 1,
         .result = -1},
        {.name = "three retries, always refused",
         .retries = 3,
         .refused_attempts = every_attempt,
         .attempts = 4,
         .retries_left = {3, 2, 1},
         .result = -1},
        {.name = "three retries, the first retry succeeds",
         .retries = 3,
         .refused_attempts = 1,
         .attempts = 2,
         .retries_left = {3},
         .retries_made = 1,
         .result = 0},
        {.name = "three retries, the second retry succeeds",
         .retries = 3,
         .refused_attempts = 2,
         .attempts = 3,
         .retries_left = {3, 2},
         .retries_made = 2,
         .result = 0},
        {.name = "negative retries make one attempt",
         .retries = -2,
         .refused_attempts = every_attempt,
         .attempts = 1,
         .result = -1},
        {.name = "retries unused when the first attempt succeeds",
         .retries = 2,
         .refused_attempts = 0,
         .attempts = 1,
         .result = 0},
    };
    std::vector<TestTrunk> trunks;
    // The row index ends the trunk name, the keycode and the number, so the sender chosen later
    // selects the trunk and with it the retry count under test. One digit keeps each number at ten
    // digits, hence at most ten rows.
    for (size_t i = 0; i < std::size(cases); ++i) {
        TestTrunk trunk = sms_trunk("retry" + std::to_string(i), "callharbor",
                                    "chkeycoderetry00000000r" + std::to_string(i),
                                    {"555444000" + std::to_string(i)});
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
            FaultRule rule{.fault = "reset", .service = "sms"};
            if (c.refused_attempts != every_attempt) {
                rule.first = c.refused_attempts;
            }
            sim.add_fault(rule);
        }
        EXPECT_EQ(send(destination, from.c_str()), c.result);
        EXPECT_EQ(sms_requests().size(), c.attempts);

        std::vector<std::string> warnings = host.log_lines_containing("Retrying in 10ms.");
        // Fatal on a mismatch, because the loop below uses the warning's index to read
        // retries_left.
        ASSERT_EQ(warnings.size(), c.retries_left.size());
        for (size_t w = 0; w < warnings.size(); ++w) {
            EXPECT_THAT(warnings[w], HasSubstr("WARNING["));
            EXPECT_THAT(warnings[w], HasSubstr("Error sending SMS to '5559990000': "));
            // The stop and two blanks before the number anchor it, so that a longer number ending
            // in the same digit would not match.
            EXPECT_THAT(warnings[w],
                        HasSubstr(".  " + std::to_string(c.retries_left[w]) + " retries left"));
        }
        // The closing error belongs to a failed send only. It is also due when the trunk had no
        // retries at all, where no warning comes before it.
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

// With two retries there are three attempts and two waits between them. The time stamps come from
// the simulator's journal, so the gap is measured where the requests arrive.
TEST_F(SmsTest, RetryWaitsTheTrunkRetryWaitBetweenAttempts)
{
    TestTrunk trunk = harbor_trunk();
    trunk.retries = 2;
    trunk.retry_wait_ms = 300;
    start({trunk});
    sim.add_fault({.fault = "refuse", .service = "sms"});

    EXPECT_EQ(send(destination, "5551230001"), -1);
    std::vector<JournalEntry> attempts = sms_requests();
    ASSERT_EQ(attempts.size(), 3u);
    for (size_t i = 1; i < attempts.size(); ++i) {
        // The bound of 0.25 leaves 50 ms of slack below the 300 ms wait. There is no upper bound,
        // so a slow machine cannot fail the test.
        EXPECT_GE(attempts[i].time - attempts[i - 1].time, 0.25) << "before attempt " << i + 1;
    }
    EXPECT_EQ(host.log_count("Retrying in 300ms."), 2u);
}

// The simulator holds its answer for 300 s against a limit of 3 s. The send must come back with -1
// by itself, and as the trunk has no retries the journal holds a single request.
TEST_F(SmsTest, TransferTimeOutEndsAStalledAttempt)
{
    /* The limit leaves the request ample time to reach the simulator however busy the machine
     * is; the stall is far beyond it. */
    TestTrunk trunk = harbor_trunk();
    trunk.timeout_ms = 3000;
    start({trunk});
    sim.add_fault({.fault = "delay", .service = "sms", .delay_ms = 300000});

    EXPECT_EQ(send(destination, "5551230001"), -1);
    EXPECT_EQ(host.log_count("') No retries left"), 1u);
    EXPECT_EQ(sms_requests().size(), 1u);
}

// The first attempt breaks off after part of a body and the retry gets a normal answer. If the 12
// bytes, which are the start of the JSON up to the f of false, stayed in the receive buffer, the
// second answer would be appended to them and the parse would fail.
TEST_F(SmsTest, BytesOfAFailedAttemptNeverReachTheParse)
{
    TestTrunk trunk = harbor_trunk();
    trunk.retries = 1;
    start({trunk});
    sim.add_fault({.fault = "reset",
                   .service = "sms",
                   .first = 1,
                   .json = R"({"status": false, "message": "half of it"})",
                   .bytes = 12});

    EXPECT_EQ(send(destination, "5551230001"), 0);
    std::vector<JournalEntry> attempts = sms_requests();
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].outcome, "reset");
    EXPECT_EQ(host.log_count("sent successfully after 1 retries"), 1u);
    // The broken attempt was made good by the retry, so it may appear as a warning but not as an
    // error.
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

// Drives the secrets into the log by different ways, namely the request URL, a failed transfer, a
// refusal message and a parse error, with debug output on. It then checks both the masked forms
// that should appear and that no line holds a full secret.
TEST_F(SmsTest, KeycodeAndSmsPasswordNeverReachTheLog)
{
    TestTrunk harbor = harbor_trunk();
    harbor.retries = 1;
    const TestTrunk nx = nx_trunk();
    start({harbor, nx}, 3);

    /* A transfer that fails, then answers that echo the secrets back. */
    sim.add_fault({.fault = "refuse", .service = "sms", .first = 2});
    EXPECT_EQ(send(destination, "5551230001"), -1);
    sim.clear_faults();

    FaultRule harbor_echo =
        scripted_answer(200, "{\"status\": false, \"message\": \"no account " + harbor.keycode +
                                 " with password harbor-sms-password\"}");
    // Both echo rules are active at the same time; the provider field ties each to its own trunk,
    // so that each answer holds the secrets that trunk must mask.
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

    // This body is not JSON and begins with the keycode, so the parser's error message quotes text
    // taken from the secret.
    sim.add_fault(scripted_answer(200, "", harbor.keycode + " is unknown"));
    EXPECT_EQ(send(destination, "5551230001"), -1);

    // Three sends were made from this number, one of them with two attempts, so the line is
    // expected once per send and not once per attempt.
    EXPECT_EQ(host.log_count("Sending SMS to 'vantora:5559990000' from '5551230001'"), 3u);
    EXPECT_EQ(host.log_count(std::string("using URL '") + callharbor_sms_url +
                             "/****h4rb/15551230001/5559990000'"),
              3u);
    EXPECT_EQ(host.log_count("using URL 'https://sms.nx.example/sms/out/'"), 1u);
    // Masking keeps the last four characters: a keycode ending in h4rb becomes ****h4rb and
    // harbor-sms-password becomes ****word. The count is one even though this trunk has a retry,
    // so a refusal that was properly answered is not tried again.
    EXPECT_EQ(host.log_count("no account ****h4rb with password ****word"), 1u);
    EXPECT_EQ(host.log_count("no account ****nx01 with password ****rd-1"), 1u);
    // The parser quotes a piece of the body, and here the stars must stand alone, without the last
    // four characters that other masked values keep.
    EXPECT_EQ(host.log_count("expected near '****'"), 1u);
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
        const char *dids;                     /*!< JSON text of the document's "dids" */
        std::vector<const char *> registered; /*!< senders that reach the provider */
        std::vector<const char *> unknown;    /*!< senders refused as not found */
    };
    // All rows are loaded together, so a number must not be used in two rows. Only 11 digits
    // beginning with 1 lose the 1: 15552220005 is stored as 5552220005, while 155522200060 with
    // twelve digits and 1555222007 with ten are kept whole.
    const Case cases[] = {
        {.name = "one object in place of the array",
         .dids = R"({"number": "5552220001"})",
         .registered = {"5552220001"}},
        {.name = "entries without a usable number are skipped",
         .dids = R"([{"name": "x"}, {"number": 5552220003}, {"number": ""},)"
                 R"( {"number": "5552220004"}])",
         .registered = {"5552220004"},
         .unknown = {"5552220003"}},
        {.name = "11 digits with 1 are stored as 10",
         .dids = R"([{"number": "15552220005"}])",
         .registered = {"5552220005", "15552220005"}},
        {.name = "12 digits with 1 stay whole",
         .dids = R"([{"number": "155522200060"}])",
         .registered = {"155522200060"},
         .unknown = {"55522200060"}},
        {.name = "10 digits with 1 stay whole",
         .dids = R"([{"number": "1555222007"}])",
         .registered = {"1555222007"},
         .unknown = {"555222007"}},
        {.name = "a bare number is no entry", .dids = R"("5552220008")", .unknown = {"5552220008"}},
    };
    std::vector<TestTrunk> trunks;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The trunk starts with an empty list, and the raw JSON text then replaces the document's
        // value, which allows shapes that a list of strings cannot express.
        trunks.push_back(sms_trunk("shape" + std::to_string(i), "callharbor",
                                   "chkeycodeshape00000000s" + std::to_string(i), {})
                             .change("dids", cases[i].dids));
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
            // The trunks share a provider, so the keycode is what tells which of them the sender
            // was found under.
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

// One document has no SMS section at all; the other has a user that is no string. The messages
// must still go out with the unusable value sent as empty, and a bad user must not take the valid
// password with it.
TEST_F(SmsTest, MissingSmsCredentialsAreSentEmpty)
{
    TestTrunk no_info = nx_trunk();
    no_info.remove("sms_info");
    TestTrunk odd_info = sms_trunk("oddinfo", "nx", "nxkeycode0000000000odd1", {"5559870101"});
    odd_info.sms_password = "odd-password";
    // The second argument is JSON text, so this puts the number 42 where a string belongs.
    odd_info.change("sms_info.sms_api_user", "42");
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

// The trunk order in the configuration decides who owns a shared number. The second trunk keeps
// the number that it alone lists, and a reload with the same trunks must not move the shared one.
TEST_F(SmsTest, NumberListedByTwoTrunksStaysWithTheFirst)
{
    TestTrunk first = harbor_trunk();
    first.dids = {"5553330001"};
    const TestTrunk second =
        sms_trunk("second", "callharbor", "chkeycodesecond0000000s2", {"5553330001", "5553330002"});
    start({first, second});
    EXPECT_EQ(send(destination, "5553330001"), 0);
    EXPECT_EQ(send(destination, "5553330002"), 0);

    reload_with({first, second});
    EXPECT_EQ(send(destination, "5553330001"), 0);

    std::vector<JournalEntry> requests = sms_requests();
    // The keycodes below identify the sending trunk, request by request, in the order of the three
    // sends.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].keycode, first.keycode);
    EXPECT_EQ(requests[1].keycode, second.keycode);
    EXPECT_EQ(requests[2].keycode, first.keycode);
}

// Changes the keycode, the numbers and the retry count of one trunk and the password of another in
// a single reload, then sends from a kept, an added and a dropped number to see that old records
// were refreshed, created and removed.
TEST_F(SmsTest, ReloadRefreshesTheTrunkOwnNumbers)
{
    TestTrunk harbor = harbor_trunk();
    harbor.dids = {"5551230001", "5551230002"};
    TestTrunk nx = nx_trunk();
    start({harbor, nx});
    // Proves that the number worked before, so that its refusal after the reload means it was
    // dropped.
    ASSERT_EQ(send(destination, "5551230002"), 0);

    /* The administrator gives the trunk a new keycode and a retry; its new document drops one
     * number and adds another. The nx provider rotates the SMS password. */
    harbor.keycode = "chkeycode000000000n3wk";
    harbor.dids = {"5551230001", "5551230003"};
    harbor.retries = 1;
    nx.sms_password = "nx-sms-password-2";
    reload_with({harbor, nx});
    sim.clear_journal();
    host.clear_log();

    // The single refusal is survived only if the new retry count is in force; with the old setting
    // this send would fail.
    sim.add_fault({.fault = "refuse", .service = "sms", .first = 1});
    EXPECT_EQ(send(destination, "5551230001"), 0);
    EXPECT_EQ(send(destination, "5551230003"), 0);
    EXPECT_EQ(send(destination, "5559870001"), 0);
    EXPECT_EQ(send(destination, "5551230002"), -1);
    EXPECT_EQ(host.log_count("From DID '5551230002' was not found on this system"), 1u);

    std::vector<JournalEntry> requests = sms_requests();
    // Four entries: the refused attempt and its retry for the first send, then one each for the
    // added number and the nx number. The dropped number adds none.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].outcome, "refused");
    EXPECT_EQ(requests[1].keycode, harbor.keycode);
    EXPECT_EQ(requests[2].keycode, harbor.keycode);
    EXPECT_EQ(requests[3].auth_password, "nx-sms-password-2");
    EXPECT_EQ(requests[3].status, 200);
}

// Each row changes one setting of its own trunk, so a comparison that overlooked that setting
// would leave the old records in place and fail that row alone. Both numbers of each trunk are
// tried, since refreshing just the first would not be enough.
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
        // The table holds plain function pointers, so the lambdas given for change and shown must
        // not capture anything.
        void (*change)(TestTrunk &);
        /*! What the first attempt of each send meets: a reset rather than a refusal, which
         * libcurl would send once more itself on a connection kept from the send before. */
        const char *first_attempt_fault;
        std::string (*shown)(const Sent &);
        const char *expected;
    };
    // The expected text must differ from what the old setting would show. With one retry left as
    // it was, the first warning would say 1 retries left, so a count of 2 can come only from the
    // reload.
    const Case cases[] = {
        {.name = "keycode",
         .provider = "callharbor",
         .change = [](TestTrunk &t) { t.keycode = "chkeycodesettingrenewed0"; },
         .first_attempt_fault = "reset",
         .shown = [](const Sent &s) { return s.last.keycode; },
         .expected = "chkeycodesettingrenewed0"},
        {.name = "SMS user",
         .provider = "nx",
         .change = [](TestTrunk &t) { t.sms_user = "user-2"; },
         .first_attempt_fault = "reset",
         .shown = [](const Sent &s) { return s.last.auth_user; },
         .expected = "user-2"},
        {.name = "SMS password",
         .provider = "nx",
         .change = [](TestTrunk &t) { t.sms_password = "password-2"; },
         .first_attempt_fault = "reset",
         .shown = [](const Sent &s) { return s.last.auth_password; },
         .expected = "password-2"},
        {.name = "provider",
         .provider = "callharbor",
         .change = [](TestTrunk &t) { t.provider = "nx"; },
         .first_attempt_fault = "reset",
         .shown = [](const Sent &s) { return s.last.provider; },
         .expected = "nx"},
        {.name = "retries",
         .provider = "callharbor",
         .change = [](TestTrunk &t) { t.retries = 2; },
         .first_attempt_fault = "reset",
         .shown = [](const Sent &s) { return s.warning; },
         .expected = "Retrying in 10ms.  2 retries left"},
        {.name = "retry wait",
         .provider = "callharbor",
         .change = [](TestTrunk &t) { t.retry_wait_ms = 20; },
         .first_attempt_fault = "reset",
         .shown = [](const Sent &s) { return s.warning; },
         .expected = "Retrying in 20ms.  1 retries left"},
        /* A stalled first attempt outlasts the new time-out only. */
        {.name = "time-out",
         .provider = "callharbor",
         .change = [](TestTrunk &t) { t.timeout_ms = 2000; },
         .first_attempt_fault = "delay",
         .shown = [](const Sent &s) { return std::to_string(s.attempts); },
         .expected = "2"},
    };
    std::vector<TestTrunk> trunks;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Eight fixed digits, the row index and a last digit of 1 or 2 make a ten-digit number
        // that is unique to the row.
        const std::string numbers = "55566600" + std::to_string(i);
        TestTrunk trunk =
            sms_trunk("setting" + std::to_string(i), cases[i].provider,
                      "chkeycodesetting00000s" + std::to_string(i), {numbers + "1", numbers + "2"});
        trunk.sms_user = "user-1";
        trunk.sms_password = "password-1";
        // One retry lets a send outlast the fault on its first attempt, so that a successful send
        // also leaves a warning to inspect.
        trunk.retries = 1;
        trunks.push_back(trunk);
    }
    start(trunks);
    for (size_t i = 0; i < std::size(cases); ++i) {
        cases[i].change(trunks[i]);
    }
    // All changes are applied in a single reload, after the old settings have been loaded for all
    // trunks.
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
            FaultRule first_attempt{.fault = c.first_attempt_fault, .service = "sms", .first = 1};
            // For the time-out row the old limit of 5000 ms would let the answer arrive after 4500
            // ms, giving one attempt. The new limit of 2000 ms ends that attempt and the retry
            // makes it two.
            if (first_attempt.fault == "delay") {
                first_attempt.delay_ms = 4500; /* beyond the new limit, within the old */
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
                // The log prefix and the error text vary, so only the part from the retry wait
                // onwards is kept.
                sent.warning = warnings[0].substr(warnings[0].find("Retrying in"));
            }
            EXPECT_THAT(c.shown(sent), HasSubstr(c.expected));
        }
    }
}

// When the owner of a shared number is removed, the number goes with it. The other trunk that
// lists it takes over at the following reload, not in the one that removes the owner.
TEST_F(SmsTest, RemovedTrunkLosesItsNumbersAndSharedOnesPassOnAtTheNextReload)
{
    TestTrunk first = harbor_trunk();
    first.dids = {"5553330001", "5553330009"};
    const TestTrunk second =
        sms_trunk("second", "callharbor", "chkeycodesecond0000000s2", {"5553330001", "5553330002"});
    start({first, second});

    reload_with({second});
    EXPECT_EQ(send(destination, "5553330009"), -1);
    // The second trunk lists this number too, but its claim was passed over while the first trunk
    // still held it.
    EXPECT_EQ(send(destination, "5553330001"), -1);
    EXPECT_EQ(send(destination, "5553330002"), 0);

    reload_with({second});
    EXPECT_EQ(send(destination, "5553330001"), 0);
    // The two refused sends made no request, so the second entry belongs to the shared number
    // after it changed hands.
    std::vector<JournalEntry> requests = sms_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].keycode, second.keycode);
}

// Makes the k-th allocation of an endpoint pass fail, for k counting up from 1 until the passes
// finish without reaching it. After each failure the console listing and the sending side must
// tell the same story: each number either belongs to one trunk in both views or is unknown in
// both.
TEST_F(SmsTest, AnyFailedAllocationOfAnEndpointPassKeepsTheConsoleAndTheSendersInStep)
{
    /* Two trunks sharing a number, in endpoint passes that read vantora.conf anew each time. */
    TestTrunk harbor = harbor_trunk();
    harbor.dids = {"5551230001", "5551230002", "5553330001"};
    TestTrunk nx = nx_trunk();
    nx.dids = {"5559870001", "5553330001", "77712"};
    start({harbor, nx});
    // The two lists joined, with the shared number once: three and three make five.
    const char *numbers[] = {"5551230001", "5551230002", "5553330001", "5559870001", "77712"};

    /* A number the console names for a trunk sends through that trunk's provider, and any
     * other is not found. \return how many numbers the console names. */
    auto expect_in_step = [&]() {
        std::map<std::string, std::string> owner;
        std::istringstream lines(host.command("pjsip show vantora trunks"));
        std::string line, trunk;
        while (std::getline(lines, line)) {
            // The listing is read line by line. A line starting with "Trunk: " sets the current
            // owner, and the comma-separated numbers after "DIDs:" on a later line belong to it;
            // the word none stands for an empty list.
            if (line.rfind("Trunk: ", 0) == 0) {
                trunk = line.substr(7);
            } else if (size_t at = line.find("DIDs:"); at != std::string::npos) {
                std::istringstream listed(line.substr(at + 5));
                for (std::string number; listed >> number;) {
                    if (number.back() == ',') {
                        number.pop_back();
                    }
                    if (number != "none") {
                        // A number shown under two trunks would mean that the listing disagrees
                        // with a registry that can hand it to one sender only.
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
            // Which numbers survive an allocation failure is left open; what is tested is that the
            // listing predicts the result of the send.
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
    // Performs one endpoint reload with the given trunks and with the allocation numbered failing
    // made to fail; 0 means none. The result says whether that allocation was reached, which is
    // how the loop below learns that k has passed the end.
    auto endpoint_pass = [&](const std::vector<TestTrunk> &trunks, long failing) {
        // The pass number in the leading comment makes the file text differ each time, even when
        // the trunks are the same as before.
        host.write_file("vantora.conf",
                        "; pass " + std::to_string(++pass) + "\n" + pbxtest::vantora_conf(trunks));
        pbx_test_reset_allocation_count();
        pbx_test_fail_allocation(failing);
        ast_sorcery_reload_object(ast_sip_get_sorcery(), "endpoint");
        // The result is taken before the failure is switched off, and the switch-off comes before
        // the return so that the checks that follow run with normal allocations.
        bool failed = pbx_test_allocation_failed() != 0;
        pbx_test_fail_allocation(0);
        return failed;
    };

    long k = 1;
    // Goes on as long as at least one of the two tested passes in a round hit its failing
    // allocation, and stops early once a check has failed.
    for (bool failed = true; failed && !HasFailure(); ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k) + " failing");
        /* The first trunk leaves; the second takes the shared number at the next pass. */
        endpoint_pass({nx}, 0);
        // The second pass is needed because the shared number becomes free only in the pass that
        // removes its owner.
        endpoint_pass({nx}, 0);
        /* The first trunk comes back: its numbers are new records. */
        failed = endpoint_pass({harbor, nx}, k);
        expect_in_step();
        /* The second trunk leaves after the first was handed over; at the next pass the first
         * takes the shared number, replacing its own records. */
        endpoint_pass({harbor}, 0);
        // The call stands on the left of the || on purpose: the other way round, a failure in the
        // first tested pass would short-circuit and skip this one.
        failed = endpoint_pass({harbor}, k) || failed;
        expect_in_step();
        endpoint_pass({harbor, nx}, 0);
        // A pass without failures must repair whatever the failed ones left behind, so all five
        // numbers have to be registered again before the next round.
        EXPECT_EQ(expect_in_step(), std::size(numbers)) << "a number left unregistered";
    }
    // Guards against a loop that tested nothing: with no allocation made it would end after one
    // round, with k at 2.
    EXPECT_GT(k, 10) << "the passes made allocations";
}

// Removes a trunk while one of its messages waits for the provider's answer. The running send must
// finish with the record it started with, and a new send must no longer find the number.
TEST_F(SmsTest, SenderKeepsItsRecordWhileTheTrunkIsRemoved)
{
    const TestTrunk harbor = harbor_trunk();
    const TestTrunk other = nx_trunk();
    start({harbor, other});
    // Long enough for the reload to happen during the send, yet well within the trunk's 5 s
    // time-out.
    sim.add_fault({.fault = "delay", .service = "sms", .delay_ms = 1500});

    // Starts at a value that ast_msg_send does not give here, so a thread that stored no result
    // cannot pass as either outcome.
    std::atomic<int> result{-2};
    std::thread sender([&] { result = send(destination, "5551230001"); });
    // Waiting for the journal entry ensures the sender has taken its record before the trunk is
    // removed. This is an EXPECT because a fatal assertion would leave the test with the thread
    // still joinable, which ends the process.
    EXPECT_EQ(sim.wait_journal(1, {{"service", "sms"}}).size(), 1u);
    reload_with({other});
    sender.join();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(sms_requests().at(0).keycode, harbor.keycode);
    EXPECT_EQ(send(destination, "5551230001"), -1);
}

// Counts the messages that reach the competing technology. A plain int is enough, since the test
// sends from a single thread.
int foreign_sends;

int foreign_send(const struct ast_msg *, const char *, const char *) noexcept
{
    ++foreign_sends;
    return 0;
}

const struct ast_msg_tech foreign_tech = {"vantora", foreign_send};

// Another owner registers the name "vantora" before the module is loaded. The module must still
// load and unload with success, while the messages keep going to that owner at both points.
TEST_F(SmsTest, TechnologyNameTakenElsewhereLeavesTheOtherOwnerUntouched)
{
    serve({harbor_trunk()});
    write_trunks({harbor_trunk()});
    // Starts without the module, which leaves room to register the competing technology before it.
    ASSERT_TRUE(start({.order = pbxtest::LoadOrder::res_pjsip_alone}));
    ASSERT_EQ(ast_msg_tech_register(&foreign_tech), 0);
    foreign_sends = 0;

    ASSERT_EQ(host.load(module_name), 0);
    EXPECT_EQ(send(destination, "5551230001"), 0);
    // The unload must not withdraw a registration the module does not own; the send after it shows
    // that the other owner is still reachable.
    ASSERT_EQ(host.unload(module_name, true), 0);
    EXPECT_EQ(send(destination, "5551230001"), 0);

    EXPECT_EQ(foreign_sends, 2);
    EXPECT_THAT(sms_requests(), IsEmpty());
    // Success here confirms that the registration was still in place, and it takes the name out of
    // the registry again at the end of the test.
    EXPECT_EQ(ast_msg_tech_unregister(&foreign_tech), 0);
}

/* --- threads ------------------------------------------------------------------------------ */

TEST_F(SmsTest, ConcurrentSendsDuringReloadsLoseNoRecord)
{
    const std::vector<TestTrunk> trunks = {harbor_trunk(), nx_trunk()};
    start(trunks);
    // Includes the same number in its 10-digit and 11-digit forms, so that two spellings lead to
    // one record under load.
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
            // Holds the workers until all of them exist, so that the sends overlap instead of
            // running one thread after another.
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < sends_per_thread; ++i) {
                // Adding the thread number shifts the starting point, so neighbouring threads use
                // different senders at the same step.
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
    std::vector<TestTrunk> changing = trunks;
    // At least four reloads are made, and more as long as any thread is still sending, so the
    // sends do not outlast the reloading.
    for (int r = 0; r < min_reloads || finished < threads; ++r) {
        for (TestTrunk &trunk : changing) {
            // Alternates between 11 and 12. The trunks started with 10, so the first reload is a
            // change as well.
            trunk.retry_wait_ms = 11 + r % 2;
        }
        reload_with(changing);
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures, 0);
    // 8 threads with 12 sends each make 96 requests. The trunks have no retries, so each
    // successful send accounts for exactly one.
    EXPECT_EQ(sms_requests().size(), size_t(threads * sends_per_thread));
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

} // namespace
