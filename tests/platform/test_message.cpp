/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Out-of-call messaging: routing by technology name, registration rules, sends on several
 * threads, unregistering while a send runs, and the "message send" console command.
 */
#include "asterisk.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_host.h"

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/message.h"
}

using ::testing::HasSubstr;

namespace
{

/* What a technology's msg_send saw. */
struct Delivery {
    std::string tech;
    std::string to;
    std::string from;
    std::string body;
};

/*
 * The technologies of these tests share one recorder. A body of "block" waits until release();
 * a body of "refuse" is not sent; a body of "meet" waits until a second "meet" send arrives.
 */
struct Recorder {
    // Guards the fields below, because sends arrive from several threads. A waiting send gives it
    // up, so other threads can still enter send(), sending() and release(). The tests read
    // deliveries directly only after the send concerned has returned.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivery> deliveries;
    // Number of sends between recording and returning, waiting ones included. It goes up and down
    // under the mutex.
    int inside = 0;
    // Counts "meet" sends and does not go down again, so one recorder serves a single pair: a
    // third "meet" would find 2 reached and pass without waiting.
    int meeting = 0;
    bool released = false;

    // Records the message before any wait, so count() and sending() already see a send that is
    // still blocked. The result is what the technology answers to the core: 0 for sent, -1 for
    // refused or timed out.
    int send(const char *tech, const ast_msg *msg, const char *to, const char *from)
    {
        std::unique_lock<std::mutex> guard(mutex);
        std::string body = ast_msg_get_body(msg);
        deliveries.push_back({tech, to, from, body});
        ++inside;
        changed.notify_all();
        // Stays true for bodies that do not wait, so that only an expired wait turns the result
        // into -1.
        bool in_time = true;
        if (body == "block") {
            // Waiting releases the mutex, without which release() could not set the flag. The
            // condition is checked again at each wake-up, since other sends notify too. After 30
            // seconds the send gives up, so a broken test fails instead of hanging.
            in_time = changed.wait_for(guard, std::chrono::seconds(30), [&] { return released; });
        } else if (body == "meet") {
            // The first "meet" makes this 1 and waits; the second makes it 2, wakes the first and
            // passes its own check at once. If sends ran one after the other, the first would time
            // out and return -1.
            ++meeting;
            changed.notify_all();
            in_time =
                changed.wait_for(guard, std::chrono::seconds(30), [&] { return meeting >= 2; });
        }
        --inside;
        changed.notify_all();
        // The condition groups as (refuse or late) ? -1 : 0, because || binds tighter than ?:.
        return body == "refuse" || !in_time ? -1 : 0;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return deliveries.size();
    }
    // True while some send has been recorded but has not finished, which lets a test wait until a
    // "block" message is really held.
    bool sending()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return inside > 0;
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(mutex);
        released = true;
        changed.notify_all();
    }
};

// The msg_send callbacks take no context argument, so they reach the running test's recorder
// through this pointer. SetUp() must set it before a technology is registered.
Recorder *recorder = nullptr;

int alpha_send(const ast_msg *msg, const char *to, const char *from)
{
    return recorder->send("alpha", msg, to, from);
}

int beta_send(const ast_msg *msg, const char *to, const char *from)
{
    return recorder->send("beta", msg, to, from);
}

const ast_msg_tech alpha_tech = {"alpha", alpha_send};
const ast_msg_tech beta_tech = {"beta", beta_send};
// Shares its name with alpha_tech but is another object with another callback, to show that a name
// can be taken only once and that the name alone does not allow unregistering.
const ast_msg_tech alpha_again = {"alpha", beta_send};

/* A new message with \a body; the caller owns the reference. */
ast_msg *make_message(const char *body)
{
    ast_msg *msg = ast_msg_alloc();
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_NE(msg, nullptr);
    // The body goes through "%s" so that a percent sign in it is not read as a format.
    EXPECT_EQ(ast_msg_set_body(msg, "%s", body), 0);
    return msg;
}

class MessageTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        recorder = &calls;
        ASSERT_TRUE(host.start());
        ASSERT_EQ(ast_msg_tech_register(&alpha_tech), 0);
        ASSERT_EQ(ast_msg_tech_register(&beta_tech), 0);
    }
    void TearDown() override
    {
        // Results are ignored, since a test may already have unregistered alpha. Both technologies
        // have to be gone before the recorder their callbacks use is destroyed with the fixture.
        ast_msg_tech_unregister(&alpha_tech);
        ast_msg_tech_unregister(&beta_tech);
    }

    pbxtest::TestHost host;
    Recorder calls;
};

TEST_F(MessageTest, MessageHoldsFormattedTextsAndCountsReferences)
{
    ast_msg *msg = ast_msg_alloc();
    ASSERT_NE(msg, nullptr);
    // A new message has an empty body, not a null one.
    EXPECT_STREQ(ast_msg_get_body(msg), "");
    EXPECT_EQ(ast_msg_set_to(msg, "alpha:%d", 42), 0);
    EXPECT_EQ(ast_msg_set_from(msg, "%s", "me"), 0);
    EXPECT_EQ(ast_msg_set_body(msg, "first"), 0);
    // Setting the body again replaces "first"; it does not append to it.
    EXPECT_EQ(ast_msg_set_body(msg, "%s %s", "second", "body"), 0);
    EXPECT_STREQ(ast_msg_get_to(msg), "alpha:42");
    EXPECT_STREQ(ast_msg_get_from(msg), "me");
    EXPECT_STREQ(ast_msg_get_body(msg), "second body");
    // The message now has two references. The first destroy drops one and leaves the texts
    // readable, the second drops the last; both return null, so the result says nothing about
    // whether the message still exists.
    EXPECT_EQ(ast_msg_ref(msg), msg);
    EXPECT_EQ(ast_msg_destroy(msg), nullptr);
    EXPECT_STREQ(ast_msg_get_body(msg), "second body"); // one reference is left
    EXPECT_EQ(ast_msg_destroy(msg), nullptr);
}

TEST_F(MessageTest, SendGoesToTheTechnologyNamedBeforeTheFirstColon)
{
    struct Case {
        const char *name;
        const char *to;
        const char *body;
        int result;
        const char *tech; // the technology that receives it; null: none
    };
    const Case cases[] = {
        {"first technology", "alpha:+15551234567", "hi", 0, "alpha"},
        {"second technology", "beta:bob@example.com", "hi", 0, "beta"},
        {"only the first colon counts", "beta:alpha:x", "hi", 0, "beta"},
        {"technology refuses", "alpha:bob", "refuse", -1, "alpha"},
        {"names are case-sensitive", "Alpha:bob", "hi", -1, nullptr},
        {"unknown technology", "gamma:bob", "hi", -1, nullptr},
        {"no technology before the colon", ":bob", "hi", -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = calls.count();
        // The log counts below are exact, so lines from earlier rows must go first.
        host.clear_log();
        // The send owns the message from here on, whatever its outcome.
        EXPECT_EQ(ast_msg_send(make_message(c.body), c.to, "sender"), c.result);
        if (c.tech) {
            // ASSERT, because back() on an empty vector is undefined. A refused message counts as
            // well: the technology saw it and answered -1.
            ASSERT_EQ(calls.count(), before + 1);
            const Delivery &delivered = calls.deliveries.back();
            EXPECT_EQ(delivered.tech, c.tech);
            // The technology gets the whole address with its prefix, "beta:alpha:x" and not
            // "alpha:x".
            EXPECT_EQ(delivered.to, c.to);
            EXPECT_EQ(delivered.from, "sender");
            EXPECT_EQ(delivered.body, c.body);
            EXPECT_EQ(host.log_count("No message technology"), 0u);
        } else {
            EXPECT_EQ(calls.count(), before);
            // The text before the first colon, as the error should quote it: "Alpha:bob" gives
            // "Alpha", while ":bob" gives an empty name and the message "No message technology ''
            // found."
            std::string name = std::string(c.to).substr(0, std::string(c.to).find(':'));
            EXPECT_EQ(host.log_count("ERROR["), 1u);
            EXPECT_EQ(host.log_count("No message technology '" + name + "' found."), 1u);
        }
    }
}

TEST_F(MessageTest, RegisteringATakenNameOrUnregisteringAnUnknownOneFails)
{
    EXPECT_EQ(ast_msg_tech_register(&alpha_again), -1);
    EXPECT_EQ(host.log_count("Message technology 'alpha' is already registered"), 1u);
    EXPECT_EQ(ast_msg_tech_unregister(&alpha_again), -1); // same name, other technology

    // The second unregister fails because the first one removed the entry. Sends to alpha then
    // fail until it is registered again, which shows that the same object can be reused.
    EXPECT_EQ(ast_msg_tech_unregister(&alpha_tech), 0);
    EXPECT_EQ(ast_msg_tech_unregister(&alpha_tech), -1);
    EXPECT_EQ(ast_msg_send(make_message("hi"), "alpha:bob", "me"), -1);
    EXPECT_EQ(ast_msg_tech_register(&alpha_tech), 0);
    EXPECT_EQ(ast_msg_send(make_message("hi"), "alpha:bob", "me"), 0);
}

TEST_F(MessageTest, ConcurrentSendsRunAtTheSameTime)
{
    // Each "meet" send waits inside msg_send for the other: they finish only if both run at once.
    std::thread first([] { EXPECT_EQ(ast_msg_send(make_message("meet"), "alpha:1", "me"), 0); });
    std::thread second([] { EXPECT_EQ(ast_msg_send(make_message("meet"), "beta:2", "me"), 0); });
    first.join();
    second.join();
    EXPECT_EQ(calls.count(), 2u);
}

TEST_F(MessageTest, ConcurrentUnregisterReturnsOnlyOnceNoSendRuns)
{
    std::thread sender([] { EXPECT_EQ(ast_msg_send(make_message("block"), "alpha:1", "me"), 0); });
    // The blocked send must be inside msg_send before unregistering starts; otherwise the
    // technology could vanish first and the "block" message be refused.
    ASSERT_TRUE(pbxtest::TestHost::wait_for([&] { return calls.sending(); }));

    std::atomic<bool> unregistered{false};
    std::atomic<bool> send_ran_after{false};
    std::thread unregistering([&] {
        EXPECT_EQ(ast_msg_tech_unregister(&alpha_tech), 0);
        // Read straight after unregistering returns and before the flag is set, so it shows
        // whether a send was still running at that moment.
        send_ran_after = calls.sending();
        unregistered = true;
    });
    // New sends are refused as soon as the technology is gone, while the blocked one still runs.
    ASSERT_TRUE(pbxtest::TestHost::wait_for(
        [&] { return ast_msg_send(make_message("probe"), "alpha:2", "me") == -1; }));
    // The "block" send is still held here, so unregistering has to be waiting for it. Calling
    // release() any earlier would make this check meaningless.
    EXPECT_FALSE(unregistered);
    calls.release();
    sender.join();
    unregistering.join();
    EXPECT_TRUE(unregistered);
    EXPECT_FALSE(send_ran_after);
}

TEST_F(MessageTest, ConsoleCommandJoinsTheRemainingWordsAsBody)
{
    struct Case {
        const char *name;
        const char *line;
        const char *output;
        const char *body; // what the technology received; null: nothing sent
    };
    const Case cases[] = {
        {"words joined by single spaces", "message send alpha:+1555 +1666 hello   big world",
         "Message sent to 'alpha:+1555'\n", "hello big world"},
        {"quoted words keep their blanks", "message send beta:x me \"two  spaces\" end",
         "Message sent to 'beta:x'\n", "two  spaces end"},
        {"technology refuses", "message send alpha:x me refuse",
         "Message to 'alpha:x' could not be sent\n", "refuse"},
        {"unknown technology", "message send zeta:x me hello",
         "Message to 'zeta:x' could not be sent\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = calls.count();
        EXPECT_EQ(host.command(c.line), c.output);
        if (c.body) {
            ASSERT_EQ(calls.count(), before + 1);
            EXPECT_EQ(calls.deliveries.back().body, c.body);
        } else {
            EXPECT_EQ(calls.count(), before);
        }
    }
    // Starts at a value other than the expected one, so the check also fails if the command leaves
    // it unset. TO and FROM without a body must give the usage text.
    int result = -1;
    EXPECT_THAT(host.command("message send alpha:x me", &result),
                HasSubstr("Usage: message send TO FROM BODY..."));
    EXPECT_EQ(result, RESULT_SHOWUSAGE);
}

} // namespace
