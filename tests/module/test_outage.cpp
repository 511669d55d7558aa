/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * A provider outage: fetches of one pass run at once, each with its own budget, and within the
 * limits per pass and per host; transfers to one host share DNS answers, TLS sessions and
 * connections; the last good document of each trunk is kept in the variable-data directory and
 * stands in when a later fetch fails, but only for the provider and keycode it was fetched for.
 */
#include "asterisk.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jansson.h>

extern "C" {
#include "asterisk/message.h"
#include "pbx/host.h"
}

#include "process.h"
#include "store_queries.h"
#include "module_test.h"

namespace
{

using pbxtest::FaultRule;
using pbxtest::JournalEntry;
using pbxtest::object_field;
using pbxtest::trunk_section;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

using pbxtest::module_name;
using pbxtest::own_lines;
const char show_trunks[] = "pjsip show vantora trunks";
/* Each attempt of a dead trunk ends at its time-out of 1 s, with one retry and no pause. */
const char dead_budget[] =
    "config_timeout_ms = 1000\nconfig_retries = 1\nconfig_retry_wait_ms = 0\n";

/*! One trunk of these tests: its section and the document its provider serves. */
struct Trunk {
    // The section name in vantora.conf. The ids of the objects built from the trunk start with it,
    // so trunk "alive" yields the auth object "alive-oauth".
    std::string name;
    std::string provider;
    // In a trunk made by trunks() it ends in "-0123456789", which is why the listing is expected
    // to show it as "****6789".
    std::string keycode;
    std::string user; /*!< the document's SIP user, distinct per trunk */
};

/*! The sample document of \a trunk's provider with the trunk's own SIP user. */
std::string document(const Trunk &trunk)
{
    // Only the SIP user differs between trunks of one provider. A built auth object can therefore
    // be traced to the trunk whose document it came from, while the rest of the text stays
    // comparable.
    return pbxtest::Document::sample(trunk.provider)
        .set_string("sip_info.sip_username", trunk.user)
        .text();
}

/*! \a count trunks named PREFIX0, PREFIX1, ..., of the providers in turn (callharbor first). */
std::vector<Trunk> trunks(const std::string &prefix, size_t count,
                          std::vector<std::string> providers = {"callharbor", "nx"})
{
    std::vector<Trunk> list;
    for (size_t i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        // The provider is picked by index modulo the list's size, so the list must not be empty
        // when count is above zero. With the defaults, trunks("dead", 5) makes dead0, dead2 and
        // dead4 on callharbor, dead1 and dead3 on nx; dead1 has keycode
        // "outage-keycode-dead-1-0123456789" and user "user_dead1".
        list.push_back({prefix + n, providers[i % providers.size()],
                        "outage-keycode-" + prefix + "-" + n + "-0123456789",
                        "user_" + prefix + n});
    }
    return list;
}

// The same extra settings go into every section of the list. A test that needs different settings
// per group, such as short time-outs for dead trunks only, joins the results of two calls.
std::string conf(const std::vector<Trunk> &list, const std::string &extra = "")
{
    std::string text;
    for (const Trunk &trunk : list) {
        text += trunk_section(trunk.name, trunk.provider, trunk.keycode, extra) + "\n";
    }
    return text;
}

/*! Every provisioning request of the simulator's journal, in the order they arrived. */
std::vector<JournalEntry> fetches(pbxtest::SimulatorClient &sim)
{
    return sim.journal({{"service", "provisioning"}});
}

/*! The provider's provisioning requests never get an answer. */
void provisioning_never_answers(pbxtest::SimulatorClient &sim)
{
    FaultRule stall;
    stall.fault = "delay";
    stall.service = "provisioning";
    // Far longer than the 1 s time-out in dead_budget, so it is the client that gives up on an
    // attempt. No host is set, so the rule holds for the trunks of both providers.
    stall.delay_ms = 60000;
    sim.add_fault(stall);
}

/*! The provider's provisioning server closes every connection unanswered. */
void provisioning_refuses(pbxtest::SimulatorClient &sim)
{
    // Unlike a stalled request, a refused one fails without waiting for a time-out, so tests that
    // use this can keep the default budget or just drop the retries.
    FaultRule refuse;
    refuse.fault = "refuse";
    refuse.service = "provisioning";
    sim.add_fault(refuse);
}

/*! The sections of an export ("\n[ID]\ntype = ...\n..."), sorted. */
std::vector<std::string> export_sections(const std::string &text)
{
    std::vector<std::string> sections;
    size_t at = 0;
    // Each section runs from its "\n[" up to the next one: "\n[a]\nx\n[b]\ny" gives "\n[a]\nx" and
    // "\n[b]\ny". Text ahead of the first "\n[" is dropped. The last section takes the rest of the
    // text, and moving the position to the end then stops the loop.
    while ((at = text.find("\n[", at)) != std::string::npos) {
        size_t next = text.find("\n[", at + 1);
        sections.push_back(text.substr(at, next == std::string::npos ? next : next - at));
        at = next == std::string::npos ? text.size() : next;
    }
    // Sorting makes the comparison independent of the order in which the export lists its objects.
    std::sort(sections.begin(), sections.end());
    return sections;
}

pbxtest::HostOptions module_options()
{
    pbxtest::HostOptions options;
    options.modules = {"res_pjsip", pbxtest::registration_module, module_name};
    return options;
}

/* --- fetches of one pass run at once ------------------------------------------------------- */

/* A host per test (or several in turn): the fixture holds the simulator only. */
class ConcurrentFetch : public pbxtest::SandboxedTest
{
  protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        // The tests compare exact request counts and add fault rules, so each begins with a
        // simulator that holds nothing from the test before it.
        sim.reset();
    }

    // Call this before the host starts or reloads, because that is when the module fetches the
    // documents.
    void serve(const std::vector<Trunk> &list)
    {
        for (const Trunk &trunk : list) {
            sim.put_document(trunk.provider, trunk.keycode, document(trunk));
        }
    }

    pbxtest::SimulatorClient sim;
};

// Five trunks with two attempts each make ten requests. Fetched one after another they would
// arrive as dead0, dead0, dead1, dead1, dead2, so the first five would name only three keycodes;
// fetched together they name five.
TEST_F(ConcurrentFetch, FiveDeadTrunksMakeEveryFirstAttemptBeforeAnySecond)
{
    pbxtest::TestHost host;
    host.write_file("pjsip.conf", "");
    const std::vector<Trunk> dead = trunks("dead", 5);
    host.write_file("vantora.conf", conf(dead, dead_budget));
    provisioning_never_answers(sim);
    ASSERT_TRUE(host.start(module_options()));

    /* The load returned with every trunk settled: two attempts each. */
    std::vector<JournalEntry> requests = fetches(sim);
    ASSERT_EQ(requests.size(), 10u);
    std::set<std::string> first_five;
    for (size_t i = 0; i < 5; ++i) {
        // A set drops repeats, so its size reaches five only if the first five requests came from
        // five different trunks.
        first_five.insert(requests[i].keycode);
    }
    EXPECT_EQ(first_five.size(), 5u) << "each trunk's first attempt before any second one";

    std::string shown = host.command(show_trunks);
    for (const Trunk &trunk : dead) {
        SCOPED_TRACE(trunk.name);
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [&](const JournalEntry &r) { return r.keycode == trunk.keycode; }),
                  2);
        /* Its own lines, in its own order, whatever the other trunks logged between them. */
        std::vector<std::string> lines = own_lines(host, trunk.name);
        // The log levels expected for one dead trunk, in order: the start of the fetch, the first
        // time-out with its retry, the second time-out with none left, and the trunk given up.
        // They are checked by index against the lines below.
        std::vector<std::string> expected = {
            "NOTICE",
            "WARNING",
            "ERROR",
            "ERROR",
        };
        ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
        EXPECT_THAT(lines[0], HasSubstr(trunk.name + ": Retrieving Vantora config"));
        EXPECT_THAT(lines[1], HasSubstr("Retrying in 0ms.  1 retries left"));
        EXPECT_THAT(lines[2], HasSubstr(" " + trunk.name + ": Failed to retrieve config: "));
        EXPECT_THAT(lines[2], HasSubstr("No retries left"));
        EXPECT_THAT(lines[3], HasSubstr("Could not retreive configuration for Vantora object '" +
                                        trunk.name + "'"));
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_THAT(lines[i], HasSubstr(" " + expected[i] + "["));
        }
        EXPECT_THAT(shown, HasSubstr("Trunk: " + trunk.name + "\n  Provider: " + trunk.provider +
                                     "\n  Keycode:  ****6789\n  Fetch:    fetch failed: "));
    }
    EXPECT_EQ(host.use_count(module_name), 1) << "the module loaded without its trunks";
}

TEST_F(ConcurrentFetch, NoMoreThanFourAtOnceGoToOneHost)
{
    pbxtest::TestHost host;
    host.write_file("pjsip.conf", "");
    const std::vector<Trunk> dead = trunks("ch", 6, {"callharbor"});
    const Trunk alive{"alive", "nx", "outage-keycode-alive-0123456789", "user_alive"};
    serve({alive});
    host.write_file("vantora.conf", conf(dead, dead_budget) + conf({alive}));
    /* A slow host that fails: it answers, so every one of its trunks is fetched. */
    FaultRule slow;
    slow.fault = "status";
    slow.status = 503;
    slow.host = "provision.callharbor.example";
    slow.delay_ms = 300;
    sim.add_fault(slow);
    ASSERT_TRUE(host.start(module_options()));

    std::vector<JournalEntry> requests = fetches(sim);
    ASSERT_EQ(requests.size(), 13u);
    /* A trunk is under way from its first request until after its last: counted from the
     * journal, never more than four at once, and four at the start. */
    std::map<std::string, size_t> seen;
    std::map<std::string, size_t> total;
    for (const JournalEntry &request : requests) {
        ++total[request.keycode];
    }
    size_t under_way = 0;
    size_t most = 0;
    size_t second_attempts = 0;
    std::optional<size_t> alive_at;
    for (size_t i = 0; i < requests.size(); ++i) {
        const JournalEntry &request = requests[i];
        if (request.host == "provision.nx.example") {
            alive_at = i;
            continue;
        }
        size_t attempt = ++seen[request.keycode];
        if (attempt == 1) {
            ++under_way;
            most = std::max(most, under_way);
            if (seen.size() > 4) {
                EXPECT_GT(second_attempts, 0u)
                    << "the fifth trunk starts only once an earlier one has finished";
            }
        } else {
            ++second_attempts;
        }
        if (attempt == total[request.keycode]) {
            --under_way;
        }
    }
    EXPECT_EQ(most, 4u);
    EXPECT_EQ(seen.size(), 6u);
    ASSERT_TRUE(alive_at.has_value());
    EXPECT_LT(*alive_at, 5u) << "the other provider's trunk does not wait for this host";
    EXPECT_EQ(object_field("auth", "alive-oauth", "username"), "user_alive");
}

// The texts from one host that loads ten trunks at once are compared with those of ten hosts that
// load one each. Any mix-up between concurrent fetches, such as one trunk's user in another's
// objects, would make them differ.
TEST_F(ConcurrentFetch, BuildsAndExportsWhatOneTrunkAtATimeBuilds)
{
    const std::vector<Trunk> list = trunks("t", 10);
    serve(list);
    std::string primitives;
    std::string wizard;
    std::string shown;
    {
        // This host lives in its own block so that it is gone before the single-trunk hosts start.
        // The three texts are declared outside to outlive it.
        pbxtest::TestHost host;
        host.write_file("pjsip.conf", "");
        host.write_file("vantora.conf", conf(list));
        ASSERT_TRUE(host.start(module_options()));
        primitives = host.command("pjsip export vantora primitives");
        wizard = host.command("pjsip export vantora wizard");
        shown = host.command(show_trunks);
        EXPECT_EQ(host.log_count("ERROR["), 0u);
    }
    /* One trunk alone in a host is fetched by itself: what it builds is the expected text. */
    std::string expected_wizard;
    std::vector<std::string> expected_primitives;
    for (const Trunk &trunk : list) {
        SCOPED_TRACE(trunk.name);
        pbxtest::TestHost host;
        host.write_file("pjsip.conf", "");
        host.write_file("vantora.conf", conf({trunk}));
        ASSERT_TRUE(host.start(module_options()));
        std::vector<std::string> sections =
            export_sections(host.command("pjsip export vantora primitives"));
        ASSERT_FALSE(sections.empty());
        expected_primitives.insert(expected_primitives.end(), sections.begin(), sections.end());
        // Appended in the order of the list, which is also the order of the sections in
        // vantora.conf. The wizard text is compared as it stands, so its order counts, while the
        // primitives are compared sorted.
        expected_wizard += host.command("pjsip export vantora wizard");
        /* Numbers go to the first trunk that lists them: the block up to them. */
        std::string alone = host.command(show_trunks);
        // document() changes only the SIP user, so trunks of one provider list the same numbers.
        // In the joint load the first of them gets the numbers, but alone each trunk has them, so
        // the text from "  DIDs:" on may differ and is cut off.
        EXPECT_THAT(pbxtest::times_shown(shown),
                    HasSubstr(pbxtest::times_shown(alone.substr(0, alone.find("  DIDs:")))));
    }
    std::sort(expected_primitives.begin(), expected_primitives.end());
    EXPECT_THAT(export_sections(primitives), ElementsAreArray(expected_primitives));
    EXPECT_EQ(wizard, expected_wizard) << "the trunk sections in file order";
}

/* --- shared connections -------------------------------------------------------------------- */

class ConcurrentSharedTransfers : public ConcurrentFetch
{
  protected:
    /*! Connections of \a requests, and how many of them came second or later on theirs. */
    static std::pair<size_t, size_t> connections_of(const std::vector<JournalEntry> &requests)
    {
        std::set<long> connections;
        size_t reused = 0;
        for (const JournalEntry &request : requests) {
            connections.insert(request.connection);
            // The comparison adds 1 for a request that was not the first on its connection. If one
            // connection carried requests 1, 2 and 3 and another carried a single request, the
            // result is {2, 2}.
            reused += request.request_index > 1;
        }
        return {connections.size(), reused};
    }

    static int send(const char *from)
    {
        struct ast_msg *msg = ast_msg_alloc();
        if (!msg) {
            // Kept apart from the -1 of a failed send. Callers compare with 0, so either value
            // counts as a failure.
            return -2;
        }
        ast_msg_set_body(msg, "%s", "Hello over a kept connection");
        // The message must not be used or freed after this call, whether it succeeds or not.
        return ast_msg_send(msg, "vantora:5559990000", from); /* takes the message over */
    }
};

// Thirteen trunks share one host, so reuse has to show as fewer connections than requests. The
// exact number depends on timing and is left open.
TEST_F(ConcurrentSharedTransfers, RequestsToOneHostReuseConnectionsWithinAPass)
{
    pbxtest::TestHost host;
    host.write_file("pjsip.conf", "");
    std::vector<Trunk> list = trunks("share", 12, {"callharbor"});
    serve(list);
    pbxtest::SampleTrunk sample = pbxtest::SimulatorClient::sample("callharbor");
    host.write_file("vantora.conf",
                    conf(list) + trunk_section("sender", "callharbor", sample.keycode));
    ASSERT_TRUE(host.start(module_options()));

    std::vector<JournalEntry> load = fetches(sim);
    ASSERT_EQ(load.size(), 13u);
    auto [load_connections, load_reused] = connections_of(load);
    EXPECT_LT(load_connections, load.size());
    EXPECT_GT(load_reused, 0u);

    // The messages go out one after another, so a connection is free again by the time the next
    // message needs one.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(send("5551230001"), 0);
    }
    std::vector<JournalEntry> messages = sim.journal({{"service", "sms"}});
    ASSERT_EQ(messages.size(), 6u);
    auto [sms_connections, sms_reused] = connections_of(messages);
    EXPECT_LT(sms_connections, messages.size());
    EXPECT_GT(sms_reused, 0u);

    /* A reload looks the provider up afresh: none of the load's connections is used again. */
    sim.clear_journal();
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    std::vector<JournalEntry> reload = fetches(sim);
    // The load's requests were copied into a local list before the journal was cleared. This list
    // therefore holds the reload's requests alone, and the two sets of connections can be
    // compared.
    ASSERT_EQ(reload.size(), 13u);
    std::set<long> before;
    for (const JournalEntry &request : load) {
        before.insert(request.connection);
    }
    for (const JournalEntry &request : reload) {
        EXPECT_EQ(before.count(request.connection), 0u) << request.connection;
    }
    EXPECT_LT(connections_of(reload).first, reload.size());
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

// Eight threads send ten messages each, 80 in all, to two providers. The test shows that
// concurrent use of the shared connections loses no message and still needs fewer connections than
// messages.
TEST_F(ConcurrentSharedTransfers, MessagesFromManyThreadsAllArriveOverSharedConnections)
{
    pbxtest::TestHost host;
    host.write_file("pjsip.conf", "");
    pbxtest::SampleTrunk harbor = pbxtest::SimulatorClient::sample("callharbor");
    pbxtest::SampleTrunk nx = pbxtest::SimulatorClient::sample("nx");
    host.write_file("vantora.conf", trunk_section("harbor", "callharbor", harbor.keycode) +
                                        trunk_section("nx", "nx", nx.keycode));
    ASSERT_TRUE(host.start(module_options()));

    constexpr int threads = 8;
    constexpr int per_thread = 10;
    const char *senders[] = {"5551230001", "5559870001"};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because the threads are joined before those variables
        // go out of scope.
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Neighbouring threads start with different senders and each thread alternates
                // between the two. Both providers are thus in use at the same time, with 40
                // messages each.
                if (send(senders[(t + i) % 2]) != 0) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures, 0);
    std::vector<JournalEntry> messages = sim.journal({{"service", "sms"}});
    ASSERT_EQ(messages.size(), size_t(threads * per_thread));
    EXPECT_LT(connections_of(messages).first, messages.size());
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

/* --- the kept document --------------------------------------------------------------------- */

class KeptDocument : public pbxtest::ModuleTest
{
  protected:
    std::string folder() const
    {
        return host.var_dir() + "/vantora";
    }

    std::string kept_path(const std::string &file) const
    {
        return folder() + "/" + file;
    }

    /*! The file names in the folder, sorted. */
    std::vector<std::string> kept_files() const
    {
        std::vector<std::string> names;
        std::error_code error;
        // With the error code given, a folder that does not exist yet yields an empty list instead
        // of an exception. This matters because wait_for_files() may poll before the module has
        // created it.
        for (const auto &entry : fs::directory_iterator(folder(), error)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    /*! Waits until the folder holds exactly \a names (the documents are written in the
     * background once a pass has fetched them). */
    bool wait_for_files(const std::vector<std::string> &names) const
    {
        // The comparison is exact and kept_files() is sorted, so the names must be passed in
        // sorted order. An extra file, such as a leftover temporary one, keeps it waiting until
        // the time runs out.
        return pbxtest::TestHost::wait_for([&] { return kept_files() == names; });
    }

    /*! The keycode the kept file \a file names, or "" when it does not read. */
    std::string kept_keycode(const std::string &file) const
    {
        json_error_t error;
        json_t *kept = json_load_file(kept_path(file).c_str(), 0, &error);
        // A file that is absent or does not parse loads as a null pointer, which these jansson
        // calls accept, ending in "". The text is copied before the release because it belongs to
        // the JSON value.
        const char *keycode = json_string_value(json_object_get(kept, "keycode"));
        std::string found = keycode ? keycode : "";
        json_decref(kept);
        return found;
    }

    /*! Writes kept file \a file as the module would: the folder and the file the PBX user's
     * alone (anything else is refused). */
    void write_kept(const std::string &file, const std::string &text) const
    {
        fs::create_directories(folder());
        fs::permissions(folder(), fs::perms::owner_all);
        std::ofstream(kept_path(file), std::ios::binary | std::ios::trunc) << text;
        fs::permissions(kept_path(file), fs::perms::owner_read | fs::perms::owner_write);
    }

    /*! A kept file as the module writes it, for \a provider and \a keycode. */
    static std::string kept_text(const std::string &provider, const std::string &keycode,
                                 const std::string &document)
    {
        // The document goes in as raw JSON and the other two values are not escaped, so pass plain
        // names and a document that is itself valid JSON.
        return "{\"provider\": \"" + provider + "\", \"keycode\": \"" + keycode +
               "\", \"fetched_at\": 1781778067, \"document\": " + document + "}";
    }

    void restart()
    {
        // The log is cleared after the stop, so lines written while shutting down go too and what
        // the tests read comes from the new start. The variable-data directory is left as it is,
        // which is what lets kept documents be found again.
        host.stop();
        host.clear_log();
        ASSERT_TRUE(host.start(module_options()));
    }
};

TEST_F(KeptDocument, TrunkComesUpFromItAfterARestartWithTheProviderDown)
{
    pbxtest::SampleTrunk harbor = pbxtest::SimulatorClient::sample("callharbor");
    pbxtest::SampleTrunk nx = pbxtest::SimulatorClient::sample("nx");
    host.write_file("vantora.conf", trunk_section("north", "callharbor", harbor.keycode) +
                                        trunk_section("south", "nx", nx.keycode));
    ASSERT_TRUE(host.start(module_options()));
    // Both exports are saved while the provider still answers. After the restart they must match
    // character for character, which shows that a kept document builds the same objects as a
    // fetched one.
    const std::string primitives = host.command("pjsip export vantora primitives");
    const std::string wizard = host.command("pjsip export vantora wizard");
    ASSERT_THAT(primitives, HasSubstr("[north-oauth]"));

    /* Written for the PBX user alone, with what it was fetched for. */
    ASSERT_TRUE(wait_for_files({"north.json", "south.json"}))
        << ::testing::PrintToString(kept_files());
    struct stat info;
    ASSERT_EQ(stat(folder().c_str(), &info), 0);
    // The mask leaves the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(kept_path("north.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    json_error_t error;
    json_t *kept = json_load_file(kept_path("north.json").c_str(), 0, &error);
    ASSERT_NE(kept, nullptr) << error.text;
    EXPECT_STREQ(json_string_value(json_object_get(kept, "provider")), "callharbor");
    EXPECT_EQ(json_string_value(json_object_get(kept, "keycode")), harbor.keycode);
    EXPECT_TRUE(json_is_integer(json_object_get(kept, "fetched_at")));
    json_t *served = json_loads(harbor.document.c_str(), 0, &error);
    // Compared as JSON values, so the spacing and key order of the kept copy may differ from what
    // was served.
    EXPECT_TRUE(json_equal(json_object_get(kept, "document"), served));
    json_decref(served);
    json_decref(kept);

    provisioning_refuses(sim);
    sim.clear_journal();
    restart();

    const std::regex warning(
        "WARNING\\[\\d+\\]: res_pjsip_config_vantora\\.cpp:\\d+ kept_document: (north|south): "
        "provider unreachable, using the document fetched at "
        "(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)$");
    // The fetch time depends on when the test runs, so it is taken from each trunk's warning and
    // then looked for in the listing. The two places must agree.
    std::map<std::string, std::string> fetched_at;
    for (const std::string &line : host.log_lines()) {
        std::smatch match;
        if (std::regex_search(line, match, warning)) {
            fetched_at[match[1]] = match[2];
        }
    }
    ASSERT_EQ(fetched_at.size(), 2u) << ::testing::PrintToString(host.log_lines());
    EXPECT_EQ(host.command("pjsip export vantora primitives"), primitives);
    EXPECT_EQ(host.command("pjsip export vantora wizard"), wizard);
    std::string shown = host.command(show_trunks);
    EXPECT_THAT(shown, HasSubstr("Trunk: north\n  Provider: callharbor\n  Keycode:  ****c2e7\n"
                                 "  Fetch:    cached (fetched at " +
                                 fetched_at["north"] + ")\n"));
    EXPECT_THAT(shown, HasSubstr("  Fetch:    cached (fetched at " + fetched_at["south"] + ")\n"));
    // Two trunks with the default budget make four requests each, a first attempt and three
    // retries. The journal was cleared before the restart, so the first load does not count.
    EXPECT_EQ(fetches().size(), 8u) << "the fetches were tried with their retries first";
    for (const std::string &line : host.log_lines()) {
        for (const std::string &secret : {harbor.keycode, nx.keycode, std::string("Xq7rT2mK9pLwZ4"),
                                          std::string("Sm5Kd8Qw2EzR")}) {
            EXPECT_THAT(line, Not(HasSubstr(secret)));
        }
    }

    /* Once the provider answers again, the fetched document is kept anew. */
    sim.clear_faults();
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_THAT(host.command(show_trunks), HasSubstr("  Fetch:    fetched\n"));
    EXPECT_THAT(host.command(show_trunks), Not(HasSubstr("cached")));
}

TEST_F(KeptDocument, UnusableKeptFileIsIgnoredAndTheTrunkFails)
{
    struct Case {
        const char *name;
        const char *provider;
        std::string contents; /*!< what the folder holds for the trunk */
        const char *level;    /*!< of the line that says why it is not used */
        std::string reason;
    };
    pbxtest::SampleTrunk sample = pbxtest::SimulatorClient::sample("callharbor");
    const std::string leak = "Leak-Me-0077";
    const std::string keycode_of = "outage-keycode-kept-";
    auto keycode = [&](const char *name) { return keycode_of + name + "-0123456789"; };
    const Case cases[] = {
        {"truncated", "callharbor",
         kept_text("callharbor", keycode("truncated"), sample.document)
             .substr(0, 120)
             .replace(100, 12, leak),
         "WARNING", "it does not parse (at byte "},
        {"garbage", "callharbor", leak + " is no JSON", "WARNING", "it does not parse (at byte "},
        {"other_shape", "callharbor", "[\"" + leak + "\"]", "WARNING", "not a kept document"},
        {"no_document", "callharbor",
         "{\"provider\": \"callharbor\", \"keycode\": \"" + keycode("no_document") +
             "\", \"fetched_at\": 1}",
         "WARNING", "not a kept document"},
        {"other_keycode", "callharbor",
         kept_text("callharbor", keycode("somebody_else"), sample.document), "NOTICE",
         "the kept document was fetched for another provider or keycode; not used"},
        {"other_provider", "callharbor",
         kept_text("nx", keycode("other_provider"), sample.document), "NOTICE",
         "the kept document was fetched for another provider or keycode; not used"},
    };
    std::string file;
    for (const Case &c : cases) {
        write_kept(std::string(c.name) + ".json", c.contents);
        file += trunk_section(c.name, c.provider, keycode(c.name), "config_retries = 0\n");
    }
    /* Beside them, one that is used: the file as these tests write it is what the module reads. */
    write_kept("usable.json", kept_text("callharbor", keycode("usable"), sample.document));
    file += trunk_section("usable", "callharbor", keycode("usable"), "config_retries = 0\n");
    host.write_file("vantora.conf", file);
    provisioning_refuses(sim);
    ASSERT_TRUE(host.start(module_options()));

    std::string shown = host.command(show_trunks);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string why = c.reason.rfind("the kept document", 0) == 0
                              ? std::string(c.name) + ": " + c.reason
                              : std::string(c.name) + ": ignoring the kept document '" +
                                    kept_path(std::string(c.name) + ".json") + "': " + c.reason;
        size_t said = 0;
        for (const std::string &line : host.log_lines_containing(why)) {
            said += line.find(std::string(" ") + c.level + "[") != std::string::npos;
        }
        EXPECT_EQ(said, 1u) << why;
        EXPECT_EQ(object_field("auth", std::string(c.name) + "-oauth", "username"), "");
        /* Every fetch meets a refusal: once four of them have, the rest of the host's trunks are
         * not fetched at all in this pass. */
        const std::string head = "Trunk: " + std::string(c.name) +
                                 "\n  Provider: callharbor\n  Keycode:  ****6789\n  Fetch:    ";
        EXPECT_THAT(shown, ::testing::AnyOf(HasSubstr(head + "fetch failed: "),
                                            HasSubstr(head + "not fetched: ")));
    }
    EXPECT_EQ(object_field("auth", "usable-oauth", "username"), "ch_trunk_4407");
    EXPECT_THAT(shown, HasSubstr("  Fetch:    cached (fetched at "));
    for (const std::string &line : host.log_lines()) {
        EXPECT_THAT(line, Not(HasSubstr(leak))) << "nothing of a kept file reaches the log";
        EXPECT_THAT(line, Not(HasSubstr("Xq7rT2mK9pLwZ4")));
    }

    /* A fetch that succeeds replaces each of them with the trunk's own document. */
    sim.clear_faults();
    for (const Case &c : cases) {
        sim.put_document("callharbor", keycode(c.name), sample.document);
    }
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = std::string(c.name) + ".json";
        EXPECT_TRUE(pbxtest::TestHost::wait_for([&] {
            return kept_keycode(file) == keycode(c.name);
        })) << kept_keycode(file);
    }
}

TEST_F(KeptDocument, RemovedTrunkLosesItsKeptDocument)
{
    std::vector<Trunk> list = trunks("keep", 3);
    for (const Trunk &trunk : list) {
        sim.put_document(trunk.provider, trunk.keycode, document(trunk));
    }
    host.write_file("vantora.conf", conf(list));
    ASSERT_TRUE(host.start(module_options()));
    ASSERT_TRUE(wait_for_files({"keep0.json", "keep1.json", "keep2.json"}))
        << ::testing::PrintToString(kept_files());
    // These two are added only after the first load's files have settled. The reload is expected
    // to clear away the unfinished write, whose name belongs to a trunk, and to leave the foreign
    // file alone.
    write_kept("keep0.json.tmp-Ab12Cd", "a write that never finished");
    write_kept("notes.txt", "not the module's");

    /* keep1 leaves the file; keep2 stays, though its section no longer passes its checks. */
    host.write_file("vantora.conf", conf({list[0]}) + "[keep2]\ntype = vantora\nkeycode = K\n");
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    EXPECT_TRUE(wait_for_files({"keep0.json", "keep2.json", "notes.txt"}))
        << ::testing::PrintToString(kept_files());
    host.stop(); /* every write is done now */
    // Checked again after the stop because a write still pending during the first check could have
    // brought keep1.json back.
    EXPECT_THAT(kept_files(), ElementsAreArray({"keep0.json", "keep2.json", "notes.txt"}));
}

TEST_F(KeptDocument, TrunkNamesNeverLeaveTheFolderNorShareAFile)
{
    /* "Upper" beside "upper2": letter case never tells two trunks apart, so the names differ
     * otherwise, and the files must not collide (an upper-case letter is escaped). */
    const std::vector<std::string> names = {"../escape", "a/b",  "Upper",     "upper2",
                                            "..",        "dot.", "with space"};
    std::vector<Trunk> list;
    for (size_t i = 0; i < names.size(); ++i) {
        list.push_back({names[i], "callharbor",
                        "outage-keycode-name-" + std::to_string(i) + "-0123456789",
                        "user_name" + std::to_string(i)});
        sim.put_document("callharbor", list.back().keycode, document(list.back()));
    }
    host.write_file("vantora.conf", conf(list, "config_retries = 0\n"));
    ASSERT_TRUE(host.start(module_options()));
    for (const Trunk &trunk : list) {
        ASSERT_EQ(object_field("auth", trunk.name + "-oauth", "username"), trunk.user);
    }
    EXPECT_TRUE(pbxtest::TestHost::wait_for([&] { return kept_files().size() == names.size(); }));
    host.stop(); /* every write is done now */
    std::vector<std::string> files = kept_files();
    EXPECT_EQ(files.size(), names.size()) << ::testing::PrintToString(files);
    for (const std::string &file : files) {
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_EQ(file.rfind('.', 0), std::string::npos) << "no hidden or dot name: " << file;
        EXPECT_EQ(file, [&] {
            std::string lower = file;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            return lower;
        }()) << "letter case never tells two files apart";
    }
    /* Nothing was written anywhere else. */
    std::vector<std::string> beside;
    for (const auto &entry : fs::directory_iterator(fs::path(host.var_dir()).parent_path())) {
        beside.push_back(entry.path().filename().string());
    }
    std::sort(beside.begin(), beside.end());
    EXPECT_THAT(beside, ElementsAreArray({"etc", "var"}));
    std::vector<std::string> in_var;
    for (const auto &entry : fs::directory_iterator(host.var_dir())) {
        in_var.push_back(entry.path().filename().string());
    }
    EXPECT_THAT(in_var, ElementsAreArray({"vantora"}));

    /* Each trunk comes back from its own document. */
    provisioning_refuses(sim);
    host.clear_log();
    ASSERT_TRUE(host.start(module_options()));
    for (const Trunk &trunk : list) {
        SCOPED_TRACE(trunk.name);
        EXPECT_EQ(object_field("auth", trunk.name + "-oauth", "username"), trunk.user);
        /* "provider unreachable", or, once four fetches of the pass have met the refusal, the
         * host's verdict: either way the kept document stands in. */
        size_t fell_back = 0;
        for (const std::string &line : host.log_lines_containing(": " + trunk.name + ": ")) {
            fell_back += line.find(", using the document fetched at ") != std::string::npos &&
                         line.find("provider unreachable") != std::string::npos;
        }
        EXPECT_EQ(fell_back, 1u);
    }
}

TEST_F(KeptDocument, PbxhostKeepsThemInItsVariableDataDirectory)
{
    /* pbxhost as an administrator runs it: -D names the directory, else "var" beside -C. */
    pbxtest::SampleTrunk sample = pbxtest::SimulatorClient::sample("callharbor");
    host.write_file("vantora.conf",
                    trunk_section("north", "callharbor", sample.keycode, "config_retries = 0\n"));
    host.write_file("modules.conf", "[modules]\nload = res_pjsip\nload = " +
                                        std::string(pbxtest::registration_module) +
                                        "\nload = " + std::string(module_name) + "\n");
    struct Case {
        const char *name;
        std::string var_dir; /*!< given with -D; empty: none */
        std::string expected;
    };
    const std::string given = fs::path(host.var_dir()).parent_path().string() + "/given";
    const Case cases[] = {
        {"given with -D", given, given},
        {"beside the configuration directory", "", host.var_dir()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {PBX_BUILD_DIR "/bin/pbxhost", "-C", host.config_dir(),
                                         "-M", host.module_dir()};
        if (!c.var_dir.empty()) {
            args.insert(args.end(), {"-D", c.var_dir});
        }
        sim.clear_faults();
        pbxtest::ProcessResult first = pbxtest::run_process(args);
        ASSERT_EQ(first.exit_status, 0) << first.err;
        EXPECT_TRUE(fs::exists(c.expected + "/vantora/north.json")) << first.err;

        provisioning_refuses(sim);
        std::vector<std::string> again = args;
        again.insert(again.end(), {"-x", "pjsip show vantora trunks"});
        pbxtest::ProcessResult second = pbxtest::run_process(again);
        ASSERT_EQ(second.exit_status, 0) << second.err;
        EXPECT_THAT(second.out, HasSubstr("  Fetch:    cached (fetched at "));
        EXPECT_THAT(second.err, HasSubstr("north: provider unreachable, using the document"));
    }
}

} // namespace
