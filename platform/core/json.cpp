/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * JSON values over jansson: struct ast_json is jansson's json_t, so references, look-ups and
 * iteration map one to one. jansson allocates through the platform's accounting (set up when the
 * library is loaded), so every JSON value and every dumped text counts as a platform allocation
 * and can be failed on demand by the test hooks.
 */
#include "asterisk.h"

#include "internal.h"

#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include "asterisk/json.h"
#include "asterisk/strings.h"
}

namespace
{

/*
 * Set when an allocation for jansson came back null. Its lexer ignores some failed buffer growths
 * and parses on, so a load checks this to refuse a document that may have lost bytes.
 */
thread_local bool json_allocation_failed = false;

void *json_counted_malloc(size_t size)
{
    void *block = pbx::allocation_should_fail() ? nullptr : std::malloc(size ? size : 1);
    if (!block) {
        json_allocation_failed = true;
        return nullptr;
    }
    pbx::live_allocations_add(1);
    return block;
}

void json_counted_free(void *block)
{
    if (block) {
        std::free(block);
        pbx::live_allocations_add(-1);
    }
}

/* Installed before any JSON call can run: jansson has allocated nothing yet at library load. */
struct JsonAllocatorSetup {
    JsonAllocatorSetup()
    {
        json_set_alloc_funcs(json_counted_malloc, json_counted_free);
    }
} json_allocator_setup;

json_t *engine(struct ast_json *value)
{
    return reinterpret_cast<json_t *>(value);
}

const json_t *engine(const struct ast_json *value)
{
    return reinterpret_cast<const json_t *>(value);
}

struct ast_json *wrap(json_t *value)
{
    return reinterpret_cast<struct ast_json *>(value);
}

template <size_t N>
void copy_text(char (&dst)[N], const char *src)
{
    std::snprintf(dst, N, "%s", src ? src : "");
}

void copy_error(struct ast_json_error *error, const json_error_t &engine_error)
{
    if (!error) {
        return;
    }
    error->line = engine_error.line;
    error->column = engine_error.column;
    error->position = engine_error.position;
    copy_text(error->text, engine_error.text);
    copy_text(error->source, engine_error.source);
}

void null_input_error(struct ast_json_error *error)
{
    if (!error) {
        return;
    }
    error->line = 0;
    error->column = 0;
    error->position = 0;
    copy_text(error->text, "NULL input string");
    copy_text(error->source, "");
}

/*
 * Flags 0 give the platform's rules: the top level must be an object or an array (no
 * JSON_DECODE_ANY), and anything but white space after it is an error (no
 * JSON_DISABLE_EOF_CHECK). jansson refuses nesting beyond its own depth limit with an error.
 */
constexpr size_t load_flags = 0;

/*
 * The result of one jansson load, refused when any allocation failed on the way: the value is
 * released and the error says "out of memory" at the position jansson stopped (0 when it thought
 * it had succeeded). Returns the caller's reference, or null.
 */
struct ast_json *finish_load(json_t *value, const json_error_t &engine_error,
                             struct ast_json_error *error)
{
    copy_error(error, engine_error);
    if (!json_allocation_failed) {
        return wrap(value);
    }
    json_allocation_failed = false;
    json_decref(value);
    if (error) {
        if (value) {
            error->line = 0;
            error->column = 0;
            error->position = 0;
        }
        copy_text(error->text, "out of memory");
    }
    return nullptr;
}

} // namespace

extern "C" {

struct ast_json *ast_json_load_string(const char *input, struct ast_json_error *error)
{
    if (!input) {
        null_input_error(error);
        return nullptr;
    }
    json_error_t engine_error;
    json_allocation_failed = false;
    json_t *value = json_loads(input, load_flags, &engine_error);
    return finish_load(value, engine_error, error);
}

struct ast_json *ast_json_load_str(const struct ast_str *input, struct ast_json_error *error)
{
    return ast_json_load_string(input ? ast_str_buffer(input) : nullptr, error);
}

struct ast_json *ast_json_load_buf(const char *buffer, size_t buflen, struct ast_json_error *error)
{
    if (!buffer) {
        null_input_error(error);
        return nullptr;
    }
    json_error_t engine_error;
    json_allocation_failed = false;
    json_t *value = json_loadb(buffer, buflen, load_flags, &engine_error);
    return finish_load(value, engine_error, error);
}

struct ast_json *ast_json_ref(struct ast_json *value)
{
    return wrap(json_incref(engine(value)));
}

void ast_json_unref(struct ast_json *value)
{
    json_decref(engine(value));
}

enum ast_json_type ast_json_typeof(const struct ast_json *value)
{
    switch (json_typeof(engine(value))) {
    case JSON_OBJECT:
        return AST_JSON_OBJECT;
    case JSON_ARRAY:
        return AST_JSON_ARRAY;
    case JSON_STRING:
        return AST_JSON_STRING;
    case JSON_INTEGER:
        return AST_JSON_INTEGER;
    case JSON_REAL:
        return AST_JSON_REAL;
    case JSON_TRUE:
        return AST_JSON_TRUE;
    case JSON_FALSE:
        return AST_JSON_FALSE;
    case JSON_NULL:
    default:
        return AST_JSON_NULL;
    }
}

const char *ast_json_typename(enum ast_json_type type)
{
    switch (type) {
    case AST_JSON_OBJECT:
        return "object";
    case AST_JSON_ARRAY:
        return "array";
    case AST_JSON_STRING:
        return "string";
    case AST_JSON_INTEGER:
        return "integer";
    case AST_JSON_REAL:
        return "real";
    case AST_JSON_TRUE:
        return "true";
    case AST_JSON_FALSE:
        return "false";
    case AST_JSON_NULL:
        return "null";
    }
    return "?";
}

int ast_json_is_true(const struct ast_json *value)
{
    return json_is_true(engine(value));
}

int ast_json_is_false(const struct ast_json *value)
{
    return json_is_false(engine(value));
}

int ast_json_is_null(const struct ast_json *value)
{
    return json_is_null(engine(value));
}

struct ast_json *ast_json_object_create(void)
{
    return wrap(json_object());
}

struct ast_json *ast_json_array_create(void)
{
    return wrap(json_array());
}

struct ast_json *ast_json_string_create(const char *value)
{
    return wrap(json_string(value));
}

struct ast_json *ast_json_integer_create(intmax_t value)
{
    return wrap(json_integer(value));
}

struct ast_json *ast_json_real_create(double value)
{
    return wrap(json_real(value));
}

struct ast_json *ast_json_true(void)
{
    return wrap(json_true());
}

struct ast_json *ast_json_false(void)
{
    return wrap(json_false());
}

struct ast_json *ast_json_boolean(int value)
{
    return wrap(json_boolean(value));
}

struct ast_json *ast_json_null(void)
{
    return wrap(json_null());
}

const char *ast_json_string_get(const struct ast_json *string)
{
    return json_string_value(engine(string));
}

intmax_t ast_json_integer_get(const struct ast_json *integer)
{
    return json_integer_value(engine(integer));
}

double ast_json_real_get(const struct ast_json *real)
{
    return json_real_value(engine(real));
}

struct ast_json *ast_json_object_get(struct ast_json *object, const char *key)
{
    return wrap(json_object_get(engine(object), key));
}

int ast_json_object_set(struct ast_json *object, const char *key, struct ast_json *value)
{
    // jansson releases value itself when the set fails, so the reference is stolen either way.
    return json_object_set_new(engine(object), key, engine(value));
}

int ast_json_object_del(struct ast_json *object, const char *key)
{
    return json_object_del(engine(object), key);
}

size_t ast_json_object_size(struct ast_json *object)
{
    return json_object_size(engine(object));
}

size_t ast_json_array_size(const struct ast_json *array)
{
    return json_array_size(engine(array));
}

struct ast_json *ast_json_array_get(const struct ast_json *array, size_t index)
{
    return wrap(json_array_get(engine(array), index));
}

int ast_json_array_append(struct ast_json *array, struct ast_json *value)
{
    // As with objects: the value's reference is the array's, or released, on every path.
    return json_array_append_new(engine(array), engine(value));
}

struct ast_json_iter *ast_json_object_iter(struct ast_json *object)
{
    return static_cast<struct ast_json_iter *>(json_object_iter(engine(object)));
}

struct ast_json_iter *ast_json_object_iter_at(struct ast_json *object, const char *key)
{
    return static_cast<struct ast_json_iter *>(json_object_iter_at(engine(object), key));
}

struct ast_json_iter *ast_json_object_iter_next(struct ast_json *object, struct ast_json_iter *iter)
{
    return static_cast<struct ast_json_iter *>(json_object_iter_next(engine(object), iter));
}

const char *ast_json_object_iter_key(struct ast_json_iter *iter)
{
    return json_object_iter_key(iter);
}

struct ast_json *ast_json_object_iter_value(struct ast_json_iter *iter)
{
    return wrap(json_object_iter_value(iter));
}

/*
 * Compact: no white space at all. Pretty: two-space indentation. As on the platform, only an
 * object or an array can be dumped; anything else gives null. The text is the caller's, for
 * ast_json_free.
 */
char *ast_json_dump_string_format(struct ast_json *root, enum ast_json_encoding_format format)
{
    const size_t flags = format == AST_JSON_PRETTY ? JSON_INDENT(2) : JSON_COMPACT;
    return json_dumps(engine(root), flags);
}

void ast_json_free(void *p)
{
    json_counted_free(p);
}

int ast_json_equal(const struct ast_json *lhs, const struct ast_json *rhs)
{
    return json_equal(engine(lhs), engine(rhs));
}

} // extern "C"
