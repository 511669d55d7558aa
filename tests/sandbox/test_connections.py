# SPDX-License-Identifier: GPL-2.0-only
"""Connections as the simulator accounts for them: one TLS handshake event per connection,
resumed sessions, and the journal entries of each connection's requests."""

import signal
import socket
import ssl
import subprocess
import unittest

from sandboxtest import CURL_CERT, SAMPLES, SimTestCase, Standalone, curl, poll, provisioning_url

NX_URL = provisioning_url("nx", SAMPLES["nx"]["keycode"])
SLOW_CONNECTIONS = 40
TEN_MINUTES_MS = 600000
SANDBOX_STOP_GRACE = 5  # seconds tools/sandbox gives its simulator after TERM, then KILL
TLS_VERSIONS = (("TLSv1.2", ["--tlsv1.2", "--tls-max", "1.2"]), ("TLSv1.3", ["--tlsv1.3"]))


def curl_each(urls, *options):
    """One curl run (libcurl, one session cache) fetching the URLs in turn: their statuses."""
    command = ["curl", "-sS", "-w", "%{http_code}\n", *options]
    for url in urls:
        command += [url, "-o", "/dev/null"]
    run = subprocess.run(command, capture_output=True, timeout=60, check=False)
    return [int(code) for code in run.stdout.split()]


class Handshakes(SimTestCase):
    def test_each_new_connection_resumes_the_clients_session(self):
        for version, options in TLS_VERSIONS:
            with self.subTest(version=version):
                self.sim.reset()
                # The server closes each connection after its answer: three connections.
                self.assertEqual(curl_each([NX_URL] * 3, "-H", "Connection: close", *options),
                                 [200] * 3)
                events = self.sim.handshakes()
                self.assertEqual([(e["version"], e["resumed"]) for e in events],
                                 [(version, False), (version, True), (version, True)])
                entries = self.sim.journal()
                self.assertEqual([e["tls_resumed"] for e in entries], [False, True, True])
                self.assertEqual([e["connection"] for e in entries],
                                 [e["connection"] for e in events])
                self.assertEqual(len({e["connection"] for e in events}), 3)
                self.assertEqual([e["client_port"] for e in entries],
                                 [e["client_port"] for e in events])
                self.assertEqual([e["request_index"] for e in entries], [1, 1, 1])

    def test_requests_on_one_connection_share_its_handshake(self):
        self.assertEqual(curl_each([NX_URL] * 3), [200] * 3)
        (event,) = self.sim.handshakes()
        self.assertEqual((event["sni"], event["resumed"], event["untrusted_certificate"]),
                         ("provision.nx.example", False, False))
        entries = self.sim.journal()
        self.assertEqual([(e["connection"], e["request_index"], e["tls_resumed"])
                          for e in entries],
                         [(event["connection"], index, False) for index in (1, 2, 3)])
        # The handshake is recorded before the connection's first request.
        self.assertLess(event["seq"], entries[0]["seq"])

    def test_failed_handshakes_are_errors_not_handshakes(self):
        self.sim.set_untrusted(["provision.nx.example"])
        self.assertEqual(curl(NX_URL).rc, CURL_CERT)
        # Recorded once the server sees the client give up, which may be after curl has ended.
        (error,) = self.sim.wait_events(1, kind="tls_error")
        self.assertEqual(self.sim.handshakes(), [])
        self.assertTrue(error["untrusted_certificate"])
        # A client that does not verify completes the handshake with the untrusted certificate.
        self.assertEqual(curl(NX_URL, "-k").status, 200)
        (event,) = self.sim.handshakes()
        self.assertTrue(event["untrusted_certificate"])
        self.assertEqual(self.sim.journal()[0]["connection"], event["connection"])


def send_request(port, keycode):
    """A connection that sends a fetch and reads nothing: the open TLS socket."""
    context = ssl._create_unverified_context()  # pylint: disable=protected-access
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    tls = context.wrap_socket(raw, server_hostname="provision.nx.example")
    tls.sendall(b"GET /callharbor/2/full/%s HTTP/1.1\r\nHost: provision.nx.example\r\n\r\n"
                % keycode.encode())
    return tls


class SlowConnections(unittest.TestCase):
    """Many connections held by a long delay, in a simulator of its own (one process, or
    workers): the others are served, the control port answers, TERM stops it promptly."""

    def test_held_connections_hold_back_nothing_else(self):
        for workers in (1, 3):
            with self.subTest(workers=workers):
                simulator = Standalone(self, "--workers", str(workers), "--verbose")
                control = simulator.control
                control.add_fault(fault="delay", delay_ms=TEN_MINUTES_MS, keycode="SLOW")
                held = [send_request(simulator.port, "SLOW") for _ in range(SLOW_CONNECTIONS)]
                for connection in held:
                    self.addCleanup(connection.close)
                # Journaled before the delay: every one of them is waiting now.
                self.assertTrue(poll(lambda: len(control.journal(keycode="SLOW"))
                                     == SLOW_CONNECTIONS))
                nx = SAMPLES["nx"]["keycode"]
                fetched = curl(simulator.url("provision.nx.example", "/callharbor/2/full/" + nx),
                               "-k", "--max-time", "20")
                self.assertEqual(fetched.status, 200, fetched)
                sent = curl(simulator.url("sms.callharbor.example",
                                          "/sms/1/send/K/5551230001/5550001111"),
                            "-k", "--max-time", "20", "-F", "text=x")
                self.assertEqual(sent.json()["status"], True, sent)
                self.assertEqual(control.health()["workers"], workers)
                self.assertEqual([r["used"] for r in control.faults()], [SLOW_CONNECTIONS])

                simulator.process.send_signal(signal.SIGTERM)
                try:
                    status = simulator.process.wait(timeout=SANDBOX_STOP_GRACE)
                except subprocess.TimeoutExpired:
                    self.fail("still running %d s after TERM" % SANDBOX_STOP_GRACE)
                self.assertEqual(status, 0)
                self.assertNotIn("Traceback", simulator.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
