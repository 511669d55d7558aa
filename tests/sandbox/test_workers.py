# SPDX-License-Identifier: GPL-2.0-only
"""The simulator serving from several worker processes (run with VANTORA_SANDBOX_SIM_WORKERS):
every request answered and journaled once, control changes seen by every worker, and no
worker left behind when the simulator stops or dies."""

import concurrent.futures
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import time
import unittest
import urllib.parse

from sandboxtest import PROVIDER_NAMES, SAMPLES, SimTestCase, Standalone, poll

WORKERS = int(os.environ.get("VANTORA_SANDBOX_SIM_WORKERS", "1"))
CLIENTS = 16
CONTEXT = ssl.create_default_context(cafile=os.environ["VANTORA_SANDBOX_CA"])


def https(host, method, path, body=None, headers=None):
    """One request on a connection of its own: (status, body), or the exception it raised."""
    connection = http.client.HTTPSConnection(host, 443, context=CONTEXT, timeout=30)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.read()
    except (OSError, http.client.HTTPException) as error:
        return error
    finally:
        connection.close()


def send_sms(text):
    body = urllib.parse.urlencode({"text": text})
    return https("sms.callharbor.example", "POST", "/sms/1/send/WORKERS/5551230001/5550001111",
                 body, {"Content-Type": "application/x-www-form-urlencoded"})


def fetch(provider, keycode):
    return https("provision.%s.example" % provider, "GET", "/callharbor/2/full/" + keycode)


def fetch_resuming(session=None):
    """A fetch of the nx sample on a connection of its own, offering a TLS session to resume:
    (the connection's session, whether the server resumed it, the answer's first line)."""
    host = PROVIDER_NAMES[1]
    with socket.create_connection((host, 443), timeout=30) as raw, \
            CONTEXT.wrap_socket(raw, server_hostname=host, session=session) as tls:
        tls.sendall(b"GET /callharbor/2/full/%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
                    % (SAMPLES["nx"]["keycode"].encode(), host.encode()))
        answer = b""
        while True:  # up to the end of the connection, which brings the session tickets
            data = tls.recv(65536)
            if not data:
                break
            answer += data
        return tls.session, tls.session_reused, answer.split(b"\r\n", 1)[0]


def at_once(function, arguments):
    """function over arguments from CLIENTS threads at a time; the results in order."""
    with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
        return list(pool.map(function, arguments))


def children_of(pid):
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry, encoding="utf-8") as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(entry))
        except (OSError, ValueError, IndexError):
            continue
    return found


def end_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def gone(pids, timeout):
    """Whether all these processes have ended (and been reaped) within the time-out."""
    deadline = time.monotonic() + timeout
    while any(os.path.exists("/proc/%d" % pid) for pid in pids):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


@unittest.skipUnless(WORKERS > 1, "needs VANTORA_SANDBOX_SIM_WORKERS > 1")
class ServedByWorkers(SimTestCase):
    def test_concurrent_requests_are_spread_and_journaled_exactly_once(self):
        self.assertEqual(self.sim.health()["workers"], WORKERS)
        texts = ["message %03d" % i for i in range(160)]
        answers = at_once(send_sms, texts)
        self.assertEqual(answers, [(200, b'{"status": true, "message": "Message sent"}')] *
                         len(texts))

        entries = self.sim.journal()
        self.assertEqual(sorted(e["form"]["text"] for e in entries), texts)
        self.assertGreater(len({e["worker"] for e in entries}), 1, "served by one worker only")
        self.assertLessEqual({e["worker"] for e in entries}, set(range(1, WORKERS + 1)))
        # One numbering across the workers: a connection each, journaled in sequence.
        self.assertEqual(len({e["connection"] for e in entries}), len(texts))
        seqs = [e["seq"] for e in entries]
        self.assertEqual(seqs, sorted(set(seqs)))
        with open(os.environ["VANTORA_SIM_JOURNAL"], encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual(lines, entries)

    def test_connections_are_numbered_once_at_their_handshake(self):
        answers = at_once(lambda _: fetch("nx", SAMPLES["nx"]["keycode"]), range(48))
        self.assertEqual({a[0] for a in answers}, {200}, answers)
        events, entries = self.sim.handshakes(), self.sim.journal()
        self.assertEqual(len(events), 48)
        self.assertEqual(len({e["connection"] for e in events}), 48)
        # Each request carries its connection's number, served by the handshake's worker.
        self.assertEqual(sorted((e["connection"], e["worker"]) for e in entries),
                         sorted((e["connection"], e["worker"]) for e in events))

    def test_a_connection_without_requests_is_counted_when_it_ends(self):
        host = PROVIDER_NAMES[1]
        with socket.create_connection((host, 443), timeout=30) as raw, \
                CONTEXT.wrap_socket(raw, server_hostname=host):
            pass  # handshake done, no request
        self.assertTrue(poll(lambda: len(self.sim.handshakes()) == 1))
        self.assertEqual(fetch("nx", SAMPLES["nx"]["keycode"])[0], 200)
        first, second = self.sim.handshakes()
        (entry,) = self.sim.journal()
        self.assertEqual((first["connection"], second["connection"], entry["connection"]),
                         (1, 2, 2))
        self.assertLess(second["seq"], entry["seq"])

    def test_a_session_from_one_worker_resumes_on_the_others(self):
        session, resumed, status = fetch_resuming()
        self.assertEqual((resumed, status), (False, b"HTTP/1.1 200 OK"))
        (first,) = self.sim.handshakes()
        # Batches of connections at once, until one has gone to another worker (which the
        # spreading makes all but certain in the first batch).
        for _ in range(10):
            results = at_once(lambda _: fetch_resuming(session), range(32))
            self.assertEqual({(resumed, status) for _, resumed, status in results},
                             {(True, b"HTTP/1.1 200 OK")})
            others = self.sim.handshakes(since=first["seq"])
            self.assertEqual({e["resumed"] for e in others}, {True})
            if {e["worker"] for e in others} - {first["worker"]}:
                break
        else:
            self.fail("every connection went to the worker that made the session")

    def test_large_answers_are_made_by_the_workers(self):
        size = 3 * 65536 + 5
        self.sim.add_large_fault(size, chunked=True)
        answers = at_once(lambda _: fetch("nx", SAMPLES["nx"]["keycode"]), range(16))
        self.assertEqual({(a[0], len(a[1])) for a in answers}, {(200, size)}, answers)
        self.assertEqual(len({a[1] for a in answers}), 1)
        body = answers[0][1]
        self.assertTrue(body.startswith(b'{"query_status": "SUCCESS", "padding": "'), body[:80])
        self.assertEqual({(e["answer_size"], e["answer"].encode()) for e in self.sim.journal()},
                         {(size, body[:65536])})

    def test_control_changes_apply_to_every_worker(self):
        keycode = "WORKERSKEYCODE0123456"
        self.sim.put_document("nx", keycode, b'{"shared": true}\n')
        self.assertEqual(set(at_once(lambda _: fetch("nx", keycode), range(48))),
                         {(200, b'{"shared": true}\n')})

        # A spent rule is spent for all: exactly its first N requests fail.
        self.sim.add_fault(fault="refuse", keycode=keycode, first=5)
        answers = at_once(lambda _: fetch("nx", keycode), range(48))
        refused = [a for a in answers if isinstance(a, Exception)]
        self.assertEqual(len(refused), 5, answers)
        self.assertEqual(self.sim.faults()[0]["used"], 5)

        self.sim.set_untrusted([PROVIDER_NAMES[1]])
        answers = at_once(lambda _: fetch("nx", keycode), range(48))
        self.assertTrue(all(isinstance(a, ssl.SSLCertVerificationError) for a in answers),
                        answers)
        # Each recorded once the server sees its client give up, maybe after the client ended.
        self.assertEqual(len(self.sim.wait_events(48, kind="tls_error")), 48)
        self.sim.set_untrusted([])
        self.assertEqual(set(at_once(lambda _: fetch("nx", keycode), range(48))),
                         {(200, b'{"shared": true}\n')})


class StartedAlone(unittest.TestCase):
    """A simulator of its own with three workers, on another port: how it ends."""

    def test_stopped_or_killed_it_leaves_no_worker(self):
        # The sandbox stops its simulator with SIGTERM, and SIGKILL if that takes too long.
        for how, status in ((signal.SIGTERM, 0), (signal.SIGKILL, -signal.SIGKILL)):
            with self.subTest(signal=how.name):
                simulator = Standalone(self, "--workers", "3", "--no-samples")
                workers = children_of(simulator.pid)
                self.addCleanup(end_all, workers)  # after a failure: not left running
                self.assertEqual(len(workers), 3)
                answer = subprocess.run(["curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                         "https://127.0.0.1:8443/"], capture_output=True,
                                        check=False, timeout=30)
                self.assertEqual(answer.stdout, b"404")
                simulator.process.send_signal(how)
                self.assertEqual(simulator.process.wait(timeout=10), status)
                # Stopped, it has ended its workers before it ends; killed, they follow it.
                self.assertTrue(gone(workers, timeout=0 if how == signal.SIGTERM else 10),
                                "workers left: %s" % workers)


if __name__ == "__main__":
    unittest.main(verbosity=2)
