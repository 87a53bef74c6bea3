'use strict';
// What a person does in the browser during a sign-in, as small steps with checks, shared by the
// suite and the demo. Texts are the pages' own.
const assert = require('node:assert/strict');

const RELAY_HOST = 'acme.login.example.test';

// The service's texts (the OPNsense integration's table and the bridge's).
const TEXT = {
  offer: 'Sign in faster next time: add a passkey',
  refused: (email) => `${email} has no OPNsense account here.`,
  askAdmin: (email) => `Ask an administrator to add a user with the email ${email} under System › Access › Users.`,
  expired: 'This sign-in expired. Start again from OPNsense.',
  error: 'Sign-in failed. Start again from OPNsense.',
  linkTitle: 'Add a passkey for OPNsense',
  passkeyAdded: 'Passkey added. You can close this window.',
  linkExpired: 'This link expired or was already used. Ask for a new one.',
};

// The providers' test accounts, by the index of their button (TestAccounts in standins/sandbox.cc).
const ACCOUNT = { alice: 0, aliceUnverified: 1, shared: 2, dave: 3, erin: 4 };

// A virtual platform authenticator for the page (it belongs to this page's target).
async function addAuthenticator(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('WebAuthn.enable', { enableUI: false });
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: { protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
      isUserVerified: true, automaticPresenceSimulation: true },
  });
  return {
    credentials: async () => (await cdp.send('WebAuthn.getCredentials', { authenticatorId })).credentials,
  };
}

// The web GUI's login page, then "Login using Vantor": ends on the relay's page of the new
// transaction, which must be a secure page of the relay under the test CA.
async function openLogin(page, gui) {
  await page.goto(`${gui.origin}/`);
  const state = await page.locator('#vantor').getAttribute('data-state');
  const [relayResponse] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).hostname === RELAY_HOST && r.request().isNavigationRequest()),
    page.click('#vantor'),
  ]);
  await page.waitForLoadState();
  assert.equal(new URL(page.url()).hostname, RELAY_HOST, 'the browser is at the relay');
  return { state, relayResponse };
}

async function relayIsSecure(page, response) {
  assert.equal(await page.evaluate(() => window.isSecureContext), true, 'the relay page is a secure context');
  const details = await response.securityDetails();
  assert.ok(details, 'the relay page came over TLS');
  assert.equal(details.issuer, 'vantor test CA', 'the relay certificate is the test CA\'s');
}

// On the relay's page: the method buttons' labels in order.
async function relayMethods(page) {
  return page.locator('main button').allTextContents();
}

async function chooseMethod(page, label) {
  await page.getByRole('button', { name: label, exact: true }).click();
}

// On a provider's login page: the account with that index.
async function chooseAccount(page, provider, index) {
  await page.waitForSelector(`h1:text-is("Sign in to ${provider}")`);
  await Promise.all([page.waitForNavigation(), page.click(`button[name=standin_user][value="${index}"]`)]);
  await page.waitForLoadState();
}

async function heading(page) {
  return (await page.locator('h1').first().textContent()).trim();
}

async function message(page) {
  return (await page.locator('#m').textContent()).trim();
}

// Waits for the web GUI's callback page and returns the result the web GUI recorded.
async function callbackResult(page, gui) {
  await page.waitForURL((u) => u.origin === gui.origin && u.pathname === '/api/vantor/auth/callback');
  await page.waitForSelector('#result');
  const r = gui.results[gui.results.length - 1];
  assert.ok(r, 'the callback recorded a result');
  assert.deepEqual(r.query, ['result'], 'the callback\'s only parameter is "result"');
  assert.equal(r.error, undefined, `the result token is refused: ${r.error}`);
  return r;
}

// The whole managed Google sign-in from the login link to the service's next page.
async function signInWithGoogle(page, gui, account) {
  const start = await openLogin(page, gui);
  await chooseMethod(page, 'Continue with Google');
  await chooseAccount(page, 'Google', account);
  return start;
}

module.exports = {
  TEXT, ACCOUNT, RELAY_HOST, addAuthenticator, openLogin, relayIsSecure, relayMethods, chooseMethod,
  chooseAccount, heading, message, callbackResult, signInWithGoogle,
};
