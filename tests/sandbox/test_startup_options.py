# SPDX-License-Identifier: GPL-2.0-only
"""Start-up options: run with VANTORA_SANDBOX_UNRESOLVED and VANTORA_SANDBOX_UNTRUSTED set."""

import os
import socket
import unittest

from sandboxtest import (CURL_CERT, CURL_RESOLVE, NX_SMS_URL, PROVIDER_NAMES, SAMPLES,
                         SimTestCase, callharbor_sms_url, curl, nx_sms_options, provisioning_url)

UNRESOLVED = os.environ.get("VANTORA_SANDBOX_UNRESOLVED")
UNTRUSTED = os.environ.get("VANTORA_SANDBOX_UNTRUSTED")


@unittest.skipUnless(UNRESOLVED == "provision.nx.example"
                     and UNTRUSTED == "sms.callharbor.example",
                     "needs VANTORA_SANDBOX_UNRESOLVED=provision.nx.example and "
                     "VANTORA_SANDBOX_UNTRUSTED=sms.callharbor.example")
class StartupOptions(SimTestCase):
    def test_only_the_unresolved_name_is_missing(self):
        for name in PROVIDER_NAMES:
            with self.subTest(name=name):
                if name == UNRESOLVED:
                    with self.assertRaises(socket.gaierror):
                        socket.getaddrinfo(name, 443)
                else:
                    self.assertEqual({i[4][0] for i in socket.getaddrinfo(name, 443)},
                                     {"127.0.0.1"})
        self.assertEqual(curl(provisioning_url("nx", SAMPLES["nx"]["keycode"])).rc, CURL_RESOLVE)

    def test_only_the_untrusted_host_fails_verification(self):
        sms = callharbor_sms_url(SAMPLES["callharbor"]["keycode"], "15551230001", "5550001111")
        self.assertEqual(curl(sms, "-F", "text=x").rc, CURL_CERT)
        self.assertEqual(curl(NX_SMS_URL, *nx_sms_options()).rc, 0)
        self.assertEqual(curl(provisioning_url("callharbor", SAMPLES["callharbor"]["keycode"])).rc,
                         0)

    def test_reset_keeps_the_start_up_options(self):
        self.sim.set_untrusted([])
        self.sim.set_unresolved([])
        self.sim.reset()
        self.assertEqual(self.sim.untrusted(), [UNTRUSTED])
        self.assertEqual(self.sim.unresolved(), [UNRESOLVED])
        with self.assertRaises(socket.gaierror):
            socket.getaddrinfo(UNRESOLVED, 443)


if __name__ == "__main__":
    unittest.main(verbosity=2)
