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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "simulator_client.h"
#include "test_host.h"

extern "C" {
#include "asterisk/cli.h"
}

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace
{

const char module_name[] = "res_pjsip_config_vantora";
const char wizard_export[] = "pjsip export vantora wizard";
const char primitives_export[] = "pjsip export vantora primitives";
const char show_trunks[] = "pjsip show vantora trunks";

/* Static objects of res_pjsip's own configuration: never part of an export. */
const char pjsip_conf[] = "[alice]\ntype = endpoint\ncontext = from-alice\n"
                          "[alice]\ntype = aor\nmax_contacts = 1\n"
                          "[alice-auth]\ntype = auth\nusername = alice\npassword = alice-pw\n";

/* The refused trunk's document: the provider answers, but not with a trunk. */
const char refused_keycode[] = "refusedkeycode000042";

struct Samples {
    pbxtest::SampleTrunk callharbor = pbxtest::SimulatorClient::sample("callharbor");
    pbxtest::SampleTrunk nx = pbxtest::SimulatorClient::sample("nx");
};

/*
 * Two provisioned trunks (one per provider), one whose keycode the provider does not know, one
 * whose document is refused, one without a provider, one with an unknown provider, one with a
 * number that is none.
 */
std::string trunks_conf(const Samples &samples)
{
    return "[north]\ntype = vantora\nprovider = callharbor\nkeycode = " +
           samples.callharbor.keycode +
           "\nconfig_retries = 0\ntransport =\nendpoint/context = from-north\n"
           "\n[south]\ntype = vantora\nprovider = nx\nkeycode = " +
           samples.nx.keycode +
           "\n"
           "\n[broken]\ntype = vantora\nprovider = callharbor\nkeycode = nosuchkeycode000111\n"
           "config_retries = 0\n"
           "\n[refused]\ntype = vantora\nprovider = callharbor\nkeycode = " +
           refused_keycode +
           "\nconfig_retries = 0\n"
           "\n[bare]\ntype = vantora\nkeycode = abc\n"
           "\n[odd]\ntype = vantora\nprovider = NX\nkeycode = abcdefabcdef1234\n"
           "\n[typo]\ntype = vantora\nprovider = nx\nkeycode = typokeycode00077\n"
           "config_retries = many\n";
}

/* What the wizard export prints for trunks_conf: the file keys but "keycode" and "type", then
 * the wizard variables the documents gave; sections without a record keep their file keys. */
std::string expected_wizard_export(const Samples &samples)
{
    return "\n[north]\ntype = wizard\nprovider = callharbor\nconfig_retries = 0\n"
           "endpoint/context = from-north\n"
           "sends_auth = yes\naccepts_auth = no\nsends_registrations = yes\n"
           "accepts_registrations = no\nsends_line_with_registrations = no\n"
           "aor/qualify_frequency = 60\nendpoint/send_rpid = yes\nendpoint/trust_id_inbound = yes\n"
           "endpoint/allow = !all,ulaw,g729\nendpoint/dtmf_mode = rfc4733\n"
           "outbound_auth/username = ch_trunk_4407\noutbound_auth/password = Xq7rT2mK9pLwZ4\n"
           "outbound_auth/@keycode = " +
           samples.callharbor.keycode +
           "\nremote_hosts = sip1.callharbor.example\n"
           "remote_hosts = sip2.callharbor.example:5060\n"
           "registration/line = yes\nregistration/endpoint = north\n"
           "\n[south]\ntype = wizard\nprovider = nx\n"
           "sends_auth = yes\naccepts_auth = no\nsends_registrations = yes\n"
           "accepts_registrations = no\nsends_line_with_registrations = no\n"
           "aor/qualify_frequency = 60\nendpoint/send_rpid = yes\nendpoint/trust_id_inbound = yes\n"
           "endpoint/allow = !all,ulaw,g722\nendpoint/dtmf_mode = rfc4733\n"
           "outbound_auth/username = nx_trunk_8812\noutbound_auth/password = Nv3pH8sY2cQe\n"
           "outbound_auth/@keycode = " +
           samples.nx.keycode +
           "\nremote_hosts = gw1.nx.example\nremote_hosts = gw2.nx.example:5060\n"
           "client_uri_pattern = sip:${USERNAME}@sip.nx.example\nendpoint/send_pai = yes\n"
           "remote_hosts = gw3.nx.example\nremote_hosts = gw4.nx.example:5060\n"
           "remote_hosts = gw5.nx.example\nremote_hosts = gw6.nx.example:5060\n"
           "registration/line = yes\nregistration/endpoint = south\n"
           "\n[broken]\ntype = wizard\nprovider = callharbor\nconfig_retries = 0\n"
           "\n[refused]\ntype = wizard\nprovider = callharbor\nconfig_retries = 0\n"
           "\n[bare]\ntype = wizard\n"
           "\n[odd]\ntype = wizard\nprovider = NX\n"
           "\n[typo]\ntype = wizard\nprovider = nx\nconfig_retries = many\n";
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool file_exists(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

mode_t file_mode(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

/* "[id]" and "type = T" of every section of an export, in order. */
std::vector<std::string> section_heads(const std::string &text)
{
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
    size_t at = text.find("\n" + head + "\n");
    if (at == std::string::npos) {
        return std::string();
    }
    at = text.find('\n', text.find('\n', at + 1) + 1) + 1;
    size_t end = text.find("\n\n", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

/* The header lines a file export starts with, for every creation time in [from, to]. */
std::vector<std::string> possible_headers(const std::string &path, const char *generator,
                                          time_t from, time_t to)
{
    std::vector<std::string> headers;
    for (time_t t = from; t <= to; ++t) {
        char date[64];
        ctime_r(&t, date);
        headers.push_back(
            ";!\n;! Automatically generated configuration file\n;! Filename: " + path +
            "\n;! Generator: " + generator + "\n;! Creation Date: " + date + ";!\n");
    }
    return headers;
}

class ExportTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.available()) << "module tests run inside tools/sandbox";
        sim.reset();
        sim.put_document("callharbor", refused_keycode, "{\"query_status\": \"FAILED\"}");
        host.write_file("pjsip.conf", pjsip_conf);
    }

    struct StartOptions {
        bool module_first = false; /*!< the module before res_pjsip */
        bool with_res_pjsip = true;
    };

    void start(const std::string &conf, const StartOptions &how)
    {
        host.write_file("vantora.conf", conf);
        pbxtest::HostOptions options;
        if (!how.with_res_pjsip) {
            options.modules = {module_name};
        } else if (how.module_first) {
            options.modules = {module_name, "res_pjsip"};
        } else {
            options.modules = {"res_pjsip", module_name};
        }
        ASSERT_TRUE(host.start(options));
    }
    void start(const std::string &conf)
    {
        start(conf, StartOptions());
    }

    std::string run(const std::string &line, int *result = nullptr)
    {
        return host.command(line, result);
    }

    std::string path(const std::string &name) const
    {
        return host.config_dir() + "/" + name;
    }

    Samples samples;
    pbxtest::TestHost host;
    pbxtest::SimulatorClient sim;
};

TEST_F(ExportTest, WizardExportWritesEveryTrunkSectionAsAWizard)
{
    start(trunks_conf(samples));
    int result = -1;
    std::string exported = run(wizard_export, &result);
    EXPECT_EQ(result, RESULT_SUCCESS);
    EXPECT_EQ(exported, expected_wizard_export(samples));
    /* "to" without a file name is still the console. */
    EXPECT_EQ(run(std::string(wizard_export) + " to"), exported);
    EXPECT_EQ(host.log_count("Unable to write"), 0u);
}

struct PrimitivesCase {
    const char *name;
    bool module_first;
    std::vector<std::string> type_order; /*!< the order the module recorded the types in */
};

void PrintTo(const PrimitivesCase &c, std::ostream *out)
{
    *out << c.name;
}

class PrimitivesExportTest : public ExportTest, public ::testing::WithParamInterface<PrimitivesCase>
{
};

TEST_P(PrimitivesExportTest, WritesTheModulesObjectsInRegistryOrder)
{
    StartOptions how;
    how.module_first = GetParam().module_first;
    start(trunks_conf(samples), how);

    std::vector<std::string> expected;
    for (const std::string &type : GetParam().type_order) {
        std::vector<std::string> ids = {"north", "south"};
        if (type == "registration") {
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
    EXPECT_THAT(section_heads(exported), ElementsAreArray(expected));

    /* The store holds pjsip.conf's objects too; the export leaves them out. */
    EXPECT_THAT(run("pjsip show objects endpoint"), HasSubstr("[alice]"));
    EXPECT_THAT(exported, Not(HasSubstr("alice")));
    /* Fields with empty values are left out, the others of the same object written. */
    EXPECT_THAT(exported, Not(HasSubstr(" = \n")));
    std::string endpoint = section_body(exported, "[north]\ntype = endpoint");
    EXPECT_THAT(endpoint, HasSubstr("context = from-north\n"));
    EXPECT_THAT(endpoint, HasSubstr("outbound_auth = north-oauth\n"));
    EXPECT_THAT(endpoint, HasSubstr("@vantora = north\n"));
    EXPECT_THAT(endpoint, Not(HasSubstr("transport")));
    EXPECT_THAT(section_body(exported, "[north-oauth]\ntype = auth"),
                HasSubstr("username = ch_trunk_4407\npassword = Xq7rT2mK9pLwZ4\n"));
    EXPECT_THAT(section_body(exported, "[north]\ntype = aor"),
                HasSubstr("contact = sip:sip1.callharbor.example,"
                          "sip:sip2.callharbor.example:5060\n"));
    /* "to" without a file name is still the console. */
    EXPECT_EQ(run(std::string(primitives_export) + " to"), exported);
}

INSTANTIATE_TEST_SUITE_P(
    StartOrders, PrimitivesExportTest,
    ::testing::Values(PrimitivesCase{"ModuleAfterResPjsip",
                                     false,
                                     {"registration", "endpoint", "aor", "auth", "identify"}},
                      PrimitivesCase{"ModuleBeforeResPjsip",
                                     true,
                                     {"auth", "aor", "endpoint", "identify", "registration"}}),
    [](const ::testing::TestParamInfo<PrimitivesCase> &info) { return info.param.name; });

struct FileCase {
    const char *name;
    const char *command;
    const char *generator;
};

const FileCase file_cases[] = {
    {"primitives", primitives_export, "'pjsip export vantora primitives'"},
    {"wizard", wizard_export, "'pjsip export config_wizard primitives'"},
};

TEST_F(ExportTest, ExportToFileWritesTheHeaderThenTheConsoleTextOwnerOnly)
{
    start(trunks_conf(samples));
    for (const FileCase &c : file_cases) {
        SCOPED_TRACE(c.name);
        std::string file = path(std::string(c.name) + ".conf");
        std::string console = run(c.command);
        ASSERT_THAT(console, Not(IsEmpty()));

        time_t before = time(nullptr);
        int result = -1;
        /* Words after the file name are ignored. */
        std::string printed = run(std::string(c.command) + " to " + file + " extra words", &result);
        time_t after = time(nullptr);
        EXPECT_EQ(result, RESULT_SUCCESS);
        EXPECT_EQ(printed, "Wrote configuration to " + file + "\n");

        std::string written = read_file(file);
        bool matched = false;
        for (const std::string &header : possible_headers(file, c.generator, before, after)) {
            matched = matched || written == header + console;
        }
        EXPECT_TRUE(matched) << written;
        EXPECT_EQ(file_mode(file), 0600u);
    }
}

TEST_F(ExportTest, ExportIntoAnExistingFileEmptiesItAndKeepsItsMode)
{
    start(trunks_conf(samples));
    for (const FileCase &c : file_cases) {
        SCOPED_TRACE(c.name);
        std::string file = path(std::string(c.name) + "-existing.conf");
        host.write_file(std::string(c.name) + "-existing.conf",
                        std::string(100000, 'x') + "\n[stale]\ntype = endpoint\n");
        ASSERT_EQ(chmod(file.c_str(), 0640), 0);

        int result = -1;
        run(std::string(c.command) + " to " + file, &result);
        EXPECT_EQ(result, RESULT_SUCCESS);
        std::string written = read_file(file);
        EXPECT_THAT(written, StartsWith(";!\n"));
        EXPECT_THAT(written, Not(HasSubstr("xxx")));
        EXPECT_THAT(written, Not(HasSubstr("[stale]")));
        EXPECT_EQ(file_mode(file), 0640u);
    }
}

struct FailureCase {
    const char *name;
    const char *command;
    std::string file;
    const char *error_text;
    bool leaves_no_file;
};

TEST_F(ExportTest, ExportThatCannotWriteItsFileFailsWithTheSystemsReason)
{
    start(trunks_conf(samples));
    std::string missing = path("no-such-directory/export.conf");
    const FailureCase cases[] = {
        {"primitives, missing directory", primitives_export, missing, "No such file or directory",
         true},
        {"wizard, missing directory", wizard_export, missing, "No such file or directory", true},
        {"primitives, full disk", primitives_export, "/dev/full", "No space left on device", false},
        {"wizard, full disk", wizard_export, "/dev/full", "No space left on device", false},
        {"wizard, a directory", wizard_export, host.config_dir(), "Is a directory", false},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        host.clear_log();
        int result = -1;
        std::string printed = run(std::string(c.command) + " to " + c.file, &result);
        EXPECT_EQ(result, RESULT_FAILURE);
        EXPECT_THAT(printed, Not(HasSubstr("Wrote configuration")));
        std::string error = "Unable to write " + c.file + " (" + c.error_text + ")";
        EXPECT_EQ(host.log_count("ERROR["), 1u);
        EXPECT_EQ(host.log_count(error), 1u) << error;
        if (c.leaves_no_file) {
            EXPECT_FALSE(file_exists(c.file));
        }
    }
}

TEST_F(ExportTest, WithoutResPjsipThereIsNothingToExport)
{
    StartOptions how;
    how.with_res_pjsip = false;
    start(trunks_conf(samples), how);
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
    EXPECT_THAT(possible_headers(file, "'pjsip export vantora primitives'", before, after),
                testing::Contains(read_file(file)));

    std::string never = path("never.conf");
    EXPECT_THAT(run(std::string(wizard_export) + " to " + never, &result), Not(HasSubstr("Wrote")));
    EXPECT_EQ(result, RESULT_FAILURE);
    EXPECT_EQ(host.log_count("ERROR["), 1u);
    EXPECT_EQ(host.log_count("Unable to find any Vantora endpoints"), 1u);
    EXPECT_FALSE(file_exists(never));

    /* Trunks are listed; no object type is served yet. */
    EXPECT_THAT(run(show_trunks), HasSubstr("Trunk: north\n  Provider: callharbor\n"
                                            "  Keycode:  ****c2e7\n  Fetch:    fetched\n"
                                            "  Objects:  registration -, endpoint -, aor -, "
                                            "auth -, identify -\n"));

    ASSERT_EQ(host.unload(module_name), 0);
    for (const char *command : {primitives_export, wizard_export, show_trunks}) {
        EXPECT_THAT(run(command), HasSubstr("No such command")) << command;
    }
}

TEST_F(ExportTest, WizardExportBeforeTheFirstEndpointPassWritesNoSection)
{
    StartOptions how;
    how.with_res_pjsip = false;
    start(trunks_conf(samples), how);
    /* res_pjsip arrives while vantora.conf is gone: every type is mapped, none is loaded. */
    host.remove_file("vantora.conf");
    ASSERT_EQ(host.load("res_pjsip"), 0);

    int result = -1;
    EXPECT_EQ(run(wizard_export, &result), "");
    EXPECT_EQ(result, RESULT_SUCCESS);
    std::string file = path("wizard.conf");
    time_t before = time(nullptr);
    run(std::string(wizard_export) + " to " + file, &result);
    time_t after = time(nullptr);
    EXPECT_EQ(result, RESULT_SUCCESS);
    EXPECT_THAT(possible_headers(file, "'pjsip export config_wizard primitives'", before, after),
                testing::Contains(read_file(file)));
    host.unload("res_pjsip");
}

std::string listing(const std::string &name, const std::string &provider,
                    const std::string &keycode, const std::string &fetch,
                    const std::string &objects, const std::string &dids)
{
    return "Trunk: " + name + "\n  Provider: " + provider + "\n  Keycode:  " + keycode +
           "\n  Fetch:    " + fetch + "\n  Objects:  " + objects + "\n  DIDs:     " + dids + "\n";
}

const char no_objects[] = "registration 0, endpoint 0, aor 0, auth 0, identify 0";

TEST_F(ExportTest, ShowTrunksListsEachSectionWithItsOutcomeAndNoSecret)
{
    start(trunks_conf(samples));
    int result = -1;
    std::string shown = run(show_trunks, &result);
    EXPECT_EQ(result, RESULT_SUCCESS);
    EXPECT_EQ(
        shown,
        listing("north", "callharbor", "****c2e7", "fetched",
                "registration 2, endpoint 1, aor 1, auth 1, identify 1", "5551230001, 5551230002") +
            "\n" +
            listing("south", "nx", "****e3f0", "fetched",
                    "registration 6, endpoint 1, aor 1, auth 1, identify 1",
                    "5559870001, 5559870002") +
            "\n" + listing("broken", "callharbor", "****0111", "fetch failed", no_objects, "none") +
            "\n" +
            listing("refused", "callharbor", "****0042", "document refused", no_objects, "none") +
            "\n" + listing("bare", "-", "****", "missing provider", no_objects, "none") + "\n" +
            listing("odd", "NX", "****1234", "unknown provider 'NX'", no_objects, "none") + "\n" +
            listing("typo", "nx", "****0077", "invalid config_retries", no_objects, "none") +
            "\nTrunks: 7\n");

    for (const std::string &secret :
         {samples.callharbor.keycode, samples.nx.keycode, std::string("nosuchkeycode000111"),
          std::string(refused_keycode), std::string("abcdefabcdef1234"),
          std::string("typokeycode00077"), std::string("Xq7rT2mK9pLwZ4"),
          std::string("Sm5Kd8Qw2EzR"), std::string("Nv3pH8sY2cQe"), std::string("Tb6wM1rJ9xUa")}) {
        EXPECT_THAT(shown, Not(HasSubstr(secret))) << secret;
    }
    EXPECT_EQ(run(std::string(show_trunks) + " now", &result).find("Usage: pjsip show vantora"),
              0u);
    EXPECT_EQ(result, RESULT_SHOWUSAGE);
}

TEST_F(ExportTest, ShowTrunksFollowsTheLastTrunkFilePass)
{
    start(trunks_conf(samples));
    /* North's provider stops answering; odd leaves the file; then the file goes missing. */
    pbxtest::FaultRule refuse;
    refuse.fault = "refuse";
    refuse.keycode = samples.callharbor.keycode;
    sim.add_fault(refuse);
    std::string conf = trunks_conf(samples);
    host.write_file("vantora.conf", conf.substr(0, conf.find("\n[odd]")) + "\n");
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);

    std::string shown = run(show_trunks);
    /* The document kept from the load stands in for the failed fetch. */
    std::string north =
        listing("north", "callharbor", "****c2e7", "cached (fetched at ",
                "registration 2, endpoint 1, aor 1, auth 1, identify 1", "5551230001, 5551230002");
    size_t time_at = north.find("(fetched at ") + strlen("(fetched at ");
    EXPECT_THAT(shown, HasSubstr(north.substr(0, time_at)));
    EXPECT_THAT(shown, HasSubstr(")\n" + north.substr(north.find("  Objects:"))));
    EXPECT_THAT(shown, Not(HasSubstr("Trunk: odd")));
    EXPECT_THAT(shown, HasSubstr("\nTrunks: 5\n"));

    host.remove_file("vantora.conf");
    EXPECT_NE(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(run(show_trunks), shown);

    host.write_file("vantora.conf", "[general]\nverbose = no\n");
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(run(show_trunks), "No Vantora trunks in vantora.conf\n");
}

TEST_F(ExportTest, ConcurrentWizardExportSeesWholeConfigurationsWhileReloading)
{
    auto conf = [&](const char *context) {
        return "[north]\ntype = vantora\nprovider = callharbor\nkeycode = " +
               samples.callharbor.keycode + "\nconfig_retries = 0\nendpoint/context = " + context +
               "\n";
    };
    const std::string conf_a = conf("ctx-a");
    const std::string conf_b = conf("ctx-b");
    start(conf_a);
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
    do {
        std::string exported = run(wizard_export);
        if (exported != export_a && exported != export_b) {
            torn.push_back(exported);
        }
        std::string shown = run(show_trunks);
        if (shown.find("Trunk: north\n") != 0 || shown.find("Fetch:    fetched\n") == shown.npos) {
            torn.push_back(shown);
        }
        ++exports;
    } while (reloading);
    reloader.join();

    EXPECT_EQ(failed_reloads, 0);
    EXPECT_GT(exports, 0);
    EXPECT_THAT(torn, IsEmpty());
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

} // namespace
