/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Provisioning documents turned into wizard variables, as the trunks' objects show them: what
 * each provider's document gives, how the file's own keys fare, and the documents that fail.
 */
#include "asterisk.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_queries.h"
#include "module_test.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using pbxtest::has_object;
using pbxtest::object_field;
using pbxtest::object_values;
using pbxtest::remove_member;
using pbxtest::sample_trunk;
using pbxtest::set_member;
using pbxtest::TestTrunk;

namespace
{

/*!
 * A trunk of \a provider on keycode \a keycode (default: its name) whose document gives the
 * SIP user ch_user (nx_user for nx) and everything else a complete document has (see
 * TestTrunk); \a keys are further lines of its section.
 */
TestTrunk trunk(const std::string &name, const std::string &provider = "callharbor",
                const std::string &keys = "", const std::string &keycode = "")
{
    // An empty keycode falls back to the trunk name, so trunks with different names get different
    // keycodes unless a test passes one. The error texts depend on this: trunk 'empty_status' has
    // keycode 'empty_status', which the log shows as '****atus'.
    TestTrunk trunk = pbxtest::make_trunk(name, provider, keycode.empty() ? name : keycode);
    // Tests compare against these literals, for example "ch_user" as the auth username and
    // "nx_user" inside the client URI, so a change here must be made there too.
    trunk.sip_username = provider == "nx" ? "nx_user" : "ch_user";
    trunk.extra = keys;
    return trunk;
}

class TranslationTest : public pbxtest::ModuleTest
{
  protected:
    // Returns void because ASSERT_TRUE can only be used in a function without a return value.
    // Raise debug_level when a test counts DEBUG lines; at the default of 0 a test should look
    // only at errors and warnings.
    void start(const std::vector<TestTrunk> &trunks, int debug_level = 0)
    {
        ASSERT_TRUE(start_with(trunks, {.debug_level = debug_level}));
    }
};

TEST_F(TranslationTest, CallharborDocumentGivesTheTrunksVariables)
{
    // Kept in a variable because its keycode is also the expected value of the auth object's
    // @keycode below.
    const TestTrunk sample = sample_trunk("trunk1", "callharbor");
    ASSERT_TRUE(start_with(sample.section()));

    EXPECT_EQ(object_field("auth", "trunk1-oauth", "username"), "ch_trunk_4407");
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "password"), "Xq7rT2mK9pLwZ4");
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "@keycode"), sample.keycode);
    EXPECT_EQ(object_field("endpoint", "trunk1", "allow"), "!all,ulaw,g729");
    EXPECT_EQ(object_field("endpoint", "trunk1", "dtmf_mode"), "rfc4733");
    EXPECT_EQ(object_field("endpoint", "trunk1", "send_rpid"), "true");
    EXPECT_EQ(object_field("endpoint", "trunk1", "trust_id_inbound"), "true");
    // Compared as "not true" rather than "false", so an unset field passes as well.
    EXPECT_NE(object_field("endpoint", "trunk1", "send_pai"), "true") << "left as the file has it";
    EXPECT_EQ(object_field("aor", "trunk1", "qualify_frequency"), "60");
    // ElementsAre checks number and order. A gateway's port is carried over as written: the first
    // host has none and gets none added, the second keeps its 5060.
    EXPECT_THAT(object_values("aor", "trunk1", "contact"),
                ElementsAre("sip:sip1.callharbor.example", "sip:sip2.callharbor.example:5060"));
    // Registrations count from 0 while the document's gateways count from "1", so gateway 2
    // belongs to trunk1-reg-1.
    for (const char *id : {"trunk1-reg-0", "trunk1-reg-1"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(object_field("registration", id, "line"), "true");
        EXPECT_EQ(object_field("registration", id, "endpoint"), "trunk1");
    }
    // For callharbor the host in the client URI is the gateway itself, port included; nx uses one
    // host for all its registrations.
    EXPECT_EQ(object_field("registration", "trunk1-reg-1", "client_uri"),
              "sip:ch_trunk_4407@sip2.callharbor.example:5060");
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

TEST_F(TranslationTest, NxDocumentGivesSixGatewaysAndItsOwnClientHost)
{
    // A number for codecs and an empty array for the settings would fail a callharbor trunk. Here
    // the trunk must still load, which shows that neither member is needed for nx. The file's
    // send_pai = no is there to be overridden.
    start({trunk("trunk2", "nx", "endpoint/send_pai = no\n", "nx-six")
               .change("codecs", "7")
               .change("asterisk_settings", "[]")});

    EXPECT_EQ(object_field("endpoint", "trunk2", "allow"), "!all,ulaw,g722")
        << "nx ignores its codecs and peer settings, malformed or not";
    EXPECT_EQ(object_field("endpoint", "trunk2", "send_pai"), "true");
    EXPECT_EQ(object_values("aor", "trunk2", "contact").size(), 6u);
    // Listed in registration order, since the loop pairs index i with trunk2-reg-i: i = 1 expects
    // "sip:gw2.nx.example:5060" as the server URI of trunk2-reg-1.
    const char *const gateways[] = {"gw1.nx.example", "gw2.nx.example:5060",
                                    "gw3.nx.example", "gw4.nx.example:5060",
                                    "gw5.nx.example", "gw6.nx.example:5060"};
    for (int i = 0; i < 6; ++i) {
        std::string id = "trunk2-reg-" + std::to_string(i);
        SCOPED_TRACE(id);
        EXPECT_EQ(object_field("registration", id, "client_uri"), "sip:nx_user@sip.nx.example");
        // The std::string is required, as two character pointers cannot be joined with +.
        EXPECT_EQ(object_field("registration", id, "server_uri"),
                  std::string("sip:") + gateways[i]);
    }
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

TEST_F(TranslationTest, FileKeysGiveWayToTheDocumentExceptDefaults)
{
    // The first two keys survive and the other five are replaced. The prefix does not decide it:
    // endpoint/allow stays while endpoint/dtmf_mode gives way to the document.
    start({trunk("trunk1", "callharbor",
                 "aor/qualify_frequency = 30\n"
                 "endpoint/allow = alaw\n"
                 "sends_auth = no\n"
                 "remote_hosts = file.example\n"
                 "outbound_auth/username = file_user\n"
                 "outbound_auth/@keycode = file-keycode\n"
                 "endpoint/dtmf_mode = inband\n",
                 "keys")});

    EXPECT_EQ(object_field("aor", "trunk1", "qualify_frequency"), "30")
        << "a default only if absent";
    EXPECT_EQ(object_field("endpoint", "trunk1", "allow"), "alaw");
    EXPECT_EQ(object_field("endpoint", "trunk1", "dtmf_mode"), "rfc4733");
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "username"), "ch_user") << "sends_auth replaced";
    // "keys" is the keycode handed to trunk() as its last argument; the competing 'file-keycode'
    // from the section must not be the value that ends up in the object.
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "@keycode"), "keys")
        << "the document's keycode follows the file's own";
    // An extra contact for file.example would break the match, so this also proves that the file's
    // remote_hosts is gone.
    EXPECT_THAT(object_values("aor", "trunk1", "contact"),
                ElementsAre("sip:sip1.callharbor.example", "sip:sip2.callharbor.example:5060"));
}

// The name serves as trunk name, keycode and endpoint name at once, so it must be unique among the
// cases.
struct CodecCase {
    const char *name;
    const char *codecs; /*!< JSON text of "codecs.codec" */
    const char *allow;
};

TEST_F(TranslationTest, CodecsMapToWizardNames)
{
    // Known codecs are mapped in document order after "!all", and unknown ones are skipped with a
    // warning: G.711.U and opus give "!all,ulaw". Repeats are kept, and names are matched by exact
    // case. A list with nothing usable still yields an endpoint, with "!all" alone.
    const CodecCase cases[] = {
        {.name = "two_known", .codecs = R"(["G.711.U", "G.729.A"])", .allow = "!all,ulaw,g729"},
        {.name = "one_unknown", .codecs = R"(["G.711.U", "opus"])", .allow = "!all,ulaw"},
        {.name = "only_unknown", .codecs = R"(["opus"])", .allow = "!all"},
        {.name = "duplicates",
         .codecs = R"(["G.711.U", "G.722", "G.711.U"])",
         .allow = "!all,ulaw,g722,ulaw"},
        {.name = "case_matters", .codecs = R"(["g.711.u"])", .allow = "!all"},
    };
    // All cases load in one start, so the warning counts below are sums over every trunk.
    std::vector<TestTrunk> trunks;
    for (const CodecCase &c : cases) {
        trunks.push_back(trunk(c.name).change("codecs.codec", c.codecs));
    }
    start(trunks);
    for (const CodecCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(object_field("endpoint", c.name, "allow"), c.allow);
    }
    /* Every object type's first pass translates the document, and warns again. */
    size_t single = count_logged("WARNING", "Found unsupported codec 'g.711.u' in Vantora config");
    // 'g.711.u' occurs in one document, so its count is the number of passes that translate a
    // document. 'opus' occurs in two and must appear twice as often: 4 passes would give 4, 8 and
    // 12 in total. Without this lower bound, three zero counts would satisfy the checks that
    // follow.
    EXPECT_GE(single, 1u);
    EXPECT_EQ(count_logged("WARNING", "Found unsupported codec 'opus' in Vantora config"),
              2 * single);
    EXPECT_EQ(host.log_count(" WARNING["), 3 * single);
}

// Designated initializers must follow the order of declaration, so keep keycode after errors when
// adding a case or a member.
struct DocumentCase {
    const char *name;
    const char *provider = "callharbor";
    /*! What differs from a complete document (see TestTrunk), applied in order. */
    std::vector<pbxtest::DocumentChange> changes;
    std::vector<std::string> errors; /*!< the error lines before the trunk's own, in order */
    /*! Its keycode, when not its name (the mask shows the last four characters). */
    const char *keycode = "";
};

TEST_F(TranslationTest, DocumentsThatCannotBeTranslatedFailOnlyTheirTrunk)
{
    // Gives a case a valid codec list of its own, so that the failure comes from the member the
    // case is about.
    const std::string one_codec = R"(["G.711.U"])";
    const std::string two_gateways = R"({"1": "a.example", "2": "b.example"})";
    // Each case spoils one part of a document. The status is compared by exact case, so "success"
    // fails and is quoted in the error, while a missing and an empty status both give 'Possible
    // invalid keycode'. An array of gateways fails at 'gateways.1' because members are looked up
    // by the keys "1", "2" and so on. With gateways 5 and 6 both removed, the expected error names
    // 5. One bad peer setting or codec rejects its whole list, even beside a valid entry. The
    // keycode 'short' is masked completely, as '****'.
    const DocumentCase cases[] = {
        {.name = "lower_case_status",
         .changes = {set_member("codecs.codec", one_codec),
                     set_member("query_status", R"("success")")},
         .errors = {"Could not retreive configuration for Vantora object 'lower_case_status' "
                    "using keycode '****atus': success"}},
        {.name = "no_status",
         .changes = {set_member("codecs.codec", one_codec), remove_member("query_status")},
         .errors = {"Could not retreive configuration for Vantora object 'no_status' using "
                    "keycode '****': Possible invalid keycode"},
         .keycode = "short"},
        {.name = "empty_status",
         .changes = {set_member("codecs.codec", one_codec), set_member("query_status", R"("")")},
         .errors = {"Could not retreive configuration for Vantora object 'empty_status' using "
                    "keycode '****atus': Possible invalid keycode"}},
        {.name = "no_peer_settings",
         .changes = {set_member("codecs.codec", one_codec), set_member("gateways", two_gateways),
                     remove_member("asterisk_settings")},
         .errors = {"Unable to retrieve 'asterisk_settings.peer.settings' from Vantora config",
                    "Vantora server config for object 'no_peer_settings' doesn't have "
                    "'peer_settings'"}},
        {.name = "setting_without_equals",
         .changes = {set_member("codecs.codec", one_codec), set_member("gateways", two_gateways),
                     set_member("asterisk_settings.peer.settings", R"(["a=b=c", "qualify"])")},
         .errors = {"Unable to retrieve 'asterisk_settings.peer.settings' from Vantora config.  "
                    "Not a name-value pair.",
                    "Vantora server config for object 'setting_without_equals' doesn't have "
                    "'peer_settings'"}},
        {.name = "no_codecs",
         .changes = {set_member("codecs.codec", "[]")},
         .errors = {"Unable to retrieve 'codecs.codec' from Vantora config.  Zero length array.",
                    "Vantora server config for object 'no_codecs' doesn't have 'codecs'"}},
        {.name = "codec_number",
         .changes = {set_member("codecs.codec", R"(["G.711.U", 9])")},
         .errors = {"Unable to retrieve 'codecs.codec' from Vantora config.  Not a string array.",
                    "Vantora server config for object 'codec_number' doesn't have 'codecs'"}},
        {.name = "gateways_array",
         .changes = {set_member("codecs.codec", one_codec),
                     set_member("gateways", R"(["a.example", "b.example"])")},
         .errors = {"Unable to retrieve 'gateways.1' from Vantora config"}},
        {.name = "gateway_number",
         .changes = {set_member("codecs.codec", one_codec),
                     set_member("gateways", R"({"1": "a.example", "2": 5})")},
         .errors = {"Unable to retrieve 'gateways.2' from Vantora config"}},
        {.name = "nx_four_gateways",
         .provider = "nx",
         .changes = {remove_member("gateways.5"), remove_member("gateways.6")},
         .errors = {"Unable to retrieve 'gateways.5' from Vantora config"}},
        {.name = "nx_no_hostname",
         .provider = "nx",
         .changes = {remove_member("sip_info.sip_hostname")},
         .errors = {"Unable to retrieve 'sip_info.sip_hostname' from Vantora config"}},
        {.name = "nx_no_password",
         .provider = "nx",
         .changes = {remove_member("sip_info.sip_password")},
         .errors = {"Unable to retrieve 'sip_info.sip_password' from Vantora config"}},
    };
    // The intact trunk is loaded together with the broken ones and is checked at the end to show
    // that their failures do not spread.
    std::vector<TestTrunk> trunks = {sample_trunk("good", "callharbor")};
    for (const DocumentCase &c : cases) {
        // The file's own endpoint/allow does not rescue a trunk: the cases with bad codecs must
        // fail even though the section names a codec.
        TestTrunk broken = trunk(c.name, c.provider, "endpoint/allow = ulaw\n", c.keycode);
        broken.document_changes = c.changes;
        trunks.push_back(broken);
    }
    // Level 1 is needed for the DEBUG line counted after the loop.
    start(trunks, 1);

    for (const DocumentCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &error : c.errors) {
            // The text expected for 'no_peer_settings' is also the beginning of the one for
            // 'setting_without_equals'. A count of one therefore relies on count_logged not taking
            // the longer line for the shorter text.
            EXPECT_EQ(count_logged("ERROR", error), 1u) << error;
        }
        // Exactly one line per trunk means that a failed document is not reported again for
        // further object types, unlike the codec warnings, which repeat with every pass.
        EXPECT_EQ(count_logged("ERROR", std::string(" Vantora config for '") + c.name + "' failed"),
                  1u);
        // A failed trunk must leave nothing half built, so both of these object types are checked.
        EXPECT_FALSE(has_object("endpoint", c.name));
        EXPECT_FALSE(has_object("aor", c.name));
    }
    // Belongs to the case 'gateway_number', whose second gateway is the number 5. The error line
    // names only the path; the reason appears at debug level.
    EXPECT_EQ(count_logged("DEBUG",
                           "Unable to retrieve 'gateways.2' from Vantora config.  Not a string."),
              1u);
    EXPECT_TRUE(has_object("endpoint", "good"));
    // The registration for the second gateway shows that the good trunk was built to its end.
    EXPECT_TRUE(has_object("registration", "good-reg-1"));
}

TEST_F(TranslationTest, PeerSettingWithSeveralEqualsSignsIsAccepted)
{
    // The counterpart of 'setting_without_equals': a setting needs at least one equals sign, and
    // further ones, as in "setvar=A=B", do no harm. Only acceptance is checked here, not how the
    // text is split.
    start({trunk("trunk1", "callharbor", "", "equals")
               .change("codecs.codec", R"(["G.711.U"])")
               .change("gateways", R"({"1": "a.example", "2": "b.example"})")
               .change("asterisk_settings.peer.settings", R"(["setvar=A=B", "context=x"])")});
    EXPECT_TRUE(has_object("endpoint", "trunk1"));
    // Matching the lines themselves instead of a count makes a failure print the unexpected
    // errors.
    EXPECT_THAT(host.log_lines_containing(" ERROR["), IsEmpty());
}

} // namespace
