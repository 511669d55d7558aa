# SPDX-License-Identifier: GPL-2.0-only
"""Serving from several processes.

With --workers N the first process keeps the state (documents, rules, journal, events, the
control listener) and forks N workers once the TLS listener is bound. Each worker accepts from
that listener, does the handshakes, reads the requests and sends the answers; what an answer
depends on, and the journal entry, goes through the state process over a local connection
(multiprocessing.connection, with a key made for this run). So every control request applies to
every worker at the next request, and a single process writes the journal, one whole entry at a
time. The untrusted host names are shared memory that the workers read at each handshake."""

import ctypes
import multiprocessing
import multiprocessing.connection
import os
import queue
import selectors
import signal
import sys
import threading
import time

from .endpoints import HOSTS

# The calls a worker makes (see state.State); each is short and never waits.
STATE_CALLS = ("tls_error", "tls_handshake", "answer")
BUSY_WORKER_DEFERS = 0.00025  # seconds per connection it serves, before a worker accepts
STOP_GRACE_SECONDS = 2.0
PR_SET_PDEATHSIG = 1
FORK = multiprocessing.get_context("fork")


def on_parent_death(sig):
    """Asks the kernel to send sig to this process when its parent ends."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, sig, 0, 0, 0)


class SharedHostFlags:
    """One flag per provider host name in memory shared with the workers (made before they are
    forked): which names present the untrusted certificate."""

    def __init__(self):
        self.names = list(HOSTS)
        self.flags = FORK.RawArray(ctypes.c_bool, len(self.names))

    def store(self, names):
        for index, name in enumerate(self.names):
            self.flags[index] = name in names

    def __contains__(self, name):
        return name in HOSTS and self.flags[self.names.index(name)]


class StateService:
    """The state process's end: a listener that only holders of this run's key may use, and
    one thread that answers the calls of every worker connection in turn (the calls are short,
    so one thread does them all without switching between threads)."""

    def __init__(self, state):
        self.state = state
        self.authkey = os.urandom(32)
        self.address = "\0provider-sim-%d-%s" % (os.getpid(), os.urandom(8).hex())
        self.listener = multiprocessing.connection.Listener(
            self.address, "AF_UNIX", backlog=256, authkey=self.authkey)
        self.accepted = queue.SimpleQueue()
        self.wake_read, self.wake_write = os.pipe()

    def start(self):
        threading.Thread(target=self.accept_forever, daemon=True).start()
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def accept_forever(self):
        while True:
            try:
                connection = self.listener.accept()  # checks that the peer holds the key
            except (OSError, EOFError, multiprocessing.AuthenticationError):
                continue
            self.accepted.put(connection)
            os.write(self.wake_write, b"\0")

    def serve_forever(self):
        selector = selectors.DefaultSelector()
        selector.register(self.wake_read, selectors.EVENT_READ)
        while True:
            for key, _ in selector.select():
                if key.fileobj == self.wake_read:
                    os.read(self.wake_read, 512)
                    while not self.accepted.empty():
                        selector.register(self.accepted.get(), selectors.EVENT_READ)
                    continue
                connection = key.fileobj
                try:
                    connection.send(self.call(*connection.recv()))
                except (OSError, EOFError):
                    selector.unregister(connection)
                    connection.close()

    def call(self, name, args):
        if name not in STATE_CALLS:
            return False, "no such call: %r" % name
        try:
            return True, getattr(self.state, name)(*args)
        except Exception as error:  # pylint: disable=broad-except
            # The worker fails that one request; the state process serves on.
            return False, "%s: %s" % (type(error).__name__, error)


class StateClient:
    """A worker's view of the state process, with the State calls that serving needs. Each
    serving thread takes a connection of its own from a pool for a call. A handshake's event
    goes with the connection's first request, which saves a round trip per connection."""

    defers_handshakes = True

    def __init__(self, address, authkey, untrusted):
        self.address = address
        self.authkey = authkey
        self.untrusted = untrusted
        self.lock = threading.Lock()
        self.idle = []

    def call(self, name, *args):
        with self.lock:
            connection = self.idle.pop() if self.idle else None
        try:
            if connection is None:
                connection = multiprocessing.connection.Client(self.address, "AF_UNIX",
                                                               authkey=self.authkey)
            connection.send((name, args))
            done, result = connection.recv()
        except (OSError, EOFError) as error:
            if connection is not None:
                connection.close()
            raise ConnectionError("the simulator's state process went away") from error
        with self.lock:
            self.idle.append(connection)
        if not done:
            raise RuntimeError(result)
        return result

    def is_untrusted(self, server_name):
        return server_name in self.untrusted

    def tls_error(self, sni, error, client_port):
        self.call("tls_error", sni, error, client_port)

    def tls_handshake(self, event):
        event.connection = self.call("tls_handshake", event)
        return event.connection

    def answer(self, entry, handshake=None):
        return self.call("answer", entry, handshake)


def serve_shared_listener(provider):
    """Accepts connections from the listener that every worker waits on, each served in a
    thread. A connection wakes every waiting worker and the first one to accept it takes it;
    the others find nothing and wait again. (Waking only one would hand most connections to
    the same worker, busy or not.) A worker already serving connections holds back a moment
    for each, so that an idle worker, or a less busy one, takes the new connection first."""
    provider.socket.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(provider.socket, selectors.EVENT_READ)
    while True:
        selector.select()
        if provider.active:
            time.sleep(BUSY_WORKER_DEFERS * min(provider.active, 4))
        try:
            request, client_address = provider.get_request()
        except OSError:
            continue
        try:
            provider.process_request(request, client_address)
        except Exception:  # pylint: disable=broad-except
            provider.handle_error(request, client_address)
            provider.shutdown_request(request)


def run_worker(index, parent, provider, service, blocked):
    """A worker's whole life (a forked child, signals still blocked): serve until killed."""
    on_parent_death(signal.SIGKILL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the state process stops the workers
    signal.pthread_sigmask(signal.SIG_UNBLOCK, blocked)
    if os.getppid() != parent:  # it ended before the kernel was asked to tell
        os._exit(0)
    service.listener.close()
    provider.state = StateClient(service.address, service.authkey, service.state.shared_untrusted)
    provider.worker = index
    serve_shared_listener(provider)


def start_workers(count, provider, service):
    """Forks the workers (this process has no other thread yet); returns them
    (multiprocessing.Process objects)."""
    workers = []
    parent = os.getpid()
    blocked = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}
    signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
    try:
        for index in range(1, count + 1):
            sys.stderr.flush()
            worker = FORK.Process(target=run_worker, args=(index, parent, provider, service, blocked),
                                  name="worker-%d" % index, daemon=True)
            worker.start()
            workers.append(worker)
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, blocked)
    return workers


def stop_workers(workers, grace=STOP_GRACE_SECONDS):
    """TERM to every worker still running, KILL after the grace time; all of them reaped."""
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for worker in workers:
        if worker.is_alive():
            worker.terminate()
    deadline = time.monotonic() + grace
    for worker in workers:
        worker.join(max(deadline - time.monotonic(), 0))
    for worker in workers:
        if worker.exitcode is None:
            worker.kill()
            worker.join()


def wait_for_workers(workers):
    """Returns when a worker has ended (which is not meant to happen), with its description."""
    by_sentinel = {worker.sentinel: worker for worker in workers}
    ended = by_sentinel[multiprocessing.connection.wait(list(by_sentinel))[0]]
    ended.join()
    how = ("signal %d" % -ended.exitcode if ended.exitcode < 0
           else "exit status %d" % ended.exitcode)
    return "worker process %d ended (%s)" % (ended.pid, how)
