/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Provider text in the log: a status, a message, a codec name, an SMS answer's message, a
 * parser's quote of an answer, a number typed by a sender. Whatever control characters they
 * hold are written escaped ("\n", "\x01"), so no provider can forge a log line or steer the
 * terminal that shows the log, and the text still says what the provider said.
 */
#include "asterisk.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "module_test.h"

extern "C" {
#include "asterisk/message.h"
}

namespace
{

using Trunk = pbxtest::TestTrunk;
using pbxtest::FaultRule;

/* A log line as the logger writes it, to be smuggled in after a line break. */
const char forged[] = "[2026-01-01 00:00:00.000] NOTICE[1]: res_pjsip.c:1 forged: all is well";

/*! The first control character (C0 or DEL) of \a line, or -1. */
int control_character_in(const std::string &line)
{
    for (unsigned char c : line) {
        if (c < 0x20 || c == 0x7f) {
            return c;
        }
    }
    return -1;
}

struct EscapeCase {
    const char *name;
    std::string document; /*!< JSON text served for the trunk */
    const char *level;    /*!< of the line that reports it */
    std::string message;  /*!< that line's message, exactly */
};

class LogEscapingTest : public pbxtest::ModuleTest
{
  protected:
    void start(const std::vector<Trunk> &trunks)
    {
        ASSERT_TRUE(start_with(pbxtest::vantora_conf(trunks), {.debug_level = 3}));
    }

    void expect_no_control_characters() const
    {
        for (const std::string &line : host.log_lines()) {
            EXPECT_EQ(control_character_in(line), -1) << line;
        }
    }
};

Trunk trunk_named(const std::string &name)
{
    return pbxtest::make_trunk(name, "callharbor", "escape-keycode-" + name);
}

/*! \a trunk's document with \a from replaced by \a to (once). */
std::string edited(const Trunk &trunk, const std::string &from, const std::string &to)
{
    std::string text = trunk.document().text();
    text.replace(text.find(from), from.size(), to);
    return text;
}

TEST_F(LogEscapingTest, ProvisioningTextIsWrittenEscaped)
{
    const Trunk status = trunk_named("status");
    const Trunk message = trunk_named("message");
    const Trunk codec = trunk_named("codec");
    const Trunk control = trunk_named("control");
    const EscapeCase cases[] = {
        {"status", edited(status, "\"SUCCESS\"", std::string("\"DENIED\\n") + forged + "\""),
         "ERROR",
         "Could not retreive configuration for Vantora object 'status' using keycode "
         "'****atus': DENIED\\n" +
             std::string(forged)},
        {"message",
         edited(message, "\"SUCCESS\"",
                "\"SUSPENDED\", \"message\": \"Keycode " + message.keycode + " suspended\\r\\n" +
                    forged + "\""),
         "ERROR",
         "Could not retreive configuration for Vantora object 'message' using keycode "
         "'****sage': SUSPENDED (Keycode ****sage suspended\\r\\n" +
             std::string(forged) + ")"},
        {"codec", edited(codec, "\"G.729.A\"", std::string("\"G.729\\u001b[2J\\n") + forged + "\""),
         "WARNING",
         "Found unsupported codec 'G.729\\x1b[2J\\n" + std::string(forged) + "' in Vantora config"},
        {"control", "\x01\x1b[31m{}", "ERROR",
         "Error ''[' or '{' expected near '\\x01'' at position 1"},
    };
    std::vector<Trunk> trunks;
    for (const EscapeCase &c : cases) {
        Trunk trunk = trunk_named(c.name);
        sim.put_document(trunk.provider, trunk.keycode, c.document);
        trunks.push_back(trunk);
    }
    start(trunks);

    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_GE(count_logged(c.level, c.message), 1u) << c.message;
    }
    expect_no_control_characters();
}

TEST_F(LogEscapingTest, SmsTextIsWrittenEscaped)
{
    Trunk harbor = trunk_named("harbor");
    harbor.dids = {"5557770001"};
    Trunk nexus = trunk_named("nexus");
    nexus.provider = "nx";
    nexus.dids = {"5557770002"};
    for (const Trunk &trunk : {harbor, nexus}) {
        sim.put_document(trunk.provider, trunk.keycode, trunk.document().text());
    }
    start({harbor, nexus});

    struct SendCase {
        const char *name;
        const char *from;
        std::string to;
        FaultRule answer;
        std::string error; /*!< the error line's message, exactly */
    };
    FaultRule barred;
    barred.fault = "status";
    barred.service = "sms";
    barred.status = 200;
    barred.json = std::string(R"({"status": false, "message": "Number barred\n)") + forged +
                  R"( \u0007\u009b31m"})";
    FaultRule garbage = barred;
    garbage.json.reset();
    garbage.body = "\x7f\x01 not json";
    garbage.content_type = "application/json";
    const SendCase cases[] = {
        {"a refusal's message", "5557770001", "5559990000", barred,
         "harbor: Error sending SMS to '5559990000': Number barred\\n" + std::string(forged) +
             " \\x07\\u009b31m"},
        {"an answer that is no JSON", "5557770002", "5559990000", garbage,
         "nexus: Error ''[' or '{' expected near '\\x7f'' at position 1 when sending SMS"},
        /* Refused before any request, and shown escaped. */
        {"a To number with a line break", "5557770001", std::string("555\n") + forged, barred,
         "To number '555\\n" + std::string(forged) +
             "' is not a number (digits with an optional leading '+') when sending a Vantora "
             "SMS"},
    };
    for (const SendCase &c : cases) {
        SCOPED_TRACE(c.name);
        sim.clear_faults();
        sim.add_fault(c.answer);
        struct ast_msg *msg = ast_msg_alloc();
        ASSERT_NE(msg, nullptr);
        ast_msg_set_body(msg, "%s", "Hello");
        EXPECT_EQ(ast_msg_send(msg, ("vantora:" + c.to).c_str(), c.from), -1);
        EXPECT_EQ(count_logged("ERROR", c.error), 1u) << c.error;
    }
    expect_no_control_characters();
}

} // namespace
