# SPDX-License-Identifier: GPL-2.0-only
"""The TLS listener of the four provider hosts and the requests on its connections.

Each connection is served in a thread of its own: the handshake (the server name picks the
certificate), then its requests one after the other. A request is read whole into a journal
entry, the state answers it (and journals it) and only then is anything sent, as the fault rule
says."""

import base64
import fcntl
import http.client
import http.server
import socket
import socketserver
import ssl
import struct
import sys
import termios
import threading
import time
import urllib.parse

from .endpoints import HOSTS, reason_phrase
from .forms import parse_form
from .journal import BODY_LIMIT, Entry, TlsHandshake

RESET_DRAIN_SECONDS = 0.5  # reset: how long the written bytes may take to leave first


class RequestHeaders(http.client.HTTPMessage):
    """A request's header block. The body is read apart from it (and a form parsed by forms),
    so the header parser must not treat the block as the head of a MIME multipart message: for
    a form it would compile a pattern for each new boundary, which costs as much again as
    reading the form."""

    def get_content_maintype(self):
        return "text"


class ChunkedBody:
    """The connection's input as the start of an HTTP answer with a chunked body, so that
    http.client decodes a chunked request body: a made-up head, then the connection's bytes.
    Closing it leaves the connection open."""

    HEAD = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"

    def __init__(self, rfile):
        self.rfile = rfile
        self.head = self.HEAD

    def makefile(self, *_):
        return self

    def readline(self, limit=-1):
        if self.head:
            line, _, self.head = self.head.partition(b"\n")
            return line + b"\n"
        return self.rfile.readline(limit)

    def read(self, size=-1):
        return self.rfile.read(size)

    def readinto(self, buffer):
        return self.rfile.readinto(buffer)

    def close(self):
        pass

    @classmethod
    def read_all(cls, rfile):
        """The decoded body (trailer read and dropped); http.client.HTTPException when the
        chunks are malformed or cut short."""
        reader = http.client.HTTPResponse(cls(rfile))
        reader.begin()
        return reader.read()


class ProviderHandler(http.server.BaseHTTPRequestHandler):
    """The requests of one TLS connection, whose handshake has succeeded."""

    protocol_version = "HTTP/1.1"
    MessageClass = RequestHeaders
    server_version = "provider-sim"

    def __init__(self, request, client_address, server, handshake):
        self.handshake = handshake  # its event (journal.TlsHandshake), numbered once recorded
        self.request_index = 0
        self.started = None
        self.aborted = False  # closed by a fault, without ending the TLS session
        super().__init__(request, client_address, server)

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):  # pylint: disable=redefined-builtin
        if self.server.args.verbose:
            sys.stderr.write("provider-sim: %s\n" % (format % args))

    def parse_request(self):
        self.started = time.time()  # the request line has just been read
        return super().parse_request()

    def __getattr__(self, name):
        # Every method is the endpoints' to answer (405 where it does not belong).
        if name.startswith("do_"):
            return self.answer
        raise AttributeError(name)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            return ChunkedBody.read_all(self.rfile)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def read_entry(self):
        """The request read into a journal entry (without its answer)."""
        self.request_index += 1
        body = self.read_body()
        path_part, _, query = self.path.partition("?")
        sni = getattr(self.connection, "sim_sni", None)
        host_header = self.headers.get("Host")
        host = (host_header.rsplit(":", 1)[0] if host_header and not host_header.startswith("[")
                else host_header) or sni
        host = host.lower() if host else None
        provider, service = HOSTS.get(host, (None, None))
        entry = Entry(host=host, sni=sni, provider=provider, service=service,
                      method=self.command, path=urllib.parse.unquote(path_part),
                      raw_path=self.path, query=query, http_version=self.request_version,
                      headers=self.header_dict(), body_size=len(body),
                      connection=self.handshake.connection,
                      request_index=self.request_index,
                      client_port=self.client_address[1] if self.client_address else None,
                      tls_resumed=self.handshake.resumed, worker=self.server.worker)
        entry.stamp(self.started)
        auth = self.headers.get("Authorization", "")
        if auth[:6].lower() == "basic ":
            try:
                user, _, password = base64.b64decode(auth[6:].strip()).decode("utf-8").partition(":")
                entry.auth_user, entry.auth_password = user, password
            except (ValueError, UnicodeDecodeError):
                pass
        encoding, fields = parse_form(self.headers.get("Content-Type"), body)
        entry.form_encoding = encoding
        if encoding:
            entry.form = dict(fields)
            entry.form_names = [name for name, _ in fields]
        else:
            entry.body = body[:BODY_LIMIT].decode("utf-8", "replace")
        return entry

    def header_dict(self):
        headers = {}
        for name, value in self.headers.items():
            headers[name] = headers[name] + ", " + value if name in headers else value
        return headers

    def answer(self):
        try:
            entry = self.read_entry()
        except http.client.HTTPException:  # a chunked body that does not parse
            self.close_connection = True
            return
        # Journaled before anything is sent: a client that has its answer finds it journaled.
        unrecorded = self.handshake if self.handshake.connection is None else None
        decision = self.server.state.answer(entry, unrecorded)
        self.handshake.connection = decision.connection
        if decision.delay_ms:
            time.sleep(decision.delay_ms / 1000.0)
        if decision.fault == "refuse":
            self.close_connection = self.aborted = True
            self.connection.close()
            return
        self.send_response(decision.status, reason_phrase(decision.status))
        self.send_header("Content-Type", decision.content_type)
        if decision.chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(decision.size))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if decision.fault == "reset":
            body = decision.body
            cut = decision.cut if decision.cut is not None else len(body) // 2
            self.wfile.write(body[:min(cut, max(len(body) - 1, 0))])
            self.reset_connection()
        elif self.command == "HEAD":
            pass
        elif decision.large:
            self.send_large(decision)
        else:
            self.wfile.write(decision.body)

    def send_large(self, decision):
        """The generated body, a block at a time; a client that hangs up ends it (OSError)."""
        for block in decision.large.blocks():
            if decision.chunked:
                block = b"%x\r\n%s\r\n" % (len(block), block)
            self.wfile.write(block)
        if decision.chunked:
            self.wfile.write(b"0\r\n\r\n")

    def reset_connection(self):
        """Abort with a TCP reset once what was written has left the send queue."""
        self.close_connection = self.aborted = True
        sock = self.connection
        deadline = time.monotonic() + RESET_DRAIN_SECONDS
        try:
            while time.monotonic() < deadline:
                pending = struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ,
                                                         b"\0\0\0\0"))[0]
                if pending == 0:
                    break
                time.sleep(0.002)
        except OSError:
            pass
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()


class ProviderServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """The TLS listener; `state` answers its requests (a State, or a worker's StateClient)."""

    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def __init__(self, address, state, args):
        self.state = state
        self.args = args
        self.worker = None  # with workers: this worker's number
        self.active = 0  # connections being served
        self.active_lock = threading.Lock()
        self.trusted = make_context(args.cert, args.key)
        self.untrusted = (make_context(args.untrusted_cert, args.untrusted_key)
                          if args.untrusted_cert else None)
        self.trusted.sni_callback = self.choose_certificate
        super().__init__(address, ProviderHandler)

    def choose_certificate(self, sock, server_name, _ctx):
        sock.sim_sni = server_name
        if self.untrusted and self.state.is_untrusted(server_name):
            sock.context = self.untrusted
        return None

    def finish_request(self, request, client_address):
        with self.active_lock:
            self.active += 1
        try:
            self.serve_connection(request, client_address)
        finally:
            with self.active_lock:
                self.active -= 1

    def serve_connection(self, request, client_address):
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        request.settimeout(self.args.idle_timeout)
        tls = self.trusted.wrap_socket(request, server_side=True, do_handshake_on_connect=False)
        event = None
        try:
            try:
                tls.do_handshake()
            except OSError as error:  # ssl.SSLError too
                self.state.tls_error(getattr(tls, "sim_sni", None), str(error), client_address[1])
                return
            sni = getattr(tls, "sim_sni", None)
            event = TlsHandshake(resumed=tls.session_reused, sni=sni, version=tls.version(),
                                 untrusted_certificate=tls.context is self.untrusted,
                                 client_port=client_address[1], worker=self.worker)
            event.stamp(time.time())
            if not self.state.defers_handshakes:
                self.state.tls_handshake(event)
            handler = ProviderHandler(tls, client_address, self, event)
            if not handler.aborted:
                send_close_notify(tls)
        except OSError:
            pass  # the client went away, or stopped reading for longer than the idle time-out
        finally:
            tls.close()
            if event is not None and event.connection is None:  # a connection without requests
                self.state.tls_handshake(event)

    def handle_error(self, request, client_address):
        if self.args.verbose:
            super().handle_error(request, client_address)


def send_close_notify(tls):
    """Ends the TLS session with a close_notify, not waiting for the client's. A TLS 1.2 client
    resumes only a session whose connection ended so (else it counts as cut short)."""
    try:
        tls.settimeout(0)
        tls.unwrap()
    except (OSError, ValueError):
        pass


def make_context(cert, key):
    """A server context that hands out session tickets, so TLS 1.2 and 1.3 clients can resume."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(["http/1.1"])
    context.options &= ~ssl.OP_NO_TICKET
    context.num_tickets = 2
    return context
