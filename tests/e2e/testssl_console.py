"""The console program's TLS port as testssl.sh (Debian's package) judges it: TLS 1.3 offered
beside 1.2, nothing older, no obsolete CBC cipher, and no finding above INFO in the protocol,
cipher and vulnerability checks. The certificate is a throwaway one, so its checks are left out."""

import json
import os
import subprocess
import tempfile
import unittest

import test_console
from test_console import ConsoleProgram, free_port, start_command
from test_console_webrtc import make_certificate

TESTSSL = "/usr/bin/testssl"


@unittest.skipUnless(os.path.exists(TESTSSL), "testssl.sh is not installed")
class TestSSL(unittest.TestCase):
    def test_tls_port_passes_testssl(self):
        port = free_port()
        with tempfile.TemporaryDirectory() as folder:
            make_certificate(folder)
            with ConsoleProgram(cwd=folder) as program:
                program.send('{"message":"ssl","params":{"ssl":{"enabled":true,'
                             '"certfile":"kez.pem","keyfile":"kez.pem","rootcertfile":"kez.pem",'
                             '"port":%d}}}' % port)
                program.send(start_command(port))
                program.wait_for(r'^\{"event": "startup"\}$')
                report = os.path.join(folder, "testssl.json")
                run = subprocess.run(
                    [TESTSSL, "--quiet", "--color", "0", "--warnings", "off", "-p", "-s", "-U",
                     "--jsonfile", report, "127.0.0.1:%d" % port],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
                self.assertTrue(os.path.exists(report), run.stdout.decode(errors="replace"))
                with open(report) as f:
                    findings = {item["id"]: item for item in json.load(f)}
        # Notices about the scanning machine's own openssl say nothing of the server.
        about_scanner = {"engine_problem"}
        flagged = [(i, f["severity"], f["finding"]) for i, f in findings.items()
                   if f["severity"] not in ("OK", "INFO") and i not in about_scanner]
        self.assertEqual(flagged, [])
        self.assertIn("offered", findings["TLS1_3"]["finding"])
        self.assertIn("offered", findings["TLS1_2"]["finding"])
        for old in ("SSLv2", "SSLv3", "TLS1", "TLS1_1"):
            self.assertEqual(findings[old]["finding"], "not offered", old)
        self.assertEqual(findings["cipherlist_AVERAGE"]["finding"], "not offered")
        self.assertIn("not vulnerable", findings["LUCKY13"]["finding"])


if __name__ == "__main__":
    test_console.main()
