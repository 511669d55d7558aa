/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * res_pjsip_config_vantora: what the module's two units share.
 *
 * The trunk record is made by the provisioning fetch and owned by the trunk-record registry of
 * the module frame; the SMS side reads it only for the length of one call and copies what it
 * keeps. Beside it: the providers, the one mask for secrets, the one HTTPS transfer, the owner
 * type for platform references and the lock guard, each written once and used by both units.
 *
 * Both units include "asterisk.h", the standard headers and the platform's headers (in that
 * order) before this one.
 */
#ifndef VANTORA_SMS_H
#define VANTORA_SMS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include <curl/curl.h>

extern "C" {
#include "asterisk/astobj2.h"
#include "asterisk/config.h"
#include "asterisk/json.h"
#include "asterisk/lock.h"
#include "asterisk/strings.h"
#include "asterisk/time.h"
#include "asterisk/utils.h"
}

#ifndef VANTORA_CALLHARBOR_PROVISIONING_URL
#error "VANTORA_CALLHARBOR_PROVISIONING_URL must name the callharbor provisioning base URL"
#endif
#ifndef VANTORA_NX_PROVISIONING_URL
#error "VANTORA_NX_PROVISIONING_URL must name the nx provisioning base URL"
#endif
#ifndef VANTORA_CALLHARBOR_SMS_URL
#error "VANTORA_CALLHARBOR_SMS_URL must name the callharbor SMS endpoint"
#endif
#ifndef VANTORA_NX_SMS_URL
#error "VANTORA_NX_SMS_URL must name the nx SMS endpoint"
#endif

/*! Longest keycode a provider issues. */
#define VANTORA_KEYCODE_MAX 64

/*! One trunk: its provider, keycode, fetch settings and provisioning document. */
struct vantora_config {
    uint32_t provider; /*!< an index into vantora::providers */
    char keycode[VANTORA_KEYCODE_MAX + 1];
    int64_t config_timeout_ms;
    int32_t config_retries;
    int32_t config_retry_wait_ms;
    struct ast_json *document; /*!< owned: the parsed provisioning document */
    /*! The document's unsupported codecs were warned of (once per record, not once per pass). */
    mutable bool codecs_warned;
    char name[0]; /*!< the section name, stored in the same block */
};

/*!
 * \brief Create the DID registry and register the message technology "vantora".
 * \retval 0 on success, -1 on failure (no registry then).
 */
int vantora_sms_load(void);

/*! \brief Unregister the message technology, then release the registry. \return the unregister
 * result. */
int vantora_sms_unload(void);

/*!
 * \brief Register the numbers of the trunk's provisioning document, refreshing the trunk's own
 * records and dropping the numbers it no longer lists (the record is only read).
 */
void vantora_sms_add_endpoint(const struct vantora_config *config);

/*! \brief Forget every number of the trunk whose section is \a name. */
void vantora_sms_remove_endpoint(const char *name);

/*!
 * \brief The numbers registered for the trunk whose section is \a name, sorted, read under the
 * registry's read lock. Empty when it has none, when there is no registry, or when the list
 * cannot be allocated.
 */
std::vector<std::string> vantora_sms_trunk_numbers(const char *name) noexcept;

namespace vantora
{

/* --- providers ------------------------------------------------------------------------------ */

/*! How a provider takes a message. */
enum class sms_request_shape {
    /*! POST to SMS_URL/KEYCODE/FROM/TO, each one path segment, the text as the form's "text" */
    path,
    /*! POST to SMS_URL with basic authentication (the trunk's SMS account), the form's "text",
     * "from", "to" and "messageType" = "SMS" */
    form_with_basic_auth,
};

/*! How a provider writes the sender of a message (the registry keeps the national number). */
enum class sender_form {
    one_before_ten_digits, /*!< a "1" before a number of 10 digits, any other as it is */
    one_before_any,        /*!< a "1" before every number */
};

/*! How a provider says that it took a message, in the JSON answer's member "status". */
enum class sms_verdict {
    status_true,    /*!< the JSON value true */
    status_success, /*!< the text "success" */
};

/*!
 * What the module knows of one provider; a trunk record stores its index. Everything that one
 * provider does otherwise than another is a member here.
 */
struct provider_info {
    const char *name;             /*!< as written in vantora.conf */
    const char *provisioning_url; /*!< the keycode follows directly */
    const char *sms_url;
    /*! The endpoint's codecs when the provider fixes them, or null: the document's codecs. */
    const char *fixed_allow;
    /*! The document must hold peer settings (checked; the module applies none of them). */
    bool needs_peer_settings;
    sms_request_shape sms_shape;
    sender_form sender;
    sms_verdict verdict;
};

/*! The providers, in the order of their indexes. */
inline constexpr provider_info providers[] = {
    {"callharbor", VANTORA_CALLHARBOR_PROVISIONING_URL, VANTORA_CALLHARBOR_SMS_URL, nullptr, true,
     sms_request_shape::path, sender_form::one_before_ten_digits, sms_verdict::status_true},
    {"nx", VANTORA_NX_PROVISIONING_URL, VANTORA_NX_SMS_URL, "!all,ulaw,g722", false,
     sms_request_shape::form_with_basic_auth, sender_form::one_before_any,
     sms_verdict::status_success},
};
inline constexpr uint32_t provider_nx = 1;

/*! \brief The provider of index \a index, or null for an index no provider has. */
inline const provider_info *provider_at(uint32_t index) noexcept
{
    return index < sizeof(providers) / sizeof(providers[0]) ? &providers[index] : nullptr;
}

/* --- ownership ------------------------------------------------------------------------------ */

/*! \brief One owned platform reference of type T, released with Release. Move-only. */
template <typename T, void (*Release)(T *)>
class owner
{
  public:
    owner() noexcept = default;
    explicit owner(T *value) noexcept : value_(value) {}
    owner(const owner &) = delete;
    owner &operator=(const owner &) = delete;
    owner(owner &&other) noexcept : value_(other.release()) {}
    owner &operator=(owner &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~owner()
    {
        reset();
    }

    T *get() const noexcept
    {
        return value_;
    }
    T *operator->() const noexcept
    {
        return value_;
    }
    template <typename U = T>
    U &operator*() const noexcept
    {
        return *value_;
    }
    /*! \brief For calls that write the reference in place (growable strings, variable lists). */
    T **address() noexcept
    {
        return &value_;
    }
    /*! \brief Gives the reference up; the caller owns it now. */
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

/* The platform's release calls are macros on the platform: these give them an address. */
template <typename T>
void release_ao2(T *object) noexcept
{
    ao2_cleanup(object);
}
inline void release_memory(char *block) noexcept
{
    ast_free(block);
}
inline void release_str(struct ast_str *text) noexcept
{
    ast_free(text);
}
inline void release_json(struct ast_json *value) noexcept
{
    ast_json_unref(value);
}
inline void release_variables(struct ast_variable *list) noexcept
{
    ast_variables_destroy(list);
}
inline void release_config(struct ast_config *config) noexcept
{
    ast_config_destroy(config);
}
inline void release_curl(CURL *handle) noexcept
{
    curl_easy_cleanup(handle);
}
inline void release_curl_text(char *text) noexcept
{
    curl_free(text);
}
inline void release_curl_mime(curl_mime *form) noexcept
{
    curl_mime_free(form);
}

template <typename T>
using ao2_owner = owner<T, release_ao2<T>>; /*!< one ao2 reference */
using text_owner = owner<char, release_memory>;
using str_owner = owner<struct ast_str, release_str>;
using json_owner = owner<struct ast_json, release_json>;
using variables_owner = owner<struct ast_variable, release_variables>; /*!< a whole list */
using config_owner = owner<struct ast_config, release_config>;
using curl_owner = owner<CURL, release_curl>;
using curl_text_owner = owner<char, release_curl_text>;
using curl_mime_owner = owner<curl_mime, release_curl_mime>;

/* --- state that outlives exit --------------------------------------------------------------- */

/*!
 * \brief A static object of the module that is made when the library is opened and never
 * destroyed. A fast stop of the PBX unloads no module: exit() runs the static destructors while
 * the module may still run on other threads (a reload, a send, a write in the background), and a
 * container destroyed under them would crash the stop. Unload empties these objects instead, so
 * that nothing of them is left on the heap when the library is closed.
 */
template <typename T>
class lasting
{
  public:
    lasting()
    {
        new (storage_) T();
    }
    lasting(const lasting &) = delete;
    lasting &operator=(const lasting &) = delete;
    T &operator*() noexcept
    {
        return *std::launder(reinterpret_cast<T *>(storage_));
    }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

/* --- locks ---------------------------------------------------------------------------------- */

/*! \brief Holds a read-write lock (read or write) or a mutex for one scope. */
class scoped_lock
{
  public:
    enum mode { read, write };
    scoped_lock(ast_rwlock_t *lock, mode how) noexcept : rwlock_(lock)
    {
        if (how == read) {
            ast_rwlock_rdlock(rwlock_);
        } else {
            ast_rwlock_wrlock(rwlock_);
        }
    }
    explicit scoped_lock(ast_mutex_t *lock) noexcept : mutex_(lock)
    {
        ast_mutex_lock(mutex_);
    }
    scoped_lock(const scoped_lock &) = delete;
    scoped_lock &operator=(const scoped_lock &) = delete;
    ~scoped_lock()
    {
        if (rwlock_) {
            ast_rwlock_unlock(rwlock_);
        } else {
            ast_mutex_unlock(mutex_);
        }
    }

  private:
    ast_rwlock_t *rwlock_ = nullptr;
    ast_mutex_t *mutex_ = nullptr;
};

/* --- secrets -------------------------------------------------------------------------------- */

/*!
 * \brief The one mask for every secret the module logs: a value of 12 characters or more becomes
 * "****" and its last 4 characters, a shorter one "****".
 */
std::string mask_secret(const char *secret);

/*! How much of the secrets mask_secrets looks for. */
enum class secret_masking {
    whole,     /*!< whole occurrences: for long texts such as a provider's message */
    fragments, /*!< any run of 6 characters of one as well: for short error texts, which may
                    quote a token cut anywhere */
};

/*!
 * \brief \a text with every occurrence of each of \a secrets masked, in its plain and its
 * JSON-escaped spellings (the longest match wins at each position); empty text when memory
 * runs out.
 */
std::string mask_secrets(const char *text, const std::vector<std::string> &secrets,
                         secret_masking masking = secret_masking::whole) noexcept;

/* --- text from outside ---------------------------------------------------------------------- */

/*! A control character in a text: where it starts, and its code point. */
struct control_character {
    const char *at; /*!< null: there is none */
    unsigned code;
};

/*!
 * \brief The control character that starts at \a text (\a length bytes left), if any: C0 (tab
 * included), DEL, the C1 controls and the line and paragraph separators U+2028 and U+2029 as
 * UTF-8 writes them. Each would start a line, or pass for a line break, where a value is
 * written. \return its length in bytes (0: none) and its code point in \a code.
 */
size_t control_character_at(const char *text, size_t length, unsigned *code) noexcept;

/*! \brief The first control character of \a text (see control_character_at). */
control_character first_control_character(const char *text) noexcept;

/*! \brief A code point as the log names it: "0x0a", "U+2028". */
std::string control_character_name(unsigned code);

/*! \brief Whether \a text is digits, at least one, after at most one of the characters of
 * \a signs. */
inline bool is_digits(const char *text, const char *signs) noexcept
{
    if (*text && strchr(signs, *text)) {
        ++text;
    }
    if (!*text) {
        return false;
    }
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

/*!
 * \brief \a text fit for one log line or console line: every control character (see
 * control_character_at) escaped as "\n", "\r", "\t", "\x01" or "\u2028", everything else as
 * it is; empty text for null, or when memory runs out. For whatever a provider or the
 * network wrote: answers, their members, parser and transfer error texts.
 */
std::string printable(const char *text) noexcept;

/*!
 * \brief A JSON parser's error text about a provider's answer, fit for the log: the piece of the
 * answer it quotes ("... near 'TOKEN'") masked unless it is a single character, \a secrets
 * masked wherever a run of their characters remains, control characters escaped.
 */
std::string parser_error_text(const char *error_text,
                              const std::vector<std::string> &secrets) noexcept;
/*! \brief The same with one secret. */
std::string parser_error_text(const char *error_text, const char *secret) noexcept;

/*! \brief The host name of \a url ("https://host:port/path"), without port; empty when none. */
std::string url_host(const char *url) noexcept;

/* --- HTTPS transfers ------------------------------------------------------------------------ */

/*!
 * \brief Makes a new share object for the transfers that start from now on: requests to one host
 * reuse its DNS answer, its TLS session and an open connection, from whichever thread they are
 * made. Called at the start of every trunk-definitions pass, so that a module load or reload
 * looks every provider up afresh; the previous share goes once its last transfer has ended.
 * \retval false when no new share can be had (logged; the previous one stays, if any).
 */
bool transfer_share_renew() noexcept;

/*! \brief No share for transfers that start from now on; the current one goes once its last
 * transfer has ended (at unload: at once, with the connections it holds). */
void transfer_share_stop() noexcept;

struct transfer_share;

/*! How the last attempt of a transfer ended, which decides what the caller may do next. */
enum class transfer_failure {
    none,          /*!< an answer below 500 was received: the caller judges its status */
    unreachable,   /*!< no answer: no address, no connection, or none within the time-out */
    tls,           /*!< the TLS handshake failed, or the server's certificate was refused */
    broken_answer, /*!< an answer too large, holding a NUL byte, or cut short */
    server_error,  /*!< the server answered 5xx */
    local,         /*!< the PBX's own failure: memory, or libcurl refused the request */
};

/*! What one request came to, all its attempts made (see https_transfer::run). */
struct transfer_result {
    enum kind {
        sent,          /*!< an answer of status 2xx */
        refused,       /*!< an answer of another status below 500: the server's word */
        failed,        /*!< no answer could be had in every attempt: see failure and error */
        out_of_memory, /*!< the answer could not be stored */
    } kind = failed;
    transfer_failure failure = transfer_failure::none; /*!< how the last attempt failed */
    std::string error; /*!< failed: why, with the secrets masked and control characters escaped */
    long status = 0;   /*!< the status of the last answer; 0 when there was none */
    int attempts = 0;
    bool answered = false; /*!< some attempt received an HTTP answer, whatever it said */
};

/*!
 * One HTTPS request: the easy handle with the module's options, and its answer. run makes the
 * attempts: each starts from an empty answer, so bytes of a failed one never reach the parse.
 * An attempt fails when the transfer fails, when the answer outgrows its limit or holds a NUL
 * byte, or when the server answers 5xx; any other answer ends the request.
 */
class https_transfer
{
  public:
    https_transfer() noexcept = default;
    ~https_transfer();
    https_transfer(const https_transfer &) = delete;
    https_transfer &operator=(const https_transfer &) = delete;

    /*!
     * \brief Makes the handle for \a url (copied by libcurl) with the time-out, the user agent,
     * no signals, the write callback and the current share object (see transfer_share_renew).
     * \retval false when the handle or the answer text cannot be had (answer() tells which).
     */
    bool open(const char *url, long timeout_ms) noexcept;

    /*! \brief The handle, for the request's own options (method, form, credentials). */
    CURL *handle() const noexcept
    {
        return curl_.get();
    }

    /*!
     * \brief Ends every attempt whose answer would hold more than \a max_bytes: one announced
     * larger is refused before its body, one that grows larger (chunked) is cut where it passes
     * the limit. Such an attempt fails with "answer larger than N bytes".
     */
    void limit_answer(size_t max_bytes) noexcept;

    /*!
     * \brief Makes the request: one attempt, then, while an attempt fails and \a retries are
     * left (none for 0 or less), \a warn(error, retries_left) says so, and the next attempt
     * follows \a wait_ms after the warning. Error texts have \a secrets masked. The handle is
     * released at the end (its connection goes back to the share); the answer stays.
     */
    template <typename Warn>
    transfer_result run(int retries, int wait_ms, const std::vector<std::string> &secrets,
                        Warn &&warn) noexcept
    {
        CURLcode code = attempt();
        int made = 0;
        for (int left = retries; attempt_failed(code) && !out_of_memory_ && left > 0; --left) {
            try {
                warn(error_text(code, secrets), left);
            } catch (...) {
                /* No text for the warning: the attempt follows all the same. */
            }
            wait_from(ast_tvnow(), wait_ms);
            ++made;
            code = attempt();
        }
        close();
        return result_of(code, 1 + made, secrets);
    }

    /*! \brief The answer of the last attempt (owned by the transfer). */
    struct ast_str *answer() const noexcept
    {
        return answer_.get();
    }

    /*! \brief Sleeps until \a wait_ms have passed since \a start (nothing for 0 or less). */
    static void wait_from(struct timeval start, int wait_ms) noexcept;

  private:
    static size_t write_answer(char *data, size_t size, size_t count, void *transfer) noexcept;
    /*! One attempt, from an empty answer: libcurl's result, the answer's status in status_. */
    CURLcode attempt() noexcept;
    /*! No transfer, an answer past the limit or holding a NUL byte, or a 5xx. */
    bool attempt_failed(CURLcode code) const noexcept
    {
        return code != CURLE_OK || status_ >= 500;
    }
    /*! How the attempt that returned \a code ended. */
    transfer_failure failure(CURLcode code) const noexcept;
    /*! "HTTP 503", "answer larger than N bytes", "the answer holds a NUL byte", or libcurl's. */
    std::string error_text(CURLcode code, const std::vector<std::string> &secrets) const;
    transfer_result result_of(CURLcode code, int attempts,
                              const std::vector<std::string> &secrets) const noexcept;
    /*! Releases the handle, giving its connection back to the share; the answer stays. */
    void close() noexcept;

    curl_owner curl_;
    struct transfer_share *share_ = nullptr; /*!< one reference, while the handle may use it */
    str_owner answer_;
    char error_[CURL_ERROR_SIZE + 1] = {};
    bool out_of_memory_ = false;
    size_t answer_limit_ = 0; /*!< 0: none */
    size_t received_ = 0;     /*!< bytes of the last attempt's answer taken so far */
    bool too_large_ = false;  /*!< the last attempt's answer passed the limit */
    bool holds_nul_ = false;  /*!< the last attempt's answer held a NUL byte */
    bool answered_ = false;   /*!< some attempt received an HTTP answer */
    long status_ = 0;
};

} // namespace vantora

#endif
