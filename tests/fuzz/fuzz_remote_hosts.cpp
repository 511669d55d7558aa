/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * remote_hosts of a trunk section: split into hosts, each host reduced to an identify match,
 * and the three builders that use the hosts (identify, aor contacts, registrations) run on
 * them, then everything deleted again.
 *
 * The builders only ever see the hosts of one document, which may name at most
 * remote_hosts_max (the module refuses a document with more): an input with more hosts is split
 * and matched whole, and builds nothing. Building costs a registration, a contact and a match
 * per host, so an input of hundreds of hosts would cost as many objects for no path the module
 * can take.
 *
 * Input: one remote_hosts value per line (commas split further, as in vantora.conf).
 */
#include "asterisk.h"

#include "../../module/res_pjsip_config_vantora.cpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_module_support.h"

using fuzzsupport::check;

namespace
{

const char trunk_name[] = "fuzz-trunk";

/* The switches and credentials create_vars gives every trunk, so that every builder runs. */
const struct {
    const char *name;
    const char *value;
} fixed_variables[] = {
    {"type", "vantora"},
    {"sends_auth", "yes"},
    {"accepts_auth", "no"},
    {"sends_registrations", "yes"},
    {"accepts_registrations", "no"},
    {"sends_line_with_registrations", "no"},
    {"outbound_auth/username", "fuzz-user"},
};

/* A host as split: not empty, no blanks around it. */
void check_host(const char *host)
{
    check(*host != '\0', "no host is empty");
    std::string copy(host);
    check(ast_strip(copy.data()) == copy.data() && strlen(copy.data()) == strlen(host),
          "no host has blanks around it");
}

/* The match of a host: a piece of it, and without the port of a "host:port". */
void check_match(const char *host, const char *match)
{
    check(match != nullptr, "every host has a match");
    check(strstr(host, match) != nullptr, "a match is a piece of its host");
    const char *colon = strchr(host, ':');
    if (host[0] != '[' && colon && !strchr(colon + 1, ':')) {
        check(!strchr(match, ':'), "a host's port is cut off");
    }
}

/* A host as a URI holds it: an IPv6 address in brackets, anything else as it is. */
void check_uri_host(const char *host)
{
    str_owner uri;
    check(expand_pattern("sip:${REMOTE_HOST}", host, nullptr, uri) == 0, "a host expands");
    const char *expanded = ast_str_buffer(uri.get()) + 4;
    if (is_bare_ipv6_address(host)) {
        check(expanded[0] == '[' && strlen(expanded) == strlen(host) + 2 &&
                  strncmp(expanded + 1, host, strlen(host)) == 0 &&
                  expanded[strlen(host) + 1] == ']',
              "an IPv6 address is bracketed in a URI");
    } else {
        check(strcmp(expanded, host) == 0, "any other host is taken as it is");
    }
}

bool is_stored(const char *type, const std::string &id)
{
    struct object_type_wizard *entry = find_wizard(type);
    ao2_owner<void> stored(
        entry->wizard->retrieve_id(entry->sorcery, entry->wizard_data, type, id.c_str()));
    return static_cast<bool>(stored);
}

/* One input, from start to clean-up. */
void run_input(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    {
        fuzzmodule::section_holder section(trunk_name);
        check(section.get() != nullptr, "section allocated");
        for (const auto &fixed : fixed_variables) {
            check(section.add(fixed.name, fixed.value), "section variable added");
        }
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end == std::string::npos ? end : end - start);
            start = end == std::string::npos ? text.size() + 1 : end + 1;
            check(section.add("remote_hosts", line.c_str()), "remote_hosts added");
        }

        remote_hosts hosts;
        check(hosts.ok(), "host list allocated");
        for (const struct ast_variable *var = ast_category_first(section.get()); var;
             var = var->next) {
            if (strcmp(var->name, "remote_hosts") == 0 && !ast_strlen_zero(var->value)) {
                hosts.add(var->value);
            }
        }
        size_t count = hosts.list()->size();
        for (size_t i = 0; i < count; ++i) {
            const char *host = (*hosts.list())[i];
            check_host(host);
            text_owner match(remote_host_match(host));
            check_match(host, match.get());
            check_uri_host(host);
        }
        if (count > remote_hosts_max) {
            return;
        }

        struct ast_sorcery *sorcery = ast_sip_get_sorcery();
        if (wizard_apply_handler(sorcery, find_wizard("identify"), section.get()) == 0) {
            check(count > 0, "an identify needs a remote host");
            check(is_stored("identify", std::string(trunk_name) + "-identify"),
                  "a built identify is stored");
        }
        if (wizard_apply_handler(sorcery, find_wizard("aor"), section.get()) == 0) {
            check(is_stored("aor", trunk_name), "a built aor is stored");
        }
        if (wizard_apply_handler(sorcery, find_wizard("registration"), section.get()) == 0) {
            for (size_t i = 0; i < count; ++i) {
                check(is_stored("registration",
                                std::string(trunk_name) + "-reg-" + std::to_string(i)),
                      "one registration per remote host is stored");
            }
        }
        fuzzmodule::delete_trunk_and_check_empty(trunk_name);
    }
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
