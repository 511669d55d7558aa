/*
 * pbxhost: loads the modules of modules.conf the way the PBX does, runs console commands given
 * with -x, then (with -c) reads commands from standard input until its end or "core stop now".
 * Console output goes to standard output, log lines to standard error and the -L file.
 */
#include "asterisk.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <editline/readline.h>

extern "C" {
#include "asterisk/cli.h"
#include "asterisk/utils.h"
#include "pbx/host.h"
}

namespace
{

struct CommandLine {
    std::string config_dir = "./etc";
    std::string module_dir;
    std::string var_dir;
    std::string log_file;
    int debug_level = 0;
    std::vector<std::string> commands;
    bool console = false;
};

void usage(const char *program)
{
    std::fprintf(stderr,
                 "usage: %s [-C DIR] [-M DIR] [-D DIR] [-d N] [-L FILE] [-x COMMAND]... [-c]\n"
                 "  -C DIR     configuration directory (default ./etc)\n"
                 "  -M DIR     module directory (default ../modules beside the program, or\n"
                 "             ../lib/pbxhost/modules when installed)\n"
                 "  -D DIR     variable-data directory (default: var beside the -C directory)\n"
                 "  -d N       global debug level\n"
                 "  -L FILE    also append every log line to FILE\n"
                 "  -x CMD     run a console command once start-up is complete (repeatable)\n"
                 "  -c         then read console commands from standard input\n",
                 program);
}

/*
 * ../modules beside the executable, whatever the current directory is (the build tree); in an
 * installed tree, where that folder does not exist, ../lib/pbxhost/modules.
 */
std::string default_module_dir()
{
    char path[4096];
    ssize_t len = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (len <= 0) {
        return "./modules";
    }
    std::string exe(path, static_cast<size_t>(len));
    size_t slash = exe.rfind('/');
    std::string bin = slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
    struct stat info;
    std::string build_tree = bin + "/../modules";
    std::string installed = bin + "/../lib/pbxhost/modules";
    if (stat(build_tree.c_str(), &info) != 0 && stat(installed.c_str(), &info) == 0) {
        return installed;
    }
    return build_tree;
}

bool parse_level(const char *text, int *level)
{
    if (!*text || std::strspn(text, "0123456789") != std::strlen(text) || std::strlen(text) > 6) {
        return false;
    }
    *level = std::atoi(text);
    return true;
}

/* \retval false for a bad command line (reported on standard error). */
bool parse_command_line(int argc, char **argv, CommandLine *line)
{
    opterr = 0;
    int option;
    while ((option = getopt(argc, argv, "+C:M:D:d:L:x:c")) != -1) {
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
        default:
            if (std::strchr("CMDdLx", optopt)) {
                std::fprintf(stderr, "%s: option '-%c' needs an argument\n", argv[0], optopt);
            } else {
                std::fprintf(stderr, "%s: unknown option '-%c'\n", argv[0], optopt);
            }
            return false;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "%s: unexpected argument '%s'\n", argv[0], argv[optind]);
        return false;
    }
    if (line->module_dir.empty()) {
        line->module_dir = default_module_dir();
    }
    return true;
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

/* Interactive console: line editing, history and completion. */
void run_terminal_console()
{
    rl_readline_name = "pbxhost";
    rl_attempted_completion_function = complete_console_word;
    using_history();
    while (!pbx_host_stop_requested()) {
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
}

/* Commands from a pipe or file: no prompt and no echo, so standard output holds only output. */
void run_piped_console()
{
    char *line = nullptr;
    size_t size = 0;
    ssize_t len;
    while (!pbx_host_stop_requested() && (len = getline(&line, &size, stdin)) >= 0) {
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
    CommandLine line;
    if (!parse_command_line(argc, argv, &line)) {
        usage(argv[0]);
        return 1;
    }
    // A reader that goes away must not kill the host mid-command.
    std::signal(SIGPIPE, SIG_IGN);

    pbx_host_options options = {};
    options.config_dir = line.config_dir.c_str();
    options.module_dir = line.module_dir.c_str();
    options.var_dir = line.var_dir.empty() ? nullptr : line.var_dir.c_str();
    options.log_file = line.log_file.empty() ? nullptr : line.log_file.c_str();
    options.debug_level = line.debug_level;
    options.log_to_stderr = 1;
    if (pbx_host_start(&options) != 0) {
        return 1;
    }
    if (pbx_modules_load_configured() != 0) {
        pbx_host_stop();
        return 1;
    }
    pbx_host_startup_complete();

    for (const std::string &command : line.commands) {
        if (pbx_host_stop_requested()) {
            break;
        }
        ast_cli_command(STDOUT_FILENO, command.c_str());
    }
    if (line.console && !pbx_host_stop_requested()) {
        if (isatty(STDIN_FILENO)) {
            run_terminal_console();
        } else {
            run_piped_console();
        }
    }
    pbx_host_stop();
    return 0;
}
