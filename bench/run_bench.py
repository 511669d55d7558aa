#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Runs every benchmark inside tools/sandbox and writes bench/RESULTS.md and bench/scaling.png.

    tools/sandbox python3 bench/run_bench.py [--build build] [options]
    (outside the sandbox the script starts one around itself)

What it measures (each figure a median over repetitions, with its range):

- module load with N trunks against floor_fetch, the same N GETs made by plain libcurl;
- start-up with every provider host dead (module_bench outage): N trunks with kept documents,
  and with none, against one trunk's budget;
- start-up, reloads and listings of N trunks through the module against the same objects
  written by hand, a pjsip.conf made by the module's own export (module_bench startup), with
  time profiles of the module's start-up and trunk listing;
- reload passes with the records in hand (module_bench passes, Google Benchmark), and the
  same passes as callgrind instruction counts, against the platform loading and parsing
  vantora.conf five times;
- the first build of N trunks into an empty store;
- SMS: one message against floor_sms, and messages per second with 1, 8 and 32 threads,
  against a simulator that serves from several processes (--sms-workers);
- resident memory per trunk, and across res_pjsip reloads with one trunk changed each time.

Module and floor runs alternate, so each ratio compares runs made side by side. Documents for
the generated trunks go to the simulator through its control interface. Only the standard
library is needed, and matplotlib for the picture (skipped with a warning without it).
"""

import argparse
import datetime
import hashlib
import json
import os
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(BENCH_DIR)
TOOLS_DIR = os.path.join(SOURCE_DIR, "tools")

PROVISIONING_URLS = {
    "callharbor": "https://provision.callharbor.example/callharbor/2/full/",
    "nx": "https://provision.nx.example/callharbor/2/full/",
}
SMS_URLS = {
    "callharbor": "https://sms.callharbor.example/sms/1/send",
    "nx": "https://sms.nx.example/sms/out/",
}
PROVISIONING_HOSTS = ("provision.callharbor.example", "provision.nx.example")
# The outage runs: each trunk's section gives config_timeout_ms = 1000, config_retries = 1 and
# config_retry_wait_ms = 500 (module_bench outage), so one trunk's budget is two attempts of 1 s
# and the pause between them; the simulator holds each request longer than the time-out.
OUTAGE_BUDGET = 2 * 1.0 + 0.5
OUTAGE_DELAY_MS = 60000
# perf's sampling rate (per second of CPU time of each thread).
PERF_FREQUENCY = 499
SMS_TO = "5550001111"
SMS_BODY = "Benchmark message"
# A simulator process busy this many cores or more bounds the SMS rate (Python: near one core).
SIM_BOUND_CORES = 0.8
# With this share of the machine's cores busy (by any process) there is nothing left to scale.
MACHINE_BOUND_SHARE = 0.9


# --- small helpers -------------------------------------------------------------------------

def log(text):
    print("bench: %s" % text, file=sys.stderr, flush=True)


def parse_list(text):
    return [int(x) for x in text.split(",") if x.strip()]


def median(values):
    return statistics.median(values) if values else float("nan")


class Figure:
    """Repeated measurements of one quantity: median and range."""

    def __init__(self, values):
        self.values = list(values)

    @property
    def median(self):
        return median(self.values)

    def text(self, scale=1.0, digits=2, unit=""):
        if not self.values:
            return "n/a"
        m = self.median * scale
        lo = min(self.values) * scale
        hi = max(self.values) * scale
        return "%.*f%s (%.*f–%.*f, n=%d)" % (digits, m, unit, digits, lo, digits, hi,
                                            len(self.values))


def ratio_figure(numerators, denominators):
    return Figure([a / b for a, b in zip(numerators, denominators) if b])


def run(command, timeout=None, env=None, check=True):
    """Runs a command; returns (stdout, stderr). Fails the benchmark run on a bad exit."""
    process = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, timeout=timeout, env=env)
    if check and process.returncode != 0:
        sys.stderr.write(process.stdout[-4000:])
        sys.stderr.write(process.stderr[-4000:])
        raise SystemExit("bench: %s exited with %d" % (" ".join(command[:3]),
                                                       process.returncode))
    return process.stdout, process.stderr


def results_of(stdout):
    """The RESULT lines of module_bench, or the JSON lines of a floor program."""
    found = []
    for line in stdout.splitlines():
        if line.startswith("RESULT "):
            found.append(json.loads(line[len("RESULT "):]))
        elif line.startswith("{"):
            found.append(json.loads(line))
    return found


def short_name(name):
    """A function's name with its template arguments left out ("std::_Hashtable<…>::find"),
    so that a profile's table stays readable; "operator<" and the like are kept."""
    out, depth = [], 0
    i = 0
    while i < len(name):
        c = name[i]
        operator = re.match(r"operator(<=>|<<=|>>=|<<|>>|<=|>=|==|!=|->\*?|<|>|=)?",
                            name[i:]) if depth == 0 and name.startswith("operator", i) else None
        if operator:
            out.append(operator.group(0))
            i += len(operator.group(0))
            continue
        if c == "<":
            if depth == 0:
                out.append("<…>")
            depth += 1
        elif c == ">" and depth:
            depth -= 1
        elif depth == 0:
            out.append(c)
        i += 1
    return "".join(out)


def first_difference(path_a, path_b):
    """Where two listings first differ, for a message."""
    try:
        with open(path_a, errors="replace") as a, open(path_b, errors="replace") as b:
            lines_a, lines_b = a.read().splitlines(), b.read().splitlines()
    except OSError as error:
        return "(listings not readable: %s)" % error
    for number, (x, y) in enumerate(zip(lines_a, lines_b), 1):
        if x != y:
            return "line %d: %r against %r" % (number, x, y)
    return "%d lines against %d" % (len(lines_a), len(lines_b))


def relative(path):
    return os.path.relpath(path, SOURCE_DIR)


# --- the simulator -------------------------------------------------------------------------

class Simulator:
    """The sandbox's provider simulator: control client and the CPU time of its processes (one,
    or with workers the state process and each worker)."""

    def __init__(self):
        sys.path.insert(0, os.environ.get("VANTORA_TOOLS", TOOLS_DIR))
        import simctl  # pylint: disable=import-outside-toplevel
        self.simctl = simctl
        self.control = simctl.Sim(timeout=60.0)
        self.workers = self.control.health().get("workers", 1)
        self.pids = self._find_pids()

    @staticmethod
    def _find_pids():
        """The simulator of this sandbox: the provider-sim processes in our network namespace."""
        own = os.readlink("/proc/self/ns/net")
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                if os.readlink("/proc/%s/ns/net" % entry) != own:
                    continue
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if b"provider-sim" in f.read():
                        pids.append(int(entry))
            except OSError:
                continue
        return sorted(pids)

    def cpu_seconds(self):
        """{pid: CPU seconds used so far} of every simulator process."""
        used = {}
        for pid in self.pids:
            try:
                with open("/proc/%d/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                used[pid] = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
            except OSError:
                used[pid] = float("nan")
        return used


def machine_cpu_ticks():
    """(busy, total) CPU ticks of the whole machine so far, every process of every user."""
    with open("/proc/stat") as f:
        ticks = [int(x) for x in f.readline().split()[1:9]]
    return sum(ticks) - ticks[3] - ticks[4], sum(ticks)


class Measured:
    """Wall time of a command and the simulator's CPU time while it ran: all its processes
    together, and the busiest one (a Python process is bound near one core); and the share of
    the machine's cores that were busy meanwhile, whoever used them."""

    def __init__(self, sim, command, timeout=None, env=None):
        machine = machine_cpu_ticks()
        before = sim.cpu_seconds()
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        self.stdout, self.stderr = run(command, timeout=timeout, env=env)
        self.wall = time.monotonic() - start
        after_sim = sim.cpu_seconds()
        busy, total = (b - a for a, b in zip(machine, machine_cpu_ticks()))
        self.machine_busy = busy / total if total else float("nan")
        used = [after_sim[pid] - before.get(pid, 0.0) for pid in after_sim]
        self.sim_cpu = sum(used) if used else float("nan")
        self.sim_cpu_busiest = max(used) if used else float("nan")
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.client_cpu = (after.ru_utime - children.ru_utime) + (after.ru_stime -
                                                                   children.ru_stime)
        self.results = results_of(self.stdout)


# --- generated trunks ----------------------------------------------------------------------

def make_trunks(count, sim):
    """count trunks, providers alternating, each with its own document in the simulator."""
    samples = {p: sim.simctl.sample(p) for p in ("callharbor", "nx")}
    trunks = []
    start = time.monotonic()
    for i in range(count):
        provider = "callharbor" if i % 2 == 0 else "nx"
        prefix = "ch" if provider == "callharbor" else "nx"
        digest = hashlib.sha256(b"vantora-bench-%d" % i).hexdigest()
        keycode = prefix + digest[:22]
        document = json.loads(json.dumps(samples[provider]["document"]))
        document["sip_info"]["sip_username"] = "%s_trunk_%05d" % (prefix, i)
        document["sip_info"]["sip_password"] = digest[22:36]
        document["dids"] = [{"number": "%010d" % (2000000000 + 2 * i)},
                            {"number": "%010d" % (2000000001 + 2 * i)}]
        document["sms_info"] = {"sms_api_user": "%s_sms_%05d" % (prefix, i),
                                "sms_api_password": digest[36:50]}
        sim.control.put_document(provider, keycode, json.dumps(document, indent=2) + "\n")
        trunks.append(("trunk%05d" % i, provider, keycode))
    log("%d documents stored in %.1f s" % (count, time.monotonic() - start))
    return trunks


def write_trunks(path, trunks):
    with open(path, "w") as f:
        for name, provider, keycode in trunks:
            f.write("%s %s %s\n" % (name, provider, keycode))


def write_urls(path, trunks):
    with open(path, "w") as f:
        for _, provider, keycode in trunks:
            f.write(PROVISIONING_URLS[provider] + keycode + "\n")


# --- the benchmarks ------------------------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.bin = os.path.join(self.build, "bin")
        self.modules = os.path.join(self.build, "modules")
        self.work = tempfile.mkdtemp(prefix="vantora-bench.")
        self.sim = Simulator()
        self.data = {"load": {}, "outage": {}, "byhand": {}, "byhand_profiles": {},
                     "passes": {}, "callgrind": {}, "sms": {}, "commands": []}

    def program(self, name):
        return os.path.join(self.bin, name)

    def note_command(self, command):
        shown = " ".join(c.replace(self.work, "$WORK").replace(SOURCE_DIR + "/", "")
                         for c in command)
        if shown not in self.data["commands"]:
            self.data["commands"].append(shown)

    # --- SMS: on the simulator's own two sample trunks, before the big document set ---------

    def sms(self):
        """The SMS runs, against a simulator serving from --sms-workers processes, so that many
        senders are not held back by one Python process: this sandbox's simulator when it has
        that many, else a sandbox of their own (this script run there with --only sms, which
        hands its figures back in a file)."""
        args = self.args
        if self.sim.workers == args.sms_workers or args.sms_results:
            self.sms_here()
            return
        out = os.path.join(self.work, "sms.json")
        command = [os.path.join(TOOLS_DIR, "sandbox"), sys.executable, os.path.abspath(__file__),
                   "--build", self.build, "--only", "sms", "--sms-results", out]
        for option in ("sms_count", "sms_reps", "sms_threads", "sms_threads_count",
                       "sms_thread_reps", "sms_workers"):
            command += ["--" + option.replace("_", "-"), str(getattr(args, option))]
        log("SMS runs in a sandbox whose simulator has %d workers" % args.sms_workers)
        env = dict(os.environ, VANTORA_SANDBOX_SIM_WORKERS=str(args.sms_workers))
        if subprocess.run(command, env=env, check=False).returncode != 0:
            raise SystemExit("bench: the SMS runs failed")
        with open(out) as f:
            found = json.load(f)
        self.data["sms"] = {provider: {(threads, kind): entry for threads, kind, entry in runs}
                            for provider, runs in found["sms"].items()}
        self.data["sms_simulator"] = found["simulator"]
        for command in found["commands"]:
            if command not in self.data["commands"]:
                self.data["commands"].append(command)

    def save_sms(self, path):
        """The SMS figures as sms() in the calling run reads them."""
        with open(path, "w") as f:
            json.dump({"sms": {provider: [[t, k, e] for (t, k), e in runs.items()]
                               for provider, runs in self.data["sms"].items()},
                       "simulator": self.data["sms_simulator"],
                       "commands": self.data["commands"]}, f)

    def sms_here(self):
        args = self.args
        self.data["sms_simulator"] = {"workers": self.sim.workers,
                                      "processes": len(self.sim.pids)}
        self.sim.control.reset()
        trunks_file = os.path.join(self.work, "sms-trunks.txt")
        samples = {p: self.sim.simctl.sample(p) for p in ("callharbor", "nx")}
        write_trunks(trunks_file, [("sms_" + p, p, samples[p]["keycode"]) for p in samples])
        for provider, sample in samples.items():
            from_number = sample["document"]["dids"][0]["number"]
            module = [self.program("module_bench"), "sms", "--module-dir", self.modules,
                      "--trunks", trunks_file, "--from", from_number, "--to", SMS_TO]
            if provider == "callharbor":
                floor = [self.program("floor_sms"), "--url", "%s/%s/1%s/%s" % (
                    SMS_URLS[provider], sample["keycode"], from_number, SMS_TO),
                    "--field", "text=" + SMS_BODY]
            else:
                info = sample["document"]["sms_info"]
                floor = [self.program("floor_sms"), "--url", SMS_URLS[provider],
                         "--user", info["sms_api_user"], "--password", info["sms_api_password"],
                         "--field", "text=" + SMS_BODY, "--field", "from=1" + from_number,
                         "--field", "to=" + SMS_TO, "--field", "messageType=SMS"]
            runs = {}
            plan = [(1, args.sms_count, args.sms_reps)]
            if provider == "callharbor":
                plan += [(t, args.sms_threads_count, args.sms_thread_reps)
                         for t in parse_list(args.sms_threads) if t != 1]
            for threads, count, reps in plan:
                for rep in range(reps):
                    order = [("module", module), ("floor", floor)]
                    if rep % 2:
                        order.reverse()
                    for kind, command in order:
                        full = command + ["--count", str(count), "--threads", str(threads)]
                        self.note_command(full)
                        m = Measured(self.sim, full, timeout=600)
                        result = m.results[-1]
                        if kind == "module" and not result.get("ok"):
                            raise SystemExit("bench: SMS run failed: %s" % result)
                        entry = runs.setdefault((threads, kind), {"seconds": [], "sim_cpu": [],
                                                                  "sim_cpu_busiest": [],
                                                                  "machine_busy": [],
                                                                  "client_cpu": [],
                                                                  "count": count})
                        entry["seconds"].append(result["seconds"])
                        entry["sim_cpu"].append(m.sim_cpu / max(result["seconds"], 1e-9))
                        entry["sim_cpu_busiest"].append(m.sim_cpu_busiest /
                                                        max(result["seconds"], 1e-9))
                        entry["machine_busy"].append(m.machine_busy)
                        entry["client_cpu"].append(m.client_cpu / max(m.wall, 1e-9))
                    self.sim.control.clear_journal()
            self.data["sms"][provider] = runs
            log("SMS %s done" % provider)

    # --- module load against the floor --------------------------------------------------

    def load(self, trunks):
        args = self.args
        for n in parse_list(args.load_n):
            subset = trunks[:n]
            trunks_file = os.path.join(self.work, "trunks-%d.txt" % n)
            urls_file = os.path.join(self.work, "urls-%d.txt" % n)
            write_trunks(trunks_file, subset)
            write_urls(urls_file, subset)
            module = [self.program("module_bench"), "load", "--module-dir", self.modules,
                      "--trunks", trunks_file, "--n", str(n)]
            floor = [self.program("floor_fetch"), "--urls", urls_file]
            self.note_command(module)
            self.note_command(floor)
            reps = args.load_reps if n < 1000 else args.load_reps_large
            series = {"module": [], "floor": [], "sim_cpu": [], "fetch_span": []}
            for rep in range(reps):
                order = [("module", module), ("floor", floor)]
                if rep % 2:
                    order.reverse()
                for kind, command in order:
                    self.sim.control.clear_journal()
                    m = Measured(self.sim, command, timeout=3600)
                    result = m.results[-1]
                    if kind == "module" and not result.get("ok"):
                        raise SystemExit("bench: module load failed: %s" % result)
                    series[kind].append(result["seconds"])
                    if kind == "module":
                        series["objects"] = result["objects"]
                        series["sim_cpu"].append(m.sim_cpu / max(result["seconds"], 1e-9))
                        times = [e["time"] for e in
                                 self.sim.control.journal(service="provisioning")]
                        if times:
                            series["fetch_span"].append(max(times) - min(times))
                    if rep == 0:
                        self.check_same_requests(kind, subset)
            self.data["load"][n] = series
            log("load N=%d: module %.3f s, floor %.3f s" % (
                n, median(series["module"]), median(series["floor"])))

    def check_same_requests(self, kind, trunks):
        """Both sides fetched exactly the generated documents, once each."""
        entries = self.sim.control.journal(service="provisioning")
        paths = sorted(e["path"] for e in entries if e.get("status") == 200)
        wanted = sorted("/callharbor/2/full/" + keycode for _, _, keycode in trunks)
        if paths != wanted:
            raise SystemExit("bench: the %s run fetched %d documents, %d expected" % (
                kind, len(paths), len(wanted)))

    # --- start-up with every provider host dead ------------------------------------------

    def outage(self, trunks):
        """Start-up with no provider host answering (the simulator's delay fault on both
        provisioning hosts, longer than the trunks' time-out): N trunks whose documents were kept
        by an earlier start-up, against one trunk's budget; and trunks that never had a document.
        Runs of every kind and size alternate."""
        args = self.args
        kept_counts = sorted({1} | {2 * h for h in parse_list(args.outage_per_host)})
        none_counts = sorted({1} | set(parse_list(args.outage_n)))
        dead = [("dead%03d" % i, "callharbor" if i % 2 == 0 else "nx",
                 "deadkeycode%013d" % i) for i in range(max(none_counts))]
        self.sim.control.clear_faults()
        prepared = {}
        runs = [("kept", n) for n in kept_counts] + [("none", n) for n in none_counts]
        series = {run: {"seconds": [], "fetched": [], "starts": [], "from_kept": [],
                        "endpoints": [], "cpu": []} for run in runs}
        try:
            for n in kept_counts:
                trunks_file = os.path.join(self.work, "kept-%d.txt" % n)
                write_trunks(trunks_file, trunks[:n])
                command = [self.program("module_bench"), "outage-prepare", "--module-dir",
                           self.modules, "--trunks", trunks_file, "--n", str(n)]
                self.note_command(command)
                self.sim.control.clear_journal()
                result = Measured(self.sim, command, timeout=600).results[-1]
                if not result.get("ok"):
                    raise SystemExit("bench: outage preparation failed: %s" % result)
                prepared[n] = result["dir"]
            for n in none_counts:
                write_trunks(os.path.join(self.work, "dead-%d.txt" % n), dead[:n])
            for host in PROVISIONING_HOSTS:
                self.sim.control.add_fault(fault="delay", delay_ms=OUTAGE_DELAY_MS, host=host)
            for rep in range(args.outage_reps):
                for kind, n in (runs if rep % 2 == 0 else list(reversed(runs))):
                    command = [self.program("module_bench"), "outage", "--module-dir",
                               self.modules, "--n", str(n)]
                    if kind == "kept":
                        command += ["--trunks", os.path.join(self.work, "kept-%d.txt" % n),
                                    "--kept", prepared[n]]
                    else:
                        command += ["--trunks", os.path.join(self.work, "dead-%d.txt" % n)]
                    shown = [c if c != prepared.get(n) else "$KEPT_%d" % n for c in command]
                    self.note_command(shown)
                    self.sim.control.clear_journal()
                    m = Measured(self.sim, command, timeout=600)
                    result = m.results[-1]
                    if not result.get("ok"):
                        raise SystemExit("bench: outage run failed: %s" % result)
                    asked = self.sim.control.journal(service="provisioning")
                    if len(asked) != 2 * result["fetched"]:
                        raise SystemExit("bench: the outage run with %d trunks made %d requests "
                                         "for %d fetching trunks (2 attempts each)" % (
                                             n, len(asked), result["fetched"]))
                    entry = series[(kind, n)]
                    entry["seconds"].append(result["seconds"])
                    entry["fetched"].append(result["fetched"])
                    entry["starts"].append(result["fetch_starts"])
                    entry["from_kept"].append(result["from_kept"])
                    entry["endpoints"].append(result["endpoints"])
                    entry["cpu"].append(m.client_cpu)
        finally:
            self.sim.control.clear_faults()
            for folder in prepared.values():
                shutil.rmtree(folder, ignore_errors=True)
        self.data["outage"] = series
        log("outage: %s" % ", ".join("%s N=%d %.2f s" % (k, n, median(v["seconds"]))
                                     for (k, n), v in series.items()))

    # --- against the same objects written by hand ------------------------------------------

    def byhand(self, trunks):
        """Start-up, reloads and listings of N trunks through the module, and the same objects
        from a pjsip.conf through res_pjsip's file wizard (the module's own primitives export),
        in alternating processes."""
        args = self.args
        for n in parse_list(args.byhand_n):
            large = n >= 10000
            reps = args.byhand_reps_large if large else args.byhand_reps
            trunks_file = os.path.join(self.work, "trunks-%d.txt" % n)
            write_trunks(trunks_file, trunks[:n])
            export = os.path.join(self.work, "pjsip-%d.conf" % n)
            listing = {kind: os.path.join(self.work, "objects-%d-%s.txt" % (n, kind))
                       for kind in ("module", "byhand")}
            base = [self.program("module_bench"), "startup", "--module-dir", self.modules,
                    "--trunks", trunks_file, "--n", str(n),
                    "--reload-reps", str(args.byhand_reload_reps_large if large
                                         else args.byhand_reload_reps),
                    "--listing-reps", str(args.byhand_listing_reps_large if large
                                          else args.byhand_listing_reps)]
            series = {"module": [], "byhand": []}
            reference = None
            for rep in range(reps):
                order = ["module", "byhand"] if rep % 2 == 0 else ["byhand", "module"]
                for kind in order:
                    command = base + ["--side", kind]
                    if kind == "byhand":
                        command += ["--pjsip", export]
                    if rep == 0:
                        command += ["--objects-out", listing[kind]]
                        if kind == "module":
                            command += ["--export", export]
                    self.note_command(command)
                    self.sim.control.clear_journal()
                    result = Measured(self.sim, command, timeout=3600).results[-1]
                    if not result.get("ok"):
                        raise SystemExit("bench: start-up run (%s, N=%d) failed: %s" % (
                            kind, n, {k: v for k, v in result.items() if not isinstance(v, list)
                                      or k in ("checks", "first_errors")}))
                    if reference is None:
                        reference = result["digests"]
                    elif result["digests"] != reference:
                        raise SystemExit("bench: the %s host (N=%d) holds other objects than the "
                                         "module's: %s" % (kind, n, first_difference(
                                             listing["module"], listing["byhand"])))
                    series[kind].append(result)
            self.data["byhand"][n] = series
            module = series["module"]
            log("start-up N=%d: module %.2f s (fetches %.2f s), by hand %.2f s" % (
                n, median([r["startup"] for r in module]),
                median([r["fetch_span"] for r in module]),
                median([r["startup"] for r in series["byhand"]])))

    def byhand_profiles(self, trunks):
        """Where the module's start-up and its trunk listing spend their time, at each N of the
        comparison with the objects written by hand (perf, as for the passes), every thread of
        the process. The sampling rate and the listings' count grow as N shrinks, so that each
        N gets about as many samples."""
        args = self.args
        if not shutil.which("perf"):
            log("perf is not installed: no time profiles of the start-up and the listing")
            return
        largest = max(parse_list(args.byhand_n))
        for n in parse_list(args.byhand_n):
            trunks_file = os.path.join(self.work, "trunks-%d.txt" % n)
            write_trunks(trunks_file, trunks[:n])
            scale = max(1, largest // n)
            frequency = min(PERF_FREQUENCY * scale, 4999)
            reps = args.profile_listing_reps * scale
            for what in ("startup", "listing"):
                command = [self.program("module_bench"), "startup", "--module-dir", self.modules,
                           "--trunks", trunks_file, "--n", str(n), "--side", "module",
                           "--reload-reps", "0", "--listing-reps", "0", "--profile", what,
                           "--profile-reps", str(reps)]
                self.sim.control.clear_journal()
                # Without inlined frames: perf tells their call sites apart differently from
                # one profile to the next, and the two sizes are compared.
                found = self.perf_profile(command, frequency, inline=False)
                found.update(n=n, reps=reps, frequency=frequency)
                self.data["byhand_profiles"].setdefault(what, {})[n] = found
                log("profile of the %s at N=%d done" % (what, n))

    def perf_profile(self, command, frequency=None, inline=True):
        """Runs command (a module_bench taking --perf-control) under perf record, sampling
        only where it enables perf; returns the own and inclusive shares by function, which of
        them are the kernel's, and the CPU time the samples stand for."""
        frequency = frequency or PERF_FREQUENCY
        control = os.path.join(self.work, "perf.ctl")
        ack = os.path.join(self.work, "perf.ack")
        for fifo in (control, ack):
            if not os.path.exists(fifo):
                os.mkfifo(fifo)
        data = os.path.join(self.work, "perf.data")
        full = ["perf", "record", "-q", "-e", "cpu-clock", "-F", str(frequency),
                "--call-graph", "dwarf,8192", "-D", "-1", "--control",
                "fifo:%s,%s" % (control, ack), "-o", data, "--"] + command + [
                    "--perf-control", "%s,%s" % (control, ack)]
        self.note_command(full)
        run(full, timeout=3600)
        found = {"frequency": frequency, "kernel": []}
        for key, extra in (("self", ["--no-children"]), ("inclusive", ["--children"])):
            out, _ = run(["perf", "report", "-i", data, "--stdio", "--sort", "dso,sym", "-g",
                          "none", "--percent-limit", "0.05"] + extra +
                         ([] if inline else ["--no-inline"]), timeout=1800)
            rows = []
            for line in out.splitlines():
                m = re.match(r"\s+([\d.]+)%\s+(?:([\d.]+)%\s+)?(\S+)\s+\[([.k])\]\s+(.*)$",
                             line)
                if m:
                    rows.append((float(m.group(1)), m.group(5).strip(), m.group(3),
                                 m.group(4) == "k"))
                # cpu-clock counts nanoseconds: the CPU time the samples stand for.
                m = re.match(r"# Event count \(approx\.\): (\d+)", line)
                if m:
                    found["cpu_seconds"] = int(m.group(1)) / 1e9
            # A name found in more than one library (each module's own load_module) is told
            # apart by its library; "by_function" holds every one with its library, so that
            # two profiles can be compared.
            names = [row[1] for row in rows]
            found[key] = []
            found[key + "_by_function"] = []
            for share, where, dso, kernel in rows:
                found[key + "_by_function"].append((share, "%s [%s]" % (where, dso)))
                if kernel:
                    found["kernel"].append("%s [%s]" % (where, dso))
                found[key].append((share, where if names.count(where) == 1
                                   else "%s [%s]" % (where, dso)))
        os.remove(data)
        return found

    # --- reload passes, first build, memory ----------------------------------------------

    def passes(self, trunks):
        args = self.args
        largest = max(parse_list(args.pass_n))
        for n in parse_list(args.pass_n):
            trunks_file = os.path.join(self.work, "trunks-%d.txt" % n)
            write_trunks(trunks_file, trunks[:n])
            out = os.path.join(self.work, "gbench-%d.json" % n)
            command = [self.program("module_bench"), "passes", "--module-dir", self.modules,
                       "--trunks", trunks_file, "--n", str(n), "--reps", str(args.pass_reps),
                       "--memory-reloads", str(args.memory_reloads if n == largest else 0),
                       "--memory-budget", str(args.memory_budget),
                       "--time-budget", str(args.pass_budget),
                       "--benchmark_out=" + out, "--benchmark_out_format=json"]
            self.note_command(command)
            self.sim.control.clear_journal()
            m = Measured(self.sim, command, timeout=3600)
            found = {r["mode"]: r for r in m.results}
            if not found.get("passes_check", {}).get("ok"):
                raise SystemExit("bench: passes N=%d failed: %s" % (n, found))
            with open(out) as f:
                gbench = json.load(f)
            scenarios = {}
            for entry in gbench["benchmarks"]:
                if entry.get("run_type") != "iteration":
                    continue
                name = entry["run_name"].split("/")[0]
                factor = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[entry["time_unit"]]
                scenarios.setdefault(name, []).append(entry["real_time"] * factor)
            self.data["passes"][n] = {"first_build": found["first_build"],
                                      "memory": found.get("memory"),
                                      "repetitions": found.get("repetitions"),
                                      "scenarios": scenarios,
                                      "context": gbench.get("context", {})}
            self.sim.control.clear_journal()
            log("passes N=%d: no change %.1f ms, parse x5 %.1f ms, first build %.2f s" % (
                n, 1e3 * median(scenarios.get("no_change", [])),
                1e3 * median(scenarios.get("platform_parse_x5", [])),
                found["first_build"]["seconds"]))

    def profile(self, trunks):
        """Where the no-change passes at the largest pass N spend their time: perf sampling
        the CPU clock (the machine may give no hardware counters), enabled by module_bench
        around the passes only."""
        args = self.args
        if not shutil.which("perf"):
            log("perf is not installed: no time profile")
            return
        n = max(parse_list(args.pass_n))
        trunks_file = os.path.join(self.work, "trunks-%d.txt" % n)
        write_trunks(trunks_file, trunks[:n])
        found = self.perf_profile([self.program("module_bench"), "passes", "--module-dir",
                                   self.modules, "--trunks", trunks_file, "--n", str(n), "--reps",
                                   str(args.profile_reps), "--memory-reloads", "0",
                                   "--benchmark_filter=^no_change/"])
        found["n"] = n
        self.data["profile"] = found
        log("profile of the no-change pass at N=%d done" % n)

    def callgrind(self, trunks):
        args = self.args
        if not shutil.which("valgrind"):
            log("valgrind is not installed: no instruction counts")
            return
        for n in parse_list(args.callgrind_n):
            estimate = self.callgrind_estimate(n)
            if estimate and estimate > args.callgrind_budget:
                self.data["callgrind"][n] = {"skipped": estimate}
                log("callgrind N=%d skipped: it would take about %.0f s" % (n, estimate))
                continue
            trunks_file = os.path.join(self.work, "trunks-%d.txt" % n)
            write_trunks(trunks_file, trunks[:n])
            out_dir = os.path.join(self.work, "callgrind-%d" % n)
            os.makedirs(out_dir, exist_ok=True)
            out = os.path.join(out_dir, "callgrind.out")
            command = ["valgrind", "--tool=callgrind", "--instr-atstart=no",
                       "--callgrind-out-file=" + out,
                       self.program("module_bench"), "passes", "--module-dir", self.modules,
                       "--trunks", trunks_file, "--n", str(n), "--callgrind"]
            self.note_command(command)
            start = time.monotonic()
            m = Measured(self.sim, command, timeout=3600)
            found = {r["mode"]: r for r in m.results}
            if not found.get("passes_check", {}).get("ok"):
                raise SystemExit("bench: callgrind N=%d failed: %s" % (n, found))
            counts, files = {}, {}
            for name in sorted(os.listdir(out_dir)):
                path = os.path.join(out_dir, name)
                trigger, total = None, None
                with open(path, errors="replace") as f:
                    for line in f:
                        if line.startswith("desc: Trigger: Client Request: "):
                            trigger = line.split(": ", 3)[3].strip()
                        elif line.startswith("summary: "):
                            total = int(line.split()[1])
                        elif line.startswith("fn="):
                            break
                if trigger and total is not None:
                    counts[trigger] = total
                    files[trigger] = path
            profiles = {k: annotate(files[k]) for k in files}
            for trigger, profile in profiles.items():
                # A pass that res_pjsip runs on its SIP worker: that thread was inside its wait
                # when counting started, and callgrind's summary then counts the pass twice
                # (once more as the waiting frame's own cost). The pass is what the worker's
                # reload_store costs, inclusive.
                on_worker = [cost for cost, where in profile["inclusive"]
                             if where.endswith("::reload_store(void*)")]
                if on_worker:
                    counts[trigger] = on_worker[0]
            self.data["callgrind"][n] = {"counts": counts, "seconds": time.monotonic() - start,
                                         "profiles": {k: profiles[k]
                                                      for k in ("no_change", "one_change",
                                                                "first_build") if k in profiles}}
            self.sim.control.clear_journal()
            log("callgrind N=%d in %.0f s: %s" % (n, time.monotonic() - start, counts))


    def callgrind_estimate(self, n):
        """Seconds a callgrind run of N would take, from the native timings (None: unknown).
        Fetching runs uninstrumented (about 6 times slower under valgrind), the counted passes
        instrumented (about 50 times slower); each pass runs twice (warm-up and counted)."""
        p = self.data["passes"].get(n)
        if not p:
            return None
        sc = p["scenarios"]
        passes = sum(median(sc.get(k, [0])) for k in ("platform_parse_x5", "no_change",
                                                     "one_change", "unchanged"))
        return 6 * p["first_build"]["fetch_seconds"] + 50 * (p["first_build"]["seconds"] +
                                                            2 * passes)


# --- profiles ------------------------------------------------------------------------------

def annotate(path):
    """Top functions of a callgrind dump: by own cost, and the module's by inclusive cost."""
    profile = {"self": [], "inclusive": []}
    for mode in ("self", "inclusive"):
        command = ["callgrind_annotate", "--threshold=100", "--auto=no"]
        if mode == "inclusive":
            command.append("--inclusive=yes")
        try:
            text = subprocess.run(command + [path], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True, timeout=300).stdout
        except (OSError, subprocess.TimeoutExpired):
            return profile
        seen = set()
        for line in text.splitlines():
            match = re.match(r"\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*)$", line)
            if not match or "PROGRAM TOTALS" in line or "=>" in line:
                continue
            where = re.sub(r"\s*\[[^\]]*\]\s*$", "", match.group(3))
            where = where.replace(SOURCE_DIR + "/", "")
            where = re.sub(r"^/\S*/", "", where) if where.startswith("/") else where
            # The harness itself (the frame that was active when counting started shows the
            # whole count as its own) is left out.
            if where in seen or where.startswith("bench/"):
                continue
            seen.add(where)
            profile[mode].append((int(match.group(1).replace(",", "")), where))
    profile["self"] = profile["self"][:20]
    profile["inclusive"] = [p for p in profile["inclusive"]
                            if p[1].startswith(("module/", "platform/"))]
    return profile


# --- the report ----------------------------------------------------------------------------

def machine_lines():
    lines = []
    model = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = "unknown"
    try:
        with open("/proc/meminfo") as f:
            memory = "%.1f GiB" % (int(f.readline().split()[1]) / 1024 / 1024)
    except (OSError, ValueError, IndexError):
        pass
    lines.append("- CPU: %s, %d cores; memory %s" % (model, os.cpu_count() or 0, memory))
    lines.append("- System: %s %s" % (platform.system(), platform.release()))
    for command in (["c++", "--version"], ["curl-config", "--version"],
                    ["openssl", "version"], ["valgrind", "--version"]):
        try:
            text = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True, timeout=30).stdout.splitlines()
            if text:
                lines.append("- %s: %s" % (command[0], text[0]))
        except OSError:
            pass
    return lines


def goal_row(rows, name, measured, met):
    rows.append("| %s | %s | %s |" % (name, measured,
                                      "met" if met is True else ("**missed**" if met is False
                                                                 else met)))


def fetch_rounds(starts):
    """The fetches' start times (seconds from the start of start-up) grouped into rounds: a
    round begins when a fetch starts more than half a budget after the one before it."""
    rounds = []
    for at in sorted(starts):
        if rounds and at - rounds[-1][-1] <= OUTAGE_BUDGET / 2:
            rounds[-1].append(at)
        else:
            rounds.append([at])
    return rounds


def rounds_text(starts):
    return ", ".join("%d at %.2f s" % (len(r), r[0]) for r in fetch_rounds(starts))


def report_outage(data, goals, sections):
    """The runs with every provider host dead: table, goals and, when a goal is missed, why."""
    series = data["outage"]
    if not series:
        return
    sections.append("## Start-up with every provider host dead")
    sections.append("")
    sections.append(
        "`module_bench outage`: start-up as the PBX makes it (the module, res_pjsip, "
        "res_pjsip_outbound_registration, by load priority) with N trunks, providers "
        "alternating, while both provisioning hosts are blackholed: the simulator accepts each "
        "connection, completes TLS, reads the request and holds it for %d s, longer than the "
        "time-out. Each trunk's section gives `config_timeout_ms = 1000`, `config_retries = 1`, "
        "`config_retry_wait_ms = 500`: one trunk's budget is 2 x 1 s + 0.5 s = %.1f s. *Kept*: "
        "the host starts from the state of an earlier start-up with the providers answering "
        "(`module_bench outage-prepare`, run once per N), so every trunk has a kept document "
        "and must come up from it; *none kept*: trunks that never had a document. The module "
        "fetches at most 8 trunks at once, at most 4 of them from one host, and gives a host "
        "one verdict per pass: once it has failed at the transport level for 4 trunks and "
        "answered none, its remaining trunks are settled at once. *Fetched*: trunks whose fetch "
        "began (their \"Retrieving Vantora config\" lines; the simulator's journal holds 2 "
        "requests for each); *rounds*: their start times, grouped where they are more than "
        "half a budget apart (the median run). Kinds and sizes alternate from one repetition "
        "to the next." % (OUTAGE_DELAY_MS // 1000, OUTAGE_BUDGET))
    sections.append("")
    sections.append("| documents | trunks | per host | start-up (s) | start-up / one trunk's "
                    "budget | start-up / one trunk alone | trunks fetched | fetches began | up "
                    "from a kept document |")
    sections.append("|---|---|---|---|---|---|---|---|---|")
    verdicts = {}
    for (kind, n) in sorted(series, key=lambda k: (k[0] != "kept", k[1])):
        entry = series[(kind, n)]
        alone = series.get((kind, 1), {}).get("seconds", [])
        budget = Figure([v / OUTAGE_BUDGET for v in entry["seconds"]])
        middle = sorted(range(len(entry["seconds"])), key=lambda i: entry["seconds"][i])[
            len(entry["seconds"]) // 2]
        starts = entry["starts"][middle]
        up = "%d of %d" % (min(entry["from_kept"]), n) if kind == "kept" else \
            "none (%d endpoints)" % max(entry["endpoints"])
        sections.append("| %s | %d | %s | %s | %s | %s | %s | %s | %s |" % (
            "kept" if kind == "kept" else "none kept", n, "%d" % ((n + 1) // 2) if n > 1 else
            "1 (one host)", Figure(entry["seconds"]).text(digits=3), budget.text(digits=3),
            ratio_figure(entry["seconds"], alone).text(digits=3),
            Figure(entry["fetched"]).text(digits=0), rounds_text(starts), up))
        verdicts[(kind, n)] = (budget, entry, starts)
    sections.append("")
    missed = []
    for (kind, n), (budget, entry, starts) in sorted(verdicts.items()):
        per_host = n // 2
        if n == 1:
            continue
        rounds = fetch_rounds(starts)
        measured = "%.3f (%.2f s against %.1f s; %d trunks fetched, %s)" % (
            budget.median, median(entry["seconds"]), OUTAGE_BUDGET, median(entry["fetched"]),
            rounds_text(starts))
        if kind == "kept":
            goal_row(goals, "every provider host dead, documents kept: start-up of %d trunks per "
                     "host <= 1.5 x one trunk's budget" % per_host, measured,
                     budget.median <= 1.5)
        elif n == 20:
            goal_row(goals, "every provider host dead, nothing kept: start-up of 20 trunks <= 1.5 "
                     "x one trunk's budget", measured, budget.median <= 1.5)
        else:
            continue
        if budget.median > 1.5:
            missed.append((kind, n, rounds, entry))
    kept = [(n, min(series[(k, n)]["from_kept"])) for k, n in sorted(series)
            if k == "kept" and n > 1]
    if kept:
        goal_row(goals, "every provider host dead: every trunk comes up from its kept document",
                 ", ".join("%d of %d" % (up, n) for n, up in kept),
                 all(up == n for n, up in kept))
    if missed:
        kind, n, rounds, entry = missed[0]
        later = sum(len(r) for r in rounds[1:])
        sections.append(
            "Why start-up takes %d budgets where one was wanted (%s, %d trunks): the fetches "
            "began in %d rounds (%s). The %d trunks fetched after the first round each spent a "
            "whole budget on a host that had answered nothing in this pass, before the host's "
            "verdict settled its remaining trunks. The start-up waits rather than computes (the "
            "benchmark program used %.2f s of CPU time in that run), so no CPU profile explains "
            "it: the rounds do." % (
                len(rounds), "documents kept" if kind == "kept" else "none kept", n,
                len(rounds), rounds_text([t for r in rounds for t in r]), later,
                median(entry["cpu"])))
        sections.append("")


# Frames left out of the inclusive tables: the program's own frames and the C++ library's.
GENERIC_FRAMES = ("_start", "__libc_start", "main", "benchmark::", "std::", "0x", "[unknown]",
                  "start_thread", "clone", "do_syscall_64", "entry_SYSCALL", "vantora_bench::",
                  "(anonymous namespace)::run_startup", "(anonymous namespace)::timed_startup")


def profile_tables(sections, own, inclusive):
    """A profile's own shares (top 15) and inclusive shares (top 25, generic frames left out)."""
    sections.append("| own | function |")
    sections.append("|---|---|")
    for share, where in own[:15]:
        sections.append("| %.1f %% | `%s` |" % (share, short_name(where)))
    sections.append("")
    sections.append("| inclusive | function |")
    sections.append("|---|---|")
    shown = 0
    for share, where in inclusive:
        if shown >= 25:
            break
        if where.startswith(GENERIC_FRAMES):
            continue
        sections.append("| %.1f %% | `%s` |" % (share, short_name(where)))
        shown += 1
    sections.append("")


def report_byhand(data, goals, sections):
    """Start-up, reloads and listings against the same objects written by hand."""
    byhand = data["byhand"]
    if not byhand:
        return
    sections.append("## Against the same objects written by hand")
    sections.append("")
    sections.append(
        "`module_bench startup --side module`: start-up as the PBX makes it (the platform, then "
        "the modules of modules.conf by load priority: the module, res_pjsip, "
        "res_pjsip_outbound_registration) with N trunks in vantora.conf, providers alternating; "
        "*fetches*: the span of the module's fetches within it, from its first \"NAME: "
        "Retrieving Vantora config\" log line to its last \"NAME: Received Vantora config\" "
        "(timed in the process as the lines are logged). `--side byhand`: the same objects "
        "written by hand, the module not loaded: pjsip.conf is the module's own export "
        "(`pjsip export vantora primitives to FILE`, made once by the first module start-up), "
        "read by res_pjsip's file wizard, which keeps the exported marker `@vantora` as an "
        "extended field. Both sides list the five types with `pjsip show objects TYPE` after "
        "start-up, and every run's listing has the same digest as the first module run's: the "
        "by-hand host holds the same objects. Module and by-hand processes alternate, one "
        "start-up each.")
    sections.append("")
    sections.append(
        "Within each module process, after the kept documents are written: `module reload "
        "res_pjsip_config_vantora` with nothing changed (it fetches every trunk again and "
        "reloads res_pjsip's store) and one after half the trunks left vantora.conf (two of "
        "every four, so both providers stay), in turn, each followed by a reload that puts them "
        "back (*putting back*, not a goal) and each measured once the previous pass's kept "
        "documents were written; then `pjsip show vantora trunks` and `pjsip show objects "
        "endpoint` in turn, their output to /dev/null (a console that keeps up). Within each "
        "by-hand process: `module reload res_pjsip` with pjsip.conf untouched (res_pjsip's file "
        "wizard finds every type's file unchanged) and after pjsip.conf changed in a comment "
        "(every type read again), in turn; then `pjsip show objects endpoint`.")
    sections.append("")
    per_n = {}
    for n in sorted(byhand):
        mod, hand = byhand[n]["module"], byhand[n]["byhand"]
        f = {}
        f["startup"] = Figure([r["startup"] for r in mod])
        f["fetch_span"] = Figure([r["fetch_span"] for r in mod])
        f["startup_less"] = Figure([r["startup"] - r["fetch_span"] for r in mod])
        f["hand_startup"] = Figure([r["startup"] for r in hand])
        f["startup_ratio"] = ratio_figure(f["startup_less"].values, f["hand_startup"].values)
        f["startup_cpu"] = Figure([r["startup_cpu"] for r in mod])
        f["hand_startup_cpu"] = Figure([r["startup_cpu"] for r in hand])
        f["kept_seconds"] = Figure([r["kept_seconds"] for r in mod])
        f["kept_cpu"] = Figure([r["kept_cpu"] for r in mod])
        for key in ("reload_none", "reload_half", "reload_restore", "reload_none_fetch_span",
                    "reload_half_fetch_span", "listing_trunks", "listing_endpoints"):
            f[key] = Figure([v for r in mod for v in r.get(key, [])])
        for key in ("reload_untouched", "reload_touched", "listing_endpoints"):
            f["hand_" + key] = Figure([v for r in hand for v in r.get(key, [])])
        f["half_ratio"] = Figure([a / b for r in mod for a, b in zip(r["reload_half"],
                                                                     r["reload_none"]) if b])
        f["listing_ratio"] = Figure([a / b for r in mod for a, b in zip(r["listing_trunks"],
                                                                        r["listing_endpoints"])
                                     if b])
        f["reload_vs_hand"] = ratio_figure([median(r["reload_none"]) for r in mod],
                                           [median(r["reload_touched"]) for r in hand])
        f["objects"] = mod[0]["objects"]
        f["reps"] = (len(mod), len(mod[0].get("reload_none", [])),
                     len(mod[0].get("listing_trunks", [])))
        per_n[n] = f
    sections.append("Repetitions: %s." % "; ".join(
        "N = %d: %d start-ups of each side, %d reload pairs and %d listing pairs in each" % (
            (n,) + per_n[n]["reps"]) for n in sorted(per_n)))
    sections.append("")
    sections.append("Start-up (s):")
    sections.append("")
    sections.append("| N | objects | module | its fetches | module less its fetches | by hand | "
                    "less fetches / by hand | module's CPU during start-up | by hand: CPU | "
                    "kept documents written after start-up: wall / CPU |")
    sections.append("|---|---|---|---|---|---|---|---|---|---|")
    for n, f in sorted(per_n.items()):
        sections.append("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %.3f / %.3f |" % (
            n, ", ".join("%s %d" % kv for kv in f["objects"].items()), f["startup"].text(digits=3),
            f["fetch_span"].text(digits=3), f["startup_less"].text(digits=3),
            f["hand_startup"].text(digits=3), f["startup_ratio"].text(digits=3),
            f["startup_cpu"].text(digits=3), f["hand_startup_cpu"].text(digits=3),
            f["kept_seconds"].median, f["kept_cpu"].median))
    sections.append("")
    sections.append("CPU: the process's CPU time (every thread) over the start-up; the kept "
                    "documents are written by the module in the background (up to 16 threads) "
                    "from the end of its trunk pass, so part of that work falls within the "
                    "start-up and the rest after it (the last column, the benchmark's polling of "
                    "the folder included).")
    sections.append("")
    sections.append("Reloads (s; *of which fetches* as for start-up):")
    sections.append("")
    sections.append("| N | module, nothing changed | of which fetches | half the trunks removed | "
                    "of which fetches | half removed / nothing changed | putting back | by hand, "
                    "untouched (ms) | by hand, changed in a comment | module nothing changed / "
                    "by hand changed |")
    sections.append("|---|---|---|---|---|---|---|---|---|---|")
    for n, f in sorted(per_n.items()):
        sections.append("| %d | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            n, f["reload_none"].text(digits=3), f["reload_none_fetch_span"].text(digits=3),
            f["reload_half"].text(digits=3), f["reload_half_fetch_span"].text(digits=3),
            f["half_ratio"].text(digits=3), f["reload_restore"].text(digits=3),
            f["hand_reload_untouched"].text(1e3, 3), f["hand_reload_touched"].text(digits=3),
            f["reload_vs_hand"].text(digits=2)))
    sections.append("")
    sections.append("Listings (ms):")
    sections.append("")
    sections.append("| N | `pjsip show vantora trunks` | `pjsip show objects endpoint`, same "
                    "host | trunks / endpoints | `pjsip show objects endpoint`, by-hand host |")
    sections.append("|---|---|---|---|---|")
    for n, f in sorted(per_n.items()):
        sections.append("| %d | %s | %s | %s | %s |" % (
            n, f["listing_trunks"].text(1e3), f["listing_endpoints"].text(1e3),
            f["listing_ratio"].text(digits=3), f["hand_listing_endpoints"].text(1e3)))
    sections.append("")
    for n, f in sorted(per_n.items()):
        goal_row(goals, "start-up less the span of the fetches <= 1.5 x the same objects by hand "
                 "(N = %d)" % n, "%.3f (%.3f s against %.3f s)" % (
                     f["startup_ratio"].median, f["startup_less"].median,
                     f["hand_startup"].median), f["startup_ratio"].median <= 1.5)
    for n, f in sorted(per_n.items()):
        goal_row(goals, "reload removing half the trunks <= 3 x a reload changing nothing "
                 "(N = %d)" % n, "%.3f (%.3f s against %.3f s)" % (
                     f["half_ratio"].median, f["reload_half"].median, f["reload_none"].median),
                 f["half_ratio"].median <= 3)
    for n, f in sorted(per_n.items()):
        goal_row(goals, "trunk listing <= 0.5 x listing as many endpoints (N = %d)" % n,
                 "%.3f (%.1f ms against %.1f ms)" % (
                     f["listing_ratio"].median, 1e3 * f["listing_trunks"].median,
                     1e3 * f["listing_endpoints"].median), f["listing_ratio"].median <= 0.5)
    if 1000 in per_n and 10000 in per_n:
        sections.append("From 1,000 to 10,000 trunks (ratio of the medians):")
        sections.append("")
        sections.append("| measure | N = 1,000 (s) | N = 10,000 (s) | 10,000 / 1,000 | from the "
                        "fastest and slowest runs |")
        sections.append("|---|---|---|---|---|")
        small, large = per_n[1000], per_n[10000]
        for key, label, goal in (
                ("startup_less", "module start-up less its fetches", True),
                ("reload_none", "module reload, nothing changed", True),
                ("reload_half", "module reload, half the trunks removed", True),
                ("listing_trunks", "trunk listing", True),
                ("startup", "module start-up", False),
                ("fetch_span", "module start-up's fetches", False),
                ("hand_startup", "by hand: start-up", False),
                ("hand_reload_touched", "by hand: reload, changed in a comment", False),
                ("listing_endpoints", "endpoint listing", False)):
            r = large[key].median / small[key].median
            low = min(large[key].values) / max(small[key].values)
            high = max(large[key].values) / min(small[key].values)
            sections.append("| %s | %.4f | %.4f | %.2f | %.2f–%.2f |" % (
                label, small[key].median, large[key].median, r, low, high))
            if goal:
                goal_row(goals, "%s 10,000 / 1,000 <= 12" % label,
                         "%.2f (%.2f–%.2f from the fastest and slowest runs)" % (r, low, high),
                         r <= 12)
        sections.append("")
    profiles = data.get("byhand_profiles", {})
    for what, title in (("listing", "the trunk listing (`pjsip show vantora trunks`)"),
                        ("startup", "the module's start-up")):
        by_n = profiles.get(what)
        if not by_n:
            continue
        n = max(by_n)
        p = by_n[n]
        sections.append("### Where %s spends its time (perf)" % title)
        sections.append("")
        sections.append(
            "`perf record -e cpu-clock`, enabled by `module_bench` around %s only (a "
            "start-up of its own, %d samples a second of CPU time at N = %d), samples of every "
            "thread of the process, own and inclusive share, N = %d:" % (
                "%d trunk listings" % p["reps"] if what == "listing" else "the start-up",
                p["frequency"], n, n))
        sections.append("")
        profile_tables(sections, p["self"], p["inclusive"])
        if len(by_n) > 1 and all("cpu_seconds" in v for v in by_n.values()):
            small = min(by_n)
            if what == "startup":
                unit = "ms of CPU time in one start-up, every thread"
                total = {k: v["cpu_seconds"] for k, v in by_n.items()}
            else:
                unit = "ms in one listing"
                total = {k: v["cpu_seconds"] / v["reps"] for k, v in by_n.items()}
            # Two functions of one name in one library (two anonymous load_module): the larger,
            # listed first, stands for the name.
            spent = {k: {} for k in by_n}
            for k, v in by_n.items():
                for share, where in v["inclusive_by_function"]:
                    spent[k].setdefault(where, share / 100.0 * total[k])
            sections.append(
                "How its parts grow from N = %d to N = %d (%s, from the inclusive shares; the "
                "kernel's functions left out; a part that grows linearly "
                "grows %d times). The largest parts first, then smaller ones that grow more "
                "than 1.5 times as fast as N:" % (small, n, unit, n // small))
            sections.append("")
            sections.append("| function | N = %d | N = %d | growth |" % (small, n))
            sections.append("|---|---|---|---|")
            candidates = []
            for share, where in p["inclusive_by_function"]:
                if where.startswith(GENERIC_FRAMES) or where in p["kernel"] or \
                        "(inlined)" in where or where not in spent[small] or \
                        any(where == c[0] for c in candidates):
                    continue
                candidates.append((where, spent[small][where], spent[n][where]))
            names = [where.rsplit(" [", 1)[0] for where, _, _ in candidates]
            linear = n / small
            largest = candidates[:14]
            # And the parts that grow much faster than N, however small their share.
            faster = [c for c in candidates[14:] if c[2] / c[1] > 1.5 * linear and
                      c[1] >= 0.002 * total[small] and c[2] >= 0.002 * total[n]][:8]
            for where, a, b in largest + faster:
                name = where.rsplit(" [", 1)[0]
                sections.append("| `%s` | %.2f | %.2f | %.1f |" % (
                    short_name(name if names.count(name) == 1 else where), 1e3 * a, 1e3 * b,
                    b / a if a else float("nan")))
            sections.append("")


def write_report(bench, started, finished, load_before, load_after, picture):
    data, args = bench.data, bench.args
    cores = os.cpu_count() or 1
    out = []
    out.append("# Benchmark results")
    out.append("")
    out.append("Written by `./run bench` (bench/run_bench.py); every figure is the median of the "
               "repetitions, with the range (min–max) and the number of repetitions. Module and "
               "floor runs alternate, so each ratio compares runs made side by side; ratios are "
               "the medians of the per-repetition ratios.")
    out.append("")
    out.append("## Machine and run")
    out.append("")
    out.extend(machine_lines())
    out.append("- Date: %s to %s (local time)" % (started.strftime("%Y-%m-%d %H:%M:%S"),
                                                  finished.strftime("%H:%M:%S")))
    out.append("- Load average before / after: %s / %s (other work on the machine adds noise)"
               % (load_before, load_after))
    out.append("- Build: RelWithDebInfo (the settings of preset `default`) in `%s`; everything "
               "runs inside `tools/sandbox` against the provider simulator on 127.0.0.1:443 "
               "(TLS verified with the sandbox's CA)" % args.build.replace(SOURCE_DIR + "/", ""))
    out.append("")
    out.append("Commands (`$WORK` is a temporary folder holding the generated trunk lists):")
    out.append("")
    out.append("```")
    out.append("# ./run bench builds build/ (preset default) and runs this with --build build:")
    out.append("tools/sandbox /usr/bin/python3 bench/run_bench.py %s" % " ".join(
        sys.argv[1:]).replace(SOURCE_DIR + "/", ""))
    out.extend(data["commands"])
    out.append("```")
    out.append("")

    goals = ["| goal | measured | |", "|---|---|---|"]
    sections = []

    # Load.
    if data["load"]:
        sections.append("## Module load against the network floor")
        sections.append("")
        sections.append("`module_bench load`: res_pjsip loaded, then one `module load` of the "
                        "module (N fetches, the wizard mapped, the first pass of all five types). "
                        "`floor_fetch`: the same N GETs with plain libcurl, a fresh handle each. "
                        "Trunks alternate between the two providers.")
        sections.append("")
        sections.append("The module fetches up to 8 documents at once (4 per provider host) over "
                        "shared connections, and writes each one to its kept file in the "
                        "background; the simulator is one Python process, and its CPU during "
                        "the module's load is given in cores: near 1, it is what bounds the "
                        "fetches.")
        sections.append("")
        sections.append("| N | module load (s) | floor (s) | load / floor | per trunk beyond the "
                        "floor (ms) | simulator CPU (module runs) | module's fetches, first to "
                        "last request (s) |")
        sections.append("|---|---|---|---|---|---|---|")
        for n in sorted(data["load"]):
            s = data["load"][n]
            ratio = ratio_figure(s["module"], s["floor"])
            extra = Figure([(a - b) / n for a, b in zip(s["module"], s["floor"])])
            sections.append("| %d | %s | %s | %s | %s | %s | %s |" % (
                n, Figure(s["module"]).text(digits=3), Figure(s["floor"]).text(digits=3),
                ratio.text(digits=3), extra.text(scale=1e3, digits=3),
                Figure(s["sim_cpu"]).text(digits=2), Figure(s["fetch_span"]).text(digits=3)))
            if n == 1000:
                span = median(s["fetch_span"])
                goal_row(goals, "load / floor <= 0.15 at N = 1,000",
                         "%.3f (the fetches alone span %.3f s, %.3f of the floor: the "
                         "simulator answers %.0f requests/s)" % (
                             ratio.median, span, span / median(s["floor"]), n / span),
                         ratio.median <= 0.15)
        sections.append("")

    report_outage(data, goals, sections)
    report_byhand(data, goals, sections)

    # Passes.
    if data["passes"]:
        sections.append("## Reload passes with the records in hand (Google Benchmark)")
        sections.append("")
        sections.append("`module_bench passes`: one res_pjsip reload (all five object types) "
                        "after vantora.conf changed in a comment only (*no change*: every "
                        "section is read and compared with the one the kept file was completed "
                        "from, takes its completed form over from the kept file, and nothing "
                        "is built), after one "
                        "trunk's section changed (*one change*), and with the file untouched "
                        "(*unchanged*: the per-type unchanged-file check). *Parse x5*: the "
                        "platform alone loading and parsing the same vantora.conf five times "
                        "(`ast_config_load2`, freeing not counted). *One trunk's build*: the "
                        "first build divided by N. The no-change and one-change passes run in "
                        "turn; *one change − no change* is the median of their differences. "
                        "Times in ms.")
        sections.append("")
        sections.append("| N | parse x5 | no change | one change | unchanged | no change / "
                        "parse x5 | one change − no change | one trunk's build |")
        sections.append("|---|---|---|---|---|---|---|---|")
        per_n = {}
        for n in sorted(data["passes"]):
            p = data["passes"][n]
            sc = p["scenarios"]
            parse, none, one = (Figure(sc.get(k, [])) for k in
                                ("platform_parse_x5", "no_change", "one_change"))
            build_one = p["first_build"]["seconds"] / n
            per_n[n] = (parse, none, one, build_one)
            sections.append("| %d | %s | %s | %s | %s | %.2f | %+.3f | %.3f |" % (
                n, parse.text(1e3), none.text(1e3), one.text(1e3),
                Figure(sc.get("unchanged", [])).text(1e3, 3), none.median / parse.median,
                1e3 * median([a - b for a, b in zip(one.values, none.values)]),
                1e3 * build_one))
        for n, (parse, none, one, build_one) in sorted(per_n.items()):
            goal_row(goals, "no-change pass <= 2 x parse x5 (time, N = %d)" % n,
                     "%.2f x" % (none.median / parse.median), none.median <= 2 * parse.median)
            # The two passes run in turn, so each one-change pass has its no-change neighbour.
            differences = [a - b for a, b in zip(one.values, none.values)]
            extra = median(differences)
            noise = median([abs(d - extra) for d in differences])
            if min(len(none.values), len(one.values)) < 3:
                verdict = "too few repetitions to judge"
            elif extra <= build_one:
                verdict = True
            else:
                verdict = "met within the noise" if extra <= build_one + noise else False
            goal_row(goals, "one change <= no change + one trunk's build (time, N = %d)" % n,
                     "%+.3f ms vs %.3f ms (the difference varies by about %.3f ms)" % (
                         1e3 * extra, 1e3 * build_one, 1e3 * noise), verdict)
        if 1000 in per_n and 10000 in per_n:
            for label, index in (("no change", 1), ("one change", 2)):
                r = per_n[10000][index].median / per_n[1000][index].median
                goal_row(goals, "%s pass 10,000 / 1,000 <= 12 (time)" % label, "%.2f" % r,
                         r <= 12)
        sections.append("")

        sections.append("## First build into an empty store")
        sections.append("")
        sections.append("The module loaded first (N fetches, no res_pjsip yet), then res_pjsip: "
                        "its load runs the first pass of each type, building every trunk.")
        sections.append("")
        sections.append("| N | first build (s) | per trunk (ms) | objects |")
        sections.append("|---|---|---|---|")
        for n in sorted(data["passes"]):
            fb = data["passes"][n]["first_build"]
            sections.append("| %d | %.3f | %.3f | %s |" % (
                n, fb["seconds"], 1e3 * fb["seconds"] / n,
                ", ".join("%s %d" % kv for kv in fb["objects"].items())))
        if 1000 in data["passes"] and 10000 in data["passes"]:
            r = (data["passes"][10000]["first_build"]["seconds"] /
                 data["passes"][1000]["first_build"]["seconds"])
            goal_row(goals, "first build 10,000 / 1,000 <= 12 (time)", "%.2f" % r, r <= 12)
        sections.append("")

    # Callgrind.
    if data["callgrind"]:
        sections.append("## Instruction counts (callgrind)")
        sections.append("")
        sections.append("The same passes under `valgrind --tool=callgrind`, each counted once after "
                        "a warm-up (the no-change pass twice, to show how much two identical passes "
                        "differ). Instructions executed (Ir), in millions.")
        sections.append("")
        sections.append("| N | first build | parse x5 | no change | no change again | one change | "
                        "unchanged | no change / parse x5 | one change − no change | one trunk's "
                        "build |")
        sections.append("|---|---|---|---|---|---|---|---|---|---|")
        ir = {}
        for n in sorted(data["callgrind"]):
            entry = data["callgrind"][n]
            if "skipped" in entry:
                sections.append("| %d | skipped: it would take about %.0f min under valgrind "
                                "(estimated from the native timings above) | | | | | | | | |" % (
                                    n, entry["skipped"] / 60))
                continue
            c = entry["counts"]
            if not all(k in c for k in ("first_build", "platform_parse_x5", "no_change",
                                        "one_change")):
                continue
            ir[n] = c
            again = c.get("no_change_again", c["no_change"])
            rebuild = c["one_change"] - (c["no_change"] + again) / 2
            build_one = c["first_build"] / n
            sections.append("| %d | %.1f | %.1f | %.1f | %.1f | %.1f | %.3f | %.2f | %+.3f | %.3f |"
                            % (n, c["first_build"] / 1e6, c["platform_parse_x5"] / 1e6,
                               c["no_change"] / 1e6, again / 1e6, c["one_change"] / 1e6,
                               c.get("unchanged", 0) / 1e6, c["no_change"] / c["platform_parse_x5"],
                               rebuild / 1e6, build_one / 1e6))
            goal_row(goals, "no-change pass <= 2 x parse x5 (Ir, N = %d)" % n,
                     "%.2f x" % (c["no_change"] / c["platform_parse_x5"]),
                     c["no_change"] <= 2 * c["platform_parse_x5"])
            goal_row(goals, "one change <= no change + one trunk's build (Ir, N = %d)" % n,
                     "%+.3f M vs %.3f M (two no-change passes differ by %.3f M)" % (
                         rebuild / 1e6, build_one / 1e6, abs(c["no_change"] - again) / 1e6),
                     c["one_change"] <= max(c["no_change"], again) + build_one)
        if 1000 in ir and 10000 in ir:
            for key, label in (("no_change", "no change pass"), ("first_build", "first build")):
                r = ir[10000][key] / ir[1000][key]
                goal_row(goals, "%s 10,000 / 1,000 <= 12 (Ir)" % label, "%.2f" % r, r <= 12)
        sections.append("")

    # SMS.
    if data["sms"]:
        sections.append("## SMS")
        sections.append("")
        sections.append("`module_bench sms`: messages through the message technology \"vantora\" "
                        "from a sample trunk's DID (`ast_msg_send`, the module's lookup, URL, "
                        "form, POST and answer); `floor_sms`: the same POST made by plain "
                        "libcurl, a fresh handle and form each. CPU: the simulator's CPU time "
                        "over the sending time (all its processes, and in brackets the busiest "
                        "one), and the sending program's CPU time over its whole run (start-up "
                        "included), in cores.")
        sections.append("")
        sim_info = data.get("sms_simulator", {"workers": 1})
        if sim_info["workers"] > 1:
            sections.append("The simulator serves these runs from %d worker processes "
                            "(`provider-sim --workers %d`, in a sandbox of their own), which "
                            "share one process that keeps its state and journal: each of them "
                            "is a Python process, bound near one core. It counts as the "
                            "bottleneck when the busiest of them uses %.0f %% of a core or more."
                            % (sim_info["workers"], sim_info["workers"], 100 * SIM_BOUND_CORES))
        else:
            sections.append("The simulator serves these runs from its one Python process, "
                            "bound near one core: it counts as the bottleneck when it uses "
                            "%.0f %% of a core or more." % (100 * SIM_BOUND_CORES))
        sections.append("")
        sections.append("| provider | threads | messages | module (ms per message) | floor (ms per "
                        "message) | module / floor | module msg/s | floor msg/s | CPU of the "
                        "simulator / the module program (module runs) |")
        sections.append("|---|---|---|---|---|---|---|---|---|")
        rates = {}
        for provider, runs in data["sms"].items():
            for threads in sorted({t for t, _ in runs}):
                mod, flo = runs[(threads, "module")], runs[(threads, "floor")]
                count = mod["count"]
                per_mod = [s / count for s in mod["seconds"]]
                per_flo = [s / count for s in flo["seconds"]]
                ratio = ratio_figure(mod["seconds"], flo["seconds"])
                rate_mod = Figure([count / s for s in mod["seconds"]])
                rate_flo = Figure([count / s for s in flo["seconds"]])
                busiest = {kind: median(r.get("sim_cpu_busiest", r["sim_cpu"]))
                           for kind, r in (("module", mod), ("floor", flo))}
                rates[(provider, threads)] = (rate_mod, rate_flo, Figure(mod["sim_cpu"]),
                                              busiest, median(mod.get("machine_busy", [])))
                sections.append("| %s | %d | %d | %s | %s | %s | %s | %s | %s |" % (
                    provider, threads, count, Figure(per_mod).text(1e3, 3),
                    Figure(per_flo).text(1e3, 3), ratio.text(digits=3), rate_mod.text(digits=0),
                    rate_flo.text(digits=0), "%.2f (%.2f) / %.2f" % (
                        median(mod["sim_cpu"]), busiest["module"], median(mod["client_cpu"]))))
                if threads == 1:
                    goal_row(goals, "SMS per message / floor <= 0.3 (%s)" % provider,
                             "%.3f" % ratio.median, ratio.median <= 0.3)
        if ("callharbor", 1) in rates and ("callharbor", 8) in rates:
            mod1, flo1 = rates[("callharbor", 1)][:2]
            mod8, flo8, cpu8, busiest8, machine8 = rates[("callharbor", 8)]
            wanted = 0.8 * min(cores, 8) * mod1.median
            floor_wanted = 0.8 * min(cores, 8) * flo1.median
            sim_bound = busiest8["module"] >= SIM_BOUND_CORES
            # The senders and the simulator share the machine's cores, with any other work.
            machine_bound = machine8 >= MACHINE_BOUND_SHARE
            measured = ("%.0f msg/s, %.0f wanted; floor %.0f msg/s, %.0f wanted; module / floor "
                        "%.2f; simulator CPU %.2f cores over %d worker(s), busiest process "
                        "%.2f (module runs) and %.2f (floor runs): %s; machine %.0f %% busy" % (
                            mod8.median, wanted, flo8.median, floor_wanted,
                            mod8.median / flo8.median, cpu8.median, sim_info["workers"],
                            busiest8["module"], busiest8["floor"],
                            "the simulator is the bottleneck" if sim_bound
                            else "the simulator is not the bottleneck", 100 * machine8))
            if mod8.median >= wanted:
                verdict = True
            elif sim_bound:
                verdict = "not measurable here: the simulator is the bottleneck"
            elif machine_bound:
                verdict = "not measurable here: the machine's cores are all busy"
            else:
                verdict = False
            goal_row(goals, "SMS 8 threads >= 0.8 x min(cores, 8) x one thread", measured,
                     verdict)
        sections.append("")

    # Memory.
    largest = max(data["passes"]) if data["passes"] else None
    if largest:
        fb = data["passes"][largest]["first_build"]
        sections.append("## Resident memory")
        sections.append("")
        per_trunk = (fb["rss_built"] - fb["rss_start"]) / largest
        records = (fb["rss_records"] - fb["rss_start"]) / largest
        line = ("At N = %d: %.1f KiB per trunk in all (resident memory after the first build "
                "less the host's before the module loaded), of which %.1f KiB once the trunk "
                "records were fetched, before any object was built." % (
                    largest, per_trunk / 1024, records / 1024))
        if len(data["passes"]) > 1:
            small = min(data["passes"])
            fs = data["passes"][small]["first_build"]
            slope = ((fb["rss_built"] - fb["rss_start"]) - (fs["rss_built"] - fs["rss_start"])) \
                / (largest - small)
            line += " Between N = %d and %d: %.1f KiB per added trunk." % (small, largest,
                                                                        slope / 1024)
        sections.append(line)
        sections.append("")
        mem = data["passes"][largest].get("memory")
        if mem and mem["rss"]:
            first = mem["rss"][0]
            worst = max(abs(r - first) / first for r in mem["rss"][1:]) if len(mem["rss"]) > 1 \
                else 0.0
            sections.append("Across %d res_pjsip reloads of %d trunks with the records in hand, "
                            "one more trunk changed each time: resident memory %.1f MiB after the "
                            "first, %.1f MiB after the last, at most %.2f %% away from the first; "
                            "one reload took %s ms." % (
                                len(mem["rss"]), largest, first / 2**20, mem["rss"][-1] / 2**20,
                                100 * worst, Figure(mem["seconds"]).text(1e3)))
            cut = ""
            if len(mem["rss"]) < mem.get("wanted", len(mem["rss"])):
                cut = " (only %d of %d reloads fitted the time budget)" % (len(mem["rss"]),
                                                                        mem["wanted"])
                sections.append("")
                sections.append("Only %d of the %d reloads fitted the time budget of the run "
                                "(`--memory-budget`): each took %.1f s." % (
                                    len(mem["rss"]), mem["wanted"], median(mem["seconds"])))
            goal_row(goals, "memory across %d reloads within 2 %% of the first" % mem.get(
                "wanted", len(mem["rss"])), "%.2f %%%s" % (100 * worst, cut),
                worst <= 0.02 if not cut else "not measured in full")
            sections.append("")

    # Profiles.
    counted = [n for n in data["callgrind"] if "profiles" in data["callgrind"][n]]
    if counted:
        n = max(counted)
        profiles = data["callgrind"][n]["profiles"]
        sections.append("## Where the passes spend their instructions (callgrind, N = %d)" % n)
        sections.append("")
        for key, title in (("no_change", "No-change pass"), ("first_build", "First build")):
            if key not in profiles:
                continue
            p = profiles[key]
            total = data["callgrind"][n]["counts"].get(key, 1)
            sections.append("%s, own cost of the top functions:" % title)
            sections.append("")
            sections.append("| Ir (M) | share | function |")
            sections.append("|---|---|---|")
            # The frames that were active when counting started (the thread's start, here the
            # SIP worker's) show the whole count as their own: they are left out.
            for count, where in [e for e in p["self"] if e[0] < 0.99 * total][:12]:
                sections.append("| %.1f | %.1f %% | `%s` |" % (count / 1e6, 100.0 * count / total,
                                                              where))
            sections.append("")
            sections.append("%s, inclusive cost of the module's and the platform's functions:"
                            % title)
            sections.append("")
            sections.append("| Ir (M) | share | function |")
            sections.append("|---|---|---|")
            for count, where in p["inclusive"][:20]:
                sections.append("| %.1f | %.1f %% | `%s` |" % (count / 1e6, 100.0 * count / total,
                                                              where))
            sections.append("")

    # Time profile.
    if data.get("profile"):
        p = data["profile"]
        sections.append("## Where the no-change pass spends its time (perf, N = %d)" % p["n"])
        sections.append("")
        sections.append("`perf record -e cpu-clock` (this machine offers no hardware counters), "
                        "enabled by `module_bench` around %d no-change passes only. Share of "
                        "the samples, own and inclusive (a function and what it calls):"
                        % args.profile_reps)
        sections.append("")
        sections.append("| own | function |")
        sections.append("|---|---|")
        for share, where in p["self"][:15]:
            sections.append("| %.1f %% | `%s` |" % (share, short_name(where)))
        sections.append("")
        inclusive = dict((where, share) for share, where in reversed(p["inclusive"]))
        own = dict((where, share) for share, where in reversed(p["self"]))
        allocator = sum(share for where, share in own.items()
                        if re.match(r"(_int_malloc|_int_free|malloc|malloc_consolidate|"
                                    r"unlink_chunk.*|cfree.*|__libc_calloc|__libc_malloc|"
                                    r"__libc_free|operator new|operator delete)$", where))
        sections.append("Of the samples: %.1f %% parse the file five times "
                        "(`ast_config_load2`), %.1f %% free the previous pass's "
                        "configurations (`ast_config_destroy`; *parse x5* counts no freeing), "
                        "and %.1f %% are the C library's allocator itself, called from all of "
                        "the pass (own time of malloc, free and their helpers)." % (
                            inclusive.get("ast_config_load2", 0.0),
                            inclusive.get("ast_config_destroy", 0.0), allocator))
        sections.append("")
        sections.append("| inclusive | function |")
        sections.append("|---|---|")
        shown = 0
        for share, where in p["inclusive"]:
            if shown >= 25:
                break
            if where.startswith(("_start", "__libc_start", "main", "benchmark::", "std::",
                                 "0x", "[unknown]")):
                continue
            sections.append("| %.1f %% | `%s` |" % (share, short_name(where)))
            shown += 1
        sections.append("")

    out.append("## Goals")
    out.append("")
    out.extend(goals)
    out.append("")
    out.extend(sections)
    if picture:
        out.append("![scaling](scaling.png)")
        out.append("")
    with open(os.path.join(args.out_dir, "RESULTS.md"), "w") as f:
        f.write("\n".join(out))


def finish_axes(ax, title, xlabel, ylabel, which="both"):
    """Titles, labels, the legend (when something is plotted) and the grid of one panel."""
    if title:
        ax.set_title(title)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    if ax.get_legend_handles_labels()[0]:
        ax.legend()
    ax.grid(True, which=which, alpha=0.3)


def plot(bench, path):
    try:
        import matplotlib  # pylint: disable=import-outside-toplevel
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt  # pylint: disable=import-outside-toplevel
    except ImportError:
        log("matplotlib is not installed: no picture (Debian: python3-matplotlib)")
        return False
    data = bench.data
    figure, axes = plt.subplots(3, 2, figsize=(12, 13.5))

    ax = axes[0][0]
    if data["load"]:
        ns = sorted(data["load"])
        ax.plot(ns, [median(data["load"][n]["module"]) for n in ns], "o-", label="module load")
        ax.plot(ns, [median(data["load"][n]["floor"]) for n in ns], "s--", label="floor (libcurl)")
        ax.set_xscale("log")
        ax.set_yscale("log")
    finish_axes(ax, "Module load against the network floor", "trunks", "seconds")

    ax = axes[0][1]
    if data["passes"]:
        ns = sorted(data["passes"])
        for key, label, style in (("platform_parse_x5", "platform: parse x5", "s--"),
                                  ("no_change", "reload, no change", "o-"),
                                  ("one_change", "reload, one change", "^-")):
            ax.plot(ns, [1e3 * median(data["passes"][n]["scenarios"].get(key, [])) for n in ns],
                    style, label=label)
        ax.plot(ns, [1e3 * data["passes"][n]["first_build"]["seconds"] for n in ns], "d:",
                label="first build")
        ax.set_xscale("log")
        ax.set_yscale("log")
    finish_axes(ax, "Passes with the records in hand", "trunks", "milliseconds")

    ax = axes[1][0]
    runs = data["sms"].get("callharbor")
    if runs:
        threads = sorted({t for t, _ in runs})
        for kind, style in (("module", "o-"), ("floor", "s--")):
            ax.plot(threads, [median([runs[(t, kind)]["count"] / s
                                      for s in runs[(t, kind)]["seconds"]]) for t in threads],
                    style, label=kind)
        one = median([runs[(1, "module")]["count"] / s for s in runs[(1, "module")]["seconds"]])
        cores = os.cpu_count() or 1
        ax.plot(threads, [one * min(t, cores) for t in threads], ":", label="linear (cores)")
        ax.set_xscale("log", base=2)
    finish_axes(ax, "SMS messages per second (callharbor)", "sending threads", "messages / s")

    ax = axes[1][1]
    if data["passes"]:
        largest = max(data["passes"])
        mem = data["passes"][largest].get("memory")
        if mem and mem["rss"]:
            ax.plot(range(1, len(mem["rss"]) + 1), [r / 2**20 for r in mem["rss"]], "-",
                    label="resident memory")
            first = mem["rss"][0] / 2**20
            ax.axhline(first * 1.02, linestyle=":", color="grey", label="first + 2 %")
            ax.axhline(first * 0.98, linestyle=":", color="grey")
    finish_axes(ax, "Resident memory across reloads (N = %d)" % max(data["passes"])
                if data["passes"] else None, "reload", "MiB", which="major")

    ax = axes[2][0]
    if data["byhand"]:
        ns = sorted(data["byhand"])
        mod = {n: data["byhand"][n]["module"] for n in ns}
        hand = {n: data["byhand"][n]["byhand"] for n in ns}
        ax.plot(ns, [median([r["startup"] for r in mod[n]]) for n in ns], "o-",
                label="module start-up")
        ax.plot(ns, [median([r["startup"] - r["fetch_span"] for r in mod[n]]) for n in ns], "^-",
                label="module start-up less its fetches")
        ax.plot(ns, [median([r["startup"] for r in hand[n]]) for n in ns], "s--",
                label="same objects by hand")
        ax.set_xscale("log")
        ax.set_yscale("log")
    finish_axes(ax, "Start-up against the same objects by hand", "trunks", "seconds")

    ax = axes[2][1]
    if data["byhand"]:
        for key, side, label, style in (
                ("reload_none", "module", "module reload, nothing changed", "o-"),
                ("reload_half", "module", "module reload, half removed", "^-"),
                ("reload_touched", "byhand", "by hand: res_pjsip reload, file changed", "s--"),
                ("listing_trunks", "module", "pjsip show vantora trunks", "d-"),
                ("listing_endpoints", "module", "pjsip show objects endpoint", "x:")):
            ax.plot(ns, [median([v for r in data["byhand"][n][side] for v in r.get(key, [])])
                         for n in ns], style, label=label)
        ax.set_xscale("log")
        ax.set_yscale("log")
    finish_axes(ax, "Reloads and listings", "trunks", "seconds")

    figure.tight_layout()
    figure.savefig(path, dpi=100)
    return True


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"),
                        help="build folder (default: build)")
    parser.add_argument("--out-dir", default=BENCH_DIR, help="where RESULTS.md and scaling.png go")
    parser.add_argument("--load-n", default="10,100,1000", help="trunk counts of the load runs")
    parser.add_argument("--load-reps", type=int, default=7, help="repetitions below N = 1,000")
    parser.add_argument("--load-reps-large", type=int, default=5,
                        help="repetitions from N = 1,000")
    parser.add_argument("--outage-n", default="8,20",
                        help="trunk counts of the runs with every provider dead and no document "
                             "kept (1 is added)")
    parser.add_argument("--outage-per-host", default="20,200",
                        help="trunks per provider host of the runs with every provider dead and "
                             "the documents kept (one trunk alone is added)")
    parser.add_argument("--outage-reps", type=int, default=3,
                        help="repetitions of the runs with every provider dead")
    parser.add_argument("--byhand-n", default="1000,10000",
                        help="trunk counts of the comparison with the objects written by hand")
    parser.add_argument("--byhand-reps", type=int, default=5,
                        help="start-ups of each side below N = 10,000")
    parser.add_argument("--byhand-reps-large", type=int, default=3,
                        help="start-ups of each side from N = 10,000")
    parser.add_argument("--byhand-reload-reps", type=int, default=3,
                        help="pairs of reloads in each start-up below N = 10,000")
    parser.add_argument("--byhand-reload-reps-large", type=int, default=2,
                        help="pairs of reloads in each start-up from N = 10,000")
    parser.add_argument("--byhand-listing-reps", type=int, default=7,
                        help="pairs of listings in each start-up below N = 10,000")
    parser.add_argument("--byhand-listing-reps-large", type=int, default=3,
                        help="pairs of listings in each start-up from N = 10,000")
    parser.add_argument("--profile-listing-reps", type=int, default=20,
                        help="trunk listings in their time profile")
    parser.add_argument("--pass-n", default="1000,10000", help="trunk counts of the pass runs")
    parser.add_argument("--pass-reps", type=int, default=15, help="repetitions of each pass")
    parser.add_argument("--memory-reloads", type=int, default=100,
                        help="reloads of the memory run (at the largest pass N)")
    parser.add_argument("--pass-budget", type=float, default=200,
                        help="seconds per pass run for the repetitions (at least 1 is made)")
    parser.add_argument("--memory-budget", type=float, default=300,
                        help="seconds for the memory reloads (at least 2 are made)")
    parser.add_argument("--callgrind-n", default="1000,10000",
                        help="trunk counts of the callgrind runs (empty: none)")
    parser.add_argument("--callgrind-budget", type=float, default=300,
                        help="skip a callgrind run that would take longer (seconds)")
    parser.add_argument("--sms-count", type=int, default=200, help="messages per SMS run")
    parser.add_argument("--sms-reps", type=int, default=7, help="repetitions of the SMS runs")
    parser.add_argument("--sms-threads", default="1,8,32", help="sending threads")
    parser.add_argument("--sms-threads-count", type=int, default=800,
                        help="messages per throughput run")
    parser.add_argument("--sms-thread-reps", type=int, default=3,
                        help="repetitions of the throughput runs")
    parser.add_argument("--sms-workers", type=int, default=min(os.cpu_count() or 1, 16),
                        help="processes the simulator serves the SMS runs from (default: "
                             "min(cores, 16)); unless the sandbox's simulator has as many, the "
                             "SMS runs get a sandbox of their own")
    parser.add_argument("--sms-results", help=argparse.SUPPRESS)  # used by the run itself
    parser.add_argument("--profile-reps", type=int, default=10,
                        help="no-change passes in the time profile")
    parser.add_argument("--only",
                        default="sms,outage,load,byhand,passes,callgrind,profile",
                        help="which benchmarks to run (comma-separated)")
    args = parser.parse_args()
    args.out_dir = os.path.abspath(args.out_dir)
    if args.sms_workers < 1:
        parser.error("--sms-workers must be at least 1")

    if not os.environ.get("VANTORA_SIM_CONTROL"):
        sandbox = os.path.join(TOOLS_DIR, "sandbox")
        os.execv(sandbox, [sandbox, sys.executable, os.path.abspath(__file__)] + sys.argv[1:])

    only = set(args.only.split(","))
    started = datetime.datetime.now()
    load_before = load_average()
    bench = Bench(args)
    if args.sms_results:
        try:
            bench.sms()
            bench.save_sms(args.sms_results)
        finally:
            shutil.rmtree(bench.work, ignore_errors=True)
        return
    try:
        if "sms" in only:
            bench.sms()
        needed = max(parse_list(args.load_n) * ("load" in only) +
                     parse_list(args.byhand_n) * ("byhand" in only) +
                     [2 * h for h in parse_list(args.outage_per_host)] * ("outage" in only) +
                     parse_list(args.pass_n) * ("passes" in only) +
                     parse_list(args.callgrind_n) * ("callgrind" in only) +
                     parse_list(args.pass_n) * ("profile" in only) + [1])
        if only - {"sms"}:
            bench.sim.control.reset()
            trunks = make_trunks(needed, bench.sim)
            if "outage" in only:
                bench.outage(trunks)
            if "load" in only:
                bench.load(trunks)
            if "byhand" in only:
                bench.byhand(trunks)
                if "profile" in only:
                    bench.byhand_profiles(trunks)
            if "passes" in only:
                bench.passes(trunks)
            if "callgrind" in only:
                bench.callgrind(trunks)
            if "profile" in only:
                bench.profile(trunks)
    finally:
        shutil.rmtree(bench.work, ignore_errors=True)
    finished = datetime.datetime.now()
    os.makedirs(args.out_dir, exist_ok=True)
    picture = plot(bench, os.path.join(args.out_dir, "scaling.png"))
    write_report(bench, started, finished, load_before, load_average(), picture)
    log("wrote %s" % relative(os.path.join(args.out_dir, "RESULTS.md")))


if __name__ == "__main__":
    main()
