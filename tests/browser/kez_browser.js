// Shared helpers of the browser tests: server processes that announce their port on a line of
// output, and headless Chromium with fake media devices.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const CHROMIUM = process.env.KEZ_CHROMIUM || "/usr/bin/chromium";

// The switches that put one of our programs on the engine the run asks for (KEZ_TEST_ENGINE).
function withEngine(args) {
  const engine = process.env.KEZ_TEST_ENGINE;
  return engine ? ["-engine", engine, ...args] : args;
}

// A child process whose output lines can be awaited by pattern.
class ServerProcess {
  constructor(command, args, options = {}) {
    this.lines = [];
    this.waiters = [];
    this.exited = null;
    this.process = spawn(command, args, { stdio: ["pipe", "pipe", "pipe"], ...options });
    let pending = "";
    const onData = (chunk) => {
      pending += chunk.toString("utf8");
      const parts = pending.split(/\r?\n/);
      pending = parts.pop();
      for (const line of parts) this._line(line);
    };
    this.process.stdout.on("data", onData);
    this.process.stderr.on("data", onData);
    this.process.on("error", (error) => {
      this.exited = { code: null, signal: null, error };
      for (const waiter of this.waiters.splice(0)) waiter.reject(error);
    });
    this.process.on("exit", (code, signal) => {
      this.exited = { code, signal };
      for (const waiter of this.waiters.splice(0)) {
        waiter.reject(new Error(`${command} ended (${code ?? signal}); output:\n${this.output()}`));
      }
    });
  }

  _line(line) {
    this.lines.push(line);
    this.waiters = this.waiters.filter((waiter) => {
      const match = waiter.pattern.exec(line);
      if (match) waiter.resolve(match);
      return !match;
    });
  }

  output() {
    return this.lines.join("\n");
  }

  // The first line so far or later that matches; fails after timeoutMs.
  waitFor(pattern, timeoutMs = 10000) {
    for (const line of this.lines) {
      const match = pattern.exec(line);
      if (match) return Promise.resolve(match);
    }
    if (this.exited) return Promise.reject(new Error(`process ended; output:\n${this.output()}`));
    return new Promise((resolve, reject) => {
      const waiter = { pattern, resolve, reject };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no line matching ${pattern} in ${timeoutMs} ms; output:\n${this.output()}`));
      }, timeoutMs);
      waiter.resolve = (match) => { clearTimeout(timer); resolve(match); };
      waiter.reject = (error) => { clearTimeout(timer); reject(error); };
      this.waiters.push(waiter);
    });
  }

  writeLine(text) {
    this.process.stdin.write(text + "\n");
  }

  // Resolves with the exit once the process has ended, or null after timeoutMs.
  waitForExit(timeoutMs) {
    if (this.exited) return Promise.resolve(this.exited);
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), timeoutMs);
      this.process.once("exit", () => { clearTimeout(timer); resolve(this.exited); });
    });
  }

  // Ends the process with SIGTERM (SIGKILL after a grace period); resolves with its exit.
  async stop(graceMs = 5000) {
    if (!this.exited) {
      const done = new Promise((resolve) => this.process.once("exit", resolve));
      this.process.kill("SIGTERM");
      const timer = setTimeout(() => this.process.kill("SIGKILL"), graceMs);
      await done;
      clearTimeout(timer);
    }
    return this.exited;
  }
}

// The path given after a command-line switch (or the fallback), made absolute.
function argument(name, fallback) {
  const i = process.argv.indexOf(name);
  const value = i >= 0 ? process.argv[i + 1] : fallback;
  return value && path.resolve(value);
}

// A loopback port that was free a moment ago.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Headless Chromium with a fresh profile, fake camera and microphone, and trust in the
// self-signed test certificate.
async function launchChromium() {
  const profile = tempDir("kez-chromium-");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    ignoreHTTPSErrors: true,
    args: [
      "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run",
      "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
      "--allow-loopback-in-peer-connection", "--ignore-certificate-errors",
      "--autoplay-policy=no-user-gesture-required",
    ],
  });
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// Collects a page's console and errors, shown when a test fails.
function recordPage(page, name, sink) {
  page.on("console", (message) => sink.push(`[${name}] ${message.type()}: ${message.text()}`));
  page.on("pageerror", (error) => sink.push(`[${name}] page error: ${error.message}`));
}

module.exports = {
  ServerProcess,
  argument,
  freePort,
  launchChromium,
  recordPage,
  tempDir,
  withEngine,
};
