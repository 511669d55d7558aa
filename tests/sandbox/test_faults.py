# SPDX-License-Identifier: GPL-2.0-only
"""Scripted faults: what each kind does to a client, and which requests a rule applies to."""

import http.client
import json
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

from sandboxtest import (CURL_GOT_NOTHING, CURL_PARTIAL, CURL_RECV_ERROR, CURL_TIMEOUT,
                         NX_SMS_URL, SAMPLES, SimTestCase, Standalone, callharbor_sms_url, curl,
                         nx_sms_options, poll, provisioning_url, simctl)

CH = SAMPLES["callharbor"]
NX = SAMPLES["nx"]
CH_DOCUMENT = (json.dumps(CH["document"], indent=2) + "\n").encode()
DEFAULT_TRAILING = b" \t\r\n \n"
GIB = 1 << 30
MIB = 1 << 20
JOURNALED_ANSWER = 65536
# How a large body begins, by service.
LEADS = {
    "provisioning": b'{"query_status": "SUCCESS", "padding": "',
    "callharbor sms": b'{"status": true, "message": "Message sent", "padding": "',
    "nx sms": b'{"status": "success", "message": "Message sent", "padding": "',
}


def fetch_sample(*options):
    return curl(provisioning_url("callharbor", CH["keycode"]), *options)


class FaultKinds(SimTestCase):
    def test_each_kind_as_the_client_sees_it(self):
        # rule, expected curl exit codes, HTTP status, body (None: not checked), journal outcome
        cases = (
            ({"fault": "refuse"}, {CURL_GOT_NOTHING}, 0, b"", "refused"),
            ({"fault": "status", "status": 500, "body": "<html>broken</html>"},
             {0}, 500, b"<html>broken</html>", "answered"),
            ({"fault": "status", "status": 503, "json": {"status": False}},
             {0}, 503, b'{"status": false}', "answered"),
            ({"fault": "status", "status": 200, "body": ""}, {0}, 200, b"", "answered"),
            ({"fault": "trailing"}, {0}, 200, CH_DOCUMENT + DEFAULT_TRAILING, "answered"),
            ({"fault": "trailing", "trailing": "\n\n  "}, {0}, 200, CH_DOCUMENT + b"\n\n  ",
             "answered"),
            ({"fault": "delay", "delay_ms": 20}, {0}, 200, CH_DOCUMENT, "answered"),
            ({"fault": "delay", "delay_ms": 20, "status": 502}, {0}, 502, CH_DOCUMENT,
             "answered"),
            ({"fault": "none"}, {0}, 200, CH_DOCUMENT, "answered"),
            ({"fault": "reset"}, {CURL_RECV_ERROR, CURL_PARTIAL}, 200, None, "reset"),
        )
        for rule, codes, status, body, outcome in cases:
            with self.subTest(rule=rule):
                self.sim.reset()
                self.sim.add_fault(rule)
                answer = fetch_sample()
                self.assertIn(answer.rc, codes, answer)
                self.assertEqual(answer.status, status, answer)
                if body is not None:
                    self.assertEqual(answer.body, body)
                (entry,) = self.sim.journal()
                self.assertEqual((entry["fault"], entry["outcome"]), (rule["fault"], outcome))

    def test_reset_sends_part_of_the_body_first(self):
        self.sim.add_fault(fault="reset", bytes=10)
        answer = fetch_sample()
        self.assertIn(answer.rc, (CURL_RECV_ERROR, CURL_PARTIAL), answer)
        self.assertTrue(CH_DOCUMENT.startswith(answer.body), answer)
        self.assertLessEqual(len(answer.body), 10)

    def test_delay_holds_the_answer_back(self):
        self.sim.add_fault(fault="delay", delay_ms=300)
        started = time.monotonic()
        answer = fetch_sample()
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertEqual(answer.body, CH_DOCUMENT)
        self.assertEqual(self.sim.journal()[0]["delay_ms"], 300)

    def test_delay_longer_than_the_clients_limit_times_it_out(self):
        self.sim.add_fault(fault="delay", delay_ms=5000)
        self.assertEqual(fetch_sample("--max-time", "0.5").rc, CURL_TIMEOUT)

    def test_delay_combines_with_other_kinds(self):
        self.sim.add_fault(fault="refuse", delay_ms=200)
        started = time.monotonic()
        self.assertEqual(fetch_sample().rc, CURL_GOT_NOTHING)
        self.assertGreaterEqual(time.monotonic() - started, 0.2)


def with_headers(send):
    """send(*curl options) run with the answer's header block captured: (answer, head text)."""
    with tempfile.NamedTemporaryFile() as headers:
        answer = send("-D", headers.name)
        return answer, headers.read().decode("latin-1").lower()


class LargeAnswers(SimTestCase):
    requests = {
        "provisioning": fetch_sample,
        "callharbor sms": lambda *options: curl(
            callharbor_sms_url(CH["keycode"], "15551230001", "5550001111"), "-F", "text=x",
            *options),
        "nx sms": lambda *options: curl(NX_SMS_URL, *nx_sms_options(), *options),
    }

    def test_the_body_reads_like_a_document_of_the_service(self):
        # service, size, chunked
        cases = (("provisioning", 300000, False), ("provisioning", 300000, True),
                 ("callharbor sms", 70000, True), ("nx sms", 1000, False),
                 ("provisioning", 10, False), ("provisioning", 0, True))
        for service, size, chunked in cases:
            with self.subTest(service=service, size=size, chunked=chunked):
                self.sim.reset()
                self.sim.add_large_fault(size, chunked=chunked)
                answer, head = with_headers(self.requests[service])
                self.assertEqual((answer.rc, answer.status, len(answer.body)), (0, 200, size),
                                 answer)
                if chunked:
                    self.assertIn("transfer-encoding: chunked\r\n", head)
                    self.assertNotIn("content-length", head)
                else:
                    self.assertIn("content-length: %d\r\n" % size, head)
                    self.assertNotIn("transfer-encoding", head)
                self.assertIn("content-type: application/json\r\n", head)
                lead = LEADS[service]
                self.assertEqual(answer.body[:len(lead)], lead[:size])
                if size >= len(lead) + 2:
                    document = json.loads(answer.body)
                    self.assertEqual(len(document["padding"]), size - len(lead) - 2)
                    self.assertEqual(document, dict(json.loads(lead + b'"}'),
                                                    padding=document["padding"]))
                (entry,) = self.sim.journal()
                self.assertEqual((entry["fault"], entry["outcome"], entry["status"],
                                  entry["answer_size"]), ("large", "answered", 200, size))
                self.assertEqual(entry["answer"].encode(), answer.body[:JOURNALED_ANSWER])

    def test_options_of_every_kind_apply(self):
        self.sim.add_large_fault(5000, status=503, content_type="text/plain", delay_ms=200)
        started = time.monotonic()
        answer, head = with_headers(fetch_sample)
        self.assertGreaterEqual(time.monotonic() - started, 0.2)
        self.assertEqual((answer.status, len(answer.body)), (503, 5000))
        self.assertIn("content-type: text/plain\r\n", head)
        # HEAD: the head alone, so the connection's next answer follows it directly.
        connection = http.client.HTTPSConnection("provision.callharbor.example", timeout=30,
                                                 context=ssl.create_default_context())
        self.addCleanup(connection.close)
        path = "/callharbor/2/full/" + CH["keycode"]
        for method in ("HEAD", "GET"):
            connection.request(method, path)
            answer = connection.getresponse()
            self.assertEqual((answer.status, answer.getheader("Content-Length")), (503, "5000"))
            self.assertEqual(len(answer.read()), 0 if method == "HEAD" else 5000)

    def test_the_entry_is_journaled_before_the_first_byte(self):
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                self.sim.reset()
                self.sim.add_large_fault(GIB, chunked=chunked, keycode=CH["keycode"])
                context = ssl.create_default_context()
                connection = http.client.HTTPSConnection("provision.callharbor.example",
                                                         context=context, timeout=30)
                try:
                    connection.request("GET", "/callharbor/2/full/" + CH["keycode"])
                    answer = connection.getresponse()
                    (entry,) = self.sim.journal()
                    self.assertEqual((entry["answer_size"], len(entry["answer"])),
                                     (GIB, JOURNALED_ANSWER))
                    self.assertEqual(answer.read(MIB)[:JOURNALED_ANSWER],
                                     entry["answer"].encode())
                finally:
                    connection.close()  # hangs up, nearly all of the gigabyte unread
                # The simulator serves on.
                self.assertEqual(curl(provisioning_url("nx", NX["keycode"])).status, 200)

    def test_large_needs_a_size_and_makes_its_own_body(self):
        for rule in ({"fault": "large"}, {"fault": "large", "size": -1},
                     {"fault": "large", "size": "10"}, {"fault": "large", "size": 10, "body": "x"},
                     {"fault": "large", "size": 10, "json": {}},
                     {"fault": "large", "size": 10, "trailing": "\n"},
                     {"fault": "large", "size": 10, "chunked": "yes"},
                     {"fault": "status", "status": 500, "size": 10},
                     {"fault": "delay", "delay_ms": 1, "chunked": True}):
            with self.subTest(rule=rule):
                with self.assertRaises(simctl.SimError) as caught:
                    self.sim.add_fault(rule)
                self.assertEqual(caught.exception.status, 400)


class LargeAnswersAlone(unittest.TestCase):
    """Large answers from a simulator of its own, whose threads, memory and standard error
    the test can watch."""

    def setUp(self):
        self.simulator = Standalone(self, "--verbose")
        self.threads = self.simulator.status("Threads")  # nothing being served yet

    def url(self, keycode):
        return self.simulator.url("provision.nx.example", "/callharbor/2/full/" + keycode)

    def fetch(self, keycode, *options):
        return curl(self.url(keycode), "-k", *options)

    def hang_up_after_reading(self, chunked, reset):
        """Reads a megabyte of a large answer, then closes the connection (or resets it)."""
        context = ssl._create_unverified_context()  # pylint: disable=protected-access
        connection = http.client.HTTPSConnection("provision.nx.example", self.simulator.port,
                                                 context=context, timeout=30)
        connection.request("GET", "/callharbor/2/full/BIG")
        answer = connection.getresponse()
        self.assertEqual((answer.chunked, len(answer.read(MIB))), (chunked, MIB))
        if reset:
            connection.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
        connection.close()

    def test_clients_that_hang_up_leave_it_serving_quietly(self):
        control = self.simulator.control
        clients = (
            ("reads a megabyte, closes", False,
             lambda: self.hang_up_after_reading(False, reset=False)),
            ("reads a megabyte, closes", True,
             lambda: self.hang_up_after_reading(True, reset=False)),
            ("reads a megabyte, resets", True,
             lambda: self.hang_up_after_reading(True, reset=True)),
            ("refuses the size at once", False,
             lambda: self.fetch("BIG", "--max-filesize", str(MIB))),
            ("stops at its output's end", True,
             lambda: subprocess.run("curl -sSk '%s' | head -c %d >/dev/null" % (
                 self.url("BIG"), MIB), shell=True, check=False, timeout=60)),
        )
        for client, chunked, hang_up in clients:
            with self.subTest(client=client, chunked=chunked):
                control.set_faults([{"fault": "large", "size": GIB, "chunked": chunked,
                                     "keycode": "BIG"}])
                hang_up()
                # The connection's thread ends, and the next request is answered.
                self.assertTrue(poll(lambda: self.simulator.status("Threads") == self.threads),
                                "threads: %d" % self.simulator.status("Threads"))
                self.assertEqual(self.fetch("SMALL").status, 404)
        self.assertEqual(len(control.journal(keycode="BIG")), len(clients))
        self.assertIsNone(self.simulator.process.poll())
        log = self.simulator.stderr()
        self.assertNotIn("Traceback", log)
        self.assertEqual([line for line in log.splitlines()
                          if not line.startswith("provider-sim")], [])

    def test_the_body_is_never_held_whole(self):
        size = 256 * MIB
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                self.simulator.control.set_faults([{"fault": "large", "size": size,
                                                    "chunked": chunked}])
                run = subprocess.run(["curl", "-sSk", "-o", "/dev/null", "-w", "%{size_download}",
                                      self.url("ANY")], capture_output=True, timeout=120,
                                     check=False)
                self.assertEqual((run.returncode, run.stdout), (0, b"%d" % size), run.stderr)
        # Peak resident memory: well under one such body.
        self.assertLess(self.simulator.status("VmHWM") * 1024, size // 2)


class FailFirst(SimTestCase):
    def test_first_attempts_fail_then_the_normal_answer_comes(self):
        for fault, failed in (({"fault": "refuse"}, (CURL_GOT_NOTHING, 0)),
                              ({"fault": "status", "status": 503, "body": "busy"}, (0, 503))):
            with self.subTest(fault=fault["fault"]):
                self.sim.reset()
                rule = self.sim.add_fault(dict(fault, keycode=CH["keycode"], first=2))
                seen = [(a.rc, a.status) for a in (fetch_sample() for _ in range(3))]
                self.assertEqual(seen, [failed, failed, (0, 200)])
                self.assertEqual(self.sim.faults()[0]["used"], 2)
                self.assertEqual([e["rule"] for e in self.sim.journal()],
                                 [rule["id"], rule["id"], None])

    def test_an_exhausted_rule_gives_way_to_the_next_matching_one(self):
        self.sim.add_fault(fault="status", status=500, body="default")
        self.sim.add_fault(fault="refuse", keycode=CH["keycode"], first=1)
        self.assertEqual(fetch_sample().rc, CURL_GOT_NOTHING)
        self.assertEqual(fetch_sample().body, b"default")

    def test_curl_retries_through_the_failures(self):
        self.sim.add_fault(fault="refuse", first=2)
        answer = fetch_sample("--retry", "3", "--retry-all-errors", "--retry-delay", "0")
        self.assertEqual((answer.rc, answer.status), (0, 200), answer)
        self.assertEqual([e["outcome"] for e in self.sim.journal()],
                         ["refused", "refused", "answered"])


class Matching(SimTestCase):
    """Which requests a rule applies to (status 555 marks an applied rule)."""

    def requests(self):
        ch_sms = SAMPLES["callharbor"]["keycode"]
        return {
            "ch fetch": lambda: fetch_sample(),
            "nx fetch": lambda: curl(provisioning_url("nx", NX["keycode"])),
            "ch fetch other keycode": lambda: curl(provisioning_url("callharbor", "OTHERKEY")),
            "ch sms from 1+5551230001": lambda: curl(
                callharbor_sms_url(ch_sms, "15551230001", "5550001111"), "-F", "text=x"),
            "ch sms from 5551230002": lambda: curl(
                callharbor_sms_url(ch_sms, "5551230002", "5550001111"), "-F", "text=x"),
            "nx sms from 1+5559870001": lambda: curl(NX_SMS_URL, *nx_sms_options()),
            "nx sms from 1+5551230001": lambda: curl(
                NX_SMS_URL, *nx_sms_options(sender="15551230001")),
        }

    def test_rules_apply_to_their_requests_only(self):
        cases = (
            ({"keycode": CH["keycode"]}, {"ch fetch", "ch sms from 1+5551230001",
                                          "ch sms from 5551230002"}),
            ({"keycode": NX["keycode"]}, {"nx fetch", "nx sms from 1+5559870001",
                                          "nx sms from 1+5551230001"}),
            ({"from": "5551230001"}, {"ch sms from 1+5551230001", "nx sms from 1+5551230001"}),
            ({"from": "15559870001"}, {"nx sms from 1+5559870001"}),
            ({"to": "5550001111", "provider": "nx"}, {"nx sms from 1+5559870001",
                                                      "nx sms from 1+5551230001"}),
            ({"host": "provision.callharbor.example"}, {"ch fetch", "ch fetch other keycode"}),
            ({"service": "sms", "keycode": CH["keycode"]}, {"ch sms from 1+5551230001",
                                                            "ch sms from 5551230002"}),
            ({}, set(self.requests())),
        )
        for match, applied in cases:
            with self.subTest(match=match):
                self.sim.reset()
                self.sim.add_fault(dict(match, fault="status", status=555, body="fault"))
                hit = {name for name, send in self.requests().items() if send().status == 555}
                self.assertEqual(hit, applied)

    def test_the_narrowest_rule_wins_then_the_latest(self):
        self.sim.add_fault(fault="status", status=501, keycode=CH["keycode"], service="sms")
        self.sim.add_fault(fault="status", status=502, keycode=CH["keycode"])
        self.sim.add_fault(fault="status", status=503)
        self.sim.add_fault(fault="status", status=504)
        sms = callharbor_sms_url(CH["keycode"], "15551230001", "5550001111")
        self.assertEqual(curl(sms, "-F", "text=x").status, 501)
        self.assertEqual(fetch_sample().status, 502)
        self.assertEqual(curl(provisioning_url("nx", NX["keycode"])).status, 504)

    def test_faults_apply_to_sms_answers_too(self):
        self.sim.add_fault(fault="status", status=200, json={"status": "true"}, from_="5551230001")
        answer = curl(callharbor_sms_url(CH["keycode"], "15551230001", "5550001111"),
                      "-F", "text=x")
        self.assertEqual(answer.json(), {"status": "true"})


if __name__ == "__main__":
    unittest.main(verbosity=2)
