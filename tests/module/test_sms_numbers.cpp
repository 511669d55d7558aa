/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The numbers of an SMS as input from outside: a To that is no number is refused before any
 * request, a From written in E.164 form with "+" is the same number as its plain form, and a
 * number one trunk lists while another holds it is reported when that becomes so, not on every
 * pass. Driven through the whole module with trunks provisioned by the simulator; the requests
 * it journaled, the send results and the log lines are asserted on.
 */
#include "asterisk.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "module_test.h"

extern "C" {
#include "asterisk/message.h"
}

namespace
{

using pbxtest::JournalEntry;
using pbxtest::module_name;
using Trunk = pbxtest::TestTrunk;
using ::testing::IsEmpty;

constexpr const char *destination = "vantora:5559990000";

Trunk harbor_trunk()
{
    /* The last number as its document may write it: in E.164 form. */
    return pbxtest::make_trunk("harbor", "callharbor", "chNumbersKeycode0000h4rb",
                               {"5551230001", "55512", "+15551230003"});
}

Trunk nexus_trunk()
{
    return pbxtest::make_trunk("nexus", "nx", "nxNumbersKeycode0000n3xs", {"5559870001", "77712"});
}

class SmsNumbersTest : public pbxtest::ModuleTest
{
  protected:
    void start(const std::vector<Trunk> &trunks)
    {
        ASSERT_TRUE(start_with(trunks));
    }

    static int send(const std::string &to, const std::string &from)
    {
        return send_sms(to, from);
    }

    /*! Sends from \a from and \return the one request the provider received for it. */
    JournalEntry sent_request(const std::string &to, const std::string &from)
    {
        sim.clear_journal();
        EXPECT_EQ(send(to, from), 0);
        std::vector<JournalEntry> requests = sim.journal({{"service", "sms"}});
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? JournalEntry() : requests[0];
    }
};

/* --- To -------------------------------------------------------------------------------------- */

TEST_F(SmsNumbersTest, ToThatIsNoNumberIsRefusedBeforeAnyRequest)
{
    struct Case {
        const char *name;
        std::string to;     /*!< after "vantora:" */
        std::string logged; /*!< as the error shows it */
    };
    const Case cases[] = {
        {"the current directory", ".", "."},
        {"the parent directory", "..", ".."},
        {"a path", "../x/y?z=1#w", "../x/y?z=1#w"},
        {"digits and a dot segment", "5559990000/..", "5559990000/.."},
        {"a query", "5559990000?x=1", "5559990000?x=1"},
        {"a fragment", "5559990000#f", "5559990000#f"},
        {"an encoded dot segment", "%2e%2e", "%2e%2e"},
        {"reserved characters", "&=%+#?\"/\\", "&=%+#?\"/\\"},
        {"a plus alone", "+", "+"},
        {"two plus signs", "++15559990000", "++15559990000"},
        {"a plus after digits", "1555+9990000", "1555+9990000"},
        {"blanks", "555 999 0000", "555 999 0000"},
        {"dashes", "555-999-0000", "555-999-0000"},
        {"a line end", "5559990000\r\n", "5559990000\\r\\n"},
        {"a line end inside", "555 999\r\n0000", "555 999\\r\\n0000"},
        {"a letter", "555999000O", "555999000O"},
        {"digits beyond ASCII", "\xef\xbc\x95\xef\xbc\x95", "\xef\xbc\x95\xef\xbc\x95"},
        {"text beyond ASCII", "+1 555 \xc3\xa9\xe2\x82\xac", "+1 555 \xc3\xa9\xe2\x82\xac"},
    };
    start({harbor_trunk(), nexus_trunk()});
    for (const Case &c : cases) {
        for (const char *from : {"5551230001", "5559870001"}) {
            SCOPED_TRACE(std::string(c.name) + ", from " + from);
            host.clear_log();
            EXPECT_EQ(send("vantora:" + c.to, from), -1);
            EXPECT_EQ(count_logged("ERROR", "To number '" + c.logged +
                                                "' is not a number (digits with an optional "
                                                "leading '+') when sending a Vantora SMS"),
                      1u);
            EXPECT_EQ(host.log_count("ERROR["), 1u);
        }
    }
    /* As an administrator types it. */
    EXPECT_THAT(host.command("message send vantora:.. 5551230001 hi"),
                ::testing::HasSubstr("Message to 'vantora:..' could not be sent"));
    EXPECT_THAT(sim.journal({{"service", "sms"}}), IsEmpty());
}

TEST_F(SmsNumbersTest, ToOfDigitsWithOrWithoutPlusIsSentAsGiven)
{
    struct Case {
        const char *name;
        std::string to;
        std::string callharbor_segment; /*!< as it stands in the callharbor path */
    };
    const Case cases[] = {
        {"ten digits", "5559990000", "5559990000"},
        {"eleven digits", "15559990000", "15559990000"},
        {"E.164", "+15559990000", "%2B15559990000"},
        {"one digit", "0", "0"},
    };
    const Trunk harbor = harbor_trunk();
    start({harbor, nexus_trunk()});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JournalEntry request = sent_request("vantora:" + c.to, "5551230001");
        EXPECT_EQ(request.raw_path,
                  "/sms/1/send/" + harbor.keycode + "/15551230001/" + c.callharbor_segment);
        EXPECT_EQ(request.to, c.to);
        request = sent_request("vantora:" + c.to, "5559870001");
        EXPECT_EQ(request.form["to"], c.to);
    }
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

/* --- From ------------------------------------------------------------------------------------ */

TEST_F(SmsNumbersTest, FromWithPlusIsSentAsItsPlainForm)
{
    struct Case {
        const char *name;
        std::string from;
        std::string plain; /*!< the form the registry has always accepted */
    };
    const Case cases[] = {
        {"callharbor, E.164 of a 10-digit number", "+15551230001", "15551230001"},
        {"callharbor, plus and 10 digits", "+5551230001", "5551230001"},
        {"callharbor, plus and a short number", "+55512", "55512"},
        {"callharbor, a number the document wrote with plus", "15551230003", "5551230003"},
        {"callharbor, the same with plus", "+15551230003", "5551230003"},
        {"nx, E.164 of a 10-digit number", "+15559870001", "15559870001"},
        {"nx, plus and 10 digits", "+5559870001", "5559870001"},
        {"nx, plus and a short number", "+77712", "77712"},
    };
    start({harbor_trunk(), nexus_trunk()});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const JournalEntry plain = sent_request(destination, c.plain);
        const JournalEntry with_plus = sent_request(destination, c.from);
        EXPECT_EQ(with_plus.host, plain.host);
        EXPECT_EQ(with_plus.raw_path, plain.raw_path);
        EXPECT_EQ(with_plus.form, plain.form);
        EXPECT_EQ(with_plus.form_names, plain.form_names);
        EXPECT_EQ(with_plus.auth_user, plain.auth_user);
    }
    /* What the plain forms send, as they always have. */
    EXPECT_EQ(sent_request(destination, "5551230001").raw_path,
              "/sms/1/send/" + harbor_trunk().keycode + "/15551230001/5559990000");
    EXPECT_EQ(sent_request(destination, "55512").raw_path,
              "/sms/1/send/" + harbor_trunk().keycode + "/55512/5559990000");
    EXPECT_EQ(sent_request(destination, "5559870001").form["from"], "15559870001");
    EXPECT_EQ(sent_request(destination, "77712").form["from"], "177712");
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

TEST_F(SmsNumbersTest, UnknownFromWithPlusIsLookedUpAsItsPlainForm)
{
    struct Case {
        const char *name;
        std::string from;
        std::string shown;
    };
    const Case cases[] = {
        {"E.164 of an unknown number", "+15550000000", "5550000000"},
        {"a plus alone", "+", "+"},
        {"two plus signs", "++15551230001", "+15551230001"},
        {"a line end", "5551230001\n", "5551230001\\n"},
    };
    start({harbor_trunk()});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.clear_log();
        EXPECT_EQ(send(destination, c.from), -1);
        EXPECT_EQ(count_logged("ERROR", "From DID '" + c.shown + "' was not found on this system"),
                  1u);
        EXPECT_EQ(host.log_count("ERROR["), 1u);
    }
    EXPECT_THAT(sim.journal({{"service", "sms"}}), IsEmpty());
}

/* --- a number listed by two trunks ------------------------------------------------------------ */

TEST_F(SmsNumbersTest, NumberTakenByAnEarlierTrunkIsReportedOnceUntilItChanges)
{
    Trunk thief = harbor_trunk();
    thief.name = "thief";
    thief.keycode = "chNumbersKeycode000th1f";
    thief.dids = {"+15551230001", "5551239999"}; /* good's number, in E.164 form */
    Trunk good = harbor_trunk();
    good.name = "good";
    good.keycode = "chNumbersKeycode000g00d";
    good.dids = {"5551230001", "5551230002"};
    Trunk other = nexus_trunk();
    const std::string taken_by_thief = "Number 5551230001 of trunk 'good' is already used by trunk "
                                       "'thief'; SMS from it go out through 'thief'";
    const std::string taken_by_good = "Number 5551230001 of trunk 'thief' is already used by trunk "
                                      "'good'; SMS from it go out through 'good'";

    start({thief, good});
    EXPECT_EQ(count_logged("WARNING", taken_by_thief), 1u);
    EXPECT_EQ(sent_request(destination, "5551230001").keycode, thief.keycode);
    EXPECT_EQ(sent_request(destination, "5551230002").keycode, good.keycode);

    /* Passes that change nothing of it stay quiet: the same trunks fetched again, a trunk
     * added, good's settings changed. */
    reload_with({thief, good});
    reload_with({thief, good, other});
    good.retries = 2;
    reload_with({thief, good, other});
    EXPECT_EQ(count_logged("WARNING", taken_by_thief), 1u);
    EXPECT_EQ(host.log_count("already used by trunk"), 1u);

    /* The thief lets go: good takes its number back, without a word. */
    thief.dids = {"5551239999"};
    reload_with({thief, good, other});
    EXPECT_EQ(sent_request(destination, "5551230001").keycode, good.keycode);
    EXPECT_EQ(host.log_count("already used by trunk"), 1u);

    /* The thief lists it again, now that good holds it: that is news. */
    thief.dids = {"15551230001", "5551239999"};
    reload_with({thief, good, other});
    reload_with({thief, good, other});
    EXPECT_EQ(count_logged("WARNING", taken_by_good), 1u);
    EXPECT_EQ(sent_request(destination, "5551230001").keycode, good.keycode);
    EXPECT_EQ(host.log_count("already used by trunk"), 2u);

    /* A trunk that stops listing the number and lists it again is told again. */
    thief.dids = {"5551239999"};
    reload_with({thief, good, other});
    thief.dids = {"5551230001", "5551239999"};
    reload_with({thief, good, other});
    EXPECT_EQ(count_logged("WARNING", taken_by_good), 2u);
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

} // namespace
