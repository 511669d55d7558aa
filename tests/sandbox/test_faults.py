"""Scripted faults: what each kind does to a client, and which requests a rule applies to."""

import json
import time
import unittest

from sandboxtest import (CURL_GOT_NOTHING, CURL_PARTIAL, CURL_RECV_ERROR, CURL_TIMEOUT,
                         NX_SMS_URL, SAMPLES, SimTestCase, callharbor_sms_url, curl,
                         nx_sms_options, provisioning_url)

CH = SAMPLES["callharbor"]
NX = SAMPLES["nx"]
CH_DOCUMENT = (json.dumps(CH["document"], indent=2) + "\n").encode()
DEFAULT_TRAILING = b" \t\r\n \n"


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
