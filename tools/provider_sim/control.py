# SPDX-License-Identifier: GPL-2.0-only
"""The control interface: plain HTTP on loopback, JSON in and out (see tools/README.md)."""

import http.server
import json
import socket
import sys
import urllib.parse

from .endpoints import HOSTS, PROVIDERS, reason_phrase
from .rules import RuleError


def parse_json(body):
    """A request's JSON body (empty: null)."""
    try:
        return json.loads(body or b"null")
    except ValueError as error:
        raise RuleError("body is not JSON: %s" % error) from error


def host_list(value, member):
    """The provider host names of {member: [name, ...]} (or of the bare list)."""
    if isinstance(value, dict):
        value = value.get(member)
    if not isinstance(value, list) or not all(isinstance(h, str) for h in value):
        raise RuleError("expected {\"%s\": [host, ...]}" % member)
    unknown = [h for h in value if h not in HOSTS]
    if unknown:
        raise RuleError("unknown host(s): %s" % ", ".join(unknown))
    return value


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "provider-sim-control"

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):  # pylint: disable=redefined-builtin
        if self.server.args.verbose:
            sys.stderr.write("provider-sim control: %s\n" % (format % args))

    def do_GET(self):  # pylint: disable=invalid-name
        self.dispatch()

    do_PUT = do_POST = do_DELETE = do_GET

    def reply(self, status, value=None, raw=None, content_type="application/json"):
        body = raw if raw is not None else (json.dumps(value) + "\n").encode()
        self.send_response(status, reason_phrase(status))
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def dispatch(self):
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        parts = [urllib.parse.unquote(p) for p in url.path.strip("/").split("/") if p]
        query = dict(urllib.parse.parse_qsl(url.query))
        try:
            self.route(self.command, parts, query, body)
        except RuleError as error:
            self.reply(400, {"error": str(error)})

    def route(self, method, parts, query, body):
        state, args = self.server.state, self.server.args
        what = parts[0] if parts else ""
        if what == "health" and method == "GET":
            return self.reply(200, {"ok": True, "listen": args.listen, "workers": args.workers})
        if what == "reset" and method == "POST":
            state.reset()
            return self.reply(200, {"ok": True})
        if what == "documents":
            return self.documents(method, parts[1:], body)
        if what == "faults":
            return self.faults(method, parts[1:], body)
        if what == "tls" and method == "GET":
            return self.reply(200, {"untrusted": state.untrusted_names()})
        if what == "tls" and method == "PUT":
            hosts = host_list(parse_json(body), "untrusted")
            if hosts and args.untrusted_cert is None:
                return self.reply(409, {"error": "started without an untrusted certificate"})
            state.set_untrusted(hosts)
            return self.reply(200, {"untrusted": sorted(hosts)})
        if what == "hosts" and method == "GET":
            return self.reply(200, {"unresolved": state.unresolved_names(),
                                    "managed": state.manages_hosts})
        if what == "hosts" and method == "PUT":
            if not state.manages_hosts:
                return self.reply(409, {"error": "no hosts file is managed by this simulator"})
            names = host_list(parse_json(body), "unresolved")
            state.set_unresolved(names)
            return self.reply(200, {"unresolved": sorted(names)})
        if what in ("journal", "events") and method == "GET":
            since = int(query.pop("since", 0))
            return self.reply(200, state.select(what, since, query))
        if what in ("journal", "events") and method == "DELETE":
            state.clear_journal()
            return self.reply(200, {"ok": True})
        return self.reply(404, {"error": "no such control endpoint: %s %s" % (method, self.path)})

    def documents(self, method, parts, body):
        state = self.server.state
        if not parts:
            if method == "GET":
                return self.reply(200, state.document_list())
            if method == "DELETE":
                state.clear_documents()
                return self.reply(200, {"ok": True})
        elif len(parts) == 2 and parts[0] in PROVIDERS:
            provider, keycode = parts
            if method == "PUT":
                state.put_document(provider, keycode, body)
                return self.reply(200, {"ok": True, "size": len(body)})
            if method == "DELETE":
                found = state.delete_document(provider, keycode)
                return self.reply(200 if found else 404, {"ok": found})
            if method == "GET":
                document = state.document(provider, keycode)
                if document is None:
                    return self.reply(404, {"error": "no such document"})
                return self.reply(200, raw=document)
        return self.reply(404, {"error": "use /documents or /documents/<callharbor|nx>/<keycode>"})

    def faults(self, method, parts, body):
        state = self.server.state
        if not parts and method == "GET":
            return self.reply(200, {"rules": state.rule_list()})
        if not parts and method == "PUT":
            value = parse_json(body)
            rules = value.get("rules") if isinstance(value, dict) else value
            if not isinstance(rules, list):
                raise RuleError("expected {\"rules\": [rule, ...]} or [rule, ...]")
            return self.reply(200, {"rules": state.replace_rules(rules)})
        if not parts and method == "POST":
            return self.reply(200, state.add_rule(parse_json(body)))
        if not parts and method == "DELETE":
            state.clear_rules()
            return self.reply(200, {"ok": True})
        if len(parts) == 1 and method == "DELETE":
            found = state.remove_rule(parts[0])
            return self.reply(200 if found else 404, {"ok": found})
        return self.reply(404, {"error": "use /faults or /faults/<id>"})


class ControlServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, state, args):
        self.state = state
        self.args = args
        super().__init__(address, ControlHandler)
