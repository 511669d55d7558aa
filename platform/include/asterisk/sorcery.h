/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The sorcery object store: named instances, object types with registered fields, wizards that
 * store objects (the "memory" wizard and the "config" file wizard), and observers.
 *
 * The wizard's removal operation is the member delete_ of struct ast_sorcery_wizard (the
 * platform's own name is a C++ keyword); C++ modules include this header between a definition of
 * that keyword as delete_ and its removal, which gives the same member name with either header.
 */
#ifndef PBX_ASTERISK_SORCERY_H
#define PBX_ASTERISK_SORCERY_H

#ifndef PBX_ASTERISK_H
#error "Include \"asterisk.h\" first, before any other header of the source file"
#endif

#include <stddef.h>
#include <stdint.h>

#include "asterisk/astobj2.h"
#include "asterisk/config.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ast_module;
struct ast_sorcery;
struct ast_sorcery_object;
struct ast_sorcery_object_type;

/*! The header every sorcery object starts with (SORCERY_OBJECT(details) as first member). */
struct ast_sorcery_object_details {
    struct ast_sorcery_object *object;
};

#define SORCERY_OBJECT(details)                                                                    \
    struct {                                                                                       \
        struct ast_sorcery_object_details details;                                                 \
    } details

#define MAX_OBJECT_FIELD 128

enum ast_sorcery_apply_result {
    AST_SORCERY_APPLY_FAIL = -1,
    AST_SORCERY_APPLY_SUCCESS = 0,
    AST_SORCERY_APPLY_DUPLICATE = 1,
    AST_SORCERY_APPLY_DEFAULT_UNNECESSARY = 2,
    AST_SORCERY_APPLY_NO_CONFIGURATION = 3,
};

enum ast_sorcery_wizard_apply_flags {
    AST_SORCERY_WIZARD_APPLY_NONE = (0 << 0),
    AST_SORCERY_WIZARD_APPLY_CACHING = (1 << 0),
    AST_SORCERY_WIZARD_APPLY_READONLY = (1 << 1),
    AST_SORCERY_WIZARD_APPLY_ALLOW_DUPLICATE = (1 << 2),
};

enum ast_sorcery_wizard_position {
    AST_SORCERY_WIZARD_POSITION_LAST = -1,
    AST_SORCERY_WIZARD_POSITION_FIRST = 0,
};

enum ast_sorcery_retrieve_flags {
    AST_RETRIEVE_FLAG_DEFAULT = 0,
    AST_RETRIEVE_FLAG_MULTIPLE = (1 << 0),
    AST_RETRIEVE_FLAG_ALL = (1 << 1),
};

enum ast_sorcery_field_handler_flags {
    AST_HANDLER_PREFER_STRING, /*!< multi-valued fields as one comma-separated variable */
    AST_HANDLER_PREFER_LIST,   /*!< multi-valued fields as one variable per value */
    AST_HANDLER_ONLY_STRING,
    AST_HANDLER_ONLY_LIST,
};

typedef void *(*aco_type_item_alloc)(const char *category);
typedef struct ast_variable *(*sorcery_transform_handler)(struct ast_variable *set);
typedef int (*sorcery_apply_handler)(const struct ast_sorcery *sorcery, void *obj);

/*! A storage back end. Operations a wizard does not offer are null. */
struct ast_sorcery_wizard {
    const char *name;
    struct ast_module *module;
    void *(*open)(const char *data);
    void (*load)(void *data, const struct ast_sorcery *sorcery, const char *type);
    void (*reload)(void *data, const struct ast_sorcery *sorcery, const char *type);
    void (*close)(void *data);
    int (*create)(const struct ast_sorcery *sorcery, void *data, void *object);
    void *(*retrieve_id)(const struct ast_sorcery *sorcery, void *data, const char *type,
                         const char *id);
    void (*retrieve_regex)(const struct ast_sorcery *sorcery, void *data, const char *type,
                           struct ao2_container *objects, const char *regex);
    void (*retrieve_prefix)(const struct ast_sorcery *sorcery, void *data, const char *type,
                            struct ao2_container *objects, const char *prefix,
                            const size_t prefix_len);
    void *(*retrieve_fields)(const struct ast_sorcery *sorcery, void *data, const char *type,
                             const struct ast_variable *fields);
    void (*retrieve_multiple)(const struct ast_sorcery *sorcery, void *data, const char *type,
                              struct ao2_container *objects, const struct ast_variable *fields);
    int (*update)(const struct ast_sorcery *sorcery, void *data, void *object);
    int (*delete_)(const struct ast_sorcery *sorcery, void *data, void *object);
    int (*is_stale)(const struct ast_sorcery *sorcery, void *data, void *object);
    void (*force_reload)(void *data, const struct ast_sorcery *sorcery, const char *type);
};

/*! Observers of every instance (added once, process-wide). */
struct ast_sorcery_global_observer {
    void (*instance_created)(const char *name, struct ast_sorcery *sorcery);
    void (*wizard_registered)(const char *name, const struct ast_sorcery_wizard *wizard);
    void (*instance_destroying)(const char *name, struct ast_sorcery *sorcery);
    void (*wizard_unregistering)(const char *name, const struct ast_sorcery_wizard *wizard);
};

/*! Observers of one instance. */
struct ast_sorcery_instance_observer {
    void (*instance_loading)(const char *name, const struct ast_sorcery *sorcery, int reloaded);
    void (*instance_loaded)(const char *name, const struct ast_sorcery *sorcery, int reloaded);
    void (*wizard_mapped)(const char *name, struct ast_sorcery *sorcery, const char *object_type,
                          struct ast_sorcery_wizard *wizard, const char *wizard_args,
                          void *wizard_data);
    void (*object_type_registered)(const char *name, struct ast_sorcery *sorcery,
                                   const char *object_type);
    void (*object_type_loading)(const char *name, const struct ast_sorcery *sorcery,
                                const char *object_type, int reloaded);
    void (*object_type_loaded)(const char *name, const struct ast_sorcery *sorcery,
                               const char *object_type, int reloaded);
};

/* --- wizards and instances ------------------------------------------------------------------ */

int __ast_sorcery_wizard_register(const struct ast_sorcery_wizard *interface,
                                  struct ast_module *module);
#define ast_sorcery_wizard_register(interface) __ast_sorcery_wizard_register(interface, NULL)
int ast_sorcery_wizard_unregister(const struct ast_sorcery_wizard *interface);

/*!
 * \brief Open the instance named after \a module, creating it when it does not exist (which fires
 * the global observers' instance_created). \return a new reference, or null on failure.
 */
struct ast_sorcery *__ast_sorcery_open(const char *module, const char *file, int line,
                                       const char *func);
#define ast_sorcery_open() __ast_sorcery_open(AST_MODULE, __FILE__, __LINE__, __func__)
/*! \brief The instance of \a module_name with a new reference, or null. */
struct ast_sorcery *ast_sorcery_retrieve_by_module_name(const char *module_name);
/*! \brief Release a reference; the last one fires instance_destroying, then frees it. */
void ast_sorcery_unref(struct ast_sorcery *sorcery);
/*! \brief The instance's name (its module's). */
const char *ast_sorcery_get_module(const struct ast_sorcery *sorcery);

int ast_sorcery_global_observer_add(const struct ast_sorcery_global_observer *callbacks);
void ast_sorcery_global_observer_remove(const struct ast_sorcery_global_observer *callbacks);
int ast_sorcery_instance_observer_add(struct ast_sorcery *sorcery,
                                      const struct ast_sorcery_instance_observer *callbacks);
void ast_sorcery_instance_observer_remove(struct ast_sorcery *sorcery,
                                          const struct ast_sorcery_instance_observer *callbacks);

/* --- object types ---------------------------------------------------------------------------- */

/*! \brief Map \a name with \a data to \a type only when the type has no mapping yet. */
enum ast_sorcery_apply_result __ast_sorcery_apply_default(struct ast_sorcery *sorcery,
                                                          const char *type, const char *module,
                                                          const char *name, const char *data);
#define ast_sorcery_apply_default(sorcery, type, name, data)                                       \
    __ast_sorcery_apply_default((sorcery), (type), AST_MODULE, (name), (data))

/*!
 * \brief Insert a mapping of wizard type \a wizard_type_name with \a wizard_args at \a position
 * (-1: last). Creates the object type when it does not exist and fires wizard_mapped. The wizard
 * and its data are handed back through \a wizard and \a wizard_data (either may be null), without
 * a new reference: both stay usable while the mapping stays on the type.
 */
enum ast_sorcery_apply_result
__ast_sorcery_object_type_insert_wizard(struct ast_sorcery *sorcery, const char *object_type_name,
                                        const char *module, const char *wizard_type_name,
                                        const char *wizard_args,
                                        enum ast_sorcery_wizard_apply_flags flags, int position,
                                        struct ast_sorcery_wizard **wizard, void **wizard_data);
#define ast_sorcery_object_type_insert_wizard(sorcery, object_type_name, wizard_type_name,         \
                                              wizard_args, flags, position, wizard, wizard_data)   \
    __ast_sorcery_object_type_insert_wizard((sorcery), (object_type_name), AST_MODULE,             \
                                            (wizard_type_name), (wizard_args), (flags),            \
                                            (position), (wizard), (wizard_data))

/*!
 * \brief Remove the first mapping of \a object_type_name whose wizard type is \a wizard_type_name
 * and whose arguments equal \a wizard_args (null: the first mapping of that wizard type). The
 * mapping's data is closed as soon as no call in progress uses it; a reference held on the type
 * does not keep it. \retval 0 on success, -1 when there is no such type or mapping.
 */
int __ast_sorcery_object_type_remove_wizard(struct ast_sorcery *sorcery,
                                            const char *object_type_name, const char *module,
                                            const char *wizard_type_name, const char *wizard_args);
#define ast_sorcery_object_type_remove_wizard(sorcery, object_type_name, wizard_type_name,         \
                                              wizard_args)                                         \
    __ast_sorcery_object_type_remove_wizard((sorcery), (object_type_name), AST_MODULE,             \
                                            (wizard_type_name), (wizard_args))

/*!
 * \brief Register object type \a type (fires object_type_registered). As on the platform, the
 * type must have been mapped to a wizard first, and is registered once. \retval 0, -1.
 */
int __ast_sorcery_object_register(struct ast_sorcery *sorcery, const char *type,
                                  unsigned int hidden, unsigned int reloadable,
                                  aco_type_item_alloc alloc, sorcery_transform_handler transform,
                                  sorcery_apply_handler apply);
#define ast_sorcery_object_register(sorcery, type, alloc, transform, apply)                        \
    __ast_sorcery_object_register((sorcery), (type), 0, 1, (alloc), (transform), (apply))

/*!
 * \brief Take registered object type \a type out of \a sorcery. No observer is told. The type,
 * its mappings and their data (a memory wizard's objects) are freed when the last reference to
 * the type goes: at once unless someone holds one from ast_sorcery_get_object_type. From then on
 * the type is unknown to the instance; mapping the name again builds a new type.
 * \retval 0 on success, -1 when the instance has no registered type of that name.
 */
int ast_sorcery_object_unregister(struct ast_sorcery *sorcery, const char *type);

/*!
 * \brief The object type \a type of \a sorcery: a new reference (release with ao2_ref(type, -1)),
 * or null. The reference keeps the type with its mappings and their data alive, even after the
 * type is unregistered; a mapping removed with __ast_sorcery_object_type_remove_wizard is not kept.
 */
struct ast_sorcery_object_type *ast_sorcery_get_object_type(const struct ast_sorcery *sorcery,
                                                            const char *type);

/*!
 * \brief The number of wizards mapped to object type \a type, or -1 for an unknown type.
 */
int ast_sorcery_get_wizard_mapping_count(struct ast_sorcery *sorcery, const char *type);

/*!
 * \brief The mapping at \a index (0: the first asked) of object type \a type: its wizard through
 * \a wizard, with a new reference the caller releases with ao2_cleanup, and its data through
 * \a data (no reference; usable while the mapping stays on the type). Either may be null.
 * \retval 0 on success, -1 for an unknown type or an index out of range.
 */
int ast_sorcery_get_wizard_mapping(struct ast_sorcery *sorcery, const char *type, int index,
                                   struct ast_sorcery_wizard **wizard, void **data);

/*!
 * \brief Whether \a object_type has a field named \a field_name (letter case aside, as applying
 * an object set finds fields). Extended fields ("@name") are no registered fields.
 * \retval 1 registered, 0 not.
 */
int ast_sorcery_is_object_field_registered(const struct ast_sorcery_object_type *object_type,
                                           const char *field_name);

/*
 * Field registration (stand-in form). Values are kept as text, checked and normalised by the
 * field's type when applied; each object prints them back as the same text.
 */
enum ast_sorcery_field_type {
    AST_SORCERY_FIELD_STRING, /*!< any text */
    AST_SORCERY_FIELD_BOOL,   /*!< ast_true decides; printed "true" or "false" */
    AST_SORCERY_FIELD_YESNO,  /*!< ast_true decides; printed "yes" or "no" */
    AST_SORCERY_FIELD_UINT,   /*!< decimal digits only, within [min, max] */
    AST_SORCERY_FIELD_DOUBLE, /*!< a decimal number */
    AST_SORCERY_FIELD_ENUM,   /*!< one of the listed words */
    AST_SORCERY_FIELD_URI,    /*!< begins with "sip:" or "sips:" */
    AST_SORCERY_FIELD_CODECS, /*!< comma-separated: "all", "!name" or a known codec name */
    AST_SORCERY_FIELD_CUSTOM, /*!< the field's own handler decides */
};

/*! A field may hold several values: each applied value adds one. */
#define AST_SORCERY_FIELD_MULTIPLE (1 << 0)

/*!
 * A custom field handler: check \a value and store the text to keep in \a *result (allocated
 * with ast_malloc; the store releases it). \retval 0 to accept, non-zero to refuse.
 */
typedef int (*sorcery_field_text_handler)(const char *name, const char *value, char **result);

struct ast_sorcery_field_desc {
    const char *name;
    const char *default_value; /*!< text applied at allocation; null or "" for none */
    enum ast_sorcery_field_type type;
    unsigned int flags;         /*!< AST_SORCERY_FIELD_MULTIPLE */
    unsigned long min, max;     /*!< AST_SORCERY_FIELD_UINT range (max 0: no upper bound) */
    const char *const *choices; /*!< AST_SORCERY_FIELD_ENUM and list words, null-terminated */
    sorcery_field_text_handler handler; /*!< AST_SORCERY_FIELD_CUSTOM */
};

/*! \brief Register one field of registered type \a type (a name not seen before, not starting
 * with "@"; a default the field's kind accepts). \retval 0, -1. */
int ast_sorcery_object_field_register_desc(struct ast_sorcery *sorcery, const char *type,
                                           const struct ast_sorcery_field_desc *field);
/*! \brief Register a field of a simple kind. \retval 0, -1. */
int ast_sorcery_object_field_register(struct ast_sorcery *sorcery, const char *type,
                                      const char *name, const char *default_val,
                                      enum ast_sorcery_field_type opt_type, unsigned int flags);
/*! \brief Register a field with a custom handler. \retval 0, -1. */
int ast_sorcery_object_field_register_custom(struct ast_sorcery *sorcery, const char *type,
                                             const char *name, const char *default_val,
                                             sorcery_field_text_handler handler,
                                             unsigned int flags);

/*! \brief The text of field \a name of \a object (the first value of a multi-valued one), or
 * null when it has none. Borrowed from the object. */
const char *ast_sorcery_object_get_field(const void *object, const char *name);
/*! \brief Number of values of field \a name of \a object. */
size_t ast_sorcery_object_get_field_count(const void *object, const char *name);

/* --- loading --------------------------------------------------------------------------------- */

/*!
 * \brief Load every registered object type: instance_loading; per type object_type_loading, each
 * mapping's load, object_type_loaded; then instance_loaded. All on the calling thread. The types
 * come in the order of the instance's hash table of types, which is neither registration nor
 * creation order: rely on none.
 */
void ast_sorcery_load(const struct ast_sorcery *sorcery);
/*! \brief Load one registered type: object_type_loading, each mapping's load, object_type_loaded
 * (reloaded 0), on the calling thread. */
void ast_sorcery_load_object(const struct ast_sorcery *sorcery, const char *type);
/*! \brief As ast_sorcery_load, with each mapping's reload (reloaded 1). */
void ast_sorcery_reload(const struct ast_sorcery *sorcery);
void ast_sorcery_reload_object(const struct ast_sorcery *sorcery, const char *type);

/* --- objects --------------------------------------------------------------------------------- */

/*! \brief A new zeroed object of \a size bytes that starts with SORCERY_OBJECT (one reference). */
void *ast_sorcery_generic_alloc(size_t size, ao2_destructor_fn destructor);
/*! \brief A new object of \a type with id \a id and the type's defaults, or null. */
void *ast_sorcery_alloc(const struct ast_sorcery *sorcery, const char *type, const char *id);
/*! \brief A copy of \a object (new reference), or null. */
void *ast_sorcery_copy(const struct ast_sorcery *sorcery, const void *object);

/*!
 * \brief Every field of \a object as text, in field registration order, then its extended fields
 * as "@name" in the order first set; without id and type. Every registered field is listed, one
 * without a value as an empty value, so callers skip empty ones as they need. A multi-valued field
 * gives one variable per value with the list forms, one comma-joined variable with the string
 * forms. \return a new list (ast_variables_destroy), or null.
 */
struct ast_variable *ast_sorcery_objectset_create2(const struct ast_sorcery *sorcery,
                                                   const void *object,
                                                   enum ast_sorcery_field_handler_flags flags);
#define ast_sorcery_objectset_create(sorcery, object)                                              \
    ast_sorcery_objectset_create2(sorcery, object, AST_HANDLER_PREFER_STRING)

/*!
 * \brief Apply \a objectset to \a object in order ("@name" sets an extended field), then the
 * type's apply check. An unknown name or a refused value logs an error and returns -1 at once.
 */
int ast_sorcery_objectset_apply(const struct ast_sorcery *sorcery, void *object,
                                struct ast_variable *objectset);

/*!
 * \brief For each variable of \a modified, in order: added to \a *changes (newest first) when the
 * first variable of that name in \a original is missing or has another value.
 * \retval 0 on success, -1 on failure (no partial list).
 */
int ast_sorcery_changeset_create(const struct ast_variable *original,
                                 const struct ast_variable *modified,
                                 struct ast_variable **changes);

/*! \brief Store through every mapping that is not read-only. \retval 0 when one succeeded. */
int ast_sorcery_create(const struct ast_sorcery *sorcery, void *object);
int ast_sorcery_update(const struct ast_sorcery *sorcery, void *object);
int ast_sorcery_delete(const struct ast_sorcery *sorcery, void *object);

/*! \brief The first object of that id a mapping has, with a new reference, or null. */
void *ast_sorcery_retrieve_by_id(const struct ast_sorcery *sorcery, const char *type,
                                 const char *id);
/*!
 * \brief With AST_RETRIEVE_FLAG_MULTIPLE: a new list container, sorted by id, of the matching
 * objects of every mapping, one per id (the first mapping wins); null fields match all. Without
 * it: the first object a mapping finds (new reference), or null when fields is null.
 *
 * Each field is compared with the first variable of its name (letter case aside) in the object's
 * object set (ast_sorcery_objectset_create2, list form, "@name" extended fields included); an
 * object whose set lacks the name does not match. A name may end in a space and an operator:
 * "=", "!=", "<", "<=", ">", ">=", "regex" (POSIX extended, unanchored) or "like" ("%" any run
 * of characters, "_" any one). Without one, a value written "/.../" is a regular expression and
 * any other value asks for equality: numeric when both values are numbers ("1" equals "01"),
 * else exact. A pattern that does not compile matches nothing. The memory wizard builds the
 * object set of every object it holds for every such search.
 */
void *ast_sorcery_retrieve_by_fields(const struct ast_sorcery *sorcery, const char *type,
                                     unsigned int flags, struct ast_variable *fields);
/*!
 * \brief A new container, sorted by id, of the objects whose id matches \a regex (POSIX
 * extended, unanchored), one per id; null for an unknown type.
 */
struct ao2_container *ast_sorcery_retrieve_by_regex(const struct ast_sorcery *sorcery,
                                                    const char *type, const char *regex);
/*!
 * \brief A new container, sorted by id, of the objects whose id begins with the first
 * \a prefix_len bytes of \a prefix, one per id; null for an unknown type.
 */
struct ao2_container *ast_sorcery_retrieve_by_prefix(const struct ast_sorcery *sorcery,
                                                     const char *type, const char *prefix,
                                                     const size_t prefix_len);

const char *ast_sorcery_object_get_id(const void *object);
const char *ast_sorcery_object_get_type(const void *object);
/*! \brief Value of extended field "@name", \a name given without the "@"; null when the object
 * has no such field. Borrowed from the object. */
const char *ast_sorcery_object_get_extended(const void *object, const char *name);
/*!
 * \brief Set extended field \a name (with or without its leading "@"); a null \a value removes
 * it. Not for an object already stored: store a changed copy instead. \retval 0, -1.
 */
int ast_sorcery_object_set_extended(const void *object, const char *name, const char *value);

/*! ao2 helpers on object ids: key or object search, exact id. */
int ast_sorcery_object_id_compare(void *obj, void *arg, int flags);
int ast_sorcery_object_id_hash(const void *obj, int flags);
int ast_sorcery_object_id_sort(const void *obj, const void *arg, int flags);

#ifdef __cplusplus
}
#endif

#endif
