"""JWT bearer tokens with real peers: PyJWT and jwcrypto make tokens of all nine algorithms
with keys that openssl made; python3-websockets presents them on upgrades and curl on HTTP
requests to kezEchoServer -jwt-hs/-jwt-rs/-jwt-es. The stdlib hmac module makes the tokens no
library would (algorithm confusion, duplicate members)."""

import asyncio
import base64
import hashlib
import hmac
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import jwt
import websockets
from jwcrypto import jwk
from jwcrypto import jwt as jwcrypto_jwt

from kez_e2e import EchoServer, main

CURL = "/usr/bin/curl"
OPENSSL = "/usr/bin/openssl"
SECRET = "a shared secret of more than 32 bytes"


class Keys:
    """RSA 2048 and 1024 bits, and EC keys on P-256, P-384 and P-521, made by openssl."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kez-e2e-jwt.")
        self.rsa = self.make("rsa", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048")
        self.rsa_other = self.make("rsa-other", "-algorithm", "RSA",
                                   "-pkeyopt", "rsa_keygen_bits:2048")
        self.rsa_small = self.make("rsa-small", "-algorithm", "RSA",
                                   "-pkeyopt", "rsa_keygen_bits:1024")
        self.ec = {curve: self.make(curve, "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve)
                   for curve in ("P-256", "P-384", "P-521")}

    def make(self, name, *options):
        private = os.path.join(self.dir, name + ".key")
        public = os.path.join(self.dir, name + ".pub")
        subprocess.run([OPENSSL, "genpkey", *options, "-out", private], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([OPENSSL, "pkey", "-in", private, "-pubout", "-out", public], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return private, public

    @staticmethod
    def read(path):
        with open(path, "rb") as f:
            return f.read()


KEYS = None
CURVES = {"ES256": "P-256", "ES384": "P-384", "ES512": "P-521"}


def claims(**extra):
    payload = {"sub": "alice", "exp": int(time.time()) + 300}
    payload.update(extra)
    return payload


def pyjwt_token(alg, payload, private=None):
    """HS and RS tokens from PyJWT."""
    key = SECRET if alg.startswith("HS") else Keys.read(private or KEYS.rsa[0])
    return jwt.encode(payload, key, algorithm=alg)


def jwcrypto_token(alg, payload, curve=None):
    """ES tokens from jwcrypto."""
    key = jwk.JWK.from_pem(Keys.read(KEYS.ec[curve or CURVES[alg]][0]))
    token = jwcrypto_jwt.JWT(header={"alg": alg, "typ": "JWT"}, claims=payload)
    token.make_signed_token(key)
    return token.serialize()


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def hmac_token(header_text, payload, key):
    """A token signed with the stdlib: any header text, any key bytes."""
    signing_input = b64(header_text.encode()) + "." + b64(json.dumps(payload).encode())
    signature = hmac.new(key, signing_input.encode(), hashlib.sha256).digest()
    return signing_input + "." + b64(signature)


async def upgrade_admitted(url, token):
    try:
        async with websockets.connect(url, extra_headers={"Authorization": "Bearer " + token},
                                      open_timeout=5) as ws:
            await ws.send("ping")
            return await ws.recv() == "ping"
    except (websockets.exceptions.InvalidHandshake, websockets.exceptions.ConnectionClosed,
            ConnectionError, EOFError):
        return False


def http_status(url, token):
    result = subprocess.run([CURL, "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                             "-H", "Authorization: Bearer " + token, url],
                            stdout=subprocess.PIPE, check=False)
    return int(result.stdout or b"0")


def jwt_server(curve="P-256", rsa=None):
    return EchoServer("-jwt-hs", SECRET, "-jwt-rs:" + (rsa or KEYS.rsa[1]),
                      "-jwt-es:" + KEYS.ec[curve][1])


class Tokens(unittest.TestCase):
    def assertAdmission(self, server, cases):
        for name, token, admitted in cases:
            with self.subTest(name):
                self.assertEqual(asyncio.run(upgrade_admitted(server.url(), token)), admitted)
                status = http_status(server.url("http", "/"), token)
                if admitted:
                    self.assertNotEqual(status, 401)
                else:
                    self.assertEqual(status, 401)

    def test_every_algorithm_with_its_key_is_admitted(self):
        for curve, es in (("P-256", "ES256"), ("P-384", "ES384"), ("P-521", "ES512")):
            with jwt_server(curve) as server:
                cases = [(alg, pyjwt_token(alg, claims()), True)
                         for alg in ("HS256", "HS384", "HS512", "RS256", "RS384", "RS512")]
                cases.append((es, jwcrypto_token(es, claims()), True))
                # The other curves' tokens do not verify with this curve's key.
                cases += [(other + " on " + curve, jwcrypto_token(other, claims()), False)
                          for other in CURVES if other != es]
                self.assertAdmission(server, cases)

    def test_refused_tokens(self):
        now = int(time.time())
        rsa_public = Keys.read(KEYS.rsa[1])
        good = pyjwt_token("HS256", claims())
        header, payload, signature = good.split(".")
        cases = [
            ("alg none", jwt.encode(claims(), None, algorithm="none"), False),
            ("alg none with a signature", b64(b'{"alg":"none"}') + "." + payload + "." + signature,
             False),
            ("HS256 keyed with the RSA public key", hmac_token('{"alg":"HS256"}', claims(),
                                                               rsa_public), False),
            ("HS256 keyed with an empty secret", hmac_token('{"alg":"HS256"}', claims(), b""), False),
            ("wrong secret", jwt.encode(claims(), "another secret", algorithm="HS256"), False),
            ("RS256 of another key", pyjwt_token("RS256", claims(), KEYS.rsa_other[0]), False),
            ("exp equal to now", pyjwt_token("HS256", claims(exp=now)), False),
            ("exp a minute ago", pyjwt_token("HS256", claims(exp=now - 60)), False),
            ("nbf in a minute", pyjwt_token("HS256", claims(nbf=now + 60)), False),
            ("exp as text", pyjwt_token("HS256", claims(exp=str(now + 300))), False),
            ("padding", good + "=", False),
            ("standard base64 alphabet", header + "." + payload.replace("J", "+", 1) + "." + signature,
             False),
            ("two parts", header + "." + payload, False),
            ("duplicate alg", hmac_token('{"alg":"none","alg":"HS256"}', claims(),
                                         SECRET.encode()), False),
            ("stdlib HS256, the control", hmac_token('{"alg":"HS256"}', claims(),
                                                     SECRET.encode()), True),
            ("crit", jwt.encode(claims(), SECRET, algorithm="HS256",
                                headers={"crit": ["exp"]}), False),
        ]
        dup = b64(('{"exp":1,"exp":%d}' % (now + 300)).encode())
        signing_input = b64(b'{"alg":"HS256"}') + "." + dup
        cases.append(("duplicate exp members",
                      signing_input + "." + b64(hmac.new(SECRET.encode(), signing_input.encode(),
                                                         hashlib.sha256).digest()), False))
        with jwt_server() as server:
            self.assertAdmission(server, cases)
            refused = server.wait_for(r"^jwt refused ")
            self.assertTrue(refused)

    def test_a_family_without_its_switch_or_with_a_short_key_has_no_key(self):
        with EchoServer("-jwt-hs", SECRET) as server:
            self.assertAdmission(server, [
                ("HS256", pyjwt_token("HS256", claims()), True),
                ("RS256 without -jwt-rs", pyjwt_token("RS256", claims()), False),
                ("ES256 without -jwt-es", jwcrypto_token("ES256", claims()), False),
            ])
        with EchoServer("-jwt-rs:" + KEYS.rsa_small[1]) as server:
            self.assertAdmission(server, [
                ("RS256 with 1024 bits", pyjwt_token("RS256", claims(), KEYS.rsa_small[0]), False),
                ("HS256 without -jwt-hs", hmac_token('{"alg":"HS256"}', claims(), b""), False),
            ])


def setUpModule():
    global KEYS
    KEYS = Keys()


def tearDownModule():
    shutil.rmtree(KEYS.dir, ignore_errors=True)


if __name__ == "__main__":
    main(unittest.main)
