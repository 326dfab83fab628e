// A real call across two kezWebRTCServer instances sharing their rooms through one redis-server
// (started and stopped here): the first page loads from instance one, the second from instance
// two, media flows both ways, and the hang-up of one reaches the other across the instances.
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
const REDIS_SERVER = "/usr/bin/redis-server";

let redis;
const instances = [];
let browser;
let workDir;
const log = [];

// One signalling server on TLS, linked to the test's Redis; resolves with its base URL.
async function startInstance(redisURL) {
  const port = await freePort();
  const program = new ServerProcess(PROGRAM, withEngine(["-redis", redisURL]), { cwd: workDir });
  instances.push(program);
  program.writeLine(JSON.stringify({ message: "ssl", params: { ssl: {
    enabled: true, certfile: "kez.pem", keyfile: "kez.pem", rootcertfile: "kez.pem",
    password: "", port } } }));
  await program.waitFor(/"event": "options"/);
  program.writeLine(JSON.stringify({ message: "start", params: { host: "127.0.0.1", port } }));
  await program.waitFor(/\{"event": "startup"\}/);
  await program.waitFor(/\{"event": "redis", "params": \{"state": "connected"\}\}/);
  return `https://127.0.0.1:${port}`;
}

before(async () => {
  assert.ok(PROGRAM, "kezWebRTCServer not given (--program PATH or KEZ_PROGRAM)");
  workDir = tempDir("kez-apprtc-redis-");
  fs.copyFileSync(TEMPLATE, path.join(workDir, "kezAppRTC.htm"));
  makeCertificate(workDir);
  const redisPort = await freePort();
  redis = new ServerProcess(REDIS_SERVER, ["--port", String(redisPort), "--bind", "127.0.0.1",
                                           "--dir", workDir, "--save", "", "--appendonly", "no"]);
  await redis.waitFor(/Ready to accept connections/);
  const url = `redis://127.0.0.1:${redisPort}`;
  instances.base = [await startInstance(url), await startInstance(url)];
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  for (const program of instances) {
    if (!program.exited) program.writeLine("EXIT");
    const exit = (await program.waitForExit(10000)) || (await program.stop());
    assert.strictEqual(exit.code, 0, `program ended with ${exit.code ?? exit.signal}`);
  }
  if (redis) await redis.stop();
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

async function openRoom(name, base, room) {
  const page = await browser.context.newPage();
  recordPage(page, name, log);
  await page.goto(`${base}/r/${room}`);
  return page;
}

// The logs that a failure shows.
function details() {
  return `${log.join("\n")}\n` +
         instances.map((p, i) => `instance ${i + 1}:\n${p.output()}`).join("\n");
}

function waitForState(page, state, timeout = 30000) {
  return apprtc.waitForState(page, state, details, timeout);
}

function waitForMedia(page, name) {
  return apprtc.waitForMedia(page, name, () => log.join("\n"));
}

test("pages on two instances call each other through Redis and hear the hang-up", async () => {
  const [one, two] = instances.base;
  const room = "room" + Date.now();
  const first = await openRoom("first", one, room);
  await waitForState(first, "waiting");
  await first.waitForFunction(() => kezAppRTC.call.posted.length > 0, null, { timeout: 30000 });
  await first.evaluate(() => kezAppRTC.call.outbox);

  const second = await openRoom("second", two, room);
  await Promise.all([waitForState(first, "connected"), waitForState(second, "connected")]);
  await Promise.all([waitForMedia(first, "first"), waitForMedia(second, "second")]);
  assert.strictEqual(await second.$eval("#error", (n) => n.hidden), true);
  // Each page's signalling connection is on the instance it loaded from.
  for (const program of instances) {
    await program.waitFor(/"event": "connected", "protocol": "webrtc"/);
  }

  await second.click("#hangup-button");
  await waitForState(second, "left");
  await waitForState(first, "waiting");
  assert.match(await first.$eval("#status", (n) => n.textContent), /other person has left/);
  for (const page of [first, second]) await page.close();
});
