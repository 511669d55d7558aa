/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Trunk sections to objects: the ids and fields each builder gives, the section's own options
 * passed through or suppressing the computed ones, templates, remote hosts, and options the
 * object store refuses.
 */
#include "asterisk.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_queries.h"
#include "module_test.h"

using ::testing::ElementsAre;

using pbxtest::module_name;
using pbxtest::object_field;
using pbxtest::object_values;
using pbxtest::TestTrunk;
using pbxtest::trunk_objects;

namespace
{

/*!
 * A callharbor trunk on keycode "kc-NAME" whose document gives the SIP user ch_user and the
 * gateways sip1.callharbor.example and sip2.callharbor.example:5060; \a keys are further lines
 * of its section.
 */
TestTrunk trunk(const std::string &name, const std::string &keys = "")
{
    // The local variable hides the function of the same name until the return. The keycode follows
    // the name, so trunks declared together in one test have different keycodes: "options" gets
    // "kc-options".
    TestTrunk trunk = pbxtest::make_trunk(name, "callharbor", "kc-" + name);
    trunk.sip_username = "ch_user";
    // Callers end every line they pass with a line feed, the last one included.
    trunk.extra = keys;
    return trunk;
}

// Adds nothing to its base, which supplies start_with, reload_with and host; it exists to group
// these tests under their own suite name.
class BuildersTest : public pbxtest::ModuleTest
{
};

// The section carries no options of its own, so every value checked here is one the builders
// computed. The aor and endpoint take the trunk's name as id, while the other types add a suffix
// to it.
TEST_F(BuildersTest, TrunkGetsEveryObjectWithItsMarker)
{
    // An assertion rather than an expectation: without a started trunk every check below would
    // fail for the same reason.
    ASSERT_TRUE(start_with({trunk("trunk1")}));
    EXPECT_THAT(trunk_objects("auth", "trunk1"), ElementsAre("trunk1-oauth"));
    EXPECT_THAT(trunk_objects("aor", "trunk1"), ElementsAre("trunk1"));
    EXPECT_THAT(trunk_objects("endpoint", "trunk1"), ElementsAre("trunk1"));
    EXPECT_THAT(trunk_objects("identify", "trunk1"), ElementsAre("trunk1-identify"));
    // One registration per gateway, numbered from 0 in gateway order, so two gateways end at
    // trunk1-reg-1.
    EXPECT_THAT(trunk_objects("registration", "trunk1"),
                ElementsAre("trunk1-reg-0", "trunk1-reg-1"));

    EXPECT_EQ(object_field("auth", "trunk1-oauth", "auth_type"), "userpass");
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "username"), "ch_user");
    // The objects refer to one another by id, so a change to an id suffix must also reach the
    // fields that name it: here aors and outbound_auth, further down the endpoint of the identify
    // and the outbound_auth of the registration.
    EXPECT_EQ(object_field("endpoint", "trunk1", "aors"), "trunk1");
    EXPECT_EQ(object_field("endpoint", "trunk1", "outbound_auth"), "trunk1-oauth");
    EXPECT_EQ(object_field("endpoint", "trunk1", "auth"), "")
        << "the trunk accepts no authentication";
    EXPECT_EQ(object_field("identify", "trunk1-identify", "endpoint"), "trunk1");
    // Matching uses the host alone: the second gateway loses its :5060 here but keeps it in the
    // registration URIs below.
    EXPECT_THAT(object_values("identify", "trunk1-identify", "match"),
                ElementsAre("sip1.callharbor.example", "sip2.callharbor.example"));
    EXPECT_EQ(object_field("registration", "trunk1-reg-0", "server_uri"),
              "sip:sip1.callharbor.example");
    EXPECT_EQ(object_field("registration", "trunk1-reg-1", "server_uri"),
              "sip:sip2.callharbor.example:5060");
    EXPECT_EQ(object_field("registration", "trunk1-reg-1", "client_uri"),
              "sip:ch_user@sip2.callharbor.example:5060");
    EXPECT_EQ(object_field("registration", "trunk1-reg-1", "outbound_auth"), "trunk1-oauth");
    EXPECT_TRUE(trunk_objects("auth", "trunk1-iauth").empty());
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
}

// Three trunks cover three rules: options handed through to the object, options that replace a
// computed value or lose to it, and an option given twice.
TEST_F(BuildersTest, SectionOptionsPassThroughOrOverrideTheComputedOnes)
{
    // Two lines of the first trunk must have no effect: "endpoint/" has no option name after the
    // slash, and inbound_auth/username alone does not bring an inbound auth object into being.
    ASSERT_TRUE(start_with({
        trunk("options", "aor/max_contacts = 3\nendpoint/context = from-trunk\n"
                         "identify/srv_lookups = yes\nregistration/expiration = 120\n"
                         "outbound_auth/realm = example\nendpoint/ = ignored\n"
                         "inbound_auth/username = unused\n"),
        trunk("suppressing", "aor/contact = sip:fixed.example\nidentify/match = 192.0.2.10\n"
                             "outbound_auth/auth_type = digest\nendpoint/aors = elsewhere\n"
                             "endpoint/outbound_auth = elsewhere\n"),
        trunk("last_wins", "endpoint/context = first\nendpoint/context = second\n"),
    }));

    EXPECT_EQ(object_field("aor", "options", "max_contacts"), "3");
    EXPECT_EQ(object_field("endpoint", "options", "context"), "from-trunk");
    // The section says "yes"; the value read back is the stored object's own rendering of a
    // boolean, hence "true".
    EXPECT_EQ(object_field("identify", "options-identify", "srv_lookups"), "true");
    // A registration option applies to each registration of the trunk, not just to the first.
    EXPECT_EQ(object_field("registration", "options-reg-0", "expiration"), "120");
    EXPECT_EQ(object_field("registration", "options-reg-1", "expiration"), "120");
    EXPECT_EQ(object_field("auth", "options-oauth", "realm"), "example");
    EXPECT_THAT(trunk_objects("auth", "options"), ElementsAre("options-oauth"));

    // One contact from the section displaces both computed ones, otherwise three values would come
    // back. The identify's match behaves the same way.
    EXPECT_THAT(object_values("aor", "suppressing", "contact"), ElementsAre("sip:fixed.example"));
    EXPECT_THAT(object_values("identify", "suppressing-identify", "match"),
                ElementsAre("192.0.2.10"));
    EXPECT_EQ(object_field("auth", "suppressing-oauth", "auth_type"), "digest");
    // Unlike contact and match, the links between objects cannot be overridden: the computed id is
    // applied after the section's "elsewhere" and replaces it.
    EXPECT_EQ(object_field("endpoint", "suppressing", "aors"), "suppressing")
        << "computed, so last";
    EXPECT_EQ(object_field("endpoint", "suppressing", "outbound_auth"), "suppressing-oauth");

    EXPECT_EQ(object_field("endpoint", "last_wins", "context"), "second");
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
}

TEST_F(BuildersTest, TemplatesShapeContactsAndRegistrationUris)
{
    // A bare semicolon starts a comment in an Asterisk configuration file, so the section needs a
    // backslash before it, itself doubled for the C++ literal. The contact read back holds the
    // plain semicolon.
    ASSERT_TRUE(start_with({
        trunk("patterned", "contact_pattern = sip:${REMOTE_HOST}\\;transport=tcp\n"
                           "server_uri_pattern = sips:${REMOTE_HOST}\n"
                           "client_uri_pattern = sip:${USERNAME}@proxy.example\n"),
        trunk("no_contacts", "contact_pattern =\n"),
        trunk("fixed_server",
              "server_uri_pattern =\nregistration/server_uri = sip:registrar.example\n"),
    }));

    // REMOTE_HOST stands for the gateway with its port, if it has one, so only the second contact
    // carries :5060 before the transport parameter.
    EXPECT_THAT(object_values("aor", "patterned", "contact"),
                ElementsAre("sip:sip1.callharbor.example;transport=tcp",
                            "sip:sip2.callharbor.example:5060;transport=tcp"));
    EXPECT_EQ(object_field("registration", "patterned-reg-0", "server_uri"),
              "sips:sip1.callharbor.example");
    EXPECT_EQ(object_field("registration", "patterned-reg-1", "server_uri"),
              "sips:sip2.callharbor.example:5060");
    // This pattern has no REMOTE_HOST, so both registrations end up with the same client URI.
    for (const char *id : {"patterned-reg-0", "patterned-reg-1"}) {
        EXPECT_EQ(object_field("registration", id, "client_uri"), "sip:ch_user@proxy.example");
    }
    // The aor is still built without contacts, so the empty field checked next belongs to an
    // existing object.
    EXPECT_THAT(trunk_objects("aor", "no_contacts"), ElementsAre("no_contacts"));
    EXPECT_EQ(object_field("aor", "no_contacts", "contact"), "");
    // An empty pattern leaves server_uri to the section, yet the number of registrations still
    // follows the gateways: two, both naming the same registrar.
    for (const char *id : {"fixed_server-reg-0", "fixed_server-reg-1"}) {
        EXPECT_EQ(object_field("registration", id, "server_uri"), "sip:registrar.example");
    }
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
}

TEST_F(BuildersTest, TransportAndProxyReachEveryObjectThatTakesThem)
{
    // The second trunk sets both keys to nothing, which must leave the fields empty.
    ASSERT_TRUE(start_with({
        trunk("routed", "transport = transport-tls\noutbound_proxy = sip:proxy.example\n"),
        trunk("empty_routes", "transport =\noutbound_proxy =\n"),
    }));
    EXPECT_EQ(object_field("aor", "routed", "outbound_proxy"), "sip:proxy.example");
    EXPECT_EQ(object_field("endpoint", "routed", "outbound_proxy"), "sip:proxy.example");
    EXPECT_EQ(object_field("endpoint", "routed", "transport"), "transport-tls");
    for (const char *id : {"routed-reg-0", "routed-reg-1"}) {
        EXPECT_EQ(object_field("registration", id, "outbound_proxy"), "sip:proxy.example");
        EXPECT_EQ(object_field("registration", id, "transport"), "transport-tls");
    }
    EXPECT_EQ(object_field("aor", "empty_routes", "outbound_proxy"), "");
    EXPECT_EQ(object_field("endpoint", "empty_routes", "transport"), "");
    EXPECT_EQ(object_field("registration", "empty_routes-reg-0", "transport"), "");
}

TEST_F(BuildersTest, RemoteHostsSplitAndMatchWithoutTheirPorts)
{
    // The second IPv6 address has no brackets and no port, so its last group must not be taken for
    // one. The "listed" trunk packs several hosts into one gateway value, with a blank and
    // trailing commas to be dropped.
    ASSERT_TRUE(start_with({
        trunk("ipv6").change("gateways", R"({"1": "[2001:db8::1]:5060", "2": "2001:db8::2"})"),
        trunk("listed").change("gateways",
                               R"({"1": "a.example, b.example:5080,,", "2": "192.0.2.7:5060"})"),
    }));
    EXPECT_THAT(object_values("identify", "ipv6-identify", "match"),
                ElementsAre("2001:db8::1", "2001:db8::2"));
    // The bare address gains the brackets a SIP URI requires, while the match values above have
    // none.
    EXPECT_THAT(object_values("aor", "ipv6", "contact"),
                ElementsAre("sip:[2001:db8::1]:5060", "sip:[2001:db8::2]"));

    EXPECT_THAT(object_values("aor", "listed", "contact"),
                ElementsAre("sip:a.example", "sip:b.example:5080", "sip:192.0.2.7:5060"));
    EXPECT_THAT(object_values("identify", "listed-identify", "match"),
                ElementsAre("a.example", "b.example", "192.0.2.7"));
    EXPECT_THAT(trunk_objects("registration", "listed"),
                ElementsAre("listed-reg-0", "listed-reg-1", "listed-reg-2"));
    EXPECT_EQ(object_field("registration", "listed-reg-2", "server_uri"), "sip:192.0.2.7:5060");
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
}

TEST_F(BuildersTest, FewerRemoteHostsDeleteTheSurplusRegistrations)
{
    ASSERT_TRUE(start_with({pbxtest::sample_trunk("trunk1", "nx")}));
    // Makes sure there is a surplus to delete: six registrations now, two after the reload.
    ASSERT_EQ(trunk_objects("registration", "trunk1").size(), 6u);

    // Same trunk name, other provider: ids reg-0 and reg-1 are reused, and reg-2 to reg-5 have to
    // disappear.
    reload_with({trunk("trunk1")});
    EXPECT_THAT(trunk_objects("registration", "trunk1"),
                ElementsAre("trunk1-reg-0", "trunk1-reg-1"));
    // The surviving ids must also be rewritten, not merely kept from the earlier gateways.
    EXPECT_EQ(object_field("registration", "trunk1-reg-1", "server_uri"),
              "sip:sip2.callharbor.example:5060");
    // Contacts and matches are lists inside a single object, so here the surplus shows as leftover
    // values rather than leftover objects.
    EXPECT_THAT(object_values("aor", "trunk1", "contact"),
                ElementsAre("sip:sip1.callharbor.example", "sip:sip2.callharbor.example:5060"));
    EXPECT_EQ(object_values("identify", "trunk1-identify", "match").size(), 2u);
}

TEST_F(BuildersTest, RefusedOptionFailsItsObjectAndKeepsTheEarlierOne)
{
    ASSERT_TRUE(start_with({trunk("trunk1", "registration/expiration = 120\n")}));
    ASSERT_EQ(object_field("registration", "trunk1-reg-0", "expiration"), "120");

    // The counts below then cover the reload alone.
    host.clear_log();
    // "soon" is not a number, so the registrations are refused, while the endpoint edit in the
    // same section is valid.
    reload_with({trunk("trunk1", "registration/expiration = soon\nendpoint/context = edited\n")});

    // The text must match the logged message letter for letter, its spelling included.
    EXPECT_EQ(host.log_count("Unable to apply object type 'registration' with id "
                             "'trunk1-reg-0'.  Check preceeding errors."),
              1u);
    EXPECT_EQ(host.log_count("Unable to create objects for wizard 'trunk1'"), 1u);
    // Still 120 from the first start: a refused update leaves the stored object as it was.
    EXPECT_EQ(object_field("registration", "trunk1-reg-0", "expiration"), "120");
    EXPECT_EQ(object_field("registration", "trunk1-reg-1", "expiration"), "120");
    EXPECT_EQ(object_field("endpoint", "trunk1", "context"), "edited") << "other types go on";
}

} // namespace
