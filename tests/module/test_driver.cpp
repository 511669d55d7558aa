/*
 * The object-type load driver over several passes: first load, host reloads of an unchanged
 * file, module reloads after the file or a provider's document changed, trunks that leave the
 * file, and the hand-over of trunks to the SMS side.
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
#include "pbx/testing.h"
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using pbxtest::object_field;
using pbxtest::object_values;
using pbxtest::trunk_objects;

namespace
{

using pbxtest::trunk_section;

const char module_name[] = "res_pjsip_config_vantora";
const char *const object_types[] = {"auth", "aor", "endpoint", "identify", "registration"};

size_t objects_of(const std::string &trunk)
{
    size_t count = 0;
    for (const char *type : object_types) {
        count += trunk_objects(type, trunk).size();
    }
    return count;
}

/*! The sample document of \a provider with every \a from replaced by \a to. */
std::string document(const std::string &provider, const std::string &from = "",
                     const std::string &to = "")
{
    std::string text = pbxtest::SimulatorClient::sample(provider).document;
    for (size_t at = from.empty() ? std::string::npos : text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class DriverTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.available()) << "module tests run inside tools/sandbox";
        sim.reset();
        host.write_file("pjsip.conf", "");
    }

    void start(const std::string &conf, bool module_first = false)
    {
        host.write_file("vantora.conf", conf);
        pbxtest::HostOptions options;
        options.modules = {"res_pjsip", module_name};
        if (module_first) {
            options.modules = {module_name, "res_pjsip"};
        }
        options.debug_level = 3;
        ASSERT_TRUE(host.start(options));
    }

    /*! Rewrites vantora.conf (so that its modification time differs) and reloads the module. */
    void reload_with(const std::string &conf)
    {
        host.write_file("vantora.conf", conf + "; edited " + std::to_string(++edits_) + "\n");
        host.clear_log();
        ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    }

    std::string send_sms(const std::string &from)
    {
        return host.command("message send vantora:5550009999 " + from + " hello");
    }

    pbxtest::TestHost host;
    pbxtest::SimulatorClient sim;
    int edits_ = 0;
};

TEST_F(DriverTest, FirstLoadBuildsEveryTrunkInFileOrder)
{
    pbxtest::SampleTrunk north = pbxtest::SimulatorClient::sample("callharbor");
    pbxtest::SampleTrunk south = pbxtest::SimulatorClient::sample("nx");
    start(trunk_section("north", "callharbor", north.keycode) +
              trunk_section("south", "nx", south.keycode),
          true);

    for (const char *type : object_types) {
        SCOPED_TRACE(type);
        std::vector<std::string> lines = host.log_lines_containing(std::string(type) + "(s) for");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_THAT(lines[0], HasSubstr(": Load: " + std::string(type) + "(s) for wizard 'north'"));
        EXPECT_THAT(lines[1], HasSubstr(": Load: " + std::string(type) + "(s) for wizard 'south'"));
    }
    EXPECT_THAT(trunk_objects("registration", "south"),
                ElementsAre("south-reg-0", "south-reg-1", "south-reg-2", "south-reg-3",
                            "south-reg-4", "south-reg-5"));
    EXPECT_THAT(send_sms("5551230001"), HasSubstr("Message sent to"));
    EXPECT_THAT(send_sms("5559870002"), HasSubstr("Message sent to"));
    EXPECT_EQ(sim.journal({{"service", "sms"}}).size(), 2u);
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
}

TEST_F(DriverTest, HostReloadOfAnUnchangedFileDoesNothing)
{
    pbxtest::SampleTrunk sample = pbxtest::SimulatorClient::sample("callharbor");
    start(trunk_section("trunk1", "callharbor", sample.keycode));
    host.clear_log();
    sim.clear_journal();

    ASSERT_EQ(host.reload("res_pjsip"), AST_MODULE_RELOAD_SUCCESS);
    for (const char *type : object_types) {
        EXPECT_EQ(host.log_count(std::string("Config file 'vantora.conf' was unchanged for '") +
                                 type + "'."),
                  1u)
            << type;
    }
    EXPECT_EQ(host.log_count("(s) for wizard"), 0u);
    EXPECT_THAT(sim.journal(), IsEmpty());
    EXPECT_EQ(objects_of("trunk1"), 6u);
}

struct EditCase {
    const char *name;
    const char *provider;
    std::string before;          /*!< extra keys of the section at first */
    std::string after;           /*!< and after the edit */
    std::string document;        /*!< served at first (empty: the provider's sample) */
    std::string edited_document; /*!< served from the reload on (empty: unchanged) */
    bool rebuilt;
};

TEST_F(DriverTest, ModuleReloadRebuildsExactlyTheChangedTrunks)
{
    /* Numbers of its own, so that no other trunk of the test owns them first. */
    const std::string own_numbers = document("nx", "555987000", "555444000");
    std::string reordered = document("callharbor");
    reordered.replace(reordered.find("sip1.callharbor"), 4, "tmp#");
    reordered.replace(reordered.find("sip2.callharbor"), 4, "sip1");
    reordered.replace(reordered.find("tmp#"), 4, "sip2");
    const EditCase cases[] = {
        {"unchanged", "callharbor", "endpoint/context = x\n", "endpoint/context = x\n", "", "",
         false},
        {"unchanged_six", "nx", "", "", "", "", false},
        {"added_key", "callharbor", "", "endpoint/context = added\n", "", "", true},
        {"removed_key", "callharbor", "endpoint/context = gone\n", "", "", "", true},
        {"changed_key", "callharbor", "endpoint/context = one\n", "endpoint/context = two\n", "",
         "", true},
        {"reordered_gateways", "callharbor", "", "", "", reordered, true},
        {"rotated_password", "callharbor", "", "", "",
         document("callharbor", "Xq7rT2mK9pLwZ4", "Rotated-Pw-2"), true},
        {"sms_only_change", "nx", "", "", own_numbers,
         own_numbers.substr(0, 0) +
             document("nx", "555987000", "555444000")
                 .replace(own_numbers.find("Tb6wM1rJ9xUa"), 12, "Sms-Rotated-1"),
         false},
    };
    std::string before;
    std::string after;
    for (const EditCase &c : cases) {
        std::string keycode = std::string("edit-") + c.name;
        sim.put_document(c.provider, keycode,
                         c.document.empty() ? document(c.provider) : c.document);
        before += trunk_section(c.name, c.provider, keycode, c.before);
        after += trunk_section(c.name, c.provider, keycode, c.after);
    }
    start(before);
    for (const EditCase &c : cases) {
        if (!c.edited_document.empty()) {
            sim.put_document(c.provider, std::string("edit-") + c.name, c.edited_document);
        }
    }
    reload_with(after);

    for (const EditCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *type : object_types) {
            EXPECT_EQ(host.log_count(std::string(": Reload: ") + type + "(s) for wizard '" +
                                     c.name + "'"),
                      c.rebuilt ? 1u : 0u)
                << type;
        }
        EXPECT_EQ(objects_of(c.name), std::string(c.provider) == "nx" ? 10u : 6u);
    }
    EXPECT_EQ(object_field("endpoint", "added_key", "context"), "added");
    EXPECT_EQ(object_field("endpoint", "removed_key", "context"), "default");
    EXPECT_EQ(object_field("endpoint", "changed_key", "context"), "two");
    EXPECT_THAT(object_values("aor", "reordered_gateways", "contact"),
                ElementsAre("sip:sip2.callharbor.example", "sip:sip1.callharbor.example:5060"));
    EXPECT_EQ(object_field("auth", "rotated_password-oauth", "password"), "Rotated-Pw-2");

    /* The trunk whose section did not change was handed to the SMS side all the same. */
    EXPECT_THAT(send_sms("5554440001"), HasSubstr("Message sent to"));
    std::vector<pbxtest::JournalEntry> sent = sim.journal({{"service", "sms"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].auth_password, "Sms-Rotated-1");
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
}

TEST_F(DriverTest, RefetchedDocumentTakesEffectWithoutAnEditOfTheFile)
{
    pbxtest::SampleTrunk sample = pbxtest::SimulatorClient::sample("callharbor");
    start(trunk_section("trunk1", "callharbor", sample.keycode) +
          trunk_section("other", "nx", pbxtest::SimulatorClient::sample("nx").keycode));
    sim.put_document("callharbor", sample.keycode,
                     document("callharbor", "Xq7rT2mK9pLwZ4", "Rotated-Pw-3"));
    host.clear_log();

    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "password"), "Rotated-Pw-3");
    EXPECT_EQ(host.log_count("Reload: auth(s) for wizard 'trunk1'"), 1u);
    EXPECT_EQ(host.log_count("(s) for wizard 'other'"), 0u);

    host.clear_log();
    ASSERT_EQ(host.reload("res_pjsip"), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(host.log_count("Config file 'vantora.conf' was unchanged"), 5u)
        << "neither the file nor the records changed since";
}

TEST_F(DriverTest, ChangedKeycodeIsFetchedAgainAndRebuilt)
{
    sim.put_document("callharbor", "old-keycode", document("callharbor", "ch_trunk_4407", "old"));
    sim.put_document("callharbor", "new-keycode", document("callharbor", "ch_trunk_4407", "new"));
    start(trunk_section("trunk1", "callharbor", "old-keycode"));
    ASSERT_EQ(object_field("auth", "trunk1-oauth", "username"), "old");

    reload_with(trunk_section("trunk1", "callharbor", "new-keycode"));
    EXPECT_EQ(sim.journal({{"keycode", "new-keycode"}}).size(), 1u);
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "username"), "new");
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "@keycode"), "new-keycode");
    EXPECT_EQ(object_field("registration", "trunk1-reg-0", "client_uri"),
              "sip:new@sip1.callharbor.example");
}

TEST_F(DriverTest, RemovedTrunkLosesEveryObjectAndItsNumbers)
{
    pbxtest::SampleTrunk kept = pbxtest::SimulatorClient::sample("nx");
    pbxtest::SampleTrunk gone = pbxtest::SimulatorClient::sample("callharbor");
    start(trunk_section("kept", "nx", kept.keycode) +
          trunk_section("gone", "callharbor", gone.keycode));
    ASSERT_EQ(objects_of("gone"), 6u);

    reload_with(trunk_section("kept", "nx", kept.keycode));
    EXPECT_EQ(objects_of("gone"), 0u);
    EXPECT_EQ(objects_of("kept"), 10u);
    EXPECT_EQ(host.log_count("Delete on Reload: 2 registration(s) for wizard: gone"), 1u);
    EXPECT_EQ(host.log_count("Delete on Reload: 1 endpoint(s) for wizard: gone"), 1u);
    EXPECT_EQ(host.log_count("(s) for wizard 'kept'"), 0u) << "nothing changed for it";
    EXPECT_THAT(send_sms("5551230001"), HasSubstr("could not be sent"));
    EXPECT_THAT(send_sms("5559870001"), HasSubstr("Message sent to"));

    reload_with(trunk_section("kept", "nx", kept.keycode));
    EXPECT_EQ(host.log_count("Delete on"), 0u) << "its objects are gone already";
}

TEST_F(DriverTest, TrunkWithoutRecordIsBuiltOnceItsFetchSucceeds)
{
    pbxtest::SampleTrunk sample = pbxtest::SimulatorClient::sample("callharbor");
    pbxtest::FaultRule refuse;
    refuse.fault = "refuse";
    refuse.first = 1;
    sim.add_fault(refuse);
    start(trunk_section("late", "callharbor", sample.keycode, "config_retries = 0\n"));
    EXPECT_EQ(host.log_count("Vantora object 'late' is not valid"), 5u) << "once per type";
    EXPECT_EQ(objects_of("late"), 0u);

    reload_with(trunk_section("late", "callharbor", sample.keycode, "config_retries = 0\n"));
    EXPECT_EQ(objects_of("late"), 6u);
}

TEST_F(DriverTest, DroppingOneOfTwoSectionsOfTheSameNameKeepsTheTrunk)
{
    sim.put_document("callharbor", "first", document("callharbor", "ch_trunk_4407", "first"));
    sim.put_document("callharbor", "second", document("callharbor", "ch_trunk_4407", "second"));
    start(trunk_section("twice", "callharbor", "first") +
          trunk_section("twice", "callharbor", "second"));
    ASSERT_EQ(object_field("auth", "twice-oauth", "username"), "first");

    reload_with(trunk_section("twice", "callharbor", "second"));
    EXPECT_EQ(objects_of("twice"), 6u);
    EXPECT_EQ(object_field("auth", "twice-oauth", "username"), "second");
}

TEST_F(DriverTest, TranslationFailingMidPassStopsItAndLeavesTheRestForLater)
{
    pbxtest::SampleTrunk sample = pbxtest::SimulatorClient::sample("callharbor");
    auto conf = [&sample](const std::string &first, const std::string &second,
                          const std::string &third, const std::string &tail = "") {
        return trunk_section("a", "callharbor", sample.keycode,
                             "aor/max_contacts = " + first + "\n") +
               trunk_section("b", "callharbor", sample.keycode,
                             "aor/max_contacts = " + second + "\n") +
               trunk_section("c", "callharbor", sample.keycode,
                             "aor/max_contacts = " + third + "\n") +
               tail;
    };
    start(conf("1", "1", "1"));

    /* Only a failed allocation can make a translation fail once its trunk was fetched: fail
     * each allocation of an aor pass in turn until it is one of the second section's. Each try
     * starts from a clean pass that built every section, and changes every section. */
    bool failed_at_b = false;
    std::string clean;
    for (long k = 1; k < 5000 && !failed_at_b; ++k) {
        clean = std::to_string(2 * k);
        host.write_file("vantora.conf", conf(clean, clean, clean));
        ast_sorcery_reload_object(ast_sip_get_sorcery(), "aor");
        std::string next = std::to_string(2 * k + 1);
        host.write_file("vantora.conf", conf(next, next, next));
        host.clear_log();
        pbx_test_fail_allocation(k);
        ast_sorcery_reload_object(ast_sip_get_sorcery(), "aor");
        pbx_test_fail_allocation(0);
        failed_at_b = host.log_count(": Vantora config for 'b' failed") == 1;
    }
    ASSERT_TRUE(failed_at_b);
    std::string built = object_field("aor", "a", "max_contacts");
    EXPECT_EQ(host.log_count("Reload: aor(s) for wizard 'a'"), 1u);
    EXPECT_EQ(host.log_count("aor(s) for wizard 'c'"), 0u);
    EXPECT_EQ(host.log_count("Delete on"), 0u);
    EXPECT_EQ(object_field("aor", "c", "max_contacts"), clean) << "not reached";

    /* The next pass compares with the clean pass: the first section counts as new, the second
     * is as that pass left it, the third changed. */
    host.write_file("vantora.conf", conf(built, clean, built, "; touched\n"));
    host.clear_log();
    ast_sorcery_reload_object(ast_sip_get_sorcery(), "aor");
    EXPECT_EQ(host.log_count("Reload: aor(s) for wizard 'a'"), 1u);
    EXPECT_EQ(host.log_count("aor(s) for wizard 'b'"), 0u);
    EXPECT_EQ(host.log_count("Reload: aor(s) for wizard 'c'"), 1u);
    EXPECT_EQ(object_field("aor", "c", "max_contacts"), built);
    EXPECT_EQ(objects_of("b"), 6u);
}

TEST_F(DriverTest, ObjectsFromPjsipConfAreNeverTouched)
{
    host.write_file("pjsip.conf", "[trunk1]\ntype = endpoint\ncontext = static\n"
                                  "[static]\ntype = aor\nmax_contacts = 1\n");
    pbxtest::SampleTrunk sample = pbxtest::SimulatorClient::sample("callharbor");
    start(trunk_section("trunk1", "callharbor", sample.keycode));
    EXPECT_EQ(object_field("endpoint", "trunk1", "context"), "static")
        << "the file's object comes first";

    reload_with("");
    EXPECT_EQ(objects_of("trunk1"), 0u);
    EXPECT_EQ(object_field("endpoint", "trunk1", "context"), "static");
    EXPECT_EQ(object_field("aor", "static", "max_contacts"), "1");
}

} // namespace
