/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * JSON values. Every value is reference counted: functions that create a value return a new
 * reference, released with ast_json_unref; look-ups return borrowed references.
 */
#ifndef PBX_ASTERISK_JSON_H
#define PBX_ASTERISK_JSON_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ast_json;
struct ast_str;

enum ast_json_type {
    AST_JSON_OBJECT,
    AST_JSON_ARRAY,
    AST_JSON_STRING,
    AST_JSON_INTEGER,
    AST_JSON_REAL,
    AST_JSON_TRUE,
    AST_JSON_FALSE,
    AST_JSON_NULL,
};

/*! Where and why a text failed to parse, as the engine reports it. */
struct ast_json_error {
    int line;     /*!< line of the error, from 1 */
    int column;   /*!< column of the error, in characters */
    int position; /*!< byte offset just past the offending token */
    char text[160];
    char source[160];
};

/*! \brief Parse \a input (object or array at the top, no trailing data). \retval null on error. */
struct ast_json *ast_json_load_string(const char *input, struct ast_json_error *error);
struct ast_json *ast_json_load_str(const struct ast_str *input, struct ast_json_error *error);
struct ast_json *ast_json_load_buf(const char *buffer, size_t buflen, struct ast_json_error *error);

/*! \brief One more reference on \a value; returns it. */
struct ast_json *ast_json_ref(struct ast_json *value);
/*! \brief Release one reference; null is fine. */
void ast_json_unref(struct ast_json *value);

enum ast_json_type ast_json_typeof(const struct ast_json *value);
const char *ast_json_typename(enum ast_json_type type);
/*! \brief Non-zero only for JSON true. */
int ast_json_is_true(const struct ast_json *value);
int ast_json_is_false(const struct ast_json *value);
int ast_json_is_null(const struct ast_json *value);

/* Creation (new references; null on failure). */
struct ast_json *ast_json_object_create(void);
struct ast_json *ast_json_array_create(void);
struct ast_json *ast_json_string_create(const char *value);
struct ast_json *ast_json_integer_create(intmax_t value);
struct ast_json *ast_json_real_create(double value);
struct ast_json *ast_json_true(void);
struct ast_json *ast_json_false(void);
struct ast_json *ast_json_boolean(int value);
struct ast_json *ast_json_null(void);

/*! \brief Text of a string value (borrowed), or null for a non-string. */
const char *ast_json_string_get(const struct ast_json *string);
intmax_t ast_json_integer_get(const struct ast_json *integer);
double ast_json_real_get(const struct ast_json *real);

/*! \brief Borrowed member \a key, or null when missing or when \a object is not an object. */
struct ast_json *ast_json_object_get(struct ast_json *object, const char *key);
/*! \brief Set member \a key; steals the reference to \a value. \retval 0 on success, -1 on error.
 */
int ast_json_object_set(struct ast_json *object, const char *key, struct ast_json *value);
int ast_json_object_del(struct ast_json *object, const char *key);
size_t ast_json_object_size(struct ast_json *object);

/*! \brief Number of elements; 0 for a non-array. */
size_t ast_json_array_size(const struct ast_json *array);
/*! \brief Borrowed element \a index, or null. */
struct ast_json *ast_json_array_get(const struct ast_json *array, size_t index);
/*! \brief Append; steals the reference to \a value. \retval 0 on success, -1 on error. */
int ast_json_array_append(struct ast_json *array, struct ast_json *value);

/* Object iteration. */
struct ast_json_iter;
struct ast_json_iter *ast_json_object_iter(struct ast_json *object);
struct ast_json_iter *ast_json_object_iter_at(struct ast_json *object, const char *key);
struct ast_json_iter *ast_json_object_iter_next(struct ast_json *object,
                                                struct ast_json_iter *iter);
const char *ast_json_object_iter_key(struct ast_json_iter *iter);
struct ast_json *ast_json_object_iter_value(struct ast_json_iter *iter);

enum ast_json_encoding_format {
    AST_JSON_COMPACT,
    AST_JSON_PRETTY,
};

/*! \brief Text of \a root, released with ast_json_free. \retval null on failure. */
char *ast_json_dump_string_format(struct ast_json *root, enum ast_json_encoding_format format);
#define ast_json_dump_string(root) ast_json_dump_string_format(root, AST_JSON_COMPACT)
void ast_json_free(void *p);

/*! \brief Deep equality. */
int ast_json_equal(const struct ast_json *lhs, const struct ast_json *rhs);

#ifdef __cplusplus
}
#endif

#endif
