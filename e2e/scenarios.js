'use strict';
// The browser scenarios: each starts at OPNsense's login link in a fresh browser context and
// follows the sign-in to where a person would end up. `t` holds the page, its context, the
// sandbox (sb), the stand-in web GUI (gui) and shoot(name) for the screenshots.
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { verifyResult } = require('./lib/token');
const S = require('./lib/steps');

// A result naming sub, from the flow that the login link with `state` began.
function expectSignedIn(result, sub, state) {
  assert.equal(result.payload.sub, sub, 'signed in as');
  assert.equal(result.payload.state, state, 'the state of the login link comes back');
  assert.equal(result.payload.exp - result.payload.iat, 60, 'the token lives 60 seconds');
}

// The offer, answered with "Not now"; the sign-in then ends at the callback.
async function declineOffer(t) {
  assert.equal(await S.heading(t.page), S.TEXT.offer);
  await t.page.getByRole('button', { name: 'Not now' }).click();
  return S.callbackResult(t.page, t.gui);
}

// A sign-in with the given OAuth method and account up to the offer, declined.
async function oauthSignIn(t, method, provider, account) {
  const { state } = await S.openLogin(t.page, t.gui);
  await S.chooseMethod(t.page, method);
  await S.chooseAccount(t.page, provider, account);
  return { state, result: await declineOffer(t) };
}

// A sign-in with the passkey of the page's authenticator alone; ends at the callback.
async function passkeySignIn(t) {
  const { state } = await S.openLogin(t.page, t.gui);
  await S.chooseMethod(t.page, 'Sign in with a passkey');
  return { state, result: await S.callbackResult(t.page, t.gui) };
}

// The web GUI's login page again, with no new result recorded since `count`.
async function expectBackAtWebGUI(t, count) {
  await t.page.waitForURL((u) => u.origin === t.gui.origin && u.pathname === '/');
  assert.equal(t.gui.results.length, count, 'no result token was sent');
}

// The web GUI's check, which every scenario relies on, is not vacuous: each alteration of a
// real token is refused. Altered payloads are signed again with the service's own key (read
// from the sandbox), so only the altered part can be the reason.
function verifierRefusesAltered(token, t) {
  const [h, p, sig] = token.split('.');
  const key = fs.readFileSync(path.join(t.sb.root, 'usr/local/etc/vantor-opnsense/result.key'), 'utf8');
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const signed = (header, payload) => {
    const input = `${b64(header)}.${b64(payload)}`;
    return `${input}.${crypto.sign('sha256', Buffer.from(input), key).toString('base64url')}`;
  };
  const payload = JSON.parse(Buffer.from(p, 'base64url'));
  const header = { alg: 'RS256', typ: 'JWT' };
  assert.equal(verifyResult(signed(header, payload), t.gui.publicKey).sub, payload.sub, 're-signing alone changes nothing');
  const flipped = Buffer.from(sig, 'base64url');
  flipped[0] ^= 1;
  const now = Math.floor(Date.now() / 1000);
  const cases = [
    ['one flipped signature bit', `${h}.${p}.${flipped.toString('base64url')}`, /signature/],
    ['a key id in the header', signed({ ...header, kid: 'x' }, payload), /header/],
    ['a lifetime of 61 seconds', signed(header, { ...payload, exp: payload.iat + 61 }), /lifetime/],
    ['a member more', signed(header, { ...payload, admin: true }), /members/],
    ['expired', signed(header, { ...payload, iat: now - 120, exp: now - 60 }), /expired/],
    ['no signature', `${h}.${p}.`, /signature/],
  ];
  for (const [what, altered, reason] of cases) {
    assert.throws(() => verifyResult(altered, t.gui.publicKey), reason, what);
  }
}

module.exports = [
  {
    name: 'managed OpenID Connect sign-in (Google through the relay\'s own client)',
    async run(t) {
      const { state, relayResponse } = await S.openLogin(t.page, t.gui);
      await S.relayIsSecure(t.page, relayResponse);
      assert.equal((await t.page.locator('#message').textContent()).trim(), 'OPNsense on fw.example.test');
      assert.deepEqual(await S.relayMethods(t.page), ['Continue with GitHub', 'Continue with Google',
        'Continue with Example IdP', 'Sign in with a passkey', 'Cancel']);
      await S.chooseMethod(t.page, 'Continue with Google');
      await S.chooseAccount(t.page, 'Google', S.ACCOUNT.alice);
      const result = await declineOffer(t);
      expectSignedIn(result, 'alice', state);
      verifierRefusesAltered(result.token, t);
    },
  },
  {
    name: 'own OpenID Connect client found through discovery',
    async run(t) {
      const { state, result } = await oauthSignIn(t, 'Continue with Example IdP', 'Example IdP', S.ACCOUNT.alice);
      expectSignedIn(result, 'alice', state);
    },
  },
  {
    // GitHub's user document leaves the email out for these accounts: only its email list
    // endpoint proves the address, so a sign-in here means that list was read.
    name: 'own plain OAuth 2 client (GitHub) with the email list endpoint',
    async run(t) {
      const { state, result } = await oauthSignIn(t, 'Continue with GitHub', 'GitHub', S.ACCOUNT.alice);
      expectSignedIn(result, 'alice', state);
    },
  },
  {
    name: 'first sign-in offers a passkey: Add passkey, then a sign-in with that passkey alone',
    passkeys: true,
    async run(t) {
      const { state } = await S.signInWithGoogle(t.page, t.gui, S.ACCOUNT.erin);
      assert.equal(await S.heading(t.page), S.TEXT.offer);
      await t.shoot('offer');
      await t.page.getByRole('button', { name: 'Add passkey' }).click();
      await t.page.waitForURL((u) => u.hostname === S.RELAY_HOST);
      assert.deepEqual(await S.relayMethods(t.page), ['Create a passkey', 'Cancel']);
      await S.chooseMethod(t.page, 'Create a passkey');
      expectSignedIn(await S.callbackResult(t.page, t.gui), 'erin', state);
      const creds = await t.authenticator.credentials();
      assert.equal(creds.length, 1, 'one passkey in the authenticator');
      assert.equal(creds[0].rpId, S.RELAY_HOST);
      assert.match((await t.sb.admin('passkeys', 'list')).stdout, /^erin@example\.test +Chrome on Linux +\d{4}-\d\d-\d\d +\S{12}$/m);

      const again = await passkeySignIn(t);
      expectSignedIn(again.result, 'erin', again.state);
    },
  },
  {
    name: '"Not now" sets the later cookie and the next sign-in skips the offer',
    async run(t) {
      const first = await oauthSignIn(t, 'Continue with Google', 'Google', S.ACCOUNT.alice);
      expectSignedIn(first.result, 'alice', first.state);
      const later = (await t.context.cookies()).find((c) => c.name === 'opnsense_passkey_later');
      assert.ok(later, 'the later cookie is set');
      assert.equal(later.value, '1');
      assert.ok(later.httpOnly && later.secure && later.sameSite === 'Lax', 'HttpOnly, Secure, SameSite=Lax');
      const days = (later.expires - Date.now() / 1000) / 86400;
      assert.ok(days > 29.9 && days <= 30, `it lasts 30 days, not ${days}`);

      const done = [];
      t.page.on('response', (r) => { if (new URL(r.url()).pathname === '/done') done.push(r.status()); });
      const { state } = await S.signInWithGoogle(t.page, t.gui, S.ACCOUNT.alice);
      expectSignedIn(await S.callbackResult(t.page, t.gui), 'alice', state);
      assert.deepEqual(done, [302], 'the sign-in went from /done straight to the callback');
    },
  },
  {
    name: 'refused accounts, "Use another account", then success in the same flow',
    async run(t) {
      const { state } = await S.signInWithGoogle(t.page, t.gui, S.ACCOUNT.dave);
      const flow = new URL(t.page.url()).searchParams.get('flow');
      assert.equal(await S.heading(t.page), S.TEXT.refused('dave@example.test'));
      assert.equal((await t.page.locator('main p').last().textContent()).trim(), S.TEXT.askAdmin('dave@example.test'));
      assert.equal(await t.page.getByRole('link', { name: 'Back to OPNsense' }).getAttribute('href'), t.gui.origin);
      await t.shoot('refused');

      await t.page.getByRole('link', { name: 'Use another account' }).click();
      await S.chooseMethod(t.page, 'Continue with Google');
      await S.chooseAccount(t.page, 'Google', S.ACCOUNT.shared);
      assert.equal(await S.heading(t.page), S.TEXT.refused('shared@example.test'));
      assert.equal(new URL(t.page.url()).searchParams.get('flow'), flow, 'the same flow');

      await t.page.getByRole('link', { name: 'Use another account' }).click();
      await S.chooseMethod(t.page, 'Continue with Google');
      await S.chooseAccount(t.page, 'Google', S.ACCOUNT.alice);
      expectSignedIn(await declineOffer(t), 'alice', state);
    },
  },
  {
    name: 'an email the provider has not verified goes back to the web GUI',
    async run(t) {
      const count = t.gui.results.length;
      await S.signInWithGoogle(t.page, t.gui, S.ACCOUNT.aliceUnverified);
      await expectBackAtWebGUI(t, count);
    },
  },
  {
    name: 'cancel at the relay goes back to the web GUI',
    async run(t) {
      const count = t.gui.results.length;
      await S.openLogin(t.page, t.gui);
      await S.chooseMethod(t.page, 'Cancel');
      await expectBackAtWebGUI(t, count);
    },
  },
  {
    // Flows live in the service's memory for ten minutes; a restart ends them all at once.
    name: 'a flow that ended meanwhile (service restarted) shows the expired page',
    async run(t) {
      await S.openLogin(t.page, t.gui);
      await t.sb.restartService();
      const [done] = await Promise.all([
        t.page.waitForResponse((r) => new URL(r.url()).pathname === '/done'),
        (async () => {
          await S.chooseMethod(t.page, 'Continue with Google');
          await S.chooseAccount(t.page, 'Google', S.ACCOUNT.alice);
        })(),
      ]);
      assert.equal(done.status(), 400);
      assert.equal(await S.message(t.page), S.TEXT.expired);
      assert.equal(await t.page.locator('main a').count(), 0, 'no way onward from this page');
      await t.shoot('expired');
    },
  },
  {
    name: 'an enrolment link from "passkeys add" adds a passkey once and is refused when reused',
    passkeys: true,
    async run(t) {
      const out = (await t.sb.admin('passkeys', 'add', ' Frank@Example.test ')).stdout;
      const printed = out.match(/^Open this link to add a passkey for frank@example\.test \(valid 10 minutes, once\):\n(https:\/\/\S+)\n$/);
      assert.ok(printed, `the command printed the link: ${out}`);
      // The link names the app address (port 7443); the sandbox's service listens elsewhere.
      const link = new URL(printed[1]);
      assert.equal(link.origin, 'https://fw.example.test:7443');
      const here = `${t.sb.service}${link.pathname}${link.search}`;

      await t.page.goto(here);
      assert.equal(await S.heading(t.page), S.TEXT.linkTitle);
      await t.shoot('link');
      await t.page.getByRole('button', { name: 'Add passkey' }).click();
      await t.page.waitForURL((u) => u.hostname === S.RELAY_HOST);
      await S.chooseMethod(t.page, 'Create a passkey');
      await t.page.waitForURL((u) => u.pathname === '/passkey/done');
      assert.equal(await S.message(t.page), S.TEXT.passkeyAdded);

      await t.page.goto(here);
      const [reused] = await Promise.all([
        t.page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/passkey/add'),
        t.page.getByRole('button', { name: 'Add passkey' }).click(),
      ]);
      assert.equal(reused.status(), 400);
      assert.equal(await S.message(t.page), S.TEXT.linkExpired);

      const { state, result } = await passkeySignIn(t);
      expectSignedIn(result, 'frank', state);
    },
  },
  {
    name: 'relay down: the error page and its way back to the web GUI',
    async run(t) {
      await t.sb.relay('down');
      try {
        await t.page.goto(`${t.gui.origin}/`);
        const [signin] = await Promise.all([
          t.page.waitForResponse((r) => new URL(r.url()).pathname === '/signin'),
          t.page.click('#vantor'),
        ]);
        assert.equal(signin.status(), 503);
        assert.equal(await S.message(t.page), S.TEXT.error);
        await t.shoot('error');
        await t.page.getByRole('link', { name: 'Back to OPNsense' }).click();
        await t.page.waitForURL((u) => u.origin === t.gui.origin && u.pathname === '/');
      } finally {
        await t.sb.relay('up');
      }
    },
  },
];
