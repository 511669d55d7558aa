/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Running a program with its three standard streams connected to the test (see process.h).
 */
#include "asterisk.h"

#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a program with posix_spawn on three pipes, then serves all three from a single poll loop
// until both outputs reach end of file or the deadline passes. Both public functions go through
// run(); they differ only in whether a SignalWhen is given, which also decides whether standard
// input is held open. The child is reaped after the loop, and its wait status fills either
// exit_status or signal.
extern char **environ;

namespace pbxtest
{

namespace
{

/* Both ends of one pipe, closed when it goes out of scope. */
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe()
    {
        // After a failed pipe2 both ends are -1, which run() tests for and close_end() skips.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            fds[0] = fds[1] = -1;
        }
    }
    ~Pipe()
    {
        close_end(0);
        close_end(1);
    }
    void close_end(int end)
    {
        // Resetting the end to -1 makes a second call harmless, so run() can close ends early and
        // the destructor closes just what is left.
        if (fds[end] >= 0) {
            close(fds[end]);
            fds[end] = -1;
        }
    }
};

} // namespace

namespace
{

ProcessResult run(const std::vector<std::string> &argv, const std::string &input,
                  const SignalWhen *when, std::chrono::milliseconds deadline)
{
    ProcessResult result;
    Pipe in, out, err;
    if (in.fds[0] < 0 || out.fds[0] < 0 || err.fds[0] < 0) {
        result.err = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe ends are close-on-exec, but the copies dup2 makes are not. The program therefore
    // keeps only descriptors 0 to 2; if it inherited the write end of its own input, it would not
    // see end of input.
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], STDERR_FILENO);
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so that is what strerror gets, not errno.
    if (spawned != 0) {
        result.err = "posix_spawn " + argv[0] + ": " + std::strerror(spawned);
        return result;
    }
    // The child's ends must be closed here: while this process held a write end of out or err,
    // reading them would not reach end of file and the loop would run to the deadline.
    in.close_end(0);
    out.close_end(1);
    err.close_end(1);

    // Feed standard input and drain both outputs together, so that no pipe fills up and blocks.
    signal(SIGPIPE, SIG_IGN);
    size_t written = 0;
    bool hold_input = when != nullptr; /* the program is to be signalled, not to read an end */
    bool signalled = false;
    if (input.empty() && !hold_input) {
        in.close_end(1);
    }
    auto end = std::chrono::steady_clock::now() + deadline;
    // The loop ends when both outputs are closed, not when the program exits; a descendant that
    // still holds one keeps it running.
    while (out.fds[0] >= 0 || err.fds[0] >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (when && !signalled && when->ready()) {
            kill(pid, when->signal);
            signalled = true;
        }
        int wait_ms = static_cast<int>(left.count());
        // Until the signal is sent, the wait is capped so that ready() is asked again: with 60000
        // ms left, poll waits 20 ms at most. Afterwards it may wait for all the time left.
        if (when && !signalled && wait_ms > 20) {
            wait_ms = 20;
        }
        // poll skips negative descriptors, so a closed output, or an input already written in
        // full, drops out of the set.
        pollfd fds[3] = {{out.fds[0], POLLIN, 0},
                         {err.fds[0], POLLIN, 0},
                         {written < input.size() ? in.fds[1] : -1, POLLOUT, 0}};
        if (poll(fds, 3, wait_ms) < 0 && errno != EINTR) {
            break;
        }
        std::string *targets[2] = {&result.out, &result.err};
        Pipe *sources[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            // A hang-up can arrive with data still in the pipe, so it leads to a read; only a read
            // of 0 bytes or a real error closes the source.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[8192];
                ssize_t len = read(fds[i].fd, buffer, sizeof(buffer));
                if (len > 0) {
                    targets[i]->append(buffer, static_cast<size_t>(len));
                } else if (len == 0 || errno != EINTR) {
                    sources[i]->close_end(0);
                }
            }
        }
        if (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) {
            ssize_t len = write(in.fds[1], input.data() + written, input.size() - written);
            if (len > 0) {
                written += static_cast<size_t>(len);
            }
            // A failed write, such as EPIPE from a program that stopped reading, gives up on the
            // input but goes on collecting output.
            if (len < 0 || (written == input.size() && !hold_input)) {
                in.close_end(1);
            }
        }
    }
    // Held input ends here, before the wait, so a program still reading it can finish.
    in.close_end(1);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

} // namespace

ProcessResult run_process(const std::vector<std::string> &argv, const std::string &input,
                          std::chrono::milliseconds deadline)
{
    return run(argv, input, nullptr, deadline);
}

ProcessResult run_process_until_signalled(const std::vector<std::string> &argv,
                                          const SignalWhen &when,
                                          std::chrono::milliseconds deadline)
{
    return run(argv, "", &when, deadline);
}

} // namespace pbxtest
