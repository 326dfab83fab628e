// Shared steps of the signalling-page tests: the program's certificate, and the state and media
// of a page's call.
"use strict";

const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

// A self-signed certificate and its key in one file (kez.pem in dir), as the program's TLS
// options expect.
function makeCertificate(dir) {
  const key = path.join(dir, "key.pem");
  const cert = path.join(dir, "cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                           "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
               { stdio: "ignore" });
  fs.writeFileSync(path.join(dir, "kez.pem"),
                   fs.readFileSync(cert, "utf8") + fs.readFileSync(key, "utf8"));
}

function callState(page) {
  return page.$eval("#apprtc", (root) => root.getAttribute("data-state"));
}

// Waits for the page's call to reach state; details() adds the logs to a failure.
async function waitForState(page, state, details, timeout = 30000) {
  try {
    await page.waitForFunction(
      (wanted) => document.getElementById("apprtc").getAttribute("data-state") === wanted,
      state, { timeout });
  } catch (e) {
    const status = await page.$eval("#status", (n) => n.textContent).catch(() => "?");
    const error = await page.$eval("#error", (n) => n.textContent).catch(() => "?");
    const now = await callState(page).catch(() => "?");
    throw new Error(`page never reached "${state}": it is "${now}", status "${status}", ` +
                    `error "${error}"\n${details()}`);
  }
}

// Inbound media of the page's call, from its own statistics.
function inbound(page) {
  return page.evaluate(async () => {
    const stats = await kezAppRTC.call.pc.getStats();
    const seen = { framesDecoded: 0, audioPackets: 0 };
    stats.forEach((report) => {
      if (report.type !== "inbound-rtp") return;
      if (report.kind === "video") seen.framesDecoded += report.framesDecoded || 0;
      if (report.kind === "audio") seen.audioPackets += report.packetsReceived || 0;
    });
    return seen;
  });
}

// Waits until the page has decoded video and received audio; returns what it saw.
async function waitForMedia(page, name, details) {
  const deadline = Date.now() + 30000;
  let seen;
  while (Date.now() < deadline) {
    seen = await inbound(page);
    if (seen.framesDecoded > 0 && seen.audioPackets > 0) return seen;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  throw new Error(`${name} received no media: ${JSON.stringify(seen)}\n${details()}`);
}

module.exports = { callState, inbound, makeCertificate, waitForMedia, waitForState };
