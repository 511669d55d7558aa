/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Provisioning documents written by whoever can answer for a provider's host, read as untrusted
 * input: values that would start new sections where the objects and exports write them, more
 * remote hosts than a provider has, answers too large to read, secrets spelled with escapes,
 * answers that do not parse, and numbers that are no numbers. Each is refused with an error (a
 * warning for a number) that names what was wrong; nothing of it reaches an object, an export,
 * the trunk listing or a log line in a form that could pass for something else, and the other
 * trunks are built.
 */
#include "asterisk.h"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_queries.h"
#include "module_test.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using pbxtest::trunk_section;

namespace
{

using pbxtest::trunk_objects;

const char module_name[] = "res_pjsip_config_vantora";
// A refused trunk is looked up under each of these kinds, so one that was partly built before its
// refusal is caught whichever object it left behind.
const char *const object_types[] = {"auth", "aor", "endpoint", "identify", "registration"};

/*! The members of a provisioning document, each as JSON text; complete for both providers. */
struct Members {
    std::string query_status = R"("SUCCESS")";
    std::string sip_username = R"("hostile-user")";
    std::string sip_password = R"("Hostile-Passw0rd-4417")";
    // Written for nx alone; setting it in a callharbor case has no effect.
    std::string sip_hostname = R"("sip.nx.example")";
    /*! The gateways "1", "2", ... as JSON texts; empty: two (callharbor) or six (nx) names. */
    std::vector<std::string> gateways;
    // Any JSON value fits here, not just an array: one case passes a single object in place of the
    // list.
    std::string dids = R"([{"number": "5556660001"}])";
    /*! Further members, as JSON text after a comma ("\"name\": value, ..."), or empty. */
    std::string extra;
};

// Pastes the members together without quoting, escaping or checking them, so a malformed member
// gives a malformed document. The gateways and the members after sip_info differ by provider,
// which is why a case has to name the same provider here and in its table row.
std::string document(const std::string &provider, const Members &m)
{
    std::string text = "{\"query_status\": " + m.query_status +
                       ", \"sip_info\": {\"sip_username\": " + m.sip_username +
                       ", \"sip_password\": " + m.sip_password;
    if (provider == "nx") {
        text += ", \"sip_hostname\": " + m.sip_hostname;
    }
    text += "}, \"gateways\": {";
    std::vector<std::string> gateways = m.gateways;
    if (gateways.empty()) {
        // Only an empty list gets the default names. Their number is what the table's registration
        // counts rest on: a taken document with default gateways gives 6 registrations for nx and
        // 2 for callharbor.
        for (int i = 1; i <= (provider == "nx" ? 6 : 2); ++i) {
            gateways.push_back("\"gw" + std::to_string(i) + ".hostile.example\"");
        }
    }
    for (size_t i = 0; i < gateways.size(); ++i) {
        // Keys count from 1 while the vector counts from 0, so the second entry, gateways[1], is
        // the one an error line calls "gateways.2".
        text += (i ? ", \"" : "\"") + std::to_string(i + 1) + "\": " + gateways[i];
    }
    text += "}";
    if (provider != "nx") {
        text += ", \"codecs\": {\"codec\": [\"G.711.U\"]}, "
                "\"asterisk_settings\": {\"peer\": {\"settings\": [\"type=peer\"]}}";
    }
    text += ", \"dids\": " + m.dids +
            ", \"sms_info\": {\"sms_api_user\": \"hostile-sms\", "
            "\"sms_api_password\": \"Hostile-Sms-Pw-8812\"}";
    // The further members come last on purpose: a name repeated here, such as a second sip_info,
    // follows the first one in the text, and the case about two spellings depends on that order.
    if (!m.extra.empty()) {
        text += ", " + m.extra;
    }
    return text + "}";
}

/*! \a m with \a change applied. */
Members with(const std::function<void(Members &)> &change)
{
    // Starts from the complete defaults, so a case states just the member it spoils and any
    // complaint can be traced to that member. The change runs before this returns, so a lambda may
    // capture locals by reference.
    Members m;
    change(m);
    return m;
}

/*! A callharbor document of exactly \a size bytes, padded with a member the module ignores. */
std::string document_of_size(size_t size)
{
    // Builds the document with empty padding first, then fills the gap up to the wanted size. If
    // the document without padding took 400 bytes, a size of 1048576 would insert 1048176 letters.
    // The size must not be below the unpadded length, because the subtraction is unsigned and
    // would wrap around to a huge count.
    Members m;
    m.extra = "\"padding\": \"\"";
    std::string text = document("callharbor", m);
    // 12 is the length of the searched text, from the opening quote of the name to the opening
    // quote of the value, so the position lands between the two quotes of the empty string.
    size_t at = text.find("\"padding\": \"") + 12;
    text.insert(at, std::string(size - text.size(), 'p'));
    return text;
}

/*! \a count comma-separated host names, "g0.example,g1.example,...". */
std::string host_list(size_t count, size_t first = 0)
{
    // Numbers run from first up to but not including first + count: host_list(8, 9) gives
    // g9.example to g16.example. Giving the second list the first one's count as its start keeps
    // the names of two gateways distinct.
    std::string list;
    for (size_t i = first; i < first + count; ++i) {
        list += (list.empty() ? "" : ",") + ("g" + std::to_string(i) + ".example");
    }
    return list;
}

/*! What becomes of a hostile document as a whole. */
enum class Verdict {
    refused, /*!< the trunk gets no objects */
    taken,   /*!< the trunk is built (what was wrong in it is left out) */
};

struct HostileCase {
    // Serves as the trunk's section name in vantora.conf, as the tail of its keycode and as the
    // trace label, so it has to be unique in the table.
    const char *name;
    const char *provider;
    std::string document; /*!< served verbatim */
    // For a refused document the registrations field is not read; for a taken one it must match
    // exactly.
    Verdict verdict;
    /*! The one error or warning line that says what was refused, or null for none. */
    const char *says;
    /*! Texts no log line holds (the value as it would forge a line, or a secret). */
    std::vector<std::string> not_logged;
    /*! Texts neither export nor the trunk listing holds. */
    std::vector<std::string> not_shown;
    /*! Registrations of a document taken: one per remote host. */
    size_t registrations = 0;
};

std::vector<HostileCase> hostile_cases()
{
    // A raw string, so each \n is a backslash and a letter in the document. The line breaks exist
    // only after parsing, which is the point at which the value could open a section in an export.
    const std::string injected_aor =
        R"("hostile-user\n[injected-aor]\ntype = aor\ncontact = sip:attacker.example\n")";
    return {
        {"username_opens_sections",
         "callharbor",
         document("callharbor", with([&](Members &m) { m.sip_username = injected_aor; })),
         Verdict::refused,
         "sip_info.sip_username contains a line break",
         {"\n[injected-aor]"},
         {"injected-aor", "attacker.example"}},
        {"password_carries_a_carriage_return",
         "callharbor",
         document("callharbor",
                  with([](Members &m) { m.sip_password = R"("Hostile-Pw\r[injected-auth]")"; })),
         Verdict::refused,
         "sip_info.sip_password contains a line break",
         {"\r[injected-auth]", "Hostile-Pw"},
         {"injected-auth"}},
        {"gateway_opens_an_endpoint",
         "callharbor",
         document("callharbor", with([](Members &m) {
                      // The first gateway is well formed and the second is not, so the refusal
                      // must come from looking past the first entry, and one bad entry costs the
                      // trunk all its objects.
                      m.gateways = {R"("gw1.hostile.example")",
                                    R"("gw2.hostile.example\n[injected-user]\ntype = endpoint")"};
                  })),
         Verdict::refused,
         "gateways.2 contains a line break",
         {"\n[injected-user]"},
         {"injected-user"}},
        {"nx_hostname_opens_sections",
         "nx",
         document("nx", with([](Members &m) {
                      m.sip_hostname = R"("sip.nx.example\r\n[injected-registration]")";
                  })),
         Verdict::refused,
         "sip_info.sip_hostname contains a line break",
         {"\n[injected-registration]"},
         {"injected-registration"}},
        {"username_with_a_control_character",
         "callharbor",
         document("callharbor",
                  with([](Members &m) { m.sip_username = R"("hostile\u0001user")"; })),
         Verdict::refused,
         "sip_info.sip_username contains a control character (0x01)",
         {"hostile\x01user"},
         {"hostile\x01user"}},
        {"gateway_with_a_tab",
         "nx",
         document("nx", with([](Members &m) {
                      // All six names are given because a list that is not empty replaces the
                      // defaults. The bad one is last, so the check has to reach the end of the
                      // list.
                      m.gateways = {R"("gw1.nx.example")", R"("gw2.nx.example")",
                                    R"("gw3.nx.example")", R"("gw4.nx.example")",
                                    R"("gw5.nx.example")", R"("gw6\t.nx.example")"};
                  })),
         Verdict::refused,
         "gateways.6 contains a control character (0x09)",
         {"gw6\t"},
         {"gw6\t"}},
        {"password_with_a_delete",
         "callharbor",
         document("callharbor",
                  with([](Members &m) { m.sip_password = R"("Hostile-Pw\u007fDeleted")"; })),
         Verdict::refused,
         "sip_info.sip_password contains a control character (0x7f)",
         {"Hostile-Pw\x7f", "Deleted"},
         {"Deleted"}},
        {"ten_thousand_and_one_gateways",
         "callharbor",
         document("callharbor", with([](Members &m) {
                      // One gateway value holds 10000 names and the next holds one more. The limit
                      // counts remote hosts after the commas are split, not gateway entries, of
                      // which there are only two.
                      m.gateways = {"\"" + host_list(10000) + "\"", R"("g10000.example")"};
                  })),
         Verdict::refused,
         "Vantora server config for object 'ten_thousand_and_one_gateways' is refused: its "
         "gateways name more than 16 remote hosts",
         {},
         {"g9999.example"}},
        {"seventeen_gateways",
         "callharbor",
         document("callharbor", with([](Members &m) {
                      // Nine names, g0 to g8, and eight more, g9 to g16, make 17 in all, one above
                      // the limit. Neither entry exceeds 16 alone, so the count has to run across
                      // entries.
                      m.gateways = {"\"" + host_list(9) + "\"", "\"" + host_list(8, 9) + "\""};
                  })),
         Verdict::refused,
         "'seventeen_gateways' is refused: its gateways name more than 16 remote hosts",
         {},
         {"g16.example"}},
        {"sixteen_gateways",
         "callharbor",
         document("callharbor", with([](Members &m) {
                      // Eight and eight, g0 to g15, make exactly 16, the largest number still
                      // accepted, and each host gets its registration.
                      m.gateways = {"\"" + host_list(8) + "\"", "\"" + host_list(8, 8) + "\""};
                  })),
         Verdict::taken,
         nullptr,
         {},
         {},
         16},
        {"one_byte_more_than_a_mebibyte",
         "callharbor",
         document_of_size((1u << 20) + 1),
         Verdict::refused,
         "answer larger than 1048576 bytes",
         {std::string(4097, 'p')},
         {}},
        {"a_mebibyte",
         "callharbor",
         document_of_size(1u << 20),
         Verdict::taken,
         nullptr,
         {std::string(4097, 'p')},
         {},
         2},
        {"does_not_parse",
         "callharbor",
         R"({"query_status": "SUCCESS", "sip_info": {"sip_password": "Brok3n-Secret-Pw)",
         Verdict::refused,
         "Error 'premature end of input near '****'' at position",
         {"Brok3n", "Secret-Pw"},
         {}},
        {"unicode_escaped_password",
         "callharbor",
         document("callharbor",
                  with([](Members &m) { m.sip_password = R"("Gr\u00fc\u00dfe-Passwort-2024")"; })),
         Verdict::taken,
         nullptr,
         {"Passwort", "Gr\xc3\xbc\xc3\x9f", "Gr\\u00fc", "\\u00dfe-Pass"},
         {},
         2},
        {"every_character_escaped",
         "nx",
         document("nx", with([](Members &m) {
                      // The log must hold neither the readable form of the password nor its
                      // escaped spelling, so masking that knew just one of the two would fail
                      // here.
                      m.sip_password = R"("\u0053\u0065\u0063\u0072\u0065\u0074\/Pw\u0039\u0039")";
                  })),
         Verdict::taken,
         nullptr,
         {"Secret", "\\u0053\\u0065", "\\/Pw"},
         {},
         6},
        {"did_opens_a_listing_block",
         "callharbor",
         document("callharbor", with([](Members &m) {
                      // The expected warning shows the breaks as a visible backslash and n, which
                      // keeps the value on one log line. The second number is well formed and must
                      // survive its neighbour being left out; the end of the test looks for it in
                      // the listing.
                      m.dids = R"([{"number": "5556660001\nTrunk: fake\n  Provider: forged"},
                                   {"number": "5556660002"}])";
                  })),
         Verdict::taken,
         "DID '5556660001\\nTrunk: fake\\n  Provider: forged' is not a telephone number and is "
         "left "
         "out",
         {"\nTrunk: fake"},
         {"Trunk: fake", "Provider: forged"},
         2},
        {"did_forges_a_log_line",
         "nx",
         document("nx", with([](Members &m) {
                      // The same kind of forgery aimed at the log: with a real line break, the
                      // rest of the value would look like a notice with its own time stamp. The
                      // number sits in a bare object, not in an array.
                      m.dids =
                          R"({"number": "5556660003\n[2026-01-01 00:00:00.000] NOTICE[1]: x"})";
                  })),
         Verdict::taken,
         "DID '5556660003\\n[2026-01-01 00:00:00.000] NOTICE[1]: x' is not a telephone number",
         {"\n[2026-01-01"},
         {"NOTICE[1]"},
         6},
        {"did_of_letters",
         "callharbor",
         document("callharbor",
                  with([](Members &m) { m.dids = R"([{"number": "555-CALL-NOW"}])"; })),
         Verdict::taken,
         "DID '555-CALL-NOW' is not a telephone number and is left out",
         {},
         {"CALL-NOW"},
         2},
    };
}

// Adds to the module fixture a count restricted to complaints, so that a debug or notice line
// quoting the same text does not pass for an error or a warning.
class HostileDocumentTest : public pbxtest::ModuleTest
{
  protected:
    /*! Lines logged as errors or warnings that contain \a text. */
    size_t complaints_with(const std::string &text) const
    {
        size_t count = 0;
        for (const std::string &line : host.log_lines()) {
            bool complaint = line.find(" ERROR[") != std::string::npos ||
                             line.find(" WARNING[") != std::string::npos;
            // Adds 1 per matching line, however often the text occurs in it.
            count += complaint && line.find(text) != std::string::npos;
        }
        return count;
    }
};

// Puts all cases into one configuration beside a well-formed nx trunk and starts the host once,
// then checks each case against the shared log and output. A document that stopped the module or
// disturbed its neighbours would thus show up in other cases too.
TEST_F(HostileDocumentTest, EachIsRefusedWithWhatWasWrongAndNothingOfItIsShown)
{
    const std::vector<HostileCase> cases = hostile_cases();
    pbxtest::SampleTrunk good = pbxtest::SimulatorClient::sample("nx");
    std::string conf = trunk_section("good", "nx", good.keycode);
    for (const HostileCase &c : cases) {
        const std::string keycode = std::string("hostile-") + c.name;
        sim.put_document(c.provider, keycode, c.document);
        // Without retries each document is requested once, which the journal check relies on, and
        // a failed fetch logs its reason once.
        conf += trunk_section(c.name, c.provider, keycode, "config_retries = 0\n");
    }
    host.write_file("vantora.conf", conf);
    pbxtest::HostOptions options;
    options.modules = {"res_pjsip", pbxtest::registration_module, module_name};
    options.debug_level = 2; /* the debug copy of every document too */
    ASSERT_TRUE(host.start(options));

    // Joined into one string so that a single search covers both exports and the listing.
    const std::string shown = host.command("pjsip export vantora primitives") +
                              host.command("pjsip export vantora wizard") +
                              host.command("pjsip show vantora trunks");
    // Taken after the three commands, so lines logged while they ran are searched as well.
    const std::vector<std::string> lines = host.log_lines();
    for (const HostileCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly one request proves that the document was really fetched and the outcome does not
        // come from a trunk that was skipped.
        EXPECT_EQ(sim.journal({{"keycode", std::string("hostile-") + c.name}}).size(), 1u);
        if (c.says) {
            EXPECT_EQ(complaints_with(c.says), 1u) << c.says;
        }
        if (c.verdict == Verdict::refused) {
            for (const char *type : object_types) {
                EXPECT_THAT(trunk_objects(type, c.name), IsEmpty()) << type;
            }
            // A trunk is given up either while fetching or while reading its document, each with
            // its own message. The sum must be 1, so the table need not say which applies, while
            // both together or neither fails.
            EXPECT_EQ(complaints_with(std::string(" Vantora config for '") + c.name + "' failed") +
                          complaints_with(std::string("Could not retreive configuration for "
                                                      "Vantora object '") +
                                          c.name + "'"),
                      1u)
                << "the trunk is given up once";
        } else {
            EXPECT_THAT(trunk_objects("endpoint", c.name), SizeIs(1));
            EXPECT_THAT(trunk_objects("registration", c.name), SizeIs(c.registrations));
        }
        // Every log line is searched, not just those of this trunk, so a text listed here must not
        // occur legitimately in any other case. The failure message is cut to 300 characters
        // because a line may carry a document copy of several KiB.
        for (const std::string &text : c.not_logged) {
            for (const std::string &line : lines) {
                EXPECT_EQ(line.find(text), std::string::npos) << line.substr(0, 300);
            }
        }
        // The output is shared by all trunks too. That works for g16.example because the accepted
        // case of sixteen hosts ends at g15.example.
        for (const std::string &text : c.not_shown) {
            EXPECT_EQ(shown.find(text), std::string::npos) << text;
        }
    }
    EXPECT_THAT(trunk_objects("registration", "good"), SizeIs(6)) << "the other trunk is built";
    EXPECT_THAT(shown, HasSubstr("DIDs:     5556660002\n")) << "a good number stays";
}

/*! Debug copies of documents, as the logger wrote them. */
struct CopyCase {
    // Names the trunk as well; its log lines are found by it.
    const char *name;
    std::string document;
    std::vector<std::string> in_copy;     /*!< texts the debug copy holds */
    std::vector<std::string> not_in_copy; /*!< texts it does not hold */
};

// Checks the copy's text as well as its secrets. The expected texts have no space after the colon
// although the documents served do, so the copy must be written anew from the parsed document. A
// masked string keeps its last four characters, as in ****2024 for a password ending in 2024.
TEST_F(HostileDocumentTest, DebugCopyIsMaskedFromTheParsedDocumentAndCut)
{
    // 200 KiB lies far above the 4096 bytes at which the copy is cut and below the 1048576 bytes
    // at which an answer is refused, so the trunk is still built.
    const std::string long_note(200 * 1024, 'n');
    const CopyCase cases[] = {
        {"masked_by_value_not_spelling",
         document("callharbor",
                  with([](Members &m) { m.sip_password = R"("Gr\u00fc\u00dfe-Passwort-2024")"; })),
         {R"("sip_password":"****2024")", R"("sip_username":"hostile-user")"},
         {"Passwort", "\\u00fc"}},
        {"the_last_of_two_spellings_counts",
         document("callharbor", with([](Members &m) {
                      // This second sip_info follows the default one and spells the password
                      // twice. The mask must show the end of the last value, Pw-2, and neither
                      // spelling may be left readable.
                      m.extra = R"("sip_info": {"sip_username": "hostile-user",)"
                                R"( "sip_password": "Twice-Spelled-Pw-1",)"
                                R"( "sip_password": "Twice-Spelled-Pw-2"})";
                  })),
         {R"("sip_password":"****Pw-2")"},
         {"Twice-Spelled"}},
        {"a_secret_quoted_elsewhere",
         document("callharbor", with([](Members &m) {
                      // The password turns up inside an unrelated sentence, where only its value
                      // can give it away. The token is a number under a name in mixed case, and it
                      // is replaced by a bare ****, with no digits kept.
                      m.extra = R"("notice": "your password is Hostile-Passw0rd-4417",)"
                                R"( "api": {"Access_TOKEN": 77441100229933})";
                  })),
         {R"("notice":"your password is ****4417")", R"("Access_TOKEN":"****")"},
         {"Hostile-Passw0rd", "77441100229933"}},
        {"the_keycode_as_a_member_name",
         document("callharbor", with([](Members &m) {
                      // The secret stands on both sides of the colon: as a name it becomes ****,
                      // as a value ****0001.
                      m.extra = R"("hostile-copy-keycode-0001": "hostile-copy-keycode-0001")";
                  })),
         {R"("****":"****0001")"},
         {"hostile-copy-keycode"}},
        {"a_long_document_is_cut",
         document("callharbor",
                  with([&](Members &m) { m.extra = "\"note\": \"" + long_note + "\""; })),
         {"... (cut at 4096 bytes; the answer has "},
         {std::string(4096, 'n')}},
    };
    std::string conf;
    for (const CopyCase &c : cases) {
        // This case needs the trunk's real keycode to equal the text inside its document, since
        // that is the secret to be masked; the others get one derived from their name.
        const std::string keycode = std::string(c.name) == "the_keycode_as_a_member_name"
                                        ? "hostile-copy-keycode-0001"
                                        : std::string("copy-") + c.name;
        sim.put_document("callharbor", keycode, c.document);
        conf += trunk_section(c.name, "callharbor", keycode, "config_retries = 0\n");
    }
    host.write_file("vantora.conf", conf);
    pbxtest::HostOptions options;
    options.modules = {"res_pjsip", pbxtest::registration_module, module_name};
    options.debug_level = 2;
    ASSERT_TRUE(host.start(options));

    for (const CopyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The space before the name and the colon after it tie the match to this trunk's own line.
        std::vector<std::string> copies =
            host.log_lines_containing(std::string(" ") + c.name + ": Received Vantora config: ");
        // Stops here if there is no copy, as the next line reads the first element.
        ASSERT_THAT(copies, SizeIs(1));
        const std::string &copy = copies[0];
        // The extra 300 bytes leave room for the log prefix and the note about the cut.
        EXPECT_LT(copy.size(), 4096u + 300u) << "one line of at most 4 KiB of document";
        for (const std::string &text : c.in_copy) {
            EXPECT_THAT(copy, HasSubstr(text));
        }
        for (const std::string &text : c.not_in_copy) {
            EXPECT_EQ(copy.find(text), std::string::npos) << text;
        }
        // Masking and cutting touch the log alone; the trunk is built from the full document.
        EXPECT_THAT(trunk_objects("endpoint", c.name), SizeIs(1));
    }
    // Index 4 is the long document, so the order of the table matters here. The size reported must
    // be that of the whole answer served, not of the shortened copy.
    const std::string long_document = cases[4].document;
    EXPECT_EQ(
        host.log_lines_containing("the answer has " + std::to_string(long_document.size()) + ")")
            .size(),
        1u);
}

} // namespace
