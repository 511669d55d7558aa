/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The export commands and the trunk listing, driven through the whole module: trunks in
 * vantora.conf provisioned by the simulator, objects of res_pjsip's own pjsip.conf beside them,
 * and the console output, the files written and the log lines asserted on.
 */
#include "asterisk.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "module_test.h"

extern "C" {
#include "asterisk/cli.h"
}

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using pbxtest::LoadOrder;
using pbxtest::module_name;

using pbxtest::times_shown;

namespace
{

// Tests append " to FILE" to the two export lines below, or a bare " to" that still prints on the
// console.
const char wizard_export[] = "pjsip export vantora wizard";
const char primitives_export[] = "pjsip export vantora primitives";
const char show_trunks[] = "pjsip show vantora trunks";

/* The refused trunk's keycode (export/vantora.conf): the provider answers, but not with a trunk. */
const char refused_keycode[] = "refusedkeycode000042";

// Binary mode keeps each byte as written, so comparisons are exact. A file that cannot be opened
// reads as an empty string, with no error raised here.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// stat() follows links, so this tells whether the name leads to something that exists.
bool file_exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits. A failed stat()
// gives 0, which matches none of the modes the tests expect.
mode_t file_mode(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

/* "[id]" and "type = T" of every section of an export, in order. */
std::vector<std::string> section_heads(const std::string &text)
{
    // A line starting with '[' waits in pending until the next line completes it: "[north]"
    // followed by "type = aor" becomes "[north] type = aor". The second line is taken whatever it
    // says, so a section that lacks its type line shows up as a mismatch.
    std::vector<std::string> heads;
    std::istringstream lines(text);
    std::string line;
    std::string pending;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.front() == '[') {
            pending = line;
        } else if (!pending.empty()) {
            heads.push_back(pending + " " + line);
            pending.clear();
        }
    }
    return heads;
}

/* One section of an export (its lines after "type = ..."), or empty when it is absent. */
std::string section_body(const std::string &text, const std::string &head)
{
    // The leading line feed anchors the head to the start of a line, so the section must have at
    // least one line feed before it.
    size_t at = text.find("\n" + head + "\n");
    if (at == std::string::npos) {
        return std::string();
    }
    // at stands on the line feed before "[id]". The inner find reaches the end of the "[id]" line,
    // the outer one the end of the "type" line, and the last + 1 steps onto the first field.
    at = text.find('\n', text.find('\n', at + 1) + 1) + 1;
    size_t end = text.find("\n\n", at);
    // A blank line ends the section. The + 1 keeps the line feed of the last field, so "name =
    // value\n" can be matched for that field too; the last section of the text runs to its end.
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

/* The header lines a file export starts with, for every creation time in [from, to]. */
std::vector<std::string> possible_headers(const std::string &path, const char *generator,
                                          time_t from, time_t to)
{
    // The export reads the clock itself, somewhere between the caller's two readings, so one
    // header is built per second of that range. With from = 100 and to = 101 there are two
    // candidates.
    std::vector<std::string> headers;
    for (time_t t = from; t <= to; ++t) {
        char date[64];
        // ctime_r() ends its text with a line feed of its own, which is why ";!" follows the date
        // below without another one.
        ctime_r(&t, date);
        headers.push_back(
            ";!\n;! Automatically generated configuration file\n;! Filename: " + path +
            "\n;! Generator: " + generator + "\n;! Creation Date: " + date + ";!\n");
    }
    return headers;
}

/*
 * Seven trunks (export/vantora.conf): two provisioned, one per provider, one whose keycode the
 * provider does not know, one whose document is refused, one without a provider, one with an
 * unknown provider, one with a number that is none; static objects of res_pjsip's own
 * pjsip.conf beside them.
 */
class ExportTest : public pbxtest::ModuleTest
{
  protected:
    // The base class sets up sim and host, so it has to run first; the macro stops here if it
    // fails. The module itself is not loaded yet: each test does that through start(), after the
    // document and pjsip.conf are in place.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ModuleTest::SetUp());
        sim.put_document("callharbor", refused_keycode,
                         pbxtest::data_file("documents/refused.json"));
        host.write_file("pjsip.conf", pbxtest::data_file("export/pjsip.conf"));
    }

    // Loads the module with all seven trunks. The ASSERT macros need a function returning void, so
    // failure is reported through gtest and not by a return value.
    void start(LoadOrder order = LoadOrder::res_pjsip_first)
    {
        ASSERT_TRUE(start_with(trunks_conf, {.order = order}));
    }

    // result may be left out when only the printed text matters.
    std::string run(const std::string &line, int *result = nullptr)
    {
        return host.command(line, result);
    }

    std::string path(const std::string &name) const
    {
        return host.config_dir() + "/" + name;
    }

    // The same samples serve as the source of the keycodes and passwords that the listing must not
    // show.
    const pbxtest::TestTrunk north = pbxtest::sample_trunk("north", "callharbor");
    const pbxtest::TestTrunk south = pbxtest::sample_trunk("south", "nx");
    // Kept as text so that a test can cut sections off it and write the rest back as a changed
    // trunk file.
    const std::string trunks_conf = pbxtest::data_file("export/vantora.conf");
};

TEST_F(ExportTest, WizardExportWritesEveryTrunkSectionAsAWizard)
{
    start();
    // -1 is none of the CLI's result codes, so a command that leaves result untouched cannot pass
    // for a success. The other tests start from -1 for the same reason.
    int result = -1;
    std::string exported = run(wizard_export, &result);
    EXPECT_EQ(result, RESULT_SUCCESS);
    /* The file keys but "keycode" and "type", then the wizard variables the documents gave;
     * sections without a record keep their file keys. */
    EXPECT_EQ(exported, pbxtest::data_file("export/wizard-export.txt"));
    /* "to" without a file name is still the console. */
    EXPECT_EQ(run(std::string(wizard_export) + " to"), exported);
    EXPECT_EQ(host.log_count("Unable to write"), 0u);
}

// One start order and the type order that follows from it. The order of sections in the primitives
// export depends on whether res_pjsip or the module is loaded first.
struct PrimitivesCase {
    const char *name;
    LoadOrder order;
    std::vector<std::string> type_order; /*!< the order the module recorded the types in */
};

// gtest finds this overload by argument lookup and prints the case's name in failure messages in
// place of its raw bytes.
void PrintTo(const PrimitivesCase &c, std::ostream *out)
{
    *out << c.name;
}

// Gives the ExportTest fixture a parameter, so that the one test body runs once for each start
// order.
class PrimitivesExportTest : public ExportTest, public ::testing::WithParamInterface<PrimitivesCase>
{
};

TEST_P(PrimitivesExportTest, WritesTheModulesObjectsInRegistryOrder)
{
    start(GetParam().order);

    // Builds the full list of heads: types in registry order, and inside each type the trunks in
    // file order. For "auth" that adds "[north-oauth] type = auth", then "[south-oauth] type =
    // auth".
    std::vector<std::string> expected;
    for (const std::string &type : GetParam().type_order) {
        // Endpoints and aors carry the bare trunk name; the three other types replace this list
        // with suffixed ids.
        std::vector<std::string> ids = {"north", "south"};
        if (type == "registration") {
            // Registrations are numbered from 0 within a trunk: two for north and six for south,
            // the same counts the trunk listing shows.
            ids = {"north-reg-0", "north-reg-1", "south-reg-0", "south-reg-1",
                   "south-reg-2", "south-reg-3", "south-reg-4", "south-reg-5"};
        } else if (type == "auth") {
            ids = {"north-oauth", "south-oauth"};
        } else if (type == "identify") {
            ids = {"north-identify", "south-identify"};
        }
        for (const std::string &id : ids) {
            expected.push_back("[" + id + "] type = " + type);
        }
    }
    int result = -1;
    std::string exported = run(primitives_export, &result);
    EXPECT_EQ(result, RESULT_SUCCESS);
    // The match is exact in order and length, so an extra section, a missing one or a swapped pair
    // fails it.
    EXPECT_THAT(section_heads(exported), ElementsAreArray(expected));

    /* The store holds pjsip.conf's objects too; the export leaves them out. */
    EXPECT_THAT(run("pjsip show objects endpoint"), HasSubstr("[alice]"));
    EXPECT_THAT(exported, Not(HasSubstr("alice")));
    /* Fields with empty values are left out, the others of the same object written. */
    EXPECT_THAT(exported, Not(HasSubstr(" = \n")));
    // The type is part of the head because "[north]" occurs twice, once as an endpoint and once as
    // an aor.
    std::string endpoint = section_body(exported, "[north]\ntype = endpoint");
    EXPECT_THAT(endpoint, HasSubstr("context = from-north\n"));
    EXPECT_THAT(endpoint, HasSubstr("outbound_auth = north-oauth\n"));
    EXPECT_THAT(endpoint, HasSubstr("@vantora = north\n"));
    EXPECT_THAT(endpoint, Not(HasSubstr("transport")));
    // Both fields sit in one substring, so their order and the lack of anything between them are
    // checked as well.
    EXPECT_THAT(section_body(exported, "[north-oauth]\ntype = auth"),
                HasSubstr("username = ch_trunk_4407\npassword = Xq7rT2mK9pLwZ4\n"));
    EXPECT_THAT(section_body(exported, "[north]\ntype = aor"),
                HasSubstr("contact = sip:sip1.callharbor.example,"
                          "sip:sip2.callharbor.example:5060\n"));
    /* "to" without a file name is still the console. */
    EXPECT_EQ(run(std::string(primitives_export) + " to"), exported);
}

// The lambda turns the case name into the test name's suffix, for which gtest accepts letters,
// digits and underscores. The two lists hold the same five types and differ in order alone.
INSTANTIATE_TEST_SUITE_P(
    StartOrders, PrimitivesExportTest,
    ::testing::Values(
        PrimitivesCase{.name = "ModuleAfterResPjsip",
                       .order = LoadOrder::res_pjsip_first,
                       .type_order = {"registration", "endpoint", "aor", "auth", "identify"}},
        PrimitivesCase{.name = "ModuleBeforeResPjsip",
                       .order = LoadOrder::module_first,
                       .type_order = {"auth", "aor", "endpoint", "identify", "registration"}}),
    [](const ::testing::TestParamInfo<PrimitivesCase> &info) { return info.param.name; });

// The generator is the quoted text expected in the file's header. It is stored beside the command
// because the wizard's header does not repeat the command typed.
struct FileCase {
    const char *name;
    const char *command;
    const char *generator;
};

// The name doubles as the stem of the file exported to, so it must be usable as a file name.
const FileCase file_cases[] = {
    {.name = "primitives",
     .command = primitives_export,
     .generator = "'pjsip export vantora primitives'"},
    {.name = "wizard",
     .command = wizard_export,
     .generator = "'pjsip export config_wizard primitives'"},
};

TEST_F(ExportTest, ExportToFileWritesTheHeaderThenTheConsoleTextOwnerOnly)
{
    start();
    for (const FileCase &c : file_cases) {
        SCOPED_TRACE(c.name);
        std::string file = path(std::string(c.name) + ".conf");
        // The console text is taken first as the reference: the file must hold exactly one header
        // followed by these bytes.
        std::string console = run(c.command);
        ASSERT_THAT(console, Not(IsEmpty()));

        // This reading and the one after the command bracket the creation date, so a second
        // ticking over during the export does not fail the test.
        time_t before = time(nullptr);
        int result = -1;
        /* Words after the file name are ignored. */
        std::string printed = run(std::string(c.command) + " to " + file + " extra words", &result);
        time_t after = time(nullptr);
        EXPECT_EQ(result, RESULT_SUCCESS);
        EXPECT_EQ(printed, "Wrote configuration to " + file + "\n");

        std::string written = read_file(file);
        bool matched = false;
        // One matching second is enough. The comparison covers the whole file, so anything before
        // the header or after the sections fails it.
        for (const std::string &header : possible_headers(file, c.generator, before, after)) {
            matched = matched || written == header + console;
        }
        EXPECT_TRUE(matched) << written;
        EXPECT_EQ(file_mode(file), 0600u);
    }
}

TEST_F(ExportTest, ExportIntoAnExistingFileEmptiesItAndKeepsItsMode)
{
    start();
    for (const FileCase &c : file_cases) {
        SCOPED_TRACE(c.name);
        std::string file = path(std::string(c.name) + "-existing.conf");
        // A long filler with a stale section at its very end: leftovers from the old contents
        // would show as "xxx" or "[stale]", whether the export overwrote part of the file or
        // appended to it.
        host.write_file(std::string(c.name) + "-existing.conf",
                        std::string(100000, 'x') + "\n[stale]\ntype = endpoint\n");
        // 0700 differs from the 0600 a new export gets, so a kept mode can be told from a fresh
        // one. It grants nothing to group or others, which the export would refuse.
        ASSERT_EQ(chmod(file.c_str(), 0700), 0);

        int result = -1;
        run(std::string(c.command) + " to " + file, &result);
        EXPECT_EQ(result, RESULT_SUCCESS);
        std::string written = read_file(file);
        // The header at the very start shows that nothing of the old contents precedes the new.
        EXPECT_THAT(written, StartsWith(";!\n"));
        EXPECT_THAT(written, Not(HasSubstr("xxx")));
        EXPECT_THAT(written, Not(HasSubstr("[stale]")));
        EXPECT_EQ(file_mode(file), 0700u);
    }
}

// One destination that cannot be written. The error text is the part in parentheses of the log
// line, and leaves_no_file is set where the path did not exist beforehand and must still not exist
// afterwards.
struct FailureCase {
    const char *name;
    const char *command;
    std::string file;
    const char *error_text;
    bool leaves_no_file = false;
};

TEST_F(ExportTest, ExportThatCannotWriteItsFileFailsWithTheSystemsReason)
{
    start();
    // The parent directory is absent, so creating the file fails. The /dev/full cases differ: the
    // device can be opened and fails on writing, yet the expected reason is its type, so it must
    // be turned down before that.
    std::string missing = path("no-such-directory/export.conf");
    const FailureCase cases[] = {
        {.name = "primitives, missing directory",
         .command = primitives_export,
         .file = missing,
         .error_text = "No such file or directory",
         .leaves_no_file = true},
        {.name = "wizard, missing directory",
         .command = wizard_export,
         .file = missing,
         .error_text = "No such file or directory",
         .leaves_no_file = true},
        {.name = "primitives, a device",
         .command = primitives_export,
         .file = "/dev/full",
         .error_text = "it is not a regular file"},
        {.name = "wizard, a device",
         .command = wizard_export,
         .file = "/dev/full",
         .error_text = "it is not a regular file"},
        {.name = "wizard, a directory",
         .command = wizard_export,
         .file = host.config_dir(),
         .error_text = "Is a directory"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The counts below are per case, so the lines of the case before have to go.
        host.clear_log();
        int result = -1;
        std::string printed = run(std::string(c.command) + " to " + c.file, &result);
        EXPECT_EQ(result, RESULT_FAILURE);
        EXPECT_THAT(printed, Not(HasSubstr("Wrote configuration")));
        std::string error = "Unable to write " + c.file + " (" + c.error_text + ")";
        // Exactly one error in total, and the next check shows it is the expected one: a second,
        // vaguer message for the same failure would be caught here.
        EXPECT_EQ(host.log_count("ERROR["), 1u);
        EXPECT_EQ(host.log_count(error), 1u) << error;
        if (c.leaves_no_file) {
            EXPECT_FALSE(file_exists(c.file));
        }
    }
}

TEST_F(ExportTest, WithoutResPjsipThereIsNothingToExport)
{
    // With the module alone no object type is served, so the two exports part ways: primitives
    // succeeds with no text, while wizard fails for want of endpoints.
    start(LoadOrder::module_alone);
    host.clear_log();

    int result = -1;
    EXPECT_EQ(run(primitives_export, &result), "");
    EXPECT_EQ(result, RESULT_SUCCESS);
    std::string file = path("empty.conf");
    time_t before = time(nullptr);
    EXPECT_EQ(run(std::string(primitives_export) + " to " + file, &result),
              "Wrote configuration to " + file + "\n");
    time_t after = time(nullptr);
    EXPECT_EQ(result, RESULT_SUCCESS);
    // The console text was empty, so the file must equal a bare header, with nothing after it.
    EXPECT_THAT(possible_headers(file, "'pjsip export vantora primitives'", before, after),
                testing::Contains(read_file(file)));

    std::string never = path("never.conf");
    EXPECT_THAT(run(std::string(wizard_export) + " to " + never, &result), Not(HasSubstr("Wrote")));
    EXPECT_EQ(result, RESULT_FAILURE);
    EXPECT_EQ(host.log_count("ERROR["), 1u);
    EXPECT_EQ(host.log_count("Unable to find any Vantora endpoints"), 1u);
    // The failing wizard export must not leave even an empty file or a lone header behind.
    EXPECT_FALSE(file_exists(never));

    /* Trunks are listed; no object type is served yet. */
    EXPECT_THAT(times_shown(run(show_trunks)),
                HasSubstr("Trunk: north\n  Provider: callharbor\n"
                          "  Keycode:  ****c2e7\n  Fetch:    fetched\n  When:     <time>\n"
                          "  Objects:  registration -, endpoint -, aor -, "
                          "auth -, identify -\n"));

    // Unloading has to take the commands away too. The CLI then answers by itself that it does not
    // know them, for the exports and the listing alike.
    ASSERT_EQ(host.unload(module_name), 0);
    for (const char *command : {primitives_export, wizard_export, show_trunks}) {
        EXPECT_THAT(run(command), HasSubstr("No such command")) << command;
    }
}

TEST_F(ExportTest, WizardExportBeforeTheFirstEndpointPassWritesNoSection)
{
    start(LoadOrder::module_alone);
    /* res_pjsip arrives while vantora.conf is gone: every type is mapped, none is loaded. */
    host.remove_file("vantora.conf");
    ASSERT_EQ(load_res_pjsip(), 0);

    int result = -1;
    // Unlike the run without res_pjsip, the endpoint type is mapped here, so an empty export
    // counts as a success and writes a header to the file.
    EXPECT_EQ(run(wizard_export, &result), "");
    EXPECT_EQ(result, RESULT_SUCCESS);
    std::string file = path("wizard.conf");
    time_t before = time(nullptr);
    run(std::string(wizard_export) + " to " + file, &result);
    time_t after = time(nullptr);
    EXPECT_EQ(result, RESULT_SUCCESS);
    EXPECT_THAT(possible_headers(file, "'pjsip export config_wizard primitives'", before, after),
                testing::Contains(read_file(file)));
    // The test loaded res_pjsip by hand, apart from start(), and takes it out again itself.
    unload_res_pjsip();
}

// Builds one block of the listing as it looks after times_shown(), which puts "<time>" where a
// time stood. Sections that were not fetched pass "never" for when.
std::string listing(const std::string &name, const std::string &provider,
                    const std::string &keycode, const std::string &fetch,
                    const std::string &objects, const std::string &dids,
                    const std::string &when = "<time>")
{
    return "Trunk: " + name + "\n  Provider: " + provider + "\n  Keycode:  " + keycode +
           "\n  Fetch:    " + fetch + "\n  When:     " + when + "\n  Objects:  " + objects +
           "\n  DIDs:     " + dids + "\n";
}

// An object count of 0 is distinct from the "-" shown while the type is not served at all.
const char no_objects[] = "registration 0, endpoint 0, aor 0, auth 0, identify 0";

TEST_F(ExportTest, ShowTrunksListsEachSectionWithItsOutcomeAndNoSecret)
{
    start();
    int result = -1;
    std::string shown = run(show_trunks, &result);
    EXPECT_EQ(result, RESULT_SUCCESS);
    // Blocks follow the order of the trunk file with a blank line between them. A keycode shows
    // its last four characters, so refusedkeycode000042 becomes ****0042; the "bare" section shows
    // the stars alone.
    EXPECT_EQ(
        times_shown(shown),
        listing("north", "callharbor", "****c2e7", "fetched",
                "registration 2, endpoint 1, aor 1, auth 1, identify 1", "5551230001, 5551230002") +
            "\n" +
            listing("south", "nx", "****e3f0", "fetched",
                    "registration 6, endpoint 1, aor 1, auth 1, identify 1",
                    "5559870001, 5559870002") +
            "\n" +
            listing("broken", "callharbor", "****0111",
                    "refused by the provider: HTTP 404 from provision.callharbor.example",
                    no_objects, "none") +
            "\n" +
            listing("refused", "callharbor", "****0042", "refused by the provider: FAILED",
                    no_objects, "none") +
            "\n" +
            listing("bare", "-", "****", "invalid section: no provider", no_objects, "none",
                    "never") +
            "\n" +
            listing("odd", "NX", "****1234",
                    "invalid section: unknown provider 'NX' (expected 'callharbor' or 'nx')",
                    no_objects, "none", "never") +
            "\n" +
            listing("typo", "nx", "****0077",
                    "invalid section: invalid config_retries 'many' (expected a whole number of "
                    "retries)",
                    no_objects, "none", "never") +
            "\nTrunks: 7\n");

    // Searches the raw output, before times are replaced, for each full keycode and password,
    // including those of sections that were refused or invalid.
    for (const std::string &secret :
         {north.keycode, south.keycode, std::string("nosuchkeycode000111"),
          std::string(refused_keycode), std::string("abcdefabcdef1234"),
          std::string("typokeycode00077"), north.sip_password, north.sms_password,
          south.sip_password, south.sms_password}) {
        EXPECT_THAT(shown, Not(HasSubstr(secret))) << secret;
    }
    // A find() result of 0 means that the output begins with the usage text: a word too many is a
    // usage error and not ignored, unlike the words after an export's file name.
    EXPECT_EQ(run(std::string(show_trunks) + " now", &result).find("Usage: pjsip show vantora"),
              0u);
    EXPECT_EQ(result, RESULT_SHOWUSAGE);
}

TEST_F(ExportTest, ShowTrunksFollowsTheLastTrunkFilePass)
{
    start();
    /* North's provider stops answering; odd leaves the file; then the file goes missing. */
    sim.add_fault({.fault = "refuse", .keycode = north.keycode});
    // Cutting at "[odd]" drops everything from there on, so "typo", which follows it, goes as
    // well. Seven trunks less two gives the 5 expected below.
    host.write_file("vantora.conf", trunks_conf.substr(0, trunks_conf.find("\n[odd]")) + "\n");
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);

    std::string shown = run(show_trunks);
    /* The document kept from the load stands in for the failed fetch. */
    std::string north = times_shown(shown.substr(0, shown.find("\n\n") + 1));
    EXPECT_THAT(north, StartsWith("Trunk: north\n  Provider: callharbor\n  Keycode:  ****c2e7\n"
                                  "  Fetch:    cached (fetched at <time>)\n"
                                  "  When:     <time>; document in use fetched <time>\n"
                                  "  Objects:  registration 2, endpoint 1, aor 1, auth 1, "
                                  "identify 1\n  DIDs:     5551230001, 5551230002\n"
                                  "  Note:     its last fetch failed (fetch failed: "));
    EXPECT_THAT(shown, Not(HasSubstr("Trunk: odd")));
    EXPECT_THAT(shown, HasSubstr("\nTrunks: 5\n"));

    host.remove_file("vantora.conf");
    EXPECT_NE(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    // Compared raw, times included: a pass that could not read the file must leave the listing as
    // the previous pass made it.
    EXPECT_EQ(run(show_trunks), shown);

    // A readable file without trunks is a successful pass, so it empties the listing, where the
    // missing file above did not.
    host.write_file("vantora.conf", "[general]\nverbose = no\n");
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(run(show_trunks), "No Vantora trunks in vantora.conf\n");
}

TEST_F(ExportTest, ConcurrentWizardExportSeesWholeConfigurationsWhileReloading)
{
    // Two versions of the same trunk that differ in one value, so that each export can be traced
    // to the version it came from. No retries are configured.
    auto conf = [&](const char *context) {
        pbxtest::TestTrunk trunk = north;
        trunk.retries = 0;
        trunk.extra = std::string("endpoint/context = ") + context + "\n";
        return trunk.section();
    };
    const std::string conf_a = conf("ctx-a");
    const std::string conf_b = conf("ctx-b");
    ASSERT_TRUE(start_with(conf_a));
    // Both reference texts are taken while nothing reloads. The two assertions below make sure
    // they really differ, or the comparison in the loop would prove nothing.
    const std::string export_a = run(wizard_export);
    host.write_file("vantora.conf", conf_b);
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    const std::string export_b = run(wizard_export);
    ASSERT_THAT(export_a, HasSubstr("endpoint/context = ctx-a\n"));
    ASSERT_THAT(export_b, HasSubstr("endpoint/context = ctx-b\n"));

    /* Module reloads fetch the trunk again and translate every section anew; res_pjsip reloads
     * with the records in hand take an unchanged section's translation over from the kept file
     * (the comment makes the file change without changing the section). */
    std::atomic<bool> reloading{true};
    std::atomic<int> failed_reloads{0};
    std::thread reloader([&] {
        for (int i = 0; i < 200; ++i) {
            // Even passes reload the module, odd ones res_pjsip. The version changes every second
            // pass: 0 and 1 write conf_a, 2 and 3 conf_b, 4 and 5 conf_a again. So a new version
            // first meets a module reload, then a res_pjsip reload with its section unchanged.
            const char *target = i % 2 ? "res_pjsip" : module_name;
            host.write_file("vantora.conf",
                            (i / 2 % 2 ? conf_b : conf_a) + "; pass " + std::to_string(i) + "\n");
            if (host.reload(target) != AST_MODULE_RELOAD_SUCCESS) {
                ++failed_reloads;
            }
        }
        reloading = false;
    });
    std::vector<std::string> torn;
    int exports = 0;
    // The body runs before the flag is tested, so at least one export is made even if the reloader
    // has already finished.
    do {
        std::string exported = run(wizard_export);
        // An export must equal one of the two versions in full; a mix of both, or an empty text,
        // is kept for the failure message.
        if (exported != export_a && exported != export_b) {
            torn.push_back(exported);
        }
        std::string shown = run(show_trunks);
        // The listing must begin with north and show a plain fetch, at whatever point of a reload
        // it is asked for.
        if (shown.find("Trunk: north\n") != 0 || shown.find("Fetch:    fetched\n") == shown.npos) {
            torn.push_back(shown);
        }
        ++exports;
    } while (reloading);
    // The thread refers to locals of this test, so it has to end before they go out of scope.
    reloader.join();

    EXPECT_EQ(failed_reloads, 0);
    EXPECT_GT(exports, 0);
    EXPECT_THAT(torn, IsEmpty());
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

} // namespace
