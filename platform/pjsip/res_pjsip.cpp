/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The SIP stack's object store, as far as configuration goes: the "res_pjsip" sorcery instance,
 * its object types (transport, auth, aor, endpoint, identify, contact) with their fields and
 * checks, each mapped by default to the config wizard on pjsip.conf, and the console command
 * "pjsip show objects TYPE". Other modules add types of their own to the instance while they are
 * loaded ("registration": res_pjsip_outbound_registration.so).
 *
 * The stack has a thread of its own from load to unload, the SIP worker: a reload of the store
 * runs there while the caller waits, so the store's observers see it on that thread.
 */
#include "asterisk.h"

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include <arpa/inet.h>

#include "pjsip_types.h"

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/logger.h"
#include "asterisk/module.h"
#include "asterisk/strings.h"
#include "asterisk/utils.h"
#include "pbx/host.h"
}

namespace
{

using pjsip::ao2_ref_holder;
using pjsip::has_value;
using pjsip::object_type_info;
using pjsip::variables_holder;

/* The instance, from load to unload (one reference). */
struct ast_sorcery *sip_sorcery;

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

/* --- object types ------------------------------------------------------------------------------
 */

const char *const transport_protocols[] = {"udp", "tcp", "tls", "ws", "wss", nullptr};
const char *const auth_types[] = {"userpass", "md5", "google_oauth", "digest", nullptr};
const char *const dtmf_modes[] = {"rfc4733",   "inband", "info", "auto",
                                  "auto_info", "none",   nullptr};

const struct ast_sorcery_field_desc transport_fields[] = {
    SIP_ENUM_FIELD("protocol", "udp", transport_protocols),
    SIP_FIELD("bind", nullptr, STRING),
    SIP_FIELD("external_signaling_address", nullptr, STRING),
    SIP_FIELD("external_media_address", nullptr, STRING),
    {"local_net", nullptr, AST_SORCERY_FIELD_STRING, AST_SORCERY_FIELD_MULTIPLE},
};

const struct ast_sorcery_field_desc auth_fields[] = {
    SIP_ENUM_FIELD("auth_type", "userpass", auth_types),
    SIP_FIELD("username", nullptr, STRING),
    SIP_FIELD("password", nullptr, STRING),
    SIP_FIELD("realm", nullptr, STRING),
    SIP_FIELD("md5_cred", nullptr, STRING),
    SIP_UINT_FIELD("nonce_lifetime", "32", 0, 0),
};

const struct ast_sorcery_field_desc aor_fields[] = {
    {"contact", nullptr, AST_SORCERY_FIELD_URI, AST_SORCERY_FIELD_MULTIPLE},
    SIP_UINT_FIELD("max_contacts", "0", 0, 0),
    SIP_UINT_FIELD("qualify_frequency", "0", 0, 86400),
    SIP_FIELD("qualify_timeout", "3.0", DOUBLE),
    SIP_UINT_FIELD("minimum_expiration", "60", 0, 0),
    SIP_UINT_FIELD("maximum_expiration", "7200", 0, 0),
    SIP_UINT_FIELD("default_expiration", "3600", 0, 0),
    SIP_FIELD("remove_existing", nullptr, BOOL),
    SIP_FIELD("authenticate_qualify", nullptr, BOOL),
    SIP_FIELD("support_path", nullptr, BOOL),
    SIP_FIELD("outbound_proxy", nullptr, STRING),
    SIP_FIELD("mailboxes", nullptr, STRING),
};

const struct ast_sorcery_field_desc endpoint_fields[] = {
    SIP_FIELD("context", "default", STRING),
    SIP_FIELD("disallow", nullptr, CODECS),
    SIP_FIELD("allow", nullptr, CODECS),
    SIP_FIELD("aors", nullptr, STRING),
    SIP_FIELD("auth", nullptr, STRING),
    SIP_FIELD("outbound_auth", nullptr, STRING),
    SIP_FIELD("transport", nullptr, STRING),
    SIP_FIELD("outbound_proxy", nullptr, STRING),
    SIP_ENUM_FIELD("dtmf_mode", nullptr, dtmf_modes),
    SIP_FIELD("send_rpid", nullptr, BOOL),
    SIP_FIELD("send_pai", nullptr, BOOL),
    SIP_FIELD("trust_id_inbound", nullptr, BOOL),
    SIP_FIELD("trust_id_outbound", nullptr, BOOL),
    SIP_FIELD("direct_media", nullptr, BOOL),
    SIP_FIELD("force_rport", nullptr, BOOL),
    SIP_FIELD("rtp_symmetric", nullptr, BOOL),
    SIP_FIELD("rewrite_contact", nullptr, BOOL),
    SIP_FIELD("callerid", nullptr, STRING),
    SIP_FIELD("from_user", nullptr, STRING),
    SIP_FIELD("from_domain", nullptr, STRING),
    SIP_FIELD("language", nullptr, STRING),
    {"identify_by", nullptr, AST_SORCERY_FIELD_CUSTOM, 0, 0, 0, nullptr, identify_by_handler},
};

const struct ast_sorcery_field_desc identify_fields[] = {
    SIP_FIELD("endpoint", nullptr, STRING),
    {"match", nullptr, AST_SORCERY_FIELD_CUSTOM, AST_SORCERY_FIELD_MULTIPLE, 0, 0, nullptr,
     match_handler},
    SIP_FIELD("match_header", nullptr, STRING),
    SIP_FIELD("srv_lookups", nullptr, BOOL),
};

const struct ast_sorcery_field_desc contact_fields[] = {
    SIP_FIELD("uri", nullptr, URI),
    SIP_UINT_FIELD("expiration_time", nullptr, 0, 0),
    SIP_UINT_FIELD("qualify_frequency", "0", 0, 86400),
    SIP_FIELD("qualify_timeout", "3.0", DOUBLE),
    SIP_FIELD("outbound_proxy", nullptr, STRING),
    SIP_FIELD("user_agent", nullptr, STRING),
    SIP_FIELD("endpoint", nullptr, STRING),
};

/* In registration order. */
const struct object_type_info object_types[] = {
    {"transport", transport_fields, ARRAY_LEN(transport_fields), nullptr},
    {"auth", auth_fields, ARRAY_LEN(auth_fields), auth_apply},
    {"aor", aor_fields, ARRAY_LEN(aor_fields), nullptr},
    {"endpoint", endpoint_fields, ARRAY_LEN(endpoint_fields), nullptr},
    {"identify", identify_fields, ARRAY_LEN(identify_fields), identify_apply},
    {"contact", contact_fields, ARRAY_LEN(contact_fields), nullptr},
};

/* The types "pjsip show objects" completes, when they exist: res_pjsip's and other modules'. */
const char *const object_type_names[] = {"transport", "auth",         "aor",    "endpoint",
                                         "identify",  "registration", "contact"};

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

/* The \a state-th name of an existing object type that begins with \a word. */
char *complete_type_name(const char *word, int state)
{
    const char *present[ARRAY_LEN(object_type_names) + 1] = {};
    size_t count = 0;
    for (const char *name : object_type_names) {
        ao2_ref_holder type(ast_sorcery_get_object_type(sip_sorcery, name));
        if (type.get()) {
            present[count++] = name;
        }
    }
    return ast_cli_complete(word, present, state);
}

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
        return a->pos == 3 ? complete_type_name(a->word, a->n) : nullptr;
    default:
        break;
    }
    if (a->argc != 4) {
        return CLI_SHOWUSAGE;
    }
    const char *type = a->argv[3];
    {
        ao2_ref_holder object_type(ast_sorcery_get_object_type(sip_sorcery, type));
        if (!object_type.get()) {
            ast_cli(a->fd, "No such object type '%s'\n", type);
            return CLI_SUCCESS;
        }
    }
    ao2_ref_holder objects(
        ast_sorcery_retrieve_by_fields(sip_sorcery, type, AST_RETRIEVE_FLAG_MULTIPLE, nullptr));
    if (!objects.get()) {
        return CLI_FAILURE;
    }
    auto *container = static_cast<struct ao2_container *>(objects.get());
    struct ao2_iterator it = ao2_iterator_init(container, 0);
    while (void *object = ao2_iterator_next(&it)) {
        show_object(a->fd, object);
        ao2_ref(object, -1);
    }
    ao2_iterator_destroy(&it);
    return CLI_SUCCESS;
}

struct ast_cli_entry cli_commands[] = {
    AST_CLI_DEFINE(handle_show_objects, "Show the objects of one type of res_pjsip's store"),
};

/* --- the SIP worker --------------------------------------------------------------------------
 */

/*
 * One thread that runs jobs handed to it, one at a time, in order, each while the thread that
 * handed it waits. Started by the constructor, stopped and joined by the destructor (after the
 * jobs already handed over).
 */
class sip_worker
{
  public:
    using job_fn = void (*)(void *arg);

    sip_worker() : thread_(&sip_worker::serve, this) {} // throws std::system_error
    sip_worker(const sip_worker &) = delete;
    sip_worker &operator=(const sip_worker &) = delete;
    ~sip_worker()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    /*
     * Run \a job on the worker and return once it is done; on the worker itself (a job asking for
     * another) at once. \retval false when it could not be handed over (out of memory).
     */
    bool run(job_fn job, void *arg) noexcept
    {
        if (std::this_thread::get_id() == thread_.get_id()) {
            job(arg);
            return true;
        }
        task t{job, arg, false};
        std::unique_lock<std::mutex> guard(lock_);
        try {
            tasks_.push_back(&t);
        } catch (const std::bad_alloc &) {
            return false;
        }
        wake_.notify_one();
        finished_.wait(guard, [&t] { return t.done; });
        return true;
    }

  private:
    struct task {
        job_fn job;
        void *arg;
        bool done;
    };

    void serve() noexcept
    {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) {
                return;
            }
            task *t = tasks_.front();
            tasks_.pop_front();
            guard.unlock();
            t->job(t->arg);
            guard.lock();
            t->done = true;
            finished_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;     /* a task was handed over, or stopping_ was set */
    std::condition_variable finished_; /* a task is done */
    std::deque<task *> tasks_;         /* each owned by the thread waiting for it */
    bool stopping_ = false;
    std::thread thread_; /* last: it starts once everything above is ready */
};

/* From load to unload. A plain pointer: a stop without unloading leaves it running, untouched. */
sip_worker *worker;

void reload_store(void *sorcery) noexcept
{
    ast_sorcery_reload(static_cast<const struct ast_sorcery *>(sorcery));
}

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

void stop_worker() noexcept
{
    delete worker;
    worker = nullptr;
}

int unload_module(void) noexcept
{
    ast_cli_unregister_multiple(cli_commands, ARRAY_LEN(cli_commands));
    stop_worker();
    release_instance();
    return 0;
}

enum ast_module_load_result load_module(void) noexcept
{
    try {
        worker = new sip_worker;
    } catch (const std::exception &) {
        ast_log(LOG_ERROR, "Unable to start the SIP worker thread of res_pjsip\n");
        return AST_MODULE_LOAD_DECLINE;
    }
    sip_sorcery = ast_sorcery_open();
    if (!sip_sorcery) {
        ast_log(LOG_ERROR, "Unable to open the sorcery instance of res_pjsip\n");
        stop_worker();
        return AST_MODULE_LOAD_DECLINE;
    }
    pbx_sip_set_sorcery(sip_sorcery);
    for (const object_type_info &info : object_types) {
        if (!pjsip::register_object_type(sip_sorcery, info)) {
            stop_worker();
            release_instance();
            return AST_MODULE_LOAD_DECLINE;
        }
    }
    ast_sorcery_load(sip_sorcery);
    if (ast_cli_register_multiple(cli_commands, ARRAY_LEN(cli_commands))) {
        stop_worker();
        release_instance();
        return AST_MODULE_LOAD_DECLINE;
    }
    return AST_MODULE_LOAD_SUCCESS;
}

/* Every type the instance has now, on the SIP worker; back once the reload is done. */
int reload_module(void) noexcept
{
    if (!worker->run(reload_store, sip_sorcery)) {
        ast_log(LOG_ERROR, "Unable to hand the reload of res_pjsip's store to its SIP worker\n");
        return -1;
    }
    return 0;
}

} // namespace

AST_MODULE_INFO(ASTERISK_GPL_KEY,
                (enum ast_module_flags)(AST_MODFLAG_GLOBAL_SYMBOLS | AST_MODFLAG_LOAD_ORDER),
                "Basic SIP resource", load_module, unload_module, reload_module,
                AST_MODPRI_CHANNEL_DEPEND - 5, AST_MODULE_SUPPORT_CORE);
