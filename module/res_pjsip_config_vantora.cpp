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
#include <cerrno>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <curl/curl.h>

extern "C" {
#include "asterisk/astobj2.h"
#include "asterisk/chanvars.h"
#include "asterisk/cli.h"
#include "asterisk/config.h"
#include "asterisk/conversions.h"
#include "asterisk/json.h"
#include "asterisk/lock.h"
#include "asterisk/logger.h"
#include "asterisk/module.h"
#include "asterisk/pbx.h"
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

namespace
{

/* --- ownership of platform references -------------------------------------------------------- */

/*! One owned platform reference of type T, released with Release. Move-only. */
template <typename T, void (*Release)(T *)>
class holder
{
  public:
    holder() noexcept = default;
    explicit holder(T *value) noexcept : value_(value) {}
    holder(const holder &) = delete;
    holder &operator=(const holder &) = delete;
    holder(holder &&other) noexcept : value_(other.release()) {}
    holder &operator=(holder &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~holder()
    {
        reset();
    }

    T *get() const noexcept
    {
        return value_;
    }
    /*! For calls that write the reference in place (growable strings, variable lists). */
    T **address() noexcept
    {
        return &value_;
    }
    T *release() noexcept
    {
        T *value = value_;
        value_ = nullptr;
        return value;
    }
    void reset(T *value = nullptr) noexcept
    {
        if (value_) {
            Release(value_);
        }
        value_ = value;
    }
    explicit operator bool() const noexcept
    {
        return value_ != nullptr;
    }

  private:
    T *value_ = nullptr;
};

void release_ao2(void *object)
{
    ao2_cleanup(object);
}
void release_container(ao2_container *container)
{
    ao2_cleanup(container);
}
void release_str(ast_str *text)
{
    ast_free(text);
}
void release_text(char *text)
{
    ast_free(text);
}
void release_curl(CURL *handle)
{
    curl_easy_cleanup(handle);
}
void release_var_list(varshead *list)
{
    ast_var_list_destroy(list);
}

using ao2_object = holder<void, release_ao2>;
using container_holder = holder<ao2_container, release_container>;
using variable_list = holder<ast_variable, ast_variables_destroy>;
using config_holder = holder<ast_config, ast_config_destroy>;
using json_holder = holder<ast_json, ast_json_unref>;
using str_holder = holder<ast_str, release_str>;
using text_holder = holder<char, release_text>;
using curl_holder = holder<CURL, release_curl>;
using substitution_list = holder<varshead, release_var_list>;

/*! Holds an ast_mutex_t for one scope. */
class mutex_guard
{
  public:
    explicit mutex_guard(ast_mutex_t *mutex) noexcept : mutex_(mutex)
    {
        ast_mutex_lock(mutex_);
    }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;
    ~mutex_guard()
    {
        ast_mutex_unlock(mutex_);
    }

  private:
    ast_mutex_t *mutex_;
};

} // namespace

/* --- constants ------------------------------------------------------------------------------- */

#define VANTORA_CONFIG_FILE "vantora.conf"
#define VANTORA_MODULE_NAME "res_pjsip_config_vantora"
#define VANTORA_USER_AGENT "asterisk-vantora-config/1.0"

/*! Selects the trunk sections of vantora.conf. */
static const char trunk_filter[] = "type=^vantora$";

/*! Provider identifiers; the index is what a trunk record stores. */
static const char *const provider_names[] = {"callharbor", "nx"};

/*! Provisioning base URLs, indexed like provider_names; the keycode follows directly. */
static const char *const provider_config_urls[] = {
    VANTORA_CALLHARBOR_PROVISIONING_URL,
    VANTORA_NX_PROVISIONING_URL,
};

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

/* --- the one mask ---------------------------------------------------------------------------- */

std::string vantora_mask_secret(const char *secret)
{
    /* "****" and at most 4 characters: short enough never to allocate. */
    size_t length = secret ? strlen(secret) : 0;
    std::string masked("****");
    if (length >= 12) {
        masked.append(secret + length - 4, 4);
    }
    return masked;
}

namespace
{

/*! \a value as it would stand between the quotes of a JSON string. */
std::string json_escaped(const std::string &value, bool escape_slash)
{
    std::string out;
    for (unsigned char c : value) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += escape_slash ? "\\/" : "/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escape[8];
                snprintf(escape, sizeof(escape), "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

/*!
 * \a text with every occurrence of each secret replaced by its mask. At each position the longest
 * secret that starts there wins, and replaced text is never scanned again.
 */
std::string mask_secrets_in(const char *text, std::vector<std::string> secrets)
{
    std::vector<std::string> needles;
    for (const std::string &secret : secrets) {
        if (secret.empty()) {
            continue;
        }
        needles.push_back(secret);
        for (bool escape_slash : {false, true}) {
            std::string escaped = json_escaped(secret, escape_slash);
            if (escaped != secret) {
                needles.push_back(escaped);
            }
        }
    }
    std::string out;
    size_t length = strlen(text);
    out.reserve(length);
    for (size_t i = 0; i < length;) {
        const std::string *longest = nullptr;
        for (const std::string &needle : needles) {
            if (needle.size() <= length - i && (!longest || needle.size() > longest->size()) &&
                memcmp(text + i, needle.data(), needle.size()) == 0) {
                longest = &needle;
            }
        }
        if (longest) {
            out += vantora_mask_secret(longest->c_str());
            i += longest->size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

/*! \a text with the keycode masked wherever it occurs (for texts that may echo a request). */
std::string mask_keycode_in(const char *text, const char *keycode) noexcept
{
    try {
        return mask_secrets_in(text ? text : "", {keycode ? keycode : ""});
    } catch (...) {
        return std::string();
    }
}

bool is_credential_member(const char *key)
{
    std::string lower(key ? key : "");
    for (char &c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower.find("password") != std::string::npos ||
           lower.find("secret") != std::string::npos || lower.find("token") != std::string::npos;
}

/*! Gathers the string values under credential members, and every value equal to the keycode. */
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
    default:
        break;
    }
}

/*! Past the JSON whitespace at \a p. */
const char *skip_json_space(const char *p) noexcept
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') {
        ++p;
    }
    return p;
}

/*! The closing quote of the JSON string whose text starts at \a p, or the end of the text. */
const char *json_string_end(const char *p) noexcept
{
    while (*p && *p != '"') {
        if (*p == '\\' && p[1]) {
            ++p;
        }
        ++p;
    }
    return p;
}

/*!
 * Gathers, from the text alone, the string that follows each member name naming a credential,
 * as it stands in the text (escapes kept). The text need not parse: the colon may be missing,
 * and a string that the end of the text cuts off is taken up to that end. For answers that
 * cannot be parsed, or whose parse ran out of memory.
 */
void scan_credential_values(const char *text, std::vector<std::string> &values)
{
    const char *p = text;
    while ((p = strchr(p, '"'))) {
        const char *start = ++p;
        p = json_string_end(p);
        bool credential = is_credential_member(std::string(start, p).c_str());
        if (*p) {
            ++p;
        }
        if (!credential) {
            continue;
        }
        const char *value = skip_json_space(p);
        if (*value == ':') {
            value = skip_json_space(value + 1);
        }
        if (*value != '"') {
            continue;
        }
        start = value + 1;
        p = json_string_end(start);
        if (p != start) {
            values.emplace_back(start, p);
        }
        if (*p) {
            ++p;
        }
    }
}

/* Shorter runs shared with a credential are taken as coincidence. */
constexpr size_t secret_fragment_length = 6;

/*!
 * \a text with every run of at least secret_fragment_length characters that occurs inside one of
 * \a secrets masked, for short texts such as a parser's error text, which quotes a token of the
 * answer cut anywhere.
 */
std::string mask_secret_fragments(std::string text, const std::vector<std::string> &secrets)
{
    for (const std::string &secret : secrets) {
        if (secret.size() < secret_fragment_length) {
            continue;
        }
        const std::string mask = vantora_mask_secret(secret.c_str());
        for (size_t at = 0; at + secret_fragment_length <= text.size();) {
            size_t length = 0;
            while (at + length < text.size() &&
                   secret.find(text.c_str() + at, 0, length + 1) != std::string::npos) {
                ++length;
            }
            if (length >= secret_fragment_length) {
                text.replace(at, length, mask);
                at += mask.size();
            } else {
                ++at;
            }
        }
    }
    return text;
}

/*!
 * The debug copy of a provisioning answer: the keycode and every credential of the document
 * masked wherever they occur in the text, whether or not the text parses. When the masking parse
 * fails, the credentials are found in the text itself.
 */
std::string mask_document_text(const ast_str *text, const char *keycode) noexcept
{
    try {
        std::vector<std::string> secrets{keycode};
        ast_json_error error;
        json_holder document(ast_json_load_str(text, &error));
        if (document) {
            collect_secret_values(document.get(), false, keycode, secrets);
        } else {
            scan_credential_values(ast_str_buffer(text), secrets);
        }
        return mask_secrets_in(ast_str_buffer(text), std::move(secrets));
    } catch (...) {
        return "(not shown)";
    }
}

/*!
 * The parser's error text for the answer \a text, fit for the log: it quotes the token where the
 * parse stopped, which may be a credential or its beginning. The keycode and every credential
 * the text shows are masked, and so is any run of a credential's characters long enough to
 * tell (empty when that cannot be allocated).
 */
std::string mask_parse_error(const char *error_text, const ast_str *text,
                             const char *keycode) noexcept
{
    try {
        std::vector<std::string> credentials;
        scan_credential_values(ast_str_buffer(text), credentials);
        std::vector<std::string> secrets(credentials);
        secrets.emplace_back(keycode ? keycode : "");
        return mask_secret_fragments(mask_secrets_in(error_text ? error_text : "", secrets),
                                     credentials);
    } catch (...) {
        return std::string();
    }
}

} // namespace

/* --- trunk records --------------------------------------------------------------------------- */

/*! The trunk records, owned here. Names are unique; order carries no meaning. */
static std::vector<struct vantora_config *> vantora_configs;
/*! Position of each record in vantora_configs, by name (the key points into the record). */
static std::unordered_map<std::string_view, size_t> vantora_config_index;
/*! Counts the trunk-definitions passes that completed; a driver pass notes the one it saw. */
static unsigned long vantora_configs_generation;
/*!
 * Serialises the trunk-definitions pass and the load-driver passes, which read and replace the
 * records and the kept configurations.
 */
static ast_mutex_t trunk_pass_lock;

/*! The identifier of provider \a index, or null. */
static const char *provider_name(uint32_t index) noexcept
{
    return index < ARRAY_LEN(provider_names) ? provider_names[index] : nullptr;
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

/*! The record of trunk \a name, or null. Borrowed from vantora_configs. */
static struct vantora_config *find_vantora_config(const char *name) noexcept
{
    auto found = vantora_config_index.find(std::string_view(name));
    return found == vantora_config_index.end() ? nullptr : vantora_configs[found->second];
}

/*!
 * Stores \a config, replacing the record of the same name (the last record moves into its
 * slot). Takes ownership of \a config in every case. \retval 0 stored, -1 not (it is destroyed).
 */
static int store_vantora_config(struct vantora_config *config) noexcept
{
    auto found = vantora_config_index.find(std::string_view(config->name));
    if (found != vantora_config_index.end()) {
        size_t slot = found->second;
        vantora_config_index.erase(found);
        vantora_config_dtor(vantora_configs[slot]);
        vantora_configs[slot] = vantora_configs.back();
        vantora_configs.pop_back();
        if (slot < vantora_configs.size()) {
            vantora_config_index[std::string_view(vantora_configs[slot]->name)] = slot;
        }
    }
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

/*! Destroys every record and empties vantora_configs (the array itself stays). */
static void clear_vantora_configs() noexcept
{
    vantora_config_index.clear();
    for (struct vantora_config *config : vantora_configs) {
        vantora_config_dtor(config);
    }
    vantora_configs.clear();
}

/* --- provisioning fetch ---------------------------------------------------------------------- */

/*! libcurl write callback: appends what arrived to the response text (\a data is its handle). */
static size_t config_write_callback(char *ptr, size_t size, size_t nmemb, void *data) noexcept
{
    size_t received = size * nmemb;
    ast_str_append_substr(static_cast<struct ast_str **>(data), 0, ptr, received);
    return received;
}

/*!
 * Parses the provisioning answer \a text into a new trunk record holding the document.
 * \return a new record owned by the caller (the fetch settings not yet set), or null.
 */
static struct vantora_config *parse_json_str(uint32_t provider, const char *keycode,
                                             const char *name, struct ast_str *text) noexcept
{
    auto *config = static_cast<struct vantora_config *>(
        ast_malloc(sizeof(struct vantora_config) + strlen(name) + 1));
    if (!config) {
        return nullptr;
    }
    struct ast_json_error error;
    struct ast_json *document = ast_json_load_str(text, &error);
    if (!document) {
        ast_free(config);
        ast_log(LOG_ERROR, "Error '%s' at position %d\n",
                mask_parse_error(error.text, text, keycode).c_str(), error.position);
        return nullptr;
    }
    config->provider = provider;
    ast_copy_string(config->keycode, keycode, sizeof(config->keycode));
    strcpy(config->name, name);
    config->document = document; /* the record owns the parse's reference now */
    ast_debug(1, "Processed Vantora config for '%s' from servers\n", name);
    return config;
}

/*! Sleeps until \a wait_ms have passed since \a start (nothing for 0 or less). */
static void wait_from(struct timeval start, int wait_ms) noexcept
{
    int remaining;
    while ((remaining = ast_remaining_ms(start, wait_ms)) > 0) {
        usleep(static_cast<useconds_t>(remaining > 1000 ? 1000 : remaining) * 1000);
    }
}

/*!
 * Fetches trunk \a name's provisioning document from its provider, with a time limit per
 * attempt and up to \a config_retries further attempts.
 * \return a new record owned by the caller (vantora_config_dtor), or null (already logged,
 * except for a refused keycode).
 */
static struct vantora_config *get_vantora_config(uint32_t provider, const char *keycode,
                                                 const char *name, int64_t config_timeout_ms,
                                                 int32_t config_retries,
                                                 int32_t config_retry_wait_ms) noexcept
{
    ast_debug(2, " %s: get_vantora_config", name);
    if (ast_strlen_zero(keycode) || strlen(keycode) > VANTORA_KEYCODE_MAX) {
        return nullptr;
    }
    ast_log(LOG_NOTICE, "%s: Retrieving Vantora config\n", name);

    str_holder response(ast_str_create(4096));
    if (!response) {
        log_error_pair(2, "Unable to allocate memory for Vantora config '%s'\n", name);
        return nullptr;
    }
    const char *base = provider_config_urls[provider];
    size_t url_size = strlen(base) + strlen(keycode) + 1;
    text_holder url(static_cast<char *>(ast_malloc(url_size)));
    text_holder logged_url;
    if (!url || ast_asprintf(logged_url.address(), "%s%s", base,
                             vantora_mask_secret(keycode).c_str()) < 0) {
        log_error_pair(2, "Unable to allocate memory for Vantora config '%s'\n", name);
        return nullptr;
    }
    snprintf(url.get(), url_size, "%s%s", base, keycode);

    curl_holder curl(curl_easy_init());
    if (!curl) {
        log_error_pair(2, "Unable to initialize curl library\n");
        return nullptr;
    }
    char error_text[CURL_ERROR_SIZE + 1];
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(config_timeout_ms));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, config_write_callback);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, VANTORA_USER_AGENT);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, response.address());
    error_text[0] = '\0';
    error_text[CURL_ERROR_SIZE] = '\0';
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);

    /* Every attempt starts with an empty response, so a broken answer never reaches the parse. */
    CURLcode result = curl_easy_perform(curl.get());
    if (result != CURLE_OK && config_retries > 0) {
        for (int32_t retries_left = config_retries; retries_left > 0; --retries_left) {
            ast_log(LOG_WARNING,
                    "%s: Failed to retrieve config:  %s ('%s') Retrying in %dms.  %d retries "
                    "left\n",
                    name, mask_keycode_in(error_text, keycode).c_str(), logged_url.get(),
                    config_retry_wait_ms, retries_left);
            wait_from(ast_tvnow(), config_retry_wait_ms);
            ast_str_reset(response.get());
            result = curl_easy_perform(curl.get());
            if (result == CURLE_OK) {
                break;
            }
        }
    }
    curl.reset();

    if (result != CURLE_OK) {
        log_error_pair(2, "%s: Failed to retrieve config: %s ('%s') No retries left\n", name,
                       mask_keycode_in(error_text, keycode).c_str(), logged_url.get());
        return nullptr;
    }
    ast_log(LOG_NOTICE, "%s: Received Vantora config\n", name);
    ast_str_trim_blanks(response.get());
    if (DEBUG_ATLEAST(2)) {
        ast_debug(2, " %s: Received Vantora config: %s\n", name,
                  mask_document_text(response.get(), keycode).c_str());
    }

    struct vantora_config *config = parse_json_str(provider, keycode, name, response.get());
    if (!config) {
        return nullptr;
    }
    config->config_timeout_ms = config_timeout_ms;
    config->config_retries = config_retries;
    config->config_retry_wait_ms = config_retry_wait_ms;
    response.reset();
    ast_debug(2, " %s: Config retrieved\n", name);
    return config;
}

/* --- provisioning document and wizard variables ---------------------------------------------- */

/*! The node that dotted \a path names below \a node, or null. Borrowed from the document. */
static struct ast_json *json_get_path(struct ast_json *node, const char *path) noexcept
{
    /* The paths are short constants: split a copy on the stack, on the heap only when long. */
    char local[128];
    text_holder heap;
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
 * The "name=value" texts of the string array at \a path as variables.
 * \return a new list owned by the caller, or null (logged).
 */
static struct ast_variable *json_get_variable_list(struct ast_json *document,
                                                   const char *path) noexcept
{
    struct ast_json *array = json_get_array(document, path);
    if (!array) {
        return nullptr;
    }
    size_t count = ast_json_array_size(array);
    variable_list list;
    for (size_t i = 0; i < count; ++i) {
        struct ast_json *element = ast_json_array_get(array, i);
        if (ast_json_typeof(element) != AST_JSON_STRING) {
            ast_log(LOG_ERROR,
                    "Unable to retrieve '%s' from Vantora config.  Not a string array.\n", path);
            return nullptr;
        }
        text_holder copy(ast_strdup(ast_json_string_get(element)));
        if (!copy) {
            continue;
        }
        char *equals = strchr(copy.get(), '=');
        if (!equals) {
            ast_log(LOG_ERROR,
                    "Unable to retrieve '%s' from Vantora config.  Not a name-value pair.\n", path);
            return nullptr;
        }
        *equals = '\0';
        variable_list_append(list.address(), copy.get(), equals + 1);
    }
    return list.release();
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

/*! The endpoint's codec list for the trunk. \return a new text (ast_free), or null. */
static char *json_get_codecs(const struct vantora_config *config) noexcept
{
    static const char path[] = "codecs.codec";
    if (config->provider == 1) {
        return ast_strdup("!all,ulaw,g722");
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
    str_holder allow(ast_str_create(64));
    if (!allow || ast_str_set(allow.address(), 0, "!all") < 0) {
        return nullptr;
    }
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
            ast_log(LOG_WARNING, "Found unsupported codec '%s' in Vantora config\n", codec);
            continue;
        }
        if (ast_str_append(allow.address(), 0, ",%s", wizard_name) < 0) {
            return nullptr;
        }
    }
    return ast_strdup(ast_str_buffer(allow.get()));
}

/*! Removes every variable named \a name from \a section. */
static void delete_all(struct ast_category *section, const char *name) noexcept
{
    ast_variable_delete(section, name, "", "");
}

/*!
 * Appends to \a list the variable \a name whose value is the string at \a path of the document.
 * \retval 0, -1 (logged) when the document lacks it or the variable cannot be made.
 */
static int append_document_string(struct ast_variable **list, struct ast_json *node,
                                  const char *name, const char *path,
                                  const char *full_path) noexcept
{
    const char *value = json_get_string(node, path);
    if (!value) {
        ast_log(LOG_ERROR, "Unable to retrieve '%s' from Vantora config\n", full_path);
        return -1;
    }
    return variable_list_append(list, name, value);
}

/*!
 * Adds the wizard variables derived from the trunk's document to \a section (in memory).
 * \retval 0 on success, -1 on failure (nothing added; removals already made stay).
 */
static int create_vars(const struct vantora_config *config, struct ast_category *section) noexcept
{
    const char *name = ast_category_get_name(section);
    struct ast_json *document = config->document;
    bool nx = config->provider == 1;

    const char *status = json_get_string(document, "query_status");
    if (!status || strcmp(status, "SUCCESS") != 0) {
        ast_log(LOG_ERROR,
                "Could not retreive configuration for Vantora object '%s' using keycode '%s': "
                "%s\n",
                name, vantora_mask_secret(config->keycode).c_str(),
                mask_keycode_in(S_OR(status, "Possible invalid keycode"), config->keycode).c_str());
        return -1;
    }

    variable_list list;
    struct ast_variable **vars = list.address();
    static const struct {
        const char *name;
        const char *value;
    } fixed_switches[] = {
        {"sends_auth", "yes"},
        {"accepts_auth", "no"},
        {"sends_registrations", "yes"},
        {"accepts_registrations", "no"},
        {"sends_line_with_registrations", "no"},
    };
    for (const auto &fixed : fixed_switches) {
        delete_all(section, fixed.name);
        if (variable_list_append(vars, fixed.name, fixed.value)) {
            return -1;
        }
    }

    if (!nx) {
        variable_list peer_settings(
            json_get_variable_list(document, "asterisk_settings.peer.settings"));
        if (!peer_settings) {
            ast_log(LOG_ERROR,
                    "Vantora server config for object '%s' doesn't have 'peer_settings'\n", name);
            return -1;
        }
    }

    static const struct {
        const char *name;
        const char *value;
    } defaults[] = {
        {"aor/qualify_frequency", "60"},
        {"endpoint/send_rpid", "yes"},
        {"endpoint/trust_id_inbound", "yes"},
    };
    for (const auto &fallback : defaults) {
        if (!ast_variable_find(section, fallback.name) &&
            variable_list_append(vars, fallback.name, fallback.value)) {
            return -1;
        }
    }

    text_holder codecs(json_get_codecs(config));
    if (!codecs) {
        ast_log(LOG_ERROR, "Vantora server config for object '%s' doesn't have 'codecs'\n", name);
        return -1;
    }
    if (!ast_variable_find(section, "endpoint/allow") &&
        variable_list_append(vars, "endpoint/allow", codecs.get())) {
        return -1;
    }

    delete_all(section, "endpoint/dtmf_mode");
    if (variable_list_append(vars, "endpoint/dtmf_mode", "rfc4733")) {
        return -1;
    }
    delete_all(section, "outbound_auth/username");
    if (append_document_string(vars, document, "outbound_auth/username", "sip_info.sip_username",
                               "sip_info.sip_username")) {
        return -1;
    }
    delete_all(section, "outbound_auth/password");
    if (append_document_string(vars, document, "outbound_auth/password", "sip_info.sip_password",
                               "sip_info.sip_password")) {
        return -1;
    }
    if (variable_list_append(vars, "outbound_auth/@keycode", config->keycode)) {
        return -1;
    }
    delete_all(section, "remote_hosts");
    if (append_document_string(vars, document, "remote_hosts", "gateways.1", "gateways.1") ||
        append_document_string(vars, document, "remote_hosts", "gateways.2", "gateways.2")) {
        return -1;
    }

    if (nx) {
        const char *hostname =
            json_get_string(ast_json_object_get(document, "sip_info"), "sip_hostname");
        if (!hostname) {
            ast_log(LOG_ERROR, "Unable to retrieve '%s' from Vantora config\n",
                    "sip_info.sip_hostname");
            return -1;
        }
        text_holder pattern;
        if (ast_asprintf(pattern.address(), "sip:${USERNAME}@%s", hostname) < 0) {
            ast_log(LOG_ERROR, "Could not allocate memory for client_uri_pattern for object '%s'\n",
                    name);
            return -1;
        }
        if (variable_list_append(vars, "client_uri_pattern", pattern.get())) {
            return -1;
        }
        delete_all(section, "endpoint/send_pai");
        if (variable_list_append(vars, "endpoint/send_pai", "yes")) {
            return -1;
        }
        for (const char *gateway : {"gateways.3", "gateways.4", "gateways.5", "gateways.6"}) {
            if (append_document_string(vars, document, "remote_hosts", gateway, gateway)) {
                return -1;
            }
        }
    }

    delete_all(section, "registration/line");
    if (variable_list_append(vars, "registration/line", "yes")) {
        return -1;
    }
    delete_all(section, "registration/endpoint");
    if (variable_list_append(vars, "registration/endpoint", name)) {
        return -1;
    }

    ast_variable_append(section, list.release()); /* the section owns the variables now */
    return 0;
}

/* --- trunk definitions file ------------------------------------------------------------------ */

/*!
 * Reads one number key of a trunk section into \a result; an absent or empty key keeps the
 * default. \retval 0, -1 (logged) when the value is not a number of that kind.
 */
template <typename Number, int (*Convert)(const char *, Number *)>
static int read_number_key(struct ast_category *section, const char *key, Number *result) noexcept
{
    const char *value = ast_variable_find(section, key);
    if (ast_strlen_zero(value)) {
        return 0;
    }
    Number parsed;
    if (Convert(value, &parsed)) {
        log_error_pair(1, "Invalid value '%s' for '%s' in Vantora config '[%s]'\n", value, key,
                       ast_category_get_name(section));
        return -1;
    }
    *result = parsed;
    return 0;
}

/*! What became of one trunk section in a trunk-definitions pass. */
enum class trunk_outcome {
    fetched,
    missing_keycode,
    missing_provider,
    invalid_timeout,
    invalid_retries,
    invalid_retry_wait,
    unknown_provider,
    fetch_failed,
    document_refused,
    not_stored,
};

/*! Checks one trunk section, fetches its document and stores its record. */
static enum trunk_outcome load_config_object(struct ast_category *section) noexcept
{
    const char *name = ast_category_get_name(section);
    const char *keycode = ast_variable_find(section, "keycode");
    const char *provider = ast_variable_find(section, "provider");
    int32_t config_retries = 3;
    long config_timeout_ms = 10000;
    int32_t config_retry_wait_ms = 1000;

    ast_debug(1, " load_config_object '%s'\n", S_OR(name, "unknown"));
    if (!keycode) {
        log_error_pair(1, "Vantora object '%s' doesn't have a 'keycode'\n", name);
        return trunk_outcome::missing_keycode;
    }
    if (!provider) {
        log_error_pair(1, "Vantora object '%s' doesn't have a 'provider'\n", name);
        return trunk_outcome::missing_provider;
    }
    if (read_number_key<long, ast_str_to_long>(section, "config_timeout_ms", &config_timeout_ms)) {
        return trunk_outcome::invalid_timeout;
    }
    if (read_number_key<int, ast_str_to_int>(section, "config_retries", &config_retries)) {
        return trunk_outcome::invalid_retries;
    }
    if (read_number_key<int, ast_str_to_int>(section, "config_retry_wait_ms",
                                             &config_retry_wait_ms)) {
        return trunk_outcome::invalid_retry_wait;
    }
    uint32_t provider_index = 0;
    while (provider_name(provider_index) && strcmp(provider, provider_name(provider_index)) != 0) {
        ++provider_index;
    }
    if (!provider_name(provider_index)) {
        log_error_pair(1, "Vantora object '%s' has an unknown provider '%s'\n", name, provider);
        return trunk_outcome::unknown_provider;
    }

    struct vantora_config *config = get_vantora_config(
        provider_index, keycode, name, config_timeout_ms, config_retries, config_retry_wait_ms);
    if (!config) {
        log_error_pair(1,
                       "Could not retreive configuration for Vantora object '%s' using keycode "
                       "'%s'\n",
                       name, vantora_mask_secret(keycode).c_str());
        return trunk_outcome::fetch_failed;
    }
    if (create_vars(config, section)) {
        log_error_pair(1, "Vantora config for '%s' failed\n", name);
        vantora_config_dtor(config);
        return trunk_outcome::document_refused;
    }
    if (store_vantora_config(config)) {
        log_error_pair(1, "Vantora config for '%s' failed\n", name);
        return trunk_outcome::not_stored;
    }
    ast_debug(1, " Vantora config for '%s' loaded\n", name);
    return trunk_outcome::fetched;
}

/* --- trunk summary --------------------------------------------------------------------------- */

namespace
{

/*!
 * What the last trunk-definitions pass made of one trunk section, for the administrator's
 * listing. It holds no secret in the clear: the keycode is kept masked only.
 */
struct trunk_summary {
    std::string name;
    std::string provider;       /*!< as written in the section; empty when missing */
    std::string masked_keycode; /*!< vantora_mask_secret of the keycode; empty when missing */
    std::string outcome;        /*!< "fetched", or why the pass kept no new record */
};

/*! The sections of the last completed pass, in file order. */
struct trunk_summary_list {
    std::vector<trunk_summary> trunks;
    bool complete = true; /*!< false when memory ran out while the pass noted its sections */
};

} // namespace

/*!
 * Written at the end of each trunk-definitions pass, read by the listing command. The trunk
 * records themselves have no lock and a reload replaces them, so the command reads this
 * summary, which has a lock of its own.
 */
static trunk_summary_list trunk_summaries;
static ast_mutex_t trunk_summary_lock;

/*! The listing's text for \a outcome of a section whose provider reads \a provider. */
static std::string trunk_outcome_text(enum trunk_outcome outcome, const char *provider)
{
    switch (outcome) {
    case trunk_outcome::fetched:
        return "fetched";
    case trunk_outcome::missing_keycode:
        return "missing keycode";
    case trunk_outcome::missing_provider:
        return "missing provider";
    case trunk_outcome::invalid_timeout:
        return "invalid config_timeout_ms";
    case trunk_outcome::invalid_retries:
        return "invalid config_retries";
    case trunk_outcome::invalid_retry_wait:
        return "invalid config_retry_wait_ms";
    case trunk_outcome::unknown_provider:
        return std::string("unknown provider '") + S_OR(provider, "") + "'";
    case trunk_outcome::fetch_failed:
        return "fetch failed";
    case trunk_outcome::document_refused:
        return "document refused";
    case trunk_outcome::not_stored:
        return "not stored";
    }
    return "unknown";
}

/*!
 * Notes \a section's \a outcome in \a list (under the pass's lock, so the records may be read).
 * A trunk that has a record from an earlier pass keeps being built from it, which the outcome
 * says. \retval false when memory ran out.
 */
static bool note_trunk(std::vector<trunk_summary> &list, struct ast_category *section,
                       enum trunk_outcome outcome) noexcept
{
    try {
        const char *name = S_OR(ast_category_get_name(section), "");
        const char *provider = ast_variable_find(section, "provider");
        const char *keycode = ast_variable_find(section, "keycode");
        trunk_summary trunk;
        trunk.name = name;
        trunk.provider = S_OR(provider, "");
        trunk.masked_keycode = keycode ? vantora_mask_secret(keycode) : std::string();
        trunk.outcome = trunk_outcome_text(outcome, provider);
        if (outcome != trunk_outcome::fetched && find_vantora_config(name)) {
            trunk.outcome += " (earlier document kept)";
        }
        list.push_back(std::move(trunk));
        return true;
    } catch (...) {
        return false;
    }
}

/*! Replaces the summary with the one of the pass that just completed. */
static void publish_trunk_summaries(trunk_summary_list &pass) noexcept
{
    {
        mutex_guard guard(&trunk_summary_lock);
        std::swap(trunk_summaries.trunks, pass.trunks);
        std::swap(trunk_summaries.complete, pass.complete);
    }
    /* The previous summary is freed by the caller's list, outside the lock. */
}

/*! A copy of the summary of the last completed pass. */
static trunk_summary_list copy_trunk_summaries()
{
    mutex_guard guard(&trunk_summary_lock);
    return trunk_summaries;
}

/*!
 * Reads vantora.conf in full and fetches every trunk again.
 * \retval 0 when the file was read, -1 when it is missing or cannot be parsed.
 */
static int load_config_objects() noexcept
{
    ast_debug(1, " load_config_objects.  reloaded: %d\n", 0);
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
    config_holder config(loaded);
    trunk_summary_list summary;
    {
        mutex_guard pass(&trunk_pass_lock);
        struct ast_category *section = nullptr;
        while ((section =
                    ast_category_browse_filtered(config.get(), nullptr, section, trunk_filter))) {
            enum trunk_outcome outcome = load_config_object(section);
            if (summary.complete && !note_trunk(summary.trunks, section, outcome)) {
                summary.complete = false;
            }
        }
        ++vantora_configs_generation;
    }
    publish_trunk_summaries(summary);
    config.reset();
    ast_debug(1, " Config file '%s' was processed\n", VANTORA_CONFIG_FILE);
    return 0;
}

/* --- wizard registry ------------------------------------------------------------------------- */

/*! What the load driver remembers of one trunk section of a kept configuration. */
struct kept_section {
    /*! The section as read from the file, every name and value followed by a NUL. */
    std::string raw;
    /*! Its objects were built whole (or it was unchanged since a pass that built them). */
    bool built = false;
    /*!
     * The trunk record it was completed from (valid while the records stay the same), or null
     * when the section had no record and was not completed.
     */
    const struct vantora_config *record = nullptr;
};

/*! What a completed pass of one object type leaves for the next one. */
struct pass_memory {
    /*! One element per trunk section of the kept configuration, in the same order. */
    std::vector<kept_section> sections;
    /*! Trunks that left the file whose objects could not be deleted yet. */
    std::vector<std::string> pending_removals;
};

/*! One mapping of the memory wizard behind an object type of res_pjsip's instance. */
struct object_type_wizard {
    struct ast_sorcery *sorcery;       /*!< not owned: the instance of the mapping */
    struct ast_sorcery_wizard *wizard; /*!< not owned: called directly for every object */
    void *wizard_data;                 /*!< not owned: the data argument of those calls */
    /*!
     * Owned: vantora.conf as the last completed load pass of this type left it. Replaced and
     * edited only under the registry's write lock, so readers holding the read lock see one
     * stable configuration.
     */
    struct ast_config *last_loaded_config;
    /*! The trunk-record generation the last completed pass of this type saw. */
    unsigned long records_generation;
    /*! Owned, or null (nothing known): used by the load passes only, which run one at a time. */
    struct pass_memory *memory;
    char object_type[0];
};

/*! The recorded mappings and the read-write lock that guards them and their kept files. */
struct object_type_wizard_registry {
    /*! Every recorded mapping, in the order of insertion; look-ups take the first of a type. */
    std::vector<struct object_type_wizard *> entries;
    ast_rwlock_t lock;
};

static struct object_type_wizard_registry object_type_wizards;

namespace
{

/*! Holds the registry's read lock for one scope. */
class registry_read_guard
{
  public:
    registry_read_guard() noexcept
    {
        ast_rwlock_rdlock(&object_type_wizards.lock);
    }
    registry_read_guard(const registry_read_guard &) = delete;
    registry_read_guard &operator=(const registry_read_guard &) = delete;
    ~registry_read_guard()
    {
        ast_rwlock_unlock(&object_type_wizards.lock);
    }
};

/*! Holds the registry's write lock for one scope. */
class registry_write_guard
{
  public:
    registry_write_guard() noexcept
    {
        ast_rwlock_wrlock(&object_type_wizards.lock);
    }
    registry_write_guard(const registry_write_guard &) = delete;
    registry_write_guard &operator=(const registry_write_guard &) = delete;
    ~registry_write_guard()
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
    registry_read_guard registry;
    return find_wizard_locked(object_type);
}

static void object_type_wizard_destroy(struct object_type_wizard *entry) noexcept
{
    ast_config_destroy(entry->last_loaded_config);
    delete entry->memory;
    ast_free(entry);
}

/*! Inserts the memory wizard behind \a object_type and records the mapping. */
static void map_wizard(struct ast_sorcery *sorcery, const char *object_type) noexcept
{
    if (!is_module_object_type(object_type)) {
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
    auto *entry = static_cast<struct object_type_wizard *>(
        ast_malloc(sizeof(struct object_type_wizard) + strlen(object_type) + 1));
    if (!entry) {
        return;
    }
    entry->sorcery = sorcery;
    entry->wizard = wizard;
    entry->wizard_data = wizard_data;
    entry->last_loaded_config = nullptr;
    entry->records_generation = 0;
    entry->memory = nullptr;
    strcpy(entry->object_type, object_type);

    registry_write_guard registry;
    try {
        object_type_wizards.entries.push_back(entry);
    } catch (...) {
        ast_free(entry);
        return;
    }
    ast_debug(1, "Wizard mapped for object_type '%s'\n", object_type);
}

/*! Drops the mappings recorded for \a sorcery, with their kept configurations. */
static void forget_wizards_of(const struct ast_sorcery *sorcery) noexcept
{
    registry_write_guard registry;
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
        text_holder copy(ast_strdup(value));
        if (!copy) {
            return -1;
        }
        char *rest = copy.get();
        char *piece;
        while ((piece = ast_strsep(&rest, ',', AST_STRSEP_TRIM))) {
            if (*piece == '\0') {
                continue;
            }
            text_holder host(ast_strdup(piece));
            if (!host) {
                return -1;
            }
            try {
                list_.push_back(host.get());
            } catch (...) {
                return -1;
            }
            host.release(); /* the list owns the copy now */
        }
        return 0;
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
    variable_list result;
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

/*!
 * A new object of \a type with \a id and the variables of \a list applied.
 * \return a new reference owned by the caller, or null (logged).
 */
static void *create_object(const struct ast_sorcery *sorcery, const char *id, const char *type,
                           struct ast_variable *list) noexcept
{
    ao2_object object(ast_sorcery_alloc(sorcery, type, id));
    if (!object) {
        ast_log(LOG_ERROR, "Unable to allocate an object of type '%s' with id '%s'.\n", type, id);
        return nullptr;
    }
    if (ast_sorcery_objectset_apply(sorcery, object.get(), list)) {
        ast_log(LOG_ERROR,
                "Unable to apply object type '%s' with id '%s'.  Check preceeding errors.\n", type,
                id);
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
    ao2_object object(create_object(sorcery, id, type, list));
    if (!object) {
        return -1;
    }
    return store_object(entry, sorcery, object.get());
}

/*! Deletes the stored object \a id of \a type, if there is one. */
static void delete_stored(struct object_type_wizard *entry, const struct ast_sorcery *sorcery,
                          const char *type, const char *id) noexcept
{
    ao2_object stored(entry->wizard->retrieve_id(sorcery, entry->wizard_data, type, id));
    if (stored) {
        entry->wizard->delete_(sorcery, entry->wizard_data, stored.get());
    }
}

/*! A new text of \a format filled with the trunk name (and \a index). Null on failure. */
static char *format_id(const char *format, const char *name, int index = 0) noexcept
{
    size_t size = strlen(name) + 20;
    auto *id = static_cast<char *>(ast_malloc(size));
    if (id) {
        snprintf(id, size, format, name, index);
    }
    return id;
}

/*!
 * Expands \a pattern with REMOTE_HOST (and USERNAME when given) into \a out.
 * \retval 0, -1 when the substitution list or the string cannot be made.
 */
static int expand_pattern(const char *pattern, const char *remote_host, const char *username,
                          str_holder &out) noexcept
{
    substitution_list substitutions(ast_var_list_create());
    if (!substitutions) {
        return -1;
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
    variable_list list(collect_prefixed_variables(vars, prefix, &failed));
    if (failed) {
        return -1;
    }
    bool outbound = strcmp(direction, "outbound") == 0;
    const char *switch_name = outbound ? "sends_auth" : "accepts_auth";
    text_holder id(format_id(outbound ? "%s-oauth" : "%s-iauth", name));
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
    variable_list list(collect_prefixed_variables(vars, "aor/", &failed));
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
            str_holder contact;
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
    variable_list list(collect_prefixed_variables(vars, "endpoint/", &failed));
    if (failed) {
        return -1;
    }
    text_holder outbound_auth(format_id("%s-oauth", name));
    text_holder inbound_auth(format_id("%s-iauth", name));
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
 * The identify match for a remote host: a bracketed IPv6 address loses its brackets and port,
 * an unbracketed IPv6 address stays whole, anything else is cut at its first colon.
 * \return a new text (ast_free), or null.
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
    const char *colon = strchr(host, ':');
    if (colon && strchr(colon + 1, ':')) {
        return ast_strdup(host);
    }
    return colon ? ast_strndup(host, colon - host) : ast_strdup(host);
}

/*! Builds or deletes the trunk's identify, which matches its remote hosts. */
static int handle_identify(const struct ast_sorcery *sorcery, struct object_type_wizard *entry,
                           struct ast_category *section, const remote_host_list *hosts) noexcept
{
    const struct ast_variable *vars = ast_category_first(section);
    const char *name = ast_category_get_name(section);
    int failed;
    variable_list list(collect_prefixed_variables(vars, "identify/", &failed));
    if (failed) {
        return -1;
    }
    text_holder id(format_id("%s-identify", name));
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
            text_holder match(remote_host_match(host));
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
static void delete_all_in(struct ao2_container *container,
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
    variable_list common(collect_prefixed_variables(vars, "registration/", &failed));
    if (failed) {
        return -1;
    }
    container_holder existing(
        ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, nullptr, nullptr));
    if (!existing) {
        return -1;
    }
    variable_list fields(ast_variable_new("@vantora", name, ""));
    if (!fields) {
        return -1;
    }
    if (!ast_strlen_zero(outbound_proxy) &&
        variable_list_append(common.address(), "outbound_proxy", outbound_proxy)) {
        return -1;
    }
    entry->wizard->retrieve_multiple(sorcery, entry->wizard_data, "registration", existing.get(),
                                     fields.get());
    fields.reset();

    if (!switch_on(vars, "sends_registrations")) {
        delete_all_in(existing.get(), entry);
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
    text_holder outbound_auth(format_id("%s-oauth", name));
    if (!outbound_auth) {
        return -1;
    }

    for (size_t i = 0; i < hosts->size(); ++i) {
        const char *host = (*hosts)[i];
        variable_list list(ast_variables_dup(common.get()));
        if (!list) {
            return -1;
        }
        struct ast_variable **tail = list.address();
        if (*server_pattern) {
            str_holder uri;
            if (expand_pattern(server_pattern, host, username, uri) ||
                variable_list_append(tail, "server_uri", ast_str_buffer(uri.get()))) {
                return -1;
            }
        }
        if (*client_pattern) {
            str_holder uri;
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
        text_holder id(format_id("%s-reg-%d", name, static_cast<int>(i)));
        if (!id || build_and_store(entry, sorcery, id.get(), "registration", list.get())) {
            return -1;
        }
        ao2_callback(existing.get(), (enum search_flags)(OBJ_SEARCH_KEY | OBJ_UNLINK | OBJ_NODATA),
                     ast_sorcery_object_id_compare, id.get());
    }
    delete_all_in(existing.get(), entry);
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
 * The trunk sections of the previous pass's configuration, found by name in constant time. A
 * look-up gives the first section of that name not yet taken, as the configuration's own
 * look-up would after each taken section had been deleted.
 */
class previous_sections
{
  public:
    /*! \retval false when the index cannot be built. */
    bool build(struct ast_config *config) noexcept
    {
        try {
            struct ast_category *section = nullptr;
            while (
                (section = ast_category_browse_filtered(config, nullptr, section, trunk_filter))) {
                by_name_[lower(ast_category_get_name(section))].positions.push_back(
                    sections_.size());
                sections_.push_back(section);
            }
            taken_.assign(sections_.size(), false);
            return true;
        } catch (...) {
            return false;
        }
    }

    /*! Position of the first section named \a name (any letter case) not yet taken, or -1. */
    long peek(const char *name) noexcept
    {
        peeked_ = nullptr;
        try {
            auto found = by_name_.find(lower(name));
            if (found == by_name_.end() || found->second.next >= found->second.positions.size()) {
                return -1;
            }
            peeked_ = &found->second;
            return static_cast<long>(peeked_->positions[peeked_->next]);
        } catch (...) {
            return -1;
        }
    }

    /*! Takes the section the last peek gave. \return its position, or -1 when it gave none. */
    long take_peeked() noexcept
    {
        if (!peeked_) {
            return -1;
        }
        size_t index = peeked_->positions[peeked_->next++];
        taken_[index] = true;
        peeked_ = nullptr;
        return static_cast<long>(index);
    }

    size_t size() const noexcept
    {
        return sections_.size();
    }
    struct ast_category *at(size_t index) const noexcept
    {
        return sections_[index];
    }
    bool taken(size_t index) const noexcept
    {
        return taken_[index];
    }

  private:
    struct same_name {
        std::vector<size_t> positions;
        size_t next = 0;
    };

    static std::string lower(const char *name)
    {
        std::string key(name);
        for (char &c : key) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return key;
    }

    std::vector<struct ast_category *> sections_;
    std::vector<bool> taken_;
    std::unordered_map<std::string, same_name> by_name_;
    same_name *peeked_ = nullptr;
};

} // namespace

/*! The variables of \a section as read from the file: every name and value followed by a NUL. */
static std::string raw_text(struct ast_category *section)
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

/*! True when \a section holds exactly the variables that \a raw (from raw_text) records. */
static bool same_raw_text(struct ast_category *section, const std::string &raw) noexcept
{
    const char *at = raw.data();
    const char *end = at + raw.size();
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

/*!
 * True when a pass over \a config handled trunk \a name: a section of exactly that name has a
 * trunk record. Its objects are then no removal candidates, even when the previous file held a
 * further section of the same name.
 */
static bool handled_in(struct ast_config *config, const char *name) noexcept
{
    if (!find_vantora_config(name)) {
        return false;
    }
    struct ast_category *section = nullptr;
    while ((section = ast_category_browse_filtered(config, name, section, trunk_filter))) {
        if (strcmp(ast_category_get_name(section), name) == 0) {
            return true;
        }
    }
    return false;
}

/*! True when both sections hold the same variables (names and values) in the same order. */
static bool same_variables(struct ast_category *left, struct ast_category *right) noexcept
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
 * The objects of trunk \a name of the entry's type, found through its "@vantora" marker.
 * \return a new container, or null after the error that says why.
 */
static struct ao2_container *find_trunk_objects(const struct ast_sorcery *sorcery,
                                                struct object_type_wizard *entry,
                                                const char *name) noexcept
{
    container_holder objects(
        ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, nullptr, nullptr));
    if (!objects) {
        ast_log(LOG_ERROR, "Unable to allocate temporary container.\n");
        return nullptr;
    }
    variable_list fields(ast_variable_new("@vantora", name, ""));
    if (!fields) {
        ast_log(LOG_ERROR, "Unable to allocate memory for variable '@vantora'.\n");
        return nullptr;
    }
    entry->wizard->retrieve_multiple(sorcery, entry->wizard_data, entry->object_type, objects.get(),
                                     fields.get());
    return objects.release();
}

/*!
 * Deletes the objects of trunk \a name of the entry's type (and, for endpoints, its DIDs).
 * \retval 0, -1 (logged) when some may be left: the next pass tries again.
 */
static int delete_trunk_objects(const struct ast_sorcery *sorcery, struct object_type_wizard *entry,
                                const char *label, const char *name) noexcept
{
    container_holder objects(find_trunk_objects(sorcery, entry, name));
    if (!objects) {
        return -1;
    }
    int count = ao2_container_count(objects.get());
    if (count > 0) {
        ast_debug(3, "Delete on %s: %d %s(s) for wizard: %s\n", label, count, entry->object_type,
                  name);
        ao2_callback(objects.get(), (enum search_flags)(OBJ_UNLINK | OBJ_NODATA | OBJ_MULTIPLE),
                     delete_object, entry);
        if (strcmp(entry->object_type, "endpoint") == 0) {
            vantora_sms_remove_endpoint(name);
        }
    }
    /* A search cut short for want of memory, or a deletion the wizard refused, says nothing:
     * only a second look tells that objects were left. */
    objects.reset(find_trunk_objects(sorcery, entry, name));
    if (!objects) {
        return -1;
    }
    count = ao2_container_count(objects.get());
    if (count > 0) {
        ast_log(LOG_ERROR, "Unable to delete %d %s(s) of wizard '%s'; the next load tries again\n",
                count, entry->object_type, name);
        return -1;
    }
    return 0;
}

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
    mutex_guard pass(&trunk_pass_lock);

    /* After the trunks were fetched again, the generated variables may differ even when the
     * file does not: such a pass reads the file whatever its state. */
    struct ast_config *kept = entry->last_loaded_config;
    struct ast_flags flags = {0};
    if (reloaded && kept && entry->records_generation == vantora_configs_generation) {
        flags.flags = CONFIG_FLAG_FILEUNCHANGED;
    }
    struct ast_config *loaded = ast_config_load2(VANTORA_CONFIG_FILE, object_type, flags);
    if (!loaded) {
        ast_log(LOG_ERROR, "Unable to load config file '%s'\n", VANTORA_CONFIG_FILE);
        return;
    }
    if (loaded == CONFIG_STATUS_FILEUNCHANGED) {
        ast_debug(2, "Config file '%s' was unchanged for '%s'.\n", VANTORA_CONFIG_FILE,
                  object_type);
        return;
    }
    if (loaded == CONFIG_STATUS_FILEINVALID) {
        ast_log(LOG_ERROR, "Contents of config file '%s' are invalid and cannot be parsed\n",
                VANTORA_CONFIG_FILE);
        return;
    }
    config_holder config(loaded);
    const char *label = reloaded ? "Reload" : "Load";
    bool endpoints = strcmp(entry->object_type, "endpoint") == 0;

    previous_sections previous;
    if (kept && !previous.build(kept)) {
        return;
    }
    /* What the pass that kept the file knew of its sections, when it still matches them. */
    struct pass_memory *memory = entry->memory;
    if (memory && (!kept || memory->sections.size() != previous.size())) {
        memory->sections.clear();
    }
    const bool remembered = memory && kept && memory->sections.size() == previous.size();
    /* With the same trunk records, a section read exactly as before would be completed exactly
     * as before: its completed form is taken over from the kept file instead. */
    const bool same_records = remembered && entry->records_generation == vantora_configs_generation;

    std::unique_ptr<struct pass_memory> next(new (std::nothrow) pass_memory);
    bool remembering = next != nullptr;
    auto remember = [&](kept_section &&known) noexcept {
        if (remembering) {
            try {
                next->sections.push_back(std::move(known));
            } catch (...) {
                remembering = false;
            }
        }
    };
    /* Kept sections whose completed variables move over to the new file when it is swapped in. */
    struct section_move {
        struct ast_category *to;
        struct ast_category *from;
    };
    std::vector<section_move> moves;
    try {
        moves.reserve(same_records ? previous.size() : 0);
        if (next) {
            next->sections.reserve(previous.size());
        }
    } catch (...) {
    }

    struct ast_category *section = nullptr;
    while ((section = ast_category_browse_filtered(config.get(), nullptr, section, trunk_filter))) {
        const char *name = ast_category_get_name(section);
        long at = kept ? previous.peek(name) : -1;
        if (same_records && remembering && at >= 0) {
            kept_section &was = memory->sections[static_cast<size_t>(at)];
            struct ast_category *before = previous.at(static_cast<size_t>(at));
            bool taken_over = false;
            if (was.record && was.built && same_raw_text(section, was.raw) &&
                strcmp(ast_category_get_name(before), name) == 0) {
                try {
                    moves.push_back({section, before});
                    taken_over = true;
                } catch (...) {
                }
            }
            if (taken_over) {
                previous.take_peeked();
                ast_variables_destroy(ast_category_detach_variables(section));
                remember(kept_section{std::move(was.raw), true, was.record});
                if (endpoints) {
                    vantora_sms_add_endpoint(was.record);
                }
                continue;
            }
        }
        struct vantora_config *record = find_vantora_config(name);
        if (!record) {
            ast_debug(1, "Vantora object '%s' is not valid\n", name);
            remember(kept_section());
            continue;
        }
        std::string raw;
        if (remembering) {
            try {
                raw = raw_text(section);
            } catch (...) {
                remembering = false;
            }
        }
        if (create_vars(record, section)) {
            ast_log(LOG_ERROR, "Vantora config for '%s' failed\n", name);
            /* The kept file stays, less the previous sections this pass already compared. */
            registry_write_guard registry;
            for (size_t i = previous.size(); i-- > 0;) {
                if (previous.taken(i)) {
                    ast_category_delete(kept, previous.at(i));
                    if (remembered) {
                        memory->sections.erase(memory->sections.begin() +
                                               static_cast<std::ptrdiff_t>(i));
                    }
                }
            }
            return;
        }
        at = previous.take_peeked();
        struct ast_category *before = at >= 0 ? previous.at(static_cast<size_t>(at)) : nullptr;
        /* A section whose build failed is built again, changed or not. */
        bool failed_before = remembered && at >= 0 &&
                             memory->sections[static_cast<size_t>(at)].record &&
                             !memory->sections[static_cast<size_t>(at)].built;
        bool built = true;
        if (!before || failed_before || !same_variables(section, before)) {
            ast_debug(3, "%s: %s(s) for wizard '%s'\n", label, object_type, name);
            if (wizard_apply_handler(sorcery, entry, section)) {
                ast_log(LOG_ERROR, "Unable to create objects for wizard '%s'\n", name);
                built = false;
            }
        }
        remember(kept_section{std::move(raw), built, record});
        /* Every pass hands the trunk over, rebuilt or not: its SMS settings are no wizard
         * variables, so they may have changed while the section did not. */
        if (endpoints) {
            vantora_sms_add_endpoint(record);
        }
    }

    /* Removals: the trunks that left the file, and those whose removal could not be made
     * before. One that cannot be made now (memory) waits for the next pass. */
    bool removing = true;
    auto remove_trunk = [&](const char *name) noexcept {
        if (handled_in(config.get(), name)) {
            return;
        }
        if (removing && delete_trunk_objects(sorcery, entry, label, name)) {
            removing = false;
        }
        if (!removing && next) {
            try {
                next->pending_removals.emplace_back(name);
            } catch (...) {
            }
        }
    };
    for (size_t i = 0; i < previous.size(); ++i) {
        if (!previous.taken(i)) {
            remove_trunk(ast_category_get_name(previous.at(i)));
        }
    }
    if (memory) {
        for (const std::string &name : memory->pending_removals) {
            remove_trunk(name.c_str());
        }
    }
    if (next && !remembering) {
        next->sections.clear(); /* incomplete: the next pass must not rely on it */
    }

    {
        registry_write_guard registry;
        for (const section_move &move : moves) {
            ast_variable_append(move.to, ast_category_detach_variables(move.from));
        }
        entry->last_loaded_config = config.release(); /* the entry owns the file now */
        entry->records_generation = vantora_configs_generation;
        entry->memory = next.release();
    }
    ast_config_destroy(kept);
    delete memory;
}

/* --- observers ------------------------------------------------------------------------------- */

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
static void attach_to(const char *name, struct ast_sorcery *sorcery) noexcept
{
    ast_module_ref(AST_MODULE_SELF);
    if (ast_sorcery_instance_observer_add(sorcery, &observer)) {
        ast_log(LOG_ERROR, "Unable to add an observer to sorcery instance '%s'\n", name);
        ast_module_unref(AST_MODULE_SELF);
        return;
    }
    attached_sorcery = sorcery;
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

namespace
{

/*!
 * Where an export goes: the console of the command, or a file named on the command line. The
 * file holds passwords and keycodes, so a new one is created readable by its owner only; an
 * existing one is emptied and keeps its owner and mode. Every write to the file and its close
 * are checked, and the first failure is kept, so that a full disk is reported rather than
 * announced as a written file.
 */
class export_output
{
  public:
    explicit export_output(int console) noexcept : console_(console) {}
    export_output(const export_output &) = delete;
    export_output &operator=(const export_output &) = delete;
    ~export_output()
    {
        if (file_) {
            fclose(file_);
        }
    }

    /*!
     * Opens \a filename for writing and writes the file header naming \a generator.
     * \retval 0, or the system's error number when the file cannot be opened (nothing written).
     */
    int open(const char *filename, const char *generator) noexcept
    {
        time_t now = time(nullptr);
        int descriptor = ::open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            return errno;
        }
        file_ = fdopen(descriptor, "w");
        if (!file_) {
            int error = errno;
            ::close(descriptor);
            return error;
        }
        char date[256];
        if (!ctime_r(&now, date)) {
            date[0] = '\0';
        }
        checked(fprintf(file_, ";!\n"));
        checked(fprintf(file_, ";! Automatically generated configuration file\n"));
        checked(fprintf(file_, ";! Filename: %s\n", filename));
        checked(fprintf(file_, ";! Generator: %s\n", generator));
        checked(fprintf(file_, ";! Creation Date: %s", date));
        checked(fprintf(file_, ";!\n"));
        return 0;
    }

    /*! Starts the section \a name of type \a type. */
    void section(const char *name, const char *type) noexcept
    {
        if (!file_) {
            ast_cli(console_, "\n[%s]\ntype = %s\n", name, type);
        } else if (!error_) {
            checked(fprintf(file_, "\n[%s]\ntype = %s\n", name, type));
        }
    }

    /*! One variable of the current section. */
    void variable(const char *name, const char *value) noexcept
    {
        if (!file_) {
            ast_cli(console_, "%s = %s\n", name, value);
        } else if (!error_) {
            checked(fprintf(file_, "%s = %s\n", name, value));
        }
    }

    /*! Closes the file. \retval 0, or the error number of the first failed write or the close. */
    int close() noexcept
    {
        FILE *file = file_;
        file_ = nullptr;
        if (file && fclose(file) != 0 && !error_) {
            error_ = errno ? errno : EIO;
        }
        return error_;
    }

  private:
    void checked(int written) noexcept
    {
        if (written < 0 && !error_) {
            error_ = errno ? errno : EIO;
        }
    }

    int console_;
    FILE *file_ = nullptr;
    int error_ = 0;
};

/*! The file an export command names: its sixth word (after "to"), or null for the console. */
const char *export_file_name(const struct ast_cli_args *a) noexcept
{
    return a->argc >= 6 ? a->argv[5] : nullptr;
}

/*! Closes the export file, if any, and reports how it went. */
char *finish_export(const struct ast_cli_args *a, const char *filename,
                    export_output &output) noexcept
{
    if (!filename) {
        return CLI_SUCCESS;
    }
    int error = output.close();
    if (error) {
        ast_log(LOG_ERROR, "Unable to write %s (%s)\n", filename, strerror(error));
        return CLI_FAILURE;
    }
    ast_cli(a->fd, "Wrote configuration to %s\n", filename);
    return CLI_SUCCESS;
}

/*!
 * The ids of the objects that the entry's own wizard holds, gathered before the store is asked:
 * a retrieval that runs out of memory comes back short without a word, and these tell. \retval
 * false when they cannot be gathered (nothing is checked then).
 */
bool gather_own_ids(const struct object_type_wizard *entry,
                    std::unordered_set<std::string> &ids) noexcept
{
    container_holder own(ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, nullptr, nullptr));
    if (!own) {
        return false;
    }
    entry->wizard->retrieve_multiple(entry->sorcery, entry->wizard_data, entry->object_type,
                                     own.get(), nullptr);
    bool gathered = true;
    struct ao2_iterator iter = ao2_iterator_init(own.get(), 0);
    for (ao2_object object(ao2_iterator_next(&iter)); object && gathered;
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
        ao2_object still(entry->wizard->retrieve_id(entry->sorcery, entry->wizard_data,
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
    container_holder objects(static_cast<struct ao2_container *>(
        ast_sorcery_retrieve_by_fields(sorcery, type, AST_RETRIEVE_FLAG_MULTIPLE, nullptr)));
    if (!objects) {
        ast_log(LOG_ERROR, "Unable to retrieve objects of type '%s' for the export\n", type);
        return false;
    }
    bool complete = true;
    std::unordered_set<std::string> retrieved;
    struct ao2_iterator iter = ao2_iterator_init(objects.get(), 0);
    for (ao2_object object(ao2_iterator_next(&iter)); object;
         object.reset(ao2_iterator_next(&iter))) {
        try {
            retrieved.emplace(ast_sorcery_object_get_id(object.get()));
        } catch (...) {
            check_own = false;
        }
        variable_list fields(
            ast_sorcery_objectset_create2(sorcery, object.get(), AST_HANDLER_PREFER_STRING));
        if (!fields) {
            ast_log(LOG_ERROR, "Unable to export object of type '%s' with id '%s'\n", type,
                    ast_sorcery_object_get_id(object.get()));
            complete = false;
            continue;
        }
        if (!ast_variable_find_in_list(fields.get(), "@vantora")) {
            continue;
        }
        output.section(ast_sorcery_object_get_id(object.get()), type);
        for (const struct ast_variable *field = fields.get(); field; field = field->next) {
            if (!ast_strlen_zero(field->value)) {
                output.variable(field->name, field->value);
            }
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
    const char *filename = export_file_name(a);
    export_output output(a->fd);
    if (filename) {
        int error = output.open(filename, "'pjsip export vantora primitives'");
        if (error) {
            ast_log(LOG_ERROR, "Unable to write %s (%s)\n", filename, strerror(error));
            return CLI_FAILURE;
        }
    }
    struct ast_sorcery *sorcery = ast_sip_get_sorcery();
    bool complete = true;
    if (sorcery) {
        registry_read_guard registry;
        for (const struct object_type_wizard *entry : object_type_wizards.entries) {
            if (!export_objects(sorcery, entry, output)) {
                complete = false;
            }
        }
    }
    if (!complete) {
        /* What was written stays in the file, but it is not announced as the configuration. */
        int error = output.close();
        if (filename && error) {
            ast_log(LOG_ERROR, "Unable to write %s (%s)\n", filename, strerror(error));
        }
        return CLI_FAILURE;
    }
    return finish_export(a, filename, output);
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
    const char *filename = export_file_name(a);
    export_output output(a->fd);
    {
        registry_read_guard registry;
        struct object_type_wizard *entry = find_wizard_locked("endpoint");
        if (!entry) {
            ast_log(LOG_ERROR, "Unable to find any Vantora endpoints\n");
            return CLI_FAILURE;
        }
        if (filename) {
            int error = output.open(filename, "'pjsip export config_wizard primitives'");
            if (error) {
                ast_log(LOG_ERROR, "Unable to write %s (%s)\n", filename, strerror(error));
                return CLI_FAILURE;
            }
        }
        struct ast_config *config = entry->last_loaded_config;
        struct ast_category *section = nullptr;
        while (config &&
               (section = ast_category_browse_filtered(config, nullptr, section, trunk_filter))) {
            output.section(ast_category_get_name(section), "wizard");
            for (const struct ast_variable *variable = ast_category_first(section); variable;
                 variable = variable->next) {
                if (strcmp(variable->name, "keycode") == 0 || strcmp(variable->name, "type") == 0 ||
                    ast_strlen_zero(variable->value)) {
                    continue;
                }
                output.variable(variable->name, variable->value);
            }
        }
    }
    return finish_export(a, filename, output);
}

/*! Objects of \a type that the module holds for trunk \a name, or -1 when it serves no such type.
 */
static int count_trunk_objects(const char *type, const char *name) noexcept
{
    struct object_type_wizard *entry = find_wizard_locked(type);
    if (!entry) {
        return -1;
    }
    container_holder objects(
        ao2_container_alloc_list(AO2_ALLOC_OPT_LOCK_NOLOCK, 0, nullptr, nullptr));
    variable_list fields(ast_variable_new("@vantora", name, ""));
    if (!objects || !fields) {
        return -1;
    }
    entry->wizard->retrieve_multiple(entry->sorcery, entry->wizard_data, type, objects.get(),
                                     fields.get());
    return ao2_container_count(objects.get());
}

/*!
 * "pjsip show vantora trunks": each trunk section of the last trunk-definitions pass, in file
 * order, as one block:
 *
 *     Trunk: north
 *       Provider: callharbor
 *       Keycode:  ****c2e7
 *       Fetch:    fetched
 *       Objects:  registration 2, endpoint 1, aor 1, auth 1, identify 1
 *       DIDs:     5551230001, 5551230002
 *
 * "-" stands for a key the section lacks, and for a count of a type the module serves no wizard
 * for; "none" for a trunk without numbers. The fetch line gives the reason a trunk was not
 * fetched, and says when the trunk keeps being built from an earlier document. Blocks are
 * separated by an empty line; a last line counts them. The keycode is only ever shown masked.
 */
static char *handle_show_trunks(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) noexcept
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"pjsip show vantora trunks";
        e->usage = "Usage: pjsip show vantora trunks\n"
                   "       Show each trunk section of vantora.conf as last read: its provider,\n"
                   "       its keycode (masked), the outcome of its fetch, the objects the\n"
                   "       module holds for it and its numbers\n";
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    if (a->argc != 4) {
        return CLI_SHOWUSAGE;
    }
    try {
        trunk_summary_list summary = copy_trunk_summaries();
        size_t type_count = ARRAY_LEN(object_types) - 1;
        std::vector<int> counts(summary.trunks.size() * type_count);
        {
            registry_read_guard registry;
            for (size_t t = 0; t < summary.trunks.size(); ++t) {
                for (size_t i = 0; i < type_count; ++i) {
                    counts[t * type_count + i] =
                        count_trunk_objects(object_types[i], summary.trunks[t].name.c_str());
                }
            }
        }
        if (summary.trunks.empty()) {
            ast_cli(a->fd, "No Vantora trunks in %s\n", VANTORA_CONFIG_FILE);
        }
        for (size_t t = 0; t < summary.trunks.size(); ++t) {
            const trunk_summary &trunk = summary.trunks[t];
            std::string objects;
            for (size_t i = 0; i < type_count; ++i) {
                int count = counts[t * type_count + i];
                objects += std::string(i ? ", " : "") + object_types[i] + " " +
                           (count < 0 ? std::string("-") : std::to_string(count));
            }
            std::string numbers;
            for (const std::string &number : vantora_sms_trunk_numbers(trunk.name.c_str())) {
                numbers += (numbers.empty() ? "" : ", ") + number;
            }
            ast_cli(a->fd,
                    "%sTrunk: %s\n  Provider: %s\n  Keycode:  %s\n  Fetch:    %s\n"
                    "  Objects:  %s\n  DIDs:     %s\n",
                    t ? "\n" : "", trunk.name.c_str(),
                    trunk.provider.empty() ? "-" : trunk.provider.c_str(),
                    trunk.masked_keycode.empty() ? "-" : trunk.masked_keycode.c_str(),
                    trunk.outcome.c_str(), objects.c_str(),
                    numbers.empty() ? "none" : numbers.c_str());
        }
        if (!summary.trunks.empty()) {
            ast_cli(a->fd, "\nTrunks: %zu\n", summary.trunks.size());
        }
        if (!summary.complete) {
            ast_cli(a->fd, "(incomplete: memory ran out while %s was read)\n", VANTORA_CONFIG_FILE);
        }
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
};

/* --- module lifecycle ------------------------------------------------------------------------ */

/*! What load_module has set up so far, so that unload_module undoes exactly that. */
static struct {
    bool registry_lock;
    bool pass_lock;
    bool summary_lock;
    bool sms;
    bool global_observer;
    bool commands;
} started;

/*! Frees the registries (at unload, or when a load declines; no observer runs then). */
static void free_registries() noexcept
{
    for (struct object_type_wizard *entry : object_type_wizards.entries) {
        object_type_wizard_destroy(entry);
    }
    std::vector<struct object_type_wizard *>().swap(object_type_wizards.entries);
    clear_vantora_configs();
    std::vector<struct vantora_config *>().swap(vantora_configs);
    trunk_summaries = trunk_summary_list();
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
    started.pass_lock = started.registry_lock && ast_mutex_init(&trunk_pass_lock) == 0;
    started.summary_lock = started.pass_lock && ast_mutex_init(&trunk_summary_lock) == 0;
    if (!started.summary_lock) {
        unload_module();
        return AST_MODULE_LOAD_DECLINE;
    }
    vantora_configs_generation = 0;
    if (load_config_objects()) {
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

    struct ast_sorcery *sorcery = ast_sip_get_sorcery();
    if (!sorcery) {
        return AST_MODULE_LOAD_SUCCESS;
    }
    attach_to("res_pjsip", sorcery);
    for (const char *const *type = object_types; *type; ++type) {
        struct ast_sorcery_object_type *known = ast_sorcery_get_object_type(sorcery, *type);
        if (known) {
            ao2_ref(known, -1);
            map_wizard(sorcery, *type);
        }
    }
    ast_sorcery_reload(sorcery);
    ast_module_reload("res_pjsip.so");
    return AST_MODULE_LOAD_SUCCESS;
}

static int reload_module() noexcept
{
    if (load_config_objects()) {
        return 1;
    }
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
    if (started.sms) {
        vantora_sms_unload();
    }
    /* Unregistering commands that were never registered is harmless. */
    ast_cli_unregister_multiple(cli_commands, ARRAY_LEN(cli_commands));
    ast_cli_unregister_multiple(cli_trunk_commands, ARRAY_LEN(cli_trunk_commands));
    if (started.global_observer) {
        ast_sorcery_global_observer_remove(&global_observer);
    }
    /* No callback may reach this library once it is gone. */
    if (attached_sorcery) {
        ast_sorcery_instance_observer_remove(attached_sorcery, &observer);
        attached_sorcery = nullptr;
    }
    free_registries();
    if (started.summary_lock) {
        ast_mutex_destroy(&trunk_summary_lock);
    }
    if (started.pass_lock) {
        ast_mutex_destroy(&trunk_pass_lock);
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
