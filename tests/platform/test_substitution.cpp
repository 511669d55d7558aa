/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Variable lists and ${...} substitution, as the module's templates use them.
 */
#include "asterisk.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

extern "C" {
#include "asterisk/chanvars.h"
#include "asterisk/pbx.h"
#include "asterisk/strings.h"
#include "pbx/testing.h"
}

namespace
{

/* Owns one variable list and one growable string; checks that the test handed everything back. */
class SubstitutionTest : public ::testing::Test
{
  protected:
    // Takes both baselines before creating the list and the string, so that these count as leaks
    // too unless TearDown frees them. A failed assertion here skips the test body, but TearDown
    // still runs.
    void SetUp() override
    {
        live_allocations_ = pbx_test_live_allocations();
        live_objects_ = pbx_test_live_ao2_objects();
        vars_ = ast_var_list_create();
        buf_ = ast_str_create(16);
        ASSERT_NE(vars_, nullptr);
        ASSERT_NE(buf_, nullptr);
    }
    void TearDown() override
    {
        // Cancels a failure the test left armed, then frees before counting: compared earlier, the
        // list and the string would show up as leaks.
        pbx_test_fail_allocation(0);
        ast_var_list_destroy(vars_);
        ast_free(buf_);
        EXPECT_EQ(pbx_test_live_allocations(), live_allocations_) << "allocation leaked";
        EXPECT_EQ(pbx_test_live_ao2_objects(), live_objects_) << "ao2 object leaked";
    }

    // Appends, so that lookups meet the names in the order of the calls. The list owns the
    // variable from then on.
    void add(const char *name, const char *value)
    {
        struct ast_var_t *var = ast_var_assign(name, value);
        ASSERT_NE(var, nullptr);
        AST_VAR_LIST_INSERT_TAIL(vars_, var);
    }

    // Passes the string's address because growing may move it, and reuses buf_ from call to call.
    // A maxlen of 0 sets no limit, a positive one caps the buffer in bytes, and -1 forbids growth.
    std::string substitute(const char *templ, ssize_t maxlen = 0)
    {
        ast_str_substitute_variables_varshead(&buf_, maxlen, vars_, templ);
        return std::string(ast_str_buffer(buf_), ast_str_strlen(buf_));
    }

    struct varshead *vars_ = nullptr;
    struct ast_str *buf_ = nullptr;

  private:
    long live_allocations_ = 0;
    long live_objects_ = 0;
};

TEST_F(SubstitutionTest, ReplacesVariablesAndLeavesOtherTextAlone)
{
    add("USER", "alice");
    add("DOMAIN", "example.net");
    add("user", "lower");
    add("USER", "second");
    add("EMPTY", "");
    add("INDEX", "2");
    add("HOST_2", "pbx2");
    add("WHICH", "US");
    add("RAW", "${USER}");

    struct Case {
        const char *name;
        const char *templ;
        const char *expected;
    };
    // Nested names resolve from the inside: ${INDEX} gives 2, the outer name becomes HOST_2, and
    // that yields pbx2. RAW shows the limit of this: text that came out of a value is not scanned
    // again.
    const Case cases[] = {
        {"no variables", "plain text {braces} $", "plain text {braces} $"},
        {"one variable", "sip:${USER}@${DOMAIN}", "sip:alice@example.net"},
        {"names are case-sensitive", "${user}", "lower"},
        {"first of two variables wins", "${USER}", "alice"},
        {"undefined name is empty", "<${NOPE}>", "<>"},
        {"empty value", "<${EMPTY}>", "<>"},
        {"adjacent", "${USER}${USER}", "alicealice"},
        {"nested name expands inside out", "${HOST_${INDEX}}", "pbx2"},
        {"nested whole name", "${${WHICH}ER}", "alice"},
        {"values are not expanded again", "${RAW}", "${USER}"},
        {"lone dollar is literal", "cost $5 $$ $", "cost $5 $$ $"},
        {"dollar before a variable", "$${USER}", "$alice"},
        {"unterminated takes the rest as name", "x${USER", "xalice"},
        {"unterminated empty name", "x${", "x"},
        {"function call is empty", "[${LEN(abc)}]", "[]"},
        {"empty name", "[${}]", "[]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(substitute(c.templ), c.expected);
    }
}

TEST_F(SubstitutionTest, OffsetAndLengthTakeASubstring)
{
    add("NUM", "0123456789");
    struct Case {
        const char *templ;
        const char *expected;
    };
    // A negative offset counts from the end and a negative length drops characters there: -4:-1
    // starts at index 6 and stops before 9, giving 678. Out-of-range values are clamped: -20
    // starts at 0 and 8:5 stops at the end. 5:-6 would end at 4, before its start, so it is empty.
    const Case cases[] = {
        {"${NUM:0}", "0123456789"}, {"${NUM:2}", "23456789"}, {"${NUM:2:3}", "234"},
        {"${NUM:2:}", "23456789"},  {"${NUM:-3}", "789"},     {"${NUM:-3:2}", "78"},
        {"${NUM:1:-2}", "1234567"}, {"${NUM:-4:-1}", "678"},  {"${NUM:3:0}", ""},
        {"${NUM:0:-20}", ""},       {"${NUM:8:5}", "89"},     {"${NUM:20}", ""},
        {"${NUM:-20:2}", "01"},     {"${NUM:5:-6}", ""},      {"${NOPE:1:2}", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.templ);
        EXPECT_EQ(substitute(c.templ), c.expected);
    }
}

TEST_F(SubstitutionTest, ResetsTheBufferAndHonoursMaxlen)
{
    add("LONG", "abcdefghijklmnopqrstuvwxyz");
    // Leftover text shows that substitution replaces the contents instead of appending to them.
    ast_str_set(&buf_, 0, "old text");
    EXPECT_EQ(substitute("${LONG}"), "abcdefghijklmnopqrstuvwxyz");
    EXPECT_EQ(substitute("new"), "new");

    struct ast_str *small = ast_str_create(8);
    ASSERT_NE(small, nullptr);
    // Puts the 8-byte string where substitute() looks. It must be swapped back before the free,
    // since substitute() may have moved it and TearDown frees whatever buf_ holds.
    std::swap(small, buf_);
    // One byte goes to the terminator: 8 bytes hold 7 letters, and a limit of 12 holds 11.
    EXPECT_EQ(substitute("${LONG}", -1), "abcdefg") << "-1 keeps the current size";
    EXPECT_EQ(substitute("${LONG}", 12), "abcdefghijk");
    std::swap(small, buf_);
    ast_free(small);

    ast_str_substitute_variables_varshead(&buf_, 0, nullptr, "a${X}b");
    EXPECT_STREQ(ast_str_buffer(buf_), "ab") << "no list: every name is undefined";
}

TEST_F(SubstitutionTest, VariableIsOneBlockAndListFreesAll)
{
    long before = pbx_test_live_allocations();
    struct ast_var_t *var = ast_var_assign("NAME", "value");
    ASSERT_NE(var, nullptr);
    EXPECT_EQ(pbx_test_live_allocations(), before + 1);
    EXPECT_STREQ(ast_var_name(var), "NAME");
    EXPECT_STREQ(ast_var_value(var), "value");
    ast_var_delete(var);
    EXPECT_EQ(pbx_test_live_allocations(), before);

    struct varshead *list = ast_var_list_create();
    ASSERT_NE(list, nullptr);
    for (const char *name : {"A", "B", "C"}) {
        struct ast_var_t *item = ast_var_assign(name, "v");
        ASSERT_NE(item, nullptr);
        AST_VAR_LIST_INSERT_TAIL(list, item);
    }
    std::vector<std::string> order;
    struct ast_var_t *item;
    AST_LIST_TRAVERSE(list, item, entries)
    {
        order.emplace_back(ast_var_name(item));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
    ast_var_list_destroy(list);
    // A null list must be accepted: TearDown passes one when SetUp could not create the list.
    ast_var_list_destroy(nullptr);
    EXPECT_EQ(pbx_test_live_allocations(), before);
}

TEST_F(SubstitutionTest, FailedAllocationsReportNullAndLeakNothing)
{
    // The countdown starts at the next allocation and fires once, so it is armed again for each
    // call under test.
    pbx_test_fail_allocation(1);
    EXPECT_EQ(ast_var_assign("A", "b"), nullptr);
    pbx_test_fail_allocation(1);
    EXPECT_EQ(ast_var_list_create(), nullptr);

    // Added before arming, so that the failure falls inside the substitution, whose 200 characters
    // do not fit the 16-byte string.
    add("LONG", std::string(200, 'x').c_str());
    pbx_test_fail_allocation(1);
    substitute("${LONG}");
    EXPECT_TRUE(pbx_test_allocation_failed());
    EXPECT_LT(ast_str_strlen(buf_), ast_str_size(buf_)) << "the string stays usable";
    // The failure is spent, so the same string can now grow to the full value.
    EXPECT_EQ(substitute("${LONG}"), std::string(200, 'x'));
}

} // namespace
