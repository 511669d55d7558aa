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
#include <condition_variable>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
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
#include "asterisk/lock.h"
#include "asterisk/logger.h"
#include "asterisk/module.h"
#include "asterisk/paths.h"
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

} // namespace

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

/* --- the one mask and the one transfer (declared in vantora_sms.h) ---------------------------- */

namespace vantora
{

std::string mask_secret(const char *secret)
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

/* Shorter runs shared with a secret are taken as coincidence. */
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
        const std::string mask = mask_secret(secret.c_str());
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

} // namespace

std::string mask_secrets(const char *text, const std::vector<std::string> &secrets,
                         secret_masking masking) noexcept
{
    try {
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
        /* At each position the longest secret that starts there wins, and replaced text is
         * never scanned again. */
        std::string out;
        text = text ? text : "";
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
                out += mask_secret(longest->c_str());
                i += longest->size();
            } else {
                out += text[i++];
            }
        }
        if (masking == secret_masking::fragments) {
            return mask_secret_fragments(std::move(out), secrets);
        }
        return out;
    } catch (...) {
        return std::string();
    }
}

/*!
 * One share object, with one platform lock per kind of data that libcurl shares (it is
 * thread-safe only through these). The module holds one reference to the current share and every
 * transfer one to the share it joined; the last release cleans it up, after the last handle that
 * joined it is gone.
 */
struct transfer_share {
    CURLSH *share = nullptr;
    ast_rwlock_t locks[CURL_LOCK_DATA_LAST];
    std::atomic<int> references{1};
};

namespace
{

constexpr const char *user_agent = "asterisk-vantora-config/1.0";
constexpr size_t answer_initial_size = 4096;
constexpr long kept_connections = 64;

/*! The share that new transfers join (null: none, each goes alone), and its guard. */
std::mutex current_share_lock;
transfer_share *current_share = nullptr;

/*! The lock of one kind of shared data, or null for a kind libcurl never names. */
ast_rwlock_t *share_lock(transfer_share *owner, curl_lock_data data) noexcept
{
    int kind = static_cast<int>(data);
    return owner && kind >= 0 && kind < CURL_LOCK_DATA_LAST ? &owner->locks[kind] : nullptr;
}

void lock_shared_data(CURL *, curl_lock_data data, curl_lock_access access, void *owner) noexcept
{
    if (ast_rwlock_t *lock = share_lock(static_cast<transfer_share *>(owner), data)) {
        if (access == CURL_LOCK_ACCESS_SHARED) {
            ast_rwlock_rdlock(lock);
        } else {
            ast_rwlock_wrlock(lock);
        }
    }
}

void unlock_shared_data(CURL *, curl_lock_data data, void *owner) noexcept
{
    if (ast_rwlock_t *lock = share_lock(static_cast<transfer_share *>(owner), data)) {
        ast_rwlock_unlock(lock);
    }
}

/*! Destroys \a owner, of which the first \a locks locks were made. */
void destroy_share(transfer_share *owner, int locks) noexcept
{
    if (owner->share) {
        /* Closes the connections it holds. */
        curl_share_cleanup(owner->share);
    }
    for (int i = 0; i < locks; ++i) {
        ast_rwlock_destroy(&owner->locks[i]);
    }
    delete owner;
}

/*! A new share of DNS answers, TLS sessions and connections, or null (logged). */
transfer_share *make_share() noexcept
{
    auto *owner = new (std::nothrow) transfer_share;
    if (!owner) {
        ast_log(LOG_ERROR, "Unable to share connections between Vantora transfers\n");
        return nullptr;
    }
    int made = 0;
    while (made < CURL_LOCK_DATA_LAST && ast_rwlock_init(&owner->locks[made]) == 0) {
        ++made;
    }
    owner->share = made == CURL_LOCK_DATA_LAST ? curl_share_init() : nullptr;
    /* Each transfer's own checks stay: libcurl resumes a TLS session or reuses a connection only
     * for a request to the same host with the same certificate settings. */
    CURLSH *share = owner->share;
    if (!share || curl_share_setopt(share, CURLSHOPT_USERDATA, owner) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_shared_data) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_shared_data) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
        destroy_share(owner, made);
        ast_log(LOG_ERROR, "Unable to share connections between Vantora transfers\n");
        return nullptr;
    }
    return owner;
}

void release_share(transfer_share *owner) noexcept
{
    if (owner && owner->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        destroy_share(owner, CURL_LOCK_DATA_LAST);
    }
}

/*! The current share with a reference for the caller (release_share), or null. */
transfer_share *acquire_share() noexcept
{
    std::lock_guard<std::mutex> guard(current_share_lock);
    if (current_share) {
        current_share->references.fetch_add(1, std::memory_order_relaxed);
    }
    return current_share;
}

/*! Makes \a owner (may be null) the share that new transfers join; the old one goes once its
 * last transfer has ended. */
void replace_share(transfer_share *owner) noexcept
{
    transfer_share *old;
    {
        std::lock_guard<std::mutex> guard(current_share_lock);
        old = current_share;
        current_share = owner;
    }
    release_share(old);
}

} // namespace

bool transfer_share_renew() noexcept
{
    transfer_share *owner = make_share();
    if (owner) {
        replace_share(owner);
    }
    return owner != nullptr;
}

void transfer_share_stop() noexcept
{
    replace_share(nullptr);
}

https_transfer::~https_transfer()
{
    close();
}

void https_transfer::close() noexcept
{
    /* The handle first: it must leave the share before the share can go. */
    curl_.reset();
    release_share(share_);
    share_ = nullptr;
}

bool https_transfer::open(const char *url, long timeout_ms) noexcept
{
    answer_.reset(ast_str_create(answer_initial_size));
    if (!answer_) {
        return false;
    }
    curl_.reset(curl_easy_init());
    if (!curl_) {
        return false;
    }
    CURL *handle = curl_.get();
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_answer);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(handle, CURLOPT_URL, url);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_);
    release_share(share_);
    share_ = acquire_share();
    if (share_) {
        curl_easy_setopt(handle, CURLOPT_SHARE, share_->share);
        /* The shared cache keeps as many idle connections as the handle returning one allows:
         * room for every fetch of a pass to each host and for many senders of messages. */
        curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, kept_connections);
    }
    /* Connections are shared between threads, and libcurl does not support HTTP/2 streams of
     * one shared connection on several threads: one request at a time on each connection. */
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    return true;
}

CURLcode https_transfer::attempt() noexcept
{
    error_[0] = '\0';
    out_of_memory_ = false;
    ast_str_reset(answer_.get());
    return curl_easy_perform(curl_.get());
}

size_t https_transfer::write_answer(char *data, size_t size, size_t count, void *transfer) noexcept
{
    auto *self = static_cast<https_transfer *>(transfer);
    size_t length = size * count;
    /* Taking fewer bytes than were given ends the transfer: a cut answer never reaches the
     * parse. */
    if (!ast_str_append_substr(self->answer_.address(), 0, data, length)) {
        self->out_of_memory_ = true;
        return 0;
    }
    return length;
}

std::string https_transfer::error_text(CURLcode result,
                                       const std::vector<std::string> &secrets) const
{
    return mask_secrets(error_[0] ? error_ : curl_easy_strerror(result), secrets,
                        secret_masking::fragments);
}

void https_transfer::wait_from(struct timeval start, int wait_ms) noexcept
{
    int remaining;
    while ((remaining = ast_remaining_ms(start, wait_ms)) > 0) {
        /* In slices of at most a second, so that the microseconds never overflow. */
        usleep(static_cast<useconds_t>(remaining > 1000 ? 1000 : remaining) * 1000);
    }
}

} // namespace vantora

namespace
{

/*! \a text with the keycode masked wherever it occurs (for texts that may echo a request). */
std::string mask_keycode_in(const char *text, const char *keycode) noexcept
{
    return mask_secrets(text, {keycode ? keycode : ""});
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
        json_owner document(ast_json_load_str(text, &error));
        if (document) {
            collect_secret_values(document.get(), false, keycode, secrets);
        } else {
            scan_credential_values(ast_str_buffer(text), secrets);
        }
        std::string masked = mask_secrets(ast_str_buffer(text), secrets);
        return masked.empty() && ast_str_strlen(text) ? "(not shown)" : masked;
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
        std::vector<std::string> secrets;
        scan_credential_values(ast_str_buffer(text), secrets);
        secrets.emplace_back(keycode ? keycode : "");
        return mask_secrets(error_text, secrets, secret_masking::fragments);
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

    const char *base = vantora::providers[provider].provisioning_url;
    text_owner url;
    text_owner logged_url;
    if (ast_asprintf(url.address(), "%s%s", base, keycode) < 0 ||
        ast_asprintf(logged_url.address(), "%s%s", base, mask_secret(keycode).c_str()) < 0) {
        log_error_pair(2, "Unable to allocate memory for Vantora config '%s'\n", name);
        return nullptr;
    }
    https_transfer transfer;
    if (!transfer.open(url.get(), static_cast<long>(config_timeout_ms))) {
        if (!transfer.answer()) {
            log_error_pair(2, "Unable to allocate memory for Vantora config '%s'\n", name);
        } else {
            log_error_pair(2, "Unable to initialize curl library\n");
        }
        return nullptr;
    }
    const std::vector<std::string> secrets{keycode};
    const vantora::transfer_settings settings{static_cast<long>(config_timeout_ms), config_retries,
                                              config_retry_wait_ms};
    CURLcode result = transfer.perform(settings, [&](int retries_left, CURLcode failed) {
        ast_log(LOG_WARNING,
                "%s: Failed to retrieve config:  %s ('%s') Retrying in %dms.  %d retries "
                "left\n",
                name, transfer.error_text(failed, secrets).c_str(), logged_url.get(),
                config_retry_wait_ms, retries_left);
    });
    transfer.close();
    if (transfer.out_of_memory()) {
        log_error_pair(2, "Unable to allocate memory for Vantora config '%s'\n", name);
        return nullptr;
    }
    if (result != CURLE_OK) {
        log_error_pair(2, "%s: Failed to retrieve config: %s ('%s') No retries left\n", name,
                       transfer.error_text(result, secrets).c_str(), logged_url.get());
        return nullptr;
    }
    struct ast_str *answer = transfer.answer();
    ast_log(LOG_NOTICE, "%s: Received Vantora config\n", name);
    ast_str_trim_blanks(answer);
    if (DEBUG_ATLEAST(2)) {
        ast_debug(2, " %s: Received Vantora config: %s\n", name,
                  mask_document_text(answer, keycode).c_str());
    }

    struct vantora_config *config = parse_json_str(provider, keycode, name, answer);
    if (!config) {
        return nullptr;
    }
    config->config_timeout_ms = config_timeout_ms;
    config->config_retries = config_retries;
    config->config_retry_wait_ms = config_retry_wait_ms;
    ast_debug(2, " %s: Config retrieved\n", name);
    return config;
}

/* --- provisioning document and wizard variables ---------------------------------------------- */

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
    variables_owner list;
    for (size_t i = 0; i < count; ++i) {
        struct ast_json *element = ast_json_array_get(array, i);
        if (ast_json_typeof(element) != AST_JSON_STRING) {
            ast_log(LOG_ERROR,
                    "Unable to retrieve '%s' from Vantora config.  Not a string array.\n", path);
            return nullptr;
        }
        text_owner copy(ast_strdup(ast_json_string_get(element)));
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
    if (config->provider == vantora::provider_nx) {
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
    str_owner allow(ast_str_create(64));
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
static void remove_variables(struct ast_category *section, const char *name) noexcept
{
    ast_variable_delete(section, name, "", "");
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

/*! Which providers' trunks get the variable. */
enum class for_providers { all, callharbor, nx };

/*! One variable that create_vars adds to a trunk section. */
struct wizard_variable {
    const char *name;
    variable_source source;
    const char *text; /*!< the fixed value, or the document path */
    section_value existing;
    for_providers providers;
};

/*! The variables a trunk section is completed with, in the order they are added. */
const wizard_variable wizard_variables[] = {
    {"sends_auth", variable_source::fixed, "yes", section_value::replaced, for_providers::all},
    {"accepts_auth", variable_source::fixed, "no", section_value::replaced, for_providers::all},
    {"sends_registrations", variable_source::fixed, "yes", section_value::replaced,
     for_providers::all},
    {"accepts_registrations", variable_source::fixed, "no", section_value::replaced,
     for_providers::all},
    {"sends_line_with_registrations", variable_source::fixed, "no", section_value::replaced,
     for_providers::all},
    {"aor/qualify_frequency", variable_source::fixed, "60", section_value::only_if_absent,
     for_providers::all},
    {"endpoint/send_rpid", variable_source::fixed, "yes", section_value::only_if_absent,
     for_providers::all},
    {"endpoint/trust_id_inbound", variable_source::fixed, "yes", section_value::only_if_absent,
     for_providers::all},
    {"endpoint/allow", variable_source::codecs, nullptr, section_value::only_if_absent,
     for_providers::all},
    {"endpoint/dtmf_mode", variable_source::fixed, "rfc4733", section_value::replaced,
     for_providers::all},
    {"outbound_auth/username", variable_source::document, "sip_info.sip_username",
     section_value::replaced, for_providers::all},
    {"outbound_auth/password", variable_source::document, "sip_info.sip_password",
     section_value::replaced, for_providers::all},
    {"outbound_auth/@keycode", variable_source::keycode, nullptr, section_value::added,
     for_providers::all},
    {"remote_hosts", variable_source::document, "gateways.1", section_value::replaced,
     for_providers::all},
    {"remote_hosts", variable_source::document, "gateways.2", section_value::added,
     for_providers::all},
    {"client_uri_pattern", variable_source::hostname_uri, "sip_info.sip_hostname",
     section_value::added, for_providers::nx},
    {"endpoint/send_pai", variable_source::fixed, "yes", section_value::replaced,
     for_providers::nx},
    {"remote_hosts", variable_source::document, "gateways.3", section_value::added,
     for_providers::nx},
    {"remote_hosts", variable_source::document, "gateways.4", section_value::added,
     for_providers::nx},
    {"remote_hosts", variable_source::document, "gateways.5", section_value::added,
     for_providers::nx},
    {"remote_hosts", variable_source::document, "gateways.6", section_value::added,
     for_providers::nx},
    {"registration/line", variable_source::fixed, "yes", section_value::replaced,
     for_providers::all},
    {"registration/endpoint", variable_source::trunk_name, nullptr, section_value::replaced,
     for_providers::all},
};

bool applies_to(const wizard_variable &variable, uint32_t provider) noexcept
{
    switch (variable.providers) {
    case for_providers::all:
        return true;
    case for_providers::callharbor:
        return provider == vantora::provider_callharbor;
    case for_providers::nx:
        return provider == vantora::provider_nx;
    }
    return false;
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
    if (variable.source == variable_source::document) {
        return value;
    }
    if (ast_asprintf(made.address(), "sip:${USERNAME}@%s", value) < 0) {
        ast_log(LOG_ERROR, "Could not allocate memory for client_uri_pattern for object '%s'\n",
                name);
        return nullptr;
    }
    return made.get();
}

} // namespace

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
                name, mask_secret(config->keycode).c_str(),
                mask_keycode_in(S_OR(status, "Possible invalid keycode"), config->keycode).c_str());
        return -1;
    }
    if (config->provider == vantora::provider_callharbor) {
        variables_owner peer_settings(
            json_get_variable_list(document, "asterisk_settings.peer.settings"));
        if (!peer_settings) {
            ast_log(LOG_ERROR,
                    "Vantora server config for object '%s' doesn't have 'peer_settings'\n", name);
            return -1;
        }
    }

    variables_owner list;
    for (const wizard_variable &variable : wizard_variables) {
        if (!applies_to(variable, config->provider)) {
            continue;
        }
        text_owner made;
        const char *value = wizard_value(variable, config, section, made);
        if (!value) {
            return -1;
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
    cached, /*!< the fetch failed; the document kept from an earlier fetch was used */
    document_refused,
    not_stored,
};

/*! A trunk section that passed its checks: what fetching its document needs. */
struct trunk_request {
    const char *name;    /*!< borrowed from the section */
    const char *keycode; /*!< borrowed from the section */
    uint32_t provider;
    long config_timeout_ms = 10000;
    int32_t config_retries = 3;
    int32_t config_retry_wait_ms = 1000;
};

/*!
 * Checks the keys of one trunk section and fills \a request from them.
 * \return trunk_outcome::fetched when the section may be fetched, else what is wrong (logged).
 */
static enum trunk_outcome check_trunk_section(struct ast_category *section,
                                              struct trunk_request &request) noexcept
{
    const char *name = ast_category_get_name(section);
    const char *keycode = ast_variable_find(section, "keycode");
    const char *provider = ast_variable_find(section, "provider");

    ast_debug(1, " load_config_object '%s'\n", S_OR(name, "unknown"));
    if (!keycode) {
        log_error_pair(1, "Vantora object '%s' doesn't have a 'keycode'\n", name);
        return trunk_outcome::missing_keycode;
    }
    if (!provider) {
        log_error_pair(1, "Vantora object '%s' doesn't have a 'provider'\n", name);
        return trunk_outcome::missing_provider;
    }
    if (read_number_key<long, ast_str_to_long>(section, "config_timeout_ms",
                                               &request.config_timeout_ms)) {
        return trunk_outcome::invalid_timeout;
    }
    if (read_number_key<int, ast_str_to_int>(section, "config_retries", &request.config_retries)) {
        return trunk_outcome::invalid_retries;
    }
    if (read_number_key<int, ast_str_to_int>(section, "config_retry_wait_ms",
                                             &request.config_retry_wait_ms)) {
        return trunk_outcome::invalid_retry_wait;
    }
    uint32_t provider_index = 0;
    while (vantora::provider_at(provider_index) &&
           strcmp(provider, vantora::provider_at(provider_index)->name) != 0) {
        ++provider_index;
    }
    if (!vantora::provider_at(provider_index)) {
        log_error_pair(1, "Vantora object '%s' has an unknown provider '%s'\n", name, provider);
        return trunk_outcome::unknown_provider;
    }
    request.name = name;
    request.keycode = keycode;
    request.provider = provider_index;
    return trunk_outcome::fetched;
}

/*! Fetches the document of a checked trunk. \return a new record, or null (logged). */
static struct vantora_config *fetch_trunk(const struct trunk_request &request) noexcept
{
    struct vantora_config *config = get_vantora_config(
        request.provider, request.keycode, request.name, request.config_timeout_ms,
        request.config_retries, request.config_retry_wait_ms);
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
 * Takes ownership of \a record (null: the fetch failed).
 */
static enum trunk_outcome keep_trunk(struct ast_category *section,
                                     struct vantora_config *record) noexcept
{
    const char *name = ast_category_get_name(section);
    if (!record) {
        return trunk_outcome::fetch_failed;
    }
    if (create_vars(record, section)) {
        log_error_pair(1, "Vantora config for '%s' failed\n", name);
        vantora_config_dtor(record);
        return trunk_outcome::document_refused;
    }
    if (store_vantora_config(record)) {
        log_error_pair(1, "Vantora config for '%s' failed\n", name);
        return trunk_outcome::not_stored;
    }
    ast_debug(1, " Vantora config for '%s' loaded\n", name);
    return trunk_outcome::fetched;
}

/* --- documents kept across restarts ---------------------------------------------------------- */

/*
 * After every successful fetch the trunk's document is written, with the provider and keycode it
 * was fetched for and the time of the fetch, to a file of its own in the folder "vantora" of the
 * PBX's variable-data directory. When a later fetch fails (the provider is down while the PBX
 * starts), the document kept for the same provider and keycode stands in, so the trunk still comes
 * up with the credentials it had. The files hold secrets: the folder and the files are the PBX
 * user's alone, and no log line shows what they hold.
 */

namespace
{

constexpr const char *kept_folder_name = "vantora";
constexpr const char *kept_suffix = ".json";
/*! A write goes to NAME.json.tmp-XXXXXX first, renamed over NAME.json once it is on disk. */
constexpr const char *kept_temporary_infix = ".json.tmp-";

/*! The folder of the kept documents. */
std::string kept_folder()
{
    return std::string(S_OR(ast_config_AST_VAR_DIR, ".")) + "/" + kept_folder_name;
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
        if ((*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '-' || *c == '_') {
            file += static_cast<char>(*c);
        } else {
            file += '%';
            file += hex[*c >> 4];
            file += hex[*c & 0x0f];
        }
    }
    if (file.empty() || file.size() + strlen(kept_temporary_infix) + 6 > NAME_MAX) {
        return std::string();
    }
    return file + kept_suffix;
}

/*! "2026-12-18 10:21:07": \a when in local time. */
std::string fetch_time_text(time_t when)
{
    struct tm local;
    char text[32];
    if (!localtime_r(&when, &local) || !strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local)) {
        return "an unknown time";
    }
    return text;
}

/*!
 * Makes the folder (and the variable-data directory above it) when missing, the PBX user's
 * alone. An existing folder must be a directory of that user; its mode is narrowed to the owner.
 * \retval 0, else the reason as an error number.
 */
int make_kept_folder(const std::string &folder) noexcept
{
    const char *var_dir = S_OR(ast_config_AST_VAR_DIR, ".");
    if (mkdir(var_dir, 0700) != 0 && errno != EEXIST) {
        return errno;
    }
    if (mkdir(folder.c_str(), 0700) == 0) {
        return 0;
    }
    if (errno != EEXIST) {
        return errno;
    }
    struct stat info;
    if (lstat(folder.c_str(), &info) != 0) {
        return errno;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        return ENOTDIR;
    }
    if ((info.st_mode & 0077) && chmod(folder.c_str(), 0700) != 0) {
        return errno;
    }
    return 0;
}

/*!
 * Replaces \a path with \a text in one step: a temporary file beside it, readable by its owner
 * only, is written and flushed to disk, then renamed over \a path. \retval 0, else the error
 * number (the old file is untouched then and the temporary one removed).
 */
int replace_file(const std::string &path, const char *text, size_t length) noexcept
{
    std::string temporary;
    try {
        temporary =
            path.substr(0, path.size() - strlen(kept_suffix)) + kept_temporary_infix + "XXXXXX";
    } catch (...) {
        return ENOMEM;
    }
    int descriptor = mkostemp(temporary.data(), O_CLOEXEC); /* created with mode 0600 */
    if (descriptor < 0) {
        return errno;
    }
    int error = 0;
    for (size_t written = 0; written < length && !error;) {
        ssize_t count = write(descriptor, text + written, length - written);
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
    if (!error && rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error) {
        unlink(temporary.c_str());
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

} // namespace

/*! One kept file to write: for whom, where, and its whole text. */
struct kept_write {
    std::string name; /*!< the trunk, for the log */
    std::string path;
    std::string text;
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
        std::string file = kept_file_name(config->name);
        if (file.empty()) {
            ast_log(LOG_WARNING, "%s: the name is too long to keep the document in a file\n",
                    config->name);
            return false;
        }
        write.name = config->name;
        write.path = kept_folder() + "/" + file;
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

/*! Writes one kept file (see replace_file); a failure is logged and costs only the copy. */
static void write_kept_file(const kept_write &write) noexcept
{
    int error = 0;
    try {
        error = make_kept_folder(kept_folder());
    } catch (...) {
        error = ENOMEM;
    }
    if (!error) {
        error = replace_file(write.path, write.text.data(), write.text.size());
    }
    if (error) {
        ast_log(LOG_WARNING, "%s: unable to keep the document in '%s': %s\n", write.name.c_str(),
                write.path.c_str(), strerror(error));
        return;
    }
    ast_debug(2, " %s: document kept in '%s'\n", write.name.c_str(), write.path.c_str());
}

namespace
{

/*! The whole of the kept file \a path into \a text. \retval 0, ENOENT when there is none, else
 * the error number. */
int read_kept_file(const std::string &path, std::string &text) noexcept
{
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) {
        return errno;
    }
    int error = 0;
    struct stat info;
    if (fstat(descriptor, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        error = EINVAL;
    }
    try {
        char buffer[65536];
        ssize_t count;
        while (!error && (count = read(descriptor, buffer, sizeof(buffer))) != 0) {
            if (count > 0) {
                text.append(buffer, static_cast<size_t>(count));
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
 * The document kept for \a request's trunk, when it was fetched for the same provider and
 * keycode: a new record owned by the caller (vantora_config_dtor), with the request's fetch
 * settings, and \a fetched_at set. Null when there is none or it cannot be used (logged, except
 * when there is no file).
 */
static struct vantora_config *kept_document(const struct trunk_request &request,
                                            time_t *fetched_at) noexcept
{
    const char *name = request.name;
    std::string path;
    std::string text;
    try {
        std::string file = kept_file_name(name);
        if (file.empty()) {
            return nullptr;
        }
        path = kept_folder() + "/" + file;
    } catch (...) {
        return nullptr;
    }
    int error = read_kept_file(path, text);
    if (error == ENOENT) {
        ast_debug(1, " %s: no document kept in '%s'\n", name, path.c_str());
        return nullptr;
    }
    if (error) {
        ast_log(LOG_WARNING, "%s: unable to read the kept document '%s': %s\n", name, path.c_str(),
                strerror(error));
        return nullptr;
    }
    /* The parser's own message may quote the file, which holds secrets: only where it failed. */
    struct ast_json_error parse_error;
    json_owner kept(ast_json_load_buf(text.data(), text.size(), &parse_error));
    struct ast_json *provider = ast_json_object_get(kept.get(), "provider");
    struct ast_json *keycode = ast_json_object_get(kept.get(), "keycode");
    struct ast_json *when = ast_json_object_get(kept.get(), "fetched_at");
    struct ast_json *document = ast_json_object_get(kept.get(), "document");
    if (!kept || !ast_json_string_get(provider) || !ast_json_string_get(keycode) || !when ||
        ast_json_typeof(when) != AST_JSON_INTEGER || !document ||
        ast_json_typeof(document) != AST_JSON_OBJECT) {
        if (kept) {
            ast_log(LOG_WARNING, "%s: ignoring the kept document '%s': not a kept document\n", name,
                    path.c_str());
        } else {
            ast_log(LOG_WARNING,
                    "%s: ignoring the kept document '%s': it does not parse (at byte "
                    "%d)\n",
                    name, path.c_str(), parse_error.position);
        }
        return nullptr;
    }
    if (strcmp(ast_json_string_get(provider), vantora::providers[request.provider].name) != 0 ||
        strcmp(ast_json_string_get(keycode), request.keycode) != 0) {
        ast_log(LOG_NOTICE,
                "%s: the kept document was fetched for another provider or keycode; not used\n",
                name);
        return nullptr;
    }
    auto *config = static_cast<struct vantora_config *>(
        ast_malloc(sizeof(struct vantora_config) + strlen(name) + 1));
    if (!config) {
        return nullptr;
    }
    config->provider = request.provider;
    ast_copy_string(config->keycode, request.keycode, sizeof(config->keycode));
    strcpy(config->name, name);
    config->document = ast_json_ref(document); /* the record's own reference */
    config->config_timeout_ms = request.config_timeout_ms;
    config->config_retries = request.config_retries;
    config->config_retry_wait_ms = request.config_retry_wait_ms;
    *fetched_at = static_cast<time_t>(ast_json_integer_get(when));
    try {
        ast_log(LOG_WARNING, "%s: provider unreachable, using the document fetched at %s\n", name,
                fetch_time_text(*fetched_at).c_str());
    } catch (...) {
        ast_log(LOG_WARNING, "%s: provider unreachable, using the kept document\n", name);
    }
    return config;
}

/*!
 * Deletes the kept documents of trunks that left \a config (sections of type vantora are
 * trunks, whatever became of them), and temporary files of writes that never finished.
 */
static void forget_departed_documents(struct ast_config *config) noexcept
{
    try {
        std::unordered_set<std::string> trunk_files;
        struct ast_category *section = nullptr;
        while ((section = ast_category_browse_filtered(config, nullptr, section, trunk_filter))) {
            trunk_files.insert(kept_file_name(S_OR(ast_category_get_name(section), "")));
        }
        std::string folder = kept_folder();
        std::unique_ptr<DIR, int (*)(DIR *)> directory(opendir(folder.c_str()), closedir);
        if (!directory) {
            return;
        }
        std::vector<std::string> departed;
        while (struct dirent *entry = readdir(directory.get())) {
            std::string file = entry->d_name;
            size_t suffix = strlen(kept_suffix);
            bool kept = file.size() > suffix &&
                        file.compare(file.size() - suffix, suffix, kept_suffix) == 0;
            bool temporary = file.find(kept_temporary_infix) != std::string::npos;
            if (temporary || (kept && !trunk_files.count(file))) {
                departed.push_back(std::move(file));
            }
        }
        directory.reset();
        for (const std::string &file : departed) {
            std::string path = folder + "/" + file;
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                ast_log(LOG_WARNING, "Unable to delete the kept document '%s': %s\n", path.c_str(),
                        strerror(errno));
            } else {
                ast_debug(1, " Deleted the kept document '%s'\n", path.c_str());
            }
        }
    } catch (...) {
        ast_log(LOG_WARNING, "Unable to delete the kept documents of removed trunks: out of "
                             "memory\n");
    }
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
    case trunk_outcome::cached:
        return "cached";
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
        trunk.masked_keycode = keycode ? mask_secret(keycode) : std::string();
        trunk.outcome = trunk_outcome_text(outcome, provider);
        if (outcome != trunk_outcome::fetched && outcome != trunk_outcome::cached &&
            find_vantora_config(name)) {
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

namespace
{

/*! One trunk section of a trunk-definitions pass, from its check to its outcome. */
struct pass_trunk {
    struct ast_category *section;
    enum trunk_outcome outcome;     /*!< fetched while it passes its checks */
    struct trunk_request request;   /*!< filled by the check */
    struct vantora_config *fetched; /*!< owned until kept: the fetched record, or null */
    time_t fetched_at = 0;          /*!< when the document was fetched */
    bool from_cache = false;        /*!< the fetch failed and the kept document stands in */
};

} // namespace

/*! Fetches one trunk's document; when the fetch fails, takes the document kept for the trunk. */
static void fetch_one(pass_trunk &trunk) noexcept
{
    trunk.fetched = fetch_trunk(trunk.request);
    if (trunk.fetched) {
        trunk.fetched_at = time(nullptr);
    } else if ((trunk.fetched = kept_document(trunk.request, &trunk.fetched_at))) {
        trunk.from_cache = true;
    }
}

/*! Fetches of one pass that run at once, and of those at most this many to one host. */
static constexpr size_t fetch_threads = 8;
static constexpr size_t fetches_per_host = 4;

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
        std::mutex lock;
        std::condition_variable changed;
        std::vector<bool> started;
        std::vector<size_t> running; /*!< per group */
        size_t first_waiting = 0;    /*!< no job before it is waiting */
        size_t waiting = 0;
    };
    shared_state state;
    std::vector<std::thread> pool;
    try {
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
        std::unique_lock<std::mutex> guard(state.lock);
        while (state.waiting) {
            size_t next = count;
            for (size_t i = state.first_waiting; i < count; ++i) {
                if (!state.started[i] && (per_group == 0 || state.running[group(i)] < per_group)) {
                    next = i;
                    break;
                }
            }
            if (next == count) {
                state.changed.wait(guard);
                continue;
            }
            state.started[next] = true;
            --state.waiting;
            while (state.first_waiting < count && state.started[state.first_waiting]) {
                ++state.first_waiting;
            }
            ++state.running[group(next)];
            guard.unlock();
            job(next);
            guard.lock();
            --state.running[group(next)];
            state.changed.notify_all();
        }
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

/*! The host of \a url ("https://HOST[:PORT]/..."), as written, or the whole URL when it has no
 * "://". */
static std::string url_host(const char *url)
{
    const char *start = strstr(url, "://");
    start = start ? start + 3 : url;
    size_t length = strcspn(start, "/?#");
    return std::string(start, length);
}

/*!
 * Fetches the documents of the trunks whose sections passed their checks, several at once (see
 * fetch_threads), each with its own time-out, retries and log lines. A trunk whose fetch fails
 * gets the document kept from an earlier fetch for its provider and keycode, when there is one.
 * Returns once every trunk is settled.
 */
static void fetch_trunks(std::vector<pass_trunk> &trunks) noexcept
{
    std::vector<pass_trunk *> fetching;
    std::vector<size_t> host_of;
    std::vector<std::string> hosts;
    try {
        for (pass_trunk &trunk : trunks) {
            if (trunk.outcome != trunk_outcome::fetched) {
                continue;
            }
            std::string host =
                url_host(vantora::providers[trunk.request.provider].provisioning_url);
            size_t index = std::find(hosts.begin(), hosts.end(), host) - hosts.begin();
            if (index == hosts.size()) {
                hosts.push_back(std::move(host));
            }
            fetching.push_back(&trunk);
            host_of.push_back(index);
        }
    } catch (...) {
        /* One at a time, then: the jobs need no list. */
        fetching.clear();
        host_of.clear();
        hosts.clear();
        for (pass_trunk &trunk : trunks) {
            if (trunk.outcome == trunk_outcome::fetched) {
                fetch_one(trunk);
            }
        }
        return;
    }
    run_jobs(fetching.size(), fetch_threads, host_of, hosts.size(), fetches_per_host,
             [&](size_t i) noexcept { fetch_one(*fetching[i]); });
}

/*! Files written at once: flushing each to disk waits for the disk, and waits overlap. */
static constexpr size_t keep_threads = 16;

/*!
 * Writes the kept files of the last trunk-definitions pass while the PBX goes on, so that no
 * load or reload waits for the disk. Joined before the next pass, so that writes never
 * overlap, and at unload.
 */
static std::thread document_writer;

/*! Waits until the documents of the last pass are written. */
static void finish_keeping_documents() noexcept
{
    if (document_writer.joinable()) {
        document_writer.join();
    }
}

/*! Writes \a writes, several at once, then flushes the folder so that the renames last. */
static void write_kept_files(const std::vector<kept_write> &writes) noexcept
{
    run_jobs(writes.size(), keep_threads, {}, 0, 0,
             [&](size_t i) noexcept { write_kept_file(writes[i]); });
    if (writes.empty()) {
        return;
    }
    int folder = -1;
    try {
        folder = open(kept_folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } catch (...) {
    }
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
}

/*!
 * Keeps the document of every trunk whose record of this pass was fetched now: the texts are
 * made now, the files written in the background (see document_writer). A name that appears
 * twice keeps the record that the pass kept last.
 */
static void keep_fetched_documents(const std::vector<pass_trunk> &trunks) noexcept
{
    std::shared_ptr<std::vector<kept_write>> writes;
    try {
        writes = std::make_shared<std::vector<kept_write>>();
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
                writes->push_back(std::move(write));
            }
        }
    } catch (...) {
        ast_log(LOG_WARNING, "Unable to keep the fetched documents: out of memory\n");
        return;
    }
    if (writes->empty()) {
        return;
    }
    try {
        document_writer = std::thread([writes]() noexcept { write_kept_files(*writes); });
    } catch (...) {
        /* No thread to be had: written before the pass ends. */
        write_kept_files(*writes);
    }
}

/*!
 * Reads vantora.conf in full and fetches every trunk again: every section is checked, the
 * documents of those that pass are fetched, and then, in file order, each fetched record is
 * kept when its document translates.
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
    config_owner config(loaded);
    trunk_summary_list summary;
    {
        scoped_lock pass(&trunk_pass_lock);
        /* The last pass's files are written before this pass writes or deletes any. */
        finish_keeping_documents();
        std::vector<pass_trunk> trunks;
        try {
            struct ast_category *section = nullptr;
            while ((section = ast_category_browse_filtered(config.get(), nullptr, section,
                                                           trunk_filter))) {
                trunks.push_back(pass_trunk{section, trunk_outcome::fetched, {}, nullptr});
            }
        } catch (...) {
            log_error_pair(1, "Unable to allocate memory for the trunks of '%s'\n",
                           VANTORA_CONFIG_FILE);
            return -1;
        }
        for (pass_trunk &trunk : trunks) {
            trunk.outcome = check_trunk_section(trunk.section, trunk.request);
        }
        /* A load or reload looks every provider up afresh: no DNS answer, TLS session or
         * connection of an earlier pass is reused. */
        vantora::transfer_share_renew();
        fetch_trunks(trunks);
        for (pass_trunk &trunk : trunks) {
            if (trunk.outcome == trunk_outcome::fetched) {
                trunk.outcome = keep_trunk(trunk.section, trunk.fetched);
                trunk.fetched = nullptr; /* kept or destroyed */
                if (trunk.outcome == trunk_outcome::fetched && trunk.from_cache) {
                    trunk.outcome = trunk_outcome::cached;
                }
            }
            if (summary.complete && !note_trunk(summary.trunks, trunk.section, trunk.outcome)) {
                summary.complete = false;
            }
            if (summary.complete && trunk.outcome == trunk_outcome::cached) {
                try {
                    summary.trunks.back().outcome +=
                        " (fetched at " + fetch_time_text(trunk.fetched_at) + ")";
                } catch (...) {
                    summary.complete = false;
                }
            }
        }
        /* Before the writes start: it also deletes temporary files left by earlier writes. */
        forget_departed_documents(config.get());
        keep_fetched_documents(trunks);
        ++vantora_configs_generation;
    }
    publish_trunk_summaries(summary);
    config.reset();
    ast_debug(1, " Config file '%s' was processed\n", VANTORA_CONFIG_FILE);
    return 0;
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

/*! The recorded mappings and the read-write lock that guards them and their kept files. */
struct object_type_wizard_registry {
    /*! Every recorded mapping, in the order of insertion; look-ups take the first of a type. */
    std::vector<struct object_type_wizard *> entries;
    ast_rwlock_t lock;
};

static struct object_type_wizard_registry object_type_wizards;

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
    scoped_lock registry(&object_type_wizards.lock, scoped_lock::read);
    return find_wizard_locked(object_type);
}

static void object_type_wizard_destroy(struct object_type_wizard *entry) noexcept
{
    ast_config_destroy(entry->last_loaded_config);
    delete entry->history;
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
    entry->history = nullptr;
    strcpy(entry->object_type, object_type);

    scoped_lock registry(&object_type_wizards.lock, scoped_lock::write);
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
    scoped_lock registry(&object_type_wizards.lock, scoped_lock::write);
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
        text_owner copy(ast_strdup(value));
        if (!copy) {
            return -1;
        }
        char *rest = copy.get();
        char *piece;
        while ((piece = ast_strsep(&rest, ',', AST_STRSEP_TRIM))) {
            if (*piece == '\0') {
                continue;
            }
            text_owner host(ast_strdup(piece));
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

/*!
 * The id of the trunk's object of kind \a kind (\a index: which registration), the formats
 * written out so that the compiler checks them. \return a new text (ast_free), or null.
 */
static char *trunk_object_id(trunk_object kind, const char *name, int index = 0) noexcept
{
    char *id = nullptr;
    int length = -1;
    switch (kind) {
    case trunk_object::outbound_auth:
        length = ast_asprintf(&id, "%s-oauth", name);
        break;
    case trunk_object::inbound_auth:
        length = ast_asprintf(&id, "%s-iauth", name);
        break;
    case trunk_object::identify:
        length = ast_asprintf(&id, "%s-identify", name);
        break;
    case trunk_object::registration:
        length = ast_asprintf(&id, "%s-reg-%d", name, index);
        break;
    }
    return length < 0 ? nullptr : id;
}

/*!
 * The objects of trunk \a name that the entry's wizard holds, found through their "@vantora"
 * marker. \return a new container, or null after the error that says why.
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
    variables_owner fields(ast_variable_new("@vantora", name, ""));
    if (!fields) {
        ast_log(LOG_ERROR, "Unable to allocate memory for variable '@vantora'.\n");
        return nullptr;
    }
    entry->wizard->retrieve_multiple(entry->sorcery, entry->wizard_data, entry->object_type,
                                     objects.get(), fields.get());
    return objects.release();
}

/*!
 * Expands \a pattern with REMOTE_HOST (and USERNAME when given) into \a out.
 * \retval 0, -1 when the substitution list or the string cannot be made.
 */
static int expand_pattern(const char *pattern, const char *remote_host, const char *username,
                          str_owner &out) noexcept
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
        try {
            auto found = by_name_.find(lower(name));
            return found == by_name_.end() ? nullptr : &found->second;
        } catch (...) {
            return nullptr;
        }
    }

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

/*!
 * True when trunk \a name is still built from \a config: a section of exactly that name has a
 * trunk record. Its objects are then no removal candidates, even when the previous file held a
 * further section of the same name.
 */
static bool still_built_from(struct ast_config *config, const char *name) noexcept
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
 * \retval 0, -1 (logged) when some may be left: the next pass tries again.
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
    /* A search cut short for want of memory, or a deletion the wizard refused, says nothing:
     * only a second look tells that objects were left. */
    objects.reset(find_trunk_objects(entry, name));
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
};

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
    std::string as_read;
    if (noting_) {
        try {
            as_read = text_as_read(section);
        } catch (...) {
            noting_ = false;
        }
    }
    if (create_vars(record, section)) {
        ast_log(LOG_ERROR, "Vantora config for '%s' failed\n", name);
        return false;
    }
    long at = kept_file_ ? kept_.take(name) : -1;
    struct ast_category *before = at >= 0 ? kept_.at(static_cast<size_t>(at)) : nullptr;
    /* A section whose build failed is built again, changed or not. */
    bool failed_before = history_matches_ && at >= 0 &&
                         history_->sections[static_cast<size_t>(at)].record &&
                         !history_->sections[static_cast<size_t>(at)].built;
    bool built = true;
    if (!before || failed_before || !same_completed_variables(section, before)) {
        ast_debug(3, "%s: %s(s) for wizard '%s'\n", label_, entry_->object_type, name);
        if (wizard_apply_handler(sorcery_, entry_, section)) {
            ast_log(LOG_ERROR, "Unable to create objects for wizard '%s'\n", name);
            built = false;
        }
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
    scoped_lock registry(&object_type_wizards.lock, scoped_lock::write);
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
    if (still_built_from(file_.get(), name)) {
        return;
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
        scoped_lock registry(&object_type_wizards.lock, scoped_lock::write);
        for (const section_move &move : moves_) {
            ast_variable_append(move.to, ast_category_detach_variables(move.from));
        }
        entry_->last_loaded_config = file_.release(); /* the entry owns the file now */
        entry_->records_generation = vantora_configs_generation;
        entry_->history = next_.release();
    }
    ast_config_destroy(kept_file_);
    delete history_;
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
    for (struct ast_category *section = pass.next_section(nullptr); section;
         section = pass.next_section(section)) {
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
        scoped_lock registry(&object_type_wizards.lock, scoped_lock::read);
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
        scoped_lock registry(&object_type_wizards.lock, scoped_lock::read);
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
    container_owner objects(find_trunk_objects(entry, name));
    return objects ? ao2_container_count(objects.get()) : -1;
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
            scoped_lock registry(&object_type_wizards.lock, scoped_lock::read);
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
