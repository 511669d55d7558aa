/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * SMS bodies and numbers carrying & = % + # ? " / \, CR, LF and non-ASCII text reach the
 * providers byte for byte: bodies and nx numbers as form fields, callharbor numbers as single
 * percent-encoded path segments that add no segment, query or fragment. (A To number is digits
 * after an optional "+"; anything else is refused before it goes out.) A sender is a number of a
 * document, and a document's text that is no telephone number never becomes one.
 */
#include "asterisk.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "module_test.h"

namespace
{

using pbxtest::JournalEntry;
using pbxtest::make_trunk;
using pbxtest::TestTrunk;
using ::testing::ElementsAre;

/* Senders: the numbers the trunks' documents list, some of them odd. */
const char plain_did[] = "5554000001";
const char odd_did[] = "12&=%+#?\"/";      /* 10 characters: callharbor puts a 1 first */
const char slashed_did[] = "5/5\\5 4?0#2"; /* any other length: no 1 */
const char non_ascii_did[] = "555\xc3\xa9\xe2\x82\xac"; /* "555é€" */
const char plus_did[] = "+4930123456";

/*! What becomes of a sender the document lists. */
enum class Sender {
    sends,   /*!< a telephone number: registered, its messages reach the provider */
    refused, /*!< no telephone number: left out of the registry, so nothing is sent */
};

/*! RFC 3986: unreserved characters pass, every other byte becomes %XX (upper case). */
std::string percent_encoded(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char escape[4];
            snprintf(escape, sizeof(escape), "%%%02X", c);
            out += escape;
        }
    }
    return out;
}

std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string::npos;
         at = text.find(separator, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

class EncodingTest : public pbxtest::ModuleTest
{
  protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        ASSERT_TRUE(start_with({harbor, nexus}));
    }

    /*! Sends \a body from \a from to \a to; \return the one request the provider received. */
    JournalEntry send(const std::string &to, const std::string &from, const std::string &body)
    {
        sim.clear_journal();
        EXPECT_EQ(send_sms("vantora:" + to, from, body.c_str()), 0);
        std::vector<JournalEntry> requests = sms_requests();
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? JournalEntry() : requests[0];
    }

    /*! A sender that was left out: the send fails as for any unknown number, nothing is sent. */
    void expect_refused(const std::string &to, const std::string &from, const std::string &body)
    {
        sim.clear_journal();
        EXPECT_EQ(host.log_count("DID '" + from + "' is not a telephone number and is left out"),
                  1u);
        EXPECT_EQ(send_sms("vantora:" + to, from, body.c_str()), -1);
        EXPECT_EQ(host.log_count("From DID '" + from + "' was not found on this system"), 1u);
        EXPECT_TRUE(sim.journal({{"service", "sms"}}).empty());
    }

    /* One number per trunk and provider; the same odd numbers on both sides. */
    const TestTrunk harbor = make_trunk("harbor", "callharbor", "chEncodingKeycode000h4rb",
                                        {plain_did, odd_did, slashed_did, non_ascii_did, plus_did});
    const TestTrunk nexus = make_trunk(
        "nexus", "nx", "nxEncodingKeycode000n3xs",
        {"5554000002", "22&=%+#?\"/", "6/6\\6 4?0#2", "666\xc3\xa9\xe2\x82\xac", "+4930123457"});
};

struct Case {
    const char *name;
    std::string to = "5559990000";
    size_t sender = 0; /*!< index into each trunk's numbers */
    std::string body;
    Sender fate = Sender::sends;
};

std::vector<Case> cases()
{
    return {
        {.name = "every reserved character in the body",
         .body = "a & b = c % d + e # f ? g \" h / i \\ j ; k , l @ m"},
        {.name = "line ends of every kind", .body = "one\r\ntwo\nthree\rfour\r\n\r\n"},
        {.name = "text beyond ASCII",
         .body = "Gr\xc3\xbc\xc3\x9f"
                 "e \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x91\x8b \xe2\x80\x94 \xc3\xb1"},
        {.name = "what looks like an encoding stays text", .body = "%20%2F%00%zz+%2B"},
        {.name = "blanks at both ends are kept", .body = "   spaced out   "},
        {.name = "a To number in E.164 form", .to = "+15559990000", .body = "to E.164"},
        {.name = "a sender of reserved characters (10 characters)",
         .sender = 1,
         .body = "from odd",
         .fate = Sender::refused},
        {.name = "a sender with slashes and blanks",
         .sender = 2,
         .body = "from slashed",
         .fate = Sender::refused},
        {.name = "a sender beyond ASCII",
         .sender = 3,
         .body = "from non-ASCII",
         .fate = Sender::refused},
        {.name = "a sender with a leading +", .sender = 4, .body = "from plus"},
    };
}

TEST_F(EncodingTest, CallharborGetsTheBodyInTheFormAndEachNumberAsOneSegment)
{
    const std::string prefix = "/sms/1/send/";
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string from = harbor.dids[c.sender];
        if (c.fate == Sender::refused) {
            expect_refused(c.to, from, c.body);
            continue;
        }
        JournalEntry request = send(c.to, from, c.body);
        EXPECT_EQ(request.form_names, std::vector<std::string>{"text"});
        EXPECT_EQ(request.form["text"], c.body);
        /* A number in E.164 form is registered, and sent, as its plain form. */
        const std::string plain = from[0] == '+' ? from.substr(1) : from;
        const std::string sent_from = (plain.size() == 10 ? "1" : "") + plain;
        EXPECT_EQ(request.raw_path, prefix + harbor.keycode + "/" + percent_encoded(sent_from) +
                                        "/" + percent_encoded(c.to));
        ASSERT_EQ(request.raw_path.rfind(prefix, 0), 0u);
        EXPECT_THAT(split(request.raw_path.substr(prefix.size()), '/'),
                    ElementsAre(harbor.keycode, percent_encoded(sent_from), percent_encoded(c.to)));
        EXPECT_EQ(request.query, "");
        EXPECT_EQ(request.from, sent_from);
        EXPECT_EQ(request.to, c.to);
    }
}

TEST_F(EncodingTest, NxGetsBodyAndNumbersInTheFormAndAPathOfItsOwn)
{
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string from = nexus.dids[c.sender];
        if (c.fate == Sender::refused) {
            expect_refused(c.to, from, c.body);
            continue;
        }
        JournalEntry request = send(c.to, from, c.body);
        EXPECT_EQ(request.raw_path, "/sms/out/");
        EXPECT_EQ(request.query, "");
        EXPECT_THAT(request.form_names, ElementsAre("text", "from", "to", "messageType"));
        EXPECT_EQ(request.form["text"], c.body);
        const std::string plain = from[0] == '+' ? from.substr(1) : from;
        EXPECT_EQ(request.form["from"], "1" + plain);
        EXPECT_EQ(request.form["to"], c.to);
        EXPECT_EQ(request.form["messageType"], "SMS");
    }
}

} // namespace
