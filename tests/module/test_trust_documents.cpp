/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * What the module takes from a provider's answer and from vantora.conf, and what it tells the
 * administrator: a trunk named like a hand-written object of pjsip.conf is reported, in the log,
 * the listing and the export, since res_pjsip uses the hand-written one; an answer holding a NUL
 * byte is a failed attempt; "." and ".." are no keycodes; C1 controls and the line and paragraph
 * separators are refused like the C0 controls wherever a value reaches an object; the debug copy
 * of a document shows no credential; unsupported codecs are warned of once per fetched document.
 */
#include "asterisk.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_queries.h"
#include "module_test.h"

namespace
{

using pbxtest::block_of;
using pbxtest::fetch_line;
using pbxtest::module_name;
using pbxtest::object_field;
using pbxtest::TestTrunk;
using pbxtest::trunk_section;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// This command's output is handed to fetch_line and block_of, which pick out what the listing says
// of a single trunk.
const char show_trunks[] = "pjsip show vantora trunks";

// The bytes are kept as they stand in the file. A file that cannot be opened gives an empty text
// and no error here; the caller then sees the failure as an empty list of exported objects.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/*! The lines of \a text, without their line feeds. */
std::vector<std::string> lines_of(const std::string &text)
{
    // A last line without a line feed is still returned, and an empty text gives an empty list.
    // Empty lines are kept, so neighbours in the list are neighbours in the text, which
    // exported_objects depends on.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

/*! The sections of an export as "TYPE/ID", sorted. */
std::vector<std::string> exported_objects(const std::string &text)
{
    std::vector<std::string> objects;
    std::vector<std::string> lines = lines_of(text);
    // Writing the bound as i + 1 < size keeps lines[i + 1] in range and holds for an empty list
    // too, where size - 1 would wrap around.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const std::string &line = lines[i];
        // A section counts only when its header is directly followed by its type line. For example
        // "[north]" and then "type = aor" become "aor/north". A bracketed line with anything else
        // after it is passed over, and so is "[]".
        if (line.size() > 2 && line.front() == '[' && line.back() == ']' &&
            lines[i + 1].rfind("type = ", 0) == 0) {
            // The 7 is the length of "type = ". Taking 2 from the header's size drops both
            // brackets.
            objects.push_back(lines[i + 1].substr(7) + "/" + line.substr(1, line.size() - 2));
        }
    }
    // Sorting makes the result independent of the order of the export, so callers have to write
    // their expected lists in sorted order as well.
    std::sort(objects.begin(), objects.end());
    return objects;
}

/*! A trunk of these tests: no retries, its own keycode (ending in "6789") and credentials. */
TestTrunk trunk_of(const std::string &name, const std::string &provider = "callharbor")
{
    // The name is part of the keycode, so trunks with different names have different keycodes and
    // fetches(keycode) finds the requests of one trunk alone. "north" gets
    // "trust-north-0123456789", which a masked URL shows as "****6789".
    return pbxtest::make_trunk(name, provider, "trust-" + name + "-0123456789");
}

// Adds nothing to its base but a suite name of its own. GoogleTest makes a new fixture object for
// each test, so nothing stored in its members passes from one test to the next.
class ProvisionedTrust : public pbxtest::ModuleTest
{
};

/* --- names shared with hand-written objects ------------------------------------------------- */

TEST_F(ProvisionedTrust, TrunkNamedLikeAHandWrittenObjectIsReportedAndLeftOutOfTheExport)
{
    /* res_pjsip's "config" wizard comes before the module's, and res_pjsip uses the first
     * object of an id that it finds. */
    host.write_file("pjsip.conf", std::string(pbxtest::pjsip_transports) +
                                      "\n[office-phone]\ntype = endpoint\n"
                                      "context = hand-written-context\n"
                                      "\n[office-phone-oauth]\ntype = auth\n"
                                      "username = hand-written-user\n"
                                      "password = hand-written-password\n");
    // "north" shares no name with pjsip.conf and is the control: it must be exported whole and get
    // no note.
    ASSERT_TRUE(start_with({trunk_of("office-phone"), trunk_of("north")}));
    // Everything below rests on res_pjsip really using the hand-written endpoint, so the test ends
    // here if it does not.
    ASSERT_EQ(object_field("endpoint", "office-phone", "context"), "hand-written-context");

    struct Shadowed {
        const char *type;
        const char *id;
    };
    // Only these two ids collide. The trunk's aor, identify and registrations have no hand-written
    // twin, so they stay in use and appear in the expected export.
    const Shadowed shadowed[] = {{"endpoint", "office-phone"}, {"auth", "office-phone-oauth"}};
    const std::string listing = host.command(show_trunks);
    const std::string one = host.command("pjsip show vantora trunk office-phone");
    std::vector<std::string> comments;
    // Each collision must be told in three places: one error in the log, a note in the listing and
    // the same note in the view of the single trunk. The loop also collects the comment lines that
    // both exports are compared with later.
    for (const Shadowed &s : shadowed) {
        SCOPED_TRACE(s.type);
        const std::string type = s.type;
        const std::string id = s.id;
        EXPECT_EQ(count_logged("ERROR", "Trunk 'office-phone': res_pjsip uses the " + type + " '" +
                                            id +
                                            "' of its 'config' wizard (pjsip.conf), not the "
                                            "trunk's; rename the trunk or that object"),
                  1u);
        const std::string note = "res_pjsip uses another " + type + ": " + id +
                                 " (from its 'config' wizard (pjsip.conf)), not the trunk's";
        // The listing indents the note below its trunk, while the single view starts it at the
        // margin. Leading and trailing line feeds in the pattern make it match a whole line.
        EXPECT_THAT(block_of(listing, "office-phone"), HasSubstr("\n  Note:     " + note + "\n"));
        EXPECT_THAT(one, HasSubstr("\nNote:     " + note + "\n"));
        comments.push_back("; " + type + " '" + id + "' is left out: res_pjsip uses the one of " +
                           "its 'config' wizard (pjsip.conf), not the trunk's");
    }
    // This total has to be taken before the exports run, since their warnings contain "res_pjsip
    // uses" as well and would raise it above 2.
    EXPECT_EQ(host.log_count("res_pjsip uses"), 2u) << "nothing of the trunk that shares no name";
    EXPECT_THAT(block_of(listing, "north"), Not(HasSubstr("Note:")));

    /* Neither the hand-written objects nor the shadowed ones are exported, each with a word. */
    const std::vector<std::string> expected = {
        "aor/north",
        "aor/office-phone",
        "auth/north-oauth",
        "endpoint/north",
        "identify/north-identify",
        "identify/office-phone-identify",
        "registration/north-reg-0",
        "registration/north-reg-1",
        "registration/office-phone-reg-0",
        "registration/office-phone-reg-1",
    };
    const std::string file = host.var_dir() + "-export.conf"; /* removed with the host */
    // The console and the file must carry the same objects and comments, so both go through the
    // same checks.
    for (const bool to_file : {false, true}) {
        SCOPED_TRACE(to_file ? "to a file" : "to the console");
        // Clearing the log for each export lets the count of exactly one warning per object below
        // hold for the second pass as well as the first.
        host.clear_log();
        std::string text;
        if (to_file) {
            // When the export goes to a file, the console shows just this confirmation, so the
            // text to check is read back from the file.
            EXPECT_EQ(host.command("pjsip export vantora primitives to " + file),
                      "Wrote configuration to " + file + "\n");
            text = read_file(file);
        } else {
            text = host.command("pjsip export vantora primitives");
        }
        EXPECT_THAT(exported_objects(text), ElementsAreArray(expected));
        // The hand-written context, user name and password all begin with "hand-written", so this
        // one search covers every value of the pjsip.conf objects.
        EXPECT_THAT(text, Not(HasSubstr("hand-written")));
        std::vector<std::string> left_out;
        for (const std::string &line : lines_of(text)) {
            if (line.find("left out") != std::string::npos) {
                left_out.push_back(line);
            }
        }
        // Whole lines are compared, and none may be missing or extra. A "left out" line about
        // "north" would therefore fail here too. Their order is left open.
        EXPECT_THAT(left_out, UnorderedElementsAreArray(comments));
        for (const Shadowed &s : shadowed) {
            EXPECT_EQ(count_logged("WARNING", "The " + std::string(s.type) + " '" + s.id +
                                                  "' is left out of the export: res_pjsip uses "
                                                  "the one of its 'config' wizard (pjsip.conf), "
                                                  "not the trunk's"),
                      1u)
                << s.type;
        }
    }
}

/* --- answers holding a NUL byte ------------------------------------------------------------- */

TEST_F(ProvisionedTrust, AnswerHoldingANulByteIsAFailedAttempt)
{
    struct Case {
        const char *name;
        /*! The answer, made from the trunk's document text. */
        std::string (*answer)(const std::string &document);
    };
    // Built with a count, because a string made from the literal "\0" would stop at the NUL and be
    // empty. It is static so that the lambdas can use it without a capture; a lambda with a
    // capture would not convert to the function pointer in Case.
    static const std::string nul_byte(1, '\0');
    const Case cases[] = {
        {"after_the_document",
         [](const std::string &document) { return document + nul_byte + "}}}not json"; }},
        {"as_the_last_byte", [](const std::string &document) { return document + nul_byte; }},
        {"as_the_first_byte", [](const std::string &document) { return nul_byte + document; }},
        {"inside_a_value",
         [](const std::string &document) {
             std::string text = document;
             // The byte goes in after the hyphen of a value ending in "-user", so it lies between
             // the quotes of a JSON string. This relies on the document holding such a value.
             text.insert(text.find("-user\"") + 1, nul_byte);
             return text;
         }},
    };
    std::vector<TestTrunk> trunks;
    for (const Case &c : cases) {
        TestTrunk trunk = trunk_of(c.name);
        // One retry makes two attempts, which lets the test see both the warning that announces a
        // retry and the final error.
        trunk.retries = 1;
        // The spoiled text is the stored document, so the first request and the retry get the same
        // answer.
        sim.put_document(trunk.provider, trunk.keycode, c.answer(trunk.document().text()));
        trunks.push_back(trunk);
    }
    /* One whose first answer holds a NUL byte and whose second is the document. */
    TestTrunk second = trunk_of("second_answer_good");
    second.retries = 1;
    // The stored document of this trunk ends in a NUL byte, and the two entries below decide which
    // request gets to see it. The checks expect two fetches and a good end, so the "none" entry,
    // limited by first = 1, has to leave the first request to the stored text, and the status 200
    // entry has to give the second one the plain document.
    sim.put_document(second.provider, second.keycode, second.document().text() + nul_byte);
    sim.add_fault({.fault = "status",
                   .keycode = second.keycode,
                   .status = 200,
                   .json = second.document().text()});
    sim.add_fault({.fault = "none", .keycode = second.keycode, .first = 1});
    trunks.push_back(second);
    write_trunks(trunks);
    // Level 2 is the level at which the last masking test finds "Received Vantora config" in the
    // log. At a lower level, the absence of that line could prove nothing about the answer.
    ASSERT_TRUE(start({.debug_level = 2}));

    const std::string shown = host.command(show_trunks);
    for (const TestTrunk &trunk : trunks) {
        SCOPED_TRACE(trunk.name);
        const std::string url =
            "('https://provision.callharbor.example/callharbor/2/full/****6789')";
        EXPECT_EQ(fetches(trunk.keycode).size(), 2u) << "retried like any failed attempt";
        // The warning and the final error are worded differently, down to the two spaces after
        // "config:", so each count matches its own message and not the other.
        EXPECT_EQ(count_logged("WARNING", trunk.name +
                                              ": Failed to retrieve config:  the answer holds a "
                                              "NUL byte " +
                                              url + " Retrying in 0ms.  1 retries left"),
                  1u);
        // The good second answer must be used in full, shown here by the user name from the
        // document, and the failure checks below do not apply to this trunk.
        if (trunk.name == second.name) {
            EXPECT_EQ(fetch_line(shown, trunk.name), "fetched");
            EXPECT_EQ(object_field("auth", trunk.name + "-oauth", "username"), trunk.sip_username);
            continue;
        }
        EXPECT_EQ(count_logged("ERROR", " " + trunk.name +
                                            ": Failed to retrieve config: the answer holds a NUL "
                                            "byte " +
                                            url + " No retries left"),
                  1u);
        EXPECT_EQ(fetch_line(shown, trunk.name), "fetch failed: the answer holds a NUL byte");
        EXPECT_EQ(objects_of(trunk.name), 0u);
        EXPECT_EQ(host.log_count(trunk.name + ": Received Vantora config"), 0u)
            << "nothing of the answer is taken";
    }
}

/* --- keycodes that are no keycodes ---------------------------------------------------------- */

TEST_F(ProvisionedTrust, DotKeycodesAreRefusedBeforeAnyRequest)
{
    struct Case {
        const char *name;
        const char *provider;
        const char *written; /*!< in vantora.conf */
        const char *keycode; /*!< as the file's reader gives it */
    };
    // "." and ".." as the last part of a URL path are dot segments, which URL handling resolves
    // away: "/callharbor/2/full/.." would name a different resource. The spaced case shows that
    // the check has to work on the value after the reader has trimmed it.
    const Case cases[] = {
        {"dot", "callharbor", ".", "."},
        {"dot_dot", "nx", "..", ".."},
        {"dot_dot_spaced", "callharbor", " .. ", ".."},
    };
    std::string conf;
    std::vector<int> lines;
    int line = 1;
    for (const Case &c : cases) {
        // The section takes four lines, [name], type, provider and keycode, and the added line
        // feed makes a blank fifth.
        conf += trunk_section(c.name, c.provider, c.written) + "\n";
        lines.push_back(line + 3);
        line += 5;
    }
    const TestTrunk control = trunk_of("control");
    serve({control});
    // The valid trunk comes last so that it does not shift the line numbers worked out above. It
    // also shows that the refused sections do not keep a good one from being loaded.
    conf += control.section();
    ASSERT_TRUE(start_with(conf, {.debug_level = 1}));

    const std::string shown = host.command(show_trunks);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string keycode = c.keycode;
        const std::string said = "Trunk '" + std::string(c.name) + "' at line " +
                                 std::to_string(lines[i]) + " of vantora.conf: the keycode is '" +
                                 keycode + "', which is no keycode";
        EXPECT_EQ(count_logged("ERROR", said), 1u);
        EXPECT_EQ(fetch_line(shown, c.name), "invalid section: keycode is '" + keycode + "'");
        EXPECT_EQ(objects_of(c.name), 0u);
    }
    std::vector<std::string> paths;
    // Without an argument, fetches gives the requests of all trunks. One path in the list, that of
    // the control, means that the refused keycodes led to no request.
    for (const pbxtest::JournalEntry &request : fetches()) {
        paths.push_back(request.raw_path);
    }
    EXPECT_THAT(paths, ElementsAreArray({"/callharbor/2/full/" + control.keycode}));
}

/* --- control characters beyond ASCII --------------------------------------------------------- */

TEST_F(ProvisionedTrust, DocumentValueWithAC1ControlOrALineSeparatorIsRefused)
{
    struct Case {
        const char *name;
        const char *provider;
        const char *member;
        std::string value;
        /*! The character named in the error; null: the value is taken. */
        const char *code;
    };
    // The values sit on the edges of the refused ranges. U+0080 and U+009F are the first and last
    // C1 controls, and U+00A0 follows directly; U+2027 comes right before U+2028. In UTF-8 these
    // neighbours differ in the last byte alone: C2 9F against C2 A0, and E2 80 A7 against E2 80
    // A8. A check that is off by one fails one of the cases.
    const Case cases[] = {
        {"gateway_line_separator", "callharbor", "gateways.1",
         "sip1.callharbor.example\u2028[injected]", "U+2028"},
        {"gateway_paragraph_separator", "callharbor", "gateways.2", "sip2.callharbor.example\u2029",
         "U+2029"},
        {"username_next_line", "callharbor", "sip_info.sip_username", "office\u0085user", "U+0085"},
        {"password_first_c1", "nx", "sip_info.sip_password", "\u0080password", "U+0080"},
        {"hostname_last_c1", "nx", "sip_info.sip_hostname", "sip.nx.example\u009f", "U+009F"},
        /* Next to them, and no control characters. */
        {"username_no_break_space", "callharbor", "sip_info.sip_username", "office\u00a0user",
         nullptr},
        {"username_hyphenation_point", "nx", "sip_info.sip_username", "office\u2027user", nullptr},
    };
    std::vector<TestTrunk> trunks;
    for (const Case &c : cases) {
        TestTrunk trunk = trunk_of(c.name, c.provider);
        // The value is turned into JSON string text first, since change takes JSON, as the raw
        // literals in the other tests show.
        trunk.change(c.member, pbxtest::json_string_text(c.value));
        trunks.push_back(trunk);
    }
    ASSERT_TRUE(start_with(trunks));

    const std::string shown = host.command(show_trunks);
    // Both export forms are joined into one text, so that the search for a refused value covers
    // either of them.
    const std::string exported = host.command("pjsip export vantora primitives") +
                                 host.command("pjsip export vantora wizard");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        // Accepted values must arrive unchanged: the user name is compared with the whole value,
        // including its unusual character. The refusal checks are then skipped.
        if (!c.code) {
            EXPECT_EQ(fetch_line(shown, name), "fetched");
            EXPECT_EQ(object_field("auth", name + "-oauth", "username"), c.value);
            continue;
        }
        EXPECT_EQ(count_logged("ERROR", "Vantora server config for object '" + name +
                                            "' is refused: " + c.member +
                                            " contains a control character (" + c.code + ")"),
                  1u);
        // The fetch itself succeeded, so the state is "document refused" and not a failed fetch.
        // One bad member is enough to drop all objects of the trunk.
        EXPECT_EQ(fetch_line(shown, name), "document refused");
        EXPECT_EQ(objects_of(name), 0u);
        EXPECT_FALSE(pbxtest::has_object("identify", name + "-identify"));
        EXPECT_THAT(shown + exported, Not(HasSubstr(c.value)));
    }
}

TEST_F(ProvisionedTrust, VantoraConfValueWithAC1ControlOrALineSeparatorIsRefused)
{
    struct Case {
        const char *name;
        const char *key;
        std::string value;
        /*! The character named in the error; null: the value is taken. */
        const char *code;
    };
    const Case cases[] = {
        {"context_next_line", "endpoint/context", "from\u0085trunk", "U+0085"},
        {"callerid_line_separator", "endpoint/callerid", "Office\u2028Main", "U+2028"},
        {"expiration_paragraph_separator", "registration/expiration", "600\u2029", "U+2029"},
        {"transport_first_c1", "transport", "\u009ftransport-udp", "U+009F"},
        {"realm_c1", "outbound_auth/realm", "sip.callharbor.example\u0080", "U+0080"},
        /* Next to them, and no control character. */
        {"context_no_break_space", "endpoint/context", "from\u00a0trunk", nullptr},
    };
    std::string conf;
    std::vector<TestTrunk> trunks;
    int line = 1;
    std::vector<int> lines;
    for (const Case &c : cases) {
        TestTrunk trunk = trunk_of(c.name);
        // The tested key is the last line of the section, which the line count below depends on.
        trunk.extra = std::string(c.key) + " = " + c.value + "\n";
        trunks.push_back(trunk);
        // No line feed is added here: section() has to bring the blank line itself, which makes
        // nine lines with the extra key.
        conf += trunk.section();
        /* [name], type, provider, keycode, time-out, retries, retry wait, the key. */
        lines.push_back(line + 7);
        line += 9;
    }
    // Every trunk has a good document waiting, the refused ones too. What goes wrong can then come
    // from the section alone, and a request made by mistake would show up in fetches.
    serve(trunks);
    ASSERT_TRUE(start_with(conf, {.debug_level = 1}));

    const std::string shown = host.command(show_trunks);
    const std::string exported = host.command("pjsip export vantora primitives") +
                                 host.command("pjsip export vantora wizard");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        const TestTrunk &trunk = trunks[i];
        SCOPED_TRACE(c.name);
        if (!c.code) {
            EXPECT_EQ(fetch_line(shown, trunk.name), "fetched");
            EXPECT_EQ(object_field("endpoint", trunk.name, "context"), c.value);
            continue;
        }
        const std::string said = "Trunk '" + trunk.name + "' at line " + std::to_string(lines[i]) +
                                 " of vantora.conf: '" + c.key + "' holds a control character (" +
                                 c.code + ")";
        EXPECT_EQ(count_logged("ERROR", said), 1u);
        EXPECT_EQ(fetch_line(shown, trunk.name), "invalid section: '" + std::string(c.key) +
                                                     "' holds a control character (" + c.code +
                                                     ")");
        // A bad value in vantora.conf is found before any request is made, unlike a bad value in a
        // document, which can be seen only after the fetch.
        EXPECT_THAT(fetches(trunk.keycode), IsEmpty());
        EXPECT_EQ(objects_of(trunk.name), 0u);
        EXPECT_THAT(shown + exported, Not(HasSubstr(c.value)));
    }
}

/* --- the debug copy of a document ------------------------------------------------------------ */

TEST_F(ProvisionedTrust, DebugCopyOfADocumentMasksEveryMemberNamedLikeACredential)
{
    struct Case {
        const char *member; /*!< as Document::set takes it */
        const char *json;   /*!< its value */
        std::vector<std::string> secrets;
    };
    // The names vary in letter case, in nesting and in where the telling word stands, and the
    // values in JSON type. For an array or object, everything inside counts as secret, even the
    // number under "digits". A secret added here needs at least eight characters, or the loop at
    // the end checks nothing for it.
    const Case cases[] = {
        {"sip_info.sip_passwd", R"("Qz7Kw2Lp9Xv4Rt")", {"Qz7Kw2Lp9Xv4Rt"}},
        {"api_key", R"("Hn4Bq8Zc1Ms6Wd")", {"Hn4Bq8Zc1Ms6Wd"}},
        {"PIN", "735914862", {"735914862"}},
        {"oauth.refresh_token", R"("Vy2Gf7Jt5Nx3Ke")", {"Vy2Gf7Jt5Nx3Ke"}},
        {"account.UserPwd", R"("Lr9Dp3Wq6Sb1Zh")", {"Lr9Dp3Wq6Sb1Zh"}},
        {"SecretAnswer", R"("Tc5Mv8Xk2Fg7Yn")", {"Tc5Mv8Xk2Fg7Yn"}},
        {"passphrase", R"("Bw1Hs4Qj9Ld6Pu")", {"Bw1Hs4Qj9Ld6Pu"}},
        {"ApiKEYS",
         R"(["Gx6Rn2Vb8Kt3Mz", "Jd4Wy7Pc1Hq5Sf"])",
         {"Gx6Rn2Vb8Kt3Mz", "Jd4Wy7Pc1Hq5Sf"}},
        {"pin_code",
         R"({"value": "Zs3Kf9Nw5Bt2Xr", "digits": 48213957})",
         {"Zs3Kf9Nw5Bt2Xr", "48213957"}},
    };
    TestTrunk trunk = trunk_of("masked");
    // An ordinary member that must stay readable. Without it, a copy that masked everything would
    // pass too.
    trunk.change("comment", R"("shown-in-the-debug-copy")");
    for (const Case &c : cases) {
        trunk.change(c.member, c.json);
    }
    ASSERT_TRUE(start_with({trunk}, {.debug_level = 2}));
    // The added members must not keep the document from being accepted, and objects exist only if
    // it was used.
    ASSERT_GT(objects_of("masked"), 0u);

    std::vector<std::string> copies =
        host.log_lines_containing("masked: Received Vantora config: ");
    // The test has to stop here on any other count, since copies[0] is read below.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_THAT(copies[0], HasSubstr("shown-in-the-debug-copy")) << "the copy shows the rest";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        // The whole log is searched, not just the debug copy, so a secret written by some other
        // message fails as well.
        for (const std::string &secret : c.secrets) {
            /* Eight characters in a row would be too many; a mask shows the last four. */
            for (size_t start = 0; start + 8 <= secret.size(); ++start) {
                // A window of eight slides over the secret: the 14 characters of "Qz7Kw2Lp9Xv4Rt"
                // give seven pieces, "735914862" gives two and "48213957" one. Writing the bound
                // as start + 8 avoids a subtraction that could wrap.
                EXPECT_EQ(host.log_count(secret.substr(start, 8)), 0u)
                    << secret.substr(start, 8) << " in " << copies[0];
            }
        }
    }
}

/* --- unsupported codecs --------------------------------------------------------------------- */

TEST_F(ProvisionedTrust, UnsupportedCodecsAreWarnedOfOncePerFetchedDocument)
{
    // One supported codec comes first, so the trunk still gets its objects. The 10000 unknown ones
    // after it must lead to a single warning, which names X-0 and counts the other 9999.
    std::string many = R"(["G.711.U")";
    for (int i = 0; i < 10000; ++i) {
        many += ", \"X-" + std::to_string(i) + "\"";
    }
    many += "]";
    const std::vector<TestTrunk> trunks = {
        trunk_of("one_odd").change("codecs.codec", R"(["G.711.U", "OPUS"])"),
        trunk_of("many_odd").change("codecs.codec", many),
        trunk_of("all_known").change("codecs.codec", R"(["G.711.U", "G.729.A", "G.722"])"),
    };
    const std::string one = "Found unsupported codec 'OPUS' in Vantora config";
    const std::string more =
        "Found unsupported codec 'X-0' in Vantora config, and 9999 more, for 'many_odd'";
    // Documents and configuration are set up once, before the loop, so both load orders and all
    // reloads work from the same input.
    serve(trunks);
    write_trunks(trunks);
    struct Order {
        const char *name;
        pbxtest::LoadOrder order;
    };
    /* Loaded after res_pjsip, the module's load runs the passes; loaded before it, res_pjsip's
     * load runs one for each of its object types. */
    const Order orders[] = {{"res_pjsip first", pbxtest::LoadOrder::res_pjsip_first},
                            {"module first", pbxtest::LoadOrder::module_first}};
    for (const Order &o : orders) {
        SCOPED_TRACE(o.name);
        // Each order needs a fresh start of the host, and an empty log so that its counts begin at
        // zero.
        host.stop();
        host.clear_log();
        ASSERT_TRUE(start({.order = o.order}));
        ASSERT_GT(objects_of("many_odd"), 0u);
        EXPECT_EQ(count_logged("WARNING", one), 1u);
        EXPECT_EQ(count_logged("WARNING", more), 1u);
        // The total also covers "all_known", which must cause no warning, and would show a warning
        // in any other wording.
        EXPECT_EQ(host.log_count("unsupported codec"), 2u);

        /* res_pjsip's passes over its object types build from the same records. */
        ASSERT_EQ(host.reload("res_pjsip"), AST_MODULE_RELOAD_SUCCESS);
        // The count has not moved from 2, so building objects again from records already fetched
        // does not repeat the warnings.
        EXPECT_EQ(host.log_count("unsupported codec"), 2u);

        /* A module reload fetches the same documents again: new records, one warning each. */
        ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
        // Reloading res_pjsip once more after the module puts the new records through its passes
        // too, and that must not add to their one warning each.
        ASSERT_EQ(host.reload("res_pjsip"), AST_MODULE_RELOAD_SUCCESS);
        // The log was not cleared in between, so 2 is one warning from the start and one from the
        // module's reload. With two trunks to warn of, the total below is 4.
        EXPECT_EQ(count_logged("WARNING", one), 2u);
        EXPECT_EQ(count_logged("WARNING", more), 2u);
        EXPECT_EQ(host.log_count("unsupported codec"), 4u);
    }
}

} // namespace
