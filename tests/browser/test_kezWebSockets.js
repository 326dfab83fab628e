// The built-in test page and client library in Chromium against kezEchoServer: a WebSocket and
// the event-stream fallback both connect, echo and close, with plain and kez@b64 text.
"use strict";

const assert = require("node:assert");
const { test, before, after } = require("node:test");
const { ServerProcess, argument, launchChromium, recordPage, withEngine } = require("./kez_browser");

const SERVER = argument("--server", process.env.KEZ_ECHO_SERVER);

let server;
let browser;
let base;

before(async () => {
  assert.ok(SERVER, "kezEchoServer not given (--server PATH or KEZ_ECHO_SERVER)");
  server = new ServerProcess(SERVER, withEngine(["-host", "127.0.0.1", "-port", "0", "-log",
                                                 "-html", "-sse", "-flash", "-clean"]));
  const [, host, port] = await server.waitFor(/^Server Listening on (.*):(\d+)$/);
  base = `http://${host}:${port}`;
  browser = await launchChromium();
});

after(async () => {
  if (browser) await browser.close();
  if (server) {
    const exit = await server.stop();
    assert.strictEqual(exit.code, 0, `echo server ended with ${exit.code ?? exit.signal}`);
  }
});

// What the page's log shows, one entry per line, without the time stamps.
async function logLines(page) {
  return page.$$eval("#log div", (lines) => lines.map((l) => l.textContent.replace(/^\S+\s+/, "")));
}

async function waitForLog(page, pattern, timeout = 10000) {
  try {
    await page.waitForFunction(
      (source) => Array.from(document.querySelectorAll("#log div"))
                       .some((line) => new RegExp(source)
                                           .test(line.textContent.replace(/^\S+\s+/, ""))),
      pattern.source, { timeout });
  } catch (e) {
    throw new Error(`log never showed ${pattern}; it holds:\n${(await logLines(page)).join("\n")}`);
  }
}

// Transport choice, text encoding and missing browser features, each on a fresh page.
const cases = [
  { name: "WebSocket", transport: "websocket,sse", base64: false, sent: "ws" },
  { name: "WebSocket with kez@b64 text", transport: "websocket", base64: true, sent: "ws" },
  { name: "forced event stream", transport: "sse", base64: false, sent: "xhr" },
  { name: "event stream with kez@b64 text", transport: "sse", base64: true, sent: "xhr" },
  { name: "browser without WebSocket falls back to the event stream", transport: "websocket,sse",
    base64: false, sent: "xhr", remove: ["WebSocket"] },
  { name: "browser without EventSource uses the bundled one", transport: "sse", base64: false,
    sent: "xhr", remove: ["EventSource"] },
];

for (const c of cases) {
  test(c.name, async () => {
    const page = await browser.context.newPage();
    const console = [];
    recordPage(page, c.name, console);
    try {
      if (c.remove) {
        await page.addInitScript((names) => { for (const n of names) delete window[n]; }, c.remove);
      }
      const sent = [];
      page.on("websocket", (ws) => ws.on("framesent", (frame) => sent.push(frame.payload)));
      page.on("request", (request) => {
        if (/\/kez\/xhr\//.test(request.url())) sent.push(request.postData());
      });

      await page.goto(`${base}/kezWebSockets.html`);
      // The page points at the server that served it.
      assert.strictEqual(await page.inputValue("#url"), base.replace(/^http/, "ws"));
      const text = "Grüße, \"kez\" \u{1F600} <&>";
      const texts = [1, 2, 3, 4, 5].map((i) => `${text} #${i}`);
      await page.selectOption("#transport", c.transport);
      await page.setChecked("#base64", c.base64);

      await page.click("#connect");
      await waitForLog(page, c.sent === "xhr" ? /^open as [0-9A-F]{32}$/ : /^open$/);
      // Sent back to back: the echoes must come in the order sent.
      await page.evaluate((all) => {
        for (const t of all) {
          document.getElementById("message").value = t;
          document.getElementById("send").click();
        }
      }, texts);
      await waitForLog(page, /^received: .*#5$/);
      const received = (await logLines(page)).filter((l) => l.startsWith("received: "));
      assert.deepStrictEqual(received, texts.map((t) => "received: " + t));

      assert.strictEqual(sent.length, texts.length, `sent ${JSON.stringify(sent)}`);
      sent.forEach((payload, i) => {
        if (c.base64) {
          assert.match(payload, /^kez@b64:[A-Za-z0-9+/]+=*$/);
          assert.strictEqual(Buffer.from(payload.slice(8), "base64").toString("utf8"), texts[i]);
        } else {
          assert.strictEqual(payload, texts[i]);
        }
      });

      await page.click("#close");
      await waitForLog(page, /^closed: 1000$/);
      const lines = await logLines(page);
      assert.ok(!lines.some((l) => l.startsWith("error")), lines.join("\n"));
      assert.strictEqual(await page.evaluate(() => document.getElementById("connect").disabled),
                         false);
    } catch (e) {
      e.message += "\n" + console.join("\n");
      throw e;
    } finally {
      await page.close();
    }
  });
}

test("a refused event stream reports an error and a close that is not clean", async () => {
  // Without the fallback the server closes an event-stream request unanswered.
  const plain = new ServerProcess(SERVER, withEngine(["-host", "127.0.0.1", "-port", "0", "-html"]));
  const page = await browser.context.newPage();
  try {
    const [, host, port] = await plain.waitFor(/^Server Listening on (.*):(\d+)$/);
    await page.goto(`http://${host}:${port}/kezWebSockets.html`);
    const events = await page.evaluate(() => new Promise((resolve) => {
      const seen = [];
      const socket = new kezWebSocket({ host: location.origin, transport: "sse" });
      socket.on("open", () => seen.push("open"));
      socket.on("error", () => seen.push("error"));
      socket.on("close", (code, reason, clean) => {
        seen.push(`close ${code} ${clean}`);
        resolve({ seen, state: socket.state() });
      });
      socket.open();
    }));
    assert.deepStrictEqual(events, { seen: ["error", "close 1006 false"], state: "closed" });
  } finally {
    await page.close();
    await plain.stop();
  }
});
