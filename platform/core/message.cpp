/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Out-of-call messages: the reference-counted message and the technologies that send it. A send
 * holds its technology from the look-up until msg_send returns, and unregistering a technology
 * waits for the sends in flight, so once ast_msg_tech_unregister returns no send through it runs.
 */
#include "asterisk.h"

#include "internal.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

extern "C" {
#include "asterisk/astobj2.h"
#include "asterisk/cli.h"
#include "asterisk/logger.h"
#include "asterisk/message.h"
#include "asterisk/utils.h"
}

/* The three texts are ast_malloc'd and owned by the message; null reads as empty. */
struct ast_msg {
    char *to;
    char *from;
    char *body;
};

namespace
{

struct Technology {
    const ast_msg_tech *tech = nullptr;
    int sending = 0; // sends inside msg_send; guarded by Technologies::sends_mutex
};

using TechnologyPtr = std::shared_ptr<Technology>;

struct Technologies {
    std::shared_mutex lock; // guards by_name
    std::map<std::string, TechnologyPtr, std::less<>> by_name;
    std::mutex sends_mutex;
    std::condition_variable sends_done;
};

/* Never destroyed: a module may unregister while the process exits. */
Technologies &technologies()
{
    static auto *state = new Technologies;
    return *state;
}

/* The technologies whose msg_send this thread is inside of. */
thread_local std::vector<const Technology *> sends_on_this_thread;

/* Marks one send through a technology as in flight for as long as it lives. */
class SendInFlight
{
  public:
    /* Called with the registry's lock held, so an unregistering thread sees this send. */
    explicit SendInFlight(TechnologyPtr technology) : technology_(std::move(technology))
    {
        sends_on_this_thread.push_back(technology_.get());
        std::lock_guard<std::mutex> guard(technologies().sends_mutex);
        ++technology_->sending;
    }
    ~SendInFlight()
    {
        {
            std::lock_guard<std::mutex> guard(technologies().sends_mutex);
            --technology_->sending;
        }
        technologies().sends_done.notify_all();
        auto mine = std::find(sends_on_this_thread.rbegin(), sends_on_this_thread.rend(),
                              technology_.get());
        if (mine != sends_on_this_thread.rend()) {
            sends_on_this_thread.erase(std::next(mine).base());
        }
    }
    SendInFlight(const SendInFlight &) = delete;
    SendInFlight &operator=(const SendInFlight &) = delete;

    const ast_msg_tech &tech() const
    {
        return *technology_->tech;
    }

  private:
    TechnologyPtr technology_;
};

void message_destructor(void *obj)
{
    auto *msg = static_cast<ast_msg *>(obj);
    ast_free(msg->to);
    ast_free(msg->from);
    ast_free(msg->body);
}

/* Replace one text of a message; the old text is kept when formatting fails. */
int set_text(char **field, const char *fmt, va_list ap)
{
    char *text = nullptr;
    if (ast_vasprintf(&text, fmt, ap) < 0) {
        return -1;
    }
    ast_free(*field);
    *field = text;
    return 0;
}

int register_tech(const ast_msg_tech *tech)
{
    if (!tech || !tech->name || !*tech->name || !tech->msg_send) {
        ast_log(LOG_ERROR, "Message technology without a name or send operation not registered\n");
        return -1;
    }
    if (pbx::allocation_should_fail()) {
        return -1;
    }
    auto technology = std::make_shared<Technology>();
    technology->tech = tech;
    Technologies &all = technologies();
    std::unique_lock<std::shared_mutex> guard(all.lock);
    if (!all.by_name.emplace(tech->name, std::move(technology)).second) {
        ast_log(LOG_ERROR, "Message technology '%s' is already registered\n", tech->name);
        return -1;
    }
    return 0;
}

int unregister_tech(const ast_msg_tech *tech)
{
    if (!tech || !tech->name) {
        return -1;
    }
    Technologies &all = technologies();
    TechnologyPtr doomed;
    {
        std::unique_lock<std::shared_mutex> guard(all.lock);
        auto found = all.by_name.find(tech->name);
        if (found == all.by_name.end() || found->second->tech != tech) {
            return -1;
        }
        doomed = std::move(found->second);
        all.by_name.erase(found);
    }
    int own = static_cast<int>(
        std::count(sends_on_this_thread.begin(), sends_on_this_thread.end(), doomed.get()));
    std::unique_lock<std::mutex> guard(all.sends_mutex);
    all.sends_done.wait(guard, [&] { return doomed->sending <= own; });
    return 0;
}

/* Releases the caller's message reference, which ast_msg_send takes over, on every path. */
struct StolenReference {
    ast_msg *msg;
    ~StolenReference()
    {
        ast_msg_destroy(msg);
    }
};

int send_message(ast_msg *msg, const char *to, const char *from)
{
    StolenReference stolen{msg};
    if (!msg) {
        return -1;
    }
    if (!to || !*to) {
        ast_log(LOG_ERROR, "Message without a destination not sent\n");
        return -1;
    }
    std::string name(to, std::strcspn(to, ":"));
    std::unique_ptr<SendInFlight> send;
    {
        Technologies &all = technologies();
        std::shared_lock<std::shared_mutex> guard(all.lock);
        auto found = all.by_name.find(name);
        if (found != all.by_name.end()) {
            send = std::make_unique<SendInFlight>(found->second);
        }
    }
    if (!send) {
        ast_log(LOG_ERROR, "No message technology '%s' found.\n", name.c_str());
        return -1;
    }
    return send->tech().msg_send(msg, to, from ? from : "") ? -1 : 0;
}

/* "message send TO FROM BODY...": one message, the remaining words joined as its body. */
char *handle_message_send(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"message send";
        e->usage = "Usage: message send TO FROM BODY...\n"
                   "       Sends one out-of-call message from FROM to TO through the message\n"
                   "       technology named before the first ':' of TO. The remaining words,\n"
                   "       joined by single spaces, are the body.\n";
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    if (a->argc < 5) {
        return CLI_SHOWUSAGE;
    }
    std::string body;
    for (int i = 4; i < a->argc; ++i) {
        if (i > 4) {
            body += ' ';
        }
        body += a->argv[i];
    }
    const char *to = a->argv[2];
    const char *from = a->argv[3];
    ast_msg *msg = ast_msg_alloc();
    if (!msg || ast_msg_set_to(msg, "%s", to) || ast_msg_set_from(msg, "%s", from) ||
        ast_msg_set_body(msg, "%s", body.c_str())) {
        ast_msg_destroy(msg);
        ast_cli(a->fd, "Message to '%s' could not be sent\n", to);
        return CLI_SUCCESS;
    }
    // ast_msg_send owns the message from here on.
    if (ast_msg_send(msg, to, from) == 0) {
        ast_cli(a->fd, "Message sent to '%s'\n", to);
    } else {
        ast_cli(a->fd, "Message to '%s' could not be sent\n", to);
    }
    return CLI_SUCCESS;
}

ast_cli_entry message_cli_commands[] = {
    AST_CLI_DEFINE(handle_message_send, "Send an out-of-call message"),
};

} // namespace

namespace pbx
{

/* The messaging console commands, registered by the host at start and removed at stop. */
int message_register_commands()
{
    return __ast_cli_register_multiple(message_cli_commands, ARRAY_LEN(message_cli_commands),
                                       nullptr);
}

void message_unregister_commands()
{
    ast_cli_unregister_multiple(message_cli_commands, ARRAY_LEN(message_cli_commands));
}

} // namespace pbx

extern "C" {

int ast_msg_tech_register(const struct ast_msg_tech *tech)
{
    try {
        return register_tech(tech);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int ast_msg_tech_unregister(const struct ast_msg_tech *tech)
{
    try {
        return unregister_tech(tech);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

struct ast_msg *ast_msg_alloc(void)
{
    return static_cast<ast_msg *>(ao2_alloc(sizeof(ast_msg), message_destructor));
}

struct ast_msg *ast_msg_destroy(struct ast_msg *msg)
{
    ao2_cleanup(msg);
    return nullptr;
}

struct ast_msg *ast_msg_ref(struct ast_msg *msg)
{
    if (msg) {
        ao2_ref(msg, +1);
    }
    return msg;
}

int ast_msg_set_to(struct ast_msg *msg, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int result = msg ? set_text(&msg->to, fmt, ap) : -1;
    va_end(ap);
    return result;
}

int ast_msg_set_from(struct ast_msg *msg, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int result = msg ? set_text(&msg->from, fmt, ap) : -1;
    va_end(ap);
    return result;
}

int ast_msg_set_body(struct ast_msg *msg, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int result = msg ? set_text(&msg->body, fmt, ap) : -1;
    va_end(ap);
    return result;
}

const char *ast_msg_get_to(const struct ast_msg *msg)
{
    return msg && msg->to ? msg->to : "";
}

const char *ast_msg_get_from(const struct ast_msg *msg)
{
    return msg && msg->from ? msg->from : "";
}

const char *ast_msg_get_body(const struct ast_msg *msg)
{
    return msg && msg->body ? msg->body : "";
}

int ast_msg_send(struct ast_msg *msg, const char *to, const char *from)
{
    try {
        return send_message(msg, to, from);
    } catch (const std::bad_alloc &) {
        // The reference was released by the stolen-reference holder as the exception passed.
        return -1;
    }
}

} // extern "C"
