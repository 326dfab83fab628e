// The OAuth2 sign-in page in Chromium against kezEchoServer -oauth2 over TLS: the form signs in
// (a wrong password first, then the right one), the browser is sent to the registered address
// with the code and the state, no password appears in any URL the browser asked for, and a page
// that frames the sign-in gets nothing.
"use strict";

const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { test, before, after } = require("node:test");
const { ServerProcess, argument, launchChromium, recordPage, tempDir, withEngine } =
  require("./kez_browser");

const SERVER = argument("--server", process.env.KEZ_ECHO_SERVER);
const REDIRECT = "https://client.invalid/cb?from=kez";
const PASSWORD = "pw-in-the-form";

let server;
let browser;
let certs;
let authURL;
const log = [];

before(async () => {
  assert.ok(SERVER, "kezEchoServer not given (--server PATH or KEZ_ECHO_SERVER)");
  certs = tempDir("kez-oauth2-browser-");
  const cert = path.join(certs, "server.pem");
  const key = path.join(certs, "server.key");
  execFileSync("/usr/bin/openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                    "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
               { stdio: "ignore" });
  server = new ServerProcess(SERVER, withEngine(["-host", "127.0.0.1", "-port", "0", "-log",
                                      `-cert:${cert}`, `-key:${key}`, "-tlsport", "0",
                                      "-oauth2", `browser-app:app-secret:${REDIRECT}`,
                                      "-authuser", "alice", "-authpassword", PASSWORD]));
  const [, tlsPort] = await server.waitFor(/^TLS on port (\d+)$/);
  const query = new URLSearchParams({ response_type: "code", client_id: "browser-app",
                                      redirect_uri: REDIRECT, scope: "read", state: "st<&>" });
  authURL = `https://127.0.0.1:${tlsPort}/kez/oauth2/auth?${query}`;
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (server) {
    const exit = await server.stop();
    assert.strictEqual(exit.code, 0, `echo server ended with ${exit.code ?? exit.signal}`);
  }
  if (certs) fs.rmSync(certs, { recursive: true, force: true });
});

test("the form signs in after a wrong password and redirects with code and state", async () => {
  const page = await browser.context.newPage();
  recordPage(page, "sign-in", log);
  const asked = [];
  page.on("request", (request) => asked.push(request.url()));
  try {
    await page.goto(authURL);
    assert.match(await page.textContent("h1"), /Sign in to kezEchoServer/);
    await page.fill("#username", "alice");
    await page.fill("#password", "not the password");
    await Promise.all([page.waitForNavigation(), page.click("#signin")]);
    assert.match(await page.textContent(".error"), /not right/);
    await page.fill("#username", "alice");
    await page.fill("#password", PASSWORD);
    // The redirect's target is not reachable from here: its Location is what counts.
    const [redirect] = await Promise.all([
      page.waitForResponse((response) => response.status() === 302),
      page.click("#signin"),
    ]);
    const url = new URL(redirect.headers().location);
    assert.strictEqual(`${url.origin}${url.pathname}`, "https://client.invalid/cb");
    assert.strictEqual(url.searchParams.get("from"), "kez");
    assert.match(url.searchParams.get("code"), /^[0-9a-f]{32}$/);
    assert.strictEqual(url.searchParams.get("state"), "st<&>");
    for (const each of asked) {
      assert.ok(!each.includes(PASSWORD) && !each.includes("not%20the%20password") &&
                !each.includes("not+the+password"), `a password in ${each}`);
    }
  } catch (e) {
    throw new Error(`${e.message}\n${log.join("\n")}`);
  } finally {
    await page.close();
  }
});

test("a page that frames the sign-in page gets no form", async () => {
  const page = await browser.context.newPage();
  recordPage(page, "framing", log);
  // The load event waits for the frame, whatever it shows.
  await page.setContent(`<iframe id="f" src="${authURL}"></iframe>`, { waitUntil: "load" });
  const frame = page.frames().find((f) => f !== page.mainFrame());
  assert.ok(frame, "no frame");
  let form = null;
  try {
    form = await frame.$("#password");
  } catch (e) {
    form = null;  // an error page of another origin cannot be searched: no form either
  }
  assert.strictEqual(form, null, `the framed sign-in page showed its form (${frame.url()})`);
  await page.close();
});
