/*
 * A provisioning document through the module: parsed into a trunk record as a fetched answer
 * is, turned into wizard variables by create_vars, built into objects of all five types by the
 * memory wizards res_pjsip's instance carries (twice, so that the second pass replaces what the
 * first stored), its numbers handed to the SMS registry, then all of it deleted again.
 *
 * Input: the first byte picks the provider (low bit: 0 callharbor, 1 nx); the answer text runs
 * to the first NUL byte; after it, lines of the trunk's section in vantora.conf ("name=value",
 * or "[name]" to rename the trunk).
 */
#include "asterisk.h"

#include "../../module/res_pjsip_config_vantora.cpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_module_support.h"

using fuzzsupport::check;

namespace
{

const char fuzz_keycode[] = "FUZZ-KEYCODE-0123456789";

/* What one input asks for, taken apart. */
struct provisioning_input {
    uint32_t provider = 0;
    std::string answer;
    std::string name = "fuzz-trunk";
    std::vector<std::pair<std::string, std::string>> section;
};

provisioning_input split_input(const uint8_t *data, size_t size)
{
    provisioning_input input;
    input.provider = data[0] & 1;
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    size_t nul = rest.find('\0');
    input.answer = rest.substr(0, nul);
    if (nul == std::string::npos) {
        return input;
    }
    std::string lines = rest.substr(nul + 1);
    size_t start = 0;
    while (start <= lines.size()) {
        size_t end = lines.find('\n', start);
        std::string line = lines.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? lines.size() + 1 : end + 1;
        if (line.size() >= 3 && line.front() == '[' && line.back() == ']' &&
            line.find('\0') == std::string::npos) {
            input.name = line.substr(1, line.size() - 2);
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0) {
            continue;
        }
        input.section.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return input;
}

/* The remote hosts the builders will see for \a section, counted as wizard_apply_handler does. */
size_t remote_host_count(struct ast_category *section)
{
    remote_hosts hosts;
    for (const struct ast_variable *var = ast_category_first(section); var; var = var->next) {
        if (strcmp(var->name, "remote_hosts") == 0 && !ast_strlen_zero(var->value)) {
            hosts.add(var->value);
        }
    }
    return hosts.list()->size();
}

bool is_stored(const char *type, const char *id)
{
    struct object_type_wizard *entry = find_wizard(type);
    ao2_owner<void> stored(
        entry->wizard->retrieve_id(entry->sorcery, entry->wizard_data, type, id));
    return static_cast<bool>(stored);
}

/* What a successful builder of \a type must have left in the store. */
void check_built(const char *type, struct ast_category *section)
{
    const char *name = ast_category_get_name(section);
    std::string id = name;
    if (strcmp(type, "auth") == 0) {
        id += "-oauth"; /* create_vars always sets sends_auth */
    } else if (strcmp(type, "identify") == 0) {
        id += "-identify";
    } else if (strcmp(type, "registration") == 0) {
        size_t hosts = remote_host_count(section);
        for (size_t i = 0; i < hosts; ++i) {
            id = std::string(name) + "-reg-" + std::to_string(i);
            check(is_stored(type, id.c_str()), "one registration per remote host is stored");
        }
        id = std::string(name) + "-reg-" + std::to_string(hosts);
        check(!is_stored(type, id.c_str()), "no registration beyond the remote hosts");
        return;
    }
    check(is_stored(type, id.c_str()), "a builder that succeeds stores its object");
}

/* One input, from start to clean-up. */
void run_input(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return;
    }
    provisioning_input input = split_input(data, size);

    str_owner text(ast_str_create(4096));
    check(static_cast<bool>(text), "answer buffer allocated");
    /* As the transfer stores an answer: the bytes up to the first NUL. */
    ast_str_append_substr(text.address(), 0, input.answer.data(), input.answer.size());
    struct vantora_config *record =
        parse_json_str(input.provider, fuzz_keycode, input.name.c_str(), text.get());
    if (!record) {
        return;
    }
    record->config_timeout_ms = 10000;
    record->config_retries = 3;
    record->config_retry_wait_ms = 1000;

    {
        fuzzmodule::section_holder section(input.name.c_str());
        check(section.get() != nullptr, "section allocated");
        check(section.add("type", "vantora") &&
                  section.add("provider", vantora::provider_at(input.provider)->name) &&
                  section.add("keycode", fuzz_keycode),
              "section variables added");
        for (const auto &var : input.section) {
            check(section.add(var.first.c_str(), var.second.c_str()), "section variable added");
        }
        if (create_vars(record, section.get()) == 0) {
            struct ast_sorcery *sorcery = ast_sip_get_sorcery();
            for (int pass = 0; pass < 2; ++pass) {
                for (const char *const *type = object_types; *type; ++type) {
                    if (wizard_apply_handler(sorcery, find_wizard(*type), section.get()) == 0) {
                        check_built(*type, section.get());
                    }
                }
            }
            vantora_sms_add_endpoint(record);
        }
        fuzzmodule::delete_trunk_and_check_empty(input.name.c_str());
    }
    vantora_config_dtor(record);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzmodule::start_module();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::run_without_leaks([&] { run_input(data, size); });
    return 0;
}
