/*
 * Trunk sections to objects: the ids and fields each builder gives, the section's own options
 * passed through or suppressing the computed ones, templates, remote hosts, and options the
 * object store refuses.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "simulator_client.h"
#include "test_host.h"

extern "C" {
#include "asterisk/astobj2.h"
#include "asterisk/res_pjsip.h"
#include "asterisk/sorcery.h"
}

using ::testing::ElementsAre;

namespace
{

const char module_name[] = "res_pjsip_config_vantora";

std::vector<std::string> values(const char *type, const std::string &id, const std::string &name)
{
    std::vector<std::string> found;
    struct ast_sorcery *sorcery = ast_sip_get_sorcery();
    void *object = sorcery ? ast_sorcery_retrieve_by_id(sorcery, type, id.c_str()) : nullptr;
    if (!object) {
        return found;
    }
    struct ast_variable *set =
        ast_sorcery_objectset_create2(sorcery, object, AST_HANDLER_ONLY_LIST);
    for (struct ast_variable *v = set; v; v = v->next) {
        if (name == v->name) {
            found.push_back(v->value);
        }
    }
    ast_variables_destroy(set);
    ao2_ref(object, -1);
    return found;
}

std::string field(const char *type, const std::string &id, const std::string &name)
{
    std::vector<std::string> found = values(type, id, name);
    return found.empty() ? std::string() : found.front();
}

/*! Ids of the objects of \a type marked with \a trunk, in id order. */
std::vector<std::string> trunk_objects(const char *type, const std::string &trunk)
{
    std::vector<std::string> ids;
    struct ast_variable *fields = ast_variable_new("@vantora", trunk.c_str(), "");
    auto *objects = static_cast<struct ao2_container *>(ast_sorcery_retrieve_by_fields(
        ast_sip_get_sorcery(), type, AST_RETRIEVE_FLAG_MULTIPLE, fields));
    ast_variables_destroy(fields);
    if (!objects) {
        return ids;
    }
    struct ao2_iterator iter = ao2_iterator_init(objects, 0);
    void *object;
    while ((object = ao2_iterator_next(&iter))) {
        ids.push_back(ast_sorcery_object_get_id(object));
        ao2_ref(object, -1);
    }
    ao2_iterator_destroy(&iter);
    ao2_ref(objects, -1);
    return ids;
}

std::string trunk(const std::string &name, const std::string &provider, const std::string &keycode,
                  const std::string &extra = "")
{
    return "[" + name + "]\ntype = vantora\nprovider = " + provider + "\nkeycode = " + keycode +
           "\n" + extra;
}

/*! A callharbor document with these two gateways (JSON strings). */
std::string callharbor_document(const std::string &first = "sip1.callharbor.example",
                                const std::string &second = "sip2.callharbor.example:5060")
{
    return R"({"query_status": "SUCCESS",
  "sip_info": {"sip_username": "ch_user", "sip_password": "ch_password_1"},
  "gateways": {"1": ")" +
           first + R"(", "2": ")" + second + R"("},
  "codecs": {"codec": ["G.711.U"]},
  "asterisk_settings": {"peer": {"settings": ["type=peer"]}}})";
}

class BuildersTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.available()) << "module tests run inside tools/sandbox";
        sim.reset();
        host.write_file("pjsip.conf", "");
    }

    /*! Starts the host with one callharbor trunk per (name, keys, document) given. */
    void start(const std::vector<std::vector<std::string>> &trunks)
    {
        std::string conf;
        for (const std::vector<std::string> &t : trunks) {
            sim.put_document("callharbor", "kc-" + t[0],
                             t.size() > 2 ? t[2] : callharbor_document());
            conf += trunk(t[0], "callharbor", "kc-" + t[0], t[1]);
        }
        host.write_file("vantora.conf", conf);
        pbxtest::HostOptions options;
        options.modules = {"res_pjsip", module_name};
        ASSERT_TRUE(host.start(options));
    }

    pbxtest::TestHost host;
    pbxtest::SimulatorClient sim;
};

TEST_F(BuildersTest, TrunkGetsEveryObjectWithItsMarker)
{
    start({{"trunk1", ""}});
    EXPECT_THAT(trunk_objects("auth", "trunk1"), ElementsAre("trunk1-oauth"));
    EXPECT_THAT(trunk_objects("aor", "trunk1"), ElementsAre("trunk1"));
    EXPECT_THAT(trunk_objects("endpoint", "trunk1"), ElementsAre("trunk1"));
    EXPECT_THAT(trunk_objects("identify", "trunk1"), ElementsAre("trunk1-identify"));
    EXPECT_THAT(trunk_objects("registration", "trunk1"),
                ElementsAre("trunk1-reg-0", "trunk1-reg-1"));

    EXPECT_EQ(field("auth", "trunk1-oauth", "auth_type"), "userpass");
    EXPECT_EQ(field("auth", "trunk1-oauth", "username"), "ch_user");
    EXPECT_EQ(field("endpoint", "trunk1", "aors"), "trunk1");
    EXPECT_EQ(field("endpoint", "trunk1", "outbound_auth"), "trunk1-oauth");
    EXPECT_EQ(field("endpoint", "trunk1", "auth"), "") << "the trunk accepts no authentication";
    EXPECT_EQ(field("identify", "trunk1-identify", "endpoint"), "trunk1");
    EXPECT_THAT(values("identify", "trunk1-identify", "match"),
                ElementsAre("sip1.callharbor.example", "sip2.callharbor.example"));
    EXPECT_EQ(field("registration", "trunk1-reg-0", "server_uri"), "sip:sip1.callharbor.example");
    EXPECT_EQ(field("registration", "trunk1-reg-1", "server_uri"),
              "sip:sip2.callharbor.example:5060");
    EXPECT_EQ(field("registration", "trunk1-reg-1", "client_uri"),
              "sip:ch_user@sip2.callharbor.example:5060");
    EXPECT_EQ(field("registration", "trunk1-reg-1", "outbound_auth"), "trunk1-oauth");
    EXPECT_TRUE(trunk_objects("auth", "trunk1-iauth").empty());
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
}

TEST_F(BuildersTest, SectionOptionsPassThroughOrOverrideTheComputedOnes)
{
    start({
        {"options", "aor/max_contacts = 3\nendpoint/context = from-trunk\n"
                    "identify/srv_lookups = yes\nregistration/expiration = 120\n"
                    "outbound_auth/realm = example\nendpoint/ = ignored\n"
                    "inbound_auth/username = unused\n"},
        {"suppressing", "aor/contact = sip:fixed.example\nidentify/match = 192.0.2.10\n"
                        "outbound_auth/auth_type = digest\nendpoint/aors = elsewhere\n"
                        "endpoint/outbound_auth = elsewhere\n"},
        {"last_wins", "endpoint/context = first\nendpoint/context = second\n"},
    });

    EXPECT_EQ(field("aor", "options", "max_contacts"), "3");
    EXPECT_EQ(field("endpoint", "options", "context"), "from-trunk");
    EXPECT_EQ(field("identify", "options-identify", "srv_lookups"), "true");
    EXPECT_EQ(field("registration", "options-reg-0", "expiration"), "120");
    EXPECT_EQ(field("registration", "options-reg-1", "expiration"), "120");
    EXPECT_EQ(field("auth", "options-oauth", "realm"), "example");
    EXPECT_THAT(trunk_objects("auth", "options"), ElementsAre("options-oauth"));

    EXPECT_THAT(values("aor", "suppressing", "contact"), ElementsAre("sip:fixed.example"));
    EXPECT_THAT(values("identify", "suppressing-identify", "match"), ElementsAre("192.0.2.10"));
    EXPECT_EQ(field("auth", "suppressing-oauth", "auth_type"), "digest");
    EXPECT_EQ(field("endpoint", "suppressing", "aors"), "suppressing") << "computed, so last";
    EXPECT_EQ(field("endpoint", "suppressing", "outbound_auth"), "suppressing-oauth");

    EXPECT_EQ(field("endpoint", "last_wins", "context"), "second");
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
}

TEST_F(BuildersTest, TemplatesShapeContactsAndRegistrationUris)
{
    start({
        {"patterned", "contact_pattern = sip:${REMOTE_HOST}\\;transport=tcp\n"
                      "server_uri_pattern = sips:${REMOTE_HOST}\n"
                      "client_uri_pattern = sip:${USERNAME}@proxy.example\n"},
        {"no_contacts", "contact_pattern =\n"},
        {"fixed_server", "server_uri_pattern =\nregistration/server_uri = sip:registrar.example\n"},
    });

    EXPECT_THAT(values("aor", "patterned", "contact"),
                ElementsAre("sip:sip1.callharbor.example;transport=tcp",
                            "sip:sip2.callharbor.example:5060;transport=tcp"));
    EXPECT_EQ(field("registration", "patterned-reg-0", "server_uri"),
              "sips:sip1.callharbor.example");
    EXPECT_EQ(field("registration", "patterned-reg-1", "server_uri"),
              "sips:sip2.callharbor.example:5060");
    for (const char *id : {"patterned-reg-0", "patterned-reg-1"}) {
        EXPECT_EQ(field("registration", id, "client_uri"), "sip:ch_user@proxy.example");
    }
    EXPECT_THAT(trunk_objects("aor", "no_contacts"), ElementsAre("no_contacts"));
    EXPECT_EQ(field("aor", "no_contacts", "contact"), "");
    for (const char *id : {"fixed_server-reg-0", "fixed_server-reg-1"}) {
        EXPECT_EQ(field("registration", id, "server_uri"), "sip:registrar.example");
    }
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
}

TEST_F(BuildersTest, TransportAndProxyReachEveryObjectThatTakesThem)
{
    start({
        {"routed", "transport = transport-tls\noutbound_proxy = sip:proxy.example\n"},
        {"empty_routes", "transport =\noutbound_proxy =\n"},
    });
    EXPECT_EQ(field("aor", "routed", "outbound_proxy"), "sip:proxy.example");
    EXPECT_EQ(field("endpoint", "routed", "outbound_proxy"), "sip:proxy.example");
    EXPECT_EQ(field("endpoint", "routed", "transport"), "transport-tls");
    for (const char *id : {"routed-reg-0", "routed-reg-1"}) {
        EXPECT_EQ(field("registration", id, "outbound_proxy"), "sip:proxy.example");
        EXPECT_EQ(field("registration", id, "transport"), "transport-tls");
    }
    EXPECT_EQ(field("aor", "empty_routes", "outbound_proxy"), "");
    EXPECT_EQ(field("endpoint", "empty_routes", "transport"), "");
    EXPECT_EQ(field("registration", "empty_routes-reg-0", "transport"), "");
}

TEST_F(BuildersTest, RemoteHostsSplitAndMatchWithoutTheirPorts)
{
    start({
        {"ipv6", "", callharbor_document("[2001:db8::1]:5060", "2001:db8::2")},
        {"listed", "", callharbor_document("a.example, b.example:5080,,", "192.0.2.7:5060")},
    });
    EXPECT_THAT(values("identify", "ipv6-identify", "match"),
                ElementsAre("2001:db8::1", "2001:db8::2"));
    EXPECT_THAT(values("aor", "ipv6", "contact"),
                ElementsAre("sip:[2001:db8::1]:5060", "sip:2001:db8::2"));

    EXPECT_THAT(values("aor", "listed", "contact"),
                ElementsAre("sip:a.example", "sip:b.example:5080", "sip:192.0.2.7:5060"));
    EXPECT_THAT(values("identify", "listed-identify", "match"),
                ElementsAre("a.example", "b.example", "192.0.2.7"));
    EXPECT_THAT(trunk_objects("registration", "listed"),
                ElementsAre("listed-reg-0", "listed-reg-1", "listed-reg-2"));
    EXPECT_EQ(field("registration", "listed-reg-2", "server_uri"), "sip:192.0.2.7:5060");
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
}

TEST_F(BuildersTest, FewerRemoteHostsDeleteTheSurplusRegistrations)
{
    pbxtest::SampleTrunk six = pbxtest::SimulatorClient::sample("nx");
    host.write_file("vantora.conf", trunk("trunk1", "nx", six.keycode));
    pbxtest::HostOptions options;
    options.modules = {"res_pjsip", module_name};
    ASSERT_TRUE(host.start(options));
    ASSERT_EQ(trunk_objects("registration", "trunk1").size(), 6u);

    sim.put_document("callharbor", "two", callharbor_document());
    host.write_file("vantora.conf", trunk("trunk1", "callharbor", "two"));
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_THAT(trunk_objects("registration", "trunk1"),
                ElementsAre("trunk1-reg-0", "trunk1-reg-1"));
    EXPECT_EQ(field("registration", "trunk1-reg-1", "server_uri"),
              "sip:sip2.callharbor.example:5060");
    EXPECT_THAT(values("aor", "trunk1", "contact"),
                ElementsAre("sip:sip1.callharbor.example", "sip:sip2.callharbor.example:5060"));
    EXPECT_EQ(values("identify", "trunk1-identify", "match").size(), 2u);
}

TEST_F(BuildersTest, RefusedOptionFailsItsObjectAndKeepsTheEarlierOne)
{
    start({{"trunk1", "registration/expiration = 120\n"}});
    ASSERT_EQ(field("registration", "trunk1-reg-0", "expiration"), "120");

    host.write_file("vantora.conf",
                    trunk("trunk1", "callharbor", "kc-trunk1",
                          "registration/expiration = soon\nendpoint/context = edited\n"));
    host.clear_log();
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);

    EXPECT_EQ(host.log_count("Unable to apply object type 'registration' with id "
                             "'trunk1-reg-0'.  Check preceeding errors."),
              1u);
    EXPECT_EQ(host.log_count("Unable to create objects for wizard 'trunk1'"), 1u);
    EXPECT_EQ(field("registration", "trunk1-reg-0", "expiration"), "120");
    EXPECT_EQ(field("registration", "trunk1-reg-1", "expiration"), "120");
    EXPECT_EQ(field("endpoint", "trunk1", "context"), "edited") << "other types go on";
}

} // namespace
