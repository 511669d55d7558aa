"""Connections as the simulator accounts for them: one TLS handshake event per connection,
resumed sessions, and the journal entries of each connection's requests."""

import subprocess
import unittest

from sandboxtest import CURL_CERT, SAMPLES, SimTestCase, curl, provisioning_url

NX_URL = provisioning_url("nx", SAMPLES["nx"]["keycode"])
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
        self.assertEqual(self.sim.handshakes(), [])
        (error,) = self.sim.events(kind="tls_error")
        self.assertTrue(error["untrusted_certificate"])
        # A client that does not verify completes the handshake with the untrusted certificate.
        self.assertEqual(curl(NX_URL, "-k").status, 200)
        (event,) = self.sim.handshakes()
        self.assertTrue(event["untrusted_certificate"])
        self.assertEqual(self.sim.journal()[0]["connection"], event["connection"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
