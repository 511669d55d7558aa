"""What the tests that run inside tools/sandbox share: the simulator client, samples, curl."""

import json
import os
import subprocess
import sys
import unittest

if "VANTORA_SIM_CONTROL" not in os.environ:
    sys.exit("run this test inside tools/sandbox")

sys.path.insert(0, os.environ["VANTORA_TOOLS"])
import simctl  # noqa: E402

PROVIDER_NAMES = ("provision.callharbor.example", "provision.nx.example",
                  "sms.callharbor.example", "sms.nx.example")
PROVIDERS = ("callharbor", "nx")
SAMPLES = {provider: simctl.sample(provider) for provider in PROVIDERS}

# curl's exit codes for the failures the simulator provokes.
CURL_RESOLVE = 6
CURL_TIMEOUT = 28
CURL_GOT_NOTHING = 52
CURL_RECV_ERROR = 56
CURL_PARTIAL = 18
CURL_CERT = 60


class Answer:
    def __init__(self, run):
        self.rc = run.returncode
        self.stderr = run.stderr.decode("utf-8", "replace")
        out = run.stdout
        body, _, code = out.rpartition(b"\n")
        self.body = body
        self.status = int(code) if code.isdigit() else None

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Answer(rc=%d, status=%s, body=%r, stderr=%r)" % (
            self.rc, self.status, self.body[:200], self.stderr)


def curl(url, *options, timeout=30):
    """A plain curl transfer (default certificate verification); body and status captured."""
    run = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{http_code}", *options, url],
                         capture_output=True, timeout=timeout, check=False)
    return Answer(run)


def provisioning_url(provider, keycode):
    return "https://provision.%s.example/callharbor/2/full/%s" % (provider, keycode)


def callharbor_sms_url(keycode, sender, to):
    return "https://sms.callharbor.example/sms/1/send/%s/%s/%s" % (keycode, sender, to)


NX_SMS_URL = "https://sms.nx.example/sms/out/"


def nx_sms_options(text="hello", sender="15559870001", to="5550001111", account=None):
    info = (account or SAMPLES["nx"]["document"])["sms_info"]
    return ["-u", "%s:%s" % (info["sms_api_user"], info["sms_api_password"]),
            "-F", "text=" + text, "-F", "from=" + sender, "-F", "to=" + to,
            "-F", "messageType=SMS"]


class SimTestCase(unittest.TestCase):
    """Every test starts from the simulator's start-up state."""

    sim = simctl.Sim()

    def setUp(self):
        self.sim.reset()
