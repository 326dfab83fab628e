// A call that can only go through a TURN server: Debian's coturn runs with a shared secret, the
// program hands each browser a time-limited account made from the same secret (KEZ_TURN_SECRET),
// and both pages are held to relayed candidates. With another secret the pages get no relay.
"use strict";

const assert = require("node:assert");
const fs = require("node:fs");
const path = require("node:path");
const { test, before, after } = require("node:test");
const { ServerProcess, argument, freePort, launchChromium, recordPage, tempDir, withEngine } =
  require("./kez_browser");

const PROGRAM = argument("--program", process.env.KEZ_PROGRAM);
const TEMPLATE = argument("--template",
                          path.join(__dirname, "..", "..", "app", "kezAppRTC.htm"));
const TURNSERVER = "/usr/bin/turnserver";
// The ICE configuration names TURN port 19305; the test runs in a namespace of its own.
const TURN_PORT = 19305;
const SECRET = "the secret coturn and the program share";

let turn;
let browser;
let workDir;
const log = [];

before(async () => {
  assert.ok(PROGRAM, "kezWebRTCServer not given (--program PATH or KEZ_PROGRAM)");
  if (!fs.existsSync(TURNSERVER)) return;
  workDir = tempDir("kez-turn-");
  turn = new ServerProcess(TURNSERVER, [
    "-n", "--listening-ip=127.0.0.1", "--listening-ip=::1", `--listening-port=${TURN_PORT}`,
    "--relay-ip=127.0.0.1", "--relay-ip=::1",
    "--use-auth-secret", `--static-auth-secret=${SECRET}`, "--realm=kez.test", "--no-tls",
    "--no-dtls", "--allow-loopback-peers", "--no-cli", "--log-file=stdout", "--fingerprint",
    "--min-port=49152", "--max-port=49352", `--userdb=${path.join(workDir, "turndb")}`,
  ]);
  await turn.waitFor(/Total General servers/, 20000);
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (turn) await turn.stop();
  if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
});

// The program, plain HTTP on a free port, with the TURN server on loopback and this secret.
async function startProgram(secret) {
  const dir = tempDir("kez-turn-program-");
  fs.copyFileSync(TEMPLATE, path.join(dir, "kezAppRTC.htm"));
  const env = { ...process.env, KEZ_TURN_SECRET: secret, KEZ_TURN_TTL: "600",
                KEZ_TURN_USERNAME: "kez", KEZ_TURN_IPV4: "127.0.0.1", KEZ_TURN_IPV6: "::1" };
  const program = new ServerProcess(PROGRAM, withEngine([]), { cwd: dir, env });
  program.writeLine(JSON.stringify({ message: "ssl", params: { ssl: { enabled: false } } }));
  const port = await freePort();
  program.writeLine(JSON.stringify({ message: "start", params: { host: "127.0.0.1", port } }));
  await program.waitFor(/\{"event": "startup"\}/);
  return { program, dir, base: `http://127.0.0.1:${port}` };
}

async function stopProgram({ program, dir }) {
  program.writeLine("EXIT");
  const exit = (await program.waitForExit(10000)) || (await program.stop());
  fs.rmSync(dir, { recursive: true, force: true });
  assert.strictEqual(exit.code, 0, `program ended with ${exit.code ?? exit.signal}`);
}

// A page of the room whose peer connections may use relayed candidates only.
async function openRelayOnly(base, room, name) {
  const page = await browser.context.newPage();
  recordPage(page, name, log);
  await page.addInitScript(() => {
    const Native = window.RTCPeerConnection;
    window.RTCPeerConnection = function (config, ...rest) {
      return new Native({ ...(config || {}), iceTransportPolicy: "relay" }, ...rest);
    };
    window.RTCPeerConnection.prototype = Native.prototype;
  });
  await page.goto(`${base}/r/${room}`);
  return page;
}

// How many of the page's candidates so far are relayed.
function relayCandidates(page) {
  return page.evaluate(async () => {
    if (!window.kezAppRTC || !kezAppRTC.call.pc) return 0;
    let relays = 0;
    (await kezAppRTC.call.pc.getStats()).forEach((report) => {
      if (report.type === "local-candidate" && report.candidateType === "relay") relays += 1;
    });
    return relays;
  });
}

// The candidate types of the pair the call uses.
function selectedPair(page) {
  return page.evaluate(async () => {
    const stats = await kezAppRTC.call.pc.getStats();
    let pair = null;
    stats.forEach((report) => {
      if (report.type === "transport" && report.selectedCandidatePairId) {
        pair = stats.get(report.selectedCandidatePairId);
      }
    });
    if (!pair) return null;
    return [stats.get(pair.localCandidateId).candidateType,
            stats.get(pair.remoteCandidateId).candidateType];
  });
}

async function waitFor(what, check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  throw new Error(`${what}: never happened (last ${JSON.stringify(last)})\n${log.join("\n")}`);
}

test("two relay-only pages call each other through coturn", { skip: !fs.existsSync(TURNSERVER) },
     async () => {
  const server = await startProgram(SECRET);
  const pages = [];
  try {
    const room = "turn" + Date.now();
    pages.push(await openRelayOnly(server.base, room, "first"));
    await waitFor("a relayed candidate", async () => await relayCandidates(pages[0]) > 0);
    const user = await pages[0].evaluate(() => kezAppRTC.call.iceServers[1].username);
    assert.ok(!turn.lines.some((line) => line.includes(`<${user}>`)), turn.output());
    pages.push(await openRelayOnly(server.base, room, "second"));
    for (const page of pages) {
      const pair = await waitFor("a selected candidate pair", () => selectedPair(page));
      assert.deepStrictEqual(pair, ["relay", "relay"]);
      await waitFor("inbound video", () => page.evaluate(async () => {
        let frames = 0;
        (await kezAppRTC.call.pc.getStats()).forEach((report) => {
          if (report.type === "inbound-rtp" && report.kind === "video") {
            frames += report.framesDecoded || 0;
          }
        });
        return frames > 0;
      }));
    }
  } finally {
    for (const page of pages) await page.close();
    await stopProgram(server);
  }
});

test("with another secret coturn refuses the account: no relay", { skip: !fs.existsSync(TURNSERVER) },
     async () => {
  const server = await startProgram("not the secret coturn knows");
  try {
    const page = await openRelayOnly(server.base, "wrong" + Date.now(), "wrong");
    const user = await waitFor("the page's TURN account",
                               () => page.evaluate(() => window.kezAppRTC && kezAppRTC.call &&
                                   (kezAppRTC.call.iceServers[1] || {}).username));
    // coturn checks the account and refuses it; the page then has no relayed candidate.
    await turn.waitFor(new RegExp(`check_stun_auth: .*<${user}>`), 30000);
    assert.strictEqual(await relayCandidates(page), 0);
    await page.close();
  } finally {
    await stopProgram(server);
  }
});
