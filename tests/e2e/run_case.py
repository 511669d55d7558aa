#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Runs one end-to-end case: pbxhost as a user runs it, inside tools/sandbox.

A case is a folder (tests/e2e/README.md describes its files): the configuration directory the
host starts with, the simulator's answers, the command line and standard input, and what the run
must leave: exit status, standard output and standard error (golden files, normalised), files
written, and the requests the providers received (the simulator's journal).

    run_case.py --build BUILD [--update] [--must-fail] CASE_DIR

--update rewrites the case's golden files from this run (review them before committing).
--must-fail inverts the verdict for the driver's own checks (tests/e2e/driver_checks/): the run
must fail, with a report that holds the text of the case's file "fails_with".

Exit status: 0 when the case holds, 1 when it does not, 2 when it cannot be run.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.error
import urllib.parse
import urllib.request

# The members of a journal entry that --update writes for each request; times, ports, sequence
# and connection numbers vary from run to run and are never compared.
JOURNAL_MEMBERS = ("method", "host", "path", "form", "auth_user", "auth_password", "fault",
                   "outcome", "status")

# [YYYY-MM-DD HH:MM:SS.mmm] LEVEL[TID]: FILE:LINE FUNCTION: MESSAGE, as the logger writes it.
# Time, thread id and line number vary; a line of any other shape is left as it is, so that it
# cannot match a golden line written in the logger's shape.
LOG_HEAD = re.compile(r"^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] "
                      r"(ERROR|WARNING|NOTICE|DEBUG|VERBOSE)\[\d+\]: "
                      r"([A-Za-z0-9_.]+):\d+ ([A-Za-z0-9_]+): ", re.MULTILINE)
# A date as ctime() writes it (the export files' "Creation Date").
CTIME_DATE = re.compile(r"\b(Mon|Tue|Wed|Thu|Fri|Sat|Sun) "
                        r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                        r"[ \d]\d \d{2}:\d{2}:\d{2} \d{4}\b")
# A local time as the trunk listing writes it (when a document was fetched).
LISTED_TIME = re.compile(r"\b\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\b")


class CaseError(Exception):
    """The case cannot be run (a broken case, or no sandbox)."""


class Simulator:
    """The provider simulator's control interface (tools/README.md), plain JSON over HTTP."""

    def __init__(self, address):
        self.base = "http://" + address

    def call(self, method, path, body=None):
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(request, timeout=30) as answer:
                text = answer.read()
        except urllib.error.HTTPError as error:
            raise CaseError("simulator: %s %s: %s %s" % (method, path, error.code,
                                                        error.read().decode("utf-8", "replace")))
        return json.loads(text) if text else None

    def prepare(self, answers, case_dir):
        self.call("POST", "/reset")
        for document in answers.get("documents", []):
            body = open(os.path.join(case_dir, document["file"]), "rb").read()
            self.call("PUT", "/documents/%s/%s" % (
                urllib.parse.quote(document["provider"], safe=""),
                urllib.parse.quote(document["keycode"], safe="")), body)
        self.call("PUT", "/faults", {"rules": answers.get("faults", [])})
        if "untrusted" in answers:
            self.call("PUT", "/tls", {"untrusted": answers["untrusted"]})
        if "unresolved" in answers:
            self.call("PUT", "/hosts", {"unresolved": answers["unresolved"]})
        self.call("DELETE", "/journal")

    def journal(self):
        return self.call("GET", "/journal?since=0")


def normalise(text, places, log_functions=False):
    """\a text with what varies between runs written as placeholders. The function of a log head
    is masked too, so that moving a log call to another function changes no golden file, unless
    \a log_functions (the case that shows the log format itself)."""
    def head(match):
        level, file, function = match.groups()
        return "[{time}] %s[{tid}]: %s:{line} %s: " % (
            level, file, function if log_functions else "{function}")
    text = LOG_HEAD.sub(head, text)
    text = CTIME_DATE.sub("{date}", text)
    text = LISTED_TIME.sub("{when}", text)
    # Longest first: the build directory lies inside the source directory.
    for path, name in sorted(places.items(), key=lambda item: -len(item[0])):
        text = text.replace(path, name)
    return text


def header_value(headers, name):
    for key, value in (headers or {}).items():
        if key.lower() == name.lower():
            return value
    return None


def entry_differences(index, want, got):
    """
    Why journal entry \a got is not what \a want describes: the members \a want names, and those
    of JOURNAL_MEMBERS it leaves out, which the request must not have (null).
    """
    problems = []
    for member in JOURNAL_MEMBERS:
        if member not in want and got.get(member) is not None:
            problems.append("request %d: %s is %r, not absent" % (index + 1, member, got[member]))
    for member, value in want.items():
        if member == "headers":
            for name, expected in value.items():
                actual = header_value(got.get("headers"), name)
                if actual != expected:
                    problems.append("request %d: header %s is %r, not %r" % (
                        index + 1, name, actual, expected))
        elif got.get(member) != value:
            problems.append("request %d: %s is %r, not %r" % (
                index + 1, member, got.get(member), value))
    return problems


def describe(entry):
    return "%s %s%s (%s)" % (entry.get("method"), entry.get("host"), entry.get("path"),
                             entry.get("outcome"))


def compare_journal_any_order(want, got):
    """compare_journal for requests that may arrive in any order (fetches that run at once)."""
    unmatched = list(range(len(got)))
    problems = []
    for index, w in enumerate(want):
        match = next((g for g in unmatched if not entry_differences(index, w, got[g])), None)
        if match is None:
            problems.append("request %d never came: %s" % (index + 1, json.dumps(w)))
        else:
            unmatched.remove(match)
    for g in unmatched:
        problems.append("request %d was not expected: %s" % (g + 1, describe(got[g])))
    return problems


def compare_journal(want, got):
    problems = []
    for index, (w, g) in enumerate(zip(want, got)):
        problems += entry_differences(index, w, g)
    for index in range(len(want), len(got)):
        problems.append("request %d was not expected: %s" % (index + 1, describe(got[index])))
    for index in range(len(got), len(want)):
        problems.append("request %d never came: %s" % (index + 1, json.dumps(want[index])))
    return problems


def unified(name, want, got):
    import difflib
    lines = difflib.unified_diff(want.splitlines(True), got.splitlines(True),
                                 "%s (expected)" % name, "%s (this run)" % name)
    return "".join(lines)


def read(path):
    with open(path, "rb") as stream:
        return stream.read().decode("utf-8", "replace")


def write(path, text):
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(text)


def run_case(case_dir, build, source, update):
    """Runs the case; \return the list of its failures (empty when it holds)."""
    case_file = os.path.join(case_dir, "case.json")
    if not os.path.isfile(case_file):
        raise CaseError("%s has no case.json" % case_dir)
    case = json.load(open(case_file))
    control = os.environ.get("VANTORA_SIM_CONTROL")
    if not control:
        raise CaseError("run inside tools/sandbox (VANTORA_SIM_CONTROL is not set)")
    simulator = Simulator(control)
    answers_file = os.path.join(case_dir, "simulator.json")
    answers = json.load(open(answers_file)) if os.path.isfile(answers_file) else {}
    simulator.prepare(answers, case_dir)

    # The host's directories in a folder of their own: the variable-data directory, "var"
    # beside the configuration directory, must not be shared with any other run.
    root = tempfile.mkdtemp(prefix="pbx-e2e.")
    etc = os.path.join(root, "etc")
    os.mkdir(etc)
    try:
        case_etc = os.path.join(case_dir, "etc")
        if os.path.isdir(case_etc):
            shutil.copytree(case_etc, etc, dirs_exist_ok=True)
        places = {etc: "{etc}", build: "{build}", source: "{source}"}
        named = {"{etc}": etc, "{build}": build, "{modules}": os.path.join(build, "modules"),
                 "{test_modules}": os.path.join(build, "test-modules"), "{source}": source}
        args = [os.path.join(build, "bin", "pbxhost")]
        for word in case.get("args", []):
            for name, path in named.items():
                word = word.replace(name, path)
            args.append(word)
        stdin_file = os.path.join(case_dir, "stdin")
        stdin = open(stdin_file, "rb").read() if os.path.isfile(stdin_file) else b""
        try:
            run = subprocess.run(args, input=stdin, capture_output=True, cwd=etc,
                                 timeout=case.get("timeout_s", 60), check=False)
        except subprocess.TimeoutExpired:
            return ["pbxhost did not end within %s s" % case.get("timeout_s", 60)]
        # (what, golden file, normalised text or None when the file was not written)
        functions = case.get("log_functions", False)
        results = [
            ("standard output", "stdout",
             normalise(run.stdout.decode("utf-8", "replace"), places, functions)),
            ("standard error", "stderr",
             normalise(run.stderr.decode("utf-8", "replace"), places, functions)),
        ]
        for name, golden in case.get("files", {}).items():
            path = os.path.join(etc, name)
            text = normalise(read(path), places, functions) if os.path.exists(path) else None
            results.append(("file " + name, golden, text))
        journal = simulator.journal()
    finally:
        shutil.rmtree(root, ignore_errors=True)

    journal_file = os.path.join(case_dir, "journal.json")
    if update:
        for _, golden, text in results:
            if text is not None:
                write(os.path.join(case_dir, golden), text)
        if journal:
            entries = [{m: e[m] for m in JOURNAL_MEMBERS if e.get(m) is not None}
                       for e in journal]
            write(journal_file, json.dumps(entries, indent=2, ensure_ascii=False) + "\n")
        elif os.path.exists(journal_file):
            os.remove(journal_file)

    failures = []
    any_order = case.get("any_order", [])
    want_status = case.get("exit_status", 0)
    if run.returncode != want_status:
        failures.append("exit status %d, not %d" % (run.returncode, want_status))
    for what, golden, text in results:
        golden_path = os.path.join(case_dir, golden)
        if text is None:
            failures.append("%s was not written" % what)
        elif not os.path.isfile(golden_path):
            failures.append("%s: no golden file %s (run with --update, then review it)" % (
                what, golden))
        else:
            want = read(golden_path)
            if golden in any_order:
                # Lines of work that runs at once (the fetches of one pass) come in any order.
                want, text = ("".join(sorted(t.splitlines(True))) for t in (want, text))
            if want != text:
                failures.append("%s differs from %s:\n%s" % (what, golden,
                                                             unified(golden, want, text)))
    want_journal = json.load(open(journal_file)) if os.path.isfile(journal_file) else []
    if "journal" in any_order:
        problems = compare_journal_any_order(want_journal, journal)
    else:
        problems = compare_journal(want_journal, journal)
    if problems:
        failures.append("journal differs:\n  " + "\n  ".join(problems))
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, help="the build directory (holds bin/pbxhost)")
    parser.add_argument("--source", default=os.path.dirname(os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))), help="the source directory")
    parser.add_argument("--update", action="store_true", help="rewrite the golden files")
    parser.add_argument("--must-fail", action="store_true",
                        help="the case must fail, as its file fails_with says")
    parser.add_argument("case_dir")
    options = parser.parse_args()
    case_dir = os.path.abspath(options.case_dir)
    build = os.path.abspath(options.build)
    source = os.path.abspath(options.source)
    name = os.path.basename(case_dir)
    try:
        failures = run_case(case_dir, build, source, options.update)
    except (CaseError, OSError, ValueError) as error:
        print("%s: cannot run: %s" % (name, error), file=sys.stderr)
        return 2
    report = "\n".join(failures)
    if options.must_fail:
        expected = read(os.path.join(case_dir, "fails_with")).strip()
        if not failures:
            print("%s: the driver accepted a run it must refuse (%s)" % (name, expected))
            return 1
        if expected not in report:
            print("%s: the driver refused the run, but not with %r:\n%s" % (name, expected,
                                                                            report))
            return 1
        print("%s: refused as it must be: %s" % (name, expected))
        return 0
    if failures:
        print("%s: FAILED\n%s" % (name, report))
        return 1
    print("%s: passed" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
