/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The trunk-definitions file as an administrator writes it, typical mistakes included: what the
 * log says of each mistake (with its line and what is expected there), what it costs (no request
 * for a refused section), what still comes up, trunk names defined twice or renamed in letter
 * case only, and the keycode as one path segment of every request.
 */
#include "asterisk.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_queries.h"
#include "module_test.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using pbxtest::has_object;
using pbxtest::object_field;
using pbxtest::trunk_objects;

using pbxtest::trunk_section;

namespace
{

using pbxtest::module_name;

/*! \a text as one percent-encoded path segment. */
std::string escaped(const std::string &text)
{
    // curl_easy_escape leaves only letters, digits and "-._~" as they are, so "ab/cd/ef" becomes
    // "ab%2Fcd%2Fef" and "50%41pct" becomes "50%2541pct". The string it returns is allocated by
    // libcurl and has to go back through curl_free.
    char *segment = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    // The call returns null on failure, and building a std::string from a null pointer is
    // undefined, so a failure is turned into an empty segment here.
    std::string out(segment ? segment : "");
    curl_free(segment);
    return out;
}

/*! "****" and the last four characters, as the module masks a secret of 12 characters or more. */
std::string masked(const std::string &secret)
{
    // A 12-character "abcdefghijkl" gives "****ijkl"; with 11 characters no part of the secret is
    // shown. The length test also keeps size() - 4 from wrapping below zero.
    return secret.size() >= 12 ? "****" + secret.substr(secret.size() - 4) : "****";
}

// The tests share one pattern: write vantora.conf, start or reload the host, then compare the log,
// the built objects and the simulator's request journal with what the file should have caused.
class TrunkFileTest : public pbxtest::ModuleTest
{
  protected:
    // Returns void because ASSERT_TRUE needs that. A failed start marks the test as failed but
    // returns from this function only, so the caller's following checks still run.
    void start(const std::string &conf, int debug_level = 1)
    {
        // The file has to exist before host.start(), which loads the module that reads it.
        host.write_file("vantora.conf", conf);
        pbxtest::HostOptions options;
        options.modules = {"res_pjsip", pbxtest::registration_module, module_name};
        options.debug_level = debug_level;
        ASSERT_TRUE(host.start(options));
    }

    /*! Rewrites vantora.conf (its modification time differs) and reloads \a module. */
    void reload_with(const std::string &conf, const char *module)
    {
        // The counter makes the text differ on every call, even when conf is the same as before.
        // The addition is a comment line at the very end, so no section changes and no line number
        // above it moves.
        host.write_file("vantora.conf", conf + "; edit " + std::to_string(++edits_) + "\n");
        // Cleared before the reload, so the counts a test makes afterwards cover the messages of
        // this reload alone.
        host.clear_log();
        ASSERT_EQ(host.reload(module), AST_MODULE_RELOAD_SUCCESS);
    }

    /*! The error pair of the trunk-definitions pass for \a message. */
    void expect_error_pair(const std::string &message)
    {
        // The debug copy is looked for with two spaces before the text and the error with one. A
        // line with two spaces also contains the one-space form, so it is the level that keeps the
        // two counts apart.
        EXPECT_EQ(count_logged("ERROR", " " + message), 1u) << message;
        EXPECT_EQ(count_logged("DEBUG", "  " + message), 1u) << message;
    }

    // Returns the command's output, in which callers look for "Message sent to". The destination
    // 5550009999 comes back as the last path segment of the request checked in the keycode test.
    std::string send_sms(const std::string &from)
    {
        return host.command("message send vantora:5550009999 " + from + " hello");
    }

    // Counts the rewrites within one test: the first reload appends "; edit 1", the next "; edit
    // 2".
    int edits_ = 0;
};

/* --- mistakes in a section ------------------------------------------------------------------ */

struct SectionCase {
    // Serves as section name, as key into the line table and as trunk name when objects are
    // counted, so it must be unique among the cases.
    const char *name;
    /*! The section's lines after "[name]" and "type = vantora" (lines 0 and 1 of the section). */
    std::vector<std::string> lines;
    /*!
     * Errors, "{k}" standing for the file's line number of the section's line k: the pass's
     * fixed texts as error pairs (error and debug copy), and the one line that says where and
     * what to do ("Trunk 'x' at line N of ...: ...") as one error line.
     */
    std::vector<std::string> errors;
    /*! Warnings, the same way. */
    std::vector<std::string> warnings;
    // True expects the six objects of a callharbor trunk, false expects none at all.
    bool comes_up;
};

// All the sections go into one file, so the test also shows that a refused section does not stop
// the good ones. Messages are first checked one by one, then the totals are compared, which makes
// an unexpected extra message fail too.
TEST_F(TrunkFileTest, EveryMistakeIsReportedWithItsLineAndARefusedSectionCostsNoRequest)
{
    const pbxtest::SampleTrunk sample = pbxtest::SimulatorClient::sample("callharbor");
    // The same keycode is used by 'pasted', 'slips' and 'every_key', and the last loop of the test
    // requires that it appears in no log line.
    const std::string pasted = sample.keycode;
    // In the line placeholders, {0} is the header, {1} the type line and {2} the first entry of
    // lines, so "keycode =" in 'empty_keycode' is {3}. A missing key has no line of its own and is
    // reported at {1}. The order of the cases matters as well: 'slips' stands before 'every_key'
    // and so gets the numbers both documents contain.
    const SectionCase cases[] = {
        {"empty_keycode",
         {"provider = callharbor", "keycode ="},
         {"Trunk 'empty_keycode' at line {3} of vantora.conf: the keycode is empty"},
         {},
         false},
        {"long_keycode",
         {"provider = callharbor", "keycode = " + std::string(66, 'k') + "tail"},
         {"Trunk 'long_keycode' at line {3} of vantora.conf: the keycode is 70 characters, at "
          "most 64"},
         {},
         false},
        {"seconds",
         {"provider = callharbor", "keycode = seconds-keycode-01", "config_timeout_ms = 5s"},
         {"Invalid value '5s' for 'config_timeout_ms' in Vantora config '[seconds]'",
          "Trunk 'seconds' at line {4} of vantora.conf: 'config_timeout_ms' is '5s': expected "
          "whole milliseconds"},
         {},
         false},
        {"too_many",
         {"provider = nx", "keycode = too-many-keycode-01", "config_retries = 99999999999"},
         {"Invalid value '99999999999' for 'config_retries' in Vantora config '[too_many]'",
          "Trunk 'too_many' at line {4} of vantora.conf: 'config_retries' is '99999999999': "
          "expected a whole number of retries, from -2147483648 to 2147483647"},
         {},
         false},
        {"capitals",
         {"provider = CallHarbor", "keycode = capitals-keycode-01"},
         {"Vantora object 'capitals' has an unknown provider 'CallHarbor'",
          "Trunk 'capitals' at line {2} of vantora.conf: 'provider' is 'CallHarbor': expected "
          "'callharbor' or 'nx'"},
         {},
         false},
        {"bare",
         {"; nothing but the type"},
         {"Vantora object 'bare' doesn't have a 'keycode'",
          "Trunk 'bare' at line {1} of vantora.conf: add 'keycode = ...' with the key the "
          "provider gave for this trunk",
          "Vantora object 'bare' doesn't have a 'provider'",
          "Trunk 'bare' at line {1} of vantora.conf: add the line 'provider = callharbor' or "
          "'provider = nx'"},
         {},
         false},
        /* Every bad key is reported, not only the first; the unknown key explains the missing
         * one. */
        {"everything",
         {"provider = Nx", "keycod = everything-keycode-1", "config_timeout_ms = soon",
          "config_retries = 2x", "config_retry_wait_ms = 1.5"},
         {"Vantora object 'everything' doesn't have a 'keycode'",
          "Trunk 'everything' at line {1} of vantora.conf: add 'keycode = ...' with the key the "
          "provider gave for this trunk",
          "Invalid value 'soon' for 'config_timeout_ms' in Vantora config '[everything]'",
          "Trunk 'everything' at line {4} of vantora.conf: 'config_timeout_ms' is 'soon': "
          "expected whole milliseconds",
          "Invalid value '2x' for 'config_retries' in Vantora config '[everything]'",
          "Trunk 'everything' at line {5} of vantora.conf: 'config_retries' is '2x': expected a "
          "whole number of retries",
          "Invalid value '1.5' for 'config_retry_wait_ms' in Vantora config '[everything]'",
          "Trunk 'everything' at line {6} of vantora.conf: 'config_retry_wait_ms' is '1.5': "
          "expected whole milliseconds",
          "Vantora object 'everything' has an unknown provider 'Nx'",
          "Trunk 'everything' at line {2} of vantora.conf: 'provider' is 'Nx': expected "
          "'callharbor' or 'nx'"},
         {"Unknown option 'keycod' in trunk 'everything' at line {3} of vantora.conf (did you "
          "mean 'keycode'?)"},
         false},
        /* The keycode typed by mistake as another key's value is shown masked. */
        {"pasted",
         {"provider = callharbor", "keycode = " + pasted, "config_retry_wait_ms = " + pasted},
         {"Invalid value '" + masked(pasted) +
              "' for 'config_retry_wait_ms' in Vantora config '[pasted]'",
          "Trunk 'pasted' at line {4} of vantora.conf: 'config_retry_wait_ms' is '" +
              masked(pasted) + "': expected whole milliseconds"},
         {},
         false},
        /* Slips in optional keys are warned of; the trunk comes up with the defaults. */
        {"slips",
         {"provider = callharbor", "keycode = " + sample.keycode, "config_timout_ms = 5",
          "endpont/context = from-slips", "Endpoint/context = from-slips", "colour = blue"},
         {},
         {"Unknown option 'config_timout_ms' in trunk 'slips' at line {4} of vantora.conf (did "
          "you mean 'config_timeout_ms'?)",
          "Unknown option 'endpont/context' in trunk 'slips' at line {5} of vantora.conf (did "
          "you mean 'endpoint/context'?)",
          "Unknown option 'Endpoint/context' in trunk 'slips' at line {6} of vantora.conf (did "
          "you mean 'endpoint/context'?)",
          "Unknown option 'colour' in trunk 'slips' at line {7} of vantora.conf"},
         true},
        /* Every key the module reads, in any letter case for the plain ones: no warning. */
        {"every_key",
         {"Provider = callharbor",
          "KEYCODE = " + sample.keycode,
          "config_timeout_ms = 8000",
          "config_retries = 1",
          "config_retry_wait_ms = 10",
          "outbound_proxy = sip:proxy.example",
          "transport =",
          "contact_pattern = sip:${REMOTE_HOST}",
          "server_uri_pattern = sip:${REMOTE_HOST}",
          "client_uri_pattern = sip:${USERNAME}@${REMOTE_HOST}",
          "remote_hosts = ignored.example",
          "sends_auth = yes",
          "accepts_auth = no",
          "sends_registrations = yes",
          "accepts_registrations = no",
          "sends_line_with_registrations = no",
          "outbound_auth/realm = every.example",
          "inbound_auth/username = nobody",
          "aor/max_contacts = 2",
          "endpoint/context = from-every",
          "identify/srv_lookups = no",
          "registration/expiration = 600",
          "endpoint/@note = kept"},
         {},
         {},
         true},
    };

    // Builds the file and notes where each section starts. The variable line holds the number of
    // lines written so far, and file lines count from 1, hence the + 1 below.
    std::string conf;
    int line = 0;
    std::map<std::string, int> first_line;
    for (const SectionCase &c : cases) {
        first_line[c.name] = line + 1;
        conf += std::string("[") + c.name + "]\ntype = vantora\n";
        for (const std::string &text : c.lines) {
            conf += text + "\n";
        }
        conf += "\n";
        line += static_cast<int>(c.lines.size()) + 3;
    }
    start(conf);

    // Turns a section-relative "{k}" into a line number of the file. It takes the text by value,
    // so the table of cases stays unchanged.
    auto placed = [&](const SectionCase &c, std::string text) {
        // Runs until no brace is left. The expected texts may therefore use braces only around a
        // number, since std::stoi throws on anything that does not start with one.
        for (size_t at; (at = text.find('{')) != std::string::npos;) {
            size_t end = text.find('}', at);
            int k = std::stoi(text.substr(at + 1, end - at - 1));
            text.replace(at, end - at + 1, std::to_string(first_line[c.name] + k));
        }
        return text;
    };
    size_t errors = 0;
    size_t warnings = 0;
    for (const SectionCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &error : c.errors) {
            // rfind with position 0 tests for a prefix. Texts that begin with "Trunk '" are the
            // hints saying where and what to do, expected once in the whole log; the other texts
            // are expected as an error with a debug copy.
            if (error.rfind("Trunk '", 0) == 0) {
                EXPECT_EQ(count_logged("ERROR", placed(c, error)), 1u) << placed(c, error);
                EXPECT_EQ(host.log_count(placed(c, error)), 1u) << "no debug copy of a hint";
            } else {
                expect_error_pair(placed(c, error));
            }
        }
        for (const std::string &warning : c.warnings) {
            EXPECT_EQ(count_logged("WARNING", placed(c, warning)), 1u) << placed(c, warning);
        }
        // An error pair adds one here, not two, because its second half is a debug line and is not
        // matched by " ERROR[". The cases add up to 24 errors and 5 warnings.
        errors += c.errors.size();
        warnings += c.warnings.size();
        // Six is one endpoint, one aor, one identify, one auth and two registrations.
        EXPECT_EQ(objects_of(c.name), c.comes_up ? 6u : 0u);
    }
    EXPECT_EQ(host.log_count(" ERROR["), errors) << "nothing but the errors above";
    /* Both trunks that come up are fetched with the sample keycode: the second hears that the
     * first already holds the document's two numbers. */
    EXPECT_EQ(count_logged("WARNING", "Number 5551230001 of trunk 'every_key' is already used by "
                                      "trunk 'slips'; SMS from it go out through 'slips'"),
              1u);
    // The two on top of the listed warnings are for the numbers 'every_key' shares with 'slips';
    // the text of the first is checked just above.
    EXPECT_EQ(host.log_count(" WARNING["), warnings + 2) << "nothing but the warnings above";
    EXPECT_EQ(object_field("endpoint", "every_key", "context"), "from-every");
    EXPECT_EQ(object_field("aor", "every_key", "max_contacts"), "2");
    EXPECT_EQ(object_field("endpoint", "every_key", "@note"), "kept");
    // Both misspelled context lines of 'slips' named "from-slips"; finding "default" shows that
    // neither was applied.
    EXPECT_EQ(object_field("endpoint", "slips", "context"), "default");

    /* The refused sections cost no request: only the two trunks that came up were fetched. */
    std::vector<pbxtest::JournalEntry> requests = sim.journal({{"service", "provisioning"}});
    // Ten sections, eight of them refused, leave two fetches. The count is what rules out a
    // request for 'pasted', whose keycode equals the one compared below. ASSERT stops here on a
    // wrong count.
    ASSERT_EQ(requests.size(), 2u);
    for (const pbxtest::JournalEntry &request : requests) {
        EXPECT_EQ(request.keycode, sample.keycode);
    }
    for (const std::string &text : host.log_lines()) {
        EXPECT_THAT(text, Not(HasSubstr(pasted)));
    }
}

// One option line with the parts of the warning it should cause. The type can differ from the
// prefix written in the file: "outbound_auth/..." is reported as type "auth".
struct OptionCase {
    const char *line;  /*!< the option as written */
    const char *type;  /*!< of the object it is meant for */
    const char *field; /*!< the field it names */
    bool known;
};

TEST_F(TrunkFileTest, OptionAnObjectTypeLacksIsLeftOutWithItsLineAndTheTrunkComesUp)
{
    // The order is part of the expectation, because an entry's index decides its line number in
    // the file. Correct spellings stand beside the wrong ones to show that a bad option does not
    // take a good one with it.
    const OptionCase cases[] = {
        {"endpoint/contxt = from-x", "endpoint", "contxt", false},
        {"endpoint/context = from-x", "endpoint", "context", true},
        {"aor/max_contact = 3", "aor", "max_contact", false},
        {"aor/max_contacts = 3", "aor", "max_contacts", true},
        {"identify/matches = 192.0.2.1", "identify", "matches", false},
        {"registration/expiraton = 90", "registration", "expiraton", false},
        {"registration/expiration = 90", "registration", "expiration", true},
        {"outbound_auth/realmm = r.example", "auth", "realmm", false},
        {"outbound_auth/realm = r.example", "auth", "realm", true},
        {"endpoint/@note = extended fields are always fine", "endpoint", "@note", true},
    };
    pbxtest::SampleTrunk sample = pbxtest::SimulatorClient::sample("callharbor");
    std::string extra;
    for (const OptionCase &c : cases) {
        extra += std::string(c.line) + "\n";
    }
    const std::string conf = trunk_section("t1", "callharbor", sample.keycode, extra);
    start(conf);

    EXPECT_EQ(objects_of("t1"), 6u) << "every object is built without the unknown options";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const OptionCase &c = cases[i];
        SCOPED_TRACE(c.line);
        // Copies the characters up to the first space, "aor/max_contact" from "aor/max_contact =
        // 3". Every entry needs that space, since strchr returns null without one.
        std::string option(c.line, strchr(c.line, ' '));
        std::string warning = "Unknown option '" + option + "' in trunk 't1' at line " +
                              std::to_string(5 + i) + " of vantora.conf: the " + c.type +
                              " has no option '" + c.field + "'; it is left out";
        EXPECT_EQ(count_logged("WARNING", warning), c.known ? 0u : 1u);
    }
    EXPECT_EQ(object_field("endpoint", "t1", "context"), "from-x");
    EXPECT_EQ(object_field("aor", "t1", "max_contacts"), "3");
    // Read from the second registration, so the option has to reach more than the first one.
    EXPECT_EQ(object_field("registration", "t1-reg-1", "expiration"), "90");
    EXPECT_EQ(object_field("auth", "t1-oauth", "realm"), "r.example");
    EXPECT_EQ(host.log_count(" ERROR["), 0u) << "no object failed to build";
    // One for each of the five cases with known = false, and nothing besides.
    EXPECT_EQ(host.log_count(" WARNING["), 5u);

    /* An unchanged section is not built again, nor warned of again. */
    reload_with(conf, "res_pjsip");
    EXPECT_EQ(host.log_count(" WARNING["), 0u);
    EXPECT_EQ(objects_of("t1"), 6u);
}

/* --- the keycode in requests ---------------------------------------------------------------- */

TEST_F(TrunkFileTest, KeycodeIsOnePathSegmentOfEveryRequest)
{
    // Each of the first five has a character that would change the URL if sent raw: '?' starts a
    // query, '#' a fragment, '/' a new segment, a space is not allowed, and "%41" would be read as
    // 'A'. The last has only characters that stay unescaped, so its segment equals the keycode.
    const std::vector<std::string> keycodes = {"abc?x=1&y=2", "ab cd ef", "abc#defgh",
                                               "50%41pct",    "ab/cd/ef", "plain-Keycode_1.0~"};
    std::string conf;
    // The index goes into the numbers, so i = 2 gives 5551242001 and 5551242002. With distinct
    // numbers, the sender of an SMS identifies one trunk and no warning about shared numbers
    // arises.
    for (size_t i = 0; i < keycodes.size(); ++i) {
        /* Numbers of its own per trunk: 555124i0001 and ...2. */
        sim.put_document("callharbor", keycodes[i],
                         pbxtest::Document::sample("callharbor")
                             .set("dids", "[{\"number\": \"555124" + std::to_string(i) +
                                              "001\"}, {\"number\": \"555124" + std::to_string(i) +
                                              "002\"}]")
                             .text());
        // No retries are configured, which suits the check below that exactly one fetch was made
        // per keycode.
        conf += trunk_section("k" + std::to_string(i), "callharbor", keycodes[i],
                              "config_retries = 0\n");
    }
    start(conf);

    for (size_t i = 0; i < keycodes.size(); ++i) {
        const std::string &keycode = keycodes[i];
        SCOPED_TRACE(keycode);
        std::vector<pbxtest::JournalEntry> fetched =
            sim.journal({{"service", "provisioning"}, {"keycode", keycode}});
        ASSERT_EQ(fetched.size(), 1u);
        // The journal is searched by the plain keycode, while raw_path is compared in its encoded
        // form. The keycode "ab/cd/ef" must show up as "/callharbor/2/full/ab%2Fcd%2Fef".
        EXPECT_EQ(fetched[0].raw_path, "/callharbor/2/full/" + escaped(keycode));
        // With an unescaped '?', the first keycode would leave "x=1&y=2" here.
        EXPECT_EQ(fetched[0].query, "");
        EXPECT_EQ(objects_of("k" + std::to_string(i)), 6u);

        EXPECT_THAT(send_sms("555124" + std::to_string(i) + "001"), HasSubstr("Message sent to"));
        std::vector<pbxtest::JournalEntry> sent =
            sim.journal({{"service", "sms"}, {"keycode", keycode}});
        ASSERT_EQ(sent.size(), 1u);
        // The sender gets a leading 1 and the destination does not: for i = 0 the path ends in
        // "/15551240001/5550009999".
        EXPECT_EQ(sent[0].raw_path, "/sms/1/send/" + escaped(keycode) + "/1555124" +
                                        std::to_string(i) + "001/" + "5550009999");
        EXPECT_EQ(sent[0].query, "");
    }
    // The searches above look at one keycode at a time; this total would also reveal a fetch made
    // under a wrongly cut or decoded keycode.
    EXPECT_EQ(sim.journal({{"service", "provisioning"}}).size(), keycodes.size());
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
    for (const std::string &text : host.log_lines()) {
        // Both spellings are looked for, since a logged URL would hold the encoded one.
        for (const std::string &keycode : keycodes) {
            EXPECT_THAT(text, Not(HasSubstr(keycode)));
            EXPECT_THAT(text, Not(HasSubstr(escaped(keycode))));
        }
    }
}

/* --- a trunk name defined twice -------------------------------------------------------------- */

enum class survivor { first, second };

// One run of the duplicate test: the two spellings, the copy that stays, and the module whose
// reload has to cope with the removal.
struct DuplicateCase {
    const char *name;
    const char *first;  /*!< the first section's name */
    const char *second; /*!< the second one's: the same, or in other letter case */
    survivor kept;      /*!< the copy left in the file */
    const char *reload; /*!< the module reloaded after the other copy was removed */
};

// GoogleTest finds this overload through the namespace of DuplicateCase, so it must stay in the
// same one. Without it a failure would print the raw bytes of the struct.
void PrintTo(const DuplicateCase &c, std::ostream *out)
{
    *out << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in ::testing::Test a
// second time, beside the one TrunkFileTest already derives from.
class DuplicateNameTest : public TrunkFileTest, public ::testing::WithParamInterface<DuplicateCase>
{
};

// Three stages: a start with both copies, a reload of the chosen module after one copy was
// removed, and then a reload of this module. The two documents differ in their username, so the
// auth object tells which definition is in use.
TEST_P(DuplicateNameTest, SecondDefinitionIsRefusedAndRemovingACopyKeepsTheTrunk)
{
    const DuplicateCase &c = GetParam();
    sim.put_document("callharbor", "first-copy-keycode",
                     pbxtest::Document::sample("callharbor")
                         .set_string("sip_info.sip_username", "first_user")
                         .text());
    sim.put_document("callharbor", "second-copy-keycode",
                     pbxtest::Document::sample("callharbor")
                         .set_string("sip_info.sip_username", "second_user")
                         .text());
    pbxtest::SampleTrunk other = pbxtest::SimulatorClient::sample("nx");
    const std::string first = trunk_section(c.first, "callharbor", "first-copy-keycode");
    const std::string second = trunk_section(c.second, "callharbor", "second-copy-keycode");
    const std::string rest = trunk_section("other", "nx", other.keycode);
    start(first + second + rest);

    // The message names the second spelling only when it differs, as " (as '[twice]')" for "Twice"
    // and "twice". One side is made a std::string so that the characters are compared, not the
    // pointers.
    std::string as =
        std::string(c.first) == c.second ? "" : std::string(" (as '[") + c.second + "]')";
    EXPECT_EQ(count_logged("ERROR", std::string("Trunk '") + c.first +
                                        "' is defined twice, at line 2 of vantora.conf and at "
                                        "line 6 of vantora.conf" +
                                        as +
                                        ": the first definition is used, the second is "
                                        "ignored"),
              1u);
    EXPECT_TRUE(sim.journal({{"keycode", "second-copy-keycode"}}).empty())
        << "the second definition costs no request";
    EXPECT_EQ(objects_of(c.first), 6u);
    EXPECT_EQ(object_field("auth", std::string(c.first) + "-oauth", "username"), "first_user");
    EXPECT_EQ(host.log_count(" ERROR["), 1u);
    /* The wizard export writes the definition in use only. */
    const std::string exported = host.command("pjsip export vantora wizard");
    // Counts whole header lines. The newlines and brackets in the pattern keep a longer name such
    // as "[twice-oauth]" from being counted as "[twice]".
    auto sections_named = [&exported](const std::string &name) {
        size_t count = 0;
        for (size_t at = exported.find("\n[" + name + "]\n"); at != std::string::npos;
             at = exported.find("\n[" + name + "]\n", at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_EQ(sections_named(c.first), 1u);
    if (std::string(c.first) != c.second) {
        EXPECT_EQ(sections_named(c.second), 0u);
    }

    const bool first_kept = c.kept == survivor::first;
    const std::string kept_name = first_kept ? c.first : c.second;
    const std::string gone_name = first_kept ? c.second : c.first;
    // The file is written without the removed copy, and the log is cleared first, so the error
    // check below also proves that the duplicate is no longer reported.
    reload_with((first_kept ? first : second) + rest, c.reload);
    EXPECT_EQ(objects_of(kept_name), 6u) << "the surviving trunk keeps its objects";
    // The nx trunk builds ten objects, and they must be there whichever copy of the other trunk
    // was removed.
    EXPECT_EQ(objects_of("other"), 10u);
    // With equal spellings the removed name is also the surviving one, and expecting no objects
    // would contradict the check above.
    if (gone_name != kept_name) {
        EXPECT_EQ(objects_of(gone_name), 0u);
        EXPECT_FALSE(has_object("endpoint", gone_name));
    }
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
    // Both documents keep the sample's numbers, so this sender belongs to the surviving trunk in
    // every case. The username is left to the next stage, because after the first reload the
    // second definition may not have been fetched.
    EXPECT_THAT(send_sms("5551230001"), HasSubstr("Message sent to"));

    /* A module reload fetches the surviving definition, if it was not fetched yet. */
    reload_with((first_kept ? first : second) + rest, module_name);
    // From here the outcome no longer depends on c.reload: the username must be that of the copy
    // still in the file.
    EXPECT_EQ(objects_of(kept_name), 6u);
    EXPECT_EQ(object_field("auth", kept_name + "-oauth", "username"),
              first_kept ? "first_user" : "second_user");
    EXPECT_THAT(send_sms("5551230001"), HasSubstr("Message sent to"));
}

// Eight cases: same or different letter case, first or second copy kept, and a reload of this
// module or of res_pjsip. The name of a case becomes part of the test name, so it must be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Copies, DuplicateNameTest,
    ::testing::Values(
        DuplicateCase{"FirstKeptModuleReload", "twice", "twice", survivor::first, module_name},
        DuplicateCase{"SecondKeptModuleReload", "twice", "twice", survivor::second, module_name},
        DuplicateCase{"FirstKeptResPjsipReload", "twice", "twice", survivor::first, "res_pjsip"},
        DuplicateCase{"SecondKeptResPjsipReload", "twice", "twice", survivor::second, "res_pjsip"},
        DuplicateCase{"OtherCaseFirstKeptModuleReload", "Twice", "twice", survivor::first,
                      module_name},
        DuplicateCase{"OtherCaseSecondKeptModuleReload", "Twice", "twice", survivor::second,
                      module_name},
        DuplicateCase{"OtherCaseFirstKeptResPjsipReload", "Twice", "twice", survivor::first,
                      "res_pjsip"},
        DuplicateCase{"OtherCaseSecondKeptResPjsipReload", "Twice", "twice", survivor::second,
                      "res_pjsip"}),
    [](const ::testing::TestParamInfo<DuplicateCase> &info) { return info.param.name; });

/* --- a section renamed in letter case only ---------------------------------------------------- */

struct RenameStep {
    const char *name;   /*!< the section's new name */
    const char *reload; /*!< the module reloaded after the rename */
};

// The renames build on one another: every step starts from the spelling the previous one left, and
// checks that all earlier spellings are gone.
TEST_F(TrunkFileTest, RenameInLetterCaseLeavesOnlyTheObjectsOfTheNewName)
{
    pbxtest::SampleTrunk sample = pbxtest::SimulatorClient::sample("callharbor");
    pbxtest::SampleTrunk other = pbxtest::SimulatorClient::sample("nx");
    // 'other' comes first, so its text and its line numbers are the same in every step and only
    // the last section changes.
    auto conf = [&](const char *name) {
        return trunk_section("other", "nx", other.keycode) +
               trunk_section(name, "callharbor", sample.keycode);
    };
    // Debug level 3 instead of the default 1. The loop checks that certain lines about 'other' are
    // absent, and a lower level could make that check pass with nothing to see.
    start(conf("trunk"), 3);
    ASSERT_EQ(objects_of("trunk"), 6u);

    // The third step returns to the original spelling, so a name whose objects were removed has to
    // be built again. The two modules take turns to cover both kinds of reload.
    const RenameStep steps[] = {
        {"Trunk", module_name},
        {"TRUNK", "res_pjsip"},
        {"trunk", "res_pjsip"},
        {"tRuNk", module_name},
    };
    std::vector<std::string> spellings = {"trunk"};
    for (const RenameStep &step : steps) {
        SCOPED_TRACE(std::string(step.name) + " after a reload of " + step.reload);
        reload_with(conf(step.name), step.reload);
        const std::string name = step.name;
        // ElementsAre demands exactly these entries in this order, so an object left over from an
        // earlier spelling in the result would fail it.
        EXPECT_THAT(trunk_objects("registration", name),
                    ElementsAre(name + "-reg-0", name + "-reg-1"));
        EXPECT_THAT(trunk_objects("auth", name), ElementsAre(name + "-oauth"));
        EXPECT_THAT(trunk_objects("identify", name), ElementsAre(name + "-identify"));
        // References between objects must carry the new name too; an endpoint pointing at the auth
        // of the old spelling would have lost its credentials.
        EXPECT_EQ(object_field("registration", name + "-reg-0", "endpoint"), name);
        EXPECT_EQ(object_field("endpoint", name, "outbound_auth"), name + "-oauth");
        for (const std::string &spelling : spellings) {
            // In the third step "trunk" is both the current name and an earlier one, and must not
            // be expected to be gone.
            if (spelling == name) {
                continue;
            }
            EXPECT_EQ(objects_of(spelling), 0u) << spelling;
            EXPECT_FALSE(has_object("registration", spelling + "-reg-0")) << spelling;
            EXPECT_FALSE(has_object("endpoint", spelling)) << spelling;
        }
        EXPECT_EQ(objects_of("other"), 10u) << "the other trunk is left alone";
        // reload_with cleared the log, so this covers the current step only.
        EXPECT_EQ(host.log_count("(s) for wizard 'other'"), 0u);
        /* The numbers follow the trunk to its new name. */
        EXPECT_THAT(host.command("pjsip show vantora trunk " + name),
                    HasSubstr("DIDs:     5551230001, 5551230002\n"));
        EXPECT_THAT(send_sms("5551230001"), HasSubstr("Message sent to"));
        EXPECT_EQ(host.log_count(" ERROR["), 0u);
        // Added after the checks, so the name counts as an old one from the next step on. "trunk"
        // ends up in the list twice, which merely repeats its checks.
        spellings.push_back(name);
    }
}

} // namespace
