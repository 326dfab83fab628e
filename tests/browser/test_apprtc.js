// A real call through kezWebRTCServer: the program is driven through its console (TLS with a
// certificate made here, then start), two Chromium pages with fake cameras open the same room,
// media flows both ways, one hangs up and the other is told and waits for the next person.
"use strict";

const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { test, before, after } = require("node:test");
const { ServerProcess, argument, freePort, launchChromium, recordPage, tempDir, withEngine } =
  require("./kez_browser");
const apprtc = require("./kez_apprtc");

const { makeCertificate } = apprtc;

const PROGRAM = argument("--program", process.env.KEZ_PROGRAM);
const TEMPLATE = argument("--template",
                          path.join(__dirname, "..", "..", "app", "kezAppRTC.htm"));

let program;
let browser;
let base;
let workDir;
const log = [];

before(async () => {
  assert.ok(PROGRAM, "kezWebRTCServer not given (--program PATH or KEZ_PROGRAM)");
  workDir = tempDir("kez-apprtc-");
  // The program reads its page template and certificate from its working directory.
  fs.copyFileSync(TEMPLATE, path.join(workDir, "kezAppRTC.htm"));
  makeCertificate(workDir);
  const port = await freePort();
  program = new ServerProcess(PROGRAM, withEngine([]), { cwd: workDir });
  program.writeLine(JSON.stringify({ message: "ssl", params: { ssl: {
    enabled: true, certfile: "kez.pem", keyfile: "kez.pem", rootcertfile: "kez.pem",
    password: "", port } } }));
  await program.waitFor(/"event": "options"/);
  program.writeLine(JSON.stringify({ message: "start", params: { host: "127.0.0.1", port } }));
  await program.waitFor(/\{"event": "startup"\}/);
  base = `https://127.0.0.1:${port}`;
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (program) {
    if (!program.exited) program.writeLine("EXIT");
    const exit = (await program.waitForExit(10000)) || (await program.stop());
    assert.strictEqual(exit.code, 0, `program ended with ${exit.code ?? exit.signal}`);
  }
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

async function openRoom(name, room) {
  const page = await browser.context.newPage();
  recordPage(page, name, log);
  await page.goto(`${base}/r/${room}`);
  return page;
}

// The logs that a failure shows.
function details() {
  return `${log.join("\n")}\nprogram output:\n${program.output()}`;
}

function waitForState(page, state, timeout = 30000) {
  return apprtc.waitForState(page, state, details, timeout);
}

async function postedAlone(page) {
  await page.waitForFunction(() => kezAppRTC.call.posted.length > 0, null, { timeout: 30000 });
  await page.evaluate(() => kezAppRTC.call.outbox);
}

function waitForMedia(page, name) {
  return apprtc.waitForMedia(page, name, () => log.join("\n"));
}

test("two pages call each other through the server, hang up and call again", async () => {
  const room = "room" + Date.now();
  const first = await openRoom("first", room);
  await waitForState(first, "waiting");
  // The first page's offer and a candidate are posted before the second page arrives.
  await postedAlone(first);
  assert.match(await first.$eval("#room-link", (a) => a.textContent),
               new RegExp(`^${base}/r/${room}$`));

  const second = await openRoom("second", room);
  await Promise.all([waitForState(first, "connected"), waitForState(second, "connected")]);
  await Promise.all([waitForMedia(first, "first"), waitForMedia(second, "second")]);
  assert.strictEqual(await second.$eval("#error", (n) => n.hidden), true);

  // The first hangs up: the second hears of it and waits, offering again.
  await first.click("#hangup-button");
  await waitForState(first, "left");
  await waitForState(second, "waiting");
  assert.match(await second.$eval("#status", (n) => n.textContent), /other person has left/);
  assert.strictEqual(await first.isVisible("#rejoin-button"), true);
  await postedAlone(second);

  // A third page joining the room now reaches the one who stayed.
  const third = await openRoom("third", room);
  await Promise.all([waitForState(second, "connected"), waitForState(third, "connected")]);
  await Promise.all([waitForMedia(second, "second"), waitForMedia(third, "third")]);
  for (const page of [first, second, third]) await page.close();
});

test("the start page offers a room and its button opens that room", async () => {
  const page = await browser.context.newPage();
  recordPage(page, "start", log);
  try {
    await page.goto(`${base}/`);
    await waitForState(page, "idle");
    assert.match(await page.inputValue("#room-name"), /^[a-z0-9]+$/);

    await page.fill("#room-name", "no spaces please");
    await page.click("#join-button");
    assert.match(await page.$eval("#error", (n) => n.textContent), /room name/);
    assert.strictEqual(new URL(page.url()).pathname, "/");

    await page.fill("#room-name", "kez-room_1");
    await Promise.all([page.waitForURL(`${base}/r/kez-room_1`), page.click("#join-button")]);
    await waitForState(page, "waiting");
    // The style sheet came from the server as well.
    assert.strictEqual(await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
                       "rgb(17, 20, 24)");
  } finally {
    await page.close();
  }
});

test("a page without camera says so and still receives the other's media", async () => {
  const room = "nocam" + Date.now();
  const viewer = await browser.context.newPage();
  recordPage(viewer, "viewer", log);
  await viewer.addInitScript(() => {
    navigator.mediaDevices.getUserMedia = () =>
      Promise.reject(new DOMException("Permission denied", "NotAllowedError"));
  });
  await viewer.goto(`${base}/r/${room}`);
  await waitForState(viewer, "waiting");
  assert.match(await viewer.$eval("#error", (n) => n.textContent),
               /Camera and microphone are not available \(NotAllowedError/);
  await postedAlone(viewer);

  const sender = await openRoom("sender", room);
  await Promise.all([waitForState(viewer, "connected"), waitForState(sender, "connected")]);
  await waitForMedia(viewer, "viewer");
  for (const page of [viewer, sender]) await page.close();
});

// A second program of its own for one test: started with TLS or without, listening on host,
// given to the test as the origin its pages open, and ended with EXIT, which must give 0.
async function withProgram({ tls, host, env }, run) {
  const dir = tempDir("kez-apprtc-own-");
  fs.copyFileSync(TEMPLATE, path.join(dir, "kezAppRTC.htm"));
  if (tls) makeCertificate(dir);
  const port = await freePort();
  const own = new ServerProcess(PROGRAM, withEngine([]), { cwd: dir, env: { ...process.env, ...env } });
  const pages = [];
  try {
    own.writeLine(JSON.stringify({ message: "ssl", params: { ssl: tls
      ? { enabled: true, certfile: "kez.pem", keyfile: "kez.pem", rootcertfile: "kez.pem",
          password: "", port }
      : { enabled: false } } }));
    await own.waitFor(/"event": "options"/);
    own.writeLine(JSON.stringify({ message: "start", params: { host, port } }));
    await own.waitFor(/\{"event": "startup"\}/);
    await run(`${tls ? "https" : "http"}://127.0.0.1:${port}`, pages);
  } finally {
    for (const page of pages) await page.close();
    own.writeLine("EXIT");
    const exit = (await own.waitForExit(10000)) || (await own.stop());
    fs.rmSync(dir, { recursive: true, force: true });
    assert.strictEqual(exit.code, 0, `program ended with ${exit.code ?? exit.signal}`);
  }
}

// Two pages of one room on origin; the first waits before the second comes.
async function openPair(origin, room, names, pages) {
  for (const name of names) {
    const page = await browser.context.newPage();
    recordPage(page, name, log);
    await page.goto(`${origin}/r/${room}`);
    pages.push(page);
    if (name === names[0]) await waitForState(page, "waiting");
  }
  await Promise.all(pages.map((page) => waitForState(page, "connected")));
}

// An operator may serve without TLS and listen on every address: the page must then reach the
// script, style sheet and relay at the address and scheme the browser used, not at the
// listening address (0.0.0.0) or a secure scheme the server does not speak.
test("a call on a plain server listening on every address", async () => {
  await withProgram({ tls: false, host: "0.0.0.0" }, async (origin, pages) => {
    const room = "plain" + Date.now();
    await openPair(origin, room, ["plain-first", "plain-second"], pages);
    assert.strictEqual(await pages[0].$eval("#room-link", (a) => a.textContent),
                       `${origin}/r/${room}`);
  });
});

// With KEZ_HTTP2=1 the browser negotiates "h2": the page, its script and style sheet and the
// join and message requests travel over HTTP/2, the WebSocket over HTTP/1.1, and the call works.
test("a call with the page and its requests over HTTP/2", async () => {
  await withProgram({ tls: true, host: "127.0.0.1", env: { KEZ_HTTP2: "1" } },
                    async (origin, pages) => {
    await openPair(origin, "h2" + Date.now(), ["h2-first", "h2-second"], pages);
    await Promise.all(pages.map((page, i) => waitForMedia(page, `h2 page ${i}`)));
    for (const page of pages) {
      const protocols = await page.evaluate(() => ({
        page: performance.getEntriesByType("navigation")[0].nextHopProtocol,
        requests: performance.getEntriesByType("resource")
          .filter((entry) => /kez\/protocol|\.js|\.css/.test(entry.name))
          .map((entry) => entry.nextHopProtocol),
      }));
      assert.strictEqual(protocols.page, "h2");
      assert.ok(protocols.requests.length > 0, JSON.stringify(protocols));
      assert.ok(protocols.requests.every((p) => p === "h2"), JSON.stringify(protocols));
    }
  });
});
