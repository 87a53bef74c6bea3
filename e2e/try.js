'use strict';
// The demo of scripts/try: on a sandbox firewall with the stand-ins, one managed sign-in (Google
// through the relay's own client) that adds a passkey when offered, then one sign-in with that
// passkey alone, in headless Chromium. Prints what a person would see at each step and the
// result that OPNsense's callback verified.
//
//   node e2e/try.js --sandbox <path of vantor-sandbox>
const path = require('node:path');
const { Sandbox } = require('./lib/sandbox');
const S = require('./lib/steps');

function option(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

let step = 0;
// One line for the page the browser shows now: where it is, its heading or message, its buttons.
async function show(page, doing) {
  const u = new URL(page.url());
  const where = `${u.origin}${u.pathname}`;
  const parts = await page.locator('h1, #m, #message').allInnerTexts();
  const text = parts.map((p) => p.trim()).filter(Boolean).join(' — ');
  const buttons = (await page.locator('main button, main a.btn, a#vantor').allInnerTexts())
    .map((b) => b.replace(/\s+/g, ' ').trim()).filter(Boolean);
  console.log(`  ${++step}. ${where}`);
  if (text) console.log(`     shows   "${text}"`);
  if (buttons.length) console.log(`     offers  ${buttons.map((b) => `[${b}]`).join(' ')}`);
  if (doing) console.log(`     → ${doing}`);
}

function showResult(result) {
  const p = result.payload;
  console.log(`  ${++step}. OPNsense's callback verified the result token with the key of webgui.json:`);
  console.log(`     login name "${p.sub}", state ${p.state} (the one its login page issued),`);
  console.log(`     issued ${new Date(p.iat * 1000).toISOString()}, valid ${p.exp - p.iat} seconds`);
}

async function managedSignIn(page, gui) {
  console.log('\n\x1b[1m== A first sign-in: Google through the relay\'s own client\x1b[0m');
  await page.goto(`${gui.origin}/`);
  await show(page, 'Login using Vantor');
  await S.openLogin(page, gui);
  await show(page, 'Continue with Google');
  await S.chooseMethod(page, 'Continue with Google');
  await page.waitForSelector('h1:text-is("Sign in to Google")');
  await show(page, 'Erin');
  await S.chooseAccount(page, 'Google', S.ACCOUNT.erin);
  await show(page, 'Add passkey');
  await page.getByRole('button', { name: 'Add passkey' }).click();
  await page.waitForURL((u) => u.hostname === S.RELAY_HOST);
  await show(page, 'Create a passkey (Chromium\'s virtual authenticator answers)');
  await S.chooseMethod(page, 'Create a passkey');
  showResult(await S.callbackResult(page, gui));
}

async function passkeySignIn(page, gui) {
  console.log('\n\x1b[1m== The next sign-in: that passkey alone\x1b[0m');
  step = 0;
  await page.goto(`${gui.origin}/`);
  await show(page, 'Login using Vantor');
  await S.openLogin(page, gui);
  await show(page, 'Sign in with a passkey');
  await S.chooseMethod(page, 'Sign in with a passkey');
  showResult(await S.callbackResult(page, gui));
}

async function main() {
  const bin = path.resolve(option('--sandbox'));
  const { chromium } = require('playwright-core');
  const sb = await Sandbox.start(bin, (text) => console.log(`  ${text}`));
  let browser;
  try {
    console.log(`\n  setup printed:\n${sb.setupOutput.trimEnd().replace(/^/gm, '    ')}`);
    browser = await sb.launchBrowser(chromium);
    const page = await (await browser.newContext()).newPage();
    await S.addAuthenticator(page);
    await managedSignIn(page, sb.gui);
    await passkeySignIn(page, sb.gui);
    console.log('\n\x1b[1m== vantor-opnsense passkeys\x1b[0m');
    console.log((await sb.admin('passkeys')).stdout.trimEnd().replace(/^/gm, '  '));
  } finally {
    if (browser) await browser.close();
    await sb.close();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(`try: ${e.stack || e}`);
  process.exit(1);
});
