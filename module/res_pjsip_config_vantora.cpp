/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * res_pjsip_config_vantora: SIP trunks provisioned by keycode.
 *
 * Each section of type "vantora" in vantora.conf names one trunk by its provider and keycode.
 * The module fetches the trunk's provisioning document over HTTPS, turns it into configuration
 * wizard variables, and builds the trunk's PJSIP objects (auth, aor, endpoint, identify,
 * registrations) into a "memory" wizard that it maps behind res_pjsip's object types. Every load
 * or reload of those types brings the objects in step with the file. Console commands export
 * what was built as configuration text and list the trunks with what became of them.
 */

extern "C" {
#include "asterisk.h"
}

/* Standard headers first: the platform's lock header makes the POSIX lock types unusable. */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

extern "C" {
#include "asterisk/astobj2.h"
#include "asterisk/chanvars.h"
#include "asterisk/cli.h"
#include "asterisk/config.h"
#include "asterisk/conversions.h"
#include "asterisk/json.h"
#include "asterisk/localtime.h"
#include "asterisk/lock.h"
#include "asterisk/logger.h"
#include "asterisk/module.h"
#include "asterisk/paths.h"
#include "asterisk/pbx.h"
#include "asterisk/sched.h"
#define delete delete_
#include "asterisk/sorcery.h"
#undef delete
#include "asterisk/strings.h"
#include "asterisk/time.h"
#include "asterisk/utils.h"

/* res_pjsip's header is C only (it brings in the SIP library's headers): its one call that the
 * module needs is declared here. */
struct ast_sorcery *ast_sip_get_sorcery(void);
}

#include "vantora_sms.h"

using vantora::ao2_owner;
using vantora::config_owner;
using vantora::curl_text_owner;
using vantora::https_transfer;
using vantora::json_owner;
using vantora::mask_secret;
using vantora::mask_secrets;
using vantora::scoped_lock;
using vantora::secret_masking;
using vantora::str_owner;
using vantora::text_owner;
using vantora::variables_owner;

namespace
{

void release_var_list(varshead *list) noexcept
{
    ast_var_list_destroy(list);
}
void release_container(struct ao2_container *container) noexcept
{
    ao2_cleanup(container);
}

using container_owner = vantora::owner<struct ao2_container, release_container>;
using substitution_list = vantora::owner<varshead, release_var_list>;

/* Section and key names compare without regard to letter case, as the platform finds them. */

char fold_case(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

struct case_blind_hash {
    size_t operator()(std::string_view name) const noexcept
    {
        size_t hash = 5381;
        for (char c : name) {
            hash = (hash * 33) ^ static_cast<unsigned char>(fold_case(c));
        }
        return hash;
    }
};

struct case_blind_equal {
    bool operator()(std::string_view a, std::string_view b) const noexcept
    {
        if (a.size() != b.size()) {
            return false;
        }
        for (size_t i = 0; i < a.size(); ++i) {
            if (fold_case(a[i]) != fold_case(b[i])) {
                return false;
            }
        }
        return true;
    }
};

bool same_name(const char *a, const char *b) noexcept
{
    return case_blind_equal()(a ? a : "", b ? b : "");
}

} // namespace

/* --- locks ----------------------------------------------------------------------------------- */

/*
 * The module's locks, all the platform's own, and the order in which they nest: a lock is taken
 * only while holding none of those after it in this list.
 *
 *   reload_lock          one module reload or refresh at a time (held across the whole of one)
 *   trunk_pass_lock      the trunk-definitions pass and the load-driver passes, which read and
 *                        replace the trunk records and each type's kept configuration
 *   the registry's lock  object_type_wizards: its turnstile, then its read-write lock
 *                        (registry_lock), never nested
 *   trunk_summary_lock   the summary the trunk listing reads
 *
 * Beside them, taken with trunk_pass_lock or none held: the DID registry's holder lock and its
 * container's lock (vantora_sms.cpp, in that order). Taken with nothing else inside them:
 * refresh_lock (the refresh timer's state), the transfers' current_share_lock, the lock of a
 * pass's host verdicts and that of its fetch and write jobs.
 */
static ast_mutex_t reload_lock;
static ast_mutex_t trunk_pass_lock;
static ast_mutex_t trunk_summary_lock;
static ast_mutex_t refresh_lock;

/* --- constants ------------------------------------------------------------------------------- */

#define VANTORA_CONFIG_FILE "vantora.conf"
#define VANTORA_MODULE_NAME "res_pjsip_config_vantora"

/*! Selects the trunk sections of vantora.conf. */
static const char trunk_filter[] = "type=^vantora$";

/*! The object types that receive the memory wizard, in the order they are mapped. */
static const char *const object_types[] = {"registration", "endpoint", "aor",
                                           "auth",         "identify", nullptr};

/* An error of the trunk-definitions pass or the fetch: one error line with one leading space,
 * then the same text with two leading spaces as a debug line of the given level. */
#define log_error_pair(debug_level, fmt, ...)                                                      \
    do {                                                                                           \
        ast_log(LOG_ERROR, " " fmt, ##__VA_ARGS__);                                                \
        ast_debug(debug_level, "  " fmt, ##__VA_ARGS__);                                           \
    } while (0)

/* --- trunk records --------------------------------------------------------------------------- */

/*! The trunk records, owned here. Names are unique; order carries no meaning. */
static vantora::lasting<std::vector<struct vantora_config *>> vantora_configs_storage;
static std::vector<struct vantora_config *> &vantora_configs = *vantora_configs_storage;
/*!
 * Position of each record in vantora_configs, by name without regard to letter case, as the
 * platform finds sections (the key points into the record).
 */
using vantora_config_positions =
    std::unordered_map<std::string_view, size_t, case_blind_hash, case_blind_equal>;
static vantora::lasting<vantora_config_positions> vantora_config_index_storage;
static vantora_config_positions &vantora_config_index = *vantora_config_index_storage;
/*! Counts the trunk-definitions passes that completed; a driver pass notes the one it saw. */
static unsigned long vantora_configs_generation;

/*!
 * A new record of trunk \a name for \a provider and \a keycode, holding \a document (the
 * record takes the reference over, also when it cannot be made) and the default fetch settings.
 * \return a new record owned by the caller (vantora_config_dtor), or null.
 */
static struct vantora_config *new_vantora_config(uint32_t provider, const char *keycode,
                                                 const char *name,
                                                 struct ast_json *document) noexcept
{
    size_t length = strlen(name);
    auto *config = static_cast<struct vantora_config *>(
        ast_calloc(1, sizeof(struct vantora_config) + length + 1));
    if (!config) {
        ast_json_unref(document);
        return nullptr;
    }
    config->provider = provider;
    ast_copy_string(config->keycode, keycode, sizeof(config->keycode));
    config->config_timeout_ms = 10000;
    config->config_retries = 3;
    config->config_retry_wait_ms = 1000;
    config->document = document; /* the record owns the reference now */
    memcpy(config->name, name, length + 1);
    return config;
}

/*! Destroys one trunk record and its document; null is fine. */
static void vantora_config_dtor(struct vantora_config *config) noexcept
{
    if (!config) {
        return;
    }
    ast_json_unref(config->document);
    ast_free(config);
}

/*! The record of trunk \a name (any letter case), or null. Borrowed from vantora_configs. */
static struct vantora_config *find_vantora_config(const char *name) noexcept
{
    auto found = vantora_config_index.find(std::string_view(name));
    return found == vantora_config_index.end() ? nullptr : vantora_configs[found->second];
}

/*!
 * Destroys the record of trunk \a name (any letter case), if there is one; the last record moves
 * into its slot. \retval true when there was one.
 */
static bool forget_vantora_config(const char *name) noexcept
{
    auto found = vantora_config_index.find(std::string_view(name));
    if (found == vantora_config_index.end()) {
        return false;
    }
    size_t slot = found->second;
    vantora_config_index.erase(found);
    vantora_config_dtor(vantora_configs[slot]);
    vantora_configs[slot] = vantora_configs.back();
    vantora_configs.pop_back();
    if (slot < vantora_configs.size()) {
        vantora_config_index[std::string_view(vantora_configs[slot]->name)] = slot;
    }
    ++vantora_configs_generation;
    return true;
}

/*!
 * Stores \a config, replacing the record of the same name in any letter case (the last record
 * moves into its slot). Takes ownership of \a config in every case. \retval 0 stored, -1 not (it
 * is destroyed).
 */
static int store_vantora_config(struct vantora_config *config) noexcept
{
    forget_vantora_config(config->name);
    try {
        vantora_configs.push_back(config);
    } catch (...) {
        vantora_config_dtor(config);
        return -1;
    }
    try {
        vantora_config_index.emplace(std::string_view(config->name), vantora_configs.size() - 1);
    } catch (...) {
        vantora_configs.pop_back();
        vantora_config_dtor(config);
        return -1;
    }
    return 0;
}

/*!
 * Gives \a config the spelling \a name of the section it was found for, whose name differs from
 * the record's only in letter case: object ids, their markers and the owner of the numbers all
 * take the record's name. The record moves into a new block in the same slot, so the records
 * that earlier passes saw are no longer the same (vantora_configs_generation).
 * \return the renamed record, or null when it cannot be allocated (the old one stays).
 */
static struct vantora_config *rename_vantora_config(struct vantora_config *config,
                                                    const char *name) noexcept
{
    auto found = vantora_config_index.find(std::string_view(config->name));
    if (found == vantora_config_index.end() || vantora_configs[found->second] != config) {
        return nullptr;
    }
    struct vantora_config *renamed =
        new_vantora_config(config->provider, config->keycode, name, ast_json_ref(config->document));
    if (!renamed) {
        return nullptr;
    }
    renamed->config_timeout_ms = config->config_timeout_ms;
    renamed->config_retries = config->config_retries;
    renamed->config_retry_wait_ms = config->config_retry_wait_ms;
    renamed->codecs_warned = config->codecs_warned;
    /* The key views the old name: the node keeps its place and takes a view of the new one. */
    size_t slot = found->second;
    auto node = vantora_config_index.extract(found);
    node.key() = std::string_view(renamed->name);
    vantora_config_index.insert(std::move(node));
    vantora_configs[slot] = renamed;
    vantora_config_dtor(config);
    ++vantora_configs_generation;
    return renamed;
}

/*! Destroys every record and empties vantora_configs (the array itself stays). */
static void clear_vantora_configs() noexcept
{
    vantora_config_index.clear();
    for (struct vantora_config *config : vantora_configs) {
        vantora_config_dtor(config);
    }
    vantora_configs.clear();
}

/* --- the trunk file: the sections of vantora.conf and their checks --------------------------- */
namespace
{

/*! Keys of a trunk section besides the prefixed object options (letter case aside). */
const char *const trunk_keys[] = {
    "type",
    "keycode",
    "provider",
    "config_timeout_ms",
    "config_retries",
    "config_retry_wait_ms",
    "outbound_proxy",
    "transport",
    "contact_pattern",
    "server_uri_pattern",
    "client_uri_pattern",
    "remote_hosts",
    "sends_auth",
    "accepts_auth",
    "sends_registrations",
    "accepts_registrations",
    "sends_line_with_registrations",
};

/*! The prefixes that pass an option on to the objects of one type, as the builders match them. */
const struct object_prefix {
    const char *prefix;
    const char *type;
} object_prefixes[] = {
    {"outbound_auth/", "auth"}, {"inbound_auth/", "auth"}, {"aor/", "aor"},
    {"endpoint/", "endpoint"},  {"identify/", "identify"}, {"registration/", "registration"},
};

/*! The prefix \a name begins with, followed by a field name, or null. */
const object_prefix *prefix_of(const char *name) noexcept
{
    for (const object_prefix &known : object_prefixes) {
        size_t length = strlen(known.prefix);
        if (strncmp(name, known.prefix, length) == 0 && name[length] != '\0') {
            return &known;
        }
    }
    return nullptr;
}

bool is_trunk_key(const char *name) noexcept
{
    for (const char *key : trunk_keys) {
        if (same_name(key, name)) {
            return true;
        }
    }
    return false;
}

/*! Edits (insertions, deletions, changes, swaps of neighbours) from \a a to \a b, case aside. */
size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t change = fold_case(a[i - 1]) == fold_case(b[j - 1]) ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + change});
            if (i > 1 && j > 1 && fold_case(a[i - 1]) == fold_case(b[j - 2]) &&
                fold_case(a[i - 2]) == fold_case(b[j - 1])) {
                current[j] = std::min(current[j], before[j - 2] + 1);
            }
        }
        before.swap(previous);
        previous.swap(current);
    }
    return previous[b.size()];
}

/*! True when \a typed reads as a slip of \a meant: a few characters off, letter case aside. */
bool looks_like(std::string_view typed, std::string_view meant)
{
    size_t distance = edit_distance(typed, meant);
    return distance <= 2 && distance * 2 < meant.size();
}

/*! The key an unknown key \a name was probably meant to be, or empty text. */
std::string meant_key(const char *name)
{
    const char *slash = strchr(name, '/');
    if (slash) {
        std::string_view head(name, static_cast<size_t>(slash - name + 1));
        for (const object_prefix &known : object_prefixes) {
            if (looks_like(head, known.prefix)) {
                return std::string(known.prefix) + (slash + 1);
            }
        }
        return std::string();
    }
    for (const char *key : trunk_keys) {
        if (looks_like(name, key)) {
            return key;
        }
    }
    return std::string();
}

/*! Where \a variable was read: "line N of FILE". */
std::string location_of(const struct ast_variable *variable)
{
    return "line " + std::to_string(variable->lineno) + " of " +
           (ast_strlen_zero(variable->file) ? VANTORA_CONFIG_FILE : variable->file);
}

/*!
 * Where \a section starts, for messages: the line of its first key of its own (the platform
 * keeps no line of the section's header). Sections of trunks always hold a key ("type").
 */
std::string location_of(struct ast_category *section)
{
    const struct ast_variable *first = ast_category_first(section);
    for (const struct ast_variable *variable = first; variable; variable = variable->next) {
        if (!variable->inherited) {
            return location_of(variable);
        }
    }
    return first ? location_of(first) : std::string("an unknown line of ") + VANTORA_CONFIG_FILE;
}

/*! The first variable of \a section named \a key (letter case aside, as look-ups find it). */
const struct ast_variable *find_key(struct ast_category *section, const char *key) noexcept
{
    for (const struct ast_variable *variable = ast_category_first(section); variable;
         variable = variable->next) {
        if (same_name(variable->name, key)) {
            return variable;
        }
    }
    return nullptr;
}

/*!
 * Every keycode written in \a config: a keycode typed by mistake as the value of another key is
 * shown masked in every message of the pass, like the keycode itself.
 */
std::vector<std::string> keycodes_of(struct ast_config *config)
{
    std::vector<std::string> keycodes;
    struct ast_category *section = nullptr;
    while ((section = ast_category_browse_filtered(config, nullptr, section, trunk_filter))) {
        const char *keycode = ast_variable_find(section, "keycode");
        if (!ast_strlen_zero(keycode)) {
            keycodes.emplace_back(keycode);
        }
    }
    return keycodes;
}

/*! A fingerprint of the keys of \a section that decide its fetch, to tell an edit since then. */
size_t fetch_keys_of(struct ast_category *section)
{
    std::string keys;
    for (const char *key :
         {"keycode", "provider", "config_timeout_ms", "config_retries", "config_retry_wait_ms"}) {
        const char *value = ast_variable_find(section, key);
        keys += value ? '+' : '-';
        keys += S_OR(value, "");
        keys += '\0';
    }
    return std::hash<std::string>()(keys);
}

} // namespace

/*! A trunk section that passed its checks: what fetching its document needs. */
struct trunk_request {
    const char *name;    /*!< borrowed from the section */
    const char *keycode; /*!< borrowed from the section */
    uint32_t provider;
    long config_timeout_ms = 10000;
    int32_t config_retries = 3;
    int32_t config_retry_wait_ms = 1000;
};

namespace
{

/*!
 * The checks of one trunk section. Every problem is reported, each with the line it stands on
 * and what is expected there, and noted for the trunk status; values are shown with the file's
 * keycodes masked.
 */
class section_check
{
  public:
    section_check(struct ast_category *section, const std::vector<std::string> &secrets)
        : section_(section), name_(S_OR(ast_category_get_name(section), "")), secrets_(secrets)
    {
    }

    /*! Warns of each key the module does not know; a key of a known object prefix is left to
     * the load pass of that object type, which knows the type's fields. */
    void warn_of_unknown_keys()
    {
        for (const struct ast_variable *variable = ast_category_first(section_); variable;
             variable = variable->next) {
            if (is_trunk_key(variable->name) || prefix_of(variable->name)) {
                continue;
            }
            std::string meant = meant_key(variable->name);
            if (meant == variable->name) {
                meant.clear(); /* "endpoint/" alone: the field name is missing */
            }
            ast_log(LOG_WARNING, "Unknown option '%s' in trunk '%s' at %s%s\n",
                    shown(variable->name).c_str(), name_, location_of(variable).c_str(),
                    meant.empty() ? "" : (" (did you mean '" + meant + "'?)").c_str());
        }
    }

    /*!
     * Refuses each key whose name or value holds a control character (see
     * vantora::control_character_at): the values reach the objects and the exports, where one
     * would start a line of its own, or pass for a line break.
     */
    void check_control_characters()
    {
        vantora::control_character in_name = vantora::first_control_character(name_);
        if (in_name.at) {
            std::string code = vantora::control_character_name(in_name.code);
            problem(section_, "its name holds a control character (" + code + ")");
            refuse("the name holds a control character (" + code + ")");
        }
        for (const struct ast_variable *variable = ast_category_first(section_); variable;
             variable = variable->next) {
            vantora::control_character control = vantora::first_control_character(variable->name);
            if (!control.at) {
                control = vantora::first_control_character(variable->value);
            }
            if (!control.at) {
                continue;
            }
            std::string key = vantora::printable(shown(variable->name).c_str());
            std::string why = "'" + key + "' holds a control character (" +
                              vantora::control_character_name(control.code) + ")";
            problem(variable, why);
            refuse(why);
        }
    }

    /*! \return the keycode, or null when it is missing or refused (reported). */
    const char *keycode()
    {
        const struct ast_variable *keycode = find_key(section_, "keycode");
        if (!keycode) {
            log_error_pair(1, "Vantora object '%s' doesn't have a 'keycode'\n", name_);
            problem(section_, "add 'keycode = ...' with the key the provider gave for this trunk");
            refuse("no keycode");
            return nullptr;
        }
        size_t length = strlen(keycode->value);
        if (length == 0) {
            problem(keycode, "the keycode is empty");
            refuse("keycode is empty");
            return nullptr;
        }
        if (strcmp(keycode->value, ".") == 0 || strcmp(keycode->value, "..") == 0) {
            /* The request's path would lose a segment: "/full/.." is "/". */
            problem(keycode,
                    std::string("the keycode is '") + keycode->value + "', which is no keycode");
            refuse(std::string("keycode is '") + keycode->value + "'");
            return nullptr;
        }
        if (length > VANTORA_KEYCODE_MAX) {
            const std::string why = "keycode is " + std::to_string(length) +
                                    " characters, at most " + std::to_string(VANTORA_KEYCODE_MAX);
            problem(keycode, "the " + why);
            refuse(why);
            return nullptr;
        }
        return keycode->value;
    }

    /*! \return the provider as written, or null when it is missing (reported). */
    const struct ast_variable *provider()
    {
        const struct ast_variable *provider = find_key(section_, "provider");
        if (!provider) {
            log_error_pair(1, "Vantora object '%s' doesn't have a 'provider'\n", name_);
            problem(section_, "add the line " + provider_choices("'provider = ", "'"));
            refuse("no provider");
        }
        return provider;
    }

    /*! Reads number key \a key into \a result; absent or empty: the default stays. */
    template <typename Number, int (*Convert)(const char *, Number *)>
    void number(const char *key, const char *expected, Number *result)
    {
        const struct ast_variable *variable = find_key(section_, key);
        if (!variable || ast_strlen_zero(variable->value)) {
            return;
        }
        Number parsed;
        if (Convert(variable->value, &parsed) == 0) {
            *result = parsed;
            return;
        }
        std::string value = shown(variable->value);
        log_error_pair(1, "Invalid value '%s' for '%s' in Vantora config '[%s]'\n", value.c_str(),
                       key, name_);
        std::string why = std::string("expected ") + expected;
        if (vantora::is_digits(variable->value, "+-")) {
            why += ", from " + std::to_string(std::numeric_limits<Number>::min()) + " to " +
                   std::to_string(std::numeric_limits<Number>::max());
        }
        problem(variable, "'" + std::string(key) + "' is '" + value + "': " + why);
        refuse("invalid " + std::string(key) + " '" + value + "' (" + why + ")");
    }

    /*! \return the index of the provider written as \a provider, or -1 (reported). */
    long provider_index(const struct ast_variable *provider)
    {
        for (uint32_t index = 0; vantora::provider_at(index); ++index) {
            if (strcmp(provider->value, vantora::provider_at(index)->name) == 0) {
                return index;
            }
        }
        std::string value = shown(provider->value);
        std::string why =
            "unknown provider '" + value + "' (expected " + provider_choices("'", "'") + ")";
        log_error_pair(1, "Vantora object '%s' has an unknown provider '%s'\n", name_,
                       value.c_str());
        problem(provider, "'provider' is '" + value + "': expected " + provider_choices("'", "'"));
        refuse(why);
        return -1;
    }

    bool refused() const noexcept
    {
        return !problems_.empty();
    }
    /*! The problems in words, for the trunk status. */
    std::string problems() const
    {
        std::string text = "invalid section: ";
        for (size_t i = 0; i < problems_.size(); ++i) {
            text += (i ? "; " : "") + problems_[i];
        }
        return text;
    }

  private:
    std::string shown(const char *value) const
    {
        return mask_secrets(value, secrets_);
    }
    /*!
     * The one line that says what is wrong with the section at \a where (a key, or the section
     * itself) and what to do, besides the fixed error lines of the pass.
     */
    template <typename Where>
    void problem(Where where, const std::string &what) const
    {
        ast_log(LOG_ERROR, "Trunk '%s' at %s: %s\n", vantora::printable(name_).c_str(),
                location_of(where).c_str(), what.c_str());
    }
    void refuse(std::string problem)
    {
        problems_.push_back(std::move(problem));
    }
    /*! "'callharbor' or 'nx'", each name between \a open and \a close. */
    static std::string provider_choices(const char *open, const char *close)
    {
        std::string text;
        for (uint32_t index = 0; vantora::provider_at(index); ++index) {
            if (index) {
                text += vantora::provider_at(index + 1) ? ", " : " or ";
            }
            text += open;
            text += vantora::provider_at(index)->name;
            text += close;
        }
        return text;
    }

    struct ast_category *section_;
    const char *name_;
    const std::vector<std::string> &secrets_;
    std::vector<std::string> problems_;
};

} // namespace

/*!
 * The first step of loading one trunk section: checks its keys and fills its request from them.
 * The fetch of the documents and the keeping of the records follow for every section at once
 * (see load_config_objects). Every problem of the section is reported, unknown keys are warned
 * of; a refused section costs no request.
 * \retval true when the section may be fetched (\a request filled), false when it is refused
 * (the problems in words in \a problems, for the trunk status).
 */
static bool load_config_object(struct ast_category *section,
                               const std::vector<std::string> &secrets,
                               struct trunk_request &request, std::string &problems) noexcept
{
    const char *name = ast_category_get_name(section);
    ast_debug(1, " load_config_object '%s'\n", S_OR(name, "unknown"));
    try {
        section_check check(section, secrets);
        check.warn_of_unknown_keys();
        check.check_control_characters();
        const char *keycode = check.keycode();
        const struct ast_variable *provider = check.provider();
        check.number<long, ast_str_to_long>("config_timeout_ms", "whole milliseconds",
                                            &request.config_timeout_ms);
        check.number<int, ast_str_to_int>("config_retries", "a whole number of retries",
                                          &request.config_retries);
        check.number<int, ast_str_to_int>("config_retry_wait_ms", "whole milliseconds",
                                          &request.config_retry_wait_ms);
        long provider_index = provider ? check.provider_index(provider) : -1;
        if (check.refused()) {
            problems = check.problems();
            return false;
        }
        request.name = name;
        request.keycode = keycode;
        request.provider = static_cast<uint32_t>(provider_index);
        return true;
    } catch (...) {
        ast_log(LOG_ERROR, "Trunk '%s': unable to allocate memory to check it\n", name);
        problems.clear();
        return false;
    }
}

/*! What the [general] section of vantora.conf sets for the module as a whole. */
struct general_settings {
    /*! Seconds between background refreshes of every trunk; 0: never. */
    int refresh_interval = 0;
};

/*! The longest refresh interval, in seconds: its milliseconds fit the timer's int. */
static constexpr int max_refresh_interval = INT_MAX / 1000;

/*!
 * Reads the [general] section of \a config (a section of that name that is no trunk), when there
 * is one, into \a settings. A key it does not know is warned of; a value it cannot take is an
 * error, and the key keeps its default.
 */
static void read_general_settings(struct ast_config *config, general_settings &settings) noexcept
{
    struct ast_category *general = nullptr;
    while ((general = ast_category_browse_filtered(config, "general", general, nullptr))) {
        if (!same_name(ast_variable_find(general, "type"), "vantora")) {
            break;
        }
    }
    if (!general) {
        return;
    }
    for (const struct ast_variable *variable = ast_category_first(general); variable;
         variable = variable->next) {
        try {
            if (!same_name(variable->name, "refresh_interval")) {
                ast_log(LOG_WARNING, "Unknown option '%s' in [general] at %s\n",
                        vantora::printable(variable->name).c_str(), location_of(variable).c_str());
                continue;
            }
            int seconds = 0;
            if (ast_strlen_zero(variable->value)) {
                continue;
            }
            if (ast_str_to_int(variable->value, &seconds) || seconds < 0) {
                ast_log(LOG_ERROR,
                        "Invalid value '%s' for 'refresh_interval' in [general] at %s: expected "
                        "whole seconds, 0 or more; no refresh\n",
                        vantora::printable(variable->value).c_str(), location_of(variable).c_str());
                seconds = 0;
            } else if (seconds > max_refresh_interval) {
                ast_log(LOG_ERROR,
                        "Invalid value '%s' for 'refresh_interval' in [general] at %s: at most %d "
                        "seconds; no refresh\n",
                        vantora::printable(variable->value).c_str(), location_of(variable).c_str(),
                        max_refresh_interval);
                seconds = 0;
            }
            settings.refresh_interval = seconds;
        } catch (...) {
        }
    }
}

/* --- the provisioning fetch ------------------------------------------------------------------ */
namespace
{

/*!
 * True when member name \a key says credential, in any letter case: a password ("pass",
 * "pwd"), a secret, a key, a token or a PIN. Masking a member that only looks like one costs a
 * line of the debug copy; showing one that is costs the credential.
 */
bool is_credential_member(const char *key)
{
    std::string lower(key ? key : "");
    for (char &c : lower) {
        c = fold_case(c);
    }
    for (const char *word : {"pass", "pwd", "secret", "key", "token", "pin"}) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

/*!
 * Gathers the values under credential members (strings, and integers as written), and every
 * string equal to the keycode.
 */
void collect_secret_values(ast_json *node, bool credential, const char *keycode,
                           std::vector<std::string> &secrets)
{
    switch (ast_json_typeof(node)) {
    case AST_JSON_OBJECT:
        for (ast_json_iter *iter = ast_json_object_iter(node); iter;
             iter = ast_json_object_iter_next(node, iter)) {
            collect_secret_values(ast_json_object_iter_value(iter),
                                  credential ||
                                      is_credential_member(ast_json_object_iter_key(iter)),
                                  keycode, secrets);
        }
        break;
    case AST_JSON_ARRAY:
        for (size_t i = 0; i < ast_json_array_size(node); ++i) {
            collect_secret_values(ast_json_array_get(node, i), credential, keycode, secrets);
        }
        break;
    case AST_JSON_STRING: {
        const char *value = ast_json_string_get(node);
        if (value && (credential || strcmp(value, keycode) == 0)) {
            secrets.emplace_back(value);
        }
        break;
    }
    case AST_JSON_INTEGER:
        if (credential) {
            secrets.push_back(std::to_string(ast_json_integer_get(node)));
        }
        break;
    default:
        break;
    }
}

/*! The secrets no log line may show of the trunk of \a config: its keycode and credentials. */
std::vector<std::string> document_secrets(const struct vantora_config *config)
{
    std::vector<std::string> secrets{config->keycode};
    collect_secret_values(config->document, false, config->keycode, secrets);
    return secrets;
}

/*!
 * A copy of \a node for the log: the value of every credential member (and everything below
 * it) replaced by its mask, and every string and member name with \a secrets masked where they
 * occur in it. Built from the parsed values, so no spelling of a secret in the answer (escapes
 * of any kind) can survive. \return a new value, or null when memory runs out.
 */
struct ast_json *masked_copy(struct ast_json *node, bool credential,
                             const std::vector<std::string> &secrets)
{
    switch (ast_json_typeof(node)) {
    case AST_JSON_OBJECT: {
        json_owner copy(ast_json_object_create());
        if (!copy) {
            return nullptr;
        }
        for (ast_json_iter *iter = ast_json_object_iter(node); iter;
             iter = ast_json_object_iter_next(node, iter)) {
            const char *key = ast_json_object_iter_key(iter);
            json_owner value(masked_copy(ast_json_object_iter_value(iter),
                                         credential || is_credential_member(key), secrets));
            /* A name that holds a secret is shown as the mask alone (a cut one may be no
             * UTF-8). */
            const bool shown = mask_secrets(key, secrets) == key;
            if (!value || ast_json_object_set(copy.get(), shown ? key : "****",
                                              value.release())) { /* the copy owns it now */
                return nullptr;
            }
        }
        return copy.release();
    }
    case AST_JSON_ARRAY: {
        json_owner copy(ast_json_array_create());
        if (!copy) {
            return nullptr;
        }
        for (size_t i = 0; i < ast_json_array_size(node); ++i) {
            json_owner element(masked_copy(ast_json_array_get(node, i), credential, secrets));
            if (!element ||
                ast_json_array_append(copy.get(), element.release())) { /* the copy owns it */
                return nullptr;
            }
        }
        return copy.release();
    }
    case AST_JSON_STRING: {
        const char *value = ast_json_string_get(node);
        std::string masked = credential ? mask_secret(value) : mask_secrets(value, secrets);
        struct ast_json *copy = ast_json_string_create(masked.c_str());
        /* A mask that cut a character in two is no UTF-8: the mask alone then. */
        return copy ? copy : ast_json_string_create("****");
    }
    default:
        return credential ? ast_json_string_create("****") : ast_json_ref(node);
    }
}

/*! The longest debug copy of a document; the rest is left out, with a note of the size. */
constexpr size_t debug_copy_limit = 4096;

/*!
 * The debug copy of a provisioning answer: the parsed document written out again with the
 * keycode and every credential masked (masked_copy), at most debug_copy_limit bytes of it. An
 * answer that does not parse is not shown, only its size.
 */
std::string debug_copy(const ast_str *text, const char *keycode) noexcept
{
    try {
        const size_t size = ast_str_strlen(text);
        char note[128];
        ast_json_error error;
        json_owner document(ast_json_load_str(text, &error));
        if (!document) {
            snprintf(note, sizeof(note), "(%zu bytes that are no JSON document, not shown)", size);
            return note;
        }
        std::vector<std::string> secrets{keycode};
        collect_secret_values(document.get(), false, keycode, secrets);
        json_owner copy(masked_copy(document.get(), false, secrets));
        char *dumped = copy ? ast_json_dump_string(copy.get()) : nullptr;
        if (!dumped) {
            snprintf(note, sizeof(note), "(%zu bytes, not shown: out of memory)", size);
            return note;
        }
        /* Once more over the text as the log shows it, for a secret that only the escapes of
         * the writing and of the log spell. */
        std::string shown = mask_secrets(vantora::printable(dumped).c_str(), secrets);
        ast_json_free(dumped);
        if (shown.size() > debug_copy_limit) {
            size_t cut = debug_copy_limit;
            while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xc0) == 0x80) {
                --cut; /* not inside a character */
            }
            shown.resize(cut);
            snprintf(note, sizeof(note), "... (cut at %zu bytes; the answer has %zu)", cut, size);
            shown += note;
        }
        return shown;
    } catch (...) {
        return "(not shown: out of memory)";
    }
}

} // namespace

/*! The largest provisioning document taken: both providers' documents are a few kB. */
constexpr size_t document_size_max = 1024 * 1024;

/*!
 * Parses the provisioning answer \a text into a new trunk record holding the document.
 * \return a new record owned by the caller (the fetch settings not yet set), or null.
 */
static struct vantora_config *parse_json_str(uint32_t provider, const char *keycode,
                                             const char *name, struct ast_str *text) noexcept
{
    struct ast_json_error error;
    struct ast_json *document = ast_json_load_str(text, &error);
    if (!document) {
        ast_log(LOG_ERROR, "Error '%s' at position %d\n",
                vantora::parser_error_text(error.text, keycode).c_str(), error.position);
        return nullptr;
    }
    /* The record takes the parse's reference. */
    struct vantora_config *config = new_vantora_config(provider, keycode, name, document);
    if (!config) {
        return nullptr;
    }
    ast_debug(1, "Processed Vantora config for '%s' from servers\n", name);
    return config;
}

/*!
 * How a fetch of a trunk's document failed. When the provider could not be reached or failed,
 * the document kept from an earlier fetch stands in; when it answered definitively (a 4xx, or a
 * document saying FAILURE) it does not, and the trunk goes down.
 */
enum class fetch_failure {
    none,        /*!< fetched */
    unreachable, /*!< no connection, or none within the time-out */
    tls,         /*!< the TLS handshake failed, or the certificate was refused */
    provider,    /*!< a 5xx, a redirect, an answer too large or cut short, or no JSON document */
    refused,     /*!< a 4xx: the provider's word on the keycode */
    local,       /*!< the PBX's own failure: memory, libcurl */
};

/*!
 * What one fetch of a trunk's document came to, for the trunk status: the outcome in words
 * ("fetched", or why not, with no secret in the clear), the transfers made, and when it ended.
 * The fetch fills it; the trunk-definitions pass says what then became of the document.
 */
struct fetch_report {
    std::string outcome;
    int attempts = 0;
    time_t at = 0;
    /*! How the fetch failed, which decides whether the kept document may stand in. */
    enum fetch_failure failure = fetch_failure::none;
    /*! Why, in words for the log and the listing ("provider unreachable (...)"); no secret. */
    std::string reason;
    /*! The provider's host gave an HTTP answer to some attempt, whatever it said. */
    bool answered = false;
};

/*! Notes the end of a fetch in \a report (none: nothing), \a outcome followed by \a detail. */
static void note_fetch(struct fetch_report *report, int attempts, const char *outcome,
                       const std::string &detail = std::string()) noexcept
{
    if (!report) {
        return;
    }
    report->attempts = attempts;
    report->at = time(nullptr);
    try {
        report->outcome = outcome;
        report->outcome += detail;
    } catch (...) {
        report->outcome.clear();
    }
}

/*! Notes in \a report (none: nothing) how a fetch failed: \a failure, \a reason. */
static void note_failure(struct fetch_report *report, enum fetch_failure failure,
                         const std::string &reason, bool answered) noexcept
{
    if (!report) {
        return;
    }
    report->failure = failure;
    report->answered = answered;
    try {
        report->reason = reason;
    } catch (...) {
        report->reason.clear();
    }
}

/*! \a failure of a transfer (with its error text \a error) as a fetch failure, and why in words. */
static enum fetch_failure fetch_failure_of(vantora::transfer_failure failure,
                                           const std::string &error, std::string &reason)
{
    switch (failure) {
    case vantora::transfer_failure::unreachable:
        reason = "provider unreachable"; /* the error line before says how */
        return fetch_failure::unreachable;
    case vantora::transfer_failure::tls:
        reason = "TLS failure";
        return fetch_failure::tls;
    case vantora::transfer_failure::server_error:
        reason = "provider failed (" + error + ")";
        return fetch_failure::provider;
    case vantora::transfer_failure::broken_answer:
        reason = "unusable answer (" + error + ")";
        return fetch_failure::provider;
    case vantora::transfer_failure::none:
    case vantora::transfer_failure::local:
        break;
    }
    reason = "fetch failed (" + error + ")";
    return fetch_failure::local;
}

/*! Says that a fetch of trunk \a name failed and when it is tried again. */
static void warn_of_fetch_retry(const char *name, const std::string &error, const char *url,
                                int wait_ms, int retries_left) noexcept
{
    ast_log(LOG_WARNING,
            "%s: Failed to retrieve config:  %s ('%s') Retrying in %dms.  %d retries left\n", name,
            error.c_str(), url, wait_ms, retries_left);
}

/*!
 * Fetches trunk \a name's provisioning document from its provider, with a time limit per
 * attempt and up to \a config_retries further attempts. The keycode is one path segment of the
 * request, escaped so that it can add no segment, query or fragment. When \a report is given,
 * the outcome, the attempts and the time are noted there.
 * \return a new record owned by the caller (vantora_config_dtor), or null (already logged,
 * except for a refused keycode).
 */
static struct vantora_config *get_vantora_config(uint32_t provider, const char *keycode,
                                                 const char *name, int64_t config_timeout_ms,
                                                 int32_t config_retries,
                                                 int32_t config_retry_wait_ms,
                                                 struct fetch_report *report = nullptr) noexcept
{
    ast_debug(2, " %s: get_vantora_config\n", name);
    if (ast_strlen_zero(keycode) || strlen(keycode) > VANTORA_KEYCODE_MAX) {
        note_fetch(report, 0, "keycode refused");
        return nullptr;
    }
    ast_log(LOG_NOTICE, "%s: Retrieving Vantora config\n", name);

    const char *base = vantora::providers[provider].provisioning_url;
    curl_text_owner segment(curl_easy_escape(nullptr, keycode, 0));
    text_owner url;
    text_owner logged_url;
    if (!segment || ast_asprintf(url.address(), "%s%s", base, segment.get()) < 0 ||
        ast_asprintf(logged_url.address(), "%s%s", base, mask_secret(keycode).c_str()) < 0) {
        log_error_pair(2, "Unable to allocate memory for Vantora config '%s'\n", name);
        note_fetch(report, 0, "fetch failed: out of memory");
        note_failure(report, fetch_failure::local, "out of memory", false);
        return nullptr;
    }
    https_transfer transfer;
    if (!transfer.open(url.get(), static_cast<long>(config_timeout_ms))) {
        if (!transfer.answer()) {
            log_error_pair(2, "Unable to allocate memory for Vantora config '%s'\n", name);
            note_fetch(report, 0, "fetch failed: out of memory");
            note_failure(report, fetch_failure::local, "out of memory", false);
        } else {
            log_error_pair(2, "Unable to initialize curl library\n");
            note_fetch(report, 0, "fetch failed: unable to initialize curl library");
            note_failure(report, fetch_failure::local, "unable to initialize curl library", false);
        }
        return nullptr;
    }
    transfer.limit_answer(document_size_max);
    /* An error text may quote the request: the escaped keycode is as secret as the keycode. */
    std::vector<std::string> secrets{keycode};
    if (strcmp(segment.get(), keycode) != 0) {
        secrets.emplace_back(segment.get());
    }
    vantora::transfer_result result = transfer.run(
        config_retries, config_retry_wait_ms, secrets, [&](const std::string &error, int left) {
            warn_of_fetch_retry(name, error, logged_url.get(), config_retry_wait_ms, left);
        });
    const int attempts = result.attempts;
    switch (result.kind) {
    case vantora::transfer_result::out_of_memory:
        log_error_pair(2, "Unable to allocate memory for Vantora config '%s'\n", name);
        note_fetch(report, attempts, "fetch failed: out of memory");
        note_failure(report, fetch_failure::local, "out of memory", result.answered);
        return nullptr;
    case vantora::transfer_result::failed: {
        log_error_pair(2, "%s: Failed to retrieve config: %s ('%s') No retries left\n", name,
                       result.error.c_str(), logged_url.get());
        note_fetch(report, attempts, "fetch failed: ", result.error);
        try {
            std::string reason;
            enum fetch_failure failure = fetch_failure_of(result.failure, result.error, reason);
            note_failure(report, failure, reason, result.answered);
        } catch (...) {
            note_failure(report, fetch_failure::local, "out of memory", result.answered);
        }
        return nullptr;
    }
    case vantora::transfer_result::refused: {
        /* An answer, but no document: the server's page says nothing the module can use. A 4xx
         * is the provider's word on the keycode; anything else a provider gone wrong. */
        const std::string host = vantora::url_host(base);
        const long status = result.status;
        log_error_pair(2, "%s: Failed to retrieve config: HTTP %ld from %s%s\n", name, status,
                       host.c_str(), status == 404 ? " (unknown keycode?)" : "");
        const std::string answer = "HTTP " + std::to_string(status) + " from " + host;
        if (status >= 400 && status < 500) {
            note_fetch(report, attempts, "refused by the provider: ", answer);
            note_failure(report, fetch_failure::refused, "refused by the provider (" + answer + ")",
                         true);
            return nullptr;
        }
        note_fetch(report, attempts, "fetch failed: ", answer);
        note_failure(report, fetch_failure::provider,
                     status >= 300 && status < 400 ? "provider failed (a redirect, " + answer + ")"
                                                   : "provider failed (" + answer + ")",
                     true);
        return nullptr;
    }
    case vantora::transfer_result::sent:
        break;
    }
    struct ast_str *answer = transfer.answer();
    ast_log(LOG_NOTICE, "%s: Received Vantora config\n", name);
    ast_str_trim_blanks(answer);
    if (DEBUG_ATLEAST(2)) {
        ast_debug(2, " %s: Received Vantora config: %s\n", name,
                  debug_copy(answer, keycode).c_str());
    }

    struct vantora_config *config = parse_json_str(provider, keycode, name, answer);
    if (!config) {
        note_fetch(report, attempts, "fetch failed: the answer is not a JSON document");
        note_failure(report, fetch_failure::provider,
                     "unusable answer (the answer is not a JSON document)", true);
        return nullptr;
    }
    config->config_timeout_ms = config_timeout_ms;
    config->config_retries = config_retries;
    config->config_retry_wait_ms = config_retry_wait_ms;
    ast_debug(2, " %s: Config retrieved\n", name);
    note_fetch(report, attempts, "fetched");
    note_failure(report, fetch_failure::none, std::string(), true);
    return config;
}

/* --- the provisioning document and the wizard variables -------------------------------------- */
/*! The node that dotted \a path names below \a node, or null. Borrowed from the document. */
static struct ast_json *json_get_path(struct ast_json *node, const char *path) noexcept
{
    /* The paths are short constants: split a copy on the stack, on the heap only when long. */
    char local[128];
    text_owner heap;
    char *rest = local;
    size_t length = strlen(path);
    if (length < sizeof(local)) {
        memcpy(local, path, length + 1);
    } else {
        heap.reset(ast_strdup(path));
        if (!heap) {
            return nullptr;
        }
        rest = heap.get();
    }
    char *part;
    while ((part = ast_strsep(&rest, '.', AST_STRSEP_TRIM))) {
        node = ast_json_object_get(node, part);
        if (!node) {
            return nullptr;
        }
    }
    return node;
}

/*! The text of the string at \a path, or null. Borrowed from the document. */
static const char *json_get_string(struct ast_json *node, const char *path) noexcept
{
    struct ast_json *value = json_get_path(node, path);
    if (!value) {
        ast_debug(1, "Unable to retrieve '%s' from Vantora config\n", path);
        return nullptr;
    }
    if (ast_json_typeof(value) != AST_JSON_STRING) {
        ast_debug(1, "Unable to retrieve '%s' from Vantora config.  Not a string.\n", path);
        return nullptr;
    }
    return ast_json_string_get(value);
}

/*! Appends variable \a name = \a value to \a *list. \retval 0, -1 (logged) when not created. */
static int variable_list_append(struct ast_variable **list, const char *name,
                                const char *value) noexcept
{
    struct ast_variable *variable = ast_variable_new(name, value, "");
    if (!variable) {
        ast_log(LOG_ERROR, "Unable to allocate memory for new variable '%s'.\n", name);
        return -1;
    }
    ast_variable_list_append_hint(list, nullptr, variable);
    return 0;
}

/*!
 * The non-empty array at \a path of \a document (borrowed), or null after the error that says
 * why: missing, not an array, or empty.
 */
static struct ast_json *json_get_array(struct ast_json *document, const char *path) noexcept
{
    struct ast_json *array = json_get_path(document, path);
    if (!array) {
        ast_log(LOG_ERROR, "Unable to retrieve '%s' from Vantora config\n", path);
        return nullptr;
    }
    if (ast_json_typeof(array) != AST_JSON_ARRAY) {
        ast_log(LOG_ERROR, "Unable to retrieve '%s' from Vantora config.  Not an array.\n", path);
        return nullptr;
    }
    if (ast_json_array_size(array) == 0) {
        ast_log(LOG_ERROR, "Unable to retrieve '%s' from Vantora config.  Zero length array.\n",
                path);
        return nullptr;
    }
    return array;
}

/*!
 * Checks the string array at \a path of \a document as a list of "name=value" settings. The
 * module applies none of them; a provider that names settings at all names them so, and a
 * document whose settings are not is refused. \retval true when they are, else false after the
 * error that says why.
 */
static bool json_check_settings(struct ast_json *document, const char *path) noexcept
{
    struct ast_json *array = json_get_array(document, path);
    if (!array) {
        return false;
    }
    for (size_t i = 0; i < ast_json_array_size(array); ++i) {
        struct ast_json *element = ast_json_array_get(array, i);
        if (ast_json_typeof(element) != AST_JSON_STRING) {
            ast_log(LOG_ERROR,
                    "Unable to retrieve '%s' from Vantora config.  Not a string array.\n", path);
            return false;
        }
        if (!strchr(ast_json_string_get(element), '=')) {
            ast_log(LOG_ERROR,
                    "Unable to retrieve '%s' from Vantora config.  Not a name-value pair.\n", path);
            return false;
        }
    }
    return true;
}

/*! Codec names of the provisioning document and the wizard's names for them. */
static const struct {
    const char *document_name;
    const char *wizard_name;
} codec_names[] = {
    {"G.711.U", "ulaw"},
    {"G.729.A", "g729"},
    {"G.722", "g722"},
};

/*!
 * The endpoint's codec list for the trunk. The codecs it leaves out are warned of once per
 * record, in one line: every load pass completes the trunk's section again.
 * \return a new text (ast_free), or null.
 */
static char *json_get_codecs(const struct vantora_config *config) noexcept
{
    static const char path[] = "codecs.codec";
    if (const char *fixed = vantora::providers[config->provider].fixed_allow) {
        return ast_strdup(fixed);
    }
    struct ast_json *codecs = json_get_array(config->document, path);
    if (!codecs) {
        return nullptr;
    }
    size_t count = ast_json_array_size(codecs);
    if (ast_json_typeof(ast_json_array_get(codecs, 0)) != AST_JSON_STRING) {
        ast_log(LOG_ERROR, "Unable to retrieve '%s' from Vantora config.  Not a string array.\n",
                path);
        return nullptr;
    }
    str_owner allow(ast_str_create(64));
    if (!allow || ast_str_set(allow.address(), 0, "!all") < 0) {
        return nullptr;
    }
    size_t unsupported = 0;
    const char *first_unsupported = nullptr;
    for (size_t i = 0; i < count; ++i) {
        struct ast_json *element = ast_json_array_get(codecs, i);
        if (ast_json_typeof(element) != AST_JSON_STRING) {
            ast_log(LOG_ERROR,
                    "Unable to retrieve '%s' from Vantora config.  Not a string array.\n", path);
            return nullptr;
        }
        const char *codec = ast_json_string_get(element);
        const char *wizard_name = nullptr;
        for (const auto &known : codec_names) {
            if (strcmp(codec, known.document_name) == 0) {
                wizard_name = known.wizard_name;
                break;
            }
        }
        if (!wizard_name) {
            if (unsupported++ == 0) {
                first_unsupported = codec;
            }
            continue;
        }
        if (ast_str_append(allow.address(), 0, ",%s", wizard_name) < 0) {
            return nullptr;
        }
    }
    if (unsupported && !config->codecs_warned) {
        config->codecs_warned = true;
        if (unsupported == 1) {
            ast_log(LOG_WARNING, "Found unsupported codec '%s' in Vantora config\n",
                    vantora::printable(first_unsupported).c_str());
        } else {
            ast_log(LOG_WARNING,
                    "Found unsupported codec '%s' in Vantora config, and %zu more, for '%s'\n",
                    vantora::printable(first_unsupported).c_str(), unsupported - 1, config->name);
        }
    }
    return ast_strdup(ast_str_buffer(allow.get()));
}

/*! Removes every variable named \a name from \a section. */
static void remove_variables(struct ast_category *section, const char *name) noexcept
{
    ast_variable_delete(section, name, "", "");
}

/*!
 * True when \a host is an IPv6 address written without brackets: a host name, an IPv4
 * address and a "host:port" have at most one colon, a bracketed address starts with "[".
 */
static bool is_bare_ipv6_address(const char *host) noexcept
{
    const char *colon = strchr(host, ':');
    return host[0] != '[' && colon && strchr(colon + 1, ':');
}

/*! The most remote hosts a document may name: both providers name two or six. */
constexpr size_t remote_hosts_max = 16;

/*!
 * Splits the comma-separated remote hosts of \a value as the wizard apply handler does (blanks
 * around each trimmed, empty pieces left out) and hands each to \a take, which returns false
 * to stop. \retval 0, -1 when the copy cannot be made or \a take stopped.
 */
template <typename Take>
static int split_remote_hosts(const char *value, Take &&take) noexcept
{
    text_owner copy(ast_strdup(value));
    if (!copy) {
        return -1;
    }
    char *rest = copy.get();
    char *piece;
    while ((piece = ast_strsep(&rest, ',', AST_STRSEP_TRIM))) {
        if (*piece != '\0' && !take(piece)) {
            return -1;
        }
    }
    return 0;
}

/*!
 * Refuses a document value that may not reach an object or an export as it is.
 * \retval 0 fine, -1 (logged, naming \a path) when it holds a control character.
 */
static int check_document_value(const char *section_name, const char *path,
                                const char *value) noexcept
{
    const vantora::control_character control = vantora::first_control_character(value);
    if (!control.at) {
        return 0;
    }
    if (control.code == '\n' || control.code == '\r') {
        ast_log(LOG_ERROR,
                "Vantora server config for object '%s' is refused: %s contains a line break\n",
                section_name, path);
    } else {
        ast_log(LOG_ERROR,
                "Vantora server config for object '%s' is refused: %s contains a control "
                "character (%s)\n",
                section_name, path, vantora::control_character_name(control.code).c_str());
    }
    return -1;
}

namespace
{

/*! Where the value of a wizard variable comes from. */
enum class variable_source {
    fixed,        /*!< the row's text */
    document,     /*!< the string at the row's path of the document */
    codecs,       /*!< the endpoint's codec list, from the document's codecs */
    keycode,      /*!< the trunk's keycode */
    trunk_name,   /*!< the section's name */
    hostname_uri, /*!< "sip:${USERNAME}@" and the string at the row's path */
};

/*! What becomes of variables of the same name that the section already has. */
enum class section_value {
    replaced,       /*!< they are removed: the provisioned value wins */
    only_if_absent, /*!< the variable is added only when the section has none */
    added,          /*!< the variable is added beside them */
};

/*! Which providers' trunks get a variable: one bit per provider index. */
using provider_set = unsigned;
constexpr provider_set every_provider = ~0u;
constexpr provider_set nx_only = 1u << vantora::provider_nx;

/*! One variable that create_vars adds to a trunk section. */
struct wizard_variable {
    const char *name;
    variable_source source;
    const char *text; /*!< the fixed value, or the document path */
    section_value existing;
    provider_set providers;
};

/*! The variables a trunk section is completed with, in the order they are added. */
const wizard_variable wizard_variables[] = {
    {"sends_auth", variable_source::fixed, "yes", section_value::replaced, every_provider},
    {"accepts_auth", variable_source::fixed, "no", section_value::replaced, every_provider},
    {"sends_registrations", variable_source::fixed, "yes", section_value::replaced, every_provider},
    {"accepts_registrations", variable_source::fixed, "no", section_value::replaced,
     every_provider},
    {"sends_line_with_registrations", variable_source::fixed, "no", section_value::replaced,
     every_provider},
    {"aor/qualify_frequency", variable_source::fixed, "60", section_value::only_if_absent,
     every_provider},
    {"endpoint/send_rpid", variable_source::fixed, "yes", section_value::only_if_absent,
     every_provider},
    {"endpoint/trust_id_inbound", variable_source::fixed, "yes", section_value::only_if_absent,
     every_provider},
    {"endpoint/allow", variable_source::codecs, nullptr, section_value::only_if_absent,
     every_provider},
    {"endpoint/dtmf_mode", variable_source::fixed, "rfc4733", section_value::replaced,
     every_provider},
    {"outbound_auth/username", variable_source::document, "sip_info.sip_username",
     section_value::replaced, every_provider},
    {"outbound_auth/password", variable_source::document, "sip_info.sip_password",
     section_value::replaced, every_provider},
    {"outbound_auth/@keycode", variable_source::keycode, nullptr, section_value::added,
     every_provider},
    {"remote_hosts", variable_source::document, "gateways.1", section_value::replaced,
     every_provider},
    {"remote_hosts", variable_source::document, "gateways.2", section_value::added, every_provider},
    {"client_uri_pattern", variable_source::hostname_uri, "sip_info.sip_hostname",
     section_value::added, nx_only},
    {"endpoint/send_pai", variable_source::fixed, "yes", section_value::replaced, nx_only},
    {"remote_hosts", variable_source::document, "gateways.3", section_value::added, nx_only},
    {"remote_hosts", variable_source::document, "gateways.4", section_value::added, nx_only},
    {"remote_hosts", variable_source::document, "gateways.5", section_value::added, nx_only},
    {"remote_hosts", variable_source::document, "gateways.6", section_value::added, nx_only},
    {"registration/line", variable_source::fixed, "yes", section_value::replaced, every_provider},
    {"registration/endpoint", variable_source::trunk_name, nullptr, section_value::replaced,
     every_provider},
};

bool applies_to(const wizard_variable &variable, uint32_t provider) noexcept
{
    return provider < 32 && (variable.providers & (1u << provider));
}

/*!
 * The value of \a variable for the trunk of \a config and \a section. Texts made for it are kept
 * in \a made. \return the value (borrowed from the row, the record, the document or \a made), or
 * null after the error that says what the document lacks.
 */
const char *wizard_value(const wizard_variable &variable, const struct vantora_config *config,
                         struct ast_category *section, text_owner &made) noexcept
{
    const char *name = ast_category_get_name(section);
    switch (variable.source) {
    case variable_source::fixed:
        return variable.text;
    case variable_source::keycode:
        return config->keycode;
    case variable_source::trunk_name:
        return name;
    case variable_source::codecs:
        made.reset(json_get_codecs(config));
        if (!made) {
            ast_log(LOG_ERROR, "Vantora server config for object '%s' doesn't have 'codecs'\n",
                    name);
        }
        return made.get();
    case variable_source::document:
    case variable_source::hostname_uri:
        break;
    }
    const char *value = json_get_string(config->document, variable.text);
    if (!value) {
        ast_log(LOG_ERROR, "Unable to retrieve '%s' from Vantora config\n", variable.text);
        return nullptr;
    }
    if (check_document_value(name, variable.text, value)) {
        return nullptr;
    }
    if (variable.source == variable_source::document) {
        return value;
    }
    /* The pattern is a SIP URI: an IPv6 address goes in brackets there. */
    int length = is_bare_ipv6_address(value)
                     ? ast_asprintf(made.address(), "sip:${USERNAME}@[%s]", value)
                     : ast_asprintf(made.address(), "sip:${USERNAME}@%s", value);
    if (length < 0) {
        ast_log(LOG_ERROR, "Could not allocate memory for client_uri_pattern for object '%s'\n",
                name);
        return nullptr;
    }
    return made.get();
}

} // namespace

/*!
 * Why the provider refused the trunk's keycode, fit for the log: the document's status text
 * ("Possible invalid keycode" when it has none) and its message, if any, in parentheses, with
 * the trunk's secrets masked and control characters escaped.
 */
static std::string refusal_reason(const struct vantora_config *config, const char *status) noexcept
{
    try {
        const std::vector<std::string> secrets = document_secrets(config);
        std::string reason = vantora::printable(
            mask_secrets(S_OR(status, "Possible invalid keycode"), secrets).c_str());
        const char *message = ast_json_string_get(ast_json_object_get(config->document, "message"));
        if (!ast_strlen_zero(message)) {
            reason += " (" + vantora::printable(mask_secrets(message, secrets).c_str()) + ")";
        }
        return reason;
    } catch (...) {
        return "Possible invalid keycode";
    }
}

/*!
 * Adds the wizard variables derived from the trunk's document to \a section (in memory).
 * \retval 0 on success, -1 on failure (nothing added; removals already made stay).
 */
static int create_vars(const struct vantora_config *config, struct ast_category *section) noexcept
{
    const char *name = ast_category_get_name(section);
    struct ast_json *document = config->document;

    const char *status = json_get_string(document, "query_status");
    if (!status || strcmp(status, "SUCCESS") != 0) {
        ast_log(LOG_ERROR,
                "Could not retreive configuration for Vantora object '%s' using keycode '%s': "
                "%s\n",
                name, mask_secret(config->keycode).c_str(), refusal_reason(config, status).c_str());
        return -1;
    }
    if (vantora::providers[config->provider].needs_peer_settings) {
        if (!json_check_settings(document, "asterisk_settings.peer.settings")) {
            ast_log(LOG_ERROR,
                    "Vantora server config for object '%s' doesn't have 'peer_settings'\n", name);
            return -1;
        }
    }

    variables_owner list;
    size_t remote_host_count = 0;
    for (const wizard_variable &variable : wizard_variables) {
        if (!applies_to(variable, config->provider)) {
            continue;
        }
        text_owner made;
        const char *value = wizard_value(variable, config, section, made);
        if (!value) {
            return -1;
        }
        /* Each remote host becomes a registration, a contact and a match: a document may not
         * make more than a provider ever has. */
        if (strcmp(variable.name, "remote_hosts") == 0) {
            int split = split_remote_hosts(value, [&remote_host_count](const char *) noexcept {
                return ++remote_host_count <= remote_hosts_max;
            });
            if (remote_host_count > remote_hosts_max) {
                ast_log(LOG_ERROR,
                        "Vantora server config for object '%s' is refused: its gateways name "
                        "more than %zu remote hosts\n",
                        name, remote_hosts_max);
                return -1;
            }
            if (split) {
                ast_log(LOG_ERROR, "Unable to allocate memory for new variable '%s'.\n",
                        variable.name);
                return -1;
            }
        }
        if (variable.existing == section_value::only_if_absent &&
            ast_variable_find(section, variable.name)) {
            continue;
        }
        if (variable.existing == section_value::replaced) {
            remove_variables(section, variable.name);
        }
        if (variable_list_append(list.address(), variable.name, value)) {
            return -1;
        }
    }
    ast_variable_append(section, list.release()); /* the section owns the variables now */
    return 0;
}

/* --- documents kept across restarts ---------------------------------------------------------- */

/*
 * After every successful fetch the trunk's document is written, with the provider and keycode it
 * was fetched for and the time of the fetch, to a file of its own in the folder "vantora" of the
 * PBX's variable-data directory. When a later fetch fails because the provider could not be
 * reached or failed (it is down while the PBX starts), the document kept for the same provider
 * and keycode stands in, so the trunk still comes up with the credentials it had; when the
 * provider refuses the keycode, it does not, and the kept document goes.
 *
 * The files hold secrets. The folder is used only when it is a real folder of the PBX's own user
 * that no other user may open, and each file only when it is a regular file of that user that
 * no other user may read: a symbolic link, another user's folder or file, or one open to others
 * is refused with an error, and nothing is read, written or deleted through it. Everything goes
 * through the folder opened once (openat and friends), so that no link swapped in meanwhile is
 * followed. The only files deleted are those the module wrote: the kept document of a trunk that
 * left vantora.conf, and its own temporary files. No log line shows what the files hold.
 */

namespace
{

constexpr const char *kept_folder_name = "vantora";
constexpr const char *kept_suffix = ".json";
/*! A write goes to NAME.json.tmp-XXXXXX first, renamed over NAME.json once it is on disk. */
constexpr const char *kept_temporary_infix = ".json.tmp-";
constexpr size_t kept_temporary_tail = 6;
/*! A kept file is a document that was taken as an answer, and a few members around it. */
constexpr size_t kept_file_max = document_size_max + 4096;

/*! The PBX's variable-data directory. */
std::string var_folder()
{
    return S_OR(ast_config_AST_VAR_DIR, ".");
}

/*! The folder of the kept documents. */
std::string kept_folder()
{
    return var_folder() + "/" + kept_folder_name;
}

bool is_plain_file_character(unsigned char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

/*!
 * The file name of trunk \a name's document. Lower-case letters, digits, '-' and '_' stand as
 * they are; every other byte, upper-case letters, dots and slashes among them, is written as '%'
 * and two lower-case hexadecimal digits. So a name never leaves the folder ("..", "/"), and two
 * names that differ only in letter case never share a file, even where the file system ignores
 * case. Empty when the name is empty or too long for a file name.
 */
std::string kept_file_name(const char *name)
{
    static const char hex[] = "0123456789abcdef";
    std::string file;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c; ++c) {
        if (is_plain_file_character(*c)) {
            file += static_cast<char>(*c);
        } else {
            file += '%';
            file += hex[*c >> 4];
            file += hex[*c & 0x0f];
        }
    }
    if (file.empty() ||
        file.size() + strlen(kept_temporary_infix) + kept_temporary_tail > NAME_MAX) {
        return std::string();
    }
    return file + kept_suffix;
}

/*! True when \a base is a name as kept_file_name writes one (without the suffix). */
bool is_kept_file_base(std::string_view base) noexcept
{
    if (base.empty()) {
        return false;
    }
    auto hex_value = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (size_t i = 0; i < base.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(base[i]);
        if (c == '%') {
            if (i + 2 >= base.size() || hex_value(base[i + 1]) < 0 || hex_value(base[i + 2]) < 0) {
                return false;
            }
            auto byte =
                static_cast<unsigned char>(hex_value(base[i + 1]) * 16 + hex_value(base[i + 2]));
            if (byte == 0 || is_plain_file_character(byte)) {
                return false; /* kept_file_name writes those as they are, and no NUL */
            }
            i += 2;
        } else if (!is_plain_file_character(c)) {
            return false;
        }
    }
    return true;
}

/*! "2026-12-18 10:21:07": \a when in local time. */
std::string fetch_time_text(time_t when)
{
    struct timeval at = {when, 0};
    struct ast_tm local;
    char text[32];
    if (!ast_localtime(&at, &local, nullptr) ||
        ast_strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) <= 0) {
        return "an unknown time";
    }
    return text;
}

/*! Why a folder (\a folder) or file with \a info may not hold kept documents, or null. */
const char *kept_refusal(const struct stat &info, bool folder) noexcept
{
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
        return folder ? "it is not a folder" : "it is not a regular file";
    }
    if (info.st_uid != geteuid()) {
        return "it belongs to another user";
    }
    if (info.st_mode & 0077) {
        return folder ? "other users may open it (make it 0700)"
                      : "other users may read it (make it 0600)";
    }
    return nullptr;
}

/*! A temporary name for a write of \a file: FILE.tmp-XXXXXX with six random characters. */
std::string temporary_name(const std::string &file)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local uint64_t state = 0;
    if (state == 0) {
        state = (static_cast<uint64_t>(ast_tvnow().tv_usec) ^
                 (static_cast<uint64_t>(getpid()) << 20) ^ reinterpret_cast<uintptr_t>(&state)) |
                1;
    }
    std::string name = file.substr(0, file.size() - strlen(kept_suffix)) + kept_temporary_infix;
    for (size_t i = 0; i < kept_temporary_tail; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        name += letters[state % (sizeof(letters) - 1)];
    }
    return name;
}

/*! True when \a name is a temporary file of a write (FILE.json.tmp-XXXXXX). */
bool is_temporary_file(const std::string &name) noexcept
{
    size_t infix = name.rfind(kept_temporary_infix);
    if (infix == std::string::npos ||
        name.size() != infix + strlen(kept_temporary_infix) + kept_temporary_tail ||
        !is_kept_file_base(std::string_view(name).substr(0, infix))) {
        return false;
    }
    for (size_t i = infix + strlen(kept_temporary_infix); i < name.size(); ++i) {
        if (!isalnum(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

/*!
 * Writes \a text to \a file of the folder open as \a folder in one step: a temporary file beside
 * it, readable by its owner only, is written and flushed to disk, then renamed over \a file.
 * Touches nothing of the platform: it may run while the process exits. \retval 0, else the
 * error number (the old file is untouched then and the temporary one removed).
 */
int replace_kept_file(int folder, const std::string &file, const std::string &text) noexcept
{
    std::string temporary;
    int descriptor = -1;
    try {
        for (int attempt = 0; attempt < 100 && descriptor < 0; ++attempt) {
            temporary = temporary_name(file);
            descriptor = openat(folder, temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (descriptor < 0 && errno != EEXIST) {
                return errno;
            }
        }
    } catch (...) {
        return ENOMEM;
    }
    if (descriptor < 0) {
        return EEXIST;
    }
    int error = 0;
    for (size_t written = 0; written < text.size() && !error;) {
        ssize_t count = write(descriptor, text.data() + written, text.size() - written);
        if (count > 0) {
            written += static_cast<size_t>(count);
        } else if (count < 0 && errno != EINTR) {
            error = errno;
        } else if (count == 0) {
            error = EIO;
        }
    }
    if (!error && fsync(descriptor) != 0) {
        error = errno;
    }
    if (close(descriptor) != 0 && !error) {
        error = errno;
    }
    if (!error && renameat(folder, temporary.c_str(), folder, file.c_str()) != 0) {
        error = errno;
    }
    if (error) {
        unlinkat(folder, temporary.c_str(), 0);
    }
    return error;
}

/*!
 * The text of a kept file: what the document was fetched for, when, and the document. Empty
 * when memory ran out. The document is only read (its text is joined to the rest), so that
 * the load driver may read it on another thread meanwhile.
 */
std::string kept_text(const struct vantora_config *config, time_t fetched_at) noexcept
{
    json_owner kept(ast_json_object_create());
    if (!kept ||
        ast_json_object_set(kept.get(), "provider",
                            ast_json_string_create(vantora::providers[config->provider].name)) ||
        ast_json_object_set(kept.get(), "keycode", ast_json_string_create(config->keycode)) ||
        ast_json_object_set(kept.get(), "fetched_at",
                            ast_json_integer_create(static_cast<intmax_t>(fetched_at)))) {
        return std::string();
    }
    char *head = ast_json_dump_string(kept.get());
    char *document = ast_json_dump_string(config->document);
    std::string text;
    try {
        if (head && document && *head) {
            /* {"provider":...,"fetched_at":N} becomes {"provider":...,"document":{...}} */
            text.assign(head, strlen(head) - 1);
            text.append(",\"document\":").append(document).append("}");
        }
    } catch (...) {
        text.clear();
    }
    ast_json_free(head);
    ast_json_free(document);
    return text;
}

/*! What a kept file holds, read back; each member borrowed from \a file, or null. */
struct kept_members {
    const char *provider = nullptr;
    const char *keycode = nullptr;
    struct ast_json *fetched_at = nullptr; /*!< an integer */
    struct ast_json *document = nullptr;   /*!< an object */
};

/*! The members of kept file \a kept, or null members when it is no kept document. */
kept_members members_of(struct ast_json *kept) noexcept
{
    kept_members members;
    struct ast_json *when = ast_json_object_get(kept, "fetched_at");
    struct ast_json *document = ast_json_object_get(kept, "document");
    const char *provider = ast_json_string_get(ast_json_object_get(kept, "provider"));
    const char *keycode = ast_json_string_get(ast_json_object_get(kept, "keycode"));
    if (provider && keycode && when && ast_json_typeof(when) == AST_JSON_INTEGER && document &&
        ast_json_typeof(document) == AST_JSON_OBJECT) {
        members = {provider, keycode, when, document};
    }
    return members;
}

} // namespace

/*!
 * The folder of the kept documents, opened and checked once per trunk-definitions pass; every
 * read, write and deletion of the pass goes through it.
 */
class kept_folder_handle
{
  public:
    kept_folder_handle() noexcept = default;
    kept_folder_handle(const kept_folder_handle &) = delete;
    kept_folder_handle &operator=(const kept_folder_handle &) = delete;
    ~kept_folder_handle()
    {
        close_folder();
    }

    /*!
     * Opens the folder; with \a create, makes it (and the variable-data directory) first when
     * missing, the PBX user's alone. A folder that is refused is reported once (an error).
     * \retval true when it can be used.
     */
    bool open(bool create) noexcept
    {
        if (fd_ >= 0) {
            return true;
        }
        if (refused_) {
            return false;
        }
        try {
            path_ = kept_folder();
            if (create) {
                mkdir(var_folder().c_str(), 0700);
                mkdir(path_.c_str(), 0700);
            }
        } catch (...) {
            return false;
        }
        fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ < 0) {
            int error = errno;
            struct stat link;
            if (error == ENOENT && !create) {
                return false; /* nothing kept yet */
            }
            refuse(error == ELOOP || (lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
                       ? "it is a symbolic link"
                   : error == ENOTDIR ? "it is not a folder"
                                      : strerror(error));
            return false;
        }
        struct stat info;
        const char *refusal = fstat(fd_, &info) != 0 ? strerror(errno) : kept_refusal(info, true);
        if (refusal) {
            refuse(refusal);
            return false;
        }
        return true;
    }

    /*! The open folder, or -1. */
    int fd() const noexcept
    {
        return fd_;
    }
    const std::string &path() const noexcept
    {
        return path_;
    }
    /*! Hands the open folder over (the caller closes it); the handle is closed afterwards. */
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    void refuse(const char *why) noexcept
    {
        close_folder();
        refused_ = true;
        ast_log(LOG_ERROR,
                "The folder of the kept documents '%s' is not used: %s; no document is kept or "
                "read\n",
                path_.c_str(), why);
    }
    void close_folder() noexcept
    {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }

    int fd_ = -1;
    bool refused_ = false;
    std::string path_;
};

/*! One kept file to write: for whom, which file, and its whole text; then how the write went. */
struct kept_write {
    std::string name; /*!< the trunk, for the log */
    std::string file; /*!< in the folder */
    std::string text;
    int error = 0; /*!< set by the write: 0, or why it failed as an error number */
};

/*!
 * What keeping trunk \a config's document, fetched at \a fetched_at, writes. The text is made
 * here, on the pass's thread, so that writing it needs nothing of the record nor of the
 * platform. \retval false (logged) when it cannot be made.
 */
static bool prepare_kept_write(const struct vantora_config *config, time_t fetched_at,
                               kept_write &write) noexcept
{
    try {
        write.file = kept_file_name(config->name);
        if (write.file.empty()) {
            ast_log(LOG_WARNING, "%s: the name is too long to keep the document in a file\n",
                    config->name);
            return false;
        }
        write.name = config->name;
        write.text = kept_text(config, fetched_at);
        if (write.text.empty()) {
            ast_log(LOG_WARNING, "%s: unable to keep the document: out of memory\n", config->name);
            return false;
        }
        return true;
    } catch (...) {
        ast_log(LOG_WARNING, "%s: unable to keep the document: out of memory\n", config->name);
        return false;
    }
}

/*! Logs how the write of \a write into \a folder went; a failure costs only the copy. */
static void report_kept_write(const std::string &folder, const kept_write &write) noexcept
{
    if (write.error) {
        ast_log(LOG_WARNING, "%s: unable to keep the document in '%s/%s': %s\n", write.name.c_str(),
                folder.c_str(), write.file.c_str(), strerror(write.error));
        return;
    }
    ast_debug(2, " %s: document kept in '%s/%s'\n", write.name.c_str(), folder.c_str(),
              write.file.c_str());
}

namespace
{

/*! Why read_kept_file refused a file; the error number is then EPERM. */
thread_local const char *kept_file_refusal;

/*!
 * The whole of kept file \a file of the open folder \a folder into \a text, at most
 * kept_file_max bytes. \retval 0, ENOENT when there is none, EPERM when it is refused (why in
 * kept_file_refusal), else the error number.
 */
int read_kept_file(int folder, const std::string &file, std::string &text) noexcept
{
    kept_file_refusal = nullptr;
    int descriptor = openat(folder, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0) {
        if (errno == ELOOP) {
            kept_file_refusal = "it is a symbolic link";
            return EPERM;
        }
        return errno;
    }
    int error = 0;
    struct stat info;
    if (fstat(descriptor, &info) != 0) {
        error = errno;
    } else if ((kept_file_refusal = kept_refusal(info, false))) {
        error = EPERM;
    } else if (static_cast<uintmax_t>(info.st_size) > kept_file_max) {
        kept_file_refusal = "it is larger than a kept document can be";
        error = EPERM;
    }
    try {
        char buffer[65536];
        ssize_t count;
        while (!error && (count = read(descriptor, buffer, sizeof(buffer))) != 0) {
            if (count > 0) {
                text.append(buffer, static_cast<size_t>(count));
                if (text.size() > kept_file_max) {
                    kept_file_refusal = "it is larger than a kept document can be";
                    error = EPERM;
                }
            } else if (errno != EINTR) {
                error = errno;
            }
        }
    } catch (...) {
        error = ENOMEM;
    }
    close(descriptor);
    return error;
}

} // namespace

/*!
 * The document kept for \a request's trunk in \a folder (null: none usable), when it was
 * fetched for the same provider and keycode: a new record owned by the caller
 * (vantora_config_dtor), with the request's fetch settings, and \a fetched_at set. It stands in
 * for a fetch that failed for \a reason, which the warning names. Null when there is none or it
 * cannot be used (logged, except when there is no file).
 */
static struct vantora_config *kept_document(const struct trunk_request &request,
                                            const kept_folder_handle *folder,
                                            const std::string &reason, time_t *fetched_at) noexcept
{
    const char *name = request.name;
    if (!folder || folder->fd() < 0) {
        return nullptr;
    }
    std::string file;
    std::string text;
    try {
        file = kept_file_name(name);
        if (file.empty()) {
            return nullptr;
        }
    } catch (...) {
        return nullptr;
    }
    const std::string &path = folder->path();
    int error = read_kept_file(folder->fd(), file, text);
    if (error == ENOENT) {
        ast_debug(1, " %s: no document kept in '%s/%s'\n", name, path.c_str(), file.c_str());
        return nullptr;
    }
    if (error == EPERM && kept_file_refusal) {
        ast_log(LOG_ERROR, "%s: the kept document '%s/%s' is not used: %s\n", name, path.c_str(),
                file.c_str(), kept_file_refusal);
        return nullptr;
    }
    if (error) {
        ast_log(LOG_WARNING, "%s: unable to read the kept document '%s/%s': %s\n", name,
                path.c_str(), file.c_str(), strerror(error));
        return nullptr;
    }
    /* The parser's own message may quote the file, which holds secrets: only where it failed. */
    struct ast_json_error parse_error;
    json_owner kept(ast_json_load_buf(text.data(), text.size(), &parse_error));
    kept_members members = members_of(kept.get());
    if (!members.document) {
        if (kept) {
            ast_log(LOG_WARNING, "%s: ignoring the kept document '%s/%s': not a kept document\n",
                    name, path.c_str(), file.c_str());
        } else {
            ast_log(LOG_WARNING,
                    "%s: ignoring the kept document '%s/%s': it does not parse (at byte %d)\n",
                    name, path.c_str(), file.c_str(), parse_error.position);
        }
        return nullptr;
    }
    if (strcmp(members.provider, vantora::providers[request.provider].name) != 0 ||
        strcmp(members.keycode, request.keycode) != 0) {
        ast_log(LOG_NOTICE,
                "%s: the kept document was fetched for another provider or keycode; not used\n",
                name);
        return nullptr;
    }
    struct vantora_config *config =
        new_vantora_config(request.provider, request.keycode, name, ast_json_ref(members.document));
    if (!config) {
        return nullptr;
    }
    config->config_timeout_ms = request.config_timeout_ms;
    config->config_retries = request.config_retries;
    config->config_retry_wait_ms = request.config_retry_wait_ms;
    *fetched_at = static_cast<time_t>(ast_json_integer_get(members.fetched_at));
    try {
        ast_log(LOG_WARNING, "%s: %s, using the document fetched at %s\n", name, reason.c_str(),
                fetch_time_text(*fetched_at).c_str());
    } catch (...) {
        ast_log(LOG_WARNING, "%s: using the kept document\n", name);
    }
    return config;
}

/*!
 * Deletes the kept document of trunk \a name from \a folder (nothing when there is none), after
 * the provider refused the trunk: it may not stand in for it again.
 */
static void forget_kept_document(const kept_folder_handle &folder, const char *name) noexcept
{
    try {
        std::string file = kept_file_name(name);
        struct stat info;
        if (folder.fd() < 0 || file.empty() ||
            fstatat(folder.fd(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            kept_refusal(info, false)) {
            return;
        }
        if (unlinkat(folder.fd(), file.c_str(), 0) == 0) {
            ast_debug(1, " %s: deleted the kept document '%s/%s'\n", name, folder.path().c_str(),
                      file.c_str());
        }
    } catch (...) {
    }
}

/*!
 * Deletes from \a folder the kept documents of trunks that left \a config (sections of type
 * vantora are trunks, whatever became of them), and temporary files of writes that never
 * finished. Only files the module wrote go: a file that is no kept document, a link, or another
 * user's file stays.
 */
static void forget_departed_documents(const kept_folder_handle &folder,
                                      struct ast_config *config) noexcept
{
    if (folder.fd() < 0) {
        return;
    }
    try {
        std::unordered_set<std::string> trunk_files;
        struct ast_category *section = nullptr;
        while ((section = ast_category_browse_filtered(config, nullptr, section, trunk_filter))) {
            trunk_files.insert(kept_file_name(S_OR(ast_category_get_name(section), "")));
        }
        int listing = dup(folder.fd());
        std::unique_ptr<DIR, int (*)(DIR *)> directory(listing >= 0 ? fdopendir(listing) : nullptr,
                                                       closedir);
        if (!directory) {
            if (listing >= 0) {
                close(listing);
            }
            return;
        }
        rewinddir(directory.get());
        std::vector<std::string> departed;
        while (struct dirent *entry = readdir(directory.get())) {
            std::string file = entry->d_name;
            size_t suffix = strlen(kept_suffix);
            if (is_temporary_file(file)) {
                departed.push_back(std::move(file));
                continue;
            }
            if (file.size() <= suffix || file.compare(file.size() - suffix, suffix, kept_suffix) ||
                trunk_files.count(file) ||
                !is_kept_file_base(std::string_view(file).substr(0, file.size() - suffix))) {
                continue;
            }
            /* A file of the module's naming is deleted only when it is what the module writes. */
            std::string text;
            struct ast_json_error error;
            if (read_kept_file(folder.fd(), file, text) == 0) {
                json_owner kept(ast_json_load_buf(text.data(), text.size(), &error));
                if (members_of(kept.get()).document) {
                    departed.push_back(std::move(file));
                }
            }
        }
        directory.reset();
        for (const std::string &file : departed) {
            if (unlinkat(folder.fd(), file.c_str(), 0) != 0 && errno != ENOENT) {
                ast_log(LOG_WARNING, "Unable to delete the kept document '%s/%s': %s\n",
                        folder.path().c_str(), file.c_str(), strerror(errno));
            } else {
                ast_debug(1, " Deleted the kept document '%s/%s'\n", folder.path().c_str(),
                          file.c_str());
            }
        }
    } catch (...) {
        ast_log(LOG_WARNING, "Unable to delete the kept documents of removed trunks: out of "
                             "memory\n");
    }
}

/* --- the trunk-definitions pass -------------------------------------------------------------- */
/*! What became of one trunk section in a trunk-definitions pass. */
enum class trunk_outcome {
    fetched, /*!< fetched and kept, or, before the fetch, passed its checks */
    invalid_section,
    second_definition, /*!< an earlier section has its name: it is ignored */
    fetch_failed,
    cached,  /*!< the fetch failed; the document kept from an earlier fetch was used */
    refused, /*!< the provider refused the trunk (a 4xx, or a document saying FAILURE) */
    document_refused,
    not_stored,
};

namespace
{

/*! One trunk section of a trunk-definitions pass, from its check to its outcome. */
struct pass_trunk {
    struct ast_category *section;
    enum trunk_outcome outcome;     /*!< fetched while it passes its checks */
    struct trunk_request request;   /*!< filled by the check */
    struct vantora_config *fetched; /*!< owned until kept: the fetched record, or null */
    /*! The outcome in words, with the attempts and the time of the fetch when there was one. */
    struct fetch_report report;
    time_t fetched_at = 0;   /*!< when the document in hand was fetched */
    bool from_cache = false; /*!< the fetch failed and the kept document stands in */
};

} // namespace

namespace
{

/*!
 * One trunk of vantora.conf as the last pass read the file, with what is known of its fetches,
 * for the administrator's listing. It holds no secret in the clear: the keycode is kept masked.
 */
struct trunk_summary {
    std::string name;           /*!< as the file spells it */
    std::string location;       /*!< where its section starts: "line N of FILE" */
    std::string provider;       /*!< as written in the section; empty when missing */
    std::string masked_keycode; /*!< mask_secret of the keycode; empty when missing */
    std::string outcome;        /*!< what its last trunk-definitions pass made of it */
    int attempts = 0;           /*!< the transfers of its last fetch */
    time_t fetched_at = 0;      /*!< when its last fetch ended; 0: never fetched */
    time_t document_at = 0;     /*!< when the document it is built from was fetched; 0: none */
    bool document_from_last_fetch = false; /*!< the last fetch gave the document in use */
    std::vector<std::string> notes;        /*!< what else the administrator should know of it */
};

/*! The trunks of the file the last pass read, in file order. */
struct trunk_summary_list {
    std::vector<trunk_summary> trunks;
    bool complete = true; /*!< false when memory ran out while the pass noted its sections */
};

/*! What the last trunk-definitions pass that saw a trunk made of it. */
struct trunk_fetch {
    std::string outcome;
    int attempts = 0;
    time_t fetched_at = 0;
    time_t document_at = 0;
    bool document_from_last_fetch = false;
    size_t fetch_keys = 0; /*!< fetch_keys_of its section then */
    std::string note;      /*!< said beside the outcome, or empty */
};

} // namespace

/*!
 * Per trunk name (letter case aside), what the last trunk-definitions pass that saw it made of
 * it; kept while the trunk is out of the file, as its record is. Used under trunk_pass_lock.
 */
using trunk_fetch_map =
    std::unordered_map<std::string, trunk_fetch, case_blind_hash, case_blind_equal>;
static vantora::lasting<trunk_fetch_map> trunk_fetches_storage;
static trunk_fetch_map &trunk_fetches = *trunk_fetches_storage;

/*! Notes what the trunk-definitions pass made of \a trunk (under the pass's lock). */
static void note_trunk_fetch(const struct pass_trunk &trunk) noexcept
{
    try {
        const char *name = S_OR(ast_category_get_name(trunk.section), "");
        trunk_fetch &fetch = trunk_fetches[name];
        if (trunk.report.at) {
            fetch.attempts = trunk.report.attempts;
            fetch.fetched_at = trunk.report.at;
            fetch.document_from_last_fetch = trunk.outcome == trunk_outcome::fetched;
        }
        if (trunk.outcome == trunk_outcome::fetched) {
            fetch.document_at = trunk.report.at;
        } else if (!find_vantora_config(name)) {
            fetch.document_at = 0;
            fetch.document_from_last_fetch = false;
        }
        fetch.outcome =
            trunk.report.outcome.empty() ? "not checked: out of memory" : trunk.report.outcome;
        fetch.note.clear();
        if (trunk.outcome == trunk_outcome::cached) {
            /* The fetch failed; the document kept from an earlier one stands in. */
            fetch.note = "its last fetch failed (" + fetch.outcome + ")";
            fetch.outcome = "cached (fetched at " + fetch_time_text(trunk.fetched_at) + ")";
            fetch.document_at = trunk.fetched_at;
        } else if (trunk.outcome != trunk_outcome::fetched && find_vantora_config(name)) {
            /* A trunk that has a record from an earlier pass keeps being built from it. */
            fetch.outcome += " (earlier document kept)";
        }
        fetch.fetch_keys = fetch_keys_of(trunk.section);
    } catch (...) {
    }
}

namespace
{

/*!
 * The trunks of one reading of vantora.conf, in file order, for the listing; it also tells the
 * first definition of a trunk name (letter case aside) from a later one, which every pass
 * ignores.
 */
class file_trunks
{
  public:
    /*!
     * Notes trunk section \a section. \return the earlier definition of its name when it is a
     * second one (not noted then, but on the first), else null.
     */
    const trunk_summary *add(struct ast_category *section) noexcept
    {
        try {
            const char *name = S_OR(ast_category_get_name(section), "");
            auto found = first_.find(name);
            if (found != first_.end()) {
                trunk_summary &first = list_.trunks[found->second];
                std::string note = "defined again at " + location_of(section);
                if (strcmp(first.name.c_str(), name) != 0) {
                    note += std::string(" (as '[") + name + "]')";
                }
                first.notes.push_back(note + "; that definition is ignored");
                return &first;
            }
            trunk_summary trunk;
            trunk.name = name;
            trunk.location = location_of(section);
            const char *keycode = ast_variable_find(section, "keycode");
            const char *provider = ast_variable_find(section, "provider");
            trunk.provider = provider ? mask_secrets(provider, {S_OR(keycode, "")}) : "";
            trunk.masked_keycode = keycode ? mask_secret(keycode) : std::string();
            fetch_keys_.push_back(fetch_keys_of(section));
            list_.trunks.push_back(std::move(trunk));
            first_.emplace(name, list_.trunks.size() - 1);
        } catch (...) {
            list_.complete = false;
        }
        return nullptr;
    }

    /*!
     * Hands the listing over, each trunk with what its last trunk-definitions pass made of it
     * (read under the pass's lock); nothing is left noted here.
     */
    trunk_summary_list finish() noexcept
    {
        trunk_summary_list done;
        std::swap(done, list_);
        try {
            for (size_t i = 0; i < done.trunks.size(); ++i) {
                trunk_summary &trunk = done.trunks[i];
                auto fetch = trunk_fetches.find(trunk.name);
                if (fetch == trunk_fetches.end()) {
                    trunk.outcome = "not fetched yet: added since the last module reload";
                    trunk.notes.push_back("'module reload " VANTORA_MODULE_NAME "' fetches it");
                    continue;
                }
                trunk.outcome = fetch->second.outcome;
                trunk.attempts = fetch->second.attempts;
                trunk.fetched_at = fetch->second.fetched_at;
                trunk.document_at = fetch->second.document_at;
                trunk.document_from_last_fetch = fetch->second.document_from_last_fetch;
                if (!fetch->second.note.empty()) {
                    trunk.notes.push_back(fetch->second.note);
                }
                if (fetch->second.fetch_keys != fetch_keys_[i]) {
                    trunk.notes.push_back(
                        "changed since its last fetch: 'module reload " VANTORA_MODULE_NAME
                        "' fetches it again");
                }
            }
        } catch (...) {
            done.complete = false;
        }
        return done;
    }

  private:
    trunk_summary_list list_;
    std::vector<size_t> fetch_keys_; /*!< per trunk of list_ */
    /*! Position in list_ of the first definition of each name. */
    std::unordered_map<std::string, size_t, case_blind_hash, case_blind_equal> first_;
};

} // namespace

/* The trunk status below publishes what each pass made of the trunks. */
static void publish_trunk_summaries(trunk_summary_list &pass) noexcept;

/*! Reports the second definition \a section of the trunk defined first as \a first. */
static void report_second_definition(struct ast_category *section,
                                     const trunk_summary &first) noexcept
{
    try {
        const char *name = ast_category_get_name(section);
        std::string second = location_of(section);
        if (strcmp(first.name.c_str(), name) != 0) {
            second += std::string(" (as '[") + name + "]')";
        }
        ast_log(LOG_ERROR,
                "Trunk '%s' is defined twice, at %s and at %s: the first definition is used, the "
                "second is ignored\n",
                first.name.c_str(), first.location.c_str(), second.c_str());
    } catch (...) {
        ast_log(LOG_ERROR, "Trunk '%s' is defined twice: the first definition is used\n",
                first.name.c_str());
    }
}

/*! Fetches the document of a checked trunk. \return a new record, or null (logged). */
static struct vantora_config *fetch_trunk(const struct trunk_request &request,
                                          struct fetch_report &report) noexcept
{
    struct vantora_config *config = get_vantora_config(
        request.provider, request.keycode, request.name, request.config_timeout_ms,
        request.config_retries, request.config_retry_wait_ms, &report);
    if (!config) {
        log_error_pair(1,
                       "Could not retreive configuration for Vantora object '%s' using keycode "
                       "'%s'\n",
                       request.name, mask_secret(request.keycode).c_str());
    }
    return config;
}

/*!
 * Keeps the fetched \a record of \a section when its document translates into wizard variables.
 * Takes ownership of \a record (null: the fetch failed, as \a report says). A refusal is noted
 * in \a report.
 */
static enum trunk_outcome keep_trunk(struct ast_category *section, struct vantora_config *record,
                                     struct fetch_report &report) noexcept
{
    const char *name = ast_category_get_name(section);
    if (!record) {
        return report.failure == fetch_failure::refused ? trunk_outcome::refused
                                                        : trunk_outcome::fetch_failed;
    }
    enum trunk_outcome outcome = trunk_outcome::fetched;
    const char *status = ast_json_string_get(ast_json_object_get(record->document, "query_status"));
    /* The provider's word on the keycode; a document without a status says nothing. */
    const bool provider_refused = status && strcmp(status, "SUCCESS") != 0;
    std::string refusal;
    if (provider_refused) {
        refusal = refusal_reason(record, status);
    }
    if (create_vars(record, section)) {
        log_error_pair(1, "Vantora config for '%s' failed\n", name);
        vantora_config_dtor(record);
        outcome = provider_refused ? trunk_outcome::refused : trunk_outcome::document_refused;
    } else if (store_vantora_config(record)) {
        log_error_pair(1, "Vantora config for '%s' failed\n", name);
        outcome = trunk_outcome::not_stored;
    } else {
        ast_debug(1, " Vantora config for '%s' loaded\n", name);
        return outcome;
    }
    try {
        switch (outcome) {
        case trunk_outcome::refused:
            report.outcome = "refused by the provider: " + refusal;
            report.failure = fetch_failure::refused;
            report.reason = report.outcome;
            break;
        case trunk_outcome::document_refused:
            report.outcome = "document refused";
            break;
        default:
            report.outcome = "not stored";
        }
    } catch (...) {
        report.outcome.clear();
    }
    return outcome;
}

/*! Fetches of one pass that run at once, and of those at most this many to one host. */
static constexpr size_t fetch_threads = 8;
static constexpr size_t fetches_per_host = 4;

/*! True when the kept document may stand in for a fetch that failed as \a failure: the provider
 * could not be reached or failed, rather than refusing the trunk. */
static bool kept_document_stands_in(enum fetch_failure failure) noexcept
{
    return failure != fetch_failure::none && failure != fetch_failure::refused;
}

namespace
{

/*!
 * What the fetches of one pass learnt of each provider host. A host that has failed at the
 * transport level (no connection, no answer in time, no TLS) for as many trunks as may fetch from
 * it at once, and has answered none, gets one verdict for the pass: its remaining trunks do not
 * spend their own budgets on it. A host that answers, whatever it answers, is used normally. While
 * the fetches in flight to a host could still bring it to its verdict, a further trunk of that host
 * waits for them rather than fetching too.
 */
class host_verdicts
{
  public:
    explicit host_verdicts(const std::vector<std::string> &hosts) : hosts_(hosts.size())
    {
        for (size_t i = 0; i < hosts.size(); ++i) {
            hosts_[i].name = hosts[i];
        }
        ast_mutex_init(&lock_);
        ast_cond_init(&changed_, nullptr);
    }
    host_verdicts(const host_verdicts &) = delete;
    host_verdicts &operator=(const host_verdicts &) = delete;
    ~host_verdicts()
    {
        ast_cond_destroy(&changed_);
        ast_mutex_destroy(&lock_);
    }

    /*!
     * Why host \a host is given up for the pass ("HOST did not answer N fetches in this pass
     * (...)"), or empty text when the trunk is to fetch from it; the fetch is then in flight
     * until note() is called for it.
     */
    std::string given_up(size_t host) noexcept
    {
        ast_mutex_lock(&lock_);
        state &h = hosts_[host];
        while (!h.answered && h.in_flight && h.failed + h.in_flight >= fetches_per_host) {
            ast_cond_wait(&changed_, &lock_);
        }
        std::string why;
        if (h.answered || h.failed < fetches_per_host) {
            ++h.in_flight;
        } else {
            try {
                why = h.name + " did not answer " + std::to_string(h.failed) +
                      " fetches in this pass (" + h.why + ")";
            } catch (...) {
                why = "its host did not answer in this pass";
            }
        }
        ast_mutex_unlock(&lock_);
        return why;
    }

    /*! Notes what the fetch of \a report, in flight to host \a host, learnt of it. */
    void note(size_t host, const struct fetch_report &report) noexcept
    {
        scoped_lock guard(&lock_);
        state &h = hosts_[host];
        --h.in_flight;
        if (report.answered) {
            h.answered = true;
        } else if (report.failure == fetch_failure::unreachable ||
                   report.failure == fetch_failure::tls) {
            ++h.failed;
            try {
                h.why = report.reason;
            } catch (...) {
            }
        }
        ast_cond_broadcast(&changed_);
    }

  private:
    struct state {
        std::string name;
        size_t failed = 0;    /*!< fetches that failed at the transport level */
        size_t in_flight = 0; /*!< fetches not yet noted */
        bool answered = false;
        std::string why; /*!< the last such failure */
    };
    std::vector<state> hosts_;
    ast_mutex_t lock_;
    ast_cond_t changed_;
};

} // namespace

/*!
 * Settles a trunk of a host given up for the pass (\a why) without fetching: the kept document,
 * or the failure.
 */
static void settle_unfetched(pass_trunk &trunk, const kept_folder_handle *folder,
                             const std::string &why) noexcept
{
    note_fetch(&trunk.report, 0, "not fetched: ", why);
    note_failure(&trunk.report, fetch_failure::unreachable, why, false);
    if ((trunk.fetched = kept_document(trunk.request, folder, why, &trunk.fetched_at))) {
        trunk.from_cache = true;
        return;
    }
    ast_log(LOG_ERROR, "%s: not fetched: %s\n", trunk.request.name, why.c_str());
    log_error_pair(1,
                   "Could not retreive configuration for Vantora object '%s' using keycode "
                   "'%s'\n",
                   trunk.request.name, mask_secret(trunk.request.keycode).c_str());
}

/*!
 * Fetches one trunk's document from host \a host; when the fetch fails because the provider
 * could not be reached or failed, takes the document kept for the trunk in \a folder.
 */
static void fetch_one(pass_trunk &trunk, const kept_folder_handle *folder, host_verdicts &hosts,
                      size_t host) noexcept
{
    std::string given_up = hosts.given_up(host);
    if (!given_up.empty()) {
        settle_unfetched(trunk, folder, given_up);
        return;
    }
    trunk.fetched = fetch_trunk(trunk.request, trunk.report);
    hosts.note(host, trunk.report);
    if (trunk.fetched) {
        trunk.fetched_at = trunk.report.at;
    } else if (kept_document_stands_in(trunk.report.failure) &&
               (trunk.fetched =
                    kept_document(trunk.request, folder, trunk.report.reason, &trunk.fetched_at))) {
        trunk.from_cache = true;
    }
}

/*!
 * Runs \a job(i) for every i below \a count, on up to \a threads threads (the calling one among
 * them), and returns once every job has run. Jobs start in order, except that a job whose group
 * (\a group_of, an index below \a group_count; an empty list puts every job in one unbounded
 * group) already has \a per_group jobs running waits while a later job of another group may
 * start. When no thread can be started, or memory runs out, the calling thread runs the jobs
 * alone, in order.
 */
template <typename Job>
static void run_jobs(size_t count, size_t threads, const std::vector<size_t> &group_of,
                     size_t group_count, size_t per_group, const Job &job) noexcept
{
    struct shared_state {
        shared_state() noexcept
        {
            ready = ast_mutex_init(&lock) == 0;
            if (ready && ast_cond_init(&changed, nullptr) != 0) {
                ast_mutex_destroy(&lock);
                ready = false;
            }
        }
        ~shared_state()
        {
            if (ready) {
                ast_cond_destroy(&changed);
                ast_mutex_destroy(&lock);
            }
        }
        bool ready;
        ast_mutex_t lock;
        ast_cond_t changed;
        std::vector<bool> started;
        std::vector<size_t> running; /*!< per group */
        size_t first_waiting = 0;    /*!< no job before it is waiting */
        size_t waiting = 0;
    };
    shared_state state;
    std::vector<std::thread> pool;
    try {
        if (!state.ready) {
            throw std::bad_alloc();
        }
        state.started.assign(count, false);
        state.running.assign(group_count ? group_count : 1, 0);
        state.waiting = count;
        pool.reserve(threads > 1 ? threads - 1 : 0);
    } catch (...) {
        for (size_t i = 0; i < count; ++i) {
            job(i);
        }
        return;
    }
    auto group = [&](size_t i) { return group_of.empty() ? 0 : group_of[i]; };
    auto work = [&]() noexcept {
        ast_mutex_lock(&state.lock);
        while (state.waiting) {
            size_t next = count;
            for (size_t i = state.first_waiting; i < count; ++i) {
                if (!state.started[i] && (per_group == 0 || state.running[group(i)] < per_group)) {
                    next = i;
                    break;
                }
            }
            if (next == count) {
                ast_cond_wait(&state.changed, &state.lock);
                continue;
            }
            state.started[next] = true;
            --state.waiting;
            while (state.first_waiting < count && state.started[state.first_waiting]) {
                ++state.first_waiting;
            }
            ++state.running[group(next)];
            ast_mutex_unlock(&state.lock);
            job(next);
            ast_mutex_lock(&state.lock);
            --state.running[group(next)];
            ast_cond_broadcast(&state.changed);
        }
        ast_mutex_unlock(&state.lock);
    };
    size_t wanted = std::min(threads, count);
    for (size_t i = 1; i < wanted; ++i) {
        try {
            pool.emplace_back(work);
        } catch (...) {
            break; /* the threads that started share the jobs */
        }
    }
    work();
    for (std::thread &thread : pool) {
        thread.join();
    }
}

/*!
 * Fetches the documents of the trunks whose sections passed their checks, several at once (see
 * fetch_threads), each with its own time-out, retries and log lines. A trunk whose fetch fails
 * because its provider could not be reached or failed gets the document kept in \a folder from an
 * earlier fetch for its provider and keycode, when there is one. Returns once every trunk is
 * settled.
 */
static void fetch_trunks(std::vector<pass_trunk> &trunks, const kept_folder_handle *folder) noexcept
{
    std::vector<pass_trunk *> fetching;
    std::vector<size_t> host_of;
    std::vector<std::string> hosts;
    std::unique_ptr<host_verdicts> verdicts;
    try {
        for (pass_trunk &trunk : trunks) {
            if (trunk.outcome != trunk_outcome::fetched) {
                continue;
            }
            std::string host =
                vantora::url_host(vantora::providers[trunk.request.provider].provisioning_url);
            size_t index = std::find(hosts.begin(), hosts.end(), host) - hosts.begin();
            if (index == hosts.size()) {
                hosts.push_back(std::move(host));
            }
            fetching.push_back(&trunk);
            host_of.push_back(index);
        }
        verdicts = std::make_unique<host_verdicts>(hosts);
    } catch (...) {
        ast_log(LOG_ERROR, "Unable to allocate memory to fetch the trunks of '%s'\n",
                VANTORA_CONFIG_FILE);
        return;
    }
    run_jobs(fetching.size(), fetch_threads, host_of, hosts.size(), fetches_per_host,
             [&](size_t i) noexcept { fetch_one(*fetching[i], folder, *verdicts, host_of[i]); });
}

/*! Files written at once: flushing each to disk waits for the disk, and waits overlap; but every
 * creation and rename takes the one folder's lock, which more writers only spin on. */
static constexpr size_t keep_threads = 4;

/*!
 * The kept files of one trunk-definitions pass, written in the background while the PBX goes on,
 * so that no load or reload waits for the disk. The writing thread touches neither the platform
 * nor anything of the module but this, so the process may exit while it writes (a fast stop
 * unloads no module): a write cut short leaves the old file, and a temporary file that the next
 * pass deletes. The next pass, and unload, wait for it and log how each write went.
 */
struct kept_writing {
    std::string folder_path; /*!< for the log */
    int folder = -1;         /*!< owned: the checked folder, open */
    std::vector<kept_write> writes;
    /*! The thread writing them, or null when they were written on the pass's thread. */
    std::unique_ptr<std::thread> writer;

    ~kept_writing()
    {
        if (folder >= 0) {
            close(folder);
        }
    }
};

/*!
 * The writing of the last pass's kept files, or null. A plain pointer: at exit nothing of it is
 * destroyed, so no thread object is ended or joined there.
 */
static kept_writing *kept_writing_now;

/*! Writes every file of \a writing, several at once, then flushes the folder so that the
 * renames last. Nothing here touches the platform. */
static void write_kept_files(kept_writing &writing) noexcept
{
    run_jobs(writing.writes.size(), keep_threads, {}, 0, 0, [&](size_t i) noexcept {
        kept_write &write = writing.writes[i];
        write.error = replace_kept_file(writing.folder, write.file, write.text);
    });
    fsync(writing.folder);
}

/*! Waits until the documents of the last pass are written, and logs how it went. */
static void finish_keeping_documents() noexcept
{
    std::unique_ptr<kept_writing> writing(kept_writing_now);
    kept_writing_now = nullptr;
    if (!writing) {
        return;
    }
    if (writing->writer) {
        writing->writer->join();
    }
    for (const kept_write &write : writing->writes) {
        report_kept_write(writing->folder_path, write);
    }
}

/*!
 * Keeps, in \a folder, the document of every trunk whose record of this pass was fetched now: the
 * texts are made now, the files written in the background (see kept_writing). A name that appears
 * twice keeps the record that the pass kept last.
 */
static void keep_fetched_documents(const std::vector<pass_trunk> &trunks,
                                   kept_folder_handle &folder) noexcept
{
    std::unique_ptr<kept_writing> writing;
    try {
        writing = std::make_unique<kept_writing>();
        std::unordered_map<std::string_view, const pass_trunk *> last;
        for (const pass_trunk &trunk : trunks) {
            if (trunk.outcome == trunk_outcome::fetched || trunk.outcome == trunk_outcome::cached) {
                last[std::string_view(trunk.request.name)] = &trunk;
            }
        }
        for (const pass_trunk &trunk : trunks) {
            if (trunk.outcome != trunk_outcome::fetched ||
                last[std::string_view(trunk.request.name)] != &trunk) {
                continue; /* in file order, each name once, as the pass kept it last */
            }
            const struct vantora_config *record = find_vantora_config(trunk.request.name);
            kept_write write;
            if (record && prepare_kept_write(record, trunk.fetched_at, write)) {
                writing->writes.push_back(std::move(write));
            }
        }
        if (writing->writes.empty() || !folder.open(true)) {
            return;
        }
        writing->folder_path = folder.path();
    } catch (...) {
        ast_log(LOG_WARNING, "Unable to keep the fetched documents: out of memory\n");
        return;
    }
    writing->folder = folder.release(); /* the writing owns the open folder now */
    try {
        kept_writing *files = writing.get();
        writing->writer =
            std::make_unique<std::thread>([files]() noexcept { write_kept_files(*files); });
    } catch (...) {
        /* No thread to be had: written before the pass ends. */
        write_kept_files(*writing);
    }
    kept_writing_now = writing.release(); /* finish_keeping_documents frees it */
}

/*!
 * Forgets trunk \a name, which its provider refused: its record goes (so the load passes delete
 * its objects and numbers) and its kept document with it.
 */
static void take_trunk_down(const char *name, const kept_folder_handle &folder,
                            const std::string &why) noexcept
{
    if (forget_vantora_config(name)) {
        ast_log(LOG_ERROR, "Trunk '%s' is taken down: %s; its objects are removed\n", name,
                why.c_str());
    }
    forget_kept_document(folder, name);
}

/*!
 * Reads vantora.conf in full and fetches every trunk again: every section is checked (a second
 * section of a trunk name is refused), the documents of those that pass are fetched, and then,
 * in file order, each fetched record is kept when its document translates. \a general receives
 * the settings of its [general] section (none: the defaults).
 * \a reloaded: a module reload, not its load.
 * \retval 0 when the file was read, -1 when it is missing or cannot be parsed.
 */
static int load_config_objects(bool reloaded, general_settings *general = nullptr) noexcept
{
    ast_debug(1, " load_config_objects.  reloaded: %d\n", reloaded ? 1 : 0);
    struct ast_flags flags = {0};
    struct ast_config *loaded = ast_config_load2(VANTORA_CONFIG_FILE, "vantora", flags);
    if (!loaded) {
        log_error_pair(1, "Unable to load config file '%s'\n", VANTORA_CONFIG_FILE);
        return -1;
    }
    if (loaded == CONFIG_STATUS_FILEINVALID || loaded == CONFIG_STATUS_FILEUNCHANGED) {
        log_error_pair(1, "Contents of config file '%s' are invalid and cannot be parsed\n",
                       VANTORA_CONFIG_FILE);
        return -1;
    }
    config_owner config(loaded);
    trunk_summary_list summary;
    {
        scoped_lock pass(&trunk_pass_lock);
        /* The last pass's files are written before this pass writes or deletes any. */
        finish_keeping_documents();
        std::vector<pass_trunk> trunks;
        std::vector<std::string> secrets;
        try {
            struct ast_category *section = nullptr;
            while ((section = ast_category_browse_filtered(config.get(), nullptr, section,
                                                           trunk_filter))) {
                trunks.push_back(pass_trunk{section, trunk_outcome::fetched, {}, nullptr, {}});
            }
            secrets = keycodes_of(config.get());
        } catch (...) {
            log_error_pair(1, "Unable to allocate memory for the trunks of '%s'\n",
                           VANTORA_CONFIG_FILE);
            return -1;
        }
        file_trunks listing;
        for (pass_trunk &trunk : trunks) {
            if (const trunk_summary *first = listing.add(trunk.section)) {
                report_second_definition(trunk.section, *first);
                trunk.outcome = trunk_outcome::second_definition;
                continue;
            }
            trunk.outcome =
                load_config_object(trunk.section, secrets, trunk.request, trunk.report.outcome)
                    ? trunk_outcome::fetched
                    : trunk_outcome::invalid_section;
        }
        if (general) {
            read_general_settings(config.get(), *general);
        }
        kept_folder_handle folder;
        folder.open(false);
        /* A load or reload looks every provider up afresh: no DNS answer, TLS session or
         * connection of an earlier pass is reused. */
        vantora::transfer_share_renew();
        fetch_trunks(trunks, &folder);
        for (pass_trunk &trunk : trunks) {
            if (trunk.outcome == trunk_outcome::fetched) {
                trunk.outcome = keep_trunk(trunk.section, trunk.fetched, trunk.report);
                trunk.fetched = nullptr; /* kept or destroyed */
                if (trunk.outcome == trunk_outcome::fetched && trunk.from_cache) {
                    trunk.outcome = trunk_outcome::cached;
                }
                if (trunk.outcome == trunk_outcome::refused) {
                    take_trunk_down(trunk.request.name, folder, trunk.report.reason);
                }
            }
            if (trunk.outcome != trunk_outcome::second_definition) {
                note_trunk_fetch(trunk);
            }
        }
        /* Before the writes start: it also deletes temporary files left by earlier writes. */
        forget_departed_documents(folder, config.get());
        keep_fetched_documents(trunks, folder);
        ++vantora_configs_generation;
        summary = listing.finish();
    }
    publish_trunk_summaries(summary);
    config.reset();
    ast_debug(1, " Config file '%s' was processed\n", VANTORA_CONFIG_FILE);
    return 0;
}

/* --- trunk status ---------------------------------------------------------------------------- */
/*!
 * Written at the end of each pass that read vantora.conf (a trunk-definitions pass, or a load
 * pass that kept its file), read by the listing commands. The trunk records themselves have no
 * lock and a reload replaces them, so the commands read this summary, which has a lock of its
 * own.
 */
static vantora::lasting<trunk_summary_list> trunk_summaries_storage;
static trunk_summary_list &trunk_summaries = *trunk_summaries_storage;

/*! Replaces the summary with the one of the pass that just completed. */
static void publish_trunk_summaries(trunk_summary_list &pass) noexcept
{
    {
        scoped_lock guard(&trunk_summary_lock);
        std::swap(trunk_summaries.trunks, pass.trunks);
        std::swap(trunk_summaries.complete, pass.complete);
    }
    /* The previous summary is freed by the caller's list, outside the lock. */
}

/*! A copy of the summary of the last completed pass. */
static trunk_summary_list copy_trunk_summaries()
{
    scoped_lock guard(&trunk_summary_lock);
    return trunk_summaries;
}

/* --- wizard registry ------------------------------------------------------------------------- */

/*! What a load pass remembers of one trunk section of the file it kept. */
struct section_history {
    /*! The section as read from the file, every name and value followed by a NUL. */
    std::string as_read;
    /*! Its objects were built whole (or it was unchanged since a pass that built them). */
    bool built = false;
    /*!
     * The trunk record it was completed from (valid while the records stay the same), or null
     * when the section had no record and was not completed.
     */
    const struct vantora_config *record = nullptr;
};

/*! What a completed pass of one object type leaves for the next one. */
struct pass_history {
    /*! One element per trunk section of the kept configuration, in the same order. */
    std::vector<section_history> sections;
    /*! Trunks that left the file whose objects could not be deleted yet. */
    std::vector<std::string> pending_removals;
};

/*! One mapping of the memory wizard behind an object type of res_pjsip's instance. */
struct object_type_wizard {
    struct ast_sorcery *sorcery;       /*!< not owned: the instance of the mapping */
    struct ast_sorcery_wizard *wizard; /*!< not owned: called directly for every object */
    void *wizard_data;                 /*!< not owned: the data argument of those calls */
    /*!
     * Owned: one reference on the object type the mapping was inserted into. A type can go away
     * without a word (its module unloaded); the reference keeps its mappings, and so the wizard
     * data above, from being freed under the module until the entry goes.
     */
    struct ast_sorcery_object_type *type;
    /*!
     * Owned: vantora.conf as the last completed load pass of this type left it. Replaced and
     * edited only under the registry's write lock, so readers holding the read lock see one
     * stable configuration.
     */
    struct ast_config *last_loaded_config;
    /*! The trunk-record generation the last completed pass of this type saw. */
    unsigned long records_generation;
    /*! Owned, or null (nothing known): used by the load passes only, which run one at a time. */
    struct pass_history *history;
    char object_type[0];
};

/*!
 * The recorded mappings and the read-write lock that guards them and their kept files. The
 * platform's read-write lock may let new readers in while a writer waits (the C library's does),
 * so a load pass waiting to commit would wait for as long as console commands keep reading:
 * every taker passes the turnstile first, and a writer holds it until it has the lock, so that
 * readers arriving meanwhile wait behind it. Taken through registry_lock only, never nested.
 */
struct object_type_wizard_registry {
    /*! Every recorded mapping, in the order of insertion; look-ups take the first of a type. */
    std::vector<struct object_type_wizard *> entries;
    ast_rwlock_t lock;
    ast_mutex_t turnstile;
};

static vantora::lasting<struct object_type_wizard_registry> object_type_wizards_storage;
static struct object_type_wizard_registry &object_type_wizards = *object_type_wizards_storage;

namespace
{

/*! Holds the registry's lock for one scope, to read or to write. */
class registry_lock
{
  public:
    enum mode { read, write };
    explicit registry_lock(mode how) noexcept
    {
        ast_mutex_lock(&object_type_wizards.turnstile);
        if (how == read) {
            ast_mutex_unlock(&object_type_wizards.turnstile);
            ast_rwlock_rdlock(&object_type_wizards.lock);
        } else {
            ast_rwlock_wrlock(&object_type_wizards.lock);
            ast_mutex_unlock(&object_type_wizards.turnstile);
        }
    }
    registry_lock(const registry_lock &) = delete;
    registry_lock &operator=(const registry_lock &) = delete;
    ~registry_lock()
    {
        ast_rwlock_unlock(&object_type_wizards.lock);
    }
};

} // namespace

/*! res_pjsip's instance while the instance observer is attached to it, else null. */
static struct ast_sorcery *attached_sorcery;

static bool is_module_object_type(const char *object_type) noexcept
{
    for (const char *const *type = object_types; *type; ++type) {
        if (strcmp(*type, object_type) == 0) {
            return true;
        }
    }
    return false;
}

/*! The first recorded mapping of \a object_type, or null; the caller holds the registry lock. */
static struct object_type_wizard *find_wizard_locked(const char *object_type) noexcept
{
    for (struct object_type_wizard *entry : object_type_wizards.entries) {
        if (strcmp(entry->object_type, object_type) == 0) {
            return entry;
        }
    }
    return nullptr;
}

/*! The first recorded mapping of \a object_type, or null. Entries live until unload or until
 * their instance is destroyed. */
static struct object_type_wizard *find_wizard(const char *object_type) noexcept
{
    registry_lock registry(registry_lock::read);
    return find_wizard_locked(object_type);
}

static void object_type_wizard_destroy(struct object_type_wizard *entry) noexcept
{
    ast_config_destroy(entry->last_loaded_config);
    delete entry->history;
    ao2_cleanup(entry->type);
    ast_free(entry);
}

/*!
 * Takes out of the registry the entry of \a object_type on \a sorcery whose type is no longer
 * the instance's type of that name (\a current): the type went away and was registered again,
 * and the old mapping went with the old type. \retval true when \a current is already mapped.
 */
static bool forget_replaced_type(struct ast_sorcery *sorcery, const char *object_type,
                                 const struct ast_sorcery_object_type *current) noexcept
{
    struct object_type_wizard *replaced = nullptr;
    /* A load pass uses its entry without the registry's lock: none may run meanwhile. */
    scoped_lock pass(&trunk_pass_lock);
    {
        registry_lock registry(registry_lock::write);
        std::vector<struct object_type_wizard *> &entries = object_type_wizards.entries;
        for (auto at = entries.begin(); at != entries.end(); ++at) {
            if ((*at)->sorcery != sorcery || strcmp((*at)->object_type, object_type) != 0) {
                continue;
            }
            if ((*at)->type == current) {
                return true;
            }
            replaced = *at;
            entries.erase(at);
            break;
        }
    }
    if (replaced) {
        ast_log(LOG_NOTICE,
                "Object type '%s' was registered again: the Vantora trunks' objects of that type "
                "are built anew\n",
                object_type);
        object_type_wizard_destroy(replaced);
    }
    return false;
}

/*! Takes the module's memory wizard out of \a object_type of \a sorcery, with its objects. */
static void remove_wizard(struct ast_sorcery *sorcery, const char *object_type) noexcept
{
    ast_sorcery_object_type_remove_wizard(sorcery, object_type, "memory", "vantora");
}

/*!
 * Inserts the memory wizard behind \a object_type and records the mapping. A type registered
 * again after it went away replaces its old mapping: the trunks' objects of the type are built
 * again by its next load.
 */
static void map_wizard(struct ast_sorcery *sorcery, const char *object_type) noexcept
{
    if (!is_module_object_type(object_type)) {
        return;
    }
    ao2_owner<struct ast_sorcery_object_type> type(
        ast_sorcery_get_object_type(sorcery, object_type));
    if (type && forget_replaced_type(sorcery, object_type, type.get())) {
        return;
    }
    struct ast_sorcery_wizard *wizard = nullptr;
    void *wizard_data = nullptr;
    if (__ast_sorcery_object_type_insert_wizard(
            sorcery, object_type, VANTORA_MODULE_NAME, "memory", "vantora",
            (enum ast_sorcery_wizard_apply_flags)(AST_SORCERY_WIZARD_APPLY_READONLY |
                                                  AST_SORCERY_WIZARD_APPLY_ALLOW_DUPLICATE),
            AST_SORCERY_WIZARD_POSITION_LAST, &wizard, &wizard_data) != AST_SORCERY_APPLY_SUCCESS) {
        ast_log(LOG_ERROR, "Unable to apply vantora wizard to objectc type '%s'\n", object_type);
        return;
    }
    if (!type) {
        /* The insertion made the type: it exists now. */
        type.reset(ast_sorcery_get_object_type(sorcery, object_type));
    }
    auto *entry = static_cast<struct object_type_wizard *>(
        ast_malloc(sizeof(struct object_type_wizard) + strlen(object_type) + 1));
    if (!entry || !type) {
        ast_free(entry);
        remove_wizard(sorcery, object_type);
        return;
    }
    entry->sorcery = sorcery;
    entry->wizard = wizard;
    entry->wizard_data = wizard_data;
    entry->type = type.release(); /* the entry holds the reference now */
    entry->last_loaded_config = nullptr;
    entry->records_generation = 0;
    entry->history = nullptr;
    strcpy(entry->object_type, object_type);

    {
        registry_lock registry(registry_lock::write);
        try {
            object_type_wizards.entries.push_back(entry);
            ast_debug(1, "Wizard mapped for object_type '%s'\n", object_type);
            return;
        } catch (...) {
        }
    }
    /* Not recorded: nothing would ever fill or remove the mapping. */
    object_type_wizard_destroy(entry);
    remove_wizard(sorcery, object_type);
}

/*!
 * Drops the mappings recorded for \a sorcery, with their kept configurations, once no load pass
 * uses them (a pass uses its entry without the registry's lock).
 */
static void forget_wizards_of(const struct ast_sorcery *sorcery) noexcept
{
    scoped_lock pass(&trunk_pass_lock);
    registry_lock registry(registry_lock::write);
    std::vector<struct object_type_wizard *> &entries = object_type_wizards.entries;
    for (auto at = entries.begin(); at != entries.end();) {
        if ((*at)->sorcery == sorcery) {
            object_type_wizard_destroy(*at);
            at = entries.erase(at);
        } else {
            ++at;
        }
    }
}

/* --- wizard apply handler and builders ------------------------------------------------------- */

/*! Remote hosts as owned texts (ast_free), in section order. */
using remote_host_list = std::vector<char *>;

namespace
{

/*! The remote hosts of one trunk section, owned texts in section order. */
class remote_hosts
{
  public:
    remote_hosts() noexcept
    {
        try {
            list_.reserve(16);
            ok_ = true;
        } catch (...) {
            ok_ = false;
        }
    }
    remote_hosts(const remote_hosts &) = delete;
    remote_hosts &operator=(const remote_hosts &) = delete;
    ~remote_hosts()
    {
        for (char *host : list_) {
            ast_free(host);
        }
    }
    bool ok() const noexcept
    {
        return ok_;
    }
    const remote_host_list *list() const noexcept
    {
        return &list_;
    }

    /*!
     * Adds the comma-separated hosts of \a value.
     * \retval 0, -1 when a host cannot be copied or stored (the hosts added before it stay).
     */
    int add(const char *value) noexcept
    {
        return split_remote_hosts(value, [this](const char *piece) noexcept {
            text_owner host(ast_strdup(piece));
            if (!host) {
                return false;
            }
            try {
                list_.push_back(host.get());
            } catch (...) {
                return false;
            }
            host.release(); /* the list owns the copy now */
            return true;
        });
    }

  private:
    remote_host_list list_;
    bool ok_;
};

} // namespace

/*! Deletes one object through the entry's wizard (an ao2 callback; \a arg is the entry). */
static int delete_object(void *object, void *arg, int flags) noexcept
{
    (void)flags;
    auto *entry = static_cast<struct object_type_wizard *>(arg);
    entry->wizard->delete_(entry->sorcery, entry->wizard_data, object);
    return CMP_MATCH;
}

/*!
 * The variables of \a list whose names begin with \a prefix (and are longer), prefix removed.
 * \return a new list owned by the caller, or null when none matched or on failure (\a *failed
 * set then, and logged).
 */
static struct ast_variable *collect_prefixed_variables(const struct ast_variable *list,
                                                       const char *prefix, int *failed) noexcept
{
    size_t prefix_length = strlen(prefix);
    variables_owner result;
    *failed = 0;
    for (const struct ast_variable *variable = list; variable; variable = variable->next) {
        if (strncmp(variable->name, prefix, prefix_length) != 0 ||
            variable->name[prefix_length] == '\0') {
            continue;
        }
        if (variable_list_append(result.address(), variable->name + prefix_length,
                                 variable->value)) {
            *failed = 1;
            return nullptr;
        }
    }
    return result.release();
}

namespace
{

/*! True when \a uri's host is an IPv6 address ("sip:user@[2001:db8::1]:5060"). */
bool names_ipv6_host(const char *uri) noexcept
{
    const char *host = strchr(uri, '@');
    host = host ? host + 1 : strchr(uri, ':');
    return host && (*host == '[' || (*host == ':' && host[1] == '['));
}

/*! True when transport \a fields (an object set) is bound to an IPv6 address. */
bool binds_ipv6(const struct ast_variable *fields) noexcept
{
    const char *bind = ast_variable_find_in_list(fields, "bind");
    return bind && (*bind == '[' || (strchr(bind, ':') && strchr(bind, ':') != strrchr(bind, ':')));
}

bool is_tls(const struct ast_variable *fields) noexcept
{
    const char *protocol = ast_variable_find_in_list(fields, "protocol");
    return protocol && strcasecmp(protocol, "tls") == 0;
}

/*!
 * Why res_pjsip would refuse to apply a registration to \a server_uri through \a transport
 * (none: any), which it does without a word: a server with an IPv6 address needs a transport
 * bound to an IPv6 address, and a "sips:" one a TLS transport. \return the reason, or empty text
 * when the transports are not what stops it.
 */
std::string transport_refusal(const struct ast_sorcery *sorcery, const char *server_uri,
                              const char *transport) noexcept
{
    try {
        const bool ipv6 = names_ipv6_host(server_uri);
        const bool tls = strncasecmp(server_uri, "sips:", 5) == 0;
        container_owner transports(
            static_cast<struct ao2_container *>(ast_sorcery_retrieve_by_fields(
                sorcery, "transport", AST_RETRIEVE_FLAG_MULTIPLE, nullptr)));
        bool named_found = false;
        bool suitable = false;
        if (transports) {
            struct ao2_iterator iter = ao2_iterator_init(transports.get(), 0);
            for (ao2_owner<void> object(ao2_iterator_next(&iter)); object;
                 object.reset(ao2_iterator_next(&iter))) {
                const char *id = ast_sorcery_object_get_id(object.get());
                if (!ast_strlen_zero(transport) && strcmp(id, transport) != 0) {
                    continue;
                }
                variables_owner fields(ast_sorcery_objectset_create2(sorcery, object.get(),
                                                                     AST_HANDLER_PREFER_STRING));
                named_found = true;
                if ((!ipv6 || binds_ipv6(fields.get())) && (!tls || is_tls(fields.get()))) {
                    suitable = true;
                }
            }
            ao2_iterator_destroy(&iter);
        }
        if (suitable) {
            return std::string();
        }
        const char *needed = ipv6 && tls ? "TLS transport bound to an IPv6 address"
                             : ipv6      ? "transport bound to an IPv6 address"
                             : tls       ? "TLS transport, which a sips: server needs"
                                         : "transport";
        if (!ast_strlen_zero(transport)) {
            return named_found ? std::string("its transport '") + transport + "' is no " + needed
                               : std::string("its transport '") + transport + "' does not exist";
        }
        return std::string("the PBX has no ") + needed;
    } catch (...) {
        return std::string();
    }
}

/*! Says why registration \a id of the variables \a list could not be applied, when the reason
 * is a transport the PBX lacks. */
void explain_registration_refusal(const struct ast_sorcery *sorcery, const char *id,
                                  const struct ast_variable *list) noexcept
{
    const char *server_uri = ast_variable_find_last_in_list(list, "server_uri");
    if (ast_strlen_zero(server_uri)) {
        return;
    }
    std::string why =
        transport_refusal(sorcery, server_uri, ast_variable_find_last_in_list(list, "transport"));
    if (!why.empty()) {
        ast_log(LOG_ERROR, "Registration '%s' to gateway '%s' cannot be applied: %s\n", id,
                vantora::printable(server_uri).c_str(), why.c_str());
    }
}

} // namespace

/*!
 * A new object of \a type with \a id and the variables of \a list applied.
 * \return a new reference owned by the caller, or null (logged).
 */
static void *create_object(const struct ast_sorcery *sorcery, const char *id, const char *type,
                           struct ast_variable *list) noexcept
{
    ao2_owner<void> object(ast_sorcery_alloc(sorcery, type, id));
    if (!object) {
        ast_log(LOG_ERROR, "Unable to allocate an object of type '%s' with id '%s'.\n", type, id);
        return nullptr;
    }
    if (ast_sorcery_objectset_apply(sorcery, object.get(), list)) {
        ast_log(LOG_ERROR,
                "Unable to apply object type '%s' with id '%s'.  Check preceeding errors.\n", type,
                id);
        if (strcmp(type, "registration") == 0) {
            explain_registration_refusal(sorcery, id, list);
        }
        return nullptr;
    }
    return object.release();
}

/*!
 * Hands \a object to the memory wizard, replacing a stored object of its id.
 * \retval 0, -1 (logged) when the wizard takes it neither as an update nor as a new object.
 */
static int store_object(struct object_type_wizard *entry, const struct ast_sorcery *sorcery,
                        void *object) noexcept
{
    if (entry->wizard->update(sorcery, entry->wizard_data, object) == 0 ||
        entry->wizard->create(sorcery, entry->wizard_data, object) == 0) {
        return 0;
    }
    ast_log(LOG_ERROR, "Unable to store object of type '%s' with id '%s'\n", entry->object_type,
            ast_sorcery_object_get_id(object));
    return -1;
}

/*! Builds, stores and releases the object \a id of \a type from \a list. \retval 0, -1. */
static int build_and_store(struct object_type_wizard *entry, const struct ast_sorcery *sorcery,
                           const char *id, const char *type, struct ast_variable *list) noexcept
{
    ao2_owner<void> object(create_object(sorcery, id, type, list));
    if (!object) {
        return -1;
    }
    return store_object(entry, sorcery, object.get());
}

/*! Deletes the stored object \a id of \a type, if there is one. */
static void delete_stored(struct object_type_wizard *entry, const struct ast_sorcery *sorcery,
                          const char *type, const char *id) noexcept
{
    ao2_owner<void> stored(entry->wizard->retrieve_id(sorcery, entry->wizard_data, type, id));
    if (stored) {
        entry->wizard->delete_(sorcery, entry->wizard_data, stored.get());
    }
}

namespace
{

/*! The objects of a trunk whose ids are not the trunk's name (the aor's and endpoint's are). */
enum class trunk_object { outbound_auth, inbound_auth, identify, registration };

} // namespace

/*! What follows the trunk's name in the id of its object of kind \a kind (a registration's index
 * follows that). */
static constexpr const char *trunk_object_suffix(trunk_object kind) noexcept
{
    switch (kind) {
    case trunk_object::outbound_auth:
        return "-oauth";
    case trunk_object::inbound_auth:
        return "-iauth";
    case trunk_object::identify:
        return "-identify";
    case trunk_object::registration:
        return "-reg-";
    }
    return "";
}

/*!
 * The id of the trunk's object of kind \a kind (\a index: which registration).
 * \return a new text (ast_free), or null.
 */
static char *trunk_object_id(trunk_object kind, const char *name, int index = 0) noexcept
{
    char *id = nullptr;
    int length = kind == trunk_object::registration
                     ? ast_asprintf(&id, "%s%s%d", name, trunk_object_suffix(kind), index)
                     : ast_asprintf(&id, "%s%s", name, trunk_object_suffix(kind));
    return length < 0 ? nullptr : id;
}

/*! True when \a object carries the trunk marker of trunk \a name: only then is it the trunk's. */
static bool is_trunk_object(const void *object, const char *name) noexcept
{
    const char *marker = ast_sorcery_object_get_extended(object, "vantora");
    return marker && strcmp(marker, name) == 0;
}

/*!
 * True when \a id is one that the builders give an object of \a type of trunk \a name (see
 * trunk_object_id; the aor and the endpoint bear the trunk's name), as find_trunk_objects looks
 * them up.
 */
static bool is_trunk_object_id(const char *type, const char *id, std::string_view name) noexcept
{
    std::string_view rest(id);
    if (rest.substr(0, name.size()) != name) {
        return false;
    }
    rest.remove_prefix(name.size());
    if (strcmp(type, "auth") == 0) {
        return rest == trunk_object_suffix(trunk_object::outbound_auth) ||
               rest == trunk_object_suffix(trunk_object::inbound_auth);
    }
    if (strcmp(type, "identify") == 0) {
        return rest == trunk_object_suffix(trunk_object::identify);
    }
    if (strcmp(type, "registration") == 0) {
        const std::string_view reg = trunk_object_suffix(trunk_object::registration);
        if (rest.substr(0, reg.size()) != reg) {
            return false;
        }
        rest.remove_prefix(reg.size());
        /* As "%d" writes an index below remote_hosts_max: no sign, no leading zero. */
        if (rest.empty() || rest.size() > 2 || (rest.size() > 1 && rest[0] == '0')) {
            return false;
        }
        size_t index = 0;
        for (char c : rest) {
            if (c < '0' || c > '9') {
                return false;
            }
            index = index * 10 + static_cast<size_t>(c - '0');
        }
        return index < remote_hosts_max;
    }
    return rest.empty();
}

/*!
 * The objects of trunk \a name that the entry's wizard holds. They are looked up by the ids the
 * builders give them (each a hash look-up in the memory wizard), never by a search on the trunk
 * marker: such a search builds the object set of every object of the type, so one per trunk
 * would make each trunk cost what all trunks' objects cost, and it reads a marker written
 * "/.../" as a regular expression. An object found by id is the trunk's only when its marker
 * says so. \return a new container, or null after the error that says why.
 */
static struct ao2_container *find_trunk_objects(const struct object_type_wizard *entry,
                                                const char *name) noexcept
{
    container_owner objects(
        ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, nullptr, nullptr));
    if (!objects) {
        ast_log(LOG_ERROR, "Unable to allocate temporary container.\n");
        return nullptr;
    }
    const char *type = entry->object_type;
    auto take = [&](char *id) noexcept {
        text_owner owned(id);
        if (!owned) {
            return false;
        }
        ao2_owner<void> object(
            entry->wizard->retrieve_id(entry->sorcery, entry->wizard_data, type, owned.get()));
        return !object || !is_trunk_object(object.get(), name) ||
               ao2_link(objects.get(), object.get());
    };
    bool found_all = true;
    if (strcmp(type, "auth") == 0) {
        found_all = take(trunk_object_id(trunk_object::outbound_auth, name)) &&
                    take(trunk_object_id(trunk_object::inbound_auth, name));
    } else if (strcmp(type, "identify") == 0) {
        found_all = take(trunk_object_id(trunk_object::identify, name));
    } else if (strcmp(type, "registration") == 0) {
        /* A trunk has at most one registration per remote host. */
        for (size_t i = 0; found_all && i < remote_hosts_max; ++i) {
            found_all =
                take(trunk_object_id(trunk_object::registration, name, static_cast<int>(i)));
        }
    } else {
        found_all = take(ast_strdup(name)); /* the aor and the endpoint bear the trunk's name */
    }
    if (!found_all) {
        ast_log(LOG_ERROR, "Unable to allocate memory to find the %s(s) of wizard '%s'\n", type,
                name);
        return nullptr;
    }
    return objects.release();
}

/*!
 * The name of the wizard of res_pjsip from which res_pjsip takes object \a id of the entry's type
 * instead of the module's own: a mapping ahead of the module's (pjsip.conf's "config" wizard,
 * the database) holds an object of the same id, and res_pjsip uses the first it finds. Empty
 * text when res_pjsip finds the module's object. A trunk named like a hand-written object would
 * otherwise be shadowed without a word.
 */
static std::string shadowing_wizard(const struct object_type_wizard *entry, const char *id) noexcept
{
    try {
        const char *type = entry->object_type;
        int count = ast_sorcery_get_wizard_mapping_count(entry->sorcery, type);
        for (int i = 0; i < count; ++i) {
            struct ast_sorcery_wizard *wizard = nullptr;
            void *data = nullptr;
            if (ast_sorcery_get_wizard_mapping(entry->sorcery, type, i, &wizard, &data) != 0) {
                continue;
            }
            ao2_owner<struct ast_sorcery_wizard> held(wizard); /* the call gave a reference */
            if (data == entry->wizard_data) {
                return std::string(); /* the module's own comes first */
            }
            if (!wizard->retrieve_id) {
                continue;
            }
            ao2_owner<void> other(wizard->retrieve_id(entry->sorcery, data, type, id));
            if (other) {
                return wizard->name ? wizard->name : "another";
            }
        }
    } catch (...) {
    }
    return std::string();
}

/*! Where a wizard's objects come from, for messages: "'config' wizard (pjsip.conf)". */
static std::string wizard_origin(const std::string &wizard)
{
    return "'" + wizard + "' wizard" + (wizard == "config" ? " (pjsip.conf)" : "");
}

/*!
 * Expands \a pattern with REMOTE_HOST (and USERNAME when given) into \a out. The templates
 * make SIP URIs, so an IPv6 address is put in brackets there ("[2001:db8::2]").
 * \retval 0, -1 when the substitution list or the string cannot be made.
 */
static int expand_pattern(const char *pattern, const char *remote_host, const char *username,
                          str_owner &out) noexcept
{
    substitution_list substitutions(ast_var_list_create());
    if (!substitutions) {
        return -1;
    }
    text_owner bracketed;
    if (is_bare_ipv6_address(remote_host)) {
        if (ast_asprintf(bracketed.address(), "[%s]", remote_host) < 0) {
            return -1;
        }
        remote_host = bracketed.get();
    }
    struct ast_var_t *variable = ast_var_assign("REMOTE_HOST", remote_host);
    if (!variable) {
        return -1;
    }
    AST_VAR_LIST_INSERT_TAIL(substitutions.get(), variable);
    if (username) {
        variable = ast_var_assign("USERNAME", username);
        if (!variable) {
            return -1;
        }
        AST_VAR_LIST_INSERT_TAIL(substitutions.get(), variable);
    }
    out.reset(ast_str_create(64));
    if (!out) {
        return -1;
    }
    ast_str_substitute_variables_varshead(out.address(), 0, substitutions.get(), pattern);
    return 0;
}

static bool switch_on(const struct ast_variable *vars, const char *name) noexcept
{
    return ast_true(ast_variable_find_last_in_list(vars, name));
}

/*! Builds or deletes the trunk's auth object of \a direction ("outbound" or "inbound"). */
static int handle_auth(const struct ast_sorcery *sorcery, struct object_type_wizard *entry,
                       struct ast_category *section, const char *direction) noexcept
{
    const struct ast_variable *vars = ast_category_first(section);
    const char *name = ast_category_get_name(section);
    char prefix[32];
    snprintf(prefix, sizeof(prefix), "%s_auth/", direction);
    int failed;
    variables_owner list(collect_prefixed_variables(vars, prefix, &failed));
    if (failed) {
        return -1;
    }
    bool outbound = strcmp(direction, "outbound") == 0;
    const char *switch_name = outbound ? "sends_auth" : "accepts_auth";
    text_owner id(
        trunk_object_id(outbound ? trunk_object::outbound_auth : trunk_object::inbound_auth, name));
    if (!id) {
        return -1;
    }
    if (!switch_on(vars, switch_name)) {
        delete_stored(entry, sorcery, "auth", id.get());
        return 0;
    }
    if (!ast_variable_find_in_list(list.get(), "username")) {
        ast_log(LOG_ERROR, "Wizard '%s' must have '%s_auth/username' if it %s.\n", name, direction,
                switch_name);
        return -1;
    }
    if (variable_list_append(list.address(), "@vantora", name)) {
        return -1;
    }
    if (!ast_variable_find_in_list(list.get(), "auth_type") &&
        variable_list_append(list.address(), "auth_type", "userpass")) {
        return -1;
    }
    return build_and_store(entry, sorcery, id.get(), "auth", list.get());
}

/*! Builds the trunk's aor, one contact per remote host. */
static int handle_aor(const struct ast_sorcery *sorcery, struct object_type_wizard *entry,
                      struct ast_category *section, const remote_host_list *hosts) noexcept
{
    const struct ast_variable *vars = ast_category_first(section);
    const char *name = ast_category_get_name(section);
    const char *outbound_proxy = ast_variable_find_last_in_list(vars, "outbound_proxy");
    int failed;
    variables_owner list(collect_prefixed_variables(vars, "aor/", &failed));
    if (failed || variable_list_append(list.address(), "@vantora", name)) {
        return -1;
    }
    if (!ast_strlen_zero(outbound_proxy) &&
        variable_list_append(list.address(), "outbound_proxy", outbound_proxy)) {
        return -1;
    }
    if (!ast_variable_find_in_list(list.get(), "contact")) {
        const char *pattern = ast_variable_find_last_in_list(vars, "contact_pattern");
        if (!pattern) {
            pattern = "sip:${REMOTE_HOST}";
        }
        for (size_t i = 0; *pattern && i < hosts->size(); ++i) {
            str_owner contact;
            if (expand_pattern(pattern, (*hosts)[i], nullptr, contact)) {
                return -1;
            }
            if (variable_list_append(list.address(), "contact", ast_str_buffer(contact.get()))) {
                return -1;
            }
        }
    }
    return build_and_store(entry, sorcery, name, "aor", list.get());
}

/*! Builds the trunk's endpoint, tied to its aor and auth objects. */
static int handle_endpoint(const struct ast_sorcery *sorcery, struct object_type_wizard *entry,
                           struct ast_category *section) noexcept
{
    const struct ast_variable *vars = ast_category_first(section);
    const char *name = ast_category_get_name(section);
    const char *outbound_proxy = ast_variable_find_last_in_list(vars, "outbound_proxy");
    const char *transport = ast_variable_find_last_in_list(vars, "transport");
    int failed;
    variables_owner list(collect_prefixed_variables(vars, "endpoint/", &failed));
    if (failed) {
        return -1;
    }
    text_owner outbound_auth(trunk_object_id(trunk_object::outbound_auth, name));
    text_owner inbound_auth(trunk_object_id(trunk_object::inbound_auth, name));
    if (!outbound_auth || !inbound_auth) {
        return -1;
    }
    struct ast_variable **tail = list.address();
    if (variable_list_append(tail, "@vantora", name) || variable_list_append(tail, "aors", name) ||
        (!ast_strlen_zero(outbound_proxy) &&
         variable_list_append(tail, "outbound_proxy", outbound_proxy)) ||
        (!ast_strlen_zero(transport) && variable_list_append(tail, "transport", transport)) ||
        (switch_on(vars, "sends_auth") &&
         variable_list_append(tail, "outbound_auth", outbound_auth.get())) ||
        (switch_on(vars, "accepts_auth") &&
         variable_list_append(tail, "auth", inbound_auth.get()))) {
        return -1;
    }
    return build_and_store(entry, sorcery, name, "endpoint", list.get());
}

/*!
 * The identify match for a remote host, the bare address or name: a bracketed IPv6 address
 * loses its brackets and port, an unbracketed IPv6 address stays whole, anything else is cut at
 * its first colon. \return a new text (ast_free), or null.
 */
static char *remote_host_match(const char *host) noexcept
{
    if (host[0] == '[') {
        const char *end = strchr(host, ']');
        if (end) {
            return ast_strndup(host + 1, end - host - 1);
        }
        return ast_strdup(host);
    }
    if (is_bare_ipv6_address(host)) {
        return ast_strdup(host);
    }
    const char *colon = strchr(host, ':');
    return colon ? ast_strndup(host, colon - host) : ast_strdup(host);
}

/*! Builds or deletes the trunk's identify, which matches its remote hosts. */
static int handle_identify(const struct ast_sorcery *sorcery, struct object_type_wizard *entry,
                           struct ast_category *section, const remote_host_list *hosts) noexcept
{
    const struct ast_variable *vars = ast_category_first(section);
    const char *name = ast_category_get_name(section);
    int failed;
    variables_owner list(collect_prefixed_variables(vars, "identify/", &failed));
    if (failed) {
        return -1;
    }
    text_owner id(trunk_object_id(trunk_object::identify, name));
    if (!id) {
        return -1;
    }
    if (switch_on(vars, "accepts_registrations") ||
        switch_on(vars, "sends_line_with_registrations")) {
        delete_stored(entry, sorcery, "identify", id.get());
        return 0;
    }
    if (hosts->empty()) {
        ast_log(LOG_ERROR,
                "Wizard '%s' must have 'remote_hosts' if it doesn't accept registrations.\n", name);
        return -1;
    }
    if (variable_list_append(list.address(), "endpoint", name) ||
        variable_list_append(list.address(), "@vantora", name)) {
        return -1;
    }
    if (!ast_variable_find_in_list(list.get(), "match")) {
        for (const char *host : *hosts) {
            text_owner match(remote_host_match(host));
            if (!match) {
                ast_log(LOG_ERROR, "Unable to allocate memory for new variable '%s'.\n", "match");
                return -1;
            }
            if (variable_list_append(list.address(), "match", match.get())) {
                return -1;
            }
        }
    }
    return build_and_store(entry, sorcery, id.get(), "identify", list.get());
}

/*! Deletes every object left in \a container through the entry's wizard. */
static void delete_objects_in(struct ao2_container *container,
                              struct object_type_wizard *entry) noexcept
{
    if (ao2_container_count(container) > 0) {
        ao2_callback(container, (enum search_flags)(OBJ_UNLINK | OBJ_NODATA | OBJ_MULTIPLE),
                     delete_object, entry);
    }
}

/*!
 * Builds one registration per remote host and deletes the trunk's registrations that are no
 * longer wanted (all of them when it sends none, the surplus ones otherwise).
 */
static int handle_registrations(const struct ast_sorcery *sorcery, struct object_type_wizard *entry,
                                struct ast_category *section,
                                const remote_host_list *hosts) noexcept
{
    const struct ast_variable *vars = ast_category_first(section);
    const char *name = ast_category_get_name(section);
    const char *outbound_proxy = ast_variable_find_last_in_list(vars, "outbound_proxy");
    const char *transport = ast_variable_find_last_in_list(vars, "transport");
    int failed;
    variables_owner common(collect_prefixed_variables(vars, "registration/", &failed));
    if (failed) {
        return -1;
    }
    if (!ast_strlen_zero(outbound_proxy) &&
        variable_list_append(common.address(), "outbound_proxy", outbound_proxy)) {
        return -1;
    }
    /* What is left in here once the wanted ones are built is surplus. */
    container_owner existing(find_trunk_objects(entry, name));
    if (!existing) {
        return -1;
    }

    if (!switch_on(vars, "sends_registrations")) {
        delete_objects_in(existing.get(), entry);
        return 0;
    }
    if (hosts->empty()) {
        ast_log(LOG_ERROR, "Wizard '%s' must have 'remote_hosts' if it sends registrations.\n",
                name);
        return -1;
    }
    if (variable_list_append(common.address(), "@vantora", name)) {
        return -1;
    }
    const char *server_pattern = ast_variable_find_last_in_list(vars, "server_uri_pattern");
    if (!server_pattern) {
        server_pattern = "sip:${REMOTE_HOST}";
    }
    const char *client_pattern = ast_variable_find_last_in_list(vars, "client_uri_pattern");
    if (!client_pattern) {
        client_pattern = "sip:${USERNAME}@${REMOTE_HOST}";
    }
    bool sends_auth = switch_on(vars, "sends_auth");
    bool sends_line = switch_on(vars, "sends_line_with_registrations");
    const char *username = name;
    if (sends_auth) {
        username = ast_variable_find_last_in_list(vars, "outbound_auth/username");
        if (!username) {
            ast_log(LOG_ERROR,
                    "Wizard '%s' must have 'outbound_auth/username' if it sends authentication.\n",
                    name);
            return -1;
        }
    }
    text_owner outbound_auth(trunk_object_id(trunk_object::outbound_auth, name));
    if (!outbound_auth) {
        return -1;
    }

    for (size_t i = 0; i < hosts->size(); ++i) {
        const char *host = (*hosts)[i];
        variables_owner list(ast_variables_dup(common.get()));
        if (!list) {
            return -1;
        }
        struct ast_variable **tail = list.address();
        if (*server_pattern) {
            str_owner uri;
            if (expand_pattern(server_pattern, host, username, uri) ||
                variable_list_append(tail, "server_uri", ast_str_buffer(uri.get()))) {
                return -1;
            }
        }
        if (*client_pattern) {
            str_owner uri;
            if (expand_pattern(client_pattern, host, username, uri) ||
                variable_list_append(tail, "client_uri", ast_str_buffer(uri.get()))) {
                return -1;
            }
        }
        if ((sends_auth && variable_list_append(tail, "outbound_auth", outbound_auth.get())) ||
            (!ast_strlen_zero(transport) && variable_list_append(tail, "transport", transport)) ||
            (sends_line && (variable_list_append(tail, "line", "yes") ||
                            variable_list_append(tail, "endpoint", name)))) {
            return -1;
        }
        text_owner id(trunk_object_id(trunk_object::registration, name, static_cast<int>(i)));
        if (!id || build_and_store(entry, sorcery, id.get(), "registration", list.get())) {
            return -1;
        }
        ao2_callback(existing.get(), (enum search_flags)(OBJ_SEARCH_KEY | OBJ_UNLINK | OBJ_NODATA),
                     ast_sorcery_object_id_compare, id.get());
    }
    delete_objects_in(existing.get(), entry);
    return 0;
}

/*!
 * Builds and stores every object of the entry's type for one trunk section.
 * \retval 0 on success, -1 on failure (objects stored before the failure stay).
 */
static int wizard_apply_handler(const struct ast_sorcery *sorcery, struct object_type_wizard *entry,
                                struct ast_category *section) noexcept
{
    remote_hosts hosts;
    if (!hosts.ok()) {
        return -1;
    }
    for (const struct ast_variable *variable = ast_category_first(section); variable;
         variable = variable->next) {
        if (strcmp(variable->name, "remote_hosts") == 0 && !ast_strlen_zero(variable->value) &&
            hosts.add(variable->value)) {
            return -1;
        }
    }
    const char *type = entry->object_type;
    ast_debug(4, "%s handler starting.\n", type);
    int result = 0;
    if (strcmp(type, "auth") == 0) {
        result = handle_auth(sorcery, entry, section, "outbound");
        if (result == 0) {
            result = handle_auth(sorcery, entry, section, "inbound");
        }
    } else if (strcmp(type, "aor") == 0) {
        result = handle_aor(sorcery, entry, section, hosts.list());
    } else if (strcmp(type, "endpoint") == 0) {
        result = handle_endpoint(sorcery, entry, section);
    } else if (strcmp(type, "identify") == 0) {
        result = handle_identify(sorcery, entry, section, hosts.list());
    } else if (strcmp(type, "registration") == 0) {
        result = handle_registrations(sorcery, entry, section, hosts.list());
    }
    ast_debug(4, "%s handler complete.  rc: %d\n", type, result);
    return result;
}

/* --- object-type load driver ----------------------------------------------------------------- */

namespace
{

/*!
 * The trunk sections of the file the previous pass kept, found by name in constant time. A
 * look-up gives the first section of that name (any letter case) not yet taken, as the file's
 * own look-up would after each taken section had been deleted.
 */
class kept_sections
{
  public:
    /*! \retval false when the index cannot be built. */
    bool index(struct ast_config *config) noexcept
    {
        try {
            struct ast_category *section = nullptr;
            while (
                (section = ast_category_browse_filtered(config, nullptr, section, trunk_filter))) {
                by_name_[std::string_view(ast_category_get_name(section))].positions.push_back(
                    sections_.size());
                sections_.push_back(section);
            }
            taken_.assign(sections_.size(), false);
            return true;
        } catch (...) {
            return false;
        }
    }

    /*! Position of the first untaken section named \a name, or -1. */
    long first_untaken(const char *name) noexcept
    {
        const same_name *found = find(name);
        return found && found->next < found->positions.size()
                   ? static_cast<long>(found->positions[found->next])
                   : -1;
    }

    /*! Takes the first untaken section named \a name. \return its position, or -1 for none. */
    long take(const char *name) noexcept
    {
        same_name *found = find(name);
        if (!found || found->next >= found->positions.size()) {
            return -1;
        }
        size_t position = found->positions[found->next++];
        taken_[position] = true;
        return static_cast<long>(position);
    }

    size_t size() const noexcept
    {
        return sections_.size();
    }
    struct ast_category *at(size_t position) const noexcept
    {
        return sections_[position];
    }
    bool taken(size_t position) const noexcept
    {
        return taken_[position];
    }

  private:
    struct same_name {
        std::vector<size_t> positions;
        size_t next = 0;
    };

    same_name *find(const char *name) noexcept
    {
        auto found = by_name_.find(std::string_view(name));
        return found == by_name_.end() ? nullptr : &found->second;
    }

    std::vector<struct ast_category *> sections_;
    std::vector<bool> taken_;
    /*! By name, letter case aside; the keys view the names of the kept file's sections. */
    std::unordered_map<std::string_view, same_name, case_blind_hash, case_blind_equal> by_name_;
};

} // namespace

/*! The variables of \a section as read from the file: every name and value followed by a NUL. */
static std::string text_as_read(struct ast_category *section)
{
    size_t size = 0;
    for (const struct ast_variable *variable = ast_category_first(section); variable;
         variable = variable->next) {
        size += strlen(variable->name) + strlen(variable->value) + 2;
    }
    std::string text;
    text.reserve(size);
    for (const struct ast_variable *variable = ast_category_first(section); variable;
         variable = variable->next) {
        text.append(variable->name).push_back('\0');
        text.append(variable->value).push_back('\0');
    }
    return text;
}

/*! True when \a section holds exactly the variables that \a as_read (text_as_read) records. */
static bool reads_as(struct ast_category *section, const std::string &as_read) noexcept
{
    const char *at = as_read.data();
    const char *end = at + as_read.size();
    auto same = [&](const char *text) noexcept {
        size_t length = strlen(text) + 1;
        if (static_cast<size_t>(end - at) < length || memcmp(at, text, length) != 0) {
            return false;
        }
        at += length;
        return true;
    };
    for (const struct ast_variable *variable = ast_category_first(section); variable;
         variable = variable->next) {
        if (!same(variable->name) || !same(variable->value)) {
            return false;
        }
    }
    return at == end;
}

/*! True when both completed sections hold the same variables in the same order. */
static bool same_completed_variables(struct ast_category *left, struct ast_category *right) noexcept
{
    const struct ast_variable *a = ast_category_first(left);
    const struct ast_variable *b = ast_category_first(right);
    for (; a && b; a = a->next, b = b->next) {
        if (strcmp(a->name, b->name) != 0 || strcmp(a->value, b->value) != 0) {
            return false;
        }
    }
    return !a && !b;
}

/*!
 * Deletes the objects of trunk \a name of the entry's type (and, for endpoints, its DIDs).
 * \retval 0, -1 (logged) when they could not be found: the next pass tries again.
 */
static int delete_trunk_objects(struct object_type_wizard *entry, const char *label,
                                const char *name) noexcept
{
    container_owner objects(find_trunk_objects(entry, name));
    if (!objects) {
        return -1;
    }
    int count = ao2_container_count(objects.get());
    if (count > 0) {
        ast_debug(3, "Delete on %s: %d %s(s) for wizard: %s\n", label, count, entry->object_type,
                  name);
        delete_objects_in(objects.get(), entry);
        if (strcmp(entry->object_type, "endpoint") == 0) {
            vantora_sms_remove_endpoint(name);
        }
    }
    return 0;
}

/*!
 * Says, with an error each, which objects of trunk \a name of the entry's type res_pjsip takes
 * from another of its wizards (see shadowing_wizard): the trunk then runs with those.
 */
static void report_shadowed(const struct object_type_wizard *entry, const char *name) noexcept
{
    container_owner objects(find_trunk_objects(entry, name));
    if (!objects) {
        return;
    }
    struct ao2_iterator iter = ao2_iterator_init(objects.get(), 0);
    for (ao2_owner<void> object(ao2_iterator_next(&iter)); object;
         object.reset(ao2_iterator_next(&iter))) {
        const char *id = ast_sorcery_object_get_id(object.get());
        std::string wizard = shadowing_wizard(entry, id);
        if (!wizard.empty()) {
            try {
                ast_log(LOG_ERROR,
                        "Trunk '%s': res_pjsip uses the %s '%s' of its %s, not the trunk's; "
                        "rename the trunk or that object\n",
                        name, entry->object_type, id, wizard_origin(wizard).c_str());
            } catch (...) {
            }
        }
    }
    ao2_iterator_destroy(&iter);
}

namespace
{

/*!
 * One pass of the load driver over one object type. It reads vantora.conf for the type, takes
 * over each section that is unchanged since a pass that built it, completes and builds the
 * others, removes the objects of trunks that left the file, and then keeps the new file (commit)
 * or, when a section cannot be completed, keeps the old one less what it already compared
 * (roll back). The pass owns the new file until it commits.
 */
class load_pass
{
  public:
    load_pass(const struct ast_sorcery *sorcery, struct object_type_wizard *entry,
              bool reloaded) noexcept
        : sorcery_(sorcery), entry_(entry), reloaded_(reloaded),
          label_(reloaded ? "Reload" : "Load"),
          endpoints_(strcmp(entry->object_type, "endpoint") == 0),
          kept_file_(entry->last_loaded_config), history_(entry->history)
    {
    }

    /*!
     * Reads vantora.conf for the type and what the last pass left. \retval false when there is
     * nothing to do: the file is unchanged since that pass, or it cannot be read (logged).
     */
    bool load_file() noexcept;

    /*! The trunk sections to go through. */
    struct ast_category *next_section(struct ast_category *previous) const noexcept
    {
        return ast_category_browse_filtered(file_.get(), nullptr, previous, trunk_filter);
    }

    /*!
     * Notes \a section for the trunk listing. When an earlier section has its name (letter case
     * aside), the section is taken out of the new file: as in the trunk-definitions pass, only
     * the first definition counts, and the kept file (which the wizard export writes) holds
     * only the definitions in use.
     * \return the trunk section to go on with: the one after \a section when it was taken out,
     * else \a section itself.
     */
    struct ast_category *pass_over_second_definition(struct ast_category *section) noexcept;

    /*!
     * Takes \a section over from the kept file when it reads exactly as it did in a pass that
     * built it from the same trunk record: its completed variables move over at the commit.
     * \retval true when taken over (nothing more to do for it).
     */
    bool take_over_unchanged(struct ast_category *section) noexcept;

    /*!
     * Completes \a section with its trunk's variables and builds its objects when it is new,
     * changed, or failed to build before. \retval false when it cannot be completed (logged):
     * the pass must roll back.
     */
    bool complete_and_build(struct ast_category *section) noexcept;

    /*! Keeps the old file less the sections already compared; the new one is dropped. */
    void roll_back() noexcept;

    /*! Deletes the objects of the trunks that left the file, and retries earlier failures. */
    void remove_departed() noexcept;

    /*! Keeps the new file and what this pass learnt of its sections for the next pass. */
    void commit() noexcept;

  private:
    /*! Notes what became of the section being handled, in file order. */
    void note(section_history &&section) noexcept
    {
        if (!noting_) {
            return;
        }
        try {
            next_->sections.push_back(std::move(section));
        } catch (...) {
            noting_ = false;
        }
    }

    void remove_trunk(const char *name) noexcept;

    /*! Notes that trunk \a name is built from the new file: its objects must stay. */
    void keep_objects_of(const char *name) noexcept
    {
        try {
            built_names_.emplace(name);
        } catch (...) {
            names_known_ = false;
        }
    }

    /*!
     * Leaves out of \a section, with a warning naming its line, each option for this pass's
     * object type that the type has no field for: the objects are then built without it rather
     * than not at all.
     */
    void drop_unknown_fields(struct ast_category *section) noexcept;

    const struct ast_sorcery *sorcery_;
    struct object_type_wizard *entry_;
    const bool reloaded_;
    const char *const label_;
    const bool endpoints_;

    struct ast_config *kept_file_; /*!< the entry's, until the commit replaces it */
    config_owner file_;            /*!< the file this pass read */
    kept_sections kept_;

    /*! What the last pass noted, when it still matches the kept file's sections. */
    struct pass_history *history_;
    bool history_matches_ = false;
    /*! The trunk records are those the last pass completed its sections from. */
    bool same_records_ = false;

    /*! What this pass notes for the next one; incomplete (and then dropped) once !noting_. */
    std::unique_ptr<struct pass_history> next_;
    bool noting_ = false;

    /*! Kept sections whose completed variables move to the new file at the commit. */
    struct section_move {
        struct ast_category *to;
        struct ast_category *from;
    };
    std::vector<section_move> moves_;

    bool removing_ = true; /*!< false once a removal failed: the rest wait for the next pass */

    /*! The trunks of the new file, for the listing; also tells second definitions. */
    file_trunks listing_;
    /*! Exact names of the trunks built from the new file (object ids and markers are exact). */
    std::unordered_set<std::string> built_names_;
    bool names_known_ = true; /*!< false when a name could not be noted: nothing is removed */
};

struct ast_category *load_pass::pass_over_second_definition(struct ast_category *section) noexcept
{
    while (section) {
        const trunk_summary *first = listing_.add(section);
        if (!first) {
            return section;
        }
        ast_debug(1, "Vantora object '%s' is defined before, as '%s'; this definition is ignored\n",
                  ast_category_get_name(section), first->name.c_str());
        struct ast_category *next = next_section(section);
        ast_category_delete(file_.get(), section);
        section = next;
    }
    return nullptr;
}

void load_pass::drop_unknown_fields(struct ast_category *section) noexcept
{
    try {
        ao2_owner<struct ast_sorcery_object_type> type(
            ast_sorcery_get_object_type(sorcery_, entry_->object_type));
        if (!type) {
            return;
        }
        std::vector<std::string> unknown;
        for (const struct ast_variable *variable = ast_category_first(section); variable;
             variable = variable->next) {
            const object_prefix *prefix = prefix_of(variable->name);
            /* Only the file's own keys, which have a line (the platform names no file for the
             * top file's): the completion adds none that could be unknown. */
            if (!prefix || strcmp(prefix->type, entry_->object_type) != 0 ||
                variable->lineno <= 0) {
                continue;
            }
            const char *field = variable->name + strlen(prefix->prefix);
            if (*field == '@' || ast_sorcery_is_object_field_registered(type.get(), field)) {
                continue;
            }
            ast_log(LOG_WARNING,
                    "Unknown option '%s' in trunk '%s' at %s: the %s has no option '%s'; it is "
                    "left out\n",
                    variable->name, ast_category_get_name(section), location_of(variable).c_str(),
                    entry_->object_type, field);
            unknown.emplace_back(variable->name);
        }
        for (const std::string &name : unknown) {
            ast_variable_delete(section, name.c_str(), "", "");
        }
    } catch (...) {
    }
}

bool load_pass::load_file() noexcept
{
    /* After the trunks were fetched again, the generated variables may differ even when the
     * file does not: such a pass reads the file whatever its state. */
    struct ast_flags flags = {0};
    if (reloaded_ && kept_file_ && entry_->records_generation == vantora_configs_generation) {
        flags.flags = CONFIG_FLAG_FILEUNCHANGED;
    }
    struct ast_config *loaded = ast_config_load2(VANTORA_CONFIG_FILE, entry_->object_type, flags);
    if (!loaded) {
        ast_log(LOG_ERROR, "Unable to load config file '%s'\n", VANTORA_CONFIG_FILE);
        return false;
    }
    if (loaded == CONFIG_STATUS_FILEUNCHANGED) {
        ast_debug(2, "Config file '%s' was unchanged for '%s'.\n", VANTORA_CONFIG_FILE,
                  entry_->object_type);
        return false;
    }
    if (loaded == CONFIG_STATUS_FILEINVALID) {
        ast_log(LOG_ERROR, "Contents of config file '%s' are invalid and cannot be parsed\n",
                VANTORA_CONFIG_FILE);
        return false;
    }
    file_.reset(loaded);
    if (kept_file_ && !kept_.index(kept_file_)) {
        return false;
    }
    if (history_ && (!kept_file_ || history_->sections.size() != kept_.size())) {
        history_->sections.clear();
    }
    history_matches_ = history_ && kept_file_ && history_->sections.size() == kept_.size();
    /* With the same trunk records, a section read exactly as before would be completed exactly
     * as before: its completed form can be taken over from the kept file instead. */
    same_records_ = history_matches_ && entry_->records_generation == vantora_configs_generation;

    next_.reset(new (std::nothrow) pass_history);
    noting_ = next_ != nullptr;
    try {
        moves_.reserve(same_records_ ? kept_.size() : 0);
        if (next_) {
            next_->sections.reserve(kept_.size());
        }
    } catch (...) {
    }
    return true;
}

bool load_pass::take_over_unchanged(struct ast_category *section) noexcept
{
    const char *name = ast_category_get_name(section);
    long at = kept_file_ && same_records_ && noting_ ? kept_.first_untaken(name) : -1;
    if (at < 0) {
        return false;
    }
    section_history &was = history_->sections[static_cast<size_t>(at)];
    struct ast_category *before = kept_.at(static_cast<size_t>(at));
    if (!was.record || !was.built || !reads_as(section, was.as_read) ||
        strcmp(ast_category_get_name(before), name) != 0) {
        return false;
    }
    try {
        moves_.push_back({section, before});
    } catch (...) {
        return false;
    }
    kept_.take(name);
    ast_variables_destroy(ast_category_detach_variables(section));
    keep_objects_of(name);
    note(section_history{std::move(was.as_read), true, was.record});
    if (endpoints_) {
        vantora_sms_add_endpoint(was.record);
    }
    return true;
}

bool load_pass::complete_and_build(struct ast_category *section) noexcept
{
    const char *name = ast_category_get_name(section);
    struct vantora_config *record = find_vantora_config(name);
    if (!record) {
        ast_debug(1, "Vantora object '%s' is not valid\n", name);
        note(section_history());
        return true;
    }
    if (strcmp(record->name, name) != 0) {
        /* Renamed in letter case only since its fetch: the trunk takes the file's spelling. */
        record = rename_vantora_config(record, name);
        if (!record) {
            ast_log(LOG_ERROR, "Vantora config for '%s' failed\n", name);
            return false;
        }
    }
    keep_objects_of(name);
    std::string as_read;
    if (noting_) {
        try {
            as_read = text_as_read(section);
        } catch (...) {
            noting_ = false;
        }
    }
    drop_unknown_fields(section);
    if (create_vars(record, section)) {
        ast_log(LOG_ERROR, "Vantora config for '%s' failed\n", name);
        return false;
    }
    long at = kept_file_ ? kept_.take(name) : -1;
    struct ast_category *before = at >= 0 ? kept_.at(static_cast<size_t>(at)) : nullptr;
    /* The previous section spelt the name in other letter case: its objects, whose ids and
     * markers are exact, make way for those of the new spelling. */
    bool renamed = before && strcmp(ast_category_get_name(before), name) != 0;
    if (renamed) {
        remove_trunk(ast_category_get_name(before));
        if (endpoints_) {
            vantora_sms_remove_endpoint(ast_category_get_name(before));
        }
    }
    /* A section whose build failed is built again, changed or not. */
    bool failed_before = history_matches_ && at >= 0 &&
                         history_->sections[static_cast<size_t>(at)].record &&
                         !history_->sections[static_cast<size_t>(at)].built;
    bool built = true;
    if (!before || renamed || failed_before || !same_completed_variables(section, before)) {
        ast_debug(3, "%s: %s(s) for wizard '%s'\n", label_, entry_->object_type, name);
        if (wizard_apply_handler(sorcery_, entry_, section)) {
            ast_log(LOG_ERROR, "Unable to create objects for wizard '%s'\n", name);
            built = false;
        }
        report_shadowed(entry_, name);
    }
    note(section_history{std::move(as_read), built, record});
    /* Every pass hands the trunk over, rebuilt or not: its SMS settings are no wizard
     * variables, so they may have changed while the section did not. */
    if (endpoints_) {
        vantora_sms_add_endpoint(record);
    }
    return true;
}

void load_pass::roll_back() noexcept
{
    registry_lock registry(registry_lock::write);
    for (size_t i = kept_.size(); i-- > 0;) {
        if (kept_.taken(i)) {
            ast_category_delete(kept_file_, kept_.at(i));
            if (history_matches_) {
                history_->sections.erase(history_->sections.begin() +
                                         static_cast<std::ptrdiff_t>(i));
            }
        }
    }
}

void load_pass::remove_trunk(const char *name) noexcept
{
    /* A trunk built from the new file keeps its objects, even when the previous file held a
     * further section of its name. Without the names nothing can be told: removals wait. */
    bool built = true;
    try {
        built = built_names_.count(name) != 0;
    } catch (...) {
        names_known_ = false;
    }
    if (names_known_ && built) {
        return;
    }
    if (!names_known_) {
        removing_ = false;
    }
    if (removing_ && delete_trunk_objects(entry_, label_, name)) {
        removing_ = false;
    }
    if (!removing_ && next_) {
        try {
            next_->pending_removals.emplace_back(name);
        } catch (...) {
        }
    }
}

void load_pass::remove_departed() noexcept
{
    for (size_t i = 0; i < kept_.size(); ++i) {
        if (!kept_.taken(i)) {
            remove_trunk(ast_category_get_name(kept_.at(i)));
        }
    }
    if (history_) {
        for (const std::string &name : history_->pending_removals) {
            remove_trunk(name.c_str());
        }
    }
}

void load_pass::commit() noexcept
{
    if (next_ && !noting_) {
        next_->sections.clear(); /* incomplete: the next pass must not rely on it */
    }
    {
        registry_lock registry(registry_lock::write);
        for (const section_move &move : moves_) {
            ast_variable_append(move.to, ast_category_detach_variables(move.from));
        }
        entry_->last_loaded_config = file_.release(); /* the entry owns the file now */
        entry_->records_generation = vantora_configs_generation;
        entry_->history = next_.release();
    }
    ast_config_destroy(kept_file_);
    delete history_;
    /* The listing shows the trunks of the file as the last pass read it. */
    trunk_summary_list read = listing_.finish();
    publish_trunk_summaries(read);
}

} // namespace

/*!
 * Brings the memory wizard of one object type in step with vantora.conf: builds new and changed
 * trunk sections, deletes the objects of sections that left the file, and keeps the file as the
 * reference for the next pass.
 */
static void object_type_loaded_observer(const char *instance_name,
                                        const struct ast_sorcery *sorcery, const char *object_type,
                                        int reloaded) noexcept
{
    (void)instance_name;
    if (!is_module_object_type(object_type)) {
        return;
    }
    struct object_type_wizard *entry = find_wizard(object_type);
    if (!entry) {
        ast_log(LOG_ERROR, "There was no wizard for object type '%s'\n", object_type);
        return;
    }
    scoped_lock trunk_pass(&trunk_pass_lock);
    load_pass pass(sorcery, entry, reloaded != 0);
    if (!pass.load_file()) {
        return;
    }
    for (struct ast_category *section =
             pass.pass_over_second_definition(pass.next_section(nullptr));
         section; section = pass.pass_over_second_definition(pass.next_section(section))) {
        if (pass.take_over_unchanged(section)) {
            continue;
        }
        if (!pass.complete_and_build(section)) {
            pass.roll_back();
            return;
        }
    }
    pass.remove_departed();
    pass.commit();
}

static void object_type_registered_observer(const char *instance_name, struct ast_sorcery *sorcery,
                                            const char *object_type) noexcept
{
    (void)instance_name;
    map_wizard(sorcery, object_type);
}

static const struct ast_sorcery_instance_observer observer = {
    nullptr, nullptr,
    nullptr, object_type_registered_observer,
    nullptr, object_type_loaded_observer,
};

/*!
 * Attaches to res_pjsip's instance \a name: one reference on the module, then the instance
 * observer. When the observer cannot be added, the reference is dropped again (logged).
 */
static bool attach_to(const char *name, struct ast_sorcery *sorcery) noexcept
{
    ast_module_ref(AST_MODULE_SELF);
    if (ast_sorcery_instance_observer_add(sorcery, &observer)) {
        ast_log(LOG_ERROR, "Unable to add an observer to sorcery instance '%s'\n", name);
        ast_module_unref(AST_MODULE_SELF);
        return false;
    }
    attached_sorcery = sorcery;
    return true;
}

static void instance_created_observer(const char *name, struct ast_sorcery *sorcery) noexcept
{
    if (strcmp(name, "res_pjsip") == 0) {
        attach_to(name, sorcery);
    }
}

static void instance_destroying_observer(const char *name, struct ast_sorcery *sorcery) noexcept
{
    if (strcmp(name, "res_pjsip") != 0) {
        return;
    }
    ast_sorcery_instance_observer_remove(sorcery, &observer);
    /* The reference on the module was kept only when the observer was added. */
    bool attached = attached_sorcery == sorcery;
    if (attached) {
        attached_sorcery = nullptr;
    }
    forget_wizards_of(sorcery);
    if (attached) {
        ast_module_unref(AST_MODULE_SELF);
    }
}

static const struct ast_sorcery_global_observer global_observer = {
    instance_created_observer,
    nullptr,
    instance_destroying_observer,
    nullptr,
};

/* --- console commands ------------------------------------------------------------------------ */

/*! The refresh between reloads (see the module lifecycle), as the trunk listing shows it. */
static std::string refresh_status() noexcept;

namespace
{

/*!
 * \brief Why \a text may not stand in configuration text, or empty text when it may: a line
 * break would end its line and start configuration of its own, and another control character
 * would pass for one, or reach a terminal that obeys it.
 */
std::string unfit_for_export(const char *text)
{
    const vantora::control_character control = vantora::first_control_character(text);
    if (!control.at) {
        return std::string();
    }
    if (control.code == '\n' || control.code == '\r') {
        return "holds a line break";
    }
    return "holds a control character (" + vantora::control_character_name(control.code) + ")";
}

bool has_line_break(const char *text) noexcept
{
    return text && strpbrk(text, "\r\n");
}

/*!
 * Where an export goes: the console of the command, or a file named on the command line.
 *
 * The file holds passwords and keycodes. It is looked at before any lock is taken, never through
 * a symbolic link and never blocking (a FIFO without a reader would hold the command, and with it
 * every reload, for as long as nobody reads); anything but a regular file is refused. An existing
 * file must be the PBX's own and readable by no other user. The export is written to a temporary
 * file beside it, readable by its owner only (or with the existing file's mode), and renamed over
 * it once written and flushed: an export whose writing failed leaves the old file whole. Every
 * write, the flush and the close are checked, and the first failure is kept, so that a full disk
 * is reported rather than announced as a written file.
 *
 * Every section goes through write_section, which refuses one whose name or whose values hold
 * a line break: such a value would end its line and start configuration of its own.
 */
class export_output
{
  public:
    explicit export_output(int console) noexcept : console_(console) {}
    export_output(const export_output &) = delete;
    export_output &operator=(const export_output &) = delete;
    ~export_output()
    {
        abandon();
    }

    /*!
     * Makes ready to write \a filename, without touching it yet: the export is written to a
     * temporary file beside it (".NAME.tmp-XXXXXX"), which close renames over it.
     * \retval null, or why it cannot be written (the system's error text or a refusal).
     */
    const char *open(const char *filename) noexcept
    {
        now_ = time(nullptr);
        if (has_line_break(filename)) {
            return "the name holds a line break";
        }
        /* An existing file is looked at without following a link and without waiting: a FIFO
         * would otherwise hold the command, and every reload with it, until someone reads. */
        mode_t mode = 0600;
        int existing = ::open(filename, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (existing < 0) {
            int error = errno;
            struct stat link;
            if (error == ELOOP && lstat(filename, &link) == 0 && S_ISLNK(link.st_mode)) {
                return "it is a symbolic link";
            }
            if (error == ENXIO) {
                return "it is not a regular file"; /* a socket */
            }
            if (error != ENOENT) {
                return strerror(error);
            }
        } else {
            struct stat file = {};
            const char *refusal = nullptr;
            if (fstat(existing, &file) != 0) {
                refusal = strerror(errno);
            } else if (S_ISDIR(file.st_mode)) {
                refusal = strerror(EISDIR);
            } else if (!S_ISREG(file.st_mode)) {
                refusal = "it is not a regular file";
            } else if (file.st_uid != geteuid()) {
                refusal = "it belongs to another user";
            } else if (file.st_mode & (S_IRGRP | S_IROTH)) {
                refusal = "it is readable by other users; remove it or make it 0600";
            }
            mode = file.st_mode & 07777;
            ::close(existing);
            if (refusal) {
                return refusal;
            }
        }
        try {
            std::string name(filename);
            size_t slash = name.rfind('/');
            temporary_ = slash == std::string::npos ? "." + name + ".tmp-XXXXXX"
                                                    : name.substr(0, slash + 1) + "." +
                                                          name.substr(slash + 1) + ".tmp-XXXXXX";
        } catch (...) {
            return strerror(ENOMEM);
        }
        int descriptor = mkostemp(temporary_.data(), O_CLOEXEC); /* created with mode 0600 */
        if (descriptor < 0) {
            temporary_.clear();
            return strerror(errno);
        }
        if (fchmod(descriptor, mode) != 0 || !(file_ = fdopen(descriptor, "w"))) {
            const char *why = strerror(errno);
            ::close(descriptor);
            unlink(temporary_.c_str());
            temporary_.clear();
            return why;
        }
        filename_ = filename;
        return nullptr;
    }

    /*! Writes the file header naming \a generator, when the export goes to a file. */
    void begin(const char *generator) noexcept
    {
        if (!file_) {
            return;
        }
        char date[256];
        if (!ctime_r(&now_, date)) {
            date[0] = '\0';
        }
        checked(fprintf(file_, ";!\n"));
        checked(fprintf(file_, ";! Automatically generated configuration file\n"));
        checked(fprintf(file_, ";! Filename: %s\n", filename_));
        checked(fprintf(file_, ";! Generator: %s\n", generator));
        checked(fprintf(file_, ";! Creation Date: %s", date));
        checked(fprintf(file_, ";!\n"));
    }

    /*! Gives the export up: the named file stays as it was, the temporary one goes. */
    void abandon() noexcept
    {
        FILE *file = file_;
        file_ = nullptr;
        if (file) {
            fclose(file);
            unlink(temporary_.c_str());
        }
    }

    /*!
     * Writes the section \a name of type \a type with each variable of \a variables that \a keep
     * selects, or, when the name or a selected variable holds a line break, writes nothing of it
     * and logs which field it is. \retval false when refused.
     */
    template <typename Keep>
    bool write_section(const char *name, const char *type, const struct ast_variable *variables,
                       Keep &&keep) noexcept
    {
        try {
            std::string why = unfit_for_export(name);
            if (!why.empty()) {
                ast_log(LOG_ERROR, "Unable to export %s '%s': its name %s\n", type,
                        vantora::printable(name).c_str(), why.c_str());
                return false;
            }
            for (const struct ast_variable *variable = variables; variable;
                 variable = variable->next) {
                if (!keep(*variable)) {
                    continue;
                }
                why = unfit_for_export(variable->name);
                if (why.empty()) {
                    why = unfit_for_export(variable->value);
                }
                if (!why.empty()) {
                    ast_log(LOG_ERROR, "Unable to export %s '%s': field '%s' %s\n", type, name,
                            vantora::printable(variable->name).c_str(), why.c_str());
                    return false;
                }
            }
        } catch (...) {
            ast_log(LOG_ERROR, "Unable to export %s '%s': out of memory\n", type,
                    vantora::printable(name).c_str());
            return false;
        }
        put("\n[%s]\ntype = %s\n", name, type);
        for (const struct ast_variable *variable = variables; variable; variable = variable->next) {
            if (keep(*variable)) {
                put("%s = %s\n", variable->name, variable->value);
            }
        }
        return true;
    }

    /*! Writes \a format as a comment line ("; ..."). */
    template <typename... Args>
    void comment(const char *format, Args... args) noexcept
    {
        try {
            put((std::string("; ") + format + "\n").c_str(), args...);
        } catch (...) {
        }
    }

    /*!
     * Ends the export: the temporary file, flushed to disk, replaces the named one; when a write
     * failed, it goes instead and the named file stays whole.
     * \retval 0, or the error number of the first failed write, the flush, the close or the
     * rename.
     */
    int close() noexcept
    {
        FILE *file = file_;
        file_ = nullptr;
        if (!file) {
            return error_;
        }
        if (!error_ && (fflush(file) != 0 || fsync(fileno(file)) != 0)) {
            error_ = errno ? errno : EIO;
        }
        if (fclose(file) != 0 && !error_) {
            error_ = errno ? errno : EIO;
        }
        if (!error_ && rename(temporary_.c_str(), filename_) != 0) {
            error_ = errno;
        }
        if (error_) {
            unlink(temporary_.c_str());
        }
        return error_;
    }

  private:
    template <typename... Args>
    void put(const char *format, Args... args) noexcept
    {
        if (!file_) {
            ast_cli(console_, format, args...);
        } else if (!error_) {
            checked(fprintf(file_, format, args...));
        }
    }

    void checked(int written) noexcept
    {
        if (written < 0 && !error_) {
            error_ = errno ? errno : EIO;
        }
    }

    int console_;
    FILE *file_ = nullptr; /*!< the temporary file, while the export is written to a file */
    int error_ = 0;
    time_t now_ = 0;
    const char *filename_ = nullptr; /*!< the command's word */
    std::string temporary_;
};

/*! The file an export command names: its sixth word (after "to"), or null for the console. */
const char *export_file_name(const struct ast_cli_args *a) noexcept
{
    return a->argc >= 6 ? a->argv[5] : nullptr;
}

/*!
 * Closes the export file, if any, and reports how it went. An export that is not \a complete
 * fails: what was written replaces the file, but it is not announced as the configuration.
 */
char *finish_export(const struct ast_cli_args *a, const char *filename, export_output &output,
                    bool complete) noexcept
{
    int error = output.close();
    if (filename && error) {
        ast_log(LOG_ERROR, "Unable to write %s (%s)\n", filename, strerror(error));
    }
    if (!complete || error) {
        return CLI_FAILURE;
    }
    if (filename) {
        ast_cli(a->fd, "Wrote configuration to %s\n", filename);
    }
    return CLI_SUCCESS;
}

/*!
 * What both export commands do around their sections: the file named on the command line, if
 * any, is opened before \a body runs (before any lock is taken: nothing a file can make wait
 * holds one); \a body writes the header and the sections and says whether it wrote them all,
 * or, with no value, that there was nothing to export at all (it logged why; the file stays as
 * it was); the file is then closed and the outcome reported.
 */
template <typename Body>
char *run_export(const struct ast_cli_args *a, Body &&body) noexcept
{
    const char *filename = export_file_name(a);
    export_output output(a->fd);
    if (filename) {
        if (const char *refusal = output.open(filename)) {
            ast_log(LOG_ERROR, "Unable to write %s (%s)\n", vantora::printable(filename).c_str(),
                    refusal);
            return CLI_FAILURE;
        }
    }
    std::optional<bool> complete = body(output);
    if (!complete) {
        output.abandon();
        return CLI_FAILURE;
    }
    return finish_export(a, filename, output, *complete);
}

/*!
 * The ids of the objects that the entry's own wizard holds, gathered before the store is asked:
 * a retrieval that runs out of memory comes back short without a word, and these tell. \retval
 * false when they cannot be gathered (nothing is checked then).
 */
bool gather_own_ids(const struct object_type_wizard *entry,
                    std::unordered_set<std::string> &ids) noexcept
{
    container_owner own(ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, nullptr, nullptr));
    if (!own) {
        return false;
    }
    entry->wizard->retrieve_multiple(entry->sorcery, entry->wizard_data, entry->object_type,
                                     own.get(), nullptr);
    bool gathered = true;
    struct ao2_iterator iter = ao2_iterator_init(own.get(), 0);
    for (ao2_owner<void> object(ao2_iterator_next(&iter)); object && gathered;
         object.reset(ao2_iterator_next(&iter))) {
        try {
            ids.emplace(ast_sorcery_object_get_id(object.get()));
        } catch (...) {
            gathered = false;
        }
    }
    ao2_iterator_destroy(&iter);
    return gathered;
}

/*!
 * True when an object of \a own_ids is missing from \a retrieved and the entry's wizard still
 * holds it: the store's answer lost it. An object deleted meanwhile (a reload running beside the
 * export) is no loss.
 */
bool lost_own_object(const struct object_type_wizard *entry,
                     const std::unordered_set<std::string> &own_ids,
                     const std::unordered_set<std::string> &retrieved) noexcept
{
    for (const std::string &id : own_ids) {
        if (retrieved.count(id)) {
            continue;
        }
        ao2_owner<void> still(entry->wizard->retrieve_id(entry->sorcery, entry->wizard_data,
                                                         entry->object_type, id.c_str()));
        if (still) {
            return true;
        }
    }
    return false;
}

/*!
 * Writes every object of the entry's type in the store that carries the trunk marker. Every
 * wizard of the type is asked, so objects from pjsip.conf are seen too, and left out for lack of
 * the marker.
 * \retval true, false (logged) when the objects, or the fields of one, could not be had: the
 * export is then incomplete.
 */
bool export_objects(const struct ast_sorcery *sorcery, const struct object_type_wizard *entry,
                    export_output &output) noexcept
{
    const char *type = entry->object_type;
    std::unordered_set<std::string> own_ids;
    bool check_own = gather_own_ids(entry, own_ids);
    container_owner objects(static_cast<struct ao2_container *>(
        ast_sorcery_retrieve_by_fields(sorcery, type, AST_RETRIEVE_FLAG_MULTIPLE, nullptr)));
    if (!objects) {
        ast_log(LOG_ERROR, "Unable to retrieve objects of type '%s' for the export\n", type);
        return false;
    }
    bool complete = true;
    std::unordered_set<std::string> retrieved;
    struct ao2_iterator iter = ao2_iterator_init(objects.get(), 0);
    for (ao2_owner<void> object(ao2_iterator_next(&iter)); object;
         object.reset(ao2_iterator_next(&iter))) {
        try {
            retrieved.emplace(ast_sorcery_object_get_id(object.get()));
        } catch (...) {
            check_own = false;
        }
        variables_owner fields(
            ast_sorcery_objectset_create2(sorcery, object.get(), AST_HANDLER_PREFER_STRING));
        if (!fields) {
            ast_log(LOG_ERROR, "Unable to export object of type '%s' with id '%s'\n", type,
                    ast_sorcery_object_get_id(object.get()));
            complete = false;
            continue;
        }
        if (!ast_variable_find_in_list(fields.get(), "@vantora")) {
            const char *id = ast_sorcery_object_get_id(object.get());
            bool own = false;
            try {
                own = check_own && own_ids.count(id);
            } catch (...) {
            }
            if (own) {
                /* res_pjsip uses the object of another wizard by the module's id: neither is
                 * the module's to export. */
                std::string origin;
                try {
                    std::string wizard = shadowing_wizard(entry, id);
                    origin = wizard_origin(wizard.empty() ? "another" : wizard);
                } catch (...) {
                }
                ast_log(LOG_WARNING,
                        "The %s '%s' is left out of the export: res_pjsip uses the one of its "
                        "%s, not the trunk's\n",
                        type, id, origin.c_str());
                output.comment("%s '%s' is left out: res_pjsip uses the one of its %s, not the "
                               "trunk's",
                               type, id, origin.c_str());
            }
            continue;
        }
        if (!output.write_section(
                ast_sorcery_object_get_id(object.get()), type, fields.get(),
                [](const struct ast_variable &field) { return !ast_strlen_zero(field.value); })) {
            complete = false;
        }
    }
    ao2_iterator_destroy(&iter);
    if (check_own && lost_own_object(entry, own_ids, retrieved)) {
        ast_log(LOG_ERROR, "Unable to retrieve objects of type '%s' for the export\n", type);
        complete = false;
    }
    return complete;
}

} // namespace

/*! "pjsip export vantora primitives [to FILE]": the module's objects as PJSIP sections. */
static char *handle_export_primitives(struct ast_cli_entry *e, int cmd,
                                      struct ast_cli_args *a) noexcept
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"pjsip export vantora primitives [to]";
        e->usage = "Usage: pjsip export vantora primitives [ to <filename ]\n"
                   "       Export the Vantora config objects as PJSIP primitives to\n"
                   "       the console or to <filename>\n";
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    return run_export(a, [](export_output &output) noexcept -> std::optional<bool> {
        output.begin("'pjsip export vantora primitives'");
        struct ast_sorcery *sorcery = ast_sip_get_sorcery();
        bool complete = true;
        if (sorcery) {
            registry_lock registry(registry_lock::read);
            for (const struct object_type_wizard *entry : object_type_wizards.entries) {
                if (!export_objects(sorcery, entry, output)) {
                    complete = false;
                }
            }
        }
        return complete;
    });
}

/*!
 * "pjsip export vantora wizard [to FILE]": the trunk sections as the last endpoint pass kept
 * them, as wizard sections. The read lock is held for the whole walk: a load pass swaps its
 * configuration in under the write lock, so the walk sees one configuration from start to end.
 */
static char *handle_export_wizard(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) noexcept
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"pjsip export vantora wizard [to]";
        e->usage = "Usage: pjsip export vantora wizard [ to <filename ]\n"
                   "       Export the Vantora objects as pjsip wizards to\n"
                   "       the console or to <filename>\n";
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    return run_export(a, [](export_output &output) noexcept -> std::optional<bool> {
        registry_lock registry(registry_lock::read);
        struct object_type_wizard *entry = find_wizard_locked("endpoint");
        if (!entry) {
            ast_log(LOG_ERROR, "Unable to find any Vantora endpoints\n");
            return std::nullopt;
        }
        output.begin("'pjsip export config_wizard primitives'");
        bool complete = true;
        struct ast_config *config = entry->last_loaded_config;
        struct ast_category *section = nullptr;
        while (config &&
               (section = ast_category_browse_filtered(config, nullptr, section, trunk_filter))) {
            if (!output.write_section(ast_category_get_name(section), "wizard",
                                      ast_category_first(section),
                                      [](const struct ast_variable &variable) {
                                          return strcmp(variable.name, "keycode") != 0 &&
                                                 strcmp(variable.name, "type") != 0 &&
                                                 !ast_strlen_zero(variable.value);
                                      })) {
                complete = false;
            }
        }
        return complete;
    });
}

namespace
{

/*! The objects of one trunk per served type, in the order of object_types. */
struct held_objects {
    std::vector<std::string> ids[ARRAY_LEN(object_types) - 1];
    /*! Of those, the ones res_pjsip takes from another wizard: "ID (from its 'config' wizard
     * (pjsip.conf))". */
    std::vector<std::string> shadowed[ARRAY_LEN(object_types) - 1];
    bool served[ARRAY_LEN(object_types) - 1] = {};
};

/*!
 * The mapping of \a type, when it serves the type as res_pjsip knows it now: a type that went away
 * (its module unloaded) has no objects of the module's any more. The caller holds the registry
 * lock.
 */
const struct object_type_wizard *serving_wizard(const char *type) noexcept
{
    const struct object_type_wizard *entry = find_wizard_locked(type);
    if (!entry) {
        return nullptr;
    }
    ao2_owner<struct ast_sorcery_object_type> current(
        ast_sorcery_get_object_type(entry->sorcery, type));
    return current.get() == entry->type ? entry : nullptr;
}

/*! Notes object \a id of the entry's wizard, of the \a type-th type, in \a held. */
void note_trunk_object(const struct object_type_wizard *entry, size_t type, const char *id,
                       held_objects &held)
{
    held.ids[type].emplace_back(id);
    std::string wizard = shadowing_wizard(entry, id);
    if (!wizard.empty()) {
        held.shadowed[type].push_back(std::string(id) + " (from its " + wizard_origin(wizard) +
                                      ")");
    }
}

/*! The ids of the objects the entry's wizard holds for trunk \a name, sorted, into \a held. */
void note_trunk_objects(const struct object_type_wizard *entry, size_t type, const char *name,
                        held_objects &held)
{
    container_owner objects(find_trunk_objects(entry, name));
    if (!objects) {
        return;
    }
    struct ao2_iterator iter = ao2_iterator_init(objects.get(), 0);
    try {
        for (ao2_owner<void> object(ao2_iterator_next(&iter)); object;
             object.reset(ao2_iterator_next(&iter))) {
            note_trunk_object(entry, type, ast_sorcery_object_get_id(object.get()), held);
        }
    } catch (...) {
        ao2_iterator_destroy(&iter);
        throw;
    }
    ao2_iterator_destroy(&iter);
    std::sort(held.ids[type].begin(), held.ids[type].end());
}

/*!
 * The objects the module holds for each trunk of \a summary, read under the registry lock. For
 * several trunks, one walk over each wizard's objects, each taken for the trunk its marker names
 * when its id is one of that trunk's (as find_trunk_objects would find it), rather than a look-up
 * of every id each trunk may have.
 */
std::vector<held_objects> objects_of(const trunk_summary_list &summary)
{
    std::vector<held_objects> objects(summary.trunks.size());
    /* Markers and ids are exact: the index is by exact name. */
    std::unordered_map<std::string_view, size_t> trunk_at;
    trunk_at.reserve(summary.trunks.size());
    for (size_t t = 0; t < summary.trunks.size(); ++t) {
        trunk_at.emplace(summary.trunks[t].name, t);
    }
    registry_lock registry(registry_lock::read);
    for (size_t i = 0; object_types[i]; ++i) {
        const struct object_type_wizard *entry = serving_wizard(object_types[i]);
        if (!entry) {
            continue;
        }
        for (held_objects &held : objects) {
            held.served[i] = true;
        }
        if (summary.trunks.size() == 1) {
            /* One trunk: its few look-ups by id cost less than a walk over every trunk's. */
            note_trunk_objects(entry, i, summary.trunks[0].name.c_str(), objects[0]);
            continue;
        }
        container_owner all(
            ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, nullptr, nullptr));
        if (!all) {
            throw std::bad_alloc();
        }
        entry->wizard->retrieve_multiple(entry->sorcery, entry->wizard_data, entry->object_type,
                                         all.get(), nullptr);
        struct ao2_iterator iter = ao2_iterator_init(all.get(), 0);
        try {
            for (ao2_owner<void> object(ao2_iterator_next(&iter)); object;
                 object.reset(ao2_iterator_next(&iter))) {
                const char *marker = ast_sorcery_object_get_extended(object.get(), "vantora");
                auto trunk = marker ? trunk_at.find(marker) : trunk_at.end();
                const char *id = ast_sorcery_object_get_id(object.get());
                if (trunk == trunk_at.end() ||
                    !is_trunk_object_id(entry->object_type, id, trunk->first)) {
                    continue;
                }
                note_trunk_object(entry, i, id, objects[trunk->second]);
            }
        } catch (...) {
            ao2_iterator_destroy(&iter);
            throw;
        }
        ao2_iterator_destroy(&iter);
        for (held_objects &held : objects) {
            std::sort(held.ids[i].begin(), held.ids[i].end());
        }
    }
    return objects;
}

/*! A note for each object of \a objects that res_pjsip takes from another wizard. */
std::vector<std::string> shadow_notes(const held_objects &objects)
{
    std::vector<std::string> notes;
    for (size_t i = 0; object_types[i]; ++i) {
        for (const std::string &shadowed : objects.shadowed[i]) {
            notes.push_back(std::string("res_pjsip uses another ") + object_types[i] + ": " +
                            shadowed + ", not the trunk's");
        }
    }
    return notes;
}

/*! Local time \a when as fetch_time_text writes it, or "never" for none. */
std::string time_text(time_t when)
{
    return when ? fetch_time_text(when) : "never";
}

/*! When the trunk was last fetched, and, when older, since when its document is in use. */
std::string fetch_times(const trunk_summary &trunk)
{
    std::string text = time_text(trunk.fetched_at);
    if (trunk.document_at && !trunk.document_from_last_fetch) {
        text += "; document in use fetched " + time_text(trunk.document_at);
    }
    return text;
}

std::string numbers_of(const trunk_summary &trunk)
{
    std::string numbers;
    for (const std::string &number : vantora_sms_trunk_numbers(trunk.name.c_str())) {
        numbers += (numbers.empty() ? "" : ", ") + number;
    }
    return numbers.empty() ? "none" : numbers;
}

/*! The trunk of \a summary named \a name (letter case aside), or null. */
const trunk_summary *find_summary(const trunk_summary_list &summary, const char *name) noexcept
{
    for (const trunk_summary &trunk : summary.trunks) {
        if (same_name(trunk.name.c_str(), name)) {
            return &trunk;
        }
    }
    return nullptr;
}

void show_incomplete(int fd, const trunk_summary_list &summary)
{
    if (!summary.complete) {
        ast_cli(fd, "(incomplete: memory ran out while %s was read)\n", VANTORA_CONFIG_FILE);
    }
}

} // namespace

/*!
 * "pjsip show vantora trunks": each trunk of vantora.conf as the last pass read it, in file
 * order, as one block:
 *
 *     Trunk: north
 *       Provider: callharbor
 *       Keycode:  ****c2e7
 *       Fetch:    fetched
 *       When:     2024-05-02 09:41:07
 *       Objects:  registration 2, endpoint 1, aor 1, auth 1, identify 1
 *       DIDs:     5551230001, 5551230002
 *
 * "-" stands for a key the section lacks, and for a count of a type the module serves no wizard
 * for; "none" for a trunk without numbers. The fetch line gives the outcome of the trunk's last
 * trunk-definitions pass in words (why it was not fetched, or why its document was refused),
 * and says when the trunk keeps being built from an earlier document; "When" is the end of its
 * last fetch. "Note" lines follow for a second definition of its name or an edit since its
 * fetch. Blocks are separated by an empty line; a last line counts them. The keycode is only
 * ever shown masked.
 */
static char *handle_show_trunks(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) noexcept
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"pjsip show vantora trunks";
        e->usage = "Usage: pjsip show vantora trunks\n"
                   "       Show each trunk of vantora.conf as last read: its provider, its\n"
                   "       keycode (masked), the outcome of its last fetch (or why there was\n"
                   "       none) and when it was, the objects the module holds for it and its\n"
                   "       numbers\n";
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    if (a->argc != 4) {
        return CLI_SHOWUSAGE;
    }
    try {
        trunk_summary_list summary = copy_trunk_summaries();
        std::vector<held_objects> objects = objects_of(summary);
        if (summary.trunks.empty()) {
            ast_cli(a->fd, "No Vantora trunks in %s\n", VANTORA_CONFIG_FILE);
        }
        for (size_t t = 0; t < summary.trunks.size(); ++t) {
            const trunk_summary &trunk = summary.trunks[t];
            std::string counts;
            for (size_t i = 0; object_types[i]; ++i) {
                counts += std::string(i ? ", " : "") + object_types[i] + " " +
                          (objects[t].served[i] ? std::to_string(objects[t].ids[i].size())
                                                : std::string("-"));
            }
            ast_cli(a->fd,
                    "%sTrunk: %s\n  Provider: %s\n  Keycode:  %s\n  Fetch:    %s\n"
                    "  When:     %s\n  Objects:  %s\n  DIDs:     %s\n",
                    t ? "\n" : "", trunk.name.c_str(),
                    trunk.provider.empty() ? "-" : trunk.provider.c_str(),
                    trunk.masked_keycode.empty() ? "-" : trunk.masked_keycode.c_str(),
                    trunk.outcome.c_str(), fetch_times(trunk).c_str(), counts.c_str(),
                    numbers_of(trunk).c_str());
            for (const std::string &note : trunk.notes) {
                ast_cli(a->fd, "  Note:     %s\n", note.c_str());
            }
            for (const std::string &note : shadow_notes(objects[t])) {
                ast_cli(a->fd, "  Note:     %s\n", note.c_str());
            }
        }
        if (!summary.trunks.empty()) {
            ast_cli(a->fd, "\nTrunks: %zu\n", summary.trunks.size());
        }
        std::string refreshing = refresh_status();
        if (!refreshing.empty()) {
            ast_cli(a->fd, "%s\n", refreshing.c_str());
        }
        show_incomplete(a->fd, summary);
    } catch (...) {
        ast_log(LOG_ERROR, "Unable to allocate memory for the trunk listing\n");
        return CLI_FAILURE;
    }
    return CLI_SUCCESS;
}

/*!
 * The \a state-th name of a trunk of vantora.conf that begins with \a word (letter case aside),
 * for completion. \return a new text (ast_free), or null.
 */
static char *complete_trunk_name(const char *word, int state) noexcept
{
    try {
        trunk_summary_list summary = copy_trunk_summaries();
        size_t length = strlen(word);
        int seen = 0;
        for (const trunk_summary &trunk : summary.trunks) {
            if (trunk.name.size() >= length &&
                case_blind_equal()(std::string_view(trunk.name).substr(0, length), word) &&
                seen++ == state) {
                return ast_strdup(trunk.name.c_str());
            }
        }
    } catch (...) {
    }
    return nullptr;
}

/*!
 * "pjsip show vantora trunk NAME": one trunk of vantora.conf in detail (NAME in any letter
 * case, completed from the trunks' names): where its section is, its provider and masked
 * keycode, its last fetch (outcome, time, attempts) and the document in use, every object the
 * module holds for it by id, and its numbers.
 */
static char *handle_show_trunk(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) noexcept
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"pjsip show vantora trunk";
        e->usage = "Usage: pjsip show vantora trunk <name>\n"
                   "       Show one trunk of vantora.conf in detail: its section, provider and\n"
                   "       keycode (masked), its last fetch with its outcome, time and\n"
                   "       attempts, the document in use, the objects the module holds for it\n"
                   "       by id, and its numbers\n";
        return nullptr;
    case CLI_GENERATE:
        return a->pos == 4 ? complete_trunk_name(a->word, a->n) : nullptr;
    }
    if (a->argc != 5) {
        return CLI_SHOWUSAGE;
    }
    try {
        trunk_summary_list summary = copy_trunk_summaries();
        const trunk_summary *found = find_summary(summary, a->argv[4]);
        if (!found) {
            ast_cli(a->fd, "No trunk '%s' in %s ('pjsip show vantora trunks' lists them)\n",
                    a->argv[4], VANTORA_CONFIG_FILE);
            show_incomplete(a->fd, summary);
            return CLI_SUCCESS;
        }
        trunk_summary trunk = *found;
        trunk_summary_list one;
        one.trunks.push_back(trunk);
        held_objects objects = objects_of(one)[0];
        ast_cli(a->fd,
                "Trunk:    %s\nSection:  %s\nProvider: %s\nKeycode:  %s\nFetch:    %s\n"
                "When:     %s\nAttempts: %s\nDocument: %s\nObjects:\n",
                trunk.name.c_str(), trunk.location.c_str(),
                trunk.provider.empty() ? "-" : trunk.provider.c_str(),
                trunk.masked_keycode.empty() ? "-" : trunk.masked_keycode.c_str(),
                trunk.outcome.c_str(), time_text(trunk.fetched_at).c_str(),
                trunk.fetched_at ? std::to_string(trunk.attempts).c_str() : "-",
                trunk.document_at ? ("fetched " + time_text(trunk.document_at)).c_str() : "none");
        for (size_t i = 0; object_types[i]; ++i) {
            std::string ids;
            for (const std::string &id : objects.ids[i]) {
                ids += (ids.empty() ? "" : ", ") + id;
            }
            ast_cli(a->fd, "  %-13s %s\n", object_types[i],
                    !objects.served[i] ? "- (not served yet)"
                    : ids.empty()      ? "none"
                                       : ids.c_str());
        }
        ast_cli(a->fd, "DIDs:     %s\n", numbers_of(trunk).c_str());
        for (const std::string &note : trunk.notes) {
            ast_cli(a->fd, "Note:     %s\n", note.c_str());
        }
        for (const std::string &note : shadow_notes(objects)) {
            ast_cli(a->fd, "Note:     %s\n", note.c_str());
        }
        show_incomplete(a->fd, summary);
    } catch (...) {
        ast_log(LOG_ERROR, "Unable to allocate memory for the trunk listing\n");
        return CLI_FAILURE;
    }
    return CLI_SUCCESS;
}

/*! The export commands, registered and unregistered together. */
static struct ast_cli_entry cli_commands[] = {
    AST_CLI_DEFINE(handle_export_primitives, "Export Vantora config primitives"),
    AST_CLI_DEFINE(handle_export_wizard, "Export Vantora config wizard primitives"),
};

/*! The administrator's listing, registered beside the export commands. */
static struct ast_cli_entry cli_trunk_commands[] = {
    AST_CLI_DEFINE(handle_show_trunks,
                   "Show the trunks of vantora.conf and what was built for them"),
    AST_CLI_DEFINE(handle_show_trunk, "Show one trunk of vantora.conf in detail"),
};

/* --- module lifecycle ------------------------------------------------------------------------ */
/*
 * With refresh_interval set in [general], every trunk is fetched again at that interval, as a
 * module reload fetches them, from a timer of the platform's scheduler, so that a provider's
 * rotated password or moved gateway takes effect without the administrator. The driver passes
 * then rebuild exactly the trunks whose documents changed. One refresh or reload runs at a time:
 * a refresh that falls due during a reload is skipped until the next interval, and a reload
 * waits for a running refresh. A refresh calls into res_pjsip's object store only, never into
 * the module loader, so that unloading (which holds the loader) can wait for it; unloading stops
 * the timer first.
 */

/*! The refresh timer and what the listing shows of it; guarded by refresh_lock. Nothing here
 * needs destroying at exit. */
static struct {
    struct ast_sched_context *sched; /*!< owned: the timer's context, while loaded */
    int id = -1;                     /*!< the timer's entry, or -1 */
    int interval = 0;                /*!< seconds; 0: no refresh */
    time_t next_at = 0;
    time_t last_at = 0;
    const char *last_outcome = ""; /*!< of the last refresh: "done", or why it did not run */
    bool stopping = false;         /*!< set under reload_lock at unload: no refresh starts */
} refresh;
static int refresh_trunks(const void *data) noexcept;

/*!
 * Sets the refresh to every \a interval seconds (0: none), the next one \a interval from now,
 * unless it runs at that interval already. Called with reload_lock held, after each pass of a load
 * or reload that read the file (a refresh takes up a new interval itself, see refresh_trunks).
 */
static void schedule_refresh(int interval) noexcept
{
    int replaced;
    struct ast_sched_context *sched; /* stays while reload_lock is held: see stop_refresh */
    {
        scoped_lock guard(&refresh_lock);
        if (!refresh.sched || refresh.stopping ||
            (interval == refresh.interval && refresh.id >= 0)) {
            return;
        }
        sched = refresh.sched;
        replaced = refresh.id;
        refresh.id = -1;
    }
    /* Waits for the timer's callback if it runs; that takes refresh_lock, so it is not held. */
    if (replaced >= 0) {
        ast_sched_del(sched, replaced);
    }
    scoped_lock guard(&refresh_lock);
    refresh.interval = interval;
    refresh.next_at = 0;
    if (interval <= 0) {
        return;
    }
    refresh.id = ast_sched_add_variable(refresh.sched, interval * 1000, refresh_trunks, nullptr, 1);
    if (refresh.id < 0) {
        ast_log(LOG_ERROR, "Unable to schedule the refresh of the Vantora trunks\n");
        return;
    }
    refresh.next_at = time(nullptr) + interval;
}

/*!
 * Notes what became of the refresh that fell due now; when \a interval is not negative, the
 * refresh runs at that interval from now on (0: no more). \return the milliseconds until the
 * next refresh, or 0 for none.
 */
static int note_refresh(const char *outcome, int interval = -1) noexcept
{
    scoped_lock guard(&refresh_lock);
    if (interval >= 0) {
        refresh.interval = interval;
    }
    refresh.last_at = time(nullptr);
    refresh.next_at = refresh.interval > 0 ? refresh.last_at + refresh.interval : 0;
    refresh.last_outcome = outcome; /* a literal */
    if (refresh.interval <= 0) {
        refresh.id = -1;
        return 0;
    }
    return refresh.interval * 1000;
}

/*!
 * The refresh timer: fetches every trunk again and has res_pjsip's object store reloaded, which
 * rebuilds the trunks whose documents changed. \return the milliseconds until it runs again, or
 * 0 for never.
 */
static int refresh_trunks(const void *data) noexcept
{
    (void)data;
    if (ast_mutex_trylock(&reload_lock) != 0) {
        ast_debug(1, "A module reload is running: the refresh of the Vantora trunks waits for the "
                     "next interval\n");
        return note_refresh("skipped: a module reload was running");
    }
    if (refresh.stopping) {
        ast_mutex_unlock(&reload_lock);
        return 0;
    }
    ast_verb(3, "Refreshing the Vantora trunks\n");
    general_settings general;
    bool read = load_config_objects(true, &general) == 0;
    if (read) {
        if (struct ast_sorcery *sorcery = ast_sip_get_sorcery()) {
            ast_sorcery_reload(sorcery);
        }
    } else {
        ast_log(LOG_ERROR, "The refresh of the Vantora trunks failed: every trunk stays as it "
                           "was\n");
    }
    /* Under reload_lock still, so that no reload reschedules the timer in between. */
    int again = read ? note_refresh("done", general.refresh_interval)
                     : note_refresh("failed: vantora.conf could not be read");
    ast_mutex_unlock(&reload_lock);
    return again;
}

/*! The refresh in words, for the listing; empty while there is none. */
static std::string refresh_status() noexcept
{
    try {
        scoped_lock guard(&refresh_lock);
        if (refresh.interval <= 0) {
            return std::string();
        }
        std::string text = "Refresh: every " + std::to_string(refresh.interval) + " s; last ";
        text += refresh.last_at
                    ? fetch_time_text(refresh.last_at) + " (" + refresh.last_outcome + ")"
                    : std::string("never");
        text += "; next ";
        text += refresh.next_at ? fetch_time_text(refresh.next_at) : std::string("not scheduled");
        return text;
    } catch (...) {
        return std::string();
    }
}

/*! Starts the refresh timer's context (the timer itself follows the file). \retval 0, -1. */
static int start_refresh() noexcept
{
    refresh.sched = ast_sched_context_create();
    if (!refresh.sched || ast_sched_start_thread(refresh.sched)) {
        ast_sched_context_destroy(refresh.sched);
        refresh.sched = nullptr;
        return -1;
    }
    return 0;
}

/*! Stops the refresh timer, waiting for a refresh that runs, before anything else goes. */
static void stop_refresh() noexcept
{
    {
        scoped_lock reload(&reload_lock);
        refresh.stopping = true;
    }
    struct ast_sched_context *sched;
    {
        scoped_lock guard(&refresh_lock);
        sched = refresh.sched;
        refresh.sched = nullptr;
        refresh.id = -1;
    }
    /* Waits for the callback, if it runs: it sees the module stopping and ends. */
    ast_sched_context_destroy(sched);
    scoped_lock guard(&refresh_lock);
    refresh.interval = 0;
    refresh.next_at = refresh.last_at = 0;
    refresh.last_outcome = "";
    refresh.stopping = false;
}

/*! What load_module has set up so far, so that unload_module undoes exactly that. */
static struct {
    bool registry_lock;
    bool turnstile;
    bool pass_lock;
    bool summary_lock;
    bool reload_locks;
    bool sms;
    bool global_observer;
    bool commands;
    bool refresh;
} started;

/*!
 * When res_pjsip's object store exists already, attaches to it at once, as instance_created would:
 * the wizard mapped onto each type it knows, then its types reloaded, so that the load driver
 * builds the trunks, and res_pjsip reloaded.
 */
static void attach_at_load() noexcept
{
    struct ast_sorcery *sorcery = ast_sip_get_sorcery();
    if (!sorcery || !attach_to("res_pjsip", sorcery)) {
        return;
    }
    for (const char *const *type = object_types; *type; ++type) {
        struct ast_sorcery_object_type *known = ast_sorcery_get_object_type(sorcery, *type);
        if (known) {
            ao2_ref(known, -1);
            map_wizard(sorcery, *type);
        }
    }
    ast_sorcery_reload(sorcery);
    ast_module_reload("res_pjsip.so");
}

/*!
 * Frees the registries and empties the module's lasting state (at unload, or when a load
 * declines; no observer runs then), so that nothing of it is left when the library closes.
 */
static void free_registries() noexcept
{
    for (struct object_type_wizard *entry : object_type_wizards.entries) {
        object_type_wizard_destroy(entry);
    }
    std::vector<struct object_type_wizard *>().swap(object_type_wizards.entries);
    clear_vantora_configs();
    std::vector<struct vantora_config *>().swap(vantora_configs);
    vantora_config_positions().swap(vantora_config_index);
    trunk_summaries = trunk_summary_list();
    trunk_fetch_map().swap(trunk_fetches);
}

static int unload_module() noexcept;

static enum ast_module_load_result load_module() noexcept
{
    started = {};
    try {
        object_type_wizards.entries.reserve(12);
        vantora_configs.reserve(12);
    } catch (...) {
        return AST_MODULE_LOAD_DECLINE;
    }
    started.registry_lock = ast_rwlock_init(&object_type_wizards.lock) == 0;
    started.turnstile =
        started.registry_lock && ast_mutex_init(&object_type_wizards.turnstile) == 0;
    started.pass_lock = started.turnstile && ast_mutex_init(&trunk_pass_lock) == 0;
    started.summary_lock = started.pass_lock && ast_mutex_init(&trunk_summary_lock) == 0;
    started.reload_locks = started.summary_lock && ast_mutex_init(&reload_lock) == 0 &&
                           ast_mutex_init(&refresh_lock) == 0;
    if (!started.reload_locks) {
        unload_module();
        return AST_MODULE_LOAD_DECLINE;
    }
    vantora_configs_generation = 0;
    general_settings general;
    if (load_config_objects(false, &general)) {
        unload_module();
        return AST_MODULE_LOAD_DECLINE;
    }
    started.sms = vantora_sms_load() == 0;
    if (!started.sms) {
        /* The trunks still come up; only their numbers cannot send. */
        ast_log(LOG_ERROR, "Unable to start SMS sending for Vantora trunks\n");
    }
    started.global_observer = ast_sorcery_global_observer_add(&global_observer) == 0;
    if (!started.global_observer) {
        ast_log(LOG_ERROR, "Unable to watch for res_pjsip's object store\n");
        unload_module();
        return AST_MODULE_LOAD_DECLINE;
    }
    started.commands =
        __ast_cli_register_multiple(cli_commands, ARRAY_LEN(cli_commands), AST_MODULE_SELF) == 0 &&
        __ast_cli_register_multiple(cli_trunk_commands, ARRAY_LEN(cli_trunk_commands),
                                    AST_MODULE_SELF) == 0;
    if (!started.commands) {
        ast_log(LOG_ERROR, "Unable to register the Vantora console commands\n");
        unload_module();
        return AST_MODULE_LOAD_DECLINE;
    }
    started.refresh = start_refresh() == 0;
    if (!started.refresh) {
        ast_log(LOG_ERROR, "Unable to start the refresh timer of the Vantora trunks\n");
    }
    {
        /* A refresh that falls due while the module loads waits for the next interval. */
        scoped_lock reload(&reload_lock);
        schedule_refresh(general.refresh_interval);
        attach_at_load();
    }
    return AST_MODULE_LOAD_SUCCESS;
}

static int reload_module() noexcept
{
    scoped_lock reload(&reload_lock);
    general_settings general;
    if (load_config_objects(true, &general)) {
        return 1;
    }
    schedule_refresh(general.refresh_interval);
    struct ast_sorcery *sorcery = ast_sip_get_sorcery();
    if (sorcery) {
        ast_sorcery_reload(sorcery);
        ast_module_reload("res_pjsip.so");
    }
    return 0;
}

/*! Undoes what load_module set up, also when it stopped half-way. */
static int unload_module() noexcept
{
    /* The timer first: no refresh may run once anything below is gone. */
    if (started.refresh) {
        stop_refresh();
    }
    if (started.sms) {
        vantora_sms_unload();
    }
    /* No message can be sent once the technology is unregistered, and the fetches ran on this
     * thread: the share goes now, with the connections it holds. */
    vantora::transfer_share_stop();
    /* No thread of the module may outlive it. */
    finish_keeping_documents();
    /* Unregistering commands that were never registered is harmless. */
    ast_cli_unregister_multiple(cli_commands, ARRAY_LEN(cli_commands));
    ast_cli_unregister_multiple(cli_trunk_commands, ARRAY_LEN(cli_trunk_commands));
    if (started.global_observer) {
        ast_sorcery_global_observer_remove(&global_observer);
    }
    /* No callback may reach this library once it is gone, and the wizards it inserted go with it,
     * with their objects (also at a forced unload, while attached). When res_pjsip's instance is
     * gone already, its mappings went with it and nothing of it is touched. */
    if (attached_sorcery) {
        ast_sorcery_instance_observer_remove(attached_sorcery, &observer);
        for (struct object_type_wizard *entry : object_type_wizards.entries) {
            if (entry->sorcery == attached_sorcery) {
                remove_wizard(entry->sorcery, entry->object_type);
            }
        }
        attached_sorcery = nullptr;
    }
    free_registries();
    if (started.reload_locks) {
        ast_mutex_destroy(&refresh_lock);
        ast_mutex_destroy(&reload_lock);
    }
    if (started.summary_lock) {
        ast_mutex_destroy(&trunk_summary_lock);
    }
    if (started.pass_lock) {
        ast_mutex_destroy(&trunk_pass_lock);
    }
    if (started.turnstile) {
        ast_mutex_destroy(&object_type_wizards.turnstile);
    }
    if (started.registry_lock) {
        ast_rwlock_destroy(&object_type_wizards.lock);
    }
    started = {};
    return 0;
}

AST_MODULE_INFO(ASTERISK_GPL_KEY, AST_MODFLAG_GLOBAL_SYMBOLS | AST_MODFLAG_LOAD_ORDER,
                "PJSIP Vantora Config Wizard", load_module, unload_module, reload_module,
                AST_MODPRI_REALTIME_DRIVER, AST_MODULE_SUPPORT_CORE);
