"""The OAuth2 authorisation server with a standard client: requests-oauthlib (with oauthlib's
PKCE helpers) completes code -> token -> refresh against kezEchoServer -oauth2 over TLS, the
"browser" steps (sign-in page, form post, redirect) go through requests, and the issued token
opens a WebSocket with python3-websockets. Then the refusals: redirect, code reuse, secrets,
passwords, PKCE, the plain port."""

import asyncio
import os
import re
import shutil
import ssl
import subprocess
import tempfile
import unittest
import urllib.parse

import requests
import urllib3
import websockets
from oauthlib.oauth2 import WebApplicationClient
from requests_oauthlib import OAuth2Session

from kez_e2e import EchoServer, main

OPENSSL = "/usr/bin/openssl"
CLIENT_ID = "echo-client"
CLIENT_SECRET = "s3cr3t-of-the-client-0123456789"
REDIRECT = "https://client.example/cb?from=kez"
USER = "alice"
PASSWORD = "pa:ss word"
CERT_DIR = None

urllib3.disable_warnings()


def server():
    cert = os.path.join(CERT_DIR, "server.pem")
    key = os.path.join(CERT_DIR, "server.key")
    return EchoServer("-cert:" + cert, "-key:" + key, "-tlsport", "0",
                      "-oauth2", "%s:%s:%s" % (CLIENT_ID, CLIENT_SECRET, REDIRECT),
                      "-authuser", USER, "-authpassword", PASSWORD)


class Endpoints:
    def __init__(self, srv):
        self.tls_port = int(srv.wait_for(r"^TLS on port (\d+)$").split()[-1])
        self.base = "https://127.0.0.1:%d" % self.tls_port
        self.auth = self.base + "/kez/oauth2/auth"
        self.token = self.base + "/kez/oauth2/token"
        self.plain = srv.url("http", "/kez/oauth2/auth")


def sign_in(endpoints, authorization_url, password=PASSWORD, method="post"):
    """The browser's part: the page, then the form; returns the sign-in response."""
    page = requests.get(authorization_url, verify=False, timeout=10)
    assert page.status_code == 200, (page.status_code, page.text)
    request_id = re.search(r'name="id" value="([0-9a-f]{64})"', page.text).group(1)
    form = {"request_type": "sign-in", "id": request_id, "username": USER, "password": password}
    if method == "post":
        return page, requests.post(endpoints.auth, data=form, verify=False, timeout=10,
                                   allow_redirects=False)
    return page, requests.get(endpoints.auth, params=form, verify=False, timeout=10,
                              allow_redirects=False)


def authorize(endpoints, scope="read", pkce=True, **extra):
    """A session, its authorisation URL and the PKCE verifier."""
    session = OAuth2Session(CLIENT_ID, redirect_uri=REDIRECT, scope=[scope])
    verifier = None
    kwargs = dict(extra)
    if pkce:
        helper = WebApplicationClient(CLIENT_ID)
        verifier = helper.create_code_verifier(64)
        kwargs.update(code_challenge=helper.create_code_challenge(verifier, "S256"),
                      code_challenge_method="S256")
    url, state = session.authorization_url(endpoints.auth, **kwargs)
    return session, url, state, verifier


def location_of(response):
    assert response.status_code == 302, (response.status_code, response.text)
    return response.headers["Location"]


async def upgrade_admitted(port, token):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    headers = {"Authorization": "Bearer " + token} if token else {}
    try:
        async with websockets.connect("wss://127.0.0.1:%d/" % port, ssl=context,
                                      extra_headers=headers, open_timeout=5) as ws:
            await ws.send("ping")
            return await ws.recv() == "ping"
    except (websockets.exceptions.InvalidHandshake, websockets.exceptions.ConnectionClosed,
            ConnectionError, EOFError):
        return False


def admitted(endpoints, token):
    return asyncio.run(upgrade_admitted(endpoints.tls_port, token))


def post_token(endpoints, data, auth=None):
    return requests.post(endpoints.token, data=data, auth=auth, verify=False, timeout=10)


class Flow(unittest.TestCase):
    def test_code_token_refresh_and_a_bearer_upgrade(self):
        with server() as srv:
            endpoints = Endpoints(srv)
            session, url, state, verifier = authorize(endpoints)
            page, answer = sign_in(endpoints, url)
            self.assertEqual(page.headers["X-Frame-Options"], "DENY")
            self.assertIn("frame-ancestors 'none'", page.headers["Content-Security-Policy"])
            self.assertIn('method="post"', page.text)
            location = location_of(answer)
            self.assertNotIn(PASSWORD, location)
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)
            self.assertEqual(query["from"], ["kez"])  # the registered query kept, "&" added
            self.assertEqual(query["state"], [state])
            self.assertRegex(query["code"][0], r"^[0-9a-f]{32}$")

            # Client credentials by HTTP Basic (requests-oauthlib's default with a secret).
            token = session.fetch_token(endpoints.token, authorization_response=location,
                                        client_secret=CLIENT_SECRET, code_verifier=verifier,
                                        verify=False)
            self.assertEqual(token["token_type"], "Bearer")
            self.assertIn(token["expires_in"], (3599, 3600))
            self.assertEqual(token["scope"], ["read"])
            self.assertTrue(admitted(endpoints, token["access_token"]))
            self.assertFalse(admitted(endpoints, "0" * 64))
            self.assertFalse(admitted(endpoints, None))

            # Refresh with the credentials in the body; no scope means the same scope.
            refreshed = session.refresh_token(endpoints.token, client_id=CLIENT_ID,
                                              client_secret=CLIENT_SECRET, verify=False)
            self.assertNotEqual(refreshed["access_token"], token["access_token"])
            self.assertEqual(refreshed["refresh_token"], token["refresh_token"])
            self.assertTrue(admitted(endpoints, refreshed["access_token"]))
            self.assertFalse(admitted(endpoints, token["access_token"]))
            # Without a scope the granted one stays; another scope is refused.
            plain_refresh = post_token(endpoints, {"grant_type": "refresh_token",
                                                   "refresh_token": token["refresh_token"]},
                                       auth=(CLIENT_ID, CLIENT_SECRET))
            self.assertEqual(plain_refresh.json()["scope"], "read", plain_refresh.text)
            wider = post_token(endpoints, {"grant_type": "refresh_token", "scope": "read write",
                                           "refresh_token": token["refresh_token"]},
                               auth=(CLIENT_ID, CLIENT_SECRET))
            self.assertEqual(wider.json()["error"], "invalid_scope")
            refreshed = plain_refresh.json()
            # The token guards HTTP requests on the TLS port too.
            guarded = requests.get(endpoints.base + "/", verify=False, timeout=10)
            self.assertEqual(guarded.status_code, 401)
            bearer = requests.get(endpoints.base + "/", verify=False, timeout=10,
                                  headers={"Authorization": "Bearer " + refreshed["access_token"]})
            self.assertNotEqual(bearer.status_code, 401)

    def test_token_response_headers_and_a_get_sign_in(self):
        with server() as srv:
            endpoints = Endpoints(srv)
            _, url, _, _ = authorize(endpoints, pkce=False)
            _, answer = sign_in(endpoints, url, method="get")
            code = urllib.parse.parse_qs(urllib.parse.urlsplit(location_of(answer)).query)["code"][0]
            response = post_token(endpoints, {"grant_type": "authorization_code", "code": code,
                                              "redirect_uri": REDIRECT, "client_id": CLIENT_ID,
                                              "client_secret": CLIENT_SECRET})
            self.assertEqual(response.status_code, 200, response.text)
            self.assertEqual(response.headers["Cache-Control"], "no-store")
            self.assertEqual(response.headers["Content-Type"], "application/json")


class Refusals(unittest.TestCase):
    def test_authorisation_requests(self):
        with server() as srv:
            endpoints = Endpoints(srv)
            unknown = requests.get(endpoints.auth, params={"response_type": "code",
                                                           "client_id": "nobody"},
                                   verify=False, timeout=10, allow_redirects=False)
            self.assertEqual(unknown.status_code, 404)
            other = requests.get(endpoints.auth, params={
                "response_type": "code", "client_id": CLIENT_ID,
                "redirect_uri": "https://evil.example/cb"}, verify=False, timeout=10,
                allow_redirects=False)
            self.assertEqual(other.status_code, 400)
            self.assertNotIn("Location", other.headers)
            # What the page shows is escaped.
            _, url, _, _ = authorize(endpoints, scope="<script>x</script>")
            page = requests.get(url, verify=False, timeout=10)
            self.assertNotIn("<script>x", page.text)
            self.assertIn("&lt;script&gt;x", page.text)
            # The plain port serves no endpoint.
            plain = requests.get(endpoints.plain, timeout=10, allow_redirects=False)
            self.assertEqual(plain.status_code, 401)

    def test_a_mistyped_password_can_be_retried(self):
        with server() as srv:
            endpoints = Endpoints(srv)
            _, url, _, _ = authorize(endpoints)
            page, wrong = sign_in(endpoints, url, password="wrong")
            self.assertEqual(wrong.status_code, 401)
            request_id = re.search(r'name="id" value="([0-9a-f]{64})"', page.text).group(1)
            retry = requests.post(endpoints.auth, data={
                "request_type": "sign-in", "id": request_id, "username": USER,
                "password": PASSWORD}, verify=False, timeout=10, allow_redirects=False)
            self.assertIn("code=", location_of(retry))

    def test_token_requests(self):
        with server() as srv:
            endpoints = Endpoints(srv)
            session, url, _, verifier = authorize(endpoints)
            _, answer = sign_in(endpoints, url)
            code = urllib.parse.parse_qs(urllib.parse.urlsplit(location_of(answer)).query)["code"][0]
            exchange = {"grant_type": "authorization_code", "code": code, "redirect_uri": REDIRECT,
                        "code_verifier": verifier}

            wrong_secret = post_token(endpoints, exchange, auth=(CLIENT_ID, "guess"))
            self.assertEqual(wrong_secret.status_code, 401)
            self.assertEqual(wrong_secret.json()["error"], "invalid_client")
            self.assertNotIn(CLIENT_SECRET, wrong_secret.text)

            bad_verifier = post_token(endpoints, dict(exchange, code_verifier="x" * 50),
                                      auth=(CLIENT_ID, CLIENT_SECRET))
            self.assertEqual(bad_verifier.json()["error"], "invalid_grant")
            other_redirect = post_token(endpoints, dict(exchange, redirect_uri="https://client.example/x"),
                                        auth=(CLIENT_ID, CLIENT_SECRET))
            self.assertEqual(other_redirect.status_code, 400)
            self.assertIn("https://client.example/x", other_redirect.json()["error_description"])

            grant = post_token(endpoints, dict(exchange, grant_type="password"),
                               auth=(CLIENT_ID, CLIENT_SECRET))
            self.assertEqual(grant.json()["error"], "unsupported_grant_type")

            first = post_token(endpoints, exchange, auth=(CLIENT_ID, CLIENT_SECRET))
            self.assertEqual(first.status_code, 200, first.text)
            access = first.json()["access_token"]
            self.assertTrue(admitted(endpoints, access))
            # The code again: refused, and what it gave is revoked.
            again = post_token(endpoints, exchange, auth=(CLIENT_ID, CLIENT_SECRET))
            self.assertEqual(again.status_code, 400)
            self.assertEqual(again.json()["error"], "invalid_grant")
            self.assertFalse(admitted(endpoints, access))
            refresh = post_token(endpoints, {"grant_type": "refresh_token",
                                             "refresh_token": first.json()["refresh_token"]},
                                 auth=(CLIENT_ID, CLIENT_SECRET))
            self.assertEqual(refresh.json()["error"], "invalid_grant")


def setUpModule():
    global CERT_DIR
    CERT_DIR = tempfile.mkdtemp(prefix="kez-e2e-oauth2.")
    subprocess.run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-keyout", os.path.join(CERT_DIR, "server.key"),
                    "-out", os.path.join(CERT_DIR, "server.pem")], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def tearDownModule():
    shutil.rmtree(CERT_DIR, ignore_errors=True)


if __name__ == "__main__":
    main(unittest.main)
