/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The object-type load driver over several passes: first load, host reloads of an unchanged
 * file, module reloads after the file or a provider's document changed, trunks that leave the
 * file, and the hand-over of trunks to the SMS side.
 */
#include "asterisk.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_queries.h"
#include "module_test.h"

extern "C" {
#include "asterisk/astobj2.h"
#include "pbx/host.h"
// The header uses delete as an identifier, which C++ reserves as a keyword. The rename spans just
// this include and is undone right after it, so later C++ code keeps the real keyword.
#define delete delete_
#include "asterisk/sorcery.h"
#undef delete
#include "pbx/testing.h"
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using pbxtest::Document;
using pbxtest::module_name;
using pbxtest::object_field;
using pbxtest::object_types;
using pbxtest::object_values;
using pbxtest::sample_trunk;
using pbxtest::TestTrunk;
using pbxtest::trunk_objects;

namespace
{

/*! Trunk \a name of \a provider on \a keycode; \a keys are further lines of its section. */
TestTrunk trunk(const std::string &name, const std::string &provider, const std::string &keycode,
                const std::string &keys = "")
{
    // The empty default of keys yields a section with nothing beyond name, provider and keycode.
    return TestTrunk{.name = name, .provider = provider, .keycode = keycode, .extra = keys};
}

/*! A callharbor sample document whose SIP user is \a user. */
Document callharbor_document(const std::string &user)
{
    // Two documents made here differ in the user alone, so the username of a trunk's auth object
    // tells which document it was built from.
    return Document::sample("callharbor").set_string("sip_info.sip_username", user);
}

// Fixture of the driver tests. Most of them judge a pass by the log lines it wrote and by the
// objects left in the store, so what is in the log when a pass starts matters as much as the pass
// itself.
class DriverTest : public pbxtest::ModuleTest
{
  protected:
    /*! The build and deletion lines are written at this level. */
    static pbxtest::StartOptions
    at_level_3(pbxtest::LoadOrder order = pbxtest::LoadOrder::res_pjsip_first)
    {
        return {.order = order, .debug_level = 3};
    }

    /*! Clears the log, then reload_with(\a conf). */
    void reload_afresh(const std::string &conf)
    {
        // Clearing comes first so that later counts cover this pass alone. The lines of the first
        // load would otherwise be counted with it.
        host.clear_log();
        reload_with(conf);
    }

    std::string send_sms(const std::string &from)
    {
        // The destination is fixed and the sender varies: the From number decides which trunk
        // carries the message. The returned command output tells success ("Message sent to") from
        // failure ("could not be sent").
        return host.command("message send vantora:5550009999 " + from + " hello");
    }
};

TEST_F(DriverTest, FirstLoadBuildsEveryTrunkInFileOrder)
{
    // This test starts the module before res_pjsip, the reverse of the default order of
    // at_level_3().
    ASSERT_TRUE(start_with(
        pbxtest::vantora_conf({sample_trunk("north", "callharbor"), sample_trunk("south", "nx")}),
        at_level_3(pbxtest::LoadOrder::module_first)));

    for (const std::string &type : object_types()) {
        SCOPED_TRACE(type);
        // The filter takes the lines of one type for any trunk, so a size of two also rules out a
        // trunk being built twice in the pass. The two index checks below then fix the order:
        // north stands first in the file.
        std::vector<std::string> lines = host.log_lines_containing(type + "(s) for");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_THAT(lines[0], HasSubstr(": Load: " + type + "(s) for wizard 'north'"));
        EXPECT_THAT(lines[1], HasSubstr(": Load: " + type + "(s) for wizard 'south'"));
    }
    // The nx sample leads to six registrations, numbered from 0 without gaps.
    EXPECT_THAT(trunk_objects("registration", "south"),
                ElementsAre("south-reg-0", "south-reg-1", "south-reg-2", "south-reg-3",
                            "south-reg-4", "south-reg-5"));
    // One sender from each trunk: the first number belongs to north, the second to south. Both
    // trunks must therefore be known to the SMS side after the first load.
    EXPECT_THAT(send_sms("5551230001"), HasSubstr("Message sent to"));
    EXPECT_THAT(send_sms("5559870002"), HasSubstr("Message sent to"));
    // The service filter keeps document fetches out of the count.
    EXPECT_EQ(sim.journal({{"service", "sms"}}).size(), 2u);
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
}

TEST_F(DriverTest, HostReloadOfAnUnchangedFileDoesNothing)
{
    ASSERT_TRUE(start_with(sample_trunk("trunk1", "callharbor").section(), at_level_3()));
    host.clear_log();
    // The start itself fetched the document, so the journal must be emptied for the check below to
    // speak of the reload.
    sim.clear_journal();

    ASSERT_EQ(host.reload("res_pjsip"), AST_MODULE_RELOAD_SUCCESS);
    for (const std::string &type : object_types()) {
        EXPECT_EQ(host.log_count("Config file 'vantora.conf' was unchanged for '" + type + "'."),
                  1u)
            << type;
    }
    // This text is common to the build lines (wizard 'x') and the deletion lines (wizard: x), so a
    // count of zero excludes both.
    EXPECT_EQ(host.log_count("(s) for wizard"), 0u);
    EXPECT_THAT(sim.journal(), IsEmpty());
    // Six objects make a callharbor trunk: two registrations and one each of endpoint, aor, auth
    // and identify. An nx trunk has six registrations and so ten objects.
    EXPECT_EQ(objects_of("trunk1"), 6u);
}

// One trunk of the test below, with its state before and after a single reload. A case changes its
// section, its document or neither.
struct EditCase {
    const char *name;
    const char *provider = "callharbor";
    std::string before;                      /*!< extra keys of the section at first */
    std::string after;                       /*!< and after the edit */
    std::optional<Document> document;        /*!< served at first (unset: the provider's sample) */
    std::optional<Document> edited_document; /*!< served from the reload on (unset: unchanged) */
    // True expects one Reload line for each object type, false expects none for any type.
    bool rebuilt = false;
};

TEST_F(DriverTest, ModuleReloadRebuildsExactlyTheChangedTrunks)
{
    /* Numbers of its own, so that no other trunk of the test owns them first. */
    const Document own_numbers = Document::sample("nx").set(
        "dids", R"([{"number": "5554440001"}, {"number": "5554440002"}])");
    // All cases share one file and one reload, so each changed trunk also shows that its change
    // does not spill over to the unchanged ones beside it.
    const EditCase cases[] = {
        {.name = "unchanged",
         .before = "endpoint/context = x\n",
         .after = "endpoint/context = x\n"},
        {.name = "unchanged_six", .provider = "nx"},
        {.name = "added_key", .after = "endpoint/context = added\n", .rebuilt = true},
        {.name = "removed_key", .before = "endpoint/context = gone\n", .rebuilt = true},
        {.name = "changed_key",
         .before = "endpoint/context = one\n",
         .after = "endpoint/context = two\n",
         .rebuilt = true},
        {.name = "reordered_gateways",
         .edited_document = Document::sample("callharbor")
                                .set_string("gateways.1", "sip2.callharbor.example")
                                .set_string("gateways.2", "sip1.callharbor.example:5060"),
         .rebuilt = true},
        {.name = "rotated_password",
         .edited_document =
             Document::sample("callharbor").set_string("sip_info.sip_password", "Rotated-Pw-2"),
         .rebuilt = true},
        {.name = "sms_only_change",
         .provider = "nx",
         .document = own_numbers,
         .edited_document =
             Document(own_numbers).set_string("sms_info.sms_api_password", "Sms-Rotated-1")},
    };
    std::string before;
    std::string after;
    for (const EditCase &c : cases) {
        // A keycode for each case lets one document be replaced without touching another trunk's.
        // It is the same before and after the edit, so it does not count as a change itself.
        std::string keycode = std::string("edit-") + c.name;
        sim.put_document(c.provider, keycode,
                         c.document ? c.document->text() : Document::sample(c.provider).text());
        before += trunk(c.name, c.provider, keycode, c.before).section();
        after += trunk(c.name, c.provider, keycode, c.after).section();
    }
    ASSERT_TRUE(start_with(before, at_level_3()));
    // The new documents are put in place between the start, which has to see the old ones, and the
    // reload.
    for (const EditCase &c : cases) {
        if (c.edited_document) {
            sim.put_document(c.provider, std::string("edit-") + c.name, c.edited_document->text());
        }
    }
    reload_afresh(after);

    for (const EditCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &type : object_types()) {
            // The closing quote is part of the text searched for: without it the lines of
            // 'unchanged_six' would count for 'unchanged' too.
            EXPECT_EQ(host.log_count(": Reload: " + type + "(s) for wizard '" + c.name + "'"),
                      c.rebuilt ? 1u : 0u)
                << type;
        }
        EXPECT_EQ(objects_of(c.name), std::string(c.provider) == "nx" ? 10u : 6u);
    }
    EXPECT_EQ(object_field("endpoint", "added_key", "context"), "added");
    // A key taken out of the section falls back to the default value, so a rebuild must not carry
    // old fields over into the new object.
    EXPECT_EQ(object_field("endpoint", "removed_key", "context"), "default");
    EXPECT_EQ(object_field("endpoint", "changed_key", "context"), "two");
    // The same two hosts are served in the other order. The contacts must follow that order, which
    // is why swapping gateways counts as a change.
    EXPECT_THAT(object_values("aor", "reordered_gateways", "contact"),
                ElementsAre("sip:sip2.callharbor.example", "sip:sip1.callharbor.example:5060"));
    EXPECT_EQ(object_field("auth", "rotated_password-oauth", "password"), "Rotated-Pw-2");

    /* The trunk whose section did not change was handed to the SMS side all the same. */
    EXPECT_THAT(send_sms("5554440001"), HasSubstr("Message sent to"));
    // The journal was not cleared, but this is the first message the test sends, so one entry is
    // expected.
    std::vector<pbxtest::JournalEntry> sent = sim.journal({{"service", "sms"}});
    ASSERT_EQ(sent.size(), 1u);
    // No object of this trunk was rebuilt, yet the request carries the new password. Skipping a
    // rebuild must not skip passing on the new record.
    EXPECT_EQ(sent[0].auth_password, "Sms-Rotated-1");
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
}

TEST_F(DriverTest, RefetchedDocumentTakesEffectWithoutAnEditOfTheFile)
{
    const TestTrunk trunk1 = sample_trunk("trunk1", "callharbor");
    ASSERT_TRUE(
        start_with(pbxtest::vantora_conf({trunk1, sample_trunk("other", "nx")}), at_level_3()));
    // Only the served document changes here; vantora.conf is not written again. A rebuild can
    // therefore come from nothing but the fetched data.
    sim.put_document(
        "callharbor", trunk1.keycode,
        Document::sample("callharbor").set_string("sip_info.sip_password", "Rotated-Pw-3").text());
    host.clear_log();

    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "password"), "Rotated-Pw-3");
    EXPECT_EQ(host.log_count("Reload: auth(s) for wizard 'trunk1'"), 1u);
    // The other trunk's document stayed the same, so a module reload must leave it out for every
    // type.
    EXPECT_EQ(host.log_count("(s) for wizard 'other'"), 0u);

    host.clear_log();
    ASSERT_EQ(host.reload("res_pjsip"), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_EQ(host.log_count("Config file 'vantora.conf' was unchanged"), 5u)
        << "neither the file nor the records changed since";
}

TEST_F(DriverTest, ChangedKeycodeIsFetchedAgainAndRebuilt)
{
    sim.put_document("callharbor", "old-keycode", callharbor_document("old").text());
    sim.put_document("callharbor", "new-keycode", callharbor_document("new").text());
    ASSERT_TRUE(start_with(trunk("trunk1", "callharbor", "old-keycode").section(), at_level_3()));
    // Confirms the starting state, so that "new" further down proves a change.
    ASSERT_EQ(object_field("auth", "trunk1-oauth", "username"), "old");

    reload_afresh(trunk("trunk1", "callharbor", "new-keycode").section());
    // The journal still holds everything since the start, so the new keycode was asked for exactly
    // once in the whole test.
    EXPECT_EQ(sim.journal({{"keycode", "new-keycode"}}).size(), 1u);
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "username"), "new");
    EXPECT_EQ(object_field("auth", "trunk1-oauth", "@keycode"), "new-keycode");
    // The user also goes into the registration's URI, so a rebuild of the auth object alone would
    // not be enough.
    EXPECT_EQ(object_field("registration", "trunk1-reg-0", "client_uri"),
              "sip:new@sip1.callharbor.example");
}

TEST_F(DriverTest, RemovedTrunkLosesEveryObjectAndItsNumbers)
{
    const TestTrunk kept = sample_trunk("kept", "nx");
    ASSERT_TRUE(start_with(pbxtest::vantora_conf({kept, sample_trunk("gone", "callharbor")}),
                           at_level_3()));
    // Without this check the zero after the reload would also pass for a trunk that was never
    // built.
    ASSERT_EQ(objects_of("gone"), 6u);

    reload_afresh(kept.section());
    EXPECT_EQ(objects_of("gone"), 0u);
    EXPECT_EQ(objects_of("kept"), 10u);
    // Deletions are logged once per type with the number of objects: the two registrations share
    // one line.
    EXPECT_EQ(host.log_count("Delete on Reload: 2 registration(s) for wizard: gone"), 1u);
    EXPECT_EQ(host.log_count("Delete on Reload: 1 endpoint(s) for wizard: gone"), 1u);
    EXPECT_EQ(host.log_count("(s) for wizard 'kept'"), 0u) << "nothing changed for it";
    // The number belonged to the removed trunk. It must leave the SMS side together with the
    // objects, while a number of the kept trunk goes on working.
    EXPECT_THAT(send_sms("5551230001"), HasSubstr("could not be sent"));
    EXPECT_THAT(send_sms("5559870001"), HasSubstr("Message sent to"));

    reload_afresh(kept.section());
    EXPECT_EQ(host.log_count("Delete on"), 0u) << "its objects are gone already";
}

TEST_F(DriverTest, TrunkWithoutRecordIsBuiltOnceItsFetchSucceeds)
{
    TestTrunk late = sample_trunk("late", "callharbor");
    // With no retries, the single refused request is enough to leave the trunk without a record.
    late.retries = 0;
    sim.add_fault({.fault = "refuse", .first = 1});
    ASSERT_TRUE(start_with(late.section(), at_level_3()));
    EXPECT_EQ(host.log_count("Vantora object 'late' is not valid"), 5u) << "once per type";
    EXPECT_EQ(objects_of("late"), 0u);

    // The section is the same text as at the start. The trunk must be built all the same, because
    // what changed is that its record now exists.
    reload_afresh(late.section());
    EXPECT_EQ(objects_of("late"), 6u);
}

TEST_F(DriverTest, DroppingOneOfTwoSectionsOfTheSameNameKeepsTheTrunk)
{
    sim.put_document("callharbor", "first", callharbor_document("first").text());
    sim.put_document("callharbor", "second", callharbor_document("second").text());
    // Two sections share a name but not a keycode. The first one in the file supplies the objects,
    // as the username check shows.
    ASSERT_TRUE(start_with(trunk("twice", "callharbor", "first").section() +
                               trunk("twice", "callharbor", "second").section(),
                           at_level_3()));
    ASSERT_EQ(object_field("auth", "twice-oauth", "username"), "first");

    // The section that built the objects goes, but its name is still in the file. The objects must
    // be taken over by the remaining section instead of being deleted as those of a trunk that
    // left.
    reload_afresh(trunk("twice", "callharbor", "second").section());
    EXPECT_EQ(objects_of("twice"), 6u);
    EXPECT_EQ(object_field("auth", "twice-oauth", "username"), "second");
}

TEST_F(DriverTest, TranslationFailingMidPassStopsItAndLeavesTheRestForLater)
{
    // All three trunks share one keycode and so one document; their sections differ in name and
    // max_contacts, which makes that value the sole thing to compare between passes.
    const std::string keycode = sample_trunk("a", "callharbor").keycode;
    auto conf = [&keycode](const std::string &first, const std::string &second,
                           const std::string &third, const std::string &tail = "") {
        return trunk("a", "callharbor", keycode, "aor/max_contacts = " + first + "\n").section() +
               trunk("b", "callharbor", keycode, "aor/max_contacts = " + second + "\n").section() +
               trunk("c", "callharbor", keycode, "aor/max_contacts = " + third + "\n").section() +
               tail;
    };
    ASSERT_TRUE(start_with(conf("1", "1", "1"), at_level_3()));

    /* Only a failed allocation can make a translation fail once its trunk was fetched: fail
     * each allocation of an aor pass in turn until it is one of the second section's. Each try
     * starts from a clean pass that built every section, and changes every section. */
    bool failed_at_b = false;
    // Declared outside the loop because the checks after it need the value of the last clean pass.
    std::string clean;
    for (long k = 1; k < 5000 && !failed_at_b; ++k) {
        // Each try uses two values no other pass had: k = 1 gives 2 and 3, k = 2 gives 4 and 5.
        // The first value already differs from the initial "1", so both passes of a try change
        // every section.
        clean = std::to_string(2 * k);
        host.write_file("vantora.conf", conf(clean, clean, clean));
        ast_sorcery_reload_object(ast_sip_get_sorcery(), "aor");
        std::string next = std::to_string(2 * k + 1);
        host.write_file("vantora.conf", conf(next, next, next));
        // Clears the lines of the clean pass, so the counts after the loop belong to the failing
        // pass alone.
        host.clear_log();
        // Armed directly before the pass and disarmed directly after it, so that the k-th
        // allocation falls inside the pass and the test's own calls are not hit.
        pbx_test_fail_allocation(k);
        ast_sorcery_reload_object(ast_sip_get_sorcery(), "aor");
        pbx_test_fail_allocation(0);
        failed_at_b = host.log_count(": Vantora config for 'b' failed") == 1;
    }
    ASSERT_TRUE(failed_at_b);
    // Reads back what the failing pass gave the first trunk, since the loop's own variable for it
    // is out of scope here.
    std::string built = object_field("aor", "a", "max_contacts");
    EXPECT_EQ(host.log_count("Reload: aor(s) for wizard 'a'"), 1u);
    EXPECT_EQ(host.log_count("aor(s) for wizard 'c'"), 0u);
    // The pass ended before it had seen all sections. Trunks it did not reach must not be mistaken
    // for trunks that left the file.
    EXPECT_EQ(host.log_count("Delete on"), 0u);
    EXPECT_EQ(object_field("aor", "c", "max_contacts"), clean) << "not reached";

    /* The next pass compares with the clean pass: the first section counts as new, the second
     * is as that pass left it, the third changed. */
    host.write_file("vantora.conf", conf(built, clean, built, "; touched\n"));
    // Suppose the failure came at k = 40. Then the clean value is 80, 'a' already holds 81, and
    // 'b' and 'c' hold 80. The file now says 81, 80, 81. Against the clean pass 'a' and 'c' differ
    // and are built, 'a' for a second time, while 'b' matches and is left alone.
    host.clear_log();
    ast_sorcery_reload_object(ast_sip_get_sorcery(), "aor");
    EXPECT_EQ(host.log_count("Reload: aor(s) for wizard 'a'"), 1u);
    EXPECT_EQ(host.log_count("aor(s) for wizard 'b'"), 0u);
    EXPECT_EQ(host.log_count("Reload: aor(s) for wizard 'c'"), 1u);
    EXPECT_EQ(object_field("aor", "c", "max_contacts"), built);
    // The failed translation must not cost the trunk the aor it had before.
    EXPECT_EQ(objects_of("b"), 6u);
}

TEST_F(DriverTest, ObjectsFromPjsipConfAreNeverTouched)
{
    host.write_file("pjsip.conf", "[trunk1]\ntype = endpoint\ncontext = static\n"
                                  "[static]\ntype = aor\nmax_contacts = 1\n");
    // Both files define an endpoint named trunk1, so two objects of that name exist and a lookup
    // has to choose one.
    ASSERT_TRUE(start_with(sample_trunk("trunk1", "callharbor").section(), at_level_3()));
    EXPECT_EQ(object_field("endpoint", "trunk1", "context"), "static")
        << "the file's object comes first";

    reload_afresh("");
    // The file is now empty and the module's own objects are gone, while the two objects of
    // pjsip.conf that are checked next remain.
    EXPECT_EQ(objects_of("trunk1"), 0u);
    EXPECT_EQ(object_field("endpoint", "trunk1", "context"), "static");
    EXPECT_EQ(object_field("aor", "static", "max_contacts"), "1");
}

/*
 * A trunk named like a pattern of the store's field search, or as the start of another trunk's
 * name, has exactly its own objects: when they are built, when its registrations shrink, in the
 * listing, the view and the export, and when it leaves the file.
 */
TEST_F(DriverTest, TrunkNamedLikeAPatternOrAnotherTrunksPrefixFindsOnlyItsOwnObjects)
{
    std::vector<TestTrunk> trunks = {
        pbxtest::make_trunk("/.*/", "callharbor", "names-pattern-0123456789", {"5551110001"}),
        pbxtest::make_trunk("s1", "nx", "names-s1-0123456789", {"5551110011"}),
        pbxtest::make_trunk("s10", "nx", "names-s10-0123456789", {"5551110101"}),
    };
    ASSERT_TRUE(start_with(trunks, at_level_3()));
    auto own = [](const pbxtest::Snapshot &store, const std::string &name) {
        return pbxtest::trunk_keys(store, name);
    };
    auto registrations = [](const std::string &name, int count) {
        std::vector<std::string> keys;
        for (int i = 0; i < count; ++i) {
            keys.push_back("registration/" + name + "-reg-" + std::to_string(i));
        }
        return keys;
    };
    auto expected = [&](const std::string &name, int hosts) {
        std::vector<std::string> keys = {"aor/" + name, "auth/" + name + "-oauth",
                                         "endpoint/" + name, "identify/" + name + "-identify"};
        for (const std::string &key : registrations(name, hosts)) {
            keys.push_back(key);
        }
        // Vectors are compared position by position, so the expected keys are put in sorted order.
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    pbxtest::Snapshot store = pbxtest::snapshot_store();
    EXPECT_EQ(own(store, "/.*/"), expected("/.*/", 2));
    EXPECT_EQ(own(store, "s1"), expected("s1", 6));
    EXPECT_EQ(own(store, "s10"), expected("s10", 6));
    // 6 objects for the callharbor trunk and 10 for each nx trunk make 26.
    EXPECT_EQ(store.size(), 26u) << "nothing built twice";

    const std::string shown = host.command("pjsip show vantora trunks");
    for (const char *name : {"/.*/", "s1", "s10"}) {
        SCOPED_TRACE(name);
        // The two nx names start with an s, the pattern name with a slash; this picks the expected
        // registrations, 6 or 2.
        const bool nx = name[0] == 's';
        EXPECT_THAT(pbxtest::block_of(shown, name),
                    HasSubstr(std::string("  Objects:  registration ") + (nx ? "6" : "2") +
                              ", endpoint 1, aor 1, auth 1, identify 1\n"));
    }
    const std::string view = host.command("pjsip show vantora trunk s1");
    EXPECT_THAT(view, HasSubstr("  endpoint      s1\n"));
    EXPECT_THAT(view, Not(HasSubstr("s10")));
    EXPECT_THAT(host.command("pjsip show vantora trunk /.*/"), Not(HasSubstr("s1")));
    const std::string exported = host.command("pjsip export vantora primitives");
    size_t sections = 0;
    // Counts the section headings, which stand at the start of a line. One at the very start of
    // the text has no newline before it, so it is added separately below.
    for (size_t at = exported.find("\n["); at != std::string::npos;
         at = exported.find("\n[", at + 1)) {
        ++sections;
    }
    EXPECT_EQ(sections + (exported.rfind("[", 0) == 0 ? 1 : 0), 26u);

    /* s1 moves to a provider of two gateways: s1 loses four registrations, s10 none. */
    trunks[1] =
        pbxtest::make_trunk("s1", "callharbor", "names-s1-moved-0123456789", {"5551110011"});
    reload_with(trunks);
    store = pbxtest::snapshot_store();
    EXPECT_EQ(own(store, "s1"), expected("s1", 2));
    EXPECT_EQ(own(store, "s10"), expected("s10", 6));
    EXPECT_EQ(own(store, "/.*/"), expected("/.*/", 2));
    // A copy of the state before the removal, for comparing the objects of s10 field by field
    // afterwards.
    const pbxtest::Snapshot before = store;

    /* The pattern and the prefix leave the file: the longer name keeps every object as it was. */
    reload_afresh(trunks[2].section());
    store = pbxtest::snapshot_store();
    EXPECT_THAT(own(store, "/.*/"), IsEmpty());
    EXPECT_THAT(own(store, "s1"), IsEmpty());
    // Just the ten objects of s10 remain, so nothing of the other two trunks is left under any
    // key.
    EXPECT_EQ(store.size(), 10u);
    for (const std::string &key : own(before, "s10")) {
        SCOPED_TRACE(key);
        ASSERT_EQ(store.count(key), 1u);
        EXPECT_EQ(store.at(key), before.at(key));
    }
    // The newline ends the name in the searched text, so the line has to be about exactly s10. A
    // deletion followed by a rebuild would leave the store looking the same, but not the log.
    EXPECT_EQ(host.log_count("(s) for wizard: s10\n"), 0u);
}

} // namespace
