# SPDX-License-Identifier: GPL-2.0-only
"""The sandbox's names, certificates and simulator, as a client inside it sees them."""

import datetime
import json
import os
import socket
import ssl
import subprocess
import time
import unittest

from sandboxtest import (CURL_CERT, CURL_RESOLVE, NX_SMS_URL, PROVIDER_NAMES, PROVIDERS, SAMPLES,
                         SimTestCase, callharbor_sms_url, curl, nx_sms_options, provisioning_url,
                         simctl)


def addresses(name):
    return {info[4][0] for info in socket.getaddrinfo(name, 443)}


class NameResolution(SimTestCase):
    def test_provider_names_resolve_to_loopback_only(self):
        for name in PROVIDER_NAMES:
            with self.subTest(name=name):
                self.assertEqual(addresses(name), {"127.0.0.1"})

    def test_system_loopback_names_are_kept(self):
        self.assertTrue(addresses("localhost") <= {"127.0.0.1", "::1"})

    def test_a_name_left_out_at_run_time_stops_resolving_until_put_back(self):
        self.sim.set_unresolved(["sms.nx.example"])
        with self.assertRaises(socket.gaierror):
            socket.getaddrinfo("sms.nx.example", 443)
        self.assertEqual(curl(NX_SMS_URL, *nx_sms_options()).rc, CURL_RESOLVE)
        for name in PROVIDER_NAMES[:3]:
            self.assertEqual(addresses(name), {"127.0.0.1"}, name)
        self.sim.reset()
        self.assertEqual(addresses("sms.nx.example"), {"127.0.0.1"})

    def test_unknown_names_are_refused(self):
        with self.assertRaises(simctl.SimError) as caught:
            self.sim.set_unresolved(["sms.elsewhere.example"])
        self.assertEqual(caught.exception.status, 400)


class DefaultVerification(SimTestCase):
    def test_default_bundle_holds_only_the_sandbox_ca(self):
        with open(os.environ["VANTORA_SANDBOX_CA_BUNDLE"], "rb") as bundle, \
                open(os.environ["VANTORA_SANDBOX_CA"], "rb") as ca:
            self.assertEqual(bundle.read(), ca.read())

    def test_variables_that_route_around_the_sandbox_are_removed(self):
        for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "CURL_CA_BUNDLE",
                     "SSL_CERT_FILE", "SSL_CERT_DIR", "REQUESTS_CA_BUNDLE"):
            self.assertNotIn(name, os.environ)

    def test_every_provider_name_passes_verification(self):
        for name in PROVIDER_NAMES:
            with self.subTest(name=name):
                answer = curl("https://%s/" % name)
                self.assertEqual(answer.rc, 0, answer)
                self.assertEqual(answer.status, 404)

    def test_certificate_is_ecdsa_p256_for_the_four_names(self):
        chain = subprocess.run(
            ["openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", PROVIDER_NAMES[1],
             "-verify_return_error", "-CAfile", os.environ["VANTORA_SANDBOX_CA"]],
            input=b"", capture_output=True, timeout=30, check=True).stdout
        text = subprocess.run(["openssl", "x509", "-noout", "-text"], input=chain,
                              capture_output=True, check=True).stdout.decode()
        self.assertIn("id-ecPublicKey", text)
        self.assertIn("prime256v1", text)
        for name in PROVIDER_NAMES:
            self.assertIn("DNS:" + name, text)

    def test_stored_sample_documents_are_served(self):
        for provider in PROVIDERS:
            with self.subTest(provider=provider):
                sample = SAMPLES[provider]
                answer = curl(provisioning_url(provider, sample["keycode"]))
                self.assertEqual((answer.rc, answer.status), (0, 200), answer)
                self.assertEqual(answer.json(), sample["document"])

    def test_untrusted_certificate_is_refused_only_for_its_host(self):
        nx = SAMPLES["nx"]
        self.sim.set_untrusted(["provision.nx.example"])
        answer = curl(provisioning_url("nx", nx["keycode"]))
        self.assertEqual(answer.rc, CURL_CERT, answer)
        ch = SAMPLES["callharbor"]
        self.assertEqual(curl(provisioning_url("callharbor", ch["keycode"])).rc, 0)
        # Recorded once the server sees the client give up, which may be after curl has ended.
        events = self.sim.wait_events(1, kind="tls_error")
        self.assertEqual([(e["sni"], e["untrusted_certificate"]) for e in events],
                         [("provision.nx.example", True)])
        self.assertEqual(self.sim.journal(host="provision.nx.example"), [])
        self.sim.set_untrusted([])
        self.assertEqual(curl(provisioning_url("nx", nx["keycode"])).rc, 0)


class Provisioning(SimTestCase):
    def test_host_picks_the_provider(self):
        keycode = "SHAREDKEYCODE0123456789"
        self.sim.put_document("callharbor", keycode, {"query_status": "SUCCESS", "who": "ch"})
        self.sim.put_document("nx", keycode, {"query_status": "SUCCESS", "who": "nx"})
        for provider, who in (("callharbor", "ch"), ("nx", "nx")):
            answer = curl(provisioning_url(provider, keycode))
            self.assertEqual(answer.json()["who"], who)
        self.sim.delete_document("nx", keycode)
        self.assertEqual(curl(provisioning_url("nx", keycode)).status, 404)

    def test_unknown_keycode_gets_an_html_404(self):
        answer = curl(provisioning_url("callharbor", "NOSUCHKEYCODE000000000"))
        self.assertEqual((answer.rc, answer.status), (0, 404))
        self.assertTrue(answer.body.lstrip().startswith(b"<!DOCTYPE html>"), answer)

    def test_documents_are_served_verbatim(self):
        for raw in (b"  {not json at all\n", b"", b'{"query_status": "SUCCESS"}  \r\n\t'):
            with self.subTest(raw=raw):
                self.sim.put_document("nx", "VERBATIMKEYCODE00000000", raw)
                answer = curl(provisioning_url("nx", "VERBATIMKEYCODE00000000"))
                self.assertEqual((answer.status, answer.body), (200, raw))

    def test_reset_returns_to_the_start_up_state(self):
        self.sim.put_document("nx", "EXTRAKEYCODE00000000000", "{}")
        self.sim.delete_document("callharbor", SAMPLES["callharbor"]["keycode"])
        self.sim.add_fault(fault="refuse")
        self.sim.set_untrusted(["sms.nx.example"])
        curl(provisioning_url("nx", "x"))
        self.sim.reset()
        self.assertEqual(sorted((d["provider"], d["keycode"]) for d in self.sim.documents()),
                         sorted((p, SAMPLES[p]["keycode"]) for p in PROVIDERS))
        self.assertEqual(self.sim.faults(), [])
        self.assertEqual(self.sim.untrusted(), [])
        self.assertEqual(self.sim.journal(), [])


class Journal(SimTestCase):
    def test_a_fetch_is_journaled_with_its_details(self):
        keycode = SAMPLES["callharbor"]["keycode"]
        before = time.time()
        curl(provisioning_url("callharbor", keycode) + "?probe=1", "-H", "X-Probe: yes")
        (entry,) = self.sim.journal()
        self.assertEqual(
            {k: entry[k] for k in ("host", "sni", "provider", "service", "method", "path",
                                   "raw_path", "query", "keycode", "status", "outcome", "fault")},
            {"host": "provision.callharbor.example", "sni": "provision.callharbor.example",
             "provider": "callharbor", "service": "provisioning", "method": "GET",
             "path": "/callharbor/2/full/" + keycode,
             "raw_path": "/callharbor/2/full/%s?probe=1" % keycode, "query": "probe=1",
             "keycode": keycode, "status": 200, "outcome": "answered", "fault": None})
        self.assertEqual(entry["headers"]["X-Probe"], "yes")
        self.assertTrue(entry["headers"]["User-Agent"].startswith("curl/"))
        self.assertGreaterEqual(entry["time"], round(before, 3) - 0.001)
        iso = datetime.datetime.fromisoformat(entry["time_iso"])
        self.assertAlmostEqual(iso.timestamp(), entry["time"], delta=0.0011)

    def test_journal_file_holds_the_same_entries(self):
        curl(provisioning_url("nx", "A" * 20))
        curl(provisioning_url("nx", "B" * 20))
        with open(os.environ["VANTORA_SIM_JOURNAL"], encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual(lines, self.sim.journal())
        self.assertEqual([e["keycode"] for e in lines], ["A" * 20, "B" * 20])

    def test_since_and_clear(self):
        curl(provisioning_url("nx", "FIRSTKEYCODE000000000"))
        (first,) = self.sim.journal()
        curl(provisioning_url("nx", "SECONDKEYCODE00000000"))
        self.assertEqual([e["keycode"] for e in self.sim.journal(since=first["seq"])],
                         ["SECONDKEYCODE00000000"])
        self.sim.clear_journal()
        self.assertEqual(self.sim.journal(), [])
        with open(os.environ["VANTORA_SIM_JOURNAL"], encoding="utf-8") as f:
            self.assertEqual(f.read(), "")


class Sms(SimTestCase):
    def test_callharbor_request_is_decoded_and_accepted(self):
        keycode = SAMPLES["callharbor"]["keycode"]
        answer = curl(callharbor_sms_url(keycode, "15551230001", "%2B44%2020%2F7946"),
                      "-F", "text=Hello there\nsecond line")
        self.assertEqual(answer.json(), {"status": True, "message": "Message sent"})
        (entry,) = self.sim.journal()
        self.assertEqual(
            {k: entry[k] for k in ("service", "method", "keycode", "from", "to", "form",
                                   "raw_path")},
            {"service": "sms", "method": "POST", "keycode": keycode, "from": "15551230001",
             "to": "+44 20/7946", "form": {"text": "Hello there\nsecond line"},
             "raw_path": "/sms/1/send/%s/15551230001/%%2B44%%2020%%2F7946" % keycode})

    def test_forms_of_every_shape_are_read(self):
        url = callharbor_sms_url(SAMPLES["callharbor"]["keycode"], "15551230001", "5550001111")

        def multipart(*parts, boundary="b0und", line_end=b"\r\n", preamble=b""):
            body = preamble
            for head, value in parts:
                body += b"--" + boundary.encode() + line_end + head + line_end * 2 + value + line_end
            return body + b"--" + boundary.encode() + b"--" + line_end

        plain = b'Content-Disposition: form-data; name="text"'
        # content type, body, fields as journaled
        cases = (
            ("multipart/form-data; boundary=b0und", multipart((plain, b"one\r\ntwo")),
             [("text", "one\r\ntwo")]),
            ('multipart/form-data; boundary="b0und"', multipart(
                (plain, b"lf"), (b'Content-Disposition: form-data; name="to"', b""),
                line_end=b"\n", preamble=b"ignored\n"), [("text", "lf"), ("to", "")]),
            ("multipart/form-data; boundary=b0und", multipart(
                (b'Content-Disposition: form-data; name="text"\r\n'
                 b"Content-Transfer-Encoding: base64", b"aGVsbG8="),
                (b'Content-Disposition: form-data; name="file"; filename="a.txt"\r\n'
                 b"Content-Type: text/plain", b"content")), [("text", "hello"), ("file", "content")]),
            ("multipart/form-data; boundary=b0und", multipart(
                (b"Content-Disposition: form-data; name*=utf-8''t%C3%A9xt", b"caf\xc3\xa9"),
                (b'Content-Disposition: form-data; name="n\xc3\xa4me"', b"raw")),
             [("t\u00e9xt", "caf\u00e9"), ("n\u00e4me", "raw")]),
            ("application/x-www-form-urlencoded", b"text=a+b%21&empty=&text2",
             [("text", "a b!"), ("empty", ""), ("text2", "")]),
        )
        for content_type, body, fields in cases:
            for chunked in (False, True):
                with self.subTest(content_type=content_type, fields=fields, chunked=chunked):
                    self.sim.clear_journal()
                    options = ["-H", "Content-Type: " + content_type, "--data-binary", "@-"]
                    if chunked:
                        options += ["-H", "Transfer-Encoding: chunked"]
                    run = subprocess.run(["curl", "-sS", *options, url], input=body,
                                         capture_output=True, timeout=30, check=False)
                    self.assertEqual(json.loads(run.stdout)["status"],
                                     bool(dict(fields).get("text")), run)
                    (entry,) = self.sim.journal()
                    self.assertEqual(entry["headers"].get("Transfer-Encoding"),
                                     "chunked" if chunked else None)
                    self.assertEqual(entry["form_names"], [name for name, _ in fields])
                    self.assertEqual(entry["form"], dict(fields))
                    self.assertEqual(entry["body_size"], len(body))

    def test_a_chunked_body_that_does_not_parse_gets_no_answer(self):
        host = "sms.callharbor.example"
        context = ssl.create_default_context()
        with socket.create_connection((host, 443), timeout=30) as raw, \
                context.wrap_socket(raw, server_hostname=host) as tls:
            tls.sendall(b"POST /sms/1/send/K/1/2 HTTP/1.1\r\nHost: %s\r\n"
                        b"Transfer-Encoding: chunked\r\n\r\nnot hex\r\n" % host.encode())
            self.assertEqual(tls.recv(65536), b"")
        self.assertEqual(self.sim.journal(), [])

    def test_callharbor_path_with_extra_segment_is_not_found(self):
        answer = curl(callharbor_sms_url("KEY", "15551230001", "44/20"), "-F", "text=x")
        self.assertEqual(answer.status, 404)

    def test_nx_checks_the_accounts_credentials(self):
        nx = SAMPLES["nx"]["document"]
        wrong = json.loads(json.dumps(nx))
        wrong["sms_info"]["sms_api_password"] = "not-the-password"
        cases = (("right credentials", nx, {"status": "success", "message": "Message sent"}),
                 ("wrong password", wrong,
                  {"status": "failure", "message": "Invalid credentials"}))
        for what, account, expected in cases:
            with self.subTest(what):
                self.assertEqual(curl(NX_SMS_URL, *nx_sms_options(account=account)).json(),
                                 expected)
        entries = self.sim.journal()
        self.assertEqual([e["auth_password"] for e in entries],
                         [nx["sms_info"]["sms_api_password"], "not-the-password"])
        self.assertEqual(entries[0]["form_names"], ["text", "from", "to", "messageType"])
        self.assertEqual((entries[0]["from"], entries[0]["to"], entries[0]["keycode"]),
                         ("15559870001", "5550001111", SAMPLES["nx"]["keycode"]))

    def test_nx_without_configured_credentials_accepts_any(self):
        self.sim.delete_document("nx", SAMPLES["nx"]["keycode"])
        anyone = {"sms_info": {"sms_api_user": "someone", "sms_api_password": "anything"}}
        answer = curl(NX_SMS_URL, *nx_sms_options(account=anyone))
        self.assertEqual(answer.json()["status"], "success")


class Control(SimTestCase):
    def test_malformed_rules_are_refused(self):
        for rule in ({"fault": "bogus"}, {"fault": "refuse", "keycod": "X"},
                     {"fault": "delay"}, {"fault": "refuse", "first": -1},
                     {"fault": "refuse", "host": "sms.elsewhere.example"},
                     {"fault": "status", "status": 42}, {"fault": "status"},
                     {"keycode": "X"}):
            with self.subTest(rule=rule):
                with self.assertRaises(simctl.SimError) as caught:
                    self.sim.add_fault(rule)
                self.assertEqual(caught.exception.status, 400)
        self.assertEqual(self.sim.faults(), [])

    def test_command_line_client(self):
        simctl_cli = os.path.join(os.environ["VANTORA_TOOLS"], "simctl")
        subprocess.run([simctl_cli, "doc-put", "nx", "CLIKEYCODE0000000000", "-"],
                       input=b'{"query_status": "SUCCESS"}', check=True, capture_output=True)
        subprocess.run([simctl_cli, "fault", "fault=status", "status=503", "keycode=OTHER"],
                       check=True, capture_output=True)
        self.assertEqual(curl(provisioning_url("nx", "CLIKEYCODE0000000000")).json(),
                         {"query_status": "SUCCESS"})
        self.assertEqual(curl(provisioning_url("nx", "OTHER")).status, 503)
        lines = subprocess.run([simctl_cli, "journal", "keycode=OTHER"], check=True,
                               capture_output=True).stdout.splitlines()
        self.assertEqual([json.loads(line)["status"] for line in lines], [503])

        subprocess.run([simctl_cli, "fault", "fault=large", "size=100", "chunked=true",
                        "keycode=LARGE"], check=True, capture_output=True)
        self.assertEqual(len(curl(provisioning_url("nx", "LARGE")).body), 100)
        (rule,) = [r for r in self.sim.faults() if r["fault"] == "large"]
        self.assertIs(rule["chunked"], True)
        waited = subprocess.run([simctl_cli, "wait", "3", "kind=tls_handshake", "--events"],
                                check=False, capture_output=True)
        self.assertEqual(waited.returncode, 0, waited)
        self.assertEqual(len(waited.stdout.splitlines()), 3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
