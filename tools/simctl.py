# SPDX-License-Identifier: GPL-2.0-only
"""Client of the provider simulator's control interface (plain JSON over HTTP on loopback).

Inside tools/sandbox the control address is in VANTORA_SIM_CONTROL (host:port).

    import simctl
    sim = simctl.Sim()
    sim.reset()
    sim.put_document("nx", "MYKEYCODE0123456789AB", {"query_status": "SUCCESS", ...})
    sim.add_fault(fault="refuse", keycode="MYKEYCODE0123456789AB", first=2)
    entries = sim.journal(service="provisioning")

Also a command line: tools/simctl --help.
"""

import argparse
import http.client
import json
import os
import sys
import time
import urllib.parse

TOOLS_DIR = os.path.dirname(os.path.realpath(__file__))
SAMPLE_DIR = os.path.join(TOOLS_DIR, "sim-data")
INTEGER_MEMBERS = ("first", "delay_ms", "status", "bytes", "size")
BOOLEAN_MEMBERS = ("chunked",)


class SimError(RuntimeError):
    """The control interface refused a request (status and message as it answered)."""

    def __init__(self, status, message):
        super().__init__("simulator control: %d %s" % (status, message))
        self.status = status


def sample(provider):
    """The sample trunk of a provider: {"provider", "keycode", "document"}."""
    with open(os.path.join(SAMPLE_DIR, "%s-sample.json" % provider), encoding="utf-8") as f:
        return json.load(f)


def quote(text):
    return urllib.parse.quote(text, safe="")


class Sim:
    def __init__(self, control=None, timeout=10.0):
        control = control or os.environ.get("VANTORA_SIM_CONTROL")
        if not control:
            raise SimError(0, "no control address (VANTORA_SIM_CONTROL is not set; "
                              "run inside tools/sandbox)")
        host, _, port = control.rpartition(":")
        self.host, self.port, self.timeout = host or "127.0.0.1", int(port), timeout

    def call(self, method, path, body=None, raw=False):
        """One control request. body: bytes/str sent verbatim, anything else as JSON."""
        if body is not None and not isinstance(body, (bytes, str)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        connection = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        try:
            connection.request(method, path, body=body,
                               headers={"Content-Type": "application/json"})
            answer = connection.getresponse()
            data = answer.read()
        finally:
            connection.close()
        if answer.status >= 400:
            try:
                message = json.loads(data).get("error", data.decode())
            except (ValueError, AttributeError):
                message = data.decode("utf-8", "replace")
            raise SimError(answer.status, message)
        return data if raw else json.loads(data)

    # --- state ---------------------------------------------------------------------------
    def health(self):
        return self.call("GET", "/health")

    def reset(self):
        """Sample documents only, no faults, start-up TLS and hosts settings, empty journal."""
        return self.call("POST", "/reset")

    # --- documents -----------------------------------------------------------------------
    def put_document(self, provider, keycode, document):
        """Stores a document; dicts and lists are sent as JSON, text and bytes verbatim."""
        if not isinstance(document, (bytes, str)):
            document = json.dumps(document, indent=2)
        return self.call("PUT", "/documents/%s/%s" % (quote(provider), quote(keycode)), document)

    def document(self, provider, keycode):
        try:
            return self.call("GET", "/documents/%s/%s" % (quote(provider), quote(keycode)),
                             raw=True)
        except SimError as error:
            if error.status == 404:
                return None
            raise

    def delete_document(self, provider, keycode):
        try:
            self.call("DELETE", "/documents/%s/%s" % (quote(provider), quote(keycode)))
            return True
        except SimError as error:
            if error.status == 404:
                return False
            raise

    def documents(self):
        return self.call("GET", "/documents")

    def clear_documents(self):
        return self.call("DELETE", "/documents")

    # --- faults --------------------------------------------------------------------------
    def add_fault(self, rule=None, **members):
        """Adds one rule and returns it with its id. from_= stands for the member "from"."""
        rule = dict(rule or {})
        if "from_" in members:
            members["from"] = members.pop("from_")
        rule.update(members)
        return self.call("POST", "/faults", rule)

    def add_large_fault(self, size, chunked=False, **members):
        """Adds a rule whose answers have a generated body of `size` bytes (see fault large)."""
        return self.add_fault(fault="large", size=size, chunked=chunked, **members)

    def set_faults(self, rules):
        return self.call("PUT", "/faults", {"rules": list(rules)})["rules"]

    def faults(self):
        return self.call("GET", "/faults")["rules"]

    def delete_fault(self, rule_id):
        return self.call("DELETE", "/faults/%d" % rule_id)

    def clear_faults(self):
        return self.call("DELETE", "/faults")

    # --- TLS and name resolution ---------------------------------------------------------
    def set_untrusted(self, hosts):
        return self.call("PUT", "/tls", {"untrusted": list(hosts)})["untrusted"]

    def untrusted(self):
        return self.call("GET", "/tls")["untrusted"]

    def set_unresolved(self, names):
        return self.call("PUT", "/hosts", {"unresolved": list(names)})["unresolved"]

    def unresolved(self):
        return self.call("GET", "/hosts")["unresolved"]

    # --- journal -------------------------------------------------------------------------
    def journal(self, since=0, **filters):
        """Requests since sequence number `since`, oldest first; filters compare members as text."""
        return self.call("GET", "/journal?" + self._query(since, filters))

    def events(self, since=0, **filters):
        """Connection events (TLS handshakes, successful and failed), oldest first."""
        return self.call("GET", "/events?" + self._query(since, filters))

    def handshakes(self, since=0, **filters):
        """The successful TLS handshakes (events of kind tls_handshake), oldest first."""
        return self.events(since=since, kind="tls_handshake", **filters)

    def clear_journal(self):
        return self.call("DELETE", "/journal")

    def wait_journal(self, count, timeout=10.0, since=0, **filters):
        """Polls until at least `count` matching requests are journaled; returns them."""
        return self._wait(self.journal, count, timeout, since, filters)

    def wait_events(self, count, timeout=10.0, since=0, **filters):
        """Polls until at least `count` matching events are recorded; returns them."""
        return self._wait(self.events, count, timeout, since, filters)

    @staticmethod
    def _wait(reader, count, timeout, since, filters):
        deadline = time.monotonic() + timeout
        while True:
            found = reader(since=since, **filters)
            if len(found) >= count or time.monotonic() >= deadline:
                return found
            time.sleep(0.01)

    @staticmethod
    def _query(since, filters):
        if "from_" in filters:
            filters["from"] = filters.pop("from_")
        return urllib.parse.urlencode(dict(filters, since=since))


def parse_members(pairs):
    """KEY=VALUE words to a dict; integers for the numeric members, true/false for chunked,
    json= parsed as JSON."""
    members = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep:
            raise SystemExit("simctl: expected KEY=VALUE, got %r" % pair)
        if key in INTEGER_MEMBERS:
            value = int(value)
        elif key in BOOLEAN_MEMBERS:
            if value not in ("true", "false"):
                raise SystemExit("simctl: %s must be true or false" % key)
            value = value == "true"
        elif key == "json":
            value = json.loads(value)
        members[key] = value
    return members


def read_input(name):
    if name == "-":
        return sys.stdin.buffer.read()
    with open(name, "rb") as f:
        return f.read()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="simctl", description=__doc__.split("\n")[0])
    parser.add_argument("--control", help="host:port (default: $VANTORA_SIM_CONTROL)")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("health", help="check that the simulator answers")
    sub.add_parser("reset", help="back to the start-up state, journal emptied")
    p = sub.add_parser("doc-put", help="store a document verbatim (FILE or - for stdin)")
    p.add_argument("provider")
    p.add_argument("keycode")
    p.add_argument("file")
    for name, text in (("doc-get", "print a stored document"), ("doc-rm", "remove a document")):
        p = sub.add_parser(name, help=text)
        p.add_argument("provider")
        p.add_argument("keycode")
    sub.add_parser("docs", help="list stored documents")
    sub.add_parser("doc-clear", help="remove every document")
    p = sub.add_parser("fault", help="add a fault rule: fault=KIND [keycode=...] [first=N] ...")
    p.add_argument("members", nargs="+", metavar="KEY=VALUE")
    p = sub.add_parser("faults", help="list the fault rules, or replace them from a JSON file")
    p.add_argument("--set", metavar="FILE", help="JSON list of rules (- for stdin)")
    p.add_argument("--clear", action="store_true", help="remove every rule")
    for name, text in (("untrusted", "hosts presenting the untrusted certificate"),
                       ("unresolved", "provider names left out of the hosts file")):
        p = sub.add_parser(name, help=text + " (no argument: show; --none: clear)")
        p.add_argument("hosts", nargs="*")
        p.add_argument("--none", action="store_true")
    for name in ("journal", "events"):
        p = sub.add_parser(name, help="print the %s as JSON lines" % name)
        p.add_argument("filters", nargs="*", metavar="KEY=VALUE")
        p.add_argument("--since", type=int, default=0)
        p.add_argument("--clear", action="store_true", help="empty the journal and events")
    p = sub.add_parser("wait", help="wait until COUNT matching requests are journaled")
    p.add_argument("count", type=int)
    p.add_argument("filters", nargs="*", metavar="KEY=VALUE")
    p.add_argument("--timeout", type=float, default=10.0)
    p.add_argument("--events", action="store_true", help="count events, not requests")
    args = parser.parse_args(argv)

    try:
        sim = Sim(args.control)
        out = None
        if args.command == "health":
            out = sim.health()
        elif args.command == "reset":
            out = sim.reset()
        elif args.command == "doc-put":
            out = sim.put_document(args.provider, args.keycode, read_input(args.file))
        elif args.command == "doc-get":
            document = sim.document(args.provider, args.keycode)
            if document is None:
                print("simctl: no such document", file=sys.stderr)
                return 1
            sys.stdout.buffer.write(document)
        elif args.command == "doc-rm":
            return 0 if sim.delete_document(args.provider, args.keycode) else 1
        elif args.command == "docs":
            out = sim.documents()
        elif args.command == "doc-clear":
            out = sim.clear_documents()
        elif args.command == "fault":
            out = sim.add_fault(parse_members(args.members))
        elif args.command == "faults":
            if args.clear:
                sim.clear_faults()
            if args.set:
                value = json.loads(read_input(args.set))
                sim.set_faults(value.get("rules", []) if isinstance(value, dict) else value)
            out = sim.faults()
        elif args.command in ("untrusted", "unresolved"):
            setter = sim.set_untrusted if args.command == "untrusted" else sim.set_unresolved
            getter = sim.untrusted if args.command == "untrusted" else sim.unresolved
            out = setter(args.hosts) if args.hosts or args.none else getter()
        elif args.command in ("journal", "events"):
            if args.clear:
                sim.clear_journal()
            else:
                reader = sim.journal if args.command == "journal" else sim.events
                for entry in reader(args.since, **parse_filters(args.filters)):
                    print(json.dumps(entry, sort_keys=True))
        elif args.command == "wait":
            waiter = sim.wait_events if args.events else sim.wait_journal
            entries = waiter(args.count, args.timeout, **parse_filters(args.filters))
            for entry in entries:
                print(json.dumps(entry, sort_keys=True))
            return 0 if len(entries) >= args.count else 1
        if out is not None:
            print(json.dumps(out, indent=2))
        return 0
    except (SimError, OSError, ValueError) as error:
        print("simctl: %s" % error, file=sys.stderr)
        return 1


def parse_filters(pairs):
    filters = {}
    for pair in pairs:
        key, sep, value = pair.partition("=")
        if not sep:
            raise SystemExit("simctl: expected KEY=VALUE, got %r" % pair)
        filters[key] = value
    return filters


if __name__ == "__main__":
    sys.exit(main())
