/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * For the targets that compile the module's frame into themselves (included right after
 * module/res_pjsip_config_vantora.cpp): the module brought up against res_pjsip's instance as a
 * real load would, a trunk section made in memory, and the store emptied and checked after
 * each input.
 */
#ifndef PBX_FUZZ_MODULE_SUPPORT_H
#define PBX_FUZZ_MODULE_SUPPORT_H

#include <string>

#include "fuzz_support.h"

namespace fuzzmodule
{

using fuzzsupport::check;

/* The module's unload, then the platform (see fuzzsupport::stop_host). */
inline void unload_module_at_exit()
{
    unload_module();
}

/*!
 * Starts the platform with res_pjsip and an empty vantora.conf, then runs the module's own
 * load, which attaches to res_pjsip's instance and records one memory wizard per object type.
 */
inline void start_module()
{
    fuzzsupport::start_host({{"pjsip.conf", ""}, {"vantora.conf", ""}},
                            {"res_pjsip", "res_pjsip_outbound_registration"});
    check(load_module() == AST_MODULE_LOAD_SUCCESS, "the module loads");
    fuzzsupport::host().before_stop = unload_module_at_exit;
    check(ast_sip_get_sorcery() != nullptr, "res_pjsip's instance exists");
    for (const char *const *type = object_types; *type; ++type) {
        check(find_wizard(*type) != nullptr, "every object type has its wizard");
    }
}

/*! Counts the objects of the entry's memory wizard, optionally only those of trunk \a name. */
inline int stored_count(struct object_type_wizard *entry, const char *name = nullptr)
{
    container_owner objects(
        ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, nullptr, nullptr));
    check(static_cast<bool>(objects), "temporary container allocated");
    variables_owner fields(name ? ast_variable_new("@vantora", name, "") : nullptr);
    entry->wizard->retrieve_multiple(entry->sorcery, entry->wizard_data, entry->object_type,
                                     objects.get(), fields.get());
    return ao2_container_count(objects.get());
}

/*!
 * Deletes trunk \a name's objects of every type as a removed section's are deleted, then checks
 * that nothing is left in any memory wizard (anything left is deleted too, so that the next
 * input starts from an empty store, and the input is reported).
 */
inline void delete_trunk_and_check_empty(const char *name)
{
    for (const char *const *type = object_types; *type; ++type) {
        check(delete_trunk_objects(find_wizard(*type), "Fuzz", name) == 0,
              "a trunk's objects can be deleted");
    }
    vantora_sms_remove_endpoint(name);
    check(vantora_sms_trunk_numbers(name).empty(), "a removed trunk keeps no number");
    int left = 0;
    for (const char *const *type = object_types; *type; ++type) {
        struct object_type_wizard *entry = find_wizard(*type);
        int count = stored_count(entry);
        if (count > 0) {
            fprintf(stderr, "fuzz: %d %s object(s) of trunk '%s' outlived its deletion\n", count,
                    *type, name);
            container_owner objects(
                ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, nullptr, nullptr));
            entry->wizard->retrieve_multiple(entry->sorcery, entry->wizard_data, entry->object_type,
                                             objects.get(), nullptr);
            delete_objects_in(objects.get(), entry);
        }
        left += count;
    }
    check(left == 0, "deleting a trunk's objects leaves none of them stored");
}

/*! Owns a trunk section made in memory (not linked into any configuration). */
class section_holder
{
  public:
    explicit section_holder(const char *name)
        : section_(ast_category_new(name, VANTORA_CONFIG_FILE, 1))
    {
    }
    section_holder(const section_holder &) = delete;
    section_holder &operator=(const section_holder &) = delete;
    ~section_holder()
    {
        ast_category_destroy(section_);
    }
    struct ast_category *get() const
    {
        return section_;
    }
    /*! Appends \a name = \a value; false when the variable cannot be made. */
    bool add(const char *name, const char *value)
    {
        struct ast_variable *var = ast_variable_new(name, value, VANTORA_CONFIG_FILE);
        if (!var) {
            return false;
        }
        ast_variable_append(section_, var); /* the section owns it now */
        return true;
    }

  private:
    struct ast_category *section_;
};

} // namespace fuzzmodule

#endif
