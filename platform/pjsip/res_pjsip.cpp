/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The SIP stack's object store, as far as configuration goes: the "res_pjsip" sorcery instance,
 * its object types (transport, auth, aor, endpoint, identify, registration, contact) with their
 * fields and checks, each mapped by default to the config wizard on pjsip.conf, and the console
 * command "pjsip show objects TYPE".
 */
#include "asterisk.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>

extern "C" {
#include "asterisk/astobj2.h"
#include "asterisk/cli.h"
#include "asterisk/config.h"
#include "asterisk/logger.h"
#include "asterisk/module.h"
#include "asterisk/strings.h"
#include "asterisk/utils.h"
// The header uses `delete` as an ordinary C identifier, which is a keyword in C++. The macro
// renames it for this one include and must be undone straight after it, because the `= delete`
// declarations of the holder classes below need the keyword back.
#define delete delete_
#include "asterisk/sorcery.h"
#undef delete
#include "pbx/host.h"
}

namespace
{

/* The instance, from load to unload (one reference). */
struct ast_sorcery *sip_sorcery;

/* --- small owners ------------------------------------------------------------------------------
 */

class ao2_ref_holder
{
  public:
    // Takes over a reference the caller already owns and adds none, so the destructor's release
    // balances the call that returned the object. The pointer may be null; users of the holder
    // test get() before going on.
    explicit ao2_ref_holder(void *obj) noexcept : obj_(obj) {}
    // Copying is forbidden because two holders of one pointer would each release the same single
    // reference.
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
    // The owned reference; get() only lends it, so the pointer must not be used after the holder
    // leaves scope.
    void *obj_;
};

// Owns a whole ast_variable list, not one entry: the destructor frees every node. A loop over
// get() must therefore end before the holder goes out of scope, and must not free nodes itself.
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

/* --- field checks ------------------------------------------------------------------------------
 */

bool is_ip_address(const char *text) noexcept
{
    struct in_addr v4;
    struct in6_addr v6;
    // inet_pton returns 1 only for a complete, well-formed address, so text with a prefix length,
    // a port or brackets fails both calls. match_handler strips the brackets before it gets here.
    return inet_pton(AF_INET, text, &v4) == 1 || inet_pton(AF_INET6, text, &v6) == 1;
}

/* A host name: dot-separated labels of letters, digits and '-', not all of them numeric. */
bool is_host_name(const char *text) noexcept
{
    size_t length = std::strlen(text);
    // These are the DNS limits: 253 characters for a name and, below, 63 for a label. Refusing the
    // empty string here also means the loop starts on a real character.
    if (length == 0 || length > 253) {
        return false;
    }
    bool letter = false;
    size_t label = 0;
    // The terminating null is handled like a dot, so the last label gets the same checks as the
    // others. The loop therefore has no condition of its own and leaves through the break or a
    // return.
    for (const char *c = text;; ++c) {
        if (*c == '.' || *c == '\0') {
            // The zero test comes first, so c[-1] is read only when the label has at least one
            // character before c. It refuses a leading dot, a trailing dot and "a..b"; the last
            // test refuses a label that ends in '-'.
            if (label == 0 || label > 63 || c[-1] == '-') {
                return false;
            }
            if (*c == '\0') {
                break;
            }
            label = 0;
            continue;
        }
        // The character functions are defined only for unsigned char values and EOF, so a plain
        // char holding a negative value must be converted first.
        unsigned char ch = static_cast<unsigned char>(*c);
        if (!std::isalnum(ch) && ch != '-') {
            return false;
        }
        if (label == 0 && ch == '-') {
            return false;
        }
        // A hyphen counts as much as a letter here: "1-2" is accepted as a host name while "12" is
        // not.
        letter = letter || std::isalpha(ch) || ch == '-';
        ++label;
    }
    return letter;
}

/* ADDRESS/BITS or ADDRESS/NETMASK. */
bool is_cidr(const char *text)
{
    const char *slash = std::strchr(text, '/');
    if (!slash) {
        return false;
    }
    // Copies only the part before the slash, since inet_pton needs a null-terminated address. This
    // allocation can throw, which is why the function is not noexcept; match_handler catches it.
    std::string address(text, slash);
    const char *suffix = slash + 1;
    struct in_addr v4;
    struct in6_addr v6;
    int limit;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        if (inet_pton(AF_INET, suffix, &v4) == 1) {
            return true;
        }
        limit = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        limit = 128;
    } else {
        return false;
    }
    // An empty suffix would otherwise skip the digit loop and be read as 0. Three digits are
    // enough for 128, and the cap keeps atoi far from overflow.
    if (!*suffix || std::strlen(suffix) > 3) {
        return false;
    }
    for (const char *c = suffix; *c; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) {
            return false;
        }
    }
    return std::atoi(suffix) <= limit;
}

/* identify "match": an IPv4/IPv6 address (IPv6 also in brackets), a CIDR range or a host name. */
int match_handler(const char *, const char *value, char **result) noexcept
{
    // The handler is called through a C interface, so no exception may leave it; running out of
    // memory is reported as a refused value instead.
    try {
        std::string candidate(value);
        // Brackets are removed for the check alone: "[::1]" is tested as "::1". The size test
        // leaves "[]" as it is, and that then fails all three checks.
        if (candidate.size() > 2 && candidate.front() == '[' && candidate.back() == ']') {
            candidate = candidate.substr(1, candidate.size() - 2);
        }
        const char *text = candidate.c_str();
        if (!is_ip_address(text) && !is_cidr(text) && !is_host_name(text)) {
            return -1;
        }
    } catch (...) {
        return -1;
    }
    *result = nullptr; // the value is kept as written
    return 0;
}

// These spellings are what identify_by_handler stores, whatever letter case the configuration
// used. The array has no null at its end, so it can be walked only where its size is known, as the
// range-based loop there does.
const char *const identify_by_words[] = {"username", "auth_username", "ip", "header",
                                         "request_uri"};

/* endpoint "identify_by": a comma-separated list of the words above, kept without blanks. */
int identify_by_handler(const char *, const char *value, char **result) noexcept
{
    // Splits at commas, trims each word, looks it up without regard to case and joins the listed
    // spellings: " IP , Username" becomes "ip,username". Order and repeated words are kept. One
    // unknown word refuses the whole value.
    try {
        std::string normalised;
        std::string rest(value);
        size_t start = 0;
        // The test is <= so that a trailing comma still yields one last, empty word. For "ip,"
        // start becomes 3, equal to the size; the word found there is empty, matches nothing and
        // the value is refused. An empty value is refused in the same way.
        while (start <= rest.size()) {
            size_t comma = rest.find(',', start);
            std::string word =
                rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            size_t b = word.find_first_not_of(" \t");
            size_t e = word.find_last_not_of(" \t");
            // A word of blanks only has no first non-blank, so b is npos and must not be used as
            // an offset. Otherwise b and e are both valid and e - b + 1 is the trimmed length.
            word = b == std::string::npos ? std::string() : word.substr(b, e - b + 1);
            bool known = false;
            for (const char *candidate : identify_by_words) {
                if (strcasecmp(candidate, word.c_str()) == 0) {
                    known = true;
                    // Replaces the user's spelling with the listed one, so the stored value can
                    // later be compared exactly.
                    word = candidate;
                }
            }
            if (!known) {
                return -1;
            }
            if (!normalised.empty()) {
                normalised += ',';
            }
            normalised += word;
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        *result = ast_strdup(normalised.c_str());
        return *result ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

/* --- apply checks ------------------------------------------------------------------------------
 */

bool has_value(const void *object, const char *name) noexcept
{
    // A field that is unset and one set to an empty string count the same here, so writing
    // "username =" does not satisfy a required field.
    return !ast_strlen_zero(ast_sorcery_object_get_field(object, name));
}

// Runs on a complete object, once its fields are set, which is why requirements are checked here
// and not in a field handler: a field that was never written has no handler call to fail. The
// username is demanded for each auth_type alike.
int auth_apply(const struct ast_sorcery *, void *object) noexcept
{
    if (!has_value(object, "username")) {
        ast_log(LOG_ERROR, "Auth '%s' has no 'username', which is required\n",
                ast_sorcery_object_get_id(object));
        return -1;
    }
    return 0;
}

// Needs an endpoint plus at least one way to match. Either 'match' or 'match_header' alone is
// enough.
int identify_apply(const struct ast_sorcery *, void *object) noexcept
{
    const char *id = ast_sorcery_object_get_id(object);
    if (!has_value(object, "endpoint")) {
        ast_log(LOG_ERROR, "Identify '%s' has no 'endpoint', which is required\n", id);
        return -1;
    }
    // 'match' can be given several times, so its values are counted; 'match_header' holds a single
    // value and is tested as text.
    if (ast_sorcery_object_get_field_count(object, "match") == 0 &&
        !has_value(object, "match_header")) {
        ast_log(LOG_ERROR, "Identify '%s' has nothing to match on ('match' or 'match_header')\n",
                id);
        return -1;
    }
    return 0;
}

// Stops at the first missing field, so an object lacking both URIs logs one error, for server_uri.
int registration_apply(const struct ast_sorcery *, void *object) noexcept
{
    const char *id = ast_sorcery_object_get_id(object);
    for (const char *required : {"server_uri", "client_uri"}) {
        if (!has_value(object, required)) {
            ast_log(LOG_ERROR, "Registration '%s' has no '%s', which is required\n", id, required);
            return -1;
        }
    }
    // The endpoint becomes required only when 'line' is switched on; a registration without 'line'
    // may leave it out.
    if (ast_true(ast_sorcery_object_get_field(object, "line")) && !has_value(object, "endpoint")) {
        ast_log(LOG_ERROR, "Registration '%s' has 'line' enabled but no 'endpoint'\n", id);
        return -1;
    }
    return 0;
}

/* --- object types ------------------------------------------------------------------------------
 */

#define FIELD(name, def, kind)                                                                     \
    {                                                                                              \
        name, def, AST_SORCERY_FIELD_##kind                                                        \
    }
// The initialisers are positional: name, default, kind, flags, low, high, words, handler. The 0
// after the kind is the flags slot and has to stay, or low would land in it.
#define UINT_FIELD(name, def, low, high)                                                           \
    {                                                                                              \
        name, def, AST_SORCERY_FIELD_UINT, 0, low, high                                            \
    }
// The zeros fill flags, low and high so that the word list reaches its own slot. The list must end
// in a null pointer, since no length is passed with it.
#define ENUM_FIELD(name, def, words)                                                               \
    {                                                                                              \
        name, def, AST_SORCERY_FIELD_ENUM, 0, 0, 0, words                                          \
    }

// Word lists for ENUM_FIELD. Each ends in nullptr, and a new word must go before it.
const char *const transport_protocols[] = {"udp", "tcp", "tls", "ws", "wss", nullptr};
const char *const auth_types[] = {"userpass", "md5", "google_oauth", "digest", nullptr};
const char *const dtmf_modes[] = {"rfc4733",   "inband", "info", "auto",
                                  "auto_info", "none",   nullptr};

// The macros cannot set flags, so local_net is written out in full to carry
// AST_SORCERY_FIELD_MULTIPLE, which lets the option be repeated.
const struct ast_sorcery_field_desc transport_fields[] = {
    ENUM_FIELD("protocol", "udp", transport_protocols),
    FIELD("bind", nullptr, STRING),
    FIELD("external_signaling_address", nullptr, STRING),
    FIELD("external_media_address", nullptr, STRING),
    {"local_net", nullptr, AST_SORCERY_FIELD_STRING, AST_SORCERY_FIELD_MULTIPLE},
};

// The username has no default and is nevertheless required; auth_apply enforces that, not this
// table.
const struct ast_sorcery_field_desc auth_fields[] = {
    ENUM_FIELD("auth_type", "userpass", auth_types),
    FIELD("username", nullptr, STRING),
    FIELD("password", nullptr, STRING),
    FIELD("realm", nullptr, STRING),
    FIELD("md5_cred", nullptr, STRING),
    UINT_FIELD("nonce_lifetime", "32", 0, 0),
};

// Many entries give 0 for both low and high beside a larger default, such as 7200 for
// maximum_expiration, so that pair does not mean a range of 0 to 0. qualify_frequency is the one
// entry here with an upper bound.
const struct ast_sorcery_field_desc aor_fields[] = {
    {"contact", nullptr, AST_SORCERY_FIELD_URI, AST_SORCERY_FIELD_MULTIPLE},
    UINT_FIELD("max_contacts", "0", 0, 0),
    UINT_FIELD("qualify_frequency", "0", 0, 86400),
    FIELD("qualify_timeout", "3.0", DOUBLE),
    UINT_FIELD("minimum_expiration", "60", 0, 0),
    UINT_FIELD("maximum_expiration", "7200", 0, 0),
    UINT_FIELD("default_expiration", "3600", 0, 0),
    FIELD("remove_existing", nullptr, BOOL),
    FIELD("authenticate_qualify", nullptr, BOOL),
    FIELD("support_path", nullptr, BOOL),
    FIELD("outbound_proxy", nullptr, STRING),
    FIELD("mailboxes", nullptr, STRING),
};

// Most options have no default, so an endpoint that leaves them out has no value to show for them.
// identify_by is written out in full because its handler sits in the last slot, after flags, low,
// high and the word list.
const struct ast_sorcery_field_desc endpoint_fields[] = {
    FIELD("context", "default", STRING),
    FIELD("disallow", nullptr, CODECS),
    FIELD("allow", nullptr, CODECS),
    FIELD("aors", nullptr, STRING),
    FIELD("auth", nullptr, STRING),
    FIELD("outbound_auth", nullptr, STRING),
    FIELD("transport", nullptr, STRING),
    FIELD("outbound_proxy", nullptr, STRING),
    ENUM_FIELD("dtmf_mode", nullptr, dtmf_modes),
    FIELD("send_rpid", nullptr, BOOL),
    FIELD("send_pai", nullptr, BOOL),
    FIELD("trust_id_inbound", nullptr, BOOL),
    FIELD("trust_id_outbound", nullptr, BOOL),
    FIELD("direct_media", nullptr, BOOL),
    FIELD("force_rport", nullptr, BOOL),
    FIELD("rtp_symmetric", nullptr, BOOL),
    FIELD("rewrite_contact", nullptr, BOOL),
    FIELD("callerid", nullptr, STRING),
    FIELD("from_user", nullptr, STRING),
    FIELD("from_domain", nullptr, STRING),
    FIELD("language", nullptr, STRING),
    {"identify_by", nullptr, AST_SORCERY_FIELD_CUSTOM, 0, 0, 0, nullptr, identify_by_handler},
};

// 'match' combines the MULTIPLE flag with a custom handler, so match_handler judges one value at a
// time while identify_apply looks at how many there are.
const struct ast_sorcery_field_desc identify_fields[] = {
    FIELD("endpoint", nullptr, STRING),
    {"match", nullptr, AST_SORCERY_FIELD_CUSTOM, AST_SORCERY_FIELD_MULTIPLE, 0, 0, nullptr,
     match_handler},
    FIELD("match_header", nullptr, STRING),
    FIELD("srv_lookups", nullptr, BOOL),
};

// Neither URI has a default; registration_apply refuses an object that lacks one of them. The two
// retry intervals without a default stay unset unless configured.
const struct ast_sorcery_field_desc registration_fields[] = {
    FIELD("server_uri", nullptr, URI),
    FIELD("client_uri", nullptr, URI),
    FIELD("contact_user", nullptr, STRING),
    FIELD("transport", nullptr, STRING),
    FIELD("outbound_auth", nullptr, STRING),
    FIELD("outbound_proxy", nullptr, STRING),
    UINT_FIELD("expiration", "3600", 0, 0),
    UINT_FIELD("retry_interval", "60", 0, 0),
    UINT_FIELD("forbidden_retry_interval", nullptr, 0, 0),
    UINT_FIELD("fatal_retry_interval", nullptr, 0, 0),
    UINT_FIELD("max_retries", "10", 0, 0),
    UINT_FIELD("max_random_initial_delay", "10", 0, 0),
    FIELD("auth_rejection_permanent", nullptr, BOOL),
    FIELD("support_path", nullptr, BOOL),
    FIELD("line", nullptr, BOOL),
    FIELD("endpoint", nullptr, STRING),
};

// The qualify defaults repeat those of aor_fields. The two tables are independent, so a change in
// one does not reach the other.
const struct ast_sorcery_field_desc contact_fields[] = {
    FIELD("uri", nullptr, URI),
    UINT_FIELD("expiration_time", nullptr, 0, 0),
    UINT_FIELD("qualify_frequency", "0", 0, 86400),
    FIELD("qualify_timeout", "3.0", DOUBLE),
    FIELD("outbound_proxy", nullptr, STRING),
    FIELD("user_agent", nullptr, STRING),
    FIELD("endpoint", nullptr, STRING),
};

#undef FIELD
#undef UINT_FIELD
#undef ENUM_FIELD

// One row of the registration table: register_object_type turns it into a mapping, a type and its
// fields.
struct object_type_info {
    const char *name;
    const struct ast_sorcery_field_desc *fields;
    // Taken with ARRAY_LEN from the array itself, because the field tables have no end marker.
    size_t field_count;
    // Check for a complete object, or null when the type has no rule that spans fields.
    sorcery_apply_handler apply;
};

/* In registration order, which is also the order they load in. */
const struct object_type_info object_types[] = {
    {"transport", transport_fields, ARRAY_LEN(transport_fields), nullptr},
    {"auth", auth_fields, ARRAY_LEN(auth_fields), auth_apply},
    {"aor", aor_fields, ARRAY_LEN(aor_fields), nullptr},
    {"endpoint", endpoint_fields, ARRAY_LEN(endpoint_fields), nullptr},
    {"identify", identify_fields, ARRAY_LEN(identify_fields), identify_apply},
    {"registration", registration_fields, ARRAY_LEN(registration_fields), registration_apply},
    {"contact", contact_fields, ARRAY_LEN(contact_fields), nullptr},
};

// Used for tab completion only and ended by null for that purpose. It repeats the names in
// object_types by hand: a type added there but not here could still be shown by the command, but
// would not be offered as a completion.
const char *const object_type_names[] = {"transport", "auth",         "aor",     "endpoint",
                                         "identify",  "registration", "contact", nullptr};

/* Map pjsip.conf to \a info's type by default, register the type and its fields. */
bool register_object_type(struct ast_sorcery *sorcery, const struct object_type_info &info)
{
    // The longest name, "registration", gives 37 characters plus the null. snprintf would cut a
    // longer text silently, so a much longer type name needs a larger buffer.
    char args[96];
    std::snprintf(args, sizeof(args), "pjsip.conf,criteria=type=%s", info.name);
    // The criteria text picks the sections by their own "type" option, so all types can share
    // pjsip.conf. Only AST_SORCERY_APPLY_FAIL ends the registration; other results carry on with
    // the type.
    if (ast_sorcery_apply_default(sorcery, info.name, "config", args) == AST_SORCERY_APPLY_FAIL) {
        ast_log(LOG_ERROR, "Unable to map pjsip.conf to object type '%s'\n", info.name);
        return false;
    }
    if (ast_sorcery_object_register(sorcery, info.name, nullptr, nullptr, info.apply)) {
        ast_log(LOG_ERROR, "Unable to register object type '%s'\n", info.name);
        return false;
    }
    // Fields are attached to a type by name, so the type has to be registered first. A failure
    // part way leaves the earlier fields in place; load_module copes by dropping the whole
    // instance.
    for (size_t i = 0; i < info.field_count; ++i) {
        if (ast_sorcery_object_field_register_desc(sorcery, info.name, &info.fields[i])) {
            ast_log(LOG_ERROR, "Unable to register option '%s' of object type '%s'\n",
                    info.fields[i].name, info.name);
            return false;
        }
    }
    return true;
}

/* --- console -----------------------------------------------------------------------------------
 */

/* One object as a section: its id, its type, then every field that has a value. */
void show_object(int fd, void *object)
{
    ast_cli(fd, "\n[%s]\ntype = %s\n", ast_sorcery_object_get_id(object),
            ast_sorcery_object_get_type(object));
    // The set is a list built for this call, not the object's own storage, so the holder frees it
    // on return. If it is null the loop does not run and only the header lines appear.
    variables_holder set(ast_sorcery_objectset_create2(sip_sorcery, object, AST_HANDLER_ONLY_LIST));
    for (const struct ast_variable *var = set.get(); var; var = var->next) {
        if (!ast_strlen_zero(var->value)) {
            ast_cli(fd, "%s = %s\n", var->name, var->value);
        }
    }
}

// One function serves three requests: describing the command at registration, completing a word,
// and running it. The first two return before argv is touched.
char *handle_show_objects(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) noexcept
{
    switch (cmd) {
    case CLI_INIT:
        e->command = const_cast<char *>("pjsip show objects");
        e->usage = "Usage: pjsip show objects <type>\n"
                   "       Show every object of <type> in res_pjsip's store, sorted by id, with\n"
                   "       each field that has a value.\n";
        return nullptr;
    case CLI_GENERATE:
        // Positions count from 0, so "pjsip", "show" and "objects" are 0 to 2 and the type is 3.
        // For the same reason a full command has an argc of 4.
        return a->pos == 3 ? ast_cli_complete(a->word, object_type_names, a->n) : nullptr;
    default:
        break;
    }
    if (a->argc != 4) {
        return CLI_SHOWUSAGE;
    }
    const char *type = a->argv[3];
    {
        // Looks the type up only to tell an unknown type from one without objects. The inner block
        // gives the reference back before the retrieval starts.
        ao2_ref_holder object_type(ast_sorcery_get_object_type(sip_sorcery, type));
        if (!object_type.get()) {
            ast_cli(a->fd, "No such object type '%s'\n", type);
            return CLI_SUCCESS;
        }
    }
    // No field filter is passed, so with the MULTIPLE flag the result is a container of all
    // objects of the type. The holder keeps that container alive until the function returns,
    // beyond the iterator's own clean-up.
    ao2_ref_holder objects(
        ast_sorcery_retrieve_by_fields(sip_sorcery, type, AST_RETRIEVE_FLAG_MULTIPLE, nullptr));
    if (!objects.get()) {
        return CLI_FAILURE;
    }
    auto *container = static_cast<struct ao2_container *>(objects.get());
    struct ao2_iterator it = ao2_iterator_init(container, 0);
    while (void *object = ao2_iterator_next(&it)) {
        show_object(a->fd, object);
        // The iterator hands out a reference with each object; it is dropped once the object has
        // been printed, or every listing would leak one per object.
        ao2_ref(object, -1);
    }
    ao2_iterator_destroy(&it);
    return CLI_SUCCESS;
}

struct ast_cli_entry cli_commands[] = {
    AST_CLI_DEFINE(handle_show_objects, "Show the objects of one type of res_pjsip's store"),
};

/* --- module ------------------------------------------------------------------------------------
 */

void release_instance() noexcept
{
    // The host's pointer is cleared before the reference goes, because ast_sip_get_sorcery hands
    // it out without a reference of its own and must not return an instance that is being
    // released.
    pbx_sip_set_sorcery(nullptr);
    ast_sorcery_unref(sip_sorcery); // fires instance_destroying when it is the last reference
    sip_sorcery = nullptr;
}

// The command goes first: its handler uses sip_sorcery, which release_instance sets to null.
int unload_module(void) noexcept
{
    ast_cli_unregister_multiple(cli_commands, ARRAY_LEN(cli_commands));
    release_instance();
    return 0;
}

// Opens the instance, publishes it, registers all types, loads the objects and adds the command
// last, so the command cannot run before the objects are loaded. Each failure after the opening
// goes through release_instance, which withdraws the published pointer as well.
enum ast_module_load_result load_module(void) noexcept
{
    sip_sorcery = ast_sorcery_open();
    if (!sip_sorcery) {
        ast_log(LOG_ERROR, "Unable to open the sorcery instance of res_pjsip\n");
        return AST_MODULE_LOAD_DECLINE;
    }
    pbx_sip_set_sorcery(sip_sorcery);
    for (const struct object_type_info &info : object_types) {
        if (!register_object_type(sip_sorcery, info)) {
            release_instance();
            return AST_MODULE_LOAD_DECLINE;
        }
    }
    // One call loads the objects of all types, so it has to follow the whole loop; its outcome
    // does not decide whether the module loads.
    ast_sorcery_load(sip_sorcery);
    if (ast_cli_register_multiple(cli_commands, ARRAY_LEN(cli_commands))) {
        release_instance();
        return AST_MODULE_LOAD_DECLINE;
    }
    return AST_MODULE_LOAD_SUCCESS;
}

// Works on the existing instance, so types and fields stay registered and pointers obtained
// earlier remain valid. It reports success whatever the reload finds.
int reload_module(void) noexcept
{
    ast_sorcery_reload(sip_sorcery);
    return 0;
}

} // namespace

// In C++ the | of two enumerators gives an int, which does not convert back to the enum by itself,
// hence the cast.
AST_MODULE_INFO(ASTERISK_GPL_KEY,
                (enum ast_module_flags)(AST_MODFLAG_GLOBAL_SYMBOLS | AST_MODFLAG_LOAD_ORDER),
                "Basic SIP resource", load_module, unload_module, reload_module,
                AST_MODPRI_CHANNEL_DEPEND, AST_MODULE_SUPPORT_CORE);
