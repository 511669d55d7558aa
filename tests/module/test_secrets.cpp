/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * No secret in the clear. Every keycode, SIP password, SMS password and credential-like member of
 * the trunks below is a canary; the module runs its paths at the highest debug level (load with
 * fetches that fail, retry and echo the request, documents the module refuses, reloads, a
 * rotated password, SMS that succeed, retry and are refused with the secrets echoed, both
 * exports, the trunk listing, unload). Afterwards no log line, no console output of the module
 * other than the two exports, and no request the providers received (other than the keycode in
 * the paths that carry it and the nx SMS credentials in the Authorization header) holds any
 * eight characters of a canary in a row, raw or as JSON writes it.
 */
#include "asterisk.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_queries.h"
#include "module_test.h"

namespace
{

using pbxtest::FaultRule;
using pbxtest::JournalEntry;
using pbxtest::module_name;
using pbxtest::TestTrunk;

/* Every secret of this file; each is at least 12 characters, so that its mask keeps 4. */
const std::vector<std::string> &canaries()
{
    static const std::vector<std::string> all = {
        "cnryKeyAlpha7Q2w9X4zB",
        "cnry/Alpha\"Sip\\Pw7Q",
        "cnryAlphaSmsPw3Kd8",
        "cnryKeyBravo5R1t8Y6u",
        "cnryBravoSipPw2Lm9",
        "cnryBravoSmsPw4Nq7",
        "cnryKeyCharlie9P3s5D",
        "cnryCharlieSipPw6Fh",
        "cnryCharlieSmsPw1Gj",
        "cnryKeyDelta4W8e2R0",
        "cnryDeltaSipPw5Tz3",
        "cnryDeltaSmsPw8Vx6",
        /* 65 characters: refused before any fetch */
        "cnryKeyEchoTooLong0123456789012345678901234567890123456789012345",
        "cnryKeyFoxtrot3M7n1B",
        "cnryFoxtrotSipPw9Cq",
        "cnryFoxtrotSmsPw2Hw",
        "cnryFoxtrotApiToken8Jk4",
        "cnryFoxtrotClientSecret6Ls",
        "cnryAlphaRotatedPw5Yb",
    };
    return all;
}

/*! \a text as it stands between the quotes of a JSON string (with or without "\/"). */
std::string json_form(const std::string &text, bool escape_slash)
{
    std::string quoted = pbxtest::json_string_text(text, escape_slash);
    return quoted.substr(1, quoted.size() - 2);
}

/*! The first canary of which \a text holds eight characters in a row, in any form, or "". */
std::string canary_in(const std::string &text)
{
    for (const std::string &canary : canaries()) {
        for (const std::string &form :
             {canary, json_form(canary, false), json_form(canary, true)}) {
            for (size_t start = 0; start + 8 <= form.size(); ++start) {
                if (text.find(form.substr(start, 8)) != std::string::npos) {
                    return canary;
                }
            }
        }
    }
    return std::string();
}

/*! Trunk \a name whose keycode, SIP password and SMS password are canaries, in that order. */
TestTrunk trunk(const char *name, const char *provider, size_t first_canary, const char *did)
{
    TestTrunk t = pbxtest::make_trunk(name, provider, canaries()[first_canary], {did});
    t.sip_password = canaries()[first_canary + 1];
    t.sms_password = canaries()[first_canary + 2];
    return t;
}

class SecretsTest : public pbxtest::ModuleTest
{
  protected:
    /*! Runs console command \a line; its output is checked unless it is an export. */
    std::string command(const std::string &line)
    {
        std::string output = host.command(line);
        if (line.rfind("pjsip export vantora ", 0) != 0) {
            console.push_back(line + ": " + output);
        }
        return output;
    }

    static int send(const char *from, const char *body = "A message with no secret")
    {
        return send_sms("vantora:5550009999", from, body);
    }

    std::vector<std::string> console;
};

/*! Why journal entry \a e shows a secret in a place that should not carry one, or "". */
std::string journal_leak(const JournalEntry &e)
{
    const bool nx_sms = e.service == "sms" && e.provider == "nx";
    const bool keycode_in_path =
        e.service == "provisioning" || (e.service == "sms" && e.provider == "callharbor");
    std::string path = e.raw_path;
    if (keycode_in_path && !e.keycode.empty()) {
        size_t at = path.find(e.keycode);
        if (at != std::string::npos) {
            path.erase(at, e.keycode.size());
        }
    }
    std::vector<std::pair<std::string, std::string>> parts = {{"path", path}, {"query", e.query}};
    for (const auto &[name, value] : e.headers) {
        if (!(nx_sms && name == "Authorization")) {
            parts.push_back({"header " + name, value});
        }
    }
    for (const auto &[name, value] : e.form) {
        parts.push_back({"form " + name, name + "=" + value});
    }
    if (!nx_sms) {
        parts.push_back({"credentials", e.auth_user + ":" + e.auth_password});
    }
    for (const auto &[where, text] : parts) {
        std::string canary = canary_in(text);
        if (!canary.empty()) {
            return where + " of " + e.method + " " + e.host + e.raw_path + " holds " + canary;
        }
    }
    return std::string();
}

TEST_F(SecretsTest, NoSecretReachesTheLogTheConsoleOrAnUnrelatedPartOfARequest)
{
    const TestTrunk alpha = trunk("alpha", "callharbor", 0, "5553000001");
    TestTrunk bravo = trunk("bravo", "nx", 3, "5553000002");
    bravo.retries = 1;
    const TestTrunk charlie = trunk("charlie", "callharbor", 6, "5553000003");
    /* Its provider refuses the keycode. */
    const TestTrunk delta =
        trunk("delta", "callharbor", 9, "5553000004").change("query_status", R"("DENIED")");
    /* 65 characters: refused before any fetch. */
    TestTrunk echo = alpha;
    echo.name = "echo";
    echo.keycode = canaries()[12];
    /* Its document carries credential members the module does not read. */
    const TestTrunk foxtrot =
        trunk("foxtrot", "nx", 13, "5553000006")
            .change("api_token", pbxtest::json_string_text(canaries()[16]))
            .change("oauth.client_secret", pbxtest::json_string_text(canaries()[17]));
    /* Refused for its file settings. */
    TestTrunk golf{.name = "golf", .provider = "nx", .keycode = canaries()[3]};
    golf.extra = "config_retries = many\n";

    serve({alpha, bravo, delta, foxtrot});
    /* charlie's server echoes the request in an error page; bravo's refuses once. */
    sim.add_fault({.fault = "status",
                   .keycode = charlie.keycode,
                   .status = 404,
                   .body = "<html>No trunk at /callharbor/2/full/" + charlie.keycode + "</html>"});
    sim.add_fault({.fault = "refuse", .keycode = bravo.keycode, .first = 1});
    write_trunks({alpha, bravo, charlie, delta, echo, foxtrot, golf});

    ASSERT_TRUE(start({.debug_level = 10}));
    ASSERT_FALSE(pbxtest::trunk_keys(pbxtest::snapshot_store(), "alpha").empty());
    ASSERT_FALSE(pbxtest::trunk_keys(pbxtest::snapshot_store(), "foxtrot").empty());

    /* The provider rotates alpha's password; the administrator reloads. */
    TestTrunk rotated = alpha;
    rotated.sip_password = canaries()[18];
    serve({rotated});
    ASSERT_EQ(host.reload(module_name), AST_MODULE_RELOAD_SUCCESS);
    ASSERT_EQ(host.reload("res_pjsip"), AST_MODULE_RELOAD_SUCCESS);
    sim.clear_faults();

    /* SMS: accepted by both providers, retried, refused with the secrets echoed, not JSON. */
    EXPECT_EQ(send("5553000001"), 0);
    EXPECT_EQ(send("5553000002"), 0);
    sim.add_fault({.fault = "refuse", .service = "sms", .first = 1});
    EXPECT_EQ(send("5553000002"), 0);
    sim.clear_faults();
    for (const TestTrunk *t : {&alpha, static_cast<const TestTrunk *>(&bravo)}) {
        FaultRule echo_answer;
        echo_answer.fault = "status";
        echo_answer.service = "sms";
        echo_answer.provider = t->provider;
        echo_answer.status = 200;
        echo_answer.json = "{\"status\": false, \"message\": \"account " + t->keycode +
                           " with password " + t->sms_password + " is locked\"}";
        sim.add_fault(echo_answer);
    }
    EXPECT_EQ(send("5553000001"), -1);
    EXPECT_EQ(send("5553000002"), -1);
    sim.clear_faults();
    FaultRule not_json;
    not_json.fault = "status";
    not_json.service = "sms";
    not_json.status = 500;
    not_json.body = "Internal error for " + alpha.keycode;
    sim.add_fault(not_json);
    EXPECT_EQ(send("5553000001"), -1);
    sim.clear_faults();

    /* The console: the exports show secrets by design, nothing else of the module does. */
    const std::string exported = ::testing::TempDir() + "secrets-export.conf";
    /* The exports also show that the search finds what it looks for. */
    const std::string primitives = command("pjsip export vantora primitives");
    EXPECT_THAT(primitives, ::testing::HasSubstr(canaries()[18])) << "the rotated password";
    EXPECT_NE(canary_in(primitives), "");
    EXPECT_NE(canary_in(command("pjsip export vantora wizard")), "");
    command("pjsip export vantora wizard to " + exported);
    command("pjsip export vantora primitives to /nonexistent/dir/export.conf");
    EXPECT_THAT(command("pjsip show vantora trunks"), ::testing::HasSubstr("Trunk: echo"));
    command("message send vantora:5550009999 5553000001 Hello");
    command("message send vantora:5550009999 5553999999 Nobody");
    std::remove(exported.c_str());
    host.stop();

    size_t lines = 0;
    for (const std::string &line : host.log_lines()) {
        ++lines;
        EXPECT_EQ(canary_in(line), "") << line;
    }
    EXPECT_GT(lines, 100u) << "the debug lines were written";
    for (const std::string &output : console) {
        EXPECT_EQ(canary_in(output), "") << output;
    }
    size_t requests = 0, keycode_paths = 0, nx_credentials = 0;
    for (const JournalEntry &entry : sim.journal()) {
        ++requests;
        EXPECT_EQ(journal_leak(entry), "");
        keycode_paths += canary_in(entry.raw_path) != "";
        nx_credentials += entry.auth_password == bravo.sms_password;
    }
    EXPECT_GE(requests, 15u);
    EXPECT_GE(keycode_paths, 10u) << "the keycodes travel in their paths";
    EXPECT_EQ(nx_credentials, 4u) << "and the nx SMS password in the Authorization header";
}

/*
 * The parser's error text quotes the token where it stopped: for an answer that breaks off inside
 * a password, or lacks the colon before it, that is the password or its beginning. The error line
 * that refuses such an answer masks it as it masks the keycode.
 */
TEST_F(SecretsTest, ParseErrorOfABrokenDocumentShowsNoCredential)
{
    const TestTrunk alpha = trunk("alpha", "callharbor", 0, "5553000001");
    const TestTrunk bravo = trunk("bravo", "nx", 3, "5553000002");
    /* Broken texts of whole documents: one ends inside the password, one lacks its colon. */
    std::string cut_off = alpha.document().text();
    cut_off = cut_off.substr(0, cut_off.find(json_form(alpha.sip_password, false)) + 12);
    std::string no_colon = bravo.document().text();
    no_colon.erase(no_colon.find("\"sip_password\"") + 14, 1);
    sim.put_document("callharbor", alpha.keycode, cut_off);
    sim.put_document("nx", bravo.keycode, no_colon);
    ASSERT_TRUE(start_with(pbxtest::vantora_conf({alpha, bravo})));
    EXPECT_EQ(host.log_count("Error '"), 2u) << "both answers are refused";
    for (const std::string &line : host.log_lines()) {
        EXPECT_EQ(canary_in(line), "") << line;
    }
}

} // namespace
