'use strict';
// A stand-in for the firewall's web GUI at https://fw.example.test:<port>: its login page with
// the "Login using Vantor" link that OPNsense's plugin builds (a fresh state per page), and the
// plugin's callback /api/vantor/auth/callback, which checks the result token with the key from
// webgui.json, accepts each state once, and records every result for the suite.
const crypto = require('node:crypto');
const https = require('node:https');
const { verifyResult } = require('./token');

const CALLBACK = '/api/vantor/auth/callback';

function escapeHTML(s) {
  return String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page(title, body) {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1"><title>${escapeHTML(title)}</title>
<style>body{font:16px/1.5 system-ui,sans-serif;max-width:420px;margin:40px auto;padding:0 16px}
.banner{background:#f2c94c;color:#2b2100;font-size:13px;font-weight:600;padding:4px 8px;margin-bottom:16px}
a.btn{display:block;padding:10px 14px;border:1px solid #888;border-radius:8px;text-decoration:none;color:inherit}</style>
</head><body><div class="banner">Stand-in OPNsense web GUI for development</div>${body}</body></html>`;
}

class WebGUI {
  // cert, key: PEM texts of the web GUI's certificate.
  constructor({ cert, key, host }) {
    this.host = host;
    this.service = '';        // the sign-in service's origin, set once it runs
    this.publicKey = '';      // webgui.json's "key", set after setup
    this.issued = new Set();  // states handed out and not yet used
    this.results = [];        // {state, token, payload} or {state, token, error}
    this.server = https.createServer({ cert, key }, (req, res) => this.handle(req, res));
  }

  async listen() {
    await new Promise((ok, fail) => {
      this.server.once('error', fail);
      this.server.listen(0, '127.0.0.1', ok);
    });
    this.port = this.server.address().port;
    this.origin = `https://${this.host}:${this.port}`;
    return this.port;
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((ok) => this.server.close(ok));
  }

  // The link of OPNsense's login page: /signin with the callback address and a new state.
  loginLink() {
    const state = crypto.randomBytes(24).toString('base64url');
    this.issued.add(state);
    const q = new URLSearchParams({ redirect_uri: `${this.origin}${CALLBACK}`, state });
    return { url: `${this.service}/signin?${q}`, state };
  }

  handle(req, res) {
    const url = new URL(req.url, this.origin);
    const send = (status, title, body) => {
      res.writeHead(status, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
      res.end(page(title, body));
    };
    if (req.method === 'GET' && url.pathname === '/') {
      const { url: link, state } = this.loginLink();
      return send(200, 'Login | OPNsense',
        `<h1>OPNsense</h1><p>Sign in to the web GUI.</p>` +
        `<a class="btn" id="vantor" data-state="${escapeHTML(state)}" href="${escapeHTML(link)}">Login using Vantor</a>`);
    }
    if (req.method === 'GET' && url.pathname === CALLBACK) {
      const token = url.searchParams.get('result') || '';
      const record = { token, query: [...url.searchParams.keys()] };
      try {
        const payload = verifyResult(token, this.publicKey);
        record.state = payload.state;
        if (!this.issued.delete(payload.state)) throw new Error('state was not issued here or was used');
        record.payload = payload;
      } catch (e) {
        record.error = e.message;
      }
      this.results.push(record);
      if (record.error) return send(403, 'Sign-in refused', `<h1 id="result">Sign-in refused</h1><p>${escapeHTML(record.error)}</p>`);
      return send(200, 'Dashboard | OPNsense', `<h1 id="result">Signed in as ${escapeHTML(record.payload.sub)}</h1>`);
    }
    return send(404, 'Not found', '<h1>Not found</h1>');
  }
}

module.exports = { WebGUI, CALLBACK };
