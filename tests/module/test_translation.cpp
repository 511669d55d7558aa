/*
 * Provisioning documents turned into wizard variables, as the trunks' objects show them: what
 * each provider's document gives, how the file's own keys fare, and the documents that fail.
 */
#include "asterisk.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "simulator_client.h"
#include "test_host.h"
#include "module_support.h"
#include "store_queries.h"

extern "C" {
#include "asterisk/astobj2.h"
#include "pbx/host.h"
#include "asterisk/sorcery.h"
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using pbxtest::has_object;
using pbxtest::object_field;
using pbxtest::object_values;

namespace
{

using pbxtest::count_logged;
using pbxtest::trunk_section;

const char module_name[] = "res_pjsip_config_vantora";

/*! A callharbor document: the sample's credentials with the given members as JSON text. */
std::string
callharbor_document(const std::string &codecs = R"(["G.711.U", "G.729.A"])",
                    const std::string &status = R"("SUCCESS")",
                    const std::string &gateways =
                        R"({"1": "sip1.callharbor.example", "2": "sip2.callharbor.example:5060"})",
                    const std::string &settings = R"(["type=peer", "qualify=yes"])")
{
    std::string doc = "{\n";
    if (!status.empty()) {
        doc += "  \"query_status\": " + status + ",\n";
    }
    doc += R"(  "sip_info": {"sip_username": "ch_user", "sip_password": "ch_password_1"},)"
           "\n";
    doc += "  \"gateways\": " + gateways + ",\n";
    if (!codecs.empty()) {
        doc += "  \"codecs\": {\"codec\": " + codecs + "},\n";
    }
    if (!settings.empty()) {
        doc += "  \"asterisk_settings\": {\"peer\": {\"settings\": " + settings + "}},\n";
    }
    doc += R"(  "dids": [])"
           "\n}\n";
    return doc;
}

std::string nx_document(const std::string &sip_info = R"({"sip_username": "nx_user",
    "sip_password": "nx_password_1", "sip_hostname": "sip.nx.example"})",
                        int gateways = 6, const std::string &extra = "")
{
    std::string doc =
        "{\"query_status\": \"SUCCESS\", \"sip_info\": " + sip_info + ", \"gateways\": {";
    for (int i = 1; i <= gateways; ++i) {
        doc += (i > 1 ? ", " : "") + std::string("\"") + std::to_string(i) + "\": \"gw" +
               std::to_string(i) + ".nx.example\"";
    }
    return doc + "}" + extra + "}";
}

class TranslationTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.available()) << "module tests run inside tools/sandbox";
        sim.reset();
        host.write_file("pjsip.conf", "");
    }

    void start(const std::string &conf, int debug_level = 0)
    {
        host.write_file("vantora.conf", conf);
        pbxtest::HostOptions options;
        options.modules = {"res_pjsip", module_name};
        options.debug_level = debug_level;
        ASSERT_TRUE(host.start(options));
    }

    pbxtest::TestHost host;
    pbxtest::SimulatorClient sim;
};

TEST_F(TranslationTest, CallharborDocumentGivesTheTrunksVariables)
{
    pbxtest::SampleTrunk sample = pbxtest::SimulatorClient::sample("callharbor");
    start(trunk_section("trunk1", "callharbor", sample.keycode));

    EXPECT_EQ(object_field("auth", "trunk1-oauth", "username"), "ch_trunk_4407");
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "password"), "Xq7rT2mK9pLwZ4");
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "@keycode"), sample.keycode);
    EXPECT_EQ(object_field("endpoint", "trunk1", "allow"), "!all,ulaw,g729");
    EXPECT_EQ(object_field("endpoint", "trunk1", "dtmf_mode"), "rfc4733");
    EXPECT_EQ(object_field("endpoint", "trunk1", "send_rpid"), "true");
    EXPECT_EQ(object_field("endpoint", "trunk1", "trust_id_inbound"), "true");
    EXPECT_NE(object_field("endpoint", "trunk1", "send_pai"), "true") << "left as the file has it";
    EXPECT_EQ(object_field("aor", "trunk1", "qualify_frequency"), "60");
    EXPECT_THAT(object_values("aor", "trunk1", "contact"),
                ElementsAre("sip:sip1.callharbor.example", "sip:sip2.callharbor.example:5060"));
    for (const char *id : {"trunk1-reg-0", "trunk1-reg-1"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(object_field("registration", id, "line"), "true");
        EXPECT_EQ(object_field("registration", id, "endpoint"), "trunk1");
    }
    EXPECT_EQ(object_field("registration", "trunk1-reg-1", "client_uri"),
              "sip:ch_trunk_4407@sip2.callharbor.example:5060");
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

TEST_F(TranslationTest, NxDocumentGivesSixGatewaysAndItsOwnClientHost)
{
    sim.put_document("nx", "nx-six",
                     nx_document(R"({"sip_username": "nx_user", "sip_password": "nx_password_1",
                                  "sip_hostname": "sip.nx.example"})",
                                 6, R"(, "codecs": 7, "asterisk_settings": [])"));
    start(trunk_section("trunk2", "nx", "nx-six", "endpoint/send_pai = no\n"));

    EXPECT_EQ(object_field("endpoint", "trunk2", "allow"), "!all,ulaw,g722")
        << "nx ignores its codecs and peer settings, malformed or not";
    EXPECT_EQ(object_field("endpoint", "trunk2", "send_pai"), "true");
    EXPECT_EQ(object_values("aor", "trunk2", "contact").size(), 6u);
    for (int i = 0; i < 6; ++i) {
        std::string id = "trunk2-reg-" + std::to_string(i);
        SCOPED_TRACE(id);
        EXPECT_EQ(object_field("registration", id, "client_uri"), "sip:nx_user@sip.nx.example");
        EXPECT_EQ(object_field("registration", id, "server_uri"),
                  "sip:gw" + std::to_string(i + 1) + ".nx.example");
    }
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

TEST_F(TranslationTest, FileKeysGiveWayToTheDocumentExceptDefaults)
{
    sim.put_document("callharbor", "keys", callharbor_document());
    start(trunk_section("trunk1", "callharbor", "keys",
                        "aor/qualify_frequency = 30\n"
                        "endpoint/allow = alaw\n"
                        "sends_auth = no\n"
                        "remote_hosts = file.example\n"
                        "outbound_auth/username = file_user\n"
                        "outbound_auth/@keycode = file-keycode\n"
                        "endpoint/dtmf_mode = inband\n"));

    EXPECT_EQ(object_field("aor", "trunk1", "qualify_frequency"), "30")
        << "a default only if absent";
    EXPECT_EQ(object_field("endpoint", "trunk1", "allow"), "alaw");
    EXPECT_EQ(object_field("endpoint", "trunk1", "dtmf_mode"), "rfc4733");
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "username"), "ch_user") << "sends_auth replaced";
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "@keycode"), "keys")
        << "the document's keycode follows the file's own";
    EXPECT_THAT(object_values("aor", "trunk1", "contact"),
                ElementsAre("sip:sip1.callharbor.example", "sip:sip2.callharbor.example:5060"));
}

struct CodecCase {
    const char *name;
    const char *codecs;
    const char *allow;
    size_t warnings;
};

TEST_F(TranslationTest, CodecsMapToWizardNames)
{
    const CodecCase cases[] = {
        {"two_known", R"(["G.711.U", "G.729.A"])", "!all,ulaw,g729", 0},
        {"one_unknown", R"(["G.711.U", "opus"])", "!all,ulaw", 1},
        {"only_unknown", R"(["opus"])", "!all", 1},
        {"duplicates", R"(["G.711.U", "G.722", "G.711.U"])", "!all,ulaw,g722,ulaw", 0},
        {"case_matters", R"(["g.711.u"])", "!all", 1},
    };
    std::string conf;
    for (const CodecCase &c : cases) {
        sim.put_document("callharbor", c.name, callharbor_document(c.codecs));
        conf += trunk_section(c.name, "callharbor", c.name);
    }
    start(conf);
    for (const CodecCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(object_field("endpoint", c.name, "allow"), c.allow);
    }
    /* Every object type's first pass translates the document, and warns again. */
    size_t single =
        count_logged(host, "WARNING", "Found unsupported codec 'g.711.u' in Vantora config");
    EXPECT_GE(single, 1u);
    EXPECT_EQ(count_logged(host, "WARNING", "Found unsupported codec 'opus' in Vantora config"),
              2 * single);
    EXPECT_EQ(host.log_count(" WARNING["), 3 * single);
}

struct DocumentCase {
    const char *name;
    const char *provider;
    std::string document;
    std::vector<std::string> errors; /*!< the error lines before the trunk's own, in order */
};

TEST_F(TranslationTest, DocumentsThatCannotBeTranslatedFailOnlyTheirTrunk)
{
    const DocumentCase cases[] = {
        {"lower_case_status",
         "callharbor",
         callharbor_document(R"(["G.711.U"])", R"("success")"),
         {"Could not retreive configuration for Vantora object 'lower_case_status' using keycode "
          "'****atus': success"}},
        {"no_status",
         "callharbor",
         callharbor_document(R"(["G.711.U"])", ""),
         {"Could not retreive configuration for Vantora object 'no_status' using keycode "
          "'****': Possible invalid keycode"}},
        {"empty_status",
         "callharbor",
         callharbor_document(R"(["G.711.U"])", R"("")"),
         {"Could not retreive configuration for Vantora object 'empty_status' using keycode "
          "'****atus': Possible invalid keycode"}},
        {"no_peer_settings",
         "callharbor",
         callharbor_document(R"(["G.711.U"])", R"("SUCCESS")",
                             R"({"1": "a.example", "2": "b.example"})", ""),
         {"Unable to retrieve 'asterisk_settings.peer.settings' from Vantora config",
          "Vantora server config for object 'no_peer_settings' doesn't have 'peer_settings'"}},
        {"setting_without_equals",
         "callharbor",
         callharbor_document(R"(["G.711.U"])", R"("SUCCESS")",
                             R"({"1": "a.example", "2": "b.example"})", R"(["a=b=c", "qualify"])"),
         {"Unable to retrieve 'asterisk_settings.peer.settings' from Vantora config.  Not a "
          "name-value pair.",
          "Vantora server config for object 'setting_without_equals' doesn't have "
          "'peer_settings'"}},
        {"no_codecs",
         "callharbor",
         callharbor_document("[]"),
         {"Unable to retrieve 'codecs.codec' from Vantora config.  Zero length array.",
          "Vantora server config for object 'no_codecs' doesn't have 'codecs'"}},
        {"codec_number",
         "callharbor",
         callharbor_document(R"(["G.711.U", 9])"),
         {"Unable to retrieve 'codecs.codec' from Vantora config.  Not a string array.",
          "Vantora server config for object 'codec_number' doesn't have 'codecs'"}},
        {"gateways_array",
         "callharbor",
         callharbor_document(R"(["G.711.U"])", R"("SUCCESS")", R"(["a.example", "b.example"])"),
         {"Unable to retrieve 'gateways.1' from Vantora config"}},
        {"gateway_number",
         "callharbor",
         callharbor_document(R"(["G.711.U"])", R"("SUCCESS")", R"({"1": "a.example", "2": 5})"),
         {"Unable to retrieve 'gateways.2' from Vantora config"}},
        {"nx_four_gateways",
         "nx",
         nx_document(R"({"sip_username": "u", "sip_password": "p", "sip_hostname": "h"})", 4),
         {"Unable to retrieve 'gateways.5' from Vantora config"}},
        {"nx_no_hostname",
         "nx",
         nx_document(R"({"sip_username": "u", "sip_password": "p"})"),
         {"Unable to retrieve 'sip_info.sip_hostname' from Vantora config"}},
        {"nx_no_password",
         "nx",
         nx_document(R"({"sip_username": "u", "sip_hostname": "h"})"),
         {"Unable to retrieve 'sip_info.sip_password' from Vantora config"}},
    };
    pbxtest::SampleTrunk good = pbxtest::SimulatorClient::sample("callharbor");
    std::string conf = trunk_section("good", "callharbor", good.keycode);
    for (const DocumentCase &c : cases) {
        std::string keycode = std::string(c.name) == "no_status" ? "short" : c.name;
        sim.put_document(c.provider, keycode, c.document);
        conf += trunk_section(c.name, c.provider, keycode, "endpoint/allow = ulaw\n");
    }
    start(conf, 1);

    for (const DocumentCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &error : c.errors) {
            EXPECT_EQ(count_logged(host, "ERROR", error), 1u) << error;
        }
        EXPECT_EQ(
            count_logged(host, "ERROR", std::string(" Vantora config for '") + c.name + "' failed"),
            1u);
        EXPECT_FALSE(has_object("endpoint", c.name));
        EXPECT_FALSE(has_object("aor", c.name));
    }
    EXPECT_EQ(count_logged(host, "DEBUG",
                           "Unable to retrieve 'gateways.2' from Vantora config.  Not a string."),
              1u);
    EXPECT_TRUE(has_object("endpoint", "good"));
    EXPECT_TRUE(has_object("registration", "good-reg-1"));
}

TEST_F(TranslationTest, PeerSettingWithSeveralEqualsSignsIsAccepted)
{
    sim.put_document("callharbor", "equals",
                     callharbor_document(R"(["G.711.U"])", R"("SUCCESS")",
                                         R"({"1": "a.example", "2": "b.example"})",
                                         R"(["setvar=A=B", "context=x"])"));
    start(trunk_section("trunk1", "callharbor", "equals"));
    EXPECT_TRUE(has_object("endpoint", "trunk1"));
    EXPECT_THAT(host.log_lines_containing(" ERROR["), IsEmpty());
}

} // namespace
