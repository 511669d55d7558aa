#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Runs a sandbox command and checks, from outside the sandbox, that it left nothing behind.

outside.py [--expect-status N] [--expect-stderr REGEX] [--one-line] [--refused-namespaces]
           [--as-nobody] [--terminate] -- CMD...

Checked after CMD: the hosts file and the CA bundle are byte for byte as before, the mounts on
them are as before, the provider names resolve as before, the private TMPDIR given to CMD is
empty (the sandbox's temporary folder is gone), and no process still runs from that folder (the
simulator was stopped). Exit status: CMD's, or with --expect-status 0 when it matched, 1 if not;
77 (skipped) for --as-nobody when an unprivileged user cannot run the sandbox here.
With --terminate, CMD is expected to write its process id to $SANDBOX_TEST_MARKER and wait;
the sandbox then gets SIGTERM, and CMD must be gone once the sandbox has exited.
"""

import argparse
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PROVIDER_NAMES = ("provision.callharbor.example", "provision.nx.example",
                  "sms.callharbor.example", "sms.nx.example")
SKIP = 77


def ca_bundle():
    try:
        path = subprocess.run(["curl-config", "--ca"], capture_output=True, text=True,
                              check=False).stdout.strip()
    except OSError:
        path = ""
    return path if path and os.path.isfile(path) else "/etc/ssl/certs/ca-certificates.crt"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def mounts_on(paths):
    with open("/proc/self/mountinfo", encoding="utf-8") as f:
        return sorted(line for line in f if line.split()[4] in paths)


def resolution(name):
    try:
        return sorted({info[4][0] for info in socket.getaddrinfo(name, 443, socket.AF_INET)})
    except socket.gaierror:
        return None


def snapshot():
    bundle = ca_bundle()
    files = [os.path.realpath("/etc/hosts"), os.path.realpath(bundle)]
    return {
        "hosts file": digest("/etc/hosts"),
        "CA bundle": digest(bundle),
        "mounts": mounts_on(files + ["/etc/hosts", bundle]),
        "resolution": {name: resolution(name) for name in PROVIDER_NAMES},
    }


def processes_mentioning(text):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found


def write_refusing_unshare(directory):
    path = os.path.join(directory, "unshare")
    with open(path, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n")
    os.chmod(path, 0o755)


def nobody_can_run(command):
    """An unprivileged user needs to read and execute the sandbox and what it runs."""
    probe = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "test", "-r", command[0], "-a", "-x", command[0]], check=False)
    return probe.returncode == 0


def terminate_when_started(process, marker, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not (os.path.exists(marker) and os.path.getsize(marker)):
        if process.poll() is not None:
            return ["CMD ended before it could be terminated"]
        if time.monotonic() >= deadline:
            process.kill()
            return ["CMD did not start within %d s" % timeout]
        time.sleep(0.01)
    process.terminate()
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--expect-status", type=int)
    parser.add_argument("--expect-stderr")
    parser.add_argument("--one-line", action="store_true", help="stderr must be a single line")
    parser.add_argument("--refused-namespaces", action="store_true",
                        help="put an unshare that always fails first on PATH")
    parser.add_argument("--as-nobody", action="store_true", help="run CMD as user nobody")
    parser.add_argument("--terminate", action="store_true",
                        help="send SIGTERM to the sandbox once CMD has started")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()

    command = args.command
    if args.as_nobody:
        if os.geteuid() != 0:
            print("outside: not root, running as the current user")
        elif not nobody_can_run(command):
            print("outside: user nobody cannot read %s here; skipped" % command[0])
            return SKIP
        else:
            command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + command

    before = snapshot()
    private_tmp = tempfile.mkdtemp(prefix="sandbox-test.")
    fake_bin = tempfile.mkdtemp(prefix="sandbox-test-bin.")
    os.chmod(private_tmp, 0o1777)
    env = dict(os.environ, TMPDIR=private_tmp)
    if args.refused_namespaces:
        write_refusing_unshare(fake_bin)
        env["PATH"] = fake_bin + os.pathsep + env.get("PATH", "")
    capture = args.expect_stderr is not None or args.one_line or args.as_nobody
    try:
        problems = []
        marker = os.path.join(fake_bin, "started")
        env["SANDBOX_TEST_MARKER"] = marker
        with subprocess.Popen(command, env=env,
                              stderr=subprocess.PIPE if capture else None) as process:
            if args.terminate:
                problems += terminate_when_started(process, marker)
            _, stderr = process.communicate()
        run = process
        stderr = stderr.decode("utf-8", "replace") if capture else ""
        if capture:
            sys.stderr.write(stderr)
        if args.terminate and os.path.exists(marker):
            with open(marker, encoding="utf-8") as f:
                pid = int(f.read().strip() or 0)
            if pid and os.path.exists("/proc/%d" % pid):
                problems.append("CMD (pid %d) still runs after the sandbox ended" % pid)
        after = snapshot()
        for what in before:
            if before[what] != after[what]:
                problems.append("%s changed: %r -> %r" % (what, before[what], after[what]))
        left = os.listdir(private_tmp)
        if left:
            problems.append("left in TMPDIR: %s" % ", ".join(left))
        running = processes_mentioning(private_tmp)
        if running:
            problems.append("processes still running from the sandbox's folder: %s" % running)
        if args.expect_status is not None and run.returncode != args.expect_status:
            problems.append("exit status %d, expected %d" % (run.returncode, args.expect_status))
        if args.expect_stderr is not None and not re.search(args.expect_stderr, stderr):
            problems.append("stderr does not match %r" % args.expect_stderr)
        if args.one_line and len(stderr.splitlines()) != 1:
            problems.append("stderr has %d lines, expected one" % len(stderr.splitlines()))
        if (args.as_nobody and run.returncode == 125
                and "refuses a private network" in stderr):
            print("outside: this kernel refuses user namespaces to unprivileged users; skipped")
            return SKIP
    finally:
        shutil.rmtree(private_tmp, ignore_errors=True)
        shutil.rmtree(fake_bin, ignore_errors=True)
    for problem in problems:
        print("outside: %s" % problem, file=sys.stderr)
    if problems:
        return 1
    return 0 if args.expect_status is not None else run.returncode


if __name__ == "__main__":
    sys.exit(main())
