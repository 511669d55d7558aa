/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * JSON values: what parses and where a parse fails, type tests and look-ups that tolerate the
 * wrong type, building and dumping, object iteration, and failed allocations.
 */
#include "asterisk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "asterisk/json.h"
#include "asterisk/strings.h"
#include "asterisk/utils.h"
#include "pbx/testing.h"
}

namespace
{

// Parses, builds, dumps and walks JSON values and checks the results, the parse errors and that
// nothing stays allocated. Values a test owns sit in Json handles, which drop one reference when
// they go; dumped text sits in Text. load and dump wrap parsing and printing, so a test can go
// from text to value and back in a few lines. The fixture records the live counts before a test
// and compares them afterwards, when the test's local handles are gone, so a leaked reference
// fails the test that caused it.
struct Unref {
    void operator()(ast_json *value) const
    {
        // unique_ptr skips its deleter for a null pointer, so a failed load held in a Json needs
        // no special case.
        ast_json_unref(value);
    }
};
using Json = std::unique_ptr<ast_json, Unref>;

struct FreeText {
    void operator()(char *text) const
    {
        ast_json_free(text);
    }
};
using Text = std::unique_ptr<char, FreeText>;

// The returned handle owns the parsed root. Pointers taken out of it with the get calls are
// borrowed and must not be put in a Json of their own without ast_json_ref.
Json load(const char *input, ast_json_error *error = nullptr)
{
    return Json(ast_json_load_string(input, error));
}

// Copies the dumped text into a std::string, so the allocated buffer is freed before this returns.
// A dump that yields no text becomes "(null)", which cannot be confused with a JSON null inside a
// container, dumped as plain null.
std::string dump(ast_json *value, ast_json_encoding_format format = AST_JSON_COMPACT)
{
    Text text(ast_json_dump_string_format(value, format));
    return text ? text.get() : "(null)";
}

class JsonTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Both counts are taken as a baseline and not expected to be zero, since earlier code in
        // the process may still hold blocks.
        objects_before_ = pbx_test_live_ao2_objects();
        allocations_before_ = pbx_test_live_allocations();
    }
    void TearDown() override
    {
        // Disarms a failure that a test left pending, so it cannot hit an allocation made after
        // this test. Locals of the test body are destroyed before TearDown runs; a Json kept as a
        // fixture member would still be alive here and count as a leak.
        pbx_test_fail_allocation(0);
        EXPECT_EQ(objects_before_, pbx_test_live_ao2_objects());
        EXPECT_EQ(allocations_before_, pbx_test_live_allocations());
    }

  private:
    long objects_before_ = 0;
    long allocations_before_ = 0;
};

TEST_F(JsonTest, RefusedInputReportsWhereTheEngineStopped)
{
    struct Case {
        const char *name;
        const char *input;
        int line;
        int column;
        // For "[1, 2] x" the offending x is the eighth byte, so the position is 8.
        int position; /* bytes, just past the offending token */
        const char *text;
    };
    const Case cases[] = {
        {"trailing comma", "{\"a\": 1,}", 1, 9, 9, "string or '}' expected near '}'"},
        {"trailing data", "[1, 2] x", 1, 8, 8, "end of file expected near 'x'"},
        {"second document", "{\"a\":1}{}", 1, 8, 8, "end of file expected near '{'"},
        {"top-level number", "42", 1, 2, 2, "'[' or '{' expected near '42'"},
        {"top-level string", "\"str\"", 1, 5, 5, "'[' or '{' expected near '\"str\"'"},
        {"empty text", "", 1, 0, 0, "'[' or '{' expected near end of file"},
        {"unterminated array", "[1,2", 1, 4, 4, "']' expected near end of file"},
        {"error on a later line", "{\"a\":\n  tru}", 2, 5, 11, "invalid token near 'tru'"},
        {"column counts characters, position bytes", "{\"\xc3\xa9\": x}", 1, 7, 8,
         "invalid token near 'x'"},
        {"NUL escape", "[\"\\u0000\"]", 1, 9, 9,
         "\\u0000 is not allowed without JSON_ALLOW_NUL near '\"\\u0000\"'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new zeroed record for each case, so values from the previous failure cannot satisfy
        // the checks.
        ast_json_error error{};
        EXPECT_EQ(nullptr, load(c.input, &error));
        EXPECT_EQ(c.line, error.line);
        EXPECT_EQ(c.column, error.column);
        EXPECT_EQ(c.position, error.position);
        EXPECT_STREQ(c.text, error.text);
        EXPECT_STREQ("<string>", error.source);
    }
}

TEST_F(JsonTest, NullInputAndDeepNestingFailWithoutCrashing)
{
    ast_json_error error{};
    EXPECT_EQ(nullptr, load(nullptr, &error));
    // Only the presence of a message is required for null input, not its wording.
    EXPECT_STRNE("", error.text);
    EXPECT_EQ(nullptr, ast_json_load_str(nullptr, &error));
    EXPECT_EQ(nullptr, ast_json_load_buf(nullptr, 0, &error));
    EXPECT_EQ(nullptr, load(nullptr)) << "no error record is fine";

    // The brackets are balanced, so the text is well formed and the depth limit alone can refuse
    // it. Without such a limit, input like this could exhaust the stack of a recursive parser.
    std::string deep(10000, '[');
    deep += std::string(10000, ']');
    EXPECT_EQ(nullptr, load(deep.c_str(), &error));
    EXPECT_STREQ("maximum parsing depth reached near '['", error.text);
}

TEST_F(JsonTest, AcceptedInputFromEachSource)
{
    Json from_string = load(" {\"a\": [1, 2]}\n\t ");
    ASSERT_TRUE(from_string) << "white space around the document is fine";
    EXPECT_EQ("{\"a\":[1,2]}", dump(from_string.get()));

    const char buffer[] = "[true]garbage past the length";
    // The length 6 covers exactly "[true]". Reading on would meet the garbage and fail as trailing
    // data, so success shows that the length is respected and no terminator is needed.
    Json from_buffer(ast_json_load_buf(buffer, 6, nullptr));
    ASSERT_TRUE(from_buffer);
    EXPECT_EQ("[true]", dump(from_buffer.get()));

    ast_str *str = ast_str_create(16);
    ASSERT_NE(nullptr, str);
    // Takes the address of the pointer because ast_str_set may move the string when it grows.
    ast_str_set(&str, 0, "%s", "[]");
    Json from_str(ast_json_load_str(str, nullptr));
    // Freed before the assertion, which returns from the test on failure and would otherwise leak
    // the string. It also shows that the parsed value does not depend on its source text.
    ast_free(str);
    ASSERT_TRUE(from_str);
    EXPECT_EQ(0u, ast_json_array_size(from_str.get()));
}

TEST_F(JsonTest, TypeTestsAndLookupsTolerateTheWrongType)
{
    // Elements stand in the same order as the rows of cases below, because the loop pairs them by
    // index. The object has the key "k" and the inner array has one element, which the look-ups in
    // the loop rely on.
    Json doc = load("[{\"k\": 1}, [7], \"s\", 12, 1.5, true, false, null]");
    ASSERT_TRUE(doc);
    struct Case {
        const char *name;
        ast_json_type type;
        const char *type_name;
    };
    const Case cases[] = {
        {"object", AST_JSON_OBJECT, "object"}, {"array", AST_JSON_ARRAY, "array"},
        {"string", AST_JSON_STRING, "string"}, {"integer", AST_JSON_INTEGER, "integer"},
        {"real", AST_JSON_REAL, "real"},       {"true", AST_JSON_TRUE, "true"},
        {"false", AST_JSON_FALSE, "false"},    {"null", AST_JSON_NULL, "null"},
    };
    ASSERT_EQ(ARRAY_LEN(cases), ast_json_array_size(doc.get()));
    for (size_t i = 0; i < ARRAY_LEN(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.name);
        // Borrowed from doc, so it is not released here.
        ast_json *value = ast_json_array_get(doc.get(), i);
        ASSERT_NE(nullptr, value);
        EXPECT_EQ(c.type, ast_json_typeof(value));
        EXPECT_STREQ(c.type_name, ast_json_typename(ast_json_typeof(value)));
        // Each accessor is tried on each type: it must answer for its own type and give false,
        // null or 0 for the other seven. The comparison with 0 turns the int result into a bool.
        EXPECT_EQ(c.type == AST_JSON_TRUE, ast_json_is_true(value) != 0);
        EXPECT_EQ(c.type == AST_JSON_FALSE, ast_json_is_false(value) != 0);
        EXPECT_EQ(c.type == AST_JSON_NULL, ast_json_is_null(value) != 0);
        EXPECT_EQ(c.type == AST_JSON_STRING, ast_json_string_get(value) != nullptr);
        EXPECT_EQ(c.type == AST_JSON_OBJECT, ast_json_object_get(value, "k") != nullptr);
        EXPECT_EQ(c.type == AST_JSON_ARRAY ? 1u : 0u, ast_json_array_size(value));
    }
    EXPECT_STREQ("s", ast_json_string_get(ast_json_array_get(doc.get(), 2)));
    EXPECT_EQ(12, ast_json_integer_get(ast_json_array_get(doc.get(), 3)));
    EXPECT_DOUBLE_EQ(1.5, ast_json_real_get(ast_json_array_get(doc.get(), 4)));
    // Index 8 is one past the last element; out of range gives null, as do a missing key and a
    // null key.
    EXPECT_EQ(nullptr, ast_json_array_get(doc.get(), ARRAY_LEN(cases)));
    EXPECT_EQ(nullptr, ast_json_object_get(ast_json_array_get(doc.get(), 0), "missing"));
    EXPECT_EQ(nullptr, ast_json_object_get(ast_json_array_get(doc.get(), 0), nullptr));
}

TEST_F(JsonTest, BuiltValuesDumpCompactAndPretty)
{
    Json root(ast_json_object_create());
    ASSERT_TRUE(root);
    // Setting a value hands its reference to the object, so the newly created string is not
    // released here.
    ASSERT_EQ(0, ast_json_object_set(root.get(), "name", ast_json_string_create("trunk")));
    ast_json *numbers = ast_json_array_create();
    // From here root owns the array, and numbers is a borrowed pointer that stays valid while root
    // holds it. Appending through it changes the array inside root.
    ASSERT_EQ(0, ast_json_object_set(root.get(), "numbers", numbers));
    // 15551230000 is above 4294967295, so a value cut to 32 bits would show up in the dumps.
    ASSERT_EQ(0, ast_json_array_append(numbers, ast_json_integer_create(15551230000)));
    ASSERT_EQ(0, ast_json_array_append(numbers, ast_json_boolean(0)));
    ASSERT_EQ(0, ast_json_object_set(root.get(), "none", ast_json_null()));
    EXPECT_EQ(3u, ast_json_object_size(root.get()));

    EXPECT_EQ("{\"name\":\"trunk\",\"numbers\":[15551230000,false],\"none\":null}",
              dump(root.get()));
    EXPECT_EQ("{\n  \"name\": \"trunk\",\n  \"numbers\": [\n    15551230000,\n    false\n  ],\n"
              "  \"none\": null\n}",
              dump(root.get(), AST_JSON_PRETTY));

    EXPECT_EQ(0, ast_json_object_del(root.get(), "none"));
    // The second delete finds no such key and reports -1. With "none" gone, root has the same two
    // members as copy below.
    EXPECT_EQ(-1, ast_json_object_del(root.get(), "none"));
    Json copy = load("{\"numbers\":[15551230000,false],\"name\":\"trunk\"}");
    EXPECT_TRUE(ast_json_equal(root.get(), copy.get())) << "member order does not matter";

    // Setting into something that is not an object still takes the value's reference.
    EXPECT_EQ(-1, ast_json_object_set(numbers, "x", ast_json_string_create("lost")));
    // Appending to an object fails in the same way and also consumes the string; if it did not,
    // the live counts in TearDown would differ.
    EXPECT_EQ(-1, ast_json_array_append(root.get(), ast_json_string_create("lost")));
    EXPECT_EQ(nullptr, ast_json_string_create("\xff not UTF-8"));

    Json scalar(ast_json_integer_create(1));
    EXPECT_EQ("(null)", dump(scalar.get())) << "only objects and arrays are dumped";
    EXPECT_EQ("(null)", dump(nullptr));
}

TEST_F(JsonTest, ReferencesKeepValuesAlive)
{
    Json doc = load("{\"inner\": {\"v\": 1}}");
    ASSERT_TRUE(doc);
    // The look-up returns a borrowed pointer, so a reference is added before the handle takes
    // ownership. Without it, dropping doc would free the value and the handle would release it
    // again.
    Json inner(ast_json_ref(ast_json_object_get(doc.get(), "inner")));
    doc.reset();
    EXPECT_EQ(1, ast_json_integer_get(ast_json_object_get(inner.get(), "v")));
    EXPECT_EQ(nullptr, ast_json_ref(nullptr));
    ast_json_unref(nullptr);
}

TEST_F(JsonTest, ObjectIterationVisitsMembersInDocumentOrder)
{
    // The keys are deliberately not in alphabetical order, so a sorted walk would give a, m, z and
    // fail.
    Json doc = load("{\"z\": 1, \"a\": 2, \"m\": 3}");
    ASSERT_TRUE(doc);
    std::vector<std::string> visited;
    for (ast_json_iter *iter = ast_json_object_iter(doc.get()); iter;
         iter = ast_json_object_iter_next(doc.get(), iter)) {
        visited.push_back(std::string(ast_json_object_iter_key(iter)) + "=" +
                          std::to_string(ast_json_integer_get(ast_json_object_iter_value(iter))));
    }
    // The extra parentheses keep the commas of the initializer from being read as macro arguments.
    EXPECT_EQ((std::vector<std::string>{"z=1", "a=2", "m=3"}), visited);

    ast_json_iter *at = ast_json_object_iter_at(doc.get(), "a");
    ASSERT_NE(nullptr, at);
    EXPECT_STREQ("a", ast_json_object_iter_key(at));
    EXPECT_EQ(nullptr, ast_json_object_iter_at(doc.get(), "missing"));

    Json array = load("[1]");
    EXPECT_EQ(nullptr, ast_json_object_iter(array.get()));
}

TEST_F(JsonTest, FailedAllocationMakesLoadReturnNullWithoutLeak)
{
    const char *input = "{\"trunks\": [{\"id\": \"a\", \"numbers\": [1, 2]}, {\"id\": \"b\"}]}";
    long before = pbx_test_live_allocations();
    {
        Json doc = load(input);
        ASSERT_TRUE(doc);
        EXPECT_GT(pbx_test_live_allocations(), before) << "values count as platform blocks";
    }
    EXPECT_EQ(before, pbx_test_live_allocations());

    long failures = 0;
    // Fails the first allocation of a load, then the second, and so on. If a load makes n
    // allocations, rounds 1 to n must return null and release what they had built, and round n + 1
    // succeeds and ends the loop.
    for (long k = 1;; ++k) {
        SCOPED_TRACE(k);
        pbx_test_fail_allocation(k);
        Json doc = load(input);
        if (!pbx_test_allocation_failed()) {
            EXPECT_TRUE(doc) << "no allocation failed, so the load succeeds";
            break;
        }
        ++failures;
        EXPECT_FALSE(doc);
        // doc is null in a failed round, so the count must already be back at before while doc is
        // still in scope.
        EXPECT_EQ(before, pbx_test_live_allocations());
        // Stops the otherwise endless loop if loads keep failing.
        ASSERT_LT(k, 1000) << "the load should run out of allocations to fail";
    }
    EXPECT_GT(failures, 5);

    pbx_test_fail_allocation(1);
    EXPECT_EQ(nullptr, ast_json_object_create());
    // The armed failure was used up by the create above, so this load succeeds. The hook is armed
    // again only afterwards, so that it hits the dump and not the load.
    Json doc = load(input);
    pbx_test_fail_allocation(1);
    EXPECT_EQ(nullptr, ast_json_dump_string(doc.get()));
}

} // namespace
