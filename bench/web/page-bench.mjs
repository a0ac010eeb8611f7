// Figures of the page and /metrics, measured as a user meets them: the built
// program headless with its simulated card, eight reply rows registered, the
// page in Debian's chromium (puppeteer-core of tests/web/browser).
//
//   node bench/web/page-bench.mjs [BUILD_DIR] [--changes N] [--pages N] [--flood-rate N] [--reactive]
//
// Prints:
//   1. state change -> the page's DOM updated: from card-sim's stamp of the
//      input change to the moment the browser's MutationObserver sees the
//      lamps show it (both on the system clock), p50/p99/max; beside the
//      floor of the same browser: a bare server-sent event from a node
//      server to the same kind of DOM update.
//   2. /metrics scrape time (request to the last byte), quiet and under a
//      flood of garbage datagrams at --flood-rate per second.
//   3. the program's resident memory with no page and with --pages pages open.
import { execFileSync, spawn } from "node:child_process";
import dgram from "node:dgram";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { cpus, loadavg, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "../../tests/web/browser/browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? Number(args[i + 1]) : dflt;
};
const valued = ["--changes", "--pages", "--flood-rate"];
const build = resolve(args.find((a, i) => !a.startsWith("--") && !valued.includes(args[i - 1]))
  || join(here, "../../build"));
const CHANGES = opt("--changes", 300);
const PAGES = opt("--pages", 50);
const FLOOD_RATE = opt("--flood-rate", 100000);
// Reactive mode: the card's change is read at once instead of at the next 50 ms tick.
const REACTIVE = args.includes("--reactive");
const program = join(build, "bin/BV5_Tools_R8U8");
const cardSim = join(build, "bin/card-sim");

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const load = () => loadavg().map((x) => x.toFixed(2)).join(" ");
function summary(values) {
  const v = [...values].sort((a, b) => a - b);
  const q = (p) => v[Math.min(v.length - 1, Math.floor(p * v.length))];
  return `n=${v.length} p50=${q(0.5).toFixed(2)} p99=${q(0.99).toFixed(2)} max=${v[v.length - 1].toFixed(2)} ms`;
}
// The system clock in ms with sub-ms precision, and CLOCK_MONOTONIC (ns) moved onto it.
const wallMs = () => performance.timeOrigin + performance.now();
function monoToWallMs(monoNs) {
  const offset = wallMs() - Number(process.hrtime.bigint()) / 1e6;
  return Number(monoNs) / 1e6 + offset;
}
function rssKb(pid, field) {
  const m = readFileSync(`/proc/${pid}/status`, "utf8").match(new RegExp(`^${field}:\\s+(\\d+)`, "m"));
  return m ? Number(m[1]) : NaN;
}

// ---- the program ---------------------------------------------------------
const root = mkdtempSync(join(tmpdir(), "bv5-web-bench-"));
const settings = join(root, "settings");
const simDir = join(root, "sim");
mkdirSync(settings);
mkdirSync(simDir);
const env = { ...process.env, BV5_CARD_SIM_DIR: simDir, HOME: root };
for (const k of ["DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "NOTIFY_SOCKET", "INVOCATION_ID"]) delete env[k];

const receivers = [];
for (let k = 0; k < 8; k++) {
  const s = dgram.createSocket("udp4");
  s.on("message", () => {});
  await new Promise((r) => s.bind(0, "127.0.0.3", r));
  receivers.push(s);
}
const listenPort = 40000 + (process.pid % 10000);
const webPort = 50000 + (process.pid % 10000);
let ini = `[Ecoute]\r\nAdresse=127.0.0.2\r\nPort=${listenPort}\r\n[Reponse]\r\n`;
receivers.forEach((s, k) => { ini += `Adresse_${k}=127.0.0.3\r\nPort_${k}=${s.address().port}\r\n`; });
ini += `[Web]\r\nPort=${webPort}\r\n`;
writeFileSync(join(settings, "BV5_Tools_R8U8.ini"), ini);

const child = spawn(program, ["--settings", settings, ...(REACTIVE ? ["--reactive"] : [])],
  { env, stdio: ["ignore", "ignore", "pipe"] });
let log = "";
child.stderr.on("data", (d) => { log += d; });
for (let i = 0; i < 300 && !log.includes("web: page and /metrics on"); i++) await sleep(50);
if (!log.includes("web: page and /metrics on")) {
  console.error(`the program did not start its page:\n${log}`);
  child.kill("SIGKILL");
  process.exit(1);
}
const url = `http://127.0.0.1:${webPort}/`;
const sim = (...a) => execFileSync(cardSim, a, { env, encoding: "utf8" }).trim();

console.log(`== page and /metrics, ${new Date().toISOString()}, ${cpus().length} processors, load ${load()}`);
console.log(`program ${program}, ${REACTIVE ? "reactive" : "default (50 ms tick)"} mode, 8 reply rows registered`);

const { browser, profile } = await launchBrowser();
try {
  // ---- 1. state change -> DOM -------------------------------------------
  const page = await browser.newPage();
  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => document.getElementById("liaison").textContent === "En direct");
  await page.evaluate(() => {
    window.seen = [];
    const lamps = () => [...document.querySelectorAll("#entrees .lampe")]
      .map((l) => (l.classList.contains("on") ? "1" : "0")).join("");
    new MutationObserver(() => window.seen.push([lamps(), performance.timeOrigin + performance.now()]))
      .observe(document.getElementById("entrees"), { subtree: true, attributes: true });
  });
  const latencies = [];
  for (let i = 0; i < CHANGES; i++) {
    const word = (i % 2 ? 0x5a5a : 0xa5a5) ^ (i & 0xff);
    let bits = "";
    for (let b = 0; b < 16; b++) bits += (word >> b) & 1 ? "1" : "0";
    const changedAt = monoToWallMs(BigInt(sim("set-input", "0", "0", String(word))));
    let when = null;
    for (let t = 0; t < 200 && when === null; t++) {
      when = await page.evaluate((want) => {
        const hit = window.seen.find(([l]) => l === want);
        return hit ? hit[1] : null;
      }, bits);
      if (when === null) await sleep(5);
    }
    await page.evaluate(() => { window.seen = []; });
    if (when !== null) latencies.push(when - changedAt);
    await sleep(40 + (i % 7) * 5);
  }
  console.log(`state change -> page DOM updated:       ${summary(latencies)} (lost ${CHANGES - latencies.length})`);

  // The floor: a bare event from a node server to the same kind of update.
  const floorServer = http.createServer((req, res) => {
    if (req.url === "/e") {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-store" });
      floorServer.stream = res;
      return;
    }
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(`<!doctype html><div id="d"></div><script>
      new EventSource("/e").addEventListener("x", (e) => {
        const d = document.getElementById("d");
        d.textContent = JSON.parse(e.data).v;
        d.className = "v" + JSON.parse(e.data).v;
      });</script>`);
  });
  await new Promise((r) => floorServer.listen(0, "127.0.0.1", r));
  const floorPage = await browser.newPage();
  await floorPage.goto(`http://127.0.0.1:${floorServer.address().port}/`);
  for (let t = 0; t < 100 && !floorServer.stream; t++) await sleep(20);
  await floorPage.evaluate(() => {
    window.seen = [];
    new MutationObserver(() => window.seen.push([document.getElementById("d").textContent,
      performance.timeOrigin + performance.now()]))
      .observe(document.getElementById("d"), { subtree: true, attributes: true, childList: true });
  });
  const floor = [];
  for (let i = 0; i < CHANGES; i++) {
    const t0 = wallMs();
    floorServer.stream.write(`event: x\ndata: {"v":"${i}"}\n\n`);
    let when = null;
    for (let t = 0; t < 200 && when === null; t++) {
      when = await floorPage.evaluate((want) => {
        const hit = window.seen.find(([v]) => v === want);
        return hit ? hit[1] : null;
      }, String(i));
      if (when === null) await sleep(5);
    }
    if (when !== null) floor.push(when - t0);
    await sleep(40 + (i % 7) * 5);
  }
  console.log(`floor: bare event -> DOM (node server):  ${summary(floor)}`);
  await floorPage.close();
  floorServer.close();
  floorServer.closeAllConnections?.();
  await page.close();

  // ---- 2. /metrics scrape time, quiet and under a flood ------------------
  async function scrapes(n) {
    const times = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      const r = await fetch(`${url}metrics`);
      await r.text();
      times.push(performance.now() - t0);
      await sleep(20);
    }
    return times;
  }
  console.log(`/metrics scrape, quiet:                  ${summary(await scrapes(200))}`);
  const flooder = spawn(join(build, "bin/bench_udp_flood"), ["127.0.0.2", String(listenPort),
    String(FLOOD_RATE), "12"], { stdio: ["ignore", "pipe", "inherit"] });
  let floodOut = "";
  flooder.stdout.on("data", (d) => { floodOut += d; });
  await sleep(1000);
  const underFlood = await scrapes(300);
  await new Promise((r) => flooder.on("exit", r));
  console.log(`/metrics scrape, under the flood:        ${summary(underFlood)}`);
  console.log(`flood: ${floodOut.trim()}`);

  // ---- 3. resident memory with pages open -------------------------------
  await sleep(500);
  const before = rssKb(child.pid, "VmRSS");
  const contexts = [];
  for (let i = 0; i < PAGES; i++) {
    // A context each: one browser keeps at most six connections to a server.
    const ctx = await browser.createBrowserContext();
    const p = await ctx.newPage();
    await p.goto(url, { waitUntil: "load" });
    contexts.push(ctx);
  }
  let streams = 0;
  for (let t = 0; t < 100; t++) {
    const m = await (await fetch(`${url}metrics`)).text();
    streams = Number((m.match(/^bv5_tools_r8u8_web_event_streams (\d+)/m) || [0, 0])[1]);
    if (streams >= PAGES) break;
    await sleep(100);
  }
  // A few changes while they are open, so every page gets the state.
  for (let i = 0; i < 10; i++) {
    sim("set-input", "0", "0", String(i));
    await sleep(60);
  }
  const after = rssKb(child.pid, "VmRSS");
  console.log(`resident memory: ${before} kB with no page, ${after} kB with ${streams} pages following ` +
    `(+${after - before} kB); peak ${rssKb(child.pid, "VmHWM")} kB`);
  for (const c of contexts) await c.close();
  console.log(`== done, load ${load()}`);
} finally {
  await browser.close();
  child.kill("SIGTERM");
  receivers.forEach((s) => s.close());
  await sleep(300);
  rmSync(profile, { recursive: true, force: true });
  rmSync(root, { recursive: true, force: true });
}
