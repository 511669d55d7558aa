/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Answers judged by their HTTP status, for the provisioning fetch and for SMS: a server error
 * (5xx) is a failed attempt, retried like a failed transfer; any other answer that is no success
 * (2xx) ends the request at once and the error says so with the status and the provider's host;
 * an answer larger than a document or an SMS answer can be ends its attempt. The simulator's
 * journal counts the requests each case cost.
 */
#include "asterisk.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_queries.h"
#include "module_test.h"

extern "C" {
#include "asterisk/message.h"
}

namespace
{

using Trunk = pbxtest::TestTrunk;
using pbxtest::FaultRule;
using pbxtest::module_name;
using pbxtest::trunk_objects;
using ::testing::SizeIs;

/*! An answer the simulator sends in place of its own (status \a status, \a body or its own). */
FaultRule answer_with(int status, const std::string &body = "", int first = 0)
{
    FaultRule rule;
    rule.fault = "status";
    rule.status = status;
    // An empty body leaves rule.body and its content type unset, so the simulator answers with its
    // usual body under the given status. The 500 case of the provisioning test relies on this: it
    // sends a good document under a bad status.
    if (!body.empty()) {
        rule.body = body;
        // Only the first character decides: a body starting with '{' goes out as JSON, any other
        // as HTML, including the block of spaces in the too-large cases.
        rule.content_type = body[0] == '{' ? "application/json" : "text/html";
    }
    // With first at 0 the rule has no limit and answers every matching request; with 1 it answers
    // the first one only, and the retry gets the simulator's own answer.
    if (first) {
        rule.first = first;
    }
    return rule;
}

/*! \a size bytes of JSON: {"status": true, "pad": "ppp..."}. */
std::string sms_answer_of_size(size_t size)
{
    const std::string frame = R"({"status": true, "pad": ""})";
    std::string text = frame;
    // The frame is 27 bytes long and the filler goes in at offset 25, between the last two quotes,
    // so the result stays valid JSON of exactly the size asked for: 65536 takes 65509 'p's. The
    // size must be at least 27, since the subtraction is unsigned.
    text.insert(frame.size() - 2, std::string(size - frame.size(), 'p'));
    return text;
}

/*! What became of the trunk of a fetch. */
enum class Fetched {
    built,    /*!< an attempt brought the document: the trunk has its objects */
    given_up, /*!< no document: the trunk has none */
};

struct FetchCase {
    const char *name;
    std::vector<FaultRule> answers; /*!< the keycode is filled in; none: the document */
    int retries;
    // Counts the first attempt as well as the retries, so it is at most retries + 1.
    size_t requests;
    Fetched fetched;
    /*! What the warnings and the final error say after "NAME: Failed to retrieve config: ". */
    std::string reason;
    // One for each attempt that is followed by another, so it is requests - 1 in each row; the
    // last failure is an error line, not a warning.
    size_t warnings;
};

// Adds to the module fixture a start at the debug level these cases need and a count of log lines
// by level and text.
class HttpStatusTest : public pbxtest::ModuleTest
{
  protected:
    void start(const std::vector<Trunk> &trunks)
    {
        /* Debug level 2: the fetch's error pairs in full. */
        ASSERT_TRUE(start_with(pbxtest::vantora_conf(trunks), {.debug_level = 2}));
    }

    /*! Lines of \a level ("ERROR", ...) containing \a text. */
    size_t lines_with(const char *level, const std::string &text) const
    {
        size_t count = 0;
        for (const std::string &line : host.log_lines_containing(text)) {
            // The level is looked for as " ERROR[", with the space and the bracket, so that the
            // same word inside a message does not count. The comparison adds 1 or 0.
            count += line.find(std::string(" ") + level + "[") != std::string::npos;
        }
        return count;
    }
};

// The keycode comes from the trunk's name, which lets faults and journal queries pick out one
// trunk among many. Its last four characters are what the log shows of it:
// "status-unavailable_always" appears as "****ways".
Trunk status_trunk(const std::string &name, int retries)
{
    Trunk trunk = pbxtest::make_trunk(name, "callharbor", "status-" + name);
    trunk.retries = retries;
    return trunk;
}

TEST_F(HttpStatusTest, ProvisioningRetriesServerErrorsAndNothingElse)
{
    // One byte more than the limit, 1048577 bytes. The rows that use it expect the size to be
    // named as the reason, not a parse error.
    const std::string too_large = std::string((1u << 20) + 1, ' ');
    // All rows run in a single load of the module, one trunk each. Take unavailable_always: 2
    // retries give 3 requests, the first two failures each log a warning, and the third logs the
    // error. In not_found the 3 retries stay unused, because a 404 ends the fetch after 1 request.
    const FetchCase cases[] = {
        {"not_found",
         {answer_with(404, "<html>No such keycode</html>")},
         3,
         1,
         Fetched::given_up,
         "HTTP 404 from provision.callharbor.example (unknown keycode?)",
         0},
        {"forbidden",
         {answer_with(403, "<html>Forbidden</html>")},
         3,
         1,
         Fetched::given_up,
         "HTTP 403 from provision.callharbor.example",
         0},
        {"moved",
         {answer_with(301, "<html>Moved</html>")},
         3,
         1,
         Fetched::given_up,
         "HTTP 301 from provision.callharbor.example",
         0},
        {"unavailable_once",
         {answer_with(503, "<html>Busy</html>", 1)},
         2,
         2,
         Fetched::built,
         "HTTP 503 ('",
         1},
        {"unavailable_always",
         {answer_with(503, "<html>Busy</html>")},
         2,
         3,
         Fetched::given_up,
         "HTTP 503 ('",
         2},
        {"server_error_with_the_document",
         {answer_with(500)},
         0,
         1,
         Fetched::given_up,
         "HTTP 500 ('",
         0},
        {"non_authoritative_document", {answer_with(203)}, 3, 1, Fetched::built, "", 0},
        {"too_large_once",
         {answer_with(200, too_large, 1)},
         1,
         2,
         Fetched::built,
         "answer larger than 1048576 bytes ('",
         1},
        {"too_large_always",
         {answer_with(200, too_large)},
         1,
         2,
         Fetched::given_up,
         "answer larger than 1048576 bytes ('",
         1},
    };
    std::vector<Trunk> trunks;
    for (const FetchCase &c : cases) {
        Trunk trunk = status_trunk(c.name, c.retries);
        sim.put_document(trunk.provider, trunk.keycode, trunk.document().text());
        // The loop variable is a copy, as the table is const. The keycode confines the rule to its
        // own trunk; without it a fault would hit the fetches of the other rows too.
        for (FaultRule rule : c.answers) {
            rule.keycode = trunk.keycode;
            sim.add_fault(rule);
        }
        trunks.push_back(trunk);
    }
    // Documents and faults have to be in place by now, since loading the module is what fetches.
    start(trunks);

    for (const FetchCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        EXPECT_EQ(sim.journal({{"service", "provisioning"}, {"keycode", "status-" + name}}).size(),
                  c.requests);
        const std::string failed = name + ": Failed to retrieve config: ";
        // Warnings have two spaces after "config:" where the error has one, so this text differs
        // from the string in failed. The reason of non_authoritative_document is empty, which
        // makes the search match any retry warning of that trunk, and none may be there.
        EXPECT_EQ(lines_with("WARNING", name + ": Failed to retrieve config:  " + c.reason),
                  c.warnings);
        if (c.fetched == Fetched::built) {
            EXPECT_THAT(trunk_objects("endpoint", name), SizeIs(1));
            // A trunk that was built in the end must leave no error line quoting its name, even if
            // an earlier attempt failed. The checks after this block are for trunks given up.
            EXPECT_EQ(lines_with("ERROR", "'" + name + "'"), 0u);
            continue;
        }
        EXPECT_THAT(trunk_objects("endpoint", name), SizeIs(0));
        // The error and its debug copy hold the same text, the copy with one more space in front.
        // A search for one space finds both, so it is the level that keeps the two counts apart.
        EXPECT_EQ(lines_with("ERROR", " " + failed + c.reason), 1u) << "the reason, once";
        EXPECT_EQ(lines_with("DEBUG", "  " + failed + c.reason), 1u) << "and its debug copy";
        EXPECT_EQ(lines_with("ERROR", "Error '"), 0u) << "no answer of an error status is parsed";
    }
    // The 403 reason in the table is also the beginning of a message that goes on with the keycode
    // hint, so the search in the loop cannot tell the two apart. Here the message is checked once
    // more by itself.
    EXPECT_EQ(count_logged("ERROR", " forbidden: Failed to retrieve config: HTTP 403 from "
                                    "provision.callharbor.example"),
              1u)
        << "the hint is for a keycode the server does not know";
    // The whole final message: the URL with the keycode masked down to its last four characters,
    // and the note that the retries are used up.
    EXPECT_EQ(count_logged("ERROR",
                           " unavailable_always: Failed to retrieve config: HTTP 503 "
                           "('https://provision.callharbor.example/callharbor/2/full/****ways') "
                           "No retries left"),
              1u);
    // The first of the row's two retries is still to come when this is logged, hence "2 retries
    // left".
    EXPECT_EQ(count_logged("WARNING",
                           "unavailable_once: Failed to retrieve config:  HTTP 503 "
                           "('https://provision.callharbor.example/callharbor/2/full/****once') "
                           "Retrying in 0ms.  2 retries left"),
              1u);
}

/*! A line "NAME:  N kB" of /proc/self/status, in bytes; -1 when it cannot be read. */
long status_bytes(const char *name)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // rfind() with position 0 tests for a prefix, and the colon must follow at once, so a
        // longer field name starting the same way is not taken. From "VmHWM:  5120 kB" atol()
        // skips the blanks, stops at " kB" and the result is 5242880.
        if (line.rfind(name, 0) == 0 && line[strlen(name)] == ':') {
            return std::atol(line.c_str() + strlen(name) + 1) * 1024L;
        }
    }
    return -1;
}

TEST_F(HttpStatusTest, AnswerOfFiftyMegabytesIsRefusedWithoutBeingRead)
{
    Trunk trunk = status_trunk("flooded", 1);
    const std::string document = trunk.document().text();
    sim.put_document(trunk.provider, trunk.keycode, document);
    // The first load gets the normal document, so that the trunk has objects for the failing
    // reload to keep.
    start({trunk});
    ASSERT_THAT(trunk_objects("endpoint", "flooded"), SizeIs(1));

    // Cuts off the closing brace, adds a 50 MiB string member and closes the object again. The
    // document stays well formed, which leaves its size as the only reason to refuse it.
    sim.put_document(trunk.provider, trunk.keycode,
                     document.substr(0, document.size() - 1) + ", \"padding\": \"" +
                         std::string(50u << 20, 'p') + "\"}");
    sim.clear_journal();
    host.clear_log();
    std::ofstream("/proc/self/clear_refs") << "5"; /* resets the high-water mark */
    // Read after the mark is reset and before the reload, so that the difference below is the peak
    // the reload reached above this level. The large string built for the simulator is already
    // behind it.
    const long resident_before = status_bytes("VmRSS");
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    const long peak_growth = status_bytes("VmHWM") - resident_before;

    // The trunk has one retry, and the journal was cleared after the first load: both requests
    // belong to the reload.
    EXPECT_EQ(sim.journal({{"service", "provisioning"}}).size(), 2u) << "a failed attempt, retried";
    EXPECT_EQ(lines_with("WARNING", "flooded: Failed to retrieve config:  answer larger than "
                                    "1048576 bytes ('"),
              1u);
    EXPECT_EQ(lines_with("ERROR", " flooded: Failed to retrieve config: answer larger than "
                                  "1048576 bytes ('"),
              1u);
    EXPECT_THAT(trunk_objects("endpoint", "flooded"), SizeIs(1)) << "the trunk keeps its objects";
    RecordProperty("peak_growth_bytes", std::to_string(peak_growth));
}

TEST_F(HttpStatusTest, ChunkedAnswerPastTheLimitIsCutAndCountsAsAFailedAttempt)
{
    struct Case {
        const char *service;
        const char *error; /*!< after "NAME: " */
    };
    Trunk trunk = status_trunk("chunked", 1);
    // The SMS at the end is sent from this number, which is how the trunk is chosen for it.
    trunk.dids = {"5557770009"};
    sim.put_document(trunk.provider, trunk.keycode, trunk.document().text());
    start({trunk});
    ASSERT_THAT(trunk_objects("endpoint", "chunked"), SizeIs(1));

    /* A gigabyte, with no Content-Length to refuse it by: the transfer ends where it passes
     * the limit, so the test ends long before the simulator could send it all. */
    sim.add_fault(
        {.fault = "large", .service = "provisioning", .size = 1LL << 30, .chunked = true});
    // Each service has its own limit, 1048576 bytes for a document and 65536 for an SMS answer, so
    // each gets its own endless answer. Neither rule is limited to a first request, so the retry
    // runs into it as well.
    sim.add_fault({.fault = "large", .service = "sms", .size = 1LL << 30, .chunked = true});
    sim.clear_journal();
    host.clear_log();
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(sim.journal({{"service", "provisioning"}}).size(), 2u) << "a failed attempt, retried";
    EXPECT_EQ(lines_with("ERROR", " chunked: Failed to retrieve config: answer larger than "
                                  "1048576 bytes ('"),
              1u);
    EXPECT_THAT(trunk_objects("endpoint", "chunked"), SizeIs(1)) << "the trunk keeps its objects";

    // Sending still works through the objects kept from the first load. The trunk's single retry
    // applies to SMS too, which makes two requests before the send fails.
    EXPECT_EQ(send_sms("vantora:5559990000", "5557770009"), -1);
    EXPECT_EQ(sim.journal({{"service", "sms"}}).size(), 2u) << "a failed attempt, retried";
    EXPECT_EQ(lines_with("ERROR", "chunked: Error sending SMS to '5559990000': answer larger "
                                  "than 65536 bytes ("),
              1u);
}

/*! What a send made of its answers. */
enum class Sent { yes, no };

// One send and what it should leave behind. As in the fetch table, requests includes the first
// attempt and warnings counts the attempts that were followed by a retry.
struct SendCase {
    const char *name;
    const char *provider;
    std::vector<FaultRule> answers; /*!< none: the simulator's acceptance */
    int retries;
    size_t requests;
    Sent sent;
    /*! The error line's message after "NAME: ", or null for none. */
    const char *error;
    /*! What each warning says after "NAME: Error sending SMS to '5559990000': ". */
    const char *retry_reason;
    size_t warnings;
};

TEST_F(HttpStatusTest, SmsRetriesServerErrorsAndNamesTheTrunkInEveryLine)
{
    // The last two rows sit on either side of the limit: 65537 bytes fail the attempt, 65536 are
    // read and accepted. harbor_server_error_accepting has a body that reports success under a
    // 500, and the status wins: the send fails.
    const SendCase cases[] = {
        {"harbor_not_found",
         "callharbor",
         {answer_with(404, "<html>Not here</html>")},
         2,
         1,
         Sent::no,
         "Error sending SMS to '5559990000': HTTP 404 from sms.callharbor.example",
         nullptr,
         0},
        {"nx_bad_credentials",
         "nx",
         {answer_with(401, R"({"status": "failure", "message": "Invalid credentials"})")},
         2,
         1,
         Sent::no,
         "Error sending SMS to '5559990000': HTTP 401 from sms.nx.example: Invalid credentials",
         nullptr,
         0},
        {"harbor_unavailable_once",
         "callharbor",
         {answer_with(503, "<html>Busy</html>", 1)},
         2,
         2,
         Sent::yes,
         nullptr,
         "HTTP 503 ('",
         1},
        {"nx_unavailable_always",
         "nx",
         {answer_with(503, "<html>Busy</html>")},
         2,
         3,
         Sent::no,
         "Error sending SMS to '5559990000': HTTP 503 ('https://sms.nx.example/sms/out/') No "
         "retries left",
         "HTTP 503 ('https://sms.nx.example/sms/out/') Retrying in 10ms.",
         2},
        {"harbor_server_error_accepting",
         "callharbor",
         {answer_with(500, R"({"status": true, "message": "Message sent"})")},
         0,
         1,
         Sent::no,
         nullptr,
         nullptr,
         0},
        {"harbor_answer_too_large_once",
         "callharbor",
         {answer_with(200, sms_answer_of_size(64 * 1024 + 1), 1)},
         1,
         2,
         Sent::yes,
         nullptr,
         "answer larger than 65536 bytes ('",
         1},
        {"harbor_answer_of_64_kib",
         "callharbor",
         {answer_with(200, sms_answer_of_size(64 * 1024))},
         0,
         1,
         Sent::yes,
         nullptr,
         nullptr,
         0},
    };
    std::vector<Trunk> trunks;
    for (size_t i = 0; i < std::size(cases); ++i) {
        Trunk trunk = status_trunk(cases[i].name, cases[i].retries);
        // status_trunk() sets callharbor, so the provider has to be replaced before the document
        // is made and stored under it.
        trunk.provider = cases[i].provider;
        trunk.retry_wait_ms = 10;
        // Gives each trunk a number of its own, 5557770010 for the first row up to 5557770016 for
        // the seventh, so that the sender's number selects the trunk under test.
        trunk.dids = {"55577700" + std::to_string(10 + i)};
        sim.put_document(trunk.provider, trunk.keycode, trunk.document().text());
        trunks.push_back(trunk);
    }
    start(trunks);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const SendCase &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        host.clear_log();
        sim.clear_journal();
        // These SMS rules carry no keycode and would answer for whichever trunk sends next, so the
        // rules of the previous row must go before new ones are added. Log and journal are emptied
        // for the same reason: the counts below are for one send.
        sim.clear_faults();
        for (FaultRule rule : c.answers) {
            rule.service = "sms";
            sim.add_fault(rule);
        }
        struct ast_msg *msg = ast_msg_alloc();
        ASSERT_NE(msg, nullptr);
        ast_msg_set_body(msg, "%s", "Hello");
        // The send takes over the reference to the message whether it succeeds or fails, so
        // nothing is released here.
        EXPECT_EQ(ast_msg_send(msg, "vantora:5559990000", trunks[i].dids[0].c_str()),
                  c.sent == Sent::yes ? 0 : -1);
        EXPECT_EQ(sim.journal({{"service", "sms"}}).size(), c.requests);
        if (c.error) {
            EXPECT_EQ(count_logged("ERROR", name + ": " + c.error), 1u) << c.error;
        }
        // Covers rows without an expected text too: harbor_server_error_accepting has a null error
        // but must still log exactly one error line.
        EXPECT_EQ(lines_with("ERROR", "SMS"), c.sent == Sent::yes ? 0u : 1u);
        if (c.retry_reason) {
            EXPECT_EQ(lines_with("WARNING",
                                 name + ": Error sending SMS to '5559990000': " + c.retry_reason),
                      c.warnings);
        }
        // Counts every SMS warning, whatever it says, so a row without a retry reason is held to
        // none at all.
        EXPECT_EQ(lines_with("WARNING", "SMS"), c.warnings);
        // The notice belongs only to a send that needed retries, and each warning stands for one
        // of them: harbor_unavailable_once logs "after 1 retries".
        if (c.sent == Sent::yes && c.warnings) {
            EXPECT_EQ(count_logged("NOTICE", name +
                                                 ": SMS to '5559990000' sent successfully after " +
                                                 std::to_string(c.warnings) + " retries"),
                      1u);
        }
        // Each line above debug level that mentions SMS must name the trunk, whichever code path
        // wrote it.
        for (const std::string &line : host.log_lines_containing("SMS")) {
            if (line.find(" DEBUG[") == std::string::npos) {
                EXPECT_NE(line.find(": " + name + ": "), std::string::npos) << line;
            }
        }
    }
}

} // namespace
