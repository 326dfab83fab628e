// A real call across two kezWebRTCServer instances sharing their rooms through one redis-server
// (started and stopped here): the first page loads from instance one, the second from instance
// two, media flows both ways, and the hang-up of one reaches the other across the instances.
"use strict";

const assert = require("node:assert");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const { test, before, after } = require("node:test");
const { ServerProcess, argument, freePort, launchChromium, recordPage, tempDir, withEngine } =
  require("./kez_browser");

const PROGRAM = argument("--program", process.env.KEZ_PROGRAM);
const TEMPLATE = argument("--template",
                          path.join(__dirname, "..", "..", "app", "kezAppRTC.htm"));
const REDIS_SERVER = "/usr/bin/redis-server";

let redis;
const instances = [];
let browser;
let workDir;
const log = [];

function makeCertificate(dir) {
  const key = path.join(dir, "key.pem");
  const cert = path.join(dir, "cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                           "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
               { stdio: "ignore" });
  fs.writeFileSync(path.join(dir, "kez.pem"),
                   fs.readFileSync(cert, "utf8") + fs.readFileSync(key, "utf8"));
}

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

async function waitForState(page, state, timeout = 30000) {
  try {
    await page.waitForFunction(
      (wanted) => document.getElementById("apprtc").getAttribute("data-state") === wanted,
      state, { timeout });
  } catch (e) {
    const status = await page.$eval("#status", (n) => n.textContent).catch(() => "?");
    const error = await page.$eval("#error", (n) => n.textContent).catch(() => "?");
    throw new Error(`page never reached "${state}": status "${status}", error "${error}"\n` +
                    `${log.join("\n")}\n` +
                    instances.map((p, i) => `instance ${i + 1}:\n${p.output()}`).join("\n"));
  }
}

async function waitForMedia(page, name) {
  const deadline = Date.now() + 30000;
  let seen;
  while (Date.now() < deadline) {
    seen = await page.evaluate(async () => {
      const stats = await kezAppRTC.call.pc.getStats();
      const inbound = { framesDecoded: 0, audioPackets: 0 };
      stats.forEach((report) => {
        if (report.type !== "inbound-rtp") return;
        if (report.kind === "video") inbound.framesDecoded += report.framesDecoded || 0;
        if (report.kind === "audio") inbound.audioPackets += report.packetsReceived || 0;
      });
      return inbound;
    });
    if (seen.framesDecoded > 0 && seen.audioPackets > 0) return;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  throw new Error(`${name} received no media: ${JSON.stringify(seen)}\n${log.join("\n")}`);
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
