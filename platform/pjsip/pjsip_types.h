/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * What the SIP stand-in's modules (res_pjsip.so and the modules that add object types to its
 * instance) share: owners of ao2 references and variable lists, the field-table shorthands, and
 * the registration of one object type mapped by default to the config wizard on pjsip.conf.
 * Internal to platform/pjsip: every module compiles its own copy of pjsip_types.cpp, hidden.
 * Include after "asterisk.h" and the C++ standard headers.
 */
#ifndef PBX_PJSIP_TYPES_H
#define PBX_PJSIP_TYPES_H

#include <cstddef>

extern "C" {
#include "asterisk/astobj2.h"
#include "asterisk/config.h"
#define delete delete_
#include "asterisk/sorcery.h"
#undef delete
}

namespace pjsip
{

/* Releases one ao2 reference (null is fine) when it goes out of scope. */
class ao2_ref_holder
{
  public:
    explicit ao2_ref_holder(void *obj) noexcept : obj_(obj) {}
    ao2_ref_holder(const ao2_ref_holder &) = delete;
    ao2_ref_holder &operator=(const ao2_ref_holder &) = delete;
    ~ao2_ref_holder()
    {
        ao2_cleanup(obj_);
    }
    void *get() const noexcept
    {
        return obj_;
    }

  private:
    void *obj_;
};

/* Destroys a variable list (null is fine) when it goes out of scope. */
class variables_holder
{
  public:
    explicit variables_holder(struct ast_variable *list) noexcept : list_(list) {}
    variables_holder(const variables_holder &) = delete;
    variables_holder &operator=(const variables_holder &) = delete;
    ~variables_holder()
    {
        ast_variables_destroy(list_);
    }
    struct ast_variable *get() const noexcept
    {
        return list_;
    }

  private:
    struct ast_variable *list_;
};

/* Field-table rows: a plain field of kind KIND, an unsigned one with a range, a choice of words. */
#define SIP_FIELD(name, def, kind)                                                                 \
    {                                                                                              \
        name, def, AST_SORCERY_FIELD_##kind                                                        \
    }
#define SIP_UINT_FIELD(name, def, low, high)                                                       \
    {                                                                                              \
        name, def, AST_SORCERY_FIELD_UINT, 0, low, high                                            \
    }
#define SIP_ENUM_FIELD(name, def, words)                                                           \
    {                                                                                              \
        name, def, AST_SORCERY_FIELD_ENUM, 0, 0, 0, words                                          \
    }

/* One object type: its name, its fields in registration order and its apply check. */
struct object_type_info {
    const char *name;
    const struct ast_sorcery_field_desc *fields;
    size_t field_count;
    sorcery_apply_handler apply;
};

/* True when field \a name of \a object has a non-empty value. */
bool has_value(const void *object, const char *name) noexcept;

/*
 * Map the config wizard on pjsip.conf (sections of type \a info.name) to the type unless it has
 * a mapping already, register the type (observers see object_type_registered) and its fields.
 * Logs what failed. \retval false on failure; what was registered stays.
 */
bool register_object_type(struct ast_sorcery *sorcery, const object_type_info &info) noexcept;

} // namespace pjsip

#endif
