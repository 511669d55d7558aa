/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * The console: a registry of commands (their words come from each handler at CLI_INIT), line
 * splitting, matching, help and completion. Handlers run on any number of threads at once;
 * unregistering a command waits until no call of its handler is running, so that a module can
 * unload while a console thread is still inside one of its commands. A command runs holding a
 * reference on the module that registered it, so a soft unload of that module is refused
 * meanwhile. As on the PBX, a handler call gets no line and no word (those are for completion),
 * and e->args counts every word of the command, an optional last one included.
 */
#include "asterisk.h"

#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <shared_mutex>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/logger.h"
#include "asterisk/utils.h"
}

namespace
{

/* One registered entry. The entry itself belongs to whoever registered it. */
struct Command {
    ast_cli_entry *entry = nullptr;
    std::vector<std::string> words; // the optional last word without its brackets
    bool last_optional = false;
    std::string text; // the words as registered, brackets included
    int running = 0;  // calls of the handler in progress; guarded by Registry::calls_mutex

    size_t required_words() const
    {
        return words.size() - (last_optional ? 1 : 0);
    }
};

using CommandPtr = std::shared_ptr<Command>;

struct Registry {
    std::shared_mutex lock; // guards commands
    std::vector<CommandPtr> commands;
    std::mutex calls_mutex;
    std::condition_variable calls_done;
};

/* Never destroyed: modules may unregister while the process exits. */
Registry &registry()
{
    static auto *state = new Registry;
    return *state;
}

class RunningCall;

/*
 * The innermost handler call on this thread; each call links to the one it runs inside of (a
 * handler may run commands, and may unregister itself). A plain pointer: thread-local objects
 * with destructors are gone before the static destructors that run at exit, and those may still
 * unregister commands.
 */
thread_local const RunningCall *innermost_call = nullptr;

/*
 * Marks one call of a command's handler as running for as long as it lives. Created while the
 * registry's lock is held, so an unregistering thread either sees the call or the call never
 * starts. Calls on one thread end in the reverse order they began (they nest).
 */
class RunningCall
{
  public:
    explicit RunningCall(CommandPtr command) : command_(std::move(command)), outer_(innermost_call)
    {
        innermost_call = this;
        std::lock_guard<std::mutex> guard(registry().calls_mutex);
        ++command_->running;
    }
    ~RunningCall()
    {
        {
            std::lock_guard<std::mutex> guard(registry().calls_mutex);
            --command_->running;
        }
        registry().calls_done.notify_all();
        innermost_call = outer_;
    }
    RunningCall(const RunningCall &) = delete;
    RunningCall &operator=(const RunningCall &) = delete;

    Command &command() const
    {
        return *command_;
    }

    /* How many calls of \a command this thread is inside of. */
    static int on_this_thread(const Command *command)
    {
        int calls = 0;
        for (const RunningCall *call = innermost_call; call; call = call->outer_) {
            calls += call->command_.get() == command ? 1 : 0;
        }
        return calls;
    }

  private:
    CommandPtr command_;
    const RunningCall *outer_;
};

/* A reference on a module (its use count) for as long as it lives; none for the core (null). */
class ModuleReference
{
  public:
    explicit ModuleReference(ast_module *module) : module_(ast_module_ref(module)) {}
    ~ModuleReference()
    {
        ast_module_unref(module_);
    }
    ModuleReference(const ModuleReference &) = delete;
    ModuleReference &operator=(const ModuleReference &) = delete;

  private:
    ast_module *module_;
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool same_word(const std::string &a, const std::string &b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool starts_with_word(const std::string &word, const std::string &prefix)
{
    return word.size() >= prefix.size() &&
           strncasecmp(word.c_str(), prefix.c_str(), prefix.size()) == 0;
}

/*
 * Split a typed line into words: blanks separate words, double quotes group words and are
 * removed, a backslash makes the next character part of the word. \a ends_in_blank tells whether
 * the line ends between words (completion then starts a new word).
 */
std::vector<std::string> split_line(const char *line, bool *ends_in_blank = nullptr)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    bool in_quotes = false;
    for (const char *p = line ? line : ""; *p; ++p) {
        if (*p == '\\' && p[1]) {
            word += *++p;
            in_word = true;
        } else if (*p == '"') {
            in_quotes = !in_quotes;
            in_word = true;
        } else if (is_blank(*p) && !in_quotes) {
            if (in_word) {
                words.push_back(std::move(word));
                word.clear();
                in_word = false;
            }
        } else {
            word += *p;
            in_word = true;
        }
    }
    if (in_word) {
        words.push_back(std::move(word));
    }
    if (ends_in_blank) {
        *ends_in_blank = !in_word;
    }
    return words;
}

std::string join_words(const std::vector<std::string> &words, size_t from = 0)
{
    std::string joined;
    for (size_t i = from; i < words.size(); ++i) {
        if (i > from) {
            joined += ' ';
        }
        joined += words[i];
    }
    return joined;
}

/* How many typed words \a command matches (its optional word counted when typed), or 0. */
size_t match_length(const Command &command, const std::vector<std::string> &typed)
{
    size_t required = command.required_words();
    if (typed.size() < required) {
        return 0;
    }
    for (size_t i = 0; i < required; ++i) {
        if (!same_word(command.words[i], typed[i])) {
            return 0;
        }
    }
    if (command.last_optional && typed.size() > required &&
        same_word(command.words.back(), typed[required])) {
        return required + 1;
    }
    return required;
}

/* The command the typed words run: the longest match wins, the first registered on a tie. */
CommandPtr find_command(const std::vector<std::string> &typed)
{
    CommandPtr best;
    size_t best_length = 0;
    for (const CommandPtr &command : registry().commands) {
        size_t length = match_length(*command, typed);
        if (length > best_length) {
            best = command;
            best_length = length;
        }
    }
    return best;
}

/* The words an entry was registered with: its command text, or the legacy word array. */
std::string entry_text(const ast_cli_entry *e)
{
    if (e->command) {
        return e->command;
    }
    std::string text;
    for (size_t i = 0; i < AST_MAX_CMD_LEN && e->cmda[i]; ++i) {
        if (i) {
            text += ' ';
        }
        text += e->cmda[i];
    }
    return text;
}

int register_entry(ast_cli_entry *e, ast_module *module)
{
    if (!e || !e->handler) {
        ast_log(LOG_ERROR, "Console command without a handler not registered\n");
        return -1;
    }
    if (pbx::allocation_should_fail()) {
        return -1;
    }
    Registry &r = registry();
    {
        std::shared_lock<std::shared_mutex> guard(r.lock);
        for (const CommandPtr &command : r.commands) {
            if (command->entry == e) {
                ast_log(LOG_ERROR, "Console command '%s' is already registered\n",
                        command->text.c_str());
                return -1;
            }
        }
    }
    e->module = module;
    e->handler(e, CLI_INIT, nullptr);

    auto command = std::make_shared<Command>();
    command->entry = e;
    command->text = entry_text(e);
    command->words = split_line(command->text.c_str());
    if (command->words.empty()) {
        ast_log(LOG_ERROR, "Console command without words not registered\n");
        return -1;
    }
    std::string &last = command->words.back();
    if (command->words.size() > 1 && last.size() > 2 && last.front() == '[' && last.back() == ']') {
        last = last.substr(1, last.size() - 2);
        command->last_optional = true;
    }
    command->text = join_words(command->words); // blanks normalised
    if (command->last_optional) {
        command->text.resize(command->text.size() - last.size());
        command->text += "[" + last + "]";
    }
    e->cmdlen = static_cast<int>(command->text.size());
    e->args = static_cast<int>(command->words.size()); // "[to]" counted too, as the PBX does

    std::unique_lock<std::shared_mutex> guard(r.lock);
    for (const CommandPtr &other : r.commands) {
        if (other->entry == e || (other->last_optional == command->last_optional &&
                                  other->words.size() == command->words.size() &&
                                  std::equal(other->words.begin(), other->words.end(),
                                             command->words.begin(), same_word))) {
            ast_log(LOG_ERROR, "Console command '%s' is already registered\n",
                    command->text.c_str());
            return -1;
        }
    }
    r.commands.push_back(std::move(command));
    return 0;
}

/*
 * Remove the command of \a doomed_entry (or every command of \a module), then wait until the calls
 * of their handlers on other threads have returned.
 */
int unregister_where(const ast_cli_entry *doomed_entry, const ast_module *module, bool by_module)
{
    Registry &r = registry();
    std::vector<CommandPtr> doomed;
    {
        std::unique_lock<std::shared_mutex> guard(r.lock);
        auto gone = std::stable_partition(r.commands.begin(), r.commands.end(),
                                          [&](const CommandPtr &command) {
                                              return by_module ? command->entry->module != module
                                                               : command->entry != doomed_entry;
                                          });
        doomed.assign(gone, r.commands.end());
        r.commands.erase(gone, r.commands.end());
    }
    if (doomed.empty()) {
        return -1;
    }
    std::unique_lock<std::mutex> guard(r.calls_mutex);
    for (const CommandPtr &command : doomed) {
        int own = RunningCall::on_this_thread(command.get());
        r.calls_done.wait(guard, [&] { return command->running <= own; });
    }
    return 0;
}

/* Write all of \a text to \a fd, however the descriptor splits it. */
void write_all(int fd, const char *text, size_t len)
{
    while (len > 0) {
        ssize_t written = write(fd, text, len);
        if (written < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking descriptor: wait until it takes more rather than spin.
                pollfd ready = {fd, POLLOUT, 0};
                poll(&ready, 1, -1);
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        text += written;
        len -= static_cast<size_t>(written);
    }
}

void print_usage(int fd, const Command &command)
{
    const char *usage = command.entry->usage;
    if (!usage || !*usage) {
        ast_cli(fd, "No usage for '%s'.\n", command.text.c_str());
        return;
    }
    size_t len = std::strlen(usage);
    write_all(fd, usage, len);
    if (usage[len - 1] != '\n') {
        write_all(fd, "\n", 1);
    }
}

/* Every command text (with its summary) whose words begin with \a typed, sorted. */
std::vector<std::pair<std::string, std::string>>
commands_beginning_with(const std::vector<std::string> &typed)
{
    std::vector<std::pair<std::string, std::string>> listed;
    Registry &r = registry();
    std::shared_lock<std::shared_mutex> guard(r.lock);
    for (const CommandPtr &command : r.commands) {
        if (typed.size() > command->words.size()) {
            continue;
        }
        bool matches = true;
        for (size_t i = 0; i < typed.size() && matches; ++i) {
            matches = i + 1 < typed.size() ? same_word(command->words[i], typed[i])
                                           : starts_with_word(command->words[i], typed[i]);
        }
        if (matches) {
            const char *summary = command->entry->summary;
            listed.emplace_back(command->text, summary ? summary : "");
        }
    }
    std::sort(listed.begin(), listed.end());
    return listed;
}

/* "help [WORDS]": the usage of the command WORDS names exactly, or the commands they begin. */
char *handle_help(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)"help";
        e->usage =
            "Usage: help [WORDS]\n"
            "       Lists the console commands that begin with WORDS, or shows the usage of\n"
            "       the command that WORDS name.\n";
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    std::vector<std::string> typed(a->argv + 1, a->argv + a->argc);
    if (!typed.empty()) {
        Registry &r = registry();
        std::shared_lock<std::shared_mutex> guard(r.lock);
        for (const CommandPtr &command : r.commands) {
            size_t length = match_length(*command, typed);
            if (length && length == typed.size()) {
                print_usage(a->fd, *command);
                return CLI_SUCCESS;
            }
        }
    }
    auto listed = commands_beginning_with(typed);
    if (listed.empty()) {
        ast_cli(a->fd, "No command begins with '%s'.\n", join_words(typed).c_str());
        return CLI_SUCCESS;
    }
    for (const auto &[text, summary] : listed) {
        ast_cli(a->fd, "%-30s -- %s\n", text.c_str(), summary.c_str());
    }
    return CLI_SUCCESS;
}

ast_cli_entry core_cli_commands[] = {
    AST_CLI_DEFINE(handle_help, "List console commands, or show the usage of one"),
};

/* Owns an ast_malloc'd text handed back by a handler at CLI_GENERATE. */
struct FreeWithAstFree {
    void operator()(char *p) const
    {
        ast_free(p);
    }
};

/*
 * The completions of \a partial at word \a pos: command words of the commands that the typed words
 * begin, and what a command's handler generates once all its words are typed.
 */
std::vector<std::string> completions(const std::vector<std::string> &typed, const char *line,
                                     const std::string &partial)
{
    size_t pos = typed.size() - 1;
    std::vector<std::string> found;
    std::vector<CommandPtr> generators;
    Registry &r = registry();
    {
        std::shared_lock<std::shared_mutex> guard(r.lock);
        for (const CommandPtr &command : r.commands) {
            size_t required = command->required_words();
            bool matches = true;
            for (size_t i = 0; i < std::min(pos, required) && matches; ++i) {
                matches = same_word(command->words[i], typed[i]);
            }
            if (!matches) {
                continue;
            }
            if (pos < command->words.size() && starts_with_word(command->words[pos], partial)) {
                found.push_back(command->words[pos]);
            }
            if (pos >= required) {
                generators.push_back(command);
            }
        }
    }
    std::vector<const char *> argv;
    for (const std::string &word : typed) {
        argv.push_back(word.c_str());
    }
    argv.push_back(nullptr);
    for (const CommandPtr &command : generators) {
        std::unique_ptr<RunningCall> call;
        {
            std::shared_lock<std::shared_mutex> guard(r.lock);
            if (std::find(r.commands.begin(), r.commands.end(), command) == r.commands.end()) {
                continue; // unregistered meanwhile
            }
            call = std::make_unique<RunningCall>(command);
        }
        // A handler that never runs out of answers is cut off rather than hang the console.
        for (int n = 0; n < 10000; ++n) {
            ast_cli_args args = {-1,
                                 static_cast<int>(typed.size()),
                                 argv.data(),
                                 line,
                                 partial.c_str(),
                                 static_cast<int>(pos),
                                 n};
            std::unique_ptr<char, FreeWithAstFree> choice(
                command->entry->handler(command->entry, CLI_GENERATE, &args));
            if (!choice) {
                break;
            }
            found.emplace_back(choice.get());
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

} // namespace

namespace pbx
{

/* The console's own commands, registered by the host at start and removed at stop. */
int cli_register_core_commands()
{
    return __ast_cli_register_multiple(core_cli_commands, ARRAY_LEN(core_cli_commands), nullptr);
}

void cli_unregister_core_commands()
{
    ast_cli_unregister_multiple(core_cli_commands, ARRAY_LEN(core_cli_commands));
}

/* Drop every command \a module left registered; returns how many there were. */
size_t cli_unregister_module(const ast_module *module)
{
    if (!module) {
        return 0; // the core's own commands are removed by the host
    }
    std::vector<std::string> left;
    {
        Registry &r = registry();
        std::shared_lock<std::shared_mutex> guard(r.lock);
        for (const CommandPtr &command : r.commands) {
            if (command->entry->module == module) {
                left.push_back(command->text);
            }
        }
    }
    if (!left.empty()) {
        unregister_where(nullptr, module, true);
    }
    for (const std::string &text : left) {
        ast_log(LOG_WARNING, "Console command '%s' was still registered; removed\n", text.c_str());
    }
    return left.size();
}

} // namespace pbx

extern "C" {

void ast_cli(int fd, const char *fmt, ...)
{
    if (fd < 0 || !fmt) {
        return;
    }
    try {
        va_list ap;
        va_start(ap, fmt);
        std::string text = pbx::format_text(fmt, ap);
        va_end(ap);
        write_all(fd, text.data(), text.size());
    } catch (const std::bad_alloc &) {
        // Nothing to print with; the command's output is cut short.
    }
}

int __ast_cli_register(struct ast_cli_entry *e, struct ast_module *module)
{
    try {
        return register_entry(e, module);
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int __ast_cli_register_multiple(struct ast_cli_entry *e, int len, struct ast_module *module)
{
    int result = 0;
    for (int i = 0; i < len; ++i) {
        result |= __ast_cli_register(&e[i], module);
    }
    return result ? -1 : 0;
}

int ast_cli_unregister(struct ast_cli_entry *e)
{
    try {
        return e ? unregister_where(e, nullptr, false) : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

int ast_cli_unregister_multiple(struct ast_cli_entry *e, int len)
{
    int result = 0;
    for (int i = 0; i < len; ++i) {
        result |= ast_cli_unregister(&e[i]);
    }
    return result ? -1 : 0;
}

int ast_cli_command_full(int uid, int gid, int fd, const char *s)
{
    (void)uid;
    (void)gid;
    try {
        std::vector<std::string> typed = split_line(s);
        if (typed.empty()) {
            return RESULT_SUCCESS;
        }
        std::unique_ptr<RunningCall> call;
        {
            Registry &r = registry();
            std::shared_lock<std::shared_mutex> guard(r.lock);
            CommandPtr command = find_command(typed);
            if (command) {
                call = std::make_unique<RunningCall>(std::move(command));
            }
        }
        std::string words = join_words(typed);
        if (!call) {
            ast_cli(fd, "No such command '%s' (type 'help' for help)\n", words.c_str());
            return RESULT_FAILURE;
        }
        std::vector<const char *> argv;
        for (const std::string &word : typed) {
            argv.push_back(word.c_str());
        }
        argv.push_back(nullptr);
        ast_cli_args args = {fd, static_cast<int>(typed.size()), argv.data(), nullptr, nullptr, 0,
                             0};
        Command &command = call->command();
        char *result;
        {
            // Released before the call is marked finished: a module unloading meanwhile waits
            // for that mark, so its record outlives the release.
            ModuleReference hold(command.entry->module);
            result = command.entry->handler(command.entry, CLI_HANDLER, &args);
        }
        if (result == CLI_SHOWUSAGE) {
            print_usage(fd, command);
            return RESULT_SHOWUSAGE;
        }
        if (result == CLI_FAILURE) {
            ast_cli(fd, "Command '%s' failed.\n", words.c_str());
            return RESULT_FAILURE;
        }
        return RESULT_SUCCESS;
    } catch (const std::bad_alloc &) {
        return RESULT_FAILURE;
    }
}

char *ast_cli_complete(const char *word, const char *const choices[], int state)
{
    if (!choices) {
        return nullptr;
    }
    size_t len = word ? std::strlen(word) : 0;
    int seen = 0;
    for (size_t i = 0; choices[i]; ++i) {
        if (strncasecmp(choices[i], word ? word : "", len) == 0 && seen++ == state) {
            return ast_strdup(choices[i]);
        }
    }
    return nullptr;
}

char **ast_cli_completion_matches(const char *text, const char *word)
{
    try {
        bool ends_in_blank = false;
        std::vector<std::string> typed = split_line(text, &ends_in_blank);
        if (ends_in_blank || typed.empty()) {
            typed.emplace_back();
        }
        if (word) {
            typed.back() = word;
        }
        std::string partial = typed.back();
        std::vector<std::string> found = completions(typed, text ? text : "", partial);
        if (found.empty()) {
            return nullptr;
        }
        // The first entry is what every match shares, which an editor can insert at once.
        std::string common = found.front();
        for (const std::string &match : found) {
            size_t n = 0;
            while (n < common.size() && n < match.size() && common[n] == match[n]) {
                ++n;
            }
            common.resize(n);
        }
        auto **matches = static_cast<char **>(ast_calloc(found.size() + 2, sizeof(char *)));
        if (!matches) {
            return nullptr;
        }
        matches[0] = ast_strdup(common.c_str());
        bool complete = matches[0] != nullptr;
        for (size_t i = 0; complete && i < found.size(); ++i) {
            matches[i + 1] = ast_strdup(found[i].c_str());
            complete = matches[i + 1] != nullptr;
        }
        if (!complete) {
            for (size_t i = 0; matches[i]; ++i) {
                ast_free(matches[i]);
            }
            ast_free(matches);
            return nullptr;
        }
        return matches;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

} // extern "C"
