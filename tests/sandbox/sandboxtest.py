# SPDX-License-Identifier: GPL-2.0-only
"""What the tests that run inside tools/sandbox share: the simulator client, samples, curl."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

if "VANTORA_SIM_CONTROL" not in os.environ:
    sys.exit("run this test inside tools/sandbox")

sys.path.insert(0, os.environ["VANTORA_TOOLS"])
import simctl  # noqa: E402

PROVIDER_NAMES = ("provision.callharbor.example", "provision.nx.example",
                  "sms.callharbor.example", "sms.nx.example")
PROVIDERS = ("callharbor", "nx")
SAMPLES = {provider: simctl.sample(provider) for provider in PROVIDERS}
SIMULATOR = os.path.join(os.environ["VANTORA_TOOLS"], "provider-sim")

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


def poll(condition, timeout=20.0, interval=0.02):
    """Whether condition() became true within the time-out (checked every interval)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)
    return True


class Standalone:
    """A simulator of its own in this sandbox, beside the sandbox's: on 127.0.0.1:PORT, with a
    self-signed certificate for the provider names (clients do not verify it) and its standard
    error in a file. Stopped (KILL) when the test ends, if it still runs."""

    def __init__(self, test, *options, port=8443):
        folder = tempfile.mkdtemp(prefix="simulator.")
        test.addCleanup(shutil.rmtree, folder, True)
        key, cert = (os.path.join(folder, name) for name in ("key.pem", "cert.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost", "-days",
                        "1", "-addext", "subjectAltName=" + ",".join("DNS:" + name for name in
                                                                     PROVIDER_NAMES),
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        ready = os.path.join(folder, "ready")
        self.stderr_file = os.path.join(folder, "stderr")
        self.port = port
        with open(self.stderr_file, "wb") as stderr:
            self.process = subprocess.Popen(  # pylint: disable=consider-using-with
                [sys.executable, SIMULATOR, "--listen", "127.0.0.1:%d" % port, "--cert", cert,
                 "--key", key, "--ready-file", ready, *options], stderr=stderr)
        test.addCleanup(self.process.wait)
        test.addCleanup(self.process.kill)
        started = poll(lambda: os.path.exists(ready) or self.process.poll() is not None)
        test.assertTrue(started and self.process.poll() is None,
                        "the simulator did not start: %s" % self.stderr())
        with open(ready, encoding="utf-8") as f:
            self.control = simctl.Sim(f.read().strip())

    @property
    def pid(self):
        return self.process.pid

    def url(self, host, path):
        return "https://%s:%d%s" % (host, self.port, path)

    def stderr(self):
        with open(self.stderr_file, encoding="utf-8", errors="replace") as f:
            return f.read()

    def status(self, member):
        """A number from /proc/PID/status (e.g. "Threads", "VmHWM" in kB)."""
        with open("/proc/%d/status" % self.pid, encoding="utf-8") as f:
            for line in f:
                name, _, value = line.partition(":")
                if name == member:
                    return int(value.split()[0])
        raise KeyError(member)


class SimTestCase(unittest.TestCase):
    """Every test starts from the simulator's start-up state."""

    sim = simctl.Sim()

    def setUp(self):
        self.sim.reset()
