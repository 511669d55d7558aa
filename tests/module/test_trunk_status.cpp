/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The trunk status commands as an administrator uses them to find out why a trunk is not up:
 * "pjsip show vantora trunks" (the trunks of the file as last read, each fetch's outcome in words
 * and its time), "pjsip show vantora trunk NAME" (one trunk in detail, with its objects by id)
 * and the completion of trunk names.
 */
#include "asterisk.h"

#include <atomic>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "module_test.h"

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/utils.h"
}

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using pbxtest::block_of;
using pbxtest::trunk_section;

namespace
{

using pbxtest::module_name;
using pbxtest::times_shown;
const char show_trunks[] = "pjsip show vantora trunks";

const std::regex shown_time("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");

/*! Every time \a shown holds, as the seconds since the epoch (local time). */
std::vector<time_t> times_in(const std::string &shown)
{
    std::vector<time_t> times;
    for (std::sregex_iterator at(shown.begin(), shown.end(), shown_time), end; at != end; ++at) {
        struct tm local = {};
        local.tm_isdst = -1;
        if (strptime(at->str().c_str(), "%Y-%m-%d %H:%M:%S", &local)) {
            times.push_back(mktime(&local));
        }
    }
    return times;
}

class TrunkStatusTest : public pbxtest::ModuleTest
{
  protected:
    void start(const std::string &conf)
    {
        host.write_file("vantora.conf", conf);
        pbxtest::HostOptions options;
        options.modules = {"res_pjsip", pbxtest::registration_module, module_name};
        ASSERT_TRUE(host.start(options));
    }

    /*! Rewrites vantora.conf (its modification time differs) and reloads \a module. */
    void reload_with(const std::string &conf, const char *module)
    {
        host.write_file("vantora.conf", conf + "; edit " + std::to_string(++edits_) + "\n");
        host.clear_log();
        ASSERT_EQ(host.reload(module), AST_MODULE_RELOAD_SUCCESS);
    }

    std::string run(const std::string &line, int *result = nullptr)
    {
        return host.command(line, result);
    }

    pbxtest::SampleTrunk harbor = pbxtest::SimulatorClient::sample("callharbor");
    pbxtest::SampleTrunk nx = pbxtest::SimulatorClient::sample("nx");
    int edits_ = 0;
};

TEST_F(TrunkStatusTest, ListingShowsTheTrunksOfTheFileAsLastRead)
{
    const std::string north = trunk_section("north", "callharbor", harbor.keycode);
    const std::string south = trunk_section("south", "nx", nx.keycode);
    sim.put_document("callharbor", "east-keycode-0001",
                     pbxtest::Document::sample("callharbor")
                         .set("dids", R"([{"number": "5551240001"}, {"number": "5551240002"}])")
                         .text());
    const std::string east = trunk_section("east", "callharbor", "east-keycode-0001");
    start(north + south);
    ASSERT_THAT(run(show_trunks), HasSubstr("Trunk: south\n"));

    /* A reload of res_pjsip alone reads the file: the trunk that left it leaves the listing. */
    reload_with(north, "res_pjsip");
    std::string shown = times_shown(run(show_trunks));
    EXPECT_THAT(shown, Not(HasSubstr("south")));
    EXPECT_THAT(shown, HasSubstr("\nTrunks: 1\n"));
    EXPECT_EQ(block_of(shown, "north"),
              "Trunk: north\n  Provider: callharbor\n  Keycode:  ****c2e7\n  Fetch:    fetched\n"
              "  When:     <time>\n  Objects:  registration 2, endpoint 1, aor 1, auth 1, "
              "identify 1\n  DIDs:     5551230001, 5551230002\n");

    /* A trunk added since the last module reload has no fetch yet, and says how to get one; an
     * edit of a fetched trunk's keycode is noted the same way. */
    const std::string north_edited = trunk_section("north", "callharbor", "north-keycode-new1");
    reload_with(north_edited + east, "res_pjsip");
    shown = times_shown(run(show_trunks));
    EXPECT_EQ(block_of(shown, "east"),
              "Trunk: east\n  Provider: callharbor\n  Keycode:  ****0001\n"
              "  Fetch:    not fetched yet: added since the last module reload\n"
              "  When:     never\n  Objects:  registration 0, endpoint 0, aor 0, auth 0, "
              "identify 0\n  DIDs:     none\n"
              "  Note:     'module reload res_pjsip_config_vantora' fetches it\n");
    EXPECT_THAT(block_of(shown, "north"), HasSubstr("  Keycode:  ****new1\n  Fetch:    fetched\n"));
    EXPECT_THAT(block_of(shown, "north"),
                HasSubstr("  Note:     changed since its last fetch: 'module reload "
                          "res_pjsip_config_vantora' fetches it again\n"));

    /* The module reload fetches both; nothing is left to note. */
    sim.put_document("callharbor", "north-keycode-new1",
                     pbxtest::Document::sample("callharbor").text());
    reload_with(north_edited + east, module_name);
    shown = times_shown(run(show_trunks));
    EXPECT_THAT(shown, Not(HasSubstr("Note:")));
    EXPECT_THAT(block_of(shown, "east"), HasSubstr("  Fetch:    fetched\n  When:     <time>\n"));
    EXPECT_THAT(block_of(shown, "east"), HasSubstr("  DIDs:     5551240001, 5551240002\n"));
    EXPECT_THAT(shown, HasSubstr("\nTrunks: 2\n"));
}

struct OutcomeCase {
    const char *name;
    std::string keycode;
    std::string extra;    /*!< further keys of the section */
    const char *fault;    /*!< simulator fault for the keycode, or null */
    const char *fetch;    /*!< the fetch line's text, or its beginning */
    bool exact;           /*!< the fetch line is exactly \a fetch */
    bool fetched;         /*!< a time is shown, else "never" */
    const char *attempts; /*!< as the detail shows them */
};

TEST_F(TrunkStatusTest, EachFetchOutcomeIsShownInWordsWithItsTime)
{
    const std::string refused_document =
        R"({"query_status": "FAILED", "message": "Unknown keycode"})";
    sim.put_document("callharbor", "refused-keycode-0002", refused_document);
    sim.put_document("callharbor", "retried-keycode-0003",
                     pbxtest::Document::sample("callharbor").text());
    const OutcomeCase cases[] = {
        {"good", harbor.keycode, "", nullptr, "fetched", true, true, "1"},
        {"retried", "retried-keycode-0003", "config_retries = 3\nconfig_retry_wait_ms = 0\n",
         "first2", "fetched", true, true, "3"},
        {"unreachable", "unreachable-keycode-0004",
         "config_retries = 1\nconfig_retry_wait_ms = 0\n", "refuse", "fetch failed: ", false, true,
         "2"},
        {"unknown", "unknown-keycode-0005", "config_retries = 0\n", nullptr,
         "refused by the provider: ", false, true, "1"},
        {"refused", "refused-keycode-0002", "", nullptr,
         "refused by the provider: FAILED (Unknown keycode)", true, true, "1"},
        {"invalid", "", "", nullptr, "invalid section: keycode is empty", true, false, "-"},
    };
    std::string conf;
    for (const OutcomeCase &c : cases) {
        if (c.fault) {
            pbxtest::FaultRule rule;
            rule.fault = "refuse";
            rule.keycode = c.keycode;
            if (std::string(c.fault) == "first2") {
                /* A reset, not a refusal: libcurl itself sends a request once more when it died
                 * unanswered on a connection kept from an earlier request, which would use up
                 * both failures in one attempt. */
                rule.fault = "reset";
                rule.first = 2;
            }
            sim.add_fault(rule);
        }
        conf += trunk_section(c.name, "callharbor", c.keycode, c.extra);
    }
    const time_t before = time(nullptr);
    start(conf + trunk_section("Good", "nx", nx.keycode));
    const time_t after = time(nullptr);

    const std::string shown = run(show_trunks);
    for (const OutcomeCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string block = block_of(shown, c.name);
        size_t at = block.find("  Fetch:    ");
        ASSERT_NE(at, std::string::npos) << block;
        std::string fetch = block.substr(at + 12, block.find('\n', at) - at - 12);
        if (c.exact) {
            EXPECT_EQ(fetch, c.fetch);
        } else {
            EXPECT_THAT(fetch, StartsWith(c.fetch));
            EXPECT_GT(fetch.size(), strlen(c.fetch)) << "the reason follows";
        }
        std::vector<time_t> times = times_in(block);
        if (c.fetched) {
            ASSERT_EQ(times.size(), 1u) << block;
            EXPECT_GE(times[0], before - 1);
            EXPECT_LE(times[0], after + 1);
        } else {
            EXPECT_THAT(block, HasSubstr("  When:     never\n"));
        }
        EXPECT_THAT(run(std::string("pjsip show vantora trunk ") + c.name),
                    HasSubstr(std::string("Attempts: ") + c.attempts + "\n"));
    }
    /* The second definition of a name is no trunk of its own: the first one says so. */
    EXPECT_THAT(shown, Not(HasSubstr("Trunk: Good")));
    EXPECT_THAT(block_of(shown, "good"),
                HasSubstr("  Note:     defined again at line 31 of vantora.conf (as '[Good]'); "
                          "that definition is ignored\n"));
    EXPECT_THAT(shown, HasSubstr("\nTrunks: 6\n"));

    /* A failed fetch later on: the trunk goes on with the document kept from its earlier fetch,
     * and says since when and why. */
    pbxtest::FaultRule refuse;
    refuse.fault = "refuse";
    refuse.keycode = harbor.keycode;
    sim.add_fault(refuse);
    reload_with(trunk_section("good", "callharbor", harbor.keycode, "config_retries = 0\n"),
                module_name);
    std::string detail = times_shown(run("pjsip show vantora trunk good"));
    EXPECT_THAT(detail, HasSubstr("Fetch:    cached (fetched at <time>)\nWhen:     <time>\n"
                                  "Attempts: 1\nDocument: fetched <time>\n"));
    EXPECT_THAT(detail, HasSubstr("Note:     its last fetch failed (fetch failed: Empty reply "
                                  "from server)\n"));
    EXPECT_THAT(times_shown(block_of(run(show_trunks), "good")),
                HasSubstr("  When:     <time>; document in use fetched <time>\n"));
}

TEST_F(TrunkStatusTest, DetailShowsOneTrunkWithItsObjectsByIdAndNoSecret)
{
    start("; trunks of the office\n" + trunk_section("north", "callharbor", harbor.keycode) +
          trunk_section("south", "nx", nx.keycode));

    int result = -1;
    /* The platform finds sections whatever the letter case: so does the command. */
    std::string shown = run("pjsip show vantora trunk NORTH", &result);
    EXPECT_EQ(result, RESULT_SUCCESS);
    EXPECT_EQ(times_shown(shown), "Trunk:    north\n"
                                  "Section:  line 3 of vantora.conf\n"
                                  "Provider: callharbor\n"
                                  "Keycode:  ****c2e7\n"
                                  "Fetch:    fetched\n"
                                  "When:     <time>\n"
                                  "Attempts: 1\n"
                                  "Document: fetched <time>\n"
                                  "Objects:\n"
                                  "  registration  north-reg-0, north-reg-1\n"
                                  "  endpoint      north\n"
                                  "  aor           north\n"
                                  "  auth          north-oauth\n"
                                  "  identify      north-identify\n"
                                  "DIDs:     5551230001, 5551230002\n");
    EXPECT_THAT(run("pjsip show vantora trunk south"),
                HasSubstr("  registration  south-reg-0, south-reg-1, south-reg-2, south-reg-3, "
                          "south-reg-4, south-reg-5\n"));
    for (const std::string &secret :
         {harbor.keycode, std::string("Xq7rT2mK9pLwZ4"), std::string("Sm5Kd8Qw2EzR")}) {
        EXPECT_THAT(shown, Not(HasSubstr(secret)));
    }

    EXPECT_EQ(run("pjsip show vantora trunk west", &result),
              "No trunk 'west' in vantora.conf ('pjsip show vantora trunks' lists them)\n");
    EXPECT_EQ(result, RESULT_SUCCESS);
    for (const char *line : {"pjsip show vantora trunk", "pjsip show vantora trunk north now"}) {
        SCOPED_TRACE(line);
        EXPECT_THAT(run(line, &result), StartsWith("Usage: pjsip show vantora trunk <name>"));
        EXPECT_EQ(result, RESULT_SHOWUSAGE);
    }
    EXPECT_EQ(host.log_count(" ERROR["), 0u);
}

TEST_F(TrunkStatusTest, TrunkNamesCompleteInAnyLetterCase)
{
    start(trunk_section("north", "callharbor", harbor.keycode) +
          trunk_section("Nordic", "nx", nx.keycode) +
          trunk_section("south", "callharbor", "south-keycode-0001", "config_retries = 0\n"));
    struct Case {
        const char *line;
        const char *word;
        std::vector<std::string> matches; /*!< the shared beginning first */
    };
    const Case cases[] = {
        {"pjsip show vantora trunk ", "", {"", "Nordic", "north", "south"}},
        {"pjsip show vantora trunk no", "no", {"", "Nordic", "north"}},
        {"pjsip show vantora trunk SO", "SO", {"south", "south"}},
        {"pjsip show vantora trunk x", "x", {}},
        {"pjsip show vantora trunk north ", "", {}},
        {"pjsip show vantora tr", "tr", {"trunk", "trunk", "trunks"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_THAT(pbxtest::TestHost::completions(c.line, c.word), ElementsAreArray(c.matches));
    }
}

TEST_F(TrunkStatusTest, ConcurrentDetailAndCompletionSeeWholeTrunksWhileReloading)
{
    const std::string conf = trunk_section("north", "callharbor", harbor.keycode) +
                             trunk_section("south", "nx", nx.keycode);
    start(conf);
    std::atomic<bool> reloading{true};
    std::atomic<int> failed_reloads{0};
    std::thread reloader([&] {
        for (int i = 0; i < 60; ++i) {
            host.write_file("vantora.conf", conf + "; pass " + std::to_string(i) + "\n");
            if (host.reload(i % 2 ? "res_pjsip" : module_name) != AST_MODULE_RELOAD_SUCCESS) {
                ++failed_reloads;
            }
        }
        reloading = false;
    });
    std::vector<std::string> torn;
    int looks = 0;
    do {
        std::string shown = run("pjsip show vantora trunk north");
        if (shown.rfind("Trunk:    north\n", 0) != 0 ||
            shown.find("Fetch:    fetched\n") == std::string::npos) {
            torn.push_back(shown);
        }
        std::vector<std::string> names =
            pbxtest::TestHost::completions("pjsip show vantora trunk ", "");
        if (names != std::vector<std::string>{"", "north", "south"}) {
            torn.push_back("completion of " + std::to_string(names.size()) + " names");
        }
        ++looks;
    } while (reloading);
    reloader.join();

    EXPECT_EQ(failed_reloads, 0);
    EXPECT_GT(looks, 0);
    EXPECT_THAT(torn, IsEmpty());
    EXPECT_EQ(host.log_count("ERROR["), 0u);
}

} // namespace
