// The page in a real browser (Debian's chromium through puppeteer-core), the
// program and its simulated card real too. Run by the test web_program_tests
// (tests/web/WebProgramTest.cpp), which starts the program and passes:
//   node page-test.mjs URL TOKEN CARD_SIM SCREENSHOT_DIR
// with BV5_CARD_SIM_DIR naming the program's simulated card. Exit 0 when
// every check held; 1 with the failed check; 3 when chromium or
// puppeteer-core is missing (named).
import { execFileSync } from "node:child_process";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser } from "./browser.mjs";

const [url, token, cardSim, shots] = process.argv.slice(2);
if (!shots) {
  console.error("usage: node page-test.mjs URL TOKEN CARD_SIM SCREENSHOT_DIR");
  process.exit(2);
}
const origin = new URL(url).origin;

function sim(...args) {
  return execFileSync(cardSim, args, { encoding: "utf8" }).trim();
}

let failures = 0;
function check(ok, what) {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures++;
}

const { browser, profile } = await launchBrowser();
try {
  const page = await browser.newPage();
  const foreign = [];
  page.on("request", (r) => {
    if (!r.url().startsWith(origin + "/")) foreign.push(r.url());
  });
  const consoleErrors = [];
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));

  // A phone's width.
  await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 1 });
  await page.goto(url, { waitUntil: "load" });
  await page.waitForFunction(() => document.getElementById("liaison").textContent === "En direct",
    { timeout: 5000 });
  check(true, "the page is live (event stream open)");

  const lamps = (id) => page.$$eval(`#${id} .bit:not(.hors) .lampe`,
    (ls) => ls.map((l) => (l.classList.contains("on") ? "1" : "0")).join(""));

  // Inputs follow the card within 1 s, each time.
  for (const value of [0x9, 0x6, 0xa5a5, 0x8001, 0]) {
    let bits = "";
    for (let i = 0; i < 16; i++) bits += (value >> i) & 1 ? "1" : "0";
    sim("set-input", "0", "0", `0x${value.toString(16)}`);
    const t0 = Date.now();
    let seen = true;
    try {
      await page.waitForFunction((want) => {
        const ls = [...document.querySelectorAll("#entrees .bit:not(.hors) .lampe")];
        return ls.map((l) => (l.classList.contains("on") ? "1" : "0")).join("") === want;
      }, { timeout: 1000, polling: "mutation" }, bits);
    } catch (e) {
      seen = false;
    }
    check(seen, `inputs ${bits} shown within 1 s (${Date.now() - t0} ms; shows ${await lamps("entrees")})`);
  }

  // Switching asks for the token once; a wrong one is refused and switches nothing.
  const before = Number(sim("get-output", "0", "0"));
  check((before & 0x20) === 0, `output 5 is off to begin with (outputs ${before})`);
  await page.click('#sorties .lampe[data-n="5"]');
  await page.waitForSelector("#jeton-form:not([hidden])", { timeout: 2000 });
  await page.type("#jeton", "not-the-token");
  await page.click('#jeton-form button[type="submit"]');
  await page.waitForFunction(
    () => document.getElementById("message").textContent.startsWith("Jeton refusé"),
    { timeout: 3000 });
  check(true, "a wrong token is refused on the page");
  check(Number(sim("get-output", "0", "0")) === before, "and no output was written");
  const noToken = await page.evaluate(async () => {
    const r = await fetch("/sorties", { method: "POST", body: "F1" });
    return r.status;
  });
  check(noToken === 401, `a switch without the token is refused (${noToken})`);

  // With the token the output switches, and the page shows it.
  await page.type("#jeton", token);
  await page.click('#jeton-form button[type="submit"]');
  let switched = true;
  try {
    sim("wait-output", "0", "0", String(before | 0x20), "3000");
  } catch (e) {
    switched = false;
  }
  check(switched, "with the token, output 5 switched on at the card");
  await page.waitForSelector('#sorties .lampe[data-n="5"].on', { timeout: 2000 });
  check(true, "and its lamp is on");
  let journalled = true;
  try {
    await page.waitForFunction(() => [...document.querySelectorAll("#journal-traitees li")]
      .some((li) => li.textContent.endsWith("[Web 127.0.0.1] R8U8Out:F1")), { timeout: 2000 });
  } catch (e) {
    journalled = false;
  }
  check(journalled, "and the switch is journalled with its source ([Web 127.0.0.1] R8U8Out:F1)");

  // An output that does not follow is shown as the card reads it, marked.
  sim("stick-output", "0", "0", "0x40", "0x0");
  await page.click('#sorties .lampe[data-n="6"]');
  let marked = true;
  try {
    await page.waitForSelector('#sorties .lampe[data-n="6"].ecart', { timeout: 3000 });
  } catch (e) {
    marked = false;
  }
  const title = await page.$eval('#sorties .lampe[data-n="6"]', (l) => l.title);
  check(marked && title === "Commandée active, relue inactive",
    `a read-back mismatch is shown ("${title}")`);

  sim("set-input", "0", "0", "0xa5a5");
  await page.waitForFunction(() => document.querySelector('#entrees .lampe[data-n="0"]').classList.contains("on"),
    { timeout: 1000 });

  const width = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
  check(width[0] <= width[1], `nothing wider than the phone's screen (${width[0]} <= ${width[1]})`);
  await page.screenshot({ path: join(shots, "web-page-phone.png"), fullPage: true });
  await page.setViewport({ width: 1100, height: 800, deviceScaleFactor: 1 });
  await new Promise((r) => setTimeout(r, 200));
  await page.screenshot({ path: join(shots, "web-page.png"), fullPage: true });

  check(foreign.length === 0, `every file came from the program (${foreign.join(", ") || "none other"})`);
  check(consoleErrors.filter((e) => !e.includes("401")).length === 0,
    `no script errors (${consoleErrors.join(" | ") || "none"})`);
} catch (e) {
  console.log(`FAIL ${e && e.message ? e.message : e}`);
  failures++;
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(failures === 0 ? "page: every check held" : `page: ${failures} check(s) failed`);
process.exit(failures === 0 ? 0 : 1);
