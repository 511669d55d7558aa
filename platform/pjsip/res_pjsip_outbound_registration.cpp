/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Outbound registrations: the object type "registration" of res_pjsip's instance, there while
 * this module is loaded, mapped by default to the config wizard on pjsip.conf.
 *
 * Applying a registration sends its REGISTER at once, whether or not the object is stored then;
 * here that is an entry in the platform's REGISTER journal (pbx/testing.h). A registration
 * cannot be applied without a transport that can reach its registrar: one bound to an IPv6
 * address for a registrar written as an IPv6 address, a TLS one for a "sips:" registrar (the
 * registration's own "transport" when it names one, otherwise any of res_pjsip's store). Such an
 * apply fails without a log line. A registrar that needs neither is not checked against the
 * transports (the stand-in has no default transport of its own to fall back on).
 */
#include "asterisk.h"

#include <atomic>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <strings.h>

#include "pjsip_types.h"

extern "C" {
#include "asterisk/logger.h"
#include "asterisk/module.h"
#include "asterisk/strings.h"
#include "asterisk/utils.h"
#include "pbx/testing.h"

struct ast_sorcery *ast_sip_get_sorcery(void);
}

namespace
{

using pjsip::ao2_ref_holder;
using pjsip::has_value;

/*
 * res_pjsip's instance while the type is registered in it (borrowed: res_pjsip owns it). Cleared
 * when the instance is destroyed, which happens when res_pjsip unloads first; then there is
 * nothing to unregister.
 */
std::atomic<struct ast_sorcery *> registered_in{nullptr};

void instance_destroying(const char *, struct ast_sorcery *sorcery) noexcept
{
    registered_in.compare_exchange_strong(sorcery, nullptr);
}

const struct ast_sorcery_global_observer instance_watch = {
    nullptr,
    nullptr,
    instance_destroying,
    nullptr,
};

/* --- transports --------------------------------------------------------------------------------
 */

/* What a registrar asks of the transport that reaches it. */
struct transport_needs {
    bool ipv6 = false; /* bound to an IPv6 address */
    bool tls = false;  /* protocol tls */

    bool any() const noexcept
    {
        return ipv6 || tls;
    }
};

/*
 * True when the host of \a hostport ("[ADDRESS]:PORT", "[ADDRESS]", or a bare address) is an IPv6
 * address. A bare text counts only as a whole: in "2001:db8::1:5060" nothing marks a port.
 */
bool is_ipv6_host(const std::string &hostport)
{
    std::string host = hostport;
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close == std::string::npos) {
            return false;
        }
        host = host.substr(1, close - 1);
    }
    struct in6_addr address;
    return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

/* sip:[USER@]HOST[:PORT][;PARAMS][?HEADERS], or the same after "sips:". */
transport_needs needs_of(const char *uri)
{
    transport_needs needs;
    const char *rest;
    if (strncasecmp(uri, "sips:", 5) == 0) {
        needs.tls = true;
        rest = uri + 5;
    } else if (strncasecmp(uri, "sip:", 4) == 0) {
        rest = uri + 4;
    } else {
        return needs;
    }
    std::string hostport(rest, std::strcspn(rest, ";?>"));
    size_t at = hostport.rfind('@');
    if (at != std::string::npos) {
        hostport.erase(0, at + 1);
    }
    needs.ipv6 = is_ipv6_host(hostport);
    return needs;
}

bool transport_suits(const void *transport, const transport_needs &needs)
{
    if (needs.tls) {
        const char *protocol = ast_sorcery_object_get_field(transport, "protocol");
        if (!protocol || strcasecmp(protocol, "tls") != 0) {
            return false;
        }
    }
    if (needs.ipv6) {
        const char *bind = ast_sorcery_object_get_field(transport, "bind");
        if (!bind || !is_ipv6_host(bind)) {
            return false;
        }
    }
    return true;
}

/* Whether a transport of \a sorcery's store can carry \a registration's REGISTER. */
bool has_usable_transport(const struct ast_sorcery *sorcery, const void *registration)
{
    transport_needs needs = needs_of(ast_sorcery_object_get_field(registration, "server_uri"));
    if (!needs.any()) {
        return true;
    }
    const char *named = ast_sorcery_object_get_field(registration, "transport");
    if (!ast_strlen_zero(named)) {
        ao2_ref_holder transport(ast_sorcery_retrieve_by_id(sorcery, "transport", named));
        return transport.get() && transport_suits(transport.get(), needs);
    }
    ao2_ref_holder transports(
        ast_sorcery_retrieve_by_fields(sorcery, "transport", AST_RETRIEVE_FLAG_MULTIPLE, nullptr));
    if (!transports.get()) {
        return false;
    }
    bool found = false;
    struct ao2_iterator it =
        ao2_iterator_init(static_cast<struct ao2_container *>(transports.get()), 0);
    while (void *transport = ao2_iterator_next(&it)) {
        found = found || transport_suits(transport, needs);
        ao2_ref(transport, -1);
    }
    ao2_iterator_destroy(&it);
    return found;
}

/* --- the type ----------------------------------------------------------------------------------
 */

/* Required fields, "line" with "endpoint", a usable transport; then the REGISTER goes out. */
int registration_apply(const struct ast_sorcery *sorcery, void *object) noexcept
{
    const char *id = ast_sorcery_object_get_id(object);
    for (const char *required : {"server_uri", "client_uri"}) {
        if (!has_value(object, required)) {
            ast_log(LOG_ERROR, "Registration '%s' has no '%s', which is required\n", id, required);
            return -1;
        }
    }
    if (ast_true(ast_sorcery_object_get_field(object, "line")) && !has_value(object, "endpoint")) {
        ast_log(LOG_ERROR, "Registration '%s' has 'line' enabled but no 'endpoint'\n", id);
        return -1;
    }
    try {
        if (!has_usable_transport(sorcery, object)) {
            return -1;
        }
    } catch (...) {
        return -1;
    }
    pbx_sip_register_sent(ast_sorcery_object_get_field(object, "server_uri"),
                          ast_sorcery_object_get_field(object, "client_uri"),
                          ast_sorcery_object_get_field(object, "outbound_auth"));
    return 0;
}

const struct ast_sorcery_field_desc registration_fields[] = {
    SIP_FIELD("server_uri", nullptr, URI),
    SIP_FIELD("client_uri", nullptr, URI),
    SIP_FIELD("contact_user", nullptr, STRING),
    SIP_FIELD("transport", nullptr, STRING),
    SIP_FIELD("outbound_auth", nullptr, STRING),
    SIP_FIELD("outbound_proxy", nullptr, STRING),
    SIP_UINT_FIELD("expiration", "3600", 0, 0),
    SIP_UINT_FIELD("retry_interval", "60", 0, 0),
    SIP_UINT_FIELD("forbidden_retry_interval", nullptr, 0, 0),
    SIP_UINT_FIELD("fatal_retry_interval", nullptr, 0, 0),
    SIP_UINT_FIELD("max_retries", "10", 0, 0),
    SIP_UINT_FIELD("max_random_initial_delay", "10", 0, 0),
    SIP_FIELD("auth_rejection_permanent", nullptr, BOOL),
    SIP_FIELD("support_path", nullptr, BOOL),
    SIP_FIELD("line", nullptr, BOOL),
    SIP_FIELD("endpoint", nullptr, STRING),
};

const pjsip::object_type_info registration_type = {
    "registration",
    registration_fields,
    ARRAY_LEN(registration_fields),
    registration_apply,
};

/* --- module ------------------------------------------------------------------------------------
 */

int unload_module(void) noexcept
{
    // Unregistering frees the type's mappings; no observer is told.
    if (struct ast_sorcery *sorcery = registered_in.exchange(nullptr)) {
        struct ast_sorcery *live = ast_sorcery_retrieve_by_module_name("res_pjsip");
        if (live == sorcery) {
            ast_sorcery_object_unregister(live, registration_type.name);
        }
        ast_sorcery_unref(live);
    }
    ast_sorcery_global_observer_remove(&instance_watch);
    return 0;
}

enum ast_module_load_result load_module(void) noexcept
{
    struct ast_sorcery *sorcery = ast_sip_get_sorcery();
    if (!sorcery) {
        ast_log(LOG_WARNING, "res_pjsip is not loaded: outbound registrations are unavailable\n");
        return AST_MODULE_LOAD_DECLINE;
    }
    if (ast_sorcery_global_observer_add(&instance_watch)) {
        return AST_MODULE_LOAD_DECLINE;
    }
    registered_in.store(sorcery);
    if (!pjsip::register_object_type(sorcery, registration_type)) {
        unload_module();
        return AST_MODULE_LOAD_DECLINE;
    }
    ast_sorcery_load_object(sorcery, registration_type.name);
    return AST_MODULE_LOAD_SUCCESS;
}

} // namespace

AST_MODULE_INFO(ASTERISK_GPL_KEY, AST_MODFLAG_LOAD_ORDER, "SIP outbound registrations", load_module,
                unload_module, nullptr, AST_MODPRI_APP_DEPEND, AST_MODULE_SUPPORT_CORE);
