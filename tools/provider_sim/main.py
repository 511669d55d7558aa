# SPDX-License-Identifier: GPL-2.0-only
"""The command line: start the listeners (and the workers), serve until TERM or INT."""

import argparse
import os
import signal
import sys
import threading

from . import workers as workers_module
from .control import ControlServer
from .endpoints import HOSTS
from .https import ProviderServer
from .state import State

TOOLS_DIR = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))


def split_address(text):
    host, _, port = text.rpartition(":")
    return host or "127.0.0.1", int(port)


def name_list(values):
    names = [n for v in values for n in v.split(",") if n]
    unknown = [n for n in names if n not in HOSTS]
    if unknown:
        raise SystemExit("provider-sim: not a provider host name: %s" % ", ".join(unknown))
    return names


def exit_with_parent():
    parent = os.getppid()
    workers_module.on_parent_death(signal.SIGTERM)
    if os.getppid() != parent:
        sys.exit(0)


def parse_args(argv=None):
    parser = argparse.ArgumentParser(prog="provider-sim",
                                     description="HTTPS simulator of the providers' servers")
    parser.add_argument("--listen", default="127.0.0.1:443", help="TLS listener (host:port)")
    parser.add_argument("--control", default="127.0.0.1:0",
                        help="plain HTTP control listener (host:port; port 0 picks one)")
    parser.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--untrusted-cert", help="certificate from a CA clients do not trust")
    parser.add_argument("--untrusted-key", help="its private key")
    parser.add_argument("--untrusted", action="append", default=[],
                        help="host name(s) that present the untrusted certificate (repeatable, "
                             "comma-separated)")
    parser.add_argument("--hosts-file", help="hosts file to keep in step with PUT /hosts")
    parser.add_argument("--unresolved", action="append", default=[],
                        help="host name(s) left out of the hosts file at start")
    parser.add_argument("--journal", help="append every request to this file as JSON lines")
    parser.add_argument("--data", default=os.path.join(TOOLS_DIR, "sim-data"),
                        help="directory of sample documents")
    parser.add_argument("--no-samples", action="store_true", help="start without documents")
    parser.add_argument("--ready-file", help="write the control address here once listening")
    parser.add_argument("--idle-timeout", type=float, default=30.0,
                        help="seconds an idle connection is kept")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="terminate when the process that started the simulator ends")
    parser.add_argument("--verbose", action="store_true", help="log every request to stderr")
    parser.add_argument("--workers", type=int, default=1,
                        help="processes serving the TLS listener (default 1: this process "
                             "alone); with more, this process keeps the state and the control "
                             "listener and forks that many workers")
    args = parser.parse_args(argv)
    if args.exit_with_parent:
        exit_with_parent()
    args.untrusted = name_list(args.untrusted)
    args.unresolved = name_list(args.unresolved)
    if args.untrusted and not args.untrusted_cert:
        parser.error("--untrusted needs --untrusted-cert and --untrusted-key")
    if args.workers < 1:
        parser.error("--workers must be at least 1")
    return args


def write_ready_file(path, control_address):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(control_address + "\n")
    os.rename(tmp, path)


def main(argv=None):
    args = parse_args(argv)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    state = State(args)
    provider = ProviderServer(split_address(args.listen), state, args)
    workers = []
    if args.workers > 1:
        state.share_untrusted(workers_module.SharedHostFlags())
        service = workers_module.StateService(state)
        workers = workers_module.start_workers(args.workers, provider, service)
        provider.server_close()
        service.start()
    control = ControlServer(split_address(args.control), state, args)
    control_address = "%s:%d" % control.server_address[:2]
    threading.Thread(target=control.serve_forever, daemon=True).start()

    if args.ready_file:
        write_ready_file(args.ready_file, control_address)
    if args.verbose:
        sys.stderr.write("provider-sim: serving %s, control %s%s\n" % (
            args.listen, control_address,
            ", workers %s" % " ".join(str(w.pid) for w in workers) if workers else ""))

    problem = None
    try:
        if workers:
            problem = workers_module.wait_for_workers(workers)
        else:
            provider.serve_forever(poll_interval=0.2)
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        if workers:
            workers_module.stop_workers(workers)
    state.close()
    if problem:
        sys.exit("provider-sim: %s" % problem)
