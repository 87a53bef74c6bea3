'use strict';
// The browser suite: the whole sign-in in headless Chromium (Debian's /usr/bin/chromium through
// playwright-core) against the real service on a sandbox firewall and the stand-ins, all on
// loopback. One browser for the run, a fresh context per scenario, each with its own time limit.
//
//   node e2e/run.js --sandbox <path of vantor-sandbox> [--screenshots <dir>] [--only <text>]
//
// Screenshots of the service's pages (offer, refused, error, expired, link) in light and dark
// mode and at a phone's width go to --screenshots, else to a new temporary folder. The last line
// is "N passed, N failed"; the exit code is 0 when nothing failed, 77 when the machine lacks
// what the suite needs (reported as skipped), else 1.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Sandbox } = require('./lib/sandbox');

const SKIP = 77;
const SCENARIO_MS = 90000;
const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1000, height: 760 };

function option(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

// What the suite needs from the machine, or why it cannot run.
function missing(bin) {
  if (!bin || !fs.existsSync(bin)) return `no vantor-sandbox at ${bin} (pass --sandbox)`;
  const chromium = process.env.VANTOR_CHROMIUM || '/usr/bin/chromium';
  if (!fs.existsSync(chromium)) return `no ${chromium} (scripts/bootstrap installs it)`;
  try {
    require.resolve('playwright-core');
  } catch {
    return 'no playwright-core in e2e/node_modules (scripts/bootstrap runs npm ci)';
  }
  const certutil = process.env.PATH.split(':').some((d) => fs.existsSync(path.join(d, 'certutil')));
  return certutil ? '' : 'no certutil (scripts/bootstrap installs libnss3-tools)';
}

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, fail) => {
    timer = setTimeout(() => fail(new Error(`${what}: no end after ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Light, dark and phone-width pictures of the page as it is now.
function shooter(page, dir, taken) {
  return async (name) => {
    const variants = [['light', DESKTOP], ['dark', DESKTOP], ['phone', PHONE]];
    for (const [scheme, size] of variants) {
      await page.setViewportSize(size);
      await page.emulateMedia({ colorScheme: scheme === 'dark' ? 'dark' : 'light' });
      const file = path.join(dir, `${name}-${scheme}.png`);
      await page.screenshot({ path: file, fullPage: true });
      taken.push(file);
    }
    await page.setViewportSize(DESKTOP);
    await page.emulateMedia({ colorScheme: 'light' });
  };
}

async function runScenario(browser, sb, s, shots, taken) {
  const context = await browser.newContext({ viewport: DESKTOP, colorScheme: 'light' });
  const page = await context.newPage();
  try {
    const t = { page, context, sb, gui: sb.gui, shoot: shooter(page, shots, taken) };
    if (s.passkeys) t.authenticator = await require('./lib/steps').addAuthenticator(page);
    await withTimeout(s.run(t), s.timeoutMs || SCENARIO_MS, s.name);
  } catch (e) {
    const file = path.join(shots, `failed-${taken.length}.png`);
    await page.screenshot({ path: file, fullPage: true }).catch(() => {});
    e.where = `${page.url()} (screenshot ${file})`;
    throw e;
  } finally {
    await context.close();
  }
}

async function main() {
  const bin = option('--sandbox') || process.env.VANTOR_SANDBOX;
  const why = missing(bin);
  if (why) {
    console.log(`browser suite skipped: ${why}`);
    return SKIP;
  }
  const { chromium } = require('playwright-core');
  const only = option('--only');
  const scenarios = require('./scenarios').filter((s) => !only || s.name.includes(only));
  const shots = option('--screenshots') || fs.mkdtempSync(path.join(os.tmpdir(), 'vantor-e2e-shots-'));
  fs.mkdirSync(shots, { recursive: true });
  const started = Date.now();
  const sb = await Sandbox.start(path.resolve(bin));
  let browser;
  let passed = 0;
  let failed = 0;
  const taken = [];
  try {
    browser = await sb.launchBrowser(chromium);
    for (const s of scenarios) {
      const t0 = Date.now();
      try {
        await runScenario(browser, sb, s, shots, taken);
        passed++;
        console.log(`ok    ${s.name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
      } catch (e) {
        failed++;
        console.log(`FAIL  ${s.name}\n      ${e.stack || e}\n      at ${e.where || '?'}`);
        console.log(`      service log:\n${sb.serviceLogTail().replace(/^/gm, '        ')}`);
      }
    }
  } finally {
    if (browser) await browser.close();
    await sb.close();
  }
  console.log(`screenshots (${taken.length}) in ${shots}; ${((Date.now() - started) / 1000).toFixed(1)} s in all`);
  console.log(`${passed} passed, ${failed} failed`);
  return failed ? 1 : 0;
}

main().then((code) => process.exit(code), (e) => {
  console.error(e.stack || e);
  console.log('0 passed, 1 failed');
  process.exit(1);
});
