/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * A provisioning document through the module: its debug copy made, parsed into a trunk record
 * as a fetched answer is, turned into wizard variables by create_vars, built into objects of
 * all five types by the memory wizards res_pjsip's instance carries (twice, so that the second
 * pass replaces what the first stored), its numbers handed to the SMS registry, then all of it
 * deleted again. Besides crashes and leaks, the checks are what the module promises of
 * provider text: the debug copy shows no credential and no control character, and what
 * create_vars takes from a document holds no control character and names few enough hosts.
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

/* The string values under credential members of \a node, as the module finds them. */
void credentials_of(struct ast_json *node, bool credential, std::vector<std::string> &found)
{
    switch (ast_json_typeof(node)) {
    case AST_JSON_OBJECT:
        for (struct ast_json_iter *iter = ast_json_object_iter(node); iter;
             iter = ast_json_object_iter_next(node, iter)) {
            credentials_of(ast_json_object_iter_value(iter),
                           credential || is_credential_member(ast_json_object_iter_key(iter)),
                           found);
        }
        break;
    case AST_JSON_ARRAY:
        for (size_t i = 0; i < ast_json_array_size(node); ++i) {
            credentials_of(ast_json_array_get(node, i), credential, found);
        }
        break;
    case AST_JSON_STRING:
        if (credential) {
            found.emplace_back(ast_json_string_get(node));
        }
        break;
    default:
        break;
    }
}

bool has_control_character(const std::string &text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

/* The debug copy of \a text: one line, at most debug_copy_limit bytes of the document, and no
 * credential of it (one that looks like a mask could be one by chance, and is passed over). */
void check_debug_copy(struct ast_str *text)
{
    std::string copy = debug_copy(text, fuzz_keycode);
    check(!has_control_character(copy), "the debug copy holds no control character");
    check(copy.size() <= debug_copy_limit + 100, "the debug copy is cut");
    check(copy.find(fuzz_keycode) == std::string::npos, "the debug copy holds no keycode");
    ast_json_error error;
    json_owner document(ast_json_load_str(text, &error));
    std::vector<std::string> credentials;
    if (document) {
        credentials_of(document.get(), false, credentials);
    }
    for (const std::string &credential : credentials) {
        if (credential.size() >= 8 && credential.find("****") == std::string::npos &&
            copy.find(credential) != std::string::npos) {
            fprintf(stderr, "fuzz: credential '%s' in the debug copy: %s\n", credential.c_str(),
                    copy.c_str());
            fuzzsupport::fail("the debug copy holds no credential");
        }
    }
}

/* What create_vars took from the document: no control character, at most remote_hosts_max
 * hosts. Values the section had before are the file's, and are not the document's to answer
 * for: the remote hosts, user name and password are always the document's. */
void check_taken_values(struct ast_category *section)
{
    size_t hosts = 0;
    for (const struct ast_variable *var = ast_category_first(section); var; var = var->next) {
        if (strcmp(var->name, "remote_hosts") == 0 ||
            strcmp(var->name, "outbound_auth/username") == 0 ||
            strcmp(var->name, "outbound_auth/password") == 0) {
            check(!has_control_character(var->value), "a document value has no control character");
        }
        if (strcmp(var->name, "remote_hosts") == 0) {
            split_remote_hosts(var->value, [&hosts](const char *) noexcept {
                ++hosts;
                return true;
            });
        }
    }
    check(hosts <= remote_hosts_max, "a document names few enough remote hosts");
}

/* One input, from start to clean-up. */
void run_input(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return;
    }
    provisioning_input input = split_input(data, size);
    {
        /* The trunk's name as the platform keeps a section's: cut to its longest. */
        fuzzmodule::section_holder named(input.name.c_str());
        check(named.get() != nullptr, "section allocated");
        input.name = ast_category_get_name(named.get());
    }

    str_owner text(ast_str_create(4096));
    check(static_cast<bool>(text), "answer buffer allocated");
    /* As the transfer stores an answer: the bytes up to the first NUL. */
    ast_str_append_substr(text.address(), 0, input.answer.data(), input.answer.size());
    check_debug_copy(text.get());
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
            check_taken_values(section.get());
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
