/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * IPv6 remote hosts: every SIP URI the builders make (aor contacts, registration server and
 * client URIs, the nx client URI pattern) holds an IPv6 address in brackets, with a port after
 * the bracket; the identify matches the bare address. Host names and IPv4 addresses stay as the
 * document writes them.
 */
#include "asterisk.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_queries.h"
#include "module_test.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using pbxtest::object_field;
using pbxtest::object_values;

using pbxtest::trunk_section;

namespace
{

const char module_name[] = "res_pjsip_config_vantora";

/*! A callharbor document whose first gateway is \a gateway. */
std::string callharbor_document(const std::string &gateway)
{
    return R"({"query_status": "SUCCESS",
  "sip_info": {"sip_username": "v6_user", "sip_password": "v6_password_1"},
  "gateways": {"1": ")" +
           gateway + R"(", "2": "sip2.callharbor.example"},
  "codecs": {"codec": ["G.711.U"]},
  "asterisk_settings": {"peer": {"settings": ["type=peer"]}}})";
}

struct HostCase {
    const char *name;
    const char *gateway;  /*!< as the document writes it */
    const char *uri_host; /*!< as the URIs hold it */
    const char *match;    /*!< as the identify matches it */
    const char *extra_keys = "";
    const char *contact_tail = ""; /*!< what the contact pattern puts after the host */
};

class Ipv6HostsTest : public pbxtest::ModuleTest
{
  protected:
};

TEST_F(Ipv6HostsTest, UrisBracketTheAddressAndTheIdentifyMatchesItBare)
{
    const HostCase cases[] = {
        {"bare", "2001:db8::2", "[2001:db8::2]", "2001:db8::2"},
        {"bracketed_with_port", "[2001:db8::3]:5070", "[2001:db8::3]:5070", "2001:db8::3"},
        {"bracketed", "[2001:db8::4]", "[2001:db8::4]", "2001:db8::4"},
        {"loopback", "::1", "[::1]", "::1"},
        {"mapped_ipv4", "::ffff:192.0.2.9", "[::ffff:192.0.2.9]", "::ffff:192.0.2.9"},
        {"ipv4_with_port", "192.0.2.1:5060", "192.0.2.1:5060", "192.0.2.1"},
        {"name_with_port", "sip1.callharbor.example:5080", "sip1.callharbor.example:5080",
         "sip1.callharbor.example"},
        {"patterned", "2001:db8::5", "[2001:db8::5]", "2001:db8::5",
         "contact_pattern = sip:${REMOTE_HOST}\\;transport=tcp\n", ";transport=tcp"},
    };
    std::string conf;
    for (const HostCase &c : cases) {
        sim.put_document("callharbor", std::string("v6-") + c.name, callharbor_document(c.gateway));
        conf += trunk_section(c.name, "callharbor", std::string("v6-") + c.name, c.extra_keys);
    }
    host.write_file("vantora.conf", conf);
    pbxtest::HostOptions options;
    options.modules = {"res_pjsip", pbxtest::registration_module, module_name};
    ASSERT_TRUE(host.start(options));

    for (const HostCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const std::string uri_host = c.uri_host;
        EXPECT_THAT(object_values("aor", name, "contact"),
                    ElementsAre("sip:" + uri_host + c.contact_tail,
                                std::string("sip:sip2.callharbor.example") + c.contact_tail));
        EXPECT_EQ(object_field("registration", name + "-reg-0", "server_uri"), "sip:" + uri_host);
        EXPECT_EQ(object_field("registration", name + "-reg-0", "client_uri"),
                  "sip:v6_user@" + uri_host);
        EXPECT_THAT(object_values("identify", name + "-identify", "match"),
                    ElementsAre(c.match, "sip2.callharbor.example"));
    }
    EXPECT_THAT(host.command("pjsip export vantora primitives"),
                HasSubstr("\nserver_uri = sip:[2001:db8::2]\n"));
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
}

TEST_F(Ipv6HostsTest, NxClientUriPatternBracketsAnIpv6Hostname)
{
    std::string document = pbxtest::SimulatorClient::sample("nx").document;
    const std::string hostname = "\"sip.nx.example\"";
    document.replace(document.find(hostname), hostname.size(), "\"2001:db8::10\"");
    sim.put_document("nx", "v6-nx", document);
    host.write_file("vantora.conf", trunk_section("trunk1", "nx", "v6-nx"));
    pbxtest::HostOptions options;
    options.modules = {"res_pjsip", pbxtest::registration_module, module_name};
    ASSERT_TRUE(host.start(options));

    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(object_field("registration", "trunk1-reg-" + std::to_string(i), "client_uri"),
                  "sip:nx_trunk_8812@[2001:db8::10]");
    }
    EXPECT_EQ(object_field("registration", "trunk1-reg-0", "server_uri"), "sip:gw1.nx.example");
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
}

} // namespace
