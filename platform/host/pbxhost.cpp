/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * pbxhost: loads the modules of modules.conf the way the PBX does, runs console commands given
 * with -x, then (with -c) reads commands from standard input until its end, "exit", "quit" or a
 * "core stop" command. Console output goes to standard output, log lines to standard error and
 * the -L file.
 *
 * It ends as the PBX does. "core stop now", SIGTERM and SIGINT unload no module: the exit
 * handlers run and the process exits with every module loaded. "core stop gracefully", "core
 * stop when convenient" and the host's own ends (the end of the -x commands without -c, the end
 * of the console's input, "exit", "quit") unload the modules first, newest first, leaving loaded
 * those still in use. SIGHUP reloads every module. One thread takes those signals; every other
 * thread has them blocked from the start.
 */
/* The line editor frees what it is handed with free(): this program uses the C library's calls. */
#define ASTMM_LIBC ASTMM_IGNORE
#include "asterisk.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <editline/readline.h>

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/logger.h"
#include "asterisk/module.h"
#include "asterisk/utils.h"
#include "pbx/host.h"
}

#if !defined(PBX_INSTALLED_CONFIG_DIR) || !defined(PBX_INSTALLED_MODULE_DIR) ||                    \
    !defined(PBX_INSTALLED_VAR_DIR)
#error                                                                                             \
    "PBX_INSTALLED_CONFIG_DIR, PBX_INSTALLED_MODULE_DIR and PBX_INSTALLED_VAR_DIR are defined by the build"
#endif

namespace
{

/* The directories used when -C and -M are not given. */
struct DefaultDirs {
    std::string config_dir;
    std::string module_dir;
    std::string var_dir; /*!< empty: var beside the configuration directory */
};

/*
 * The build tree has its modules in ../modules beside the executable: there the host uses that
 * folder and ./etc, whatever the install paths are. Anywhere else it is the installed host, and
 * uses the paths fixed when the build was configured.
 */
DefaultDirs default_dirs()
{
    char path[4096];
    ssize_t len = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (len > 0) {
        std::string exe(path, static_cast<size_t>(len));
        std::string build_tree_modules = exe.substr(0, exe.rfind('/')) + "/../modules";
        struct stat info;
        if (stat(build_tree_modules.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            return {"./etc", build_tree_modules, ""};
        }
    }
    return {PBX_INSTALLED_CONFIG_DIR, PBX_INSTALLED_MODULE_DIR, PBX_INSTALLED_VAR_DIR};
}

struct CommandLine {
    std::string config_dir;
    std::string module_dir;
    std::string var_dir;
    std::string log_file;
    int debug_level = 0;
    std::vector<std::string> commands;
    bool console = false;
    bool help = false;
    bool version = false;
};

void usage(FILE *out, const char *program, const DefaultDirs &defaults)
{
    std::fprintf(out,
                 "usage: %s [-C DIR] [-M DIR] [-D DIR] [-d N] [-L FILE] [-x COMMAND]... [-c]\n"
                 "       %s -h | -V\n"
                 "  -C DIR         configuration directory: modules.conf, vantora.conf,\n"
                 "                 pjsip.conf (default: %s)\n"
                 "  -M DIR         module directory (default: %s)\n"
                 "  -D DIR         variable-data directory: the module's kept documents\n"
                 "                 (default: %s)\n"
                 "  -d N           global debug level (as \"core set debug N\")\n"
                 "  -L FILE        also append every log line to FILE\n"
                 "  -x COMMAND     run a console command once start-up is complete\n"
                 "                 (repeatable, run in order)\n"
                 "  -c             then read console commands from standard input until its\n"
                 "                 end, \"exit\", \"quit\" or a \"core stop\" command\n"
                 "  -h, --help     show this help and exit\n"
                 "  -V, --version  show the version and exit\n"
                 "Stopping: \"core stop now\", SIGTERM and SIGINT stop without unloading any\n"
                 "module. \"core stop gracefully\", \"core stop when convenient\", \"exit\",\n"
                 "\"quit\" and the end of the commands unload the modules first, newest first,\n"
                 "leaving loaded a module still in use. SIGHUP reloads every module.\n",
                 program, program, defaults.config_dir.c_str(), defaults.module_dir.c_str(),
                 defaults.var_dir.empty() ? "var beside the configuration directory"
                                          : defaults.var_dir.c_str());
}

bool parse_level(const char *text, int *level)
{
    if (!*text || std::strspn(text, "0123456789") != std::strlen(text) || std::strlen(text) > 6) {
        return false;
    }
    *level = std::atoi(text);
    return true;
}

/*
 * \retval false for a bad command line (reported on standard error). -h and -V end the parsing:
 * what follows them is not looked at.
 */
bool parse_command_line(int argc, char **argv, CommandLine *line)
{
    static const option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int option;
    while (!line->help && !line->version &&
           (option = getopt_long(argc, argv, "+C:M:D:d:L:x:chV", long_options, nullptr)) != -1) {
        switch (option) {
        case 'C':
            line->config_dir = optarg;
            break;
        case 'M':
            line->module_dir = optarg;
            break;
        case 'D':
            line->var_dir = optarg;
            break;
        case 'd':
            if (!parse_level(optarg, &line->debug_level)) {
                std::fprintf(stderr, "%s: invalid debug level '%s'\n", argv[0], optarg);
                return false;
            }
            break;
        case 'L':
            line->log_file = optarg;
            break;
        case 'x':
            line->commands.emplace_back(optarg);
            break;
        case 'c':
            line->console = true;
            break;
        case 'h':
            line->help = true;
            break;
        case 'V':
            line->version = true;
            break;
        default:
            if (optopt == 0) { // a long option that does not exist
                std::fprintf(stderr, "%s: unknown option '%s'\n", argv[0], argv[optind - 1]);
            } else if (std::strchr("CMDdLx", optopt)) {
                std::fprintf(stderr, "%s: option '-%c' needs an argument\n", argv[0], optopt);
            } else if (std::strchr("hV", optopt)) { // --help=... or --version=...
                std::fprintf(stderr, "%s: option '%s' takes no argument\n", argv[0],
                             argv[optind - 1]);
            } else {
                std::fprintf(stderr, "%s: unknown option '-%c'\n", argv[0], optopt);
            }
            return false;
        }
    }
    if (!line->help && !line->version && optind < argc) {
        std::fprintf(stderr, "%s: unexpected argument '%s'\n", argv[0], argv[optind]);
        return false;
    }
    return true;
}

/* Set by "exit" and "quit": the console ends, and with it the host, as after "core stop
 * gracefully". */
std::atomic<bool> console_left{false};

bool stopping()
{
    return console_left || pbx_host_stop_requested() != PBX_STOP_NONE;
}

/* How the host ends once its commands are done: as asked, or gracefully (its own end). */
pbx_host_stop_kind stop_kind()
{
    pbx_host_stop_kind asked = pbx_host_stop_requested();
    return asked == PBX_STOP_NONE ? PBX_STOP_GRACEFULLY : asked;
}

/* The signals the signal-handling thread takes. */
sigset_t handled_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

/*
 * The signal-handling thread: SIGTERM and SIGINT stop the host at once, without unloading
 * modules; SIGHUP reloads every module, on this thread.
 */
void handle_signals(sigset_t set)
{
    for (;;) {
        int signal_number = 0;
        if (sigwait(&set, &signal_number) != 0) {
            continue;
        }
        if (signal_number == SIGHUP) {
            if (ast_module_reload(nullptr) == AST_MODULE_RELOAD_IN_PROGRESS) {
                ast_log(LOG_WARNING, "SIGHUP: a module reload is already in progress\n");
            }
            continue;
        }
        pbx_host_shutdown(PBX_STOP_NOW, 0);
    }
}

char *leave_console(ast_cli_entry *e, int cmd, ast_cli_args *a, const char *word, const char *usage)
{
    switch (cmd) {
    case CLI_INIT:
        e->command = (char *)word;
        e->usage = usage;
        return nullptr;
    case CLI_GENERATE:
        return nullptr;
    }
    if (a->argc != e->args) {
        return CLI_SHOWUSAGE;
    }
    console_left = true;
    return CLI_SUCCESS;
}

char *handle_exit(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    return leave_console(e, cmd, a, "exit",
                         "Usage: exit\n"
                         "       Leaves the console and stops the host as 'core stop gracefully'\n"
                         "       does: the modules are unloaded, except those still in use.\n");
}

char *handle_quit(ast_cli_entry *e, int cmd, ast_cli_args *a)
{
    return leave_console(e, cmd, a, "quit",
                         "Usage: quit\n"
                         "       Leaves the console and stops the host as 'core stop gracefully'\n"
                         "       does: the modules are unloaded, except those still in use.\n");
}

ast_cli_entry console_cli_commands[] = {
    AST_CLI_DEFINE(handle_exit, "Leave the console (stops the host)"),
    AST_CLI_DEFINE(handle_quit, "Leave the console (stops the host)"),
};

/*
 * The terminal console's history: ~/.pbxhost_history. Empty when HOME is unset or empty: no
 * history is kept then.
 */
std::string history_file()
{
    const char *home = std::getenv("HOME");
    if (!home || !*home) {
        return {};
    }
    std::string path = home;
    if (path.back() != '/') {
        path += '/';
    }
    return path + ".pbxhost_history";
}

/* Lines typed at the console may hold keycodes and passwords: a new file is the user's only. */
void save_history(const std::string &path)
{
    mode_t old_mask = umask(077);
    int failed = write_history(path.c_str());
    umask(old_mask);
    if (failed) {
        ast_log(LOG_WARNING, "Unable to save the console history in '%s': %s\n", path.c_str(),
                std::strerror(failed));
    }
}

/* Tab completion through the console's own: words of commands and what handlers generate. */
char **complete_console_word(const char *word, int start, int end)
{
    (void)start;
    rl_attempted_completion_over = 1; // never fall back to file names
    std::string typed(rl_line_buffer, static_cast<size_t>(end));
    char **matches = ast_cli_completion_matches(typed.c_str(), word);
    if (!matches) {
        return nullptr;
    }
    // The editor releases what it is given with free(): hand it copies of its own.
    size_t count = 0;
    while (matches[count]) {
        ++count;
    }
    auto **copies = static_cast<char **>(std::calloc(count + 1, sizeof(char *)));
    for (size_t i = 0; i < count; ++i) {
        if (copies) {
            copies[i] = strdup(matches[i]);
        }
        ast_free(matches[i]);
    }
    ast_free(matches);
    return copies;
}

/* What the terminal console must put back however the host ends (an exit handler). */
struct TerminalState {
    std::atomic<bool> active{false};
    struct termios settings; // the terminal as the console found it
    std::string history;     // empty: no history kept
};

TerminalState &terminal_state()
{
    static auto *state = new TerminalState; // read by the exit handler while the process exits
    return *state;
}

/* Exit handler: the terminal as it was found, the history saved. */
void leave_terminal()
{
    TerminalState &state = terminal_state();
    if (!state.active.exchange(false)) {
        return;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &state.settings);
    if (!state.history.empty()) {
        save_history(state.history);
    }
}

/* Interactive console: line editing, completion, and history kept from one console to the next. */
void run_terminal_console()
{
    rl_readline_name = "pbxhost";
    rl_attempted_completion_function = complete_console_word;
    rl_catch_signals = 0; // the signal-handling thread takes them
    using_history();
    stifle_history(1000); // the newest lines
    TerminalState &state = terminal_state();
    state.history = history_file();
    if (!state.history.empty()) {
        read_history(state.history.c_str()); // none yet: the first console starts empty
    }
    if (tcgetattr(STDIN_FILENO, &state.settings) == 0) {
        state.active = true;
        pbx_host_at_exit(leave_terminal);
    }
    while (!stopping()) {
        char *line = readline("pbxhost*CLI> ");
        if (!line) {
            std::fputc('\n', stdout);
            break;
        }
        if (*line) {
            add_history(line);
            ast_cli_command(STDOUT_FILENO, line);
        }
        std::free(line);
    }
    // The history is saved by leave_terminal, however the host ends.
}

/* Commands from a pipe or file: no prompt and no echo, so standard output holds only output. */
void run_piped_console()
{
    char *line = nullptr;
    size_t size = 0;
    ssize_t len;
    while (!stopping() && (len = getline(&line, &size, stdin)) >= 0) {
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) {
            line[--len] = '\0';
        }
        ast_cli_command(STDOUT_FILENO, line);
    }
    std::free(line);
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread exists, so that every thread started later inherits the mask and only
    // the signal-handling thread takes these signals.
    const sigset_t signals = handled_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const DefaultDirs defaults = default_dirs();
    CommandLine line;
    if (!parse_command_line(argc, argv, &line)) {
        usage(stderr, argv[0], defaults);
        return 1;
    }
    if (line.help) {
        usage(stdout, argv[0], defaults);
        return 0;
    }
    if (line.version) {
        std::printf("%s\n", pbx_host_version());
        return 0;
    }
    if (line.config_dir.empty()) {
        line.config_dir = defaults.config_dir;
    }
    if (line.module_dir.empty()) {
        line.module_dir = defaults.module_dir;
    }
    if (line.var_dir.empty()) {
        line.var_dir = defaults.var_dir;
    }
    // A reader that goes away must not kill the host mid-command.
    std::signal(SIGPIPE, SIG_IGN);
    // From here on the process ends through pbx_host_shutdown only, whichever thread ends it.
    std::thread(handle_signals, signals).detach();

    pbx_host_options options = {};
    options.config_dir = line.config_dir.c_str();
    options.module_dir = line.module_dir.c_str();
    options.var_dir = line.var_dir.empty() ? nullptr : line.var_dir.c_str();
    options.log_file = line.log_file.empty() ? nullptr : line.log_file.c_str();
    options.debug_level = line.debug_level;
    options.log_to_stderr = 1;
    if (pbx_host_start(&options) != 0) {
        pbx_host_shutdown(PBX_STOP_NOW, 1);
    }
    // Ours, not a module's: registered for no module.
    if (__ast_cli_register_multiple(console_cli_commands, ARRAY_LEN(console_cli_commands),
                                    nullptr) != 0) {
        pbx_host_shutdown(PBX_STOP_NOW, 1);
    }
    if (pbx_modules_load_configured() != 0) {
        // What did start stays loaded, as after "core stop now".
        pbx_host_shutdown(PBX_STOP_NOW, 1);
    }
    pbx_host_startup_complete();
    for (const std::string &command : line.commands) {
        if (stopping()) {
            break;
        }
        ast_cli_command(STDOUT_FILENO, command.c_str());
    }
    if (line.console && !stopping()) {
        if (isatty(STDIN_FILENO)) {
            run_terminal_console();
        } else {
            run_piped_console();
        }
    }
    pbx_host_shutdown(stop_kind(), 0);
}
