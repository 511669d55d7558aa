/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The configuration file parser: the input is a configuration file, loaded the way the module
 * loads vantora.conf (a full load, then the unchanged-file check), browsed with the trunk filter
 * and taken apart section by section.
 */
#include "asterisk.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" {
#include "asterisk/config.h"
}

#include "fuzz_support.h"

using fuzzsupport::check;

namespace
{

const char input_file[] = "fuzz.conf";
const char requester[] = "fuzz";
const char trunk_filter[] = "type=^vantora$";

bool is_status(const struct ast_config *cfg)
{
    return cfg == CONFIG_STATUS_FILEMISSING || cfg == CONFIG_STATUS_FILEUNCHANGED ||
           cfg == CONFIG_STATUS_FILEINVALID;
}

/* Reads every section the trunk filter selects as the module does, and checks that the
 * look-ups by name agree with the browse. */
void walk_trunks(struct ast_config *cfg)
{
    struct ast_category *section = nullptr;
    while ((section = ast_category_browse_filtered(cfg, nullptr, section, trunk_filter))) {
        const char *name = ast_category_get_name(section);
        check(name != nullptr, "every section has a name");
        (void)ast_variable_find(section, "keycode");
        (void)ast_variable_find(section, "provider");
        check(ast_category_get(cfg, name, nullptr) != nullptr,
              "a browsed section is found by name");
        check(ast_category_get(cfg, name, trunk_filter) != nullptr,
              "a browsed trunk is found by name and filter");
        for (const struct ast_variable *var = ast_category_first(section); var; var = var->next) {
            check(var->name && var->value, "every variable has a name and a value");
        }
    }
}

/* Every section, templates included, and the name-based browse the console exports use. */
void walk_all(struct ast_config *cfg)
{
    struct ast_category *section = nullptr;
    while ((section = ast_category_browse_filtered(cfg, nullptr, section, "TEMPLATES=include"))) {
        for (const struct ast_variable *var = ast_category_first(section); var; var = var->next) {
            (void)strlen(var->name);
            (void)strlen(var->value);
        }
    }
    const char *name = nullptr;
    while ((name = ast_category_browse(cfg, name))) {
        for (const struct ast_variable *var = ast_variable_browse(cfg, name); var;
             var = var->next) {
            (void)ast_variable_retrieve(cfg, name, var->name);
        }
    }
}

/* Deletes every trunk section while browsing, as a failed pass prunes its kept file. */
void delete_trunks(struct ast_config *cfg)
{
    struct ast_category *section = nullptr;
    while ((section = ast_category_browse_filtered(cfg, nullptr, section, trunk_filter))) {
        section = ast_category_delete(cfg, section);
    }
    check(ast_category_browse_filtered(cfg, nullptr, nullptr, trunk_filter) == nullptr,
          "no trunk section is left after deleting them all");
}

/* Files the seeds include by name, so that includes reach real content. */
const char included_templates[] = "[base](!)\ntype = vantora\nprovider = nx\n\n"
                                  "[t1](base)\nkeycode = k1\n";
const char included_basic[] = "[general]\ncontext = default\n\n[trunk1]\ntype = vantora\n"
                              "keycode = abc123\nprovider => callharbor\n";

/* One input, from start to clean-up. */
void run_input(const uint8_t *data, size_t size)
{
    fuzzsupport::write_config_file(input_file, data, size);

    struct ast_flags none = {0};
    struct ast_config *cfg = ast_config_load2(input_file, requester, none);
    check(cfg != CONFIG_STATUS_FILEUNCHANGED, "a load without the flag never reports unchanged");
    if (is_status(cfg)) {
        return;
    }
    walk_trunks(cfg);
    walk_all(cfg);

    /* Nothing changed since the load above: a reload pass must be told so. */
    struct ast_flags unchanged = {CONFIG_FLAG_FILEUNCHANGED};
    struct ast_config *again = ast_config_load2(input_file, requester, unchanged);
    if (!is_status(again)) {
        ast_config_destroy(again);
    }
    check(again == CONFIG_STATUS_FILEUNCHANGED, "an unchanged file is reported unchanged");

    delete_trunks(cfg);
    ast_config_destroy(cfg);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzsupport::start_host(
        {{"templates.conf", included_templates}, {"basic.conf", included_basic}, {input_file, ""}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::run_without_leaks([&] { run_input(data, size); });
    return 0;
}
