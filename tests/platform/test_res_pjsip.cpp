/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The res_pjsip stand-in loaded into an in-process host: pjsip.conf to objects, the checks of
 * its object types, "pjsip show objects", reload and unload.
 */
#include "asterisk.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_host.h"

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/sorcery.h"
#include "pbx/host.h"
#include "asterisk/utils.h"
}

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace
{

// Mixes sections that load with sections that are refused. zeta stands before alpha to show
// sorting, and is used for both an endpoint and an aor, since ids need to be unique only within a
// type. Upper case, blanks after commas and "no" test how values are normalised. Changing an entry
// changes the exact outputs expected below.
const char *const pjsip_conf = R"(
[zeta]
type = endpoint
context = from-trunk
allow = ulaw, ALAW
aors = zeta
direct_media = no

[alpha]
type = endpoint
identify_by = ip, username

[bad-option]
type = endpoint
colour = red

[bad-value]
type = endpoint
dtmf_mode = loud

[zeta]
type = aor
contact = sip:one@example.net, sip:two@example.net
max_contacts = 2

[trunk]
type = auth
username = user
password = secret

[no-user]
type = auth
password = secret

[ip-match]
type = identify
endpoint = zeta
match = 192.0.2.0/24, 2001:db8::1, sbc.example.net

[bad-match]
type = identify
endpoint = zeta
match = 192.0.2.300/99

[line-without-endpoint]
type = registration
server_uri = sip:registrar.example.net
client_uri = sip:user@registrar.example.net
line = yes
)";

class ResPjsipTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Has to be written before the host starts, because res_pjsip reads it while loading.
        host_.write_file("pjsip.conf", pjsip_conf);
        pbxtest::HostOptions options;
        options.modules = {"res_pjsip"};
        ASSERT_TRUE(host_.start(options));
    }

    pbxtest::TestHost host_;
};

TEST_F(ResPjsipTest, ShowObjectsPrintsEachObjectSortedByIdWithTheFieldsThatHaveValues)
{
    // alpha shows "context = default" although its section sets none, because defaults are
    // printed, while fields without a value, such as its aors, are left out. Values appear in
    // normal form: "ip, username" loses its blank, "ALAW" becomes "alaw" and "no" becomes "false".
    EXPECT_EQ(host_.command("pjsip show objects endpoint"), "\n[alpha]\n"
                                                            "type = endpoint\n"
                                                            "context = default\n"
                                                            "identify_by = ip,username\n"
                                                            "\n[zeta]\n"
                                                            "type = endpoint\n"
                                                            "context = from-trunk\n"
                                                            "allow = ulaw,alaw\n"
                                                            "aors = zeta\n"
                                                            "direct_media = false\n");
    // A contact list is printed as one line per entry, unlike the comma-joined allow list of an
    // endpoint. The fields from qualify_frequency on are defaults.
    EXPECT_EQ(host_.command("pjsip show objects aor"), "\n[zeta]\n"
                                                       "type = aor\n"
                                                       "contact = sip:one@example.net\n"
                                                       "contact = sip:two@example.net\n"
                                                       "max_contacts = 2\n"
                                                       "qualify_frequency = 0\n"
                                                       "qualify_timeout = 3.0\n"
                                                       "minimum_expiration = 60\n"
                                                       "maximum_expiration = 7200\n"
                                                       "default_expiration = 3600\n");
    // Matches keep the order of the file, and networks, single addresses and host names may be
    // mixed. The refused 'bad-match' object is absent.
    EXPECT_EQ(host_.command("pjsip show objects identify"), "\n[ip-match]\n"
                                                            "type = identify\n"
                                                            "endpoint = zeta\n"
                                                            "match = 192.0.2.0/24\n"
                                                            "match = 2001:db8::1\n"
                                                            "match = sbc.example.net\n");
}

TEST_F(ResPjsipTest, ASectionTheStoreRefusesIsLoggedOnceAndTheRestLoads)
{
    struct Case {
        const char *section;
        // Texts that must stand together in the one log line about the section, so that the line
        // names the option, its bad value where there is one, and the consequence.
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"'bad-option'", {"'colour'", "'endpoint'", "left out"}},
        {"'bad-value'", {"'dtmf_mode'", "'loud'", "left out"}},
        {"'bad-match'", {"'match'", "'192.0.2.300/99'", "left out"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.section);
        std::vector<std::string> lines = host_.log_lines_containing(c.section);
        // ASSERT, because front() needs at least one line; more than one would mean the same
        // refusal was logged twice.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines.front(), HasSubstr("ERROR["));
        for (const std::string &text : c.texts) {
            EXPECT_THAT(lines.front(), HasSubstr(text));
        }
    }
    // Objects refused by their type's checks say why.
    EXPECT_THAT(host_.log_lines_containing("'no-user'"), Contains(HasSubstr("'username'")));
    // Both names must be in the same line: the option that was set and the one it requires.
    EXPECT_THAT(host_.log_lines_containing("'line-without-endpoint'"),
                Contains(AllOf(HasSubstr("'line'"), HasSubstr("'endpoint'"))));
    // 'no-user' is missing while 'trunk' is present, so one refused object does not hold back
    // others of its type.
    EXPECT_EQ(host_.command("pjsip show objects auth"), "\n[trunk]\n"
                                                        "type = auth\n"
                                                        "auth_type = userpass\n"
                                                        "username = user\n"
                                                        "password = secret\n"
                                                        "nonce_lifetime = 32\n");
    // The file's one registration was refused. A known type without objects prints nothing, not
    // even a notice.
    EXPECT_EQ(host_.command("pjsip show objects registration"), "");
}

TEST_F(ResPjsipTest, ShowObjectsNeedsAKnownTypeAndCompletesTypeNames)
{
    struct Case {
        const char *line;
        // An unknown type is still a successful command that prints a notice; a missing or surplus
        // word gives the usage result. "contact" is a known type without objects.
        int result;
        const char *printed; /* null: not checked */
    };
    const Case cases[] = {
        {"pjsip show objects nonesuch", RESULT_SUCCESS, "No such object type 'nonesuch'\n"},
        {"pjsip show objects", RESULT_SHOWUSAGE, nullptr},
        {"pjsip show objects aor extra", RESULT_SHOWUSAGE, nullptr},
        {"pjsip show objects contact", RESULT_SUCCESS, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        int result = -1;
        std::string printed = host_.command(c.line, &result);
        EXPECT_EQ(result, c.result);
        if (c.printed) {
            EXPECT_EQ(printed, c.printed);
        }
    }
    char **matches = ast_cli_completion_matches("pjsip show objects re", "re");
    ASSERT_NE(matches, nullptr);
    std::vector<std::string> words;
    // The list ends with a null entry. Each word is copied before it is freed, and the array is
    // freed separately afterwards.
    for (char **m = matches; *m; ++m) {
        words.emplace_back(*m);
        ast_free(*m);
    }
    ast_free(matches);
    // Contains rather than an exact list, because the result also carries the common beginning and
    // may hold other types that start with "re".
    EXPECT_THAT(words, Contains("registration"));
}

TEST_F(ResPjsipTest, ReloadReadsTheChangedFileAndUnloadReleasesTheInstance)
{
    ASSERT_NE(ast_sip_get_sorcery(), nullptr);
    // Replaces the whole file, so the reload has to drop the old objects as well as add the new
    // one.
    host_.write_file("pjsip.conf", "[only]\ntype = endpoint\nlanguage = fr\n");
    EXPECT_EQ(host_.reload("res_pjsip"), AST_MODULE_RELOAD_SUCCESS);
    // alpha and zeta are gone, and the auth check below shows the same for a type the new file
    // does not mention.
    EXPECT_EQ(host_.command("pjsip show objects endpoint"),
              "\n[only]\ntype = endpoint\ncontext = default\nlanguage = fr\n");
    EXPECT_THAT(host_.command("pjsip show objects auth"), IsEmpty());

    EXPECT_EQ(host_.unload("res_pjsip"), 0);
    // Unloading must clear both ways to reach the instance, the module's own getter and the lookup
    // by module name, or callers could be given a released object.
    EXPECT_EQ(ast_sip_get_sorcery(), nullptr);
    EXPECT_EQ(ast_sorcery_retrieve_by_module_name("res_pjsip"), nullptr);
    // The console command goes with the module, so it is now unknown rather than printing an empty
    // result.
    EXPECT_THAT(host_.command("pjsip show objects endpoint"), HasSubstr("No such command"));
}

} // namespace
