/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The JSON layer: the input is parsed both as a buffer and as a string (the two ways the
 * module reads provider answers), walked through every accessor, written out in both formats
 * and read back.
 */
#include "asterisk.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" {
#include "asterisk/json.h"
}

#include "fuzz_support.h"

using fuzzsupport::check;

namespace
{

/* Owns one JSON reference. */
struct json_ref {
    struct ast_json *value;
    // Takes over the caller's reference without adding one. A failed parse leaves null here, which
    // run_input tests before using the value.
    explicit json_ref(struct ast_json *v) : value(v) {}
    // A copy would drop the same single reference a second time in its destructor.
    json_ref(const json_ref &) = delete;
    json_ref &operator=(const json_ref &) = delete;
    ~json_ref()
    {
        ast_json_unref(value);
    }
};

void check_error_text(const struct ast_json_error &error)
{
    // The search is bounded by the array's size, so a missing terminator is reported without
    // reading past the field.
    check(memchr(error.text, '\0', sizeof(error.text)) != nullptr, "error text is terminated");
    check(memchr(error.source, '\0', sizeof(error.source)) != nullptr,
          "error source is terminated");
}

/* Visits every value through the typed accessors; counts them. */
size_t walk(struct ast_json *node)
{
    check(ast_json_typename(ast_json_typeof(node)) != nullptr, "every type has a name");
    size_t visited = 1;
    switch (ast_json_typeof(node)) {
    case AST_JSON_OBJECT: {
        size_t members = 0;
        for (struct ast_json_iter *iter = ast_json_object_iter(node); iter;
             iter = ast_json_object_iter_next(node, iter)) {
            const char *key = ast_json_object_iter_key(iter);
            check(key != nullptr, "every member has a key");
            // Compares pointers, not contents: the look-up must return the very value the iterator
            // stands on, so two members sharing a key would fail here.
            check(ast_json_object_get(node, key) == ast_json_object_iter_value(iter),
                  "a member is found by its key");
            // Recursion goes as deep as the document nests. The count includes the container
            // itself: {"a":1,"b":[2]} gives 1 + 1 + 2 = 4.
            visited += walk(ast_json_object_iter_value(iter));
            ++members;
        }
        // Catches a member skipped by the iterator as well as one visited twice.
        check(members == ast_json_object_size(node), "iteration visits every member");
        check(ast_json_array_size(node) == 0, "an object has no array size");
        break;
    }
    case AST_JSON_ARRAY:
        for (size_t i = 0; i < ast_json_array_size(node); ++i) {
            check(ast_json_array_get(node, i) != nullptr, "every element exists");
            visited += walk(ast_json_array_get(node, i));
        }
        // The index equal to the size is the first invalid one; for an empty array that is 0.
        check(ast_json_array_get(node, ast_json_array_size(node)) == nullptr,
              "no element past the end");
        check(ast_json_object_get(node, "") == nullptr, "an array has no members");
        break;
    case AST_JSON_STRING:
        check(ast_json_string_get(node) != nullptr, "a string has text");
        break;
    case AST_JSON_INTEGER:
        (void)ast_json_integer_get(node);
        check(ast_json_string_get(node) == nullptr, "a number has no text");
        break;
    case AST_JSON_REAL:
        (void)ast_json_real_get(node);
        break;
    case AST_JSON_TRUE:
        check(ast_json_is_true(node), "true is true");
        break;
    case AST_JSON_FALSE:
        check(ast_json_is_false(node) && !ast_json_is_true(node), "false is false");
        break;
    case AST_JSON_NULL:
        check(ast_json_is_null(node) && !ast_json_is_true(node), "null is null");
        break;
    }
    return visited;
}

/* Writing a value out and reading it back gives the same value. */
void check_round_trip(struct ast_json *value, enum ast_json_encoding_format format)
{
    char *text = ast_json_dump_string_format(value, format);
    // A value that cannot be written out is passed over, so only successful dumps are compared.
    if (!text) {
        return;
    }
    struct ast_json_error error;
    json_ref reread(ast_json_load_string(text, &error));
    // The parsed value keeps its own copies of strings, so the dump can go before the comparison.
    ast_json_free(text);
    check(reread.value != nullptr, "a dump reads back");
    check(ast_json_equal(value, reread.value), "a dump reads back as the same value");
}

/* One input, from start to clean-up. */
void run_input(const uint8_t *data, size_t size)
{
    const char *buffer = reinterpret_cast<const char *>(data);

    struct ast_json_error buf_error;
    // Zeroed first, so a field the parser leaves unwritten still reads as an empty, terminated
    // string.
    memset(&buf_error, 0, sizeof(buf_error));
    json_ref from_buf(ast_json_load_buf(buffer, size, &buf_error));
    if (!from_buf.value) {
        check_error_text(buf_error);
    }

    // The fuzzer's bytes carry no terminator; the copy supplies the one that the string parser
    // stops at.
    std::string text(buffer, size);
    struct ast_json_error str_error;
    memset(&str_error, 0, sizeof(str_error));
    json_ref from_str(ast_json_load_string(text.c_str(), &str_error));
    if (!from_str.value) {
        check_error_text(str_error);
    }
    // With a NUL inside, the parsers see different text: for the bytes '1', NUL, 'x' the string
    // parser reads just "1" while the buffer parser gets all three. Results are comparable only
    // without one.
    if (!memchr(data, '\0', size)) {
        check((from_buf.value != nullptr) == (from_str.value != nullptr),
              "buffer and string parses agree");
        if (from_buf.value) {
            check(ast_json_equal(from_buf.value, from_str.value),
                  "buffer and string parses give the same value");
        }
    }

    // Both results are exercised, since an input with a NUL can yield two different values, or
    // only one.
    for (struct ast_json *value : {from_buf.value, from_str.value}) {
        if (!value) {
            continue;
        }
        walk(value);
        check_round_trip(value, AST_JSON_COMPACT);
        check_round_trip(value, AST_JSON_PRETTY);
        // Raises the count and drops it again, leaving the json_ref's own reference to release the
        // value at the end.
        struct ast_json *extra = ast_json_ref(value);
        check(extra == value, "a new reference is the same value");
        ast_json_unref(extra);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzsupport::start_host({});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The json_ref owners inside run_input release their values before it returns, so the parsed
    // trees are gone when the lambda ends.
    fuzzsupport::run_without_leaks([&] { run_input(data, size); });
    return 0;
}
