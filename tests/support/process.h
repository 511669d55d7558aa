/* SPDX-License-Identifier: GPL-2.0-only */
/*
 * Running a program as a user would, for end-to-end tests: its standard input given as text, its
 * standard output and error captured, a deadline after which it is killed.
 */
#ifndef PBXTEST_PROCESS_H
#define PBXTEST_PROCESS_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace pbxtest
{

/*! What a finished program left behind. */
struct ProcessResult {
    int exit_status = -1;   /*!< the exit status; -1 when it was killed by a signal */
    int signal = 0;         /*!< the signal that ended it, 0 when it exited */
    bool timed_out = false; /*!< killed because the deadline passed */
    std::string out;        /*!< everything written to standard output */
    std::string err;        /*!< everything written to standard error */
};

/*!
 * Run \a argv (argv[0] is the program's path) with \a input on standard input, and wait until it
 * ends or \a deadline passes (then it is killed). The environment is the test's own.
 */
ProcessResult run_process(const std::vector<std::string> &argv, const std::string &input = "",
                          std::chrono::milliseconds deadline = std::chrono::seconds(60));

/*! A signal sent to a running program once a condition holds. */
struct SignalWhen {
    int signal = 0;
    /*! Asked about every 20 ms while the program runs; the signal goes once it returns true. */
    std::function<bool()> ready;
};

/*!
 * Run \a argv as run_process does, with standard input held open until the program ends (it
 * reads no end of input), and send \a when.signal to it once \a when.ready holds.
 */
ProcessResult
run_process_until_signalled(const std::vector<std::string> &argv, const SignalWhen &when,
                            std::chrono::milliseconds deadline = std::chrono::seconds(60));

} // namespace pbxtest

#endif
