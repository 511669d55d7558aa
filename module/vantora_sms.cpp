/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * res_pjsip_config_vantora: the DID registry and the message technology "vantora".
 *
 * Every number (DID) listed in a trunk's provisioning document may be the sender of an SMS. The
 * registry maps each number to an immutable record holding what sending needs: the trunk's
 * keycode, provider, SMS API credentials and transfer settings. The load driver of the module
 * frame hands trunks to the registry on every pass over the endpoint object type; the message
 * technology looks the sender up and posts the message to the provider's SMS interface.
 */

extern "C" {
#include "asterisk.h"
}

/* Standard headers first: the platform's lock header makes the POSIX lock types unusable. */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unistd.h>

#include <curl/curl.h>

extern "C" {
#include "asterisk/astobj2.h"
#include "asterisk/json.h"
#include "asterisk/lock.h"
#include "asterisk/logger.h"
#include "asterisk/message.h"
#include "asterisk/strings.h"
#include "asterisk/time.h"
#include "asterisk/utils.h"
}

#include "vantora_sms.h"

using vantora::ao2_owner;
using vantora::curl_mime_owner;
using vantora::curl_text_owner;
using vantora::https_transfer;
using vantora::json_owner;
using vantora::mask_secret;
using vantora::text_owner;

/* --- what both units share (vantora_sms.h): the one mask, text from outside, the transfer ----- */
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

/*! True when json_escaped leaves \a value as it is, whether it escapes slashes or not. */
bool json_spells_as_is(const std::string &value) noexcept
{
    return std::all_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\' && c != '/';
    });
}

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
        text = text ? text : "";
        if (masking == secret_masking::whole &&
            std::none_of(secrets.begin(), secrets.end(), [text](const std::string &secret) {
                /* A secret that JSON spells as it is, and that the text does not hold. */
                return !secret.empty() &&
                       (!json_spells_as_is(secret) || strstr(text, secret.c_str()) != nullptr);
            })) {
            return text; /* nothing to mask: the common case of a value that holds no secret */
        }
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

size_t control_character_at(const char *text, size_t length, unsigned *code) noexcept
{
    const auto *c = reinterpret_cast<const unsigned char *>(text);
    if (length == 0) {
        return 0;
    }
    if (c[0] < 0x20 || c[0] == 0x7f) {
        *code = c[0];
        return 1;
    }
    if (c[0] == 0xc2 && length >= 2 && c[1] >= 0x80 && c[1] <= 0x9f) {
        *code = c[1]; /* U+0080 to U+009F: the C1 controls, which some terminals obey */
        return 2;
    }
    if (c[0] == 0xe2 && length >= 3 && c[1] == 0x80 && (c[2] == 0xa8 || c[2] == 0xa9)) {
        *code = 0x2000u + c[2] - 0x80u; /* U+2028 and U+2029: line and paragraph separators */
        return 3;
    }
    return 0;
}

std::string control_character_name(unsigned code)
{
    char name[16];
    snprintf(name, sizeof(name), code < 0x80 ? "0x%02x" : "U+%04X", code);
    return name;
}

control_character first_control_character(const char *text) noexcept
{
    size_t length = text ? strlen(text) : 0;
    for (size_t i = 0; i < length; ++i) {
        unsigned code = 0;
        if (control_character_at(text + i, length - i, &code)) {
            return {text + i, code};
        }
    }
    return {nullptr, 0};
}

std::string printable(const char *text) noexcept
{
    try {
        std::string out;
        if (!text) {
            return out;
        }
        size_t length = strlen(text);
        out.reserve(length);
        for (size_t i = 0; i < length;) {
            unsigned code = 0;
            size_t control = control_character_at(text + i, length - i, &code);
            if (!control) {
                out += text[i++];
                continue;
            }
            i += control;
            char escape[8];
            switch (code) {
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
                snprintf(escape, sizeof(escape), code < 0x80 ? "\\x%02x" : "\\u%04x", code);
                out += escape;
            }
        }
        return out;
    } catch (...) {
        return std::string();
    }
}

std::string parser_error_text(const char *error_text,
                              const std::vector<std::string> &secrets) noexcept
{
    try {
        /* The parser ends its text with the piece of the answer where it stopped, quoted after
         * " near '" (its fixed texts never hold those words): part of a password, maybe. */
        static const char quoted[] = " near '";
        std::string text(error_text ? error_text : "");
        size_t at = text.find(quoted);
        if (at != std::string::npos) {
            size_t start = at + sizeof(quoted) - 1;
            size_t end = text.size();
            if (end > start && text[end - 1] == '\'') {
                --end; /* the closing quote, unless the text was cut before it */
            }
            if (end - start > 1) {
                text.replace(start, end - start, "****");
            }
        }
        return printable(mask_secrets(text.c_str(), secrets, secret_masking::fragments).c_str());
    } catch (...) {
        return std::string();
    }
}

std::string parser_error_text(const char *error_text, const char *secret) noexcept
{
    try {
        return parser_error_text(error_text, std::vector<std::string>{secret ? secret : ""});
    } catch (...) {
        return std::string();
    }
}

std::string url_host(const char *url) noexcept
{
    try {
        std::string_view rest(url ? url : "");
        size_t scheme = rest.find("://");
        if (scheme != std::string_view::npos) {
            rest.remove_prefix(scheme + 3);
        }
        rest = rest.substr(0, rest.find_first_of("/?#"));
        size_t user = rest.rfind('@');
        if (user != std::string_view::npos) {
            rest.remove_prefix(user + 1);
        }
        if (!rest.empty() && rest.front() == '[') {
            size_t close = rest.find(']');
            return std::string(rest.substr(0, close == std::string_view::npos ? close : close + 1));
        }
        return std::string(rest.substr(0, rest.find(':')));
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
AST_MUTEX_DEFINE_STATIC(current_share_lock);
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
    scoped_lock guard(&current_share_lock);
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
        scoped_lock guard(&current_share_lock);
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

void https_transfer::limit_answer(size_t max_bytes) noexcept
{
    answer_limit_ = max_bytes;
    if (curl_) {
        /* libcurl refuses an answer whose Content-Length announces more, before its body. */
        curl_easy_setopt(curl_.get(), CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(max_bytes));
    }
}

CURLcode https_transfer::attempt() noexcept
{
    error_[0] = '\0';
    out_of_memory_ = false;
    too_large_ = false;
    holds_nul_ = false;
    status_ = 0;
    received_ = 0;
    ast_str_reset(answer_.get());
    CURLcode result = curl_easy_perform(curl_.get());
    long status = 0;
    if (curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
        status_ = status;
    }
    if (result == CURLE_FILESIZE_EXCEEDED) {
        too_large_ = true;
    }
    if (status_ > 0) {
        answered_ = true;
    }
    return result;
}

transfer_failure https_transfer::failure(CURLcode result) const noexcept
{
    if (out_of_memory_) {
        return transfer_failure::local;
    }
    if (too_large_ || holds_nul_) {
        return transfer_failure::broken_answer;
    }
    switch (result) {
    case CURLE_OK:
        return status_ >= 500 ? transfer_failure::server_error : transfer_failure::none;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        /* Once an answer began, a failure cuts it short: the server did answer. */
        return status_ > 0 ? transfer_failure::broken_answer : transfer_failure::unreachable;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
        return transfer_failure::tls;
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return transfer_failure::broken_answer;
    default:
        return transfer_failure::local;
    }
}

size_t https_transfer::write_answer(char *data, size_t size, size_t count, void *transfer) noexcept
{
    auto *self = static_cast<https_transfer *>(transfer);
    size_t length = size * count;
    /* Taking fewer bytes than were given ends the transfer: a cut answer never reaches the
     * parse. */
    if (self->answer_limit_ && length > self->answer_limit_ - self->received_) {
        self->too_large_ = true;
        return 0;
    }
    /* No provider's answer holds a NUL byte, and one would cut the text where it stands. */
    if (memchr(data, '\0', length)) {
        self->holds_nul_ = true;
        return 0;
    }
    if (!ast_str_append_substr(self->answer_.address(), 0, data, length)) {
        self->out_of_memory_ = true;
        return 0;
    }
    self->received_ += length;
    return length;
}

transfer_result https_transfer::result_of(CURLcode code, int attempts,
                                          const std::vector<std::string> &secrets) const noexcept
{
    transfer_result result;
    result.attempts = attempts;
    result.answered = answered_;
    result.status = status_;
    result.failure = failure(code);
    if (out_of_memory_) {
        result.kind = transfer_result::out_of_memory;
    } else if (attempt_failed(code)) {
        result.kind = transfer_result::failed;
        try {
            result.error = error_text(code, secrets);
        } catch (...) {
        }
    } else {
        result.kind =
            status_ >= 200 && status_ < 300 ? transfer_result::sent : transfer_result::refused;
    }
    return result;
}

std::string https_transfer::error_text(CURLcode result,
                                       const std::vector<std::string> &secrets) const
{
    char text[64];
    if (too_large_) {
        snprintf(text, sizeof(text), "answer larger than %zu bytes", answer_limit_);
        return text;
    }
    if (holds_nul_) {
        return "the answer holds a NUL byte";
    }
    if (result == CURLE_OK) {
        snprintf(text, sizeof(text), "HTTP %ld", status_);
        return text;
    }
    return printable(mask_secrets(error_[0] ? error_ : curl_easy_strerror(result), secrets,
                                  secret_masking::fragments)
                         .c_str());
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

/* --- the DID registry and the message technology --------------------------------------------- */

/*!
 * One registered number. Filled completely before it is linked and never changed afterwards;
 * the texts live in the tail of the same allocation, so a sender holding a reference can read
 * it without any lock, even after its trunk was refreshed or removed.
 */
struct sms_did {
    const char *keycode;
    const char *name;
    const char *sms_api_user;
    const char *sms_api_password;
    uint32_t provider;
    int32_t config_timeout_ms;
    int32_t config_retries;
    int32_t config_retry_wait_ms;
    char number[0]; /*!< the normalised number, then keycode, name, user and password */
};

namespace
{

/*! A number that a trunk lists and another trunk holds, and which trunk that is. */
struct conceded_number {
    std::string number;
    std::string holder;
};

/*! The records of one trunk, sorted by number. */
struct trunk_records {
    std::string name;
    /*! Borrowed: each is linked in the registry's container, which holds its reference. */
    std::vector<struct sms_did *> records;
    /*! The numbers it lists that other trunks held at its last refresh, sorted by number: the
     * take-over was reported then, and is reported again only when it changes. */
    std::vector<conceded_number> conceded;
};

/*!
 * The registry: the records by number, and beside them the index of each trunk's records. The
 * index changes only under the container's write lock, in the same step as the container, so it
 * always names exactly the linked records of each trunk; that keeps the work of one trunk in
 * proportion to its own numbers. Senders use the container alone.
 */
struct did_registry {
    struct ao2_container *dids = nullptr; /*!< owned */
    /*! Trunk name to its records; each key views the name held by its own entry. Trunks with
     * neither records nor conceded numbers have no entry. */
    std::unordered_map<std::string_view, std::unique_ptr<trunk_records>> trunks;
    /*! The numbers of the trunk vantora_sms_add_endpoint is handling, kept between calls so that
     * a refresh allocates nothing once it has grown; used under the write lock only. */
    std::vector<const char *> listed;

    ~did_registry()
    {
        ao2_cleanup(dids);
    }
};

void did_registry_destroy(void *registry) noexcept
{
    static_cast<struct did_registry *>(registry)->~did_registry();
}

/*!
 * The registry, one reference held here while the module is loaded. A sender takes its own
 * reference under the lock, so it can never take one that vantora_sms_unload has already let
 * go of; the container has its own read/write lock for its contents and for the index. A plain
 * pointer and a lock that needs no destruction: the process may exit with the module loaded (a
 * fast stop unloads nothing), and nothing here may then release a platform reference.
 */
struct did_registry *sms_dids;
ast_rwlock_t sms_dids_lock = AST_RWLOCK_INIT_VALUE;

/*! Buckets of the number registry: a prime, so that a PBX of thousands of trunks (two or more
 * numbers each) still finds a number among a handful. */
constexpr unsigned int sms_did_buckets = 2053;
/*! The largest SMS answer taken: both providers answer with a line of JSON. */
constexpr size_t answer_size_max = 64 * 1024;
constexpr size_t tech_prefix_length = sizeof("vantora:") - 1;

/*! \brief A new reference to the registry, or an empty owner when there is none. */
ao2_owner<struct did_registry> registry_ref() noexcept
{
    vantora::scoped_lock guard(&sms_dids_lock, vantora::scoped_lock::read);
    return ao2_owner<struct did_registry>(
        sms_dids ? static_cast<struct did_registry *>(ao2_bump(sms_dids)) : nullptr);
}

/*! Makes \a registry (a reference the holder takes over; may be null) the registry and releases
 * the one before, outside the lock. */
void replace_registry(struct did_registry *registry) noexcept
{
    struct did_registry *old;
    {
        vantora::scoped_lock guard(&sms_dids_lock, vantora::scoped_lock::write);
        old = sms_dids;
        sms_dids = registry;
    }
    ao2_cleanup(old);
}

/*!
 * \brief The registry's form of a number: a leading "+" (E.164) goes, then a number of 11
 * characters beginning with "1" loses the "1". Returns a suffix of \a number. A "+" alone stays.
 */
const char *normalise_number(const char *number) noexcept
{
    if (number[0] == '+' && number[1] != '\0') {
        ++number;
    }
    if (number[0] == '1' && strlen(number) == 11) {
        return number + 1;
    }
    return number;
}

/*!
 * \brief The sender \a from (as the registry keeps it, national) as \a provider writes it in a
 * request: a leading "1" put back as the provider wants it.
 */
std::string sender_number(const vantora::provider_info &provider, const char *from)
{
    switch (provider.sender) {
    case vantora::sender_form::one_before_ten_digits:
        return strlen(from) == 10 ? std::string("1") + from : std::string(from);
    case vantora::sender_form::one_before_any:
        break;
    }
    return std::string("1") + from;
}

/*!
 * \brief Whether \a text is a telephone number: digits, at least one, after an optional "+".
 * Only such a text may be registered or sent to: it is shown in listings and sent in requests.
 */
bool is_telephone_number(const char *text) noexcept
{
    return vantora::is_digits(text, "+");
}

int sms_did_hash(const void *obj, int flags) noexcept
{
    switch (flags & OBJ_SEARCH_MASK) {
    case OBJ_SEARCH_OBJECT:
        return ast_str_hash(static_cast<const struct sms_did *>(obj)->number);
    case OBJ_SEARCH_KEY:
        return ast_str_hash(static_cast<const char *>(obj));
    default:
        return 0;
    }
}

int sms_did_cmp(void *obj, void *arg, int flags) noexcept
{
    const auto *did = static_cast<const struct sms_did *>(obj);
    switch (flags & OBJ_SEARCH_MASK) {
    case OBJ_SEARCH_OBJECT:
        return strcmp(did->number, static_cast<const struct sms_did *>(arg)->number) ? 0
                                                                                     : CMP_MATCH;
    case OBJ_SEARCH_KEY:
        return strcmp(did->number, static_cast<const char *>(arg)) ? 0 : CMP_MATCH;
    default:
        return CMP_MATCH;
    }
}

int32_t clamp_to_int32(int64_t value) noexcept
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

/*! What a trunk's records hold besides the number: the trunk record and its SMS credentials. */
struct trunk_settings {
    const struct vantora_config *config;
    const char *user;
    const char *password;
};

/*!
 * \brief A new record for one normalised number of a trunk, not yet linked.
 * \retval null when it cannot be allocated.
 */
ao2_owner<struct sms_did> make_did(const struct vantora_config *config, const char *number,
                                   const char *user, const char *password) noexcept
{
    const char *texts[] = {number, config->keycode, config->name, user, password};
    size_t lengths[ARRAY_LEN(texts)];
    size_t size = sizeof(struct sms_did);
    for (size_t i = 0; i < ARRAY_LEN(texts); ++i) {
        lengths[i] = strlen(texts[i]) + 1;
        size += lengths[i];
    }
    ao2_owner<struct sms_did> did(
        static_cast<struct sms_did *>(ao2_alloc_options(size, nullptr, AO2_ALLOC_OPT_LOCK_NOLOCK)));
    if (!did) {
        return did;
    }
    char *tail = did->number;
    const char **fields[ARRAY_LEN(texts)] = {nullptr, &did->keycode, &did->name, &did->sms_api_user,
                                             &did->sms_api_password};
    for (size_t i = 0; i < ARRAY_LEN(texts); ++i) {
        memcpy(tail, texts[i], lengths[i]);
        if (fields[i]) {
            *fields[i] = tail;
        }
        tail += lengths[i];
    }
    did->provider = config->provider;
    /* A time-out beyond 32 bits saturates: cutting it would turn a long limit into a short or
     * negative one. */
    did->config_timeout_ms = clamp_to_int32(config->config_timeout_ms);
    did->config_retries = config->config_retries;
    did->config_retry_wait_ms = config->config_retry_wait_ms;
    return did;
}

/*! \brief Whether \a did holds exactly what make_did would put in a record of the trunk now. */
bool same_settings(const struct sms_did &did, const struct trunk_settings &settings) noexcept
{
    const struct vantora_config &config = *settings.config;
    return did.provider == config.provider &&
           did.config_timeout_ms == clamp_to_int32(config.config_timeout_ms) &&
           did.config_retries == config.config_retries &&
           did.config_retry_wait_ms == config.config_retry_wait_ms &&
           !strcmp(did.keycode, config.keycode) && !strcmp(did.sms_api_user, settings.user) &&
           !strcmp(did.sms_api_password, settings.password);
}

bool number_before(const char *left, const char *right) noexcept
{
    return strcmp(left, right) < 0;
}

bool same_number(const char *left, const char *right) noexcept
{
    return !strcmp(left, right);
}

/*! \brief Text of member "number" of a DID entry, or null when missing or not a string. */
const char *did_number(struct ast_json *entry) noexcept
{
    return ast_json_string_get(ast_json_object_get(entry, "number"));
}

/*!
 * \brief Fill \a listed with the normalised numbers of a document's "dids" (pointers into the
 * document), sorted, each once. A single DID object stands for a list of one. A text that is no
 * telephone number goes to \a refused instead (as far as it can hold them).
 * \retval false when the list could not hold them all; it holds those it took then.
 */
bool list_numbers(struct ast_json *list, std::vector<const char *> &listed,
                  std::vector<const char *> &refused) noexcept
{
    listed.clear();
    bool complete = true;
    auto take = [&listed, &refused](struct ast_json *entry) {
        const char *number = did_number(entry);
        if (ast_strlen_zero(number)) {
            return;
        }
        if (!is_telephone_number(number)) {
            try {
                refused.push_back(number);
            } catch (const std::bad_alloc &) {
            }
            return;
        }
        listed.push_back(normalise_number(number));
    };
    try {
        if (list && ast_json_typeof(list) == AST_JSON_ARRAY && ast_json_array_size(list) > 0) {
            for (size_t i = 0; i < ast_json_array_size(list); ++i) {
                take(ast_json_array_get(list, i));
            }
        } else if (list) {
            take(list);
        }
    } catch (const std::bad_alloc &) {
        complete = false;
    }
    std::sort(listed.begin(), listed.end(), number_before);
    listed.erase(std::unique(listed.begin(), listed.end(), same_number), listed.end());
    return complete;
}

/*! \brief The index entry of the trunk \a name, or null when it has none. */
struct trunk_records *find_trunk(const struct did_registry &registry, const char *name) noexcept
{
    auto found = registry.trunks.find(std::string_view(name));
    return found == registry.trunks.end() ? nullptr : found->second.get();
}

/*!
 * \brief Whether the trunk \a own had already conceded \a number to the trunk \a holder at its
 * last refresh.
 */
bool conceded_to(const struct trunk_records *own, const char *number, const char *holder) noexcept
{
    if (!own) {
        return false;
    }
    auto found = std::lower_bound(
        own->conceded.begin(), own->conceded.end(), number,
        [](const conceded_number &left, const char *right) { return left.number < right; });
    return found != own->conceded.end() && found->number == number && found->holder == holder;
}

/*!
 * \brief Whether a refresh of the trunk would leave the registry as it is: its records are
 * those of the numbers it lists, with its current settings, and each listed number it has no
 * record of is held by the trunk that held it at the last refresh. Runs under the registry's
 * write lock and allocates nothing.
 */
bool trunk_unchanged(const struct did_registry &registry, const struct trunk_settings &settings,
                     const std::vector<const char *> &listed) noexcept
{
    const struct trunk_records *own = find_trunk(registry, settings.config->name);
    const size_t owned = own ? own->records.size() : 0;
    size_t next = 0;
    size_t conceded = 0;
    for (const char *number : listed) {
        if (next < owned) {
            const struct sms_did &did = *own->records[next];
            int order = strcmp(did.number, number);
            if (order < 0) {
                return false; /* a number the trunk no longer lists */
            }
            if (order == 0) {
                if (!same_settings(did, settings)) {
                    return false;
                }
                ++next;
                continue;
            }
        }
        ao2_owner<struct sms_did> holder(static_cast<struct sms_did *>(
            ao2_find(registry.dids, number, (enum search_flags)(OBJ_SEARCH_KEY | OBJ_NOLOCK))));
        if (!holder || !strcmp(holder->name, settings.config->name) ||
            !conceded_to(own, number, holder->name)) {
            return false;
        }
        ++conceded;
    }
    /* A concession the trunk no longer makes is news too: it is reported when made again. */
    return next == owned && conceded == (own ? own->conceded.size() : 0);
}

/*!
 * \brief Note in \a conceded (in the order of the listed numbers, so sorted) that the trunk of
 * \a entry lists \a number, which the trunk \a holder holds, and warn when its last refresh did
 * not note the same. When the note cannot be kept, the next refresh warns again.
 */
void concede(const struct trunk_records &entry, std::vector<conceded_number> &conceded,
             const char *number, const char *holder) noexcept
{
    if (!conceded_to(&entry, number, holder)) {
        const std::string holder_text = vantora::printable(holder);
        ast_log(LOG_WARNING,
                "Number %s of trunk '%s' is already used by trunk '%s'; SMS from it go out "
                "through '%s'\n",
                vantora::printable(number).c_str(), vantora::printable(entry.name.c_str()).c_str(),
                holder_text.c_str(), holder_text.c_str());
    }
    try {
        conceded.push_back({number, holder});
    } catch (const std::bad_alloc &) {
    }
}

/*!
 * \brief Bring the trunk's records in step with its numbers and settings; runs under the
 * registry's write lock.
 *
 * A number registered by another trunk stays with that trunk, and is noted as conceded; a
 * concession not noted at the last refresh is reported with a warning, so that passes that
 * change nothing stay quiet. A record of this trunk is replaced by a fresh one (unlinked and the
 * fresh one linked in the same step); without a fresh one the number goes rather than keep stale
 * credentials. With a \a complete list the numbers the trunk no longer lists leave; without one
 * nothing can be judged stale, and they stay. When the index cannot grow, the trunk's records
 * stay as they were.
 */
void refresh_trunk(struct did_registry &registry, const struct trunk_settings &settings,
                   const std::vector<const char *> &listed, bool complete) noexcept
{
    const char *name = settings.config->name;
    struct trunk_records *entry = find_trunk(registry, name);
    std::vector<struct sms_did *> kept;
    std::vector<conceded_number> conceded;
    try {
        /* Every listed number and every old record adds at most one record. */
        kept.reserve(listed.size() + (entry ? entry->records.size() : 0));
        if (!entry) {
            if (listed.empty()) {
                return;
            }
            auto fresh_entry = std::make_unique<trunk_records>();
            fresh_entry->name = name;
            entry = fresh_entry.get();
            std::string_view key(entry->name);
            registry.trunks.emplace(key, std::move(fresh_entry)); /* the index owns it now */
        }
    } catch (const std::bad_alloc &) {
        return;
    }

    struct ao2_container *dids = registry.dids;
    const std::vector<struct sms_did *> &old = entry->records;
    size_t at = 0;
    /* An old record before the next listed number is one the trunk no longer lists. It is read
     * before it is unlinked, since the container may hold its last reference. */
    auto pass_unlisted = [&](const char *until) {
        for (; at < old.size() && (!until || strcmp(old[at]->number, until) < 0); ++at) {
            if (complete) {
                ao2_unlink_flags(dids, old[at], OBJ_NOLOCK);
            } else {
                kept.push_back(old[at]);
            }
        }
    };
    for (const char *number : listed) {
        pass_unlisted(number);
        if (at < old.size() && !strcmp(old[at]->number, number)) {
            ++at; /* the look-up below finds it */
        }
        ao2_owner<struct sms_did> existing(static_cast<struct sms_did *>(
            ao2_find(dids, number, (enum search_flags)(OBJ_SEARCH_KEY | OBJ_NOLOCK))));
        if (existing && strcmp(existing->name, name)) {
            concede(*entry, conceded, number, existing->name);
            continue;
        }
        ao2_owner<struct sms_did> fresh =
            make_did(settings.config, number, settings.user, settings.password);
        if (existing) {
            ao2_unlink_flags(dids, existing.get(), OBJ_NOLOCK);
        }
        if (fresh && ao2_link_flags(dids, fresh.get(), OBJ_NOLOCK)) {
            kept.push_back(fresh.get()); /* the container holds its reference */
        }
    }
    pass_unlisted(nullptr);

    entry->records.swap(kept);
    entry->conceded.swap(conceded);
    if (entry->records.empty() && entry->conceded.empty()) {
        registry.trunks.erase(std::string_view(name));
    }
}

/*! \brief Text of member \a key of \a object when it is a string, else empty text. */
const char *member_text(struct ast_json *object, const char *key) noexcept
{
    const char *text = ast_json_string_get(ast_json_object_get(object, key));
    return text ? text : "";
}

/*! \brief The secrets of a record that no log line may show: its keycode and SMS password. */
std::vector<std::string> record_secrets(const struct sms_did &did)
{
    return {did.keycode, did.sms_api_password};
}

/*!
 * \brief A text that a provider wrote, fit for the log: the record's secrets masked, control
 * characters escaped (empty when that cannot be allocated).
 */
std::string shown_text(const char *text, const struct sms_did &did) noexcept
{
    try {
        return vantora::printable(vantora::mask_secrets(text, record_secrets(did)).c_str());
    } catch (const std::bad_alloc &) {
        return std::string();
    }
}

/*! \brief The parser's error text about an answer, fit for the log (parser_error_text). */
std::string shown_parser_error(const char *error_text, const struct sms_did &did) noexcept
{
    try {
        return vantora::parser_error_text(error_text, record_secrets(did));
    } catch (const std::bad_alloc &) {
        return std::string();
    }
}

/*! The request of one message: where it goes and the same address as the log may show it. */
struct sms_request {
    text_owner url;
    std::string logged_url;
};

/*!
 * \brief The request URL of the record's provider: with a path request, keycode, From (in the
 * provider's form) and To each one percent-encoded path segment after the SMS address; with a
 * form request, the SMS address itself. \retval 0 on success, -1 after logging why not.
 */
int build_url(const struct sms_did &did, const char *to, const char *from,
              struct sms_request &request) noexcept
{
    const vantora::provider_info *provider = vantora::provider_at(did.provider);
    if (!provider) {
        ast_log(LOG_ERROR, "%s: Unknown provider when trying to send SMS\n", did.name);
        return -1;
    }
    try {
        switch (provider->sms_shape) {
        case vantora::sms_request_shape::form_with_basic_auth:
            request.url.reset(ast_strdup(provider->sms_url));
            if (request.url) {
                request.logged_url = request.url.get();
                return 0;
            }
            break;
        case vantora::sms_request_shape::path: {
            const std::string sender = sender_number(*provider, from);
            curl_text_owner keycode_segment(curl_easy_escape(nullptr, did.keycode, 0));
            curl_text_owner from_segment(curl_easy_escape(nullptr, sender.c_str(), 0));
            curl_text_owner to_segment(curl_easy_escape(nullptr, to, 0));
            char *url = nullptr;
            if (keycode_segment && from_segment && to_segment &&
                ast_asprintf(&url, "%s/%s/%s/%s", provider->sms_url, keycode_segment.get(),
                             from_segment.get(), to_segment.get()) >= 0) {
                request.url.reset(url);
                request.logged_url = std::string(provider->sms_url) + "/" +
                                     mask_secret(did.keycode) + "/" + from_segment.get() + "/" +
                                     to_segment.get();
                return 0;
            }
            break;
        }
        }
    } catch (const std::bad_alloc &) {
    }
    ast_log(LOG_ERROR, "%s: Could not construct URL for sending SMS to '%s' from '%s'\n", did.name,
            vantora::printable(to).c_str(), from);
    return -1;
}

/*! \brief Add one named text part to the form. \retval 0 on success, -1 on failure. */
int add_form_part(curl_mime *form, const char *name, const char *data) noexcept
{
    curl_mimepart *part = curl_mime_addpart(form);
    if (!part || curl_mime_name(part, name) != CURLE_OK ||
        curl_mime_data(part, data, CURL_ZERO_TERMINATED) != CURLE_OK) {
        return -1;
    }
    return 0;
}

/*!
 * \brief Judge the provider's answer of HTTP status \a status by its "status" member, as the
 * provider's verdict says; an answer whose status is no success (2xx) is a refusal whatever it
 * holds. \retval 0 accepted, -1 refused or unreadable (logged).
 */
int judge_answer(struct ast_str *text, const struct sms_did &did, const char *to,
                 long status) noexcept
{
    ast_str_trim_blanks(text);
    struct ast_json_error error = {};
    json_owner answer(ast_json_load_str(text, &error));
    const std::string shown_to = vantora::printable(to);
    if (status < 200 || status > 299) {
        /* The provider's message, when the page has one, says why. */
        const char *message =
            answer ? ast_json_string_get(ast_json_object_get(answer.get(), "message")) : nullptr;
        ast_log(LOG_ERROR, "%s: Error sending SMS to '%s': HTTP %ld from %s%s%s\n", did.name,
                shown_to.c_str(), status,
                vantora::url_host(vantora::providers[did.provider].sms_url).c_str(),
                ast_strlen_zero(message) ? "" : ": ",
                ast_strlen_zero(message) ? "" : shown_text(message, did).c_str());
        return -1;
    }
    if (!answer) {
        ast_log(LOG_ERROR, "%s: Error '%s' at position %d when sending SMS\n", did.name,
                shown_parser_error(error.text, did).c_str(), error.position);
        return -1;
    }
    struct ast_json *verdict = ast_json_object_get(answer.get(), "status");
    bool accepted = false;
    switch (vantora::providers[did.provider].verdict) {
    case vantora::sms_verdict::status_true:
        accepted = verdict && ast_json_is_true(verdict);
        break;
    case vantora::sms_verdict::status_success: {
        const char *verdict_text = verdict ? ast_json_string_get(verdict) : nullptr;
        accepted = verdict_text && !strcmp(verdict_text, "success");
        break;
    }
    }
    if (accepted) {
        return 0;
    }
    ast_log(LOG_ERROR, "%s: Error sending SMS to '%s': %s\n", did.name, shown_to.c_str(),
            shown_text(member_text(answer.get(), "message"), did).c_str());
    return -1;
}

/*! \brief Says that a send from trunk \a name failed and when it is tried again. */
void warn_of_send_retry(const char *name, const std::string &to, const std::string &error,
                        const std::string &url, int wait_ms, int retries_left) noexcept
{
    ast_log(LOG_WARNING,
            "%s: Error sending SMS to '%s': %s ('%s') Retrying in %dms.  %d retries left\n", name,
            to.c_str(), error.c_str(), url.c_str(), wait_ms, retries_left);
}

/*!
 * \brief Post one message for a registered sender: build the request, transfer it with the
 * trunk's time-out and retries, judge the answer. \retval 0 sent, -1 not (logged).
 */
int post_sms(const struct sms_did &did, const char *to, const char *from, const char *body) noexcept
{
    struct sms_request request;
    if (build_url(did, to, from, request)) {
        return -1;
    }
    /* Every line names the trunk; the To number is the sender's text, shown escaped. */
    const char *name = did.name;
    const std::string shown_to = vantora::printable(to);
    /* The form is declared before the transfer so that the handle, which refers to it, goes
     * first on every path. */
    curl_mime_owner form;
    https_transfer transfer;
    if (!transfer.open(request.url.get(), static_cast<long>(did.config_timeout_ms))) {
        if (!transfer.answer()) {
            ast_log(LOG_ERROR, "%s: Could not create buffer to hold response\n", name);
        } else {
            ast_log(LOG_ERROR, "%s: Unable to initialize curl library\n", name);
        }
        return -1;
    }
    transfer.limit_answer(answer_size_max);
    CURL *handle = transfer.handle();
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    const vantora::provider_info &provider = vantora::providers[did.provider];
    const bool with_form = provider.sms_shape == vantora::sms_request_shape::form_with_basic_auth;
    if (with_form) {
        curl_easy_setopt(handle, CURLOPT_USERNAME, did.sms_api_user);
        curl_easy_setopt(handle, CURLOPT_PASSWORD, did.sms_api_password);
    }
    form.reset(curl_mime_init(handle));
    bool built = form && add_form_part(form.get(), "text", body) == 0;
    if (built && with_form) {
        try {
            /* Each part keeps its own copy. */
            const std::string sender = sender_number(provider, from);
            built = add_form_part(form.get(), "from", sender.c_str()) == 0 &&
                    add_form_part(form.get(), "to", to) == 0 &&
                    add_form_part(form.get(), "messageType", "SMS") == 0;
        } catch (const std::bad_alloc &) {
            built = false;
        }
    }
    if (!built) {
        ast_log(LOG_ERROR, "%s: Could not build the form for sending SMS to '%s' from '%s'\n", name,
                shown_to.c_str(), from);
        return -1;
    }
    curl_easy_setopt(handle, CURLOPT_MIMEPOST, form.get());

    ast_debug(3, "Sending SMS to '%s' from '%s' using URL '%s'\n", shown_to.c_str(), from,
              request.logged_url.c_str());
    const std::vector<std::string> secrets = record_secrets(did);
    /* A negative count makes a single attempt, as 0 does. */
    vantora::transfer_result result =
        transfer.run(did.config_retries, did.config_retry_wait_ms, secrets,
                     [&](const std::string &error, int left) {
                         warn_of_send_retry(name, shown_to, error, request.logged_url,
                                            did.config_retry_wait_ms, left);
                     });
    switch (result.kind) {
    case vantora::transfer_result::out_of_memory:
        ast_log(LOG_ERROR, "%s: Could not create buffer to hold response\n", name);
        return -1;
    case vantora::transfer_result::failed:
        ast_log(LOG_ERROR, "%s: Error sending SMS to '%s': %s ('%s') No retries left\n", name,
                shown_to.c_str(), result.error.c_str(), request.logged_url.c_str());
        return -1;
    case vantora::transfer_result::sent:
    case vantora::transfer_result::refused:
        break;
    }
    if (result.attempts > 1) {
        ast_log(LOG_NOTICE, "%s: SMS to '%s' sent successfully after %d retries\n", name,
                shown_to.c_str(), result.attempts - 1);
    }
    return judge_answer(transfer.answer(), did, to, result.status);
}

/*!
 * \brief The send operation of the message technology "vantora": the destination is
 * "vantora:" followed by the To number, the sender a DID of one of the module's trunks.
 * \retval 0 when the provider accepted the message, -1 otherwise.
 */
int vantora_sms_send(const struct ast_msg *msg, const char *to, const char *from) noexcept
{
    ast_debug(3, "Sending SMS to '%s' from '%s'\n", vantora::printable(S_OR(to, "")).c_str(),
              vantora::printable(S_OR(from, "")).c_str());
    if (!to || strlen(to) <= tech_prefix_length) {
        ast_log(LOG_ERROR, "A To number must be provided when sending a Vantora SMS\n");
        return -1;
    }
    const char *to_number = to + tech_prefix_length;
    if (!is_telephone_number(to_number)) {
        ast_log(LOG_ERROR,
                "To number '%s' is not a number (digits with an optional leading '+') when "
                "sending a Vantora SMS\n",
                vantora::printable(to_number).c_str());
        return -1;
    }
    if (ast_strlen_zero(from)) {
        ast_log(LOG_ERROR, "A From DID must be provided when sending a Vantora SMS\n");
        return -1;
    }
    const char *body = ast_msg_get_body(msg);
    if (ast_strlen_zero(body)) {
        ast_log(LOG_ERROR, "Text must be provided when sending a Vantora SMS\n");
        return -1;
    }
    const char *from_number = normalise_number(from);

    ao2_owner<struct sms_did> did;
    if (ao2_owner<struct did_registry> registry = registry_ref()) {
        did.reset(
            static_cast<struct sms_did *>(ao2_find(registry->dids, from_number, OBJ_SEARCH_KEY)));
    }
    if (!did) {
        ast_log(LOG_ERROR, "From DID '%s' was not found on this system\n",
                vantora::printable(from_number).c_str());
        return -1;
    }
    return post_sms(*did, to_number, from_number, body);
}

const struct ast_msg_tech vantora_msg_tech = {
    "vantora",
    vantora_sms_send,
};

} // namespace

int vantora_sms_load(void)
{
    ao2_owner<struct ao2_container> dids(ao2_container_alloc_hash(
        AO2_ALLOC_OPT_LOCK_RWLOCK, 0, sms_did_buckets, sms_did_hash, nullptr, sms_did_cmp));
    if (!dids) {
        return -1;
    }
    void *block = ao2_alloc_options(sizeof(struct did_registry), did_registry_destroy,
                                    AO2_ALLOC_OPT_LOCK_NOLOCK);
    if (!block) {
        return -1;
    }
    static_assert(std::is_nothrow_default_constructible_v<struct did_registry>);
    struct did_registry *registry = new (block) did_registry;
    registry->dids = dids.release(); /* the registry owns the container now */
    replace_registry(registry);      /* the holder owns the registry now */
    if (ast_msg_tech_register(&vantora_msg_tech)) {
        replace_registry(nullptr);
        return -1;
    }
    return 0;
}

int vantora_sms_unload(void)
{
    /* Once unregistering returns no send through the technology runs any more. */
    int result = ast_msg_tech_unregister(&vantora_msg_tech);
    replace_registry(nullptr);
    return result;
}

void vantora_sms_add_endpoint(const struct vantora_config *config)
{
    ao2_owner<struct did_registry> registry = registry_ref();
    if (!registry || !config) {
        return;
    }
    struct ast_json *document = config->document;
    struct ast_json *sms_info = ast_json_object_get(document, "sms_info");
    const struct trunk_settings settings = {config, member_text(sms_info, "sms_api_user"),
                                            member_text(sms_info, "sms_api_password")};

    /* One step under the write lock: a trunk whose records are already what it lists is left
     * as it is, any other has its records refreshed. */
    std::vector<const char *> refused; /* texts of the document */
    ao2_wrlock(registry->dids);
    std::vector<const char *> &listed = registry->listed;
    bool complete = list_numbers(ast_json_object_get(document, "dids"), listed, refused);
    if (!complete || !trunk_unchanged(*registry, settings, listed)) {
        refresh_trunk(*registry, settings, listed, complete);
    }
    listed.clear(); /* its texts belong to the document */
    ao2_unlock(registry->dids);
    for (const char *number : refused) {
        ast_log(LOG_WARNING, "%s: DID '%s' is not a telephone number and is left out\n",
                config->name, vantora::printable(number).c_str());
    }
}

void vantora_sms_remove_endpoint(const char *name)
{
    ao2_owner<struct did_registry> registry = registry_ref();
    if (!registry || !name) {
        return;
    }
    ao2_wrlock(registry->dids);
    auto found = registry->trunks.find(std::string_view(name));
    if (found != registry->trunks.end()) {
        for (struct sms_did *did : found->second->records) {
            ao2_unlink_flags(registry->dids, did, OBJ_NOLOCK);
        }
        registry->trunks.erase(found);
    }
    ao2_unlock(registry->dids);
}

std::vector<std::string> vantora_sms_trunk_numbers(const char *name) noexcept
{
    std::vector<std::string> numbers;
    ao2_owner<struct did_registry> registry = registry_ref();
    if (!registry || !name) {
        return numbers;
    }
    ao2_rdlock(registry->dids);
    if (const struct trunk_records *own = find_trunk(*registry, name)) {
        try {
            /* The index keeps them sorted. */
            numbers.reserve(own->records.size());
            for (const struct sms_did *did : own->records) {
                numbers.emplace_back(did->number);
            }
        } catch (const std::bad_alloc &) {
            numbers.clear();
        }
    }
    ao2_unlock(registry->dids);
    return numbers;
}
