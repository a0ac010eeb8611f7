// Starts Debian's chromium, headless, with a fresh profile, through
// puppeteer-core (which never downloads a browser). Exits 3 naming what is
// missing: the chromium package or the npm package.
import { existsSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const CHROMIUM = process.env.BV5_CHROMIUM || "/usr/bin/chromium";

export async function launchBrowser(extraArgs = []) {
  if (!existsSync(CHROMIUM)) {
    console.log(`FAIL chromium is missing: ${CHROMIUM} does not exist (Debian package chromium; tools/install-deps.sh installs it)`);
    process.exit(3);
  }
  let puppeteer;
  try {
    puppeteer = (await import("puppeteer-core")).default;
  } catch (e) {
    console.log("FAIL the npm package puppeteer-core is missing in tests/web/browser/node_modules " +
      "(tools/install-deps.sh runs npm ci there)");
    process.exit(3);
  }
  const profile = mkdtempSync(join(tmpdir(), "bv5-chromium-"));
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: profile,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      ...extraArgs,
    ],
  });
  return { browser, profile };
}
