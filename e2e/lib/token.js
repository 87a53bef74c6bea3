'use strict';
// Checks a result token the way OPNsense's plugin does: compact JWS, protected header exactly
// {"alg":"RS256","typ":"JWT"}, an RSASSA-PKCS1-v1_5 SHA-256 signature by the key that setup
// published in webgui.json, and a payload of exactly "exp", "iat", "state", "sub" with a lifetime
// of 60 seconds that covers now. Throws an Error naming the first check that fails.
const crypto = require('node:crypto');

function part(text, what) {
  try {
    return JSON.parse(Buffer.from(text, 'base64url').toString('utf8'));
  } catch (e) {
    throw new Error(`${what} is not base64url JSON`);
  }
}

function verifyResult(token, publicKeyPem, nowSeconds = Math.floor(Date.now() / 1000)) {
  const parts = String(token).split('.');
  if (parts.length !== 3) throw new Error('not a compact JWS');
  const header = part(parts[0], 'header');
  if (JSON.stringify(header) !== '{"alg":"RS256","typ":"JWT"}') {
    throw new Error(`unexpected header ${JSON.stringify(header)}`);
  }
  const signed = Buffer.from(`${parts[0]}.${parts[1]}`);
  const signature = Buffer.from(parts[2], 'base64url');
  const key = crypto.createPublicKey(publicKeyPem);
  if (key.asymmetricKeyType !== 'rsa') throw new Error('the published key is not RSA');
  if (!crypto.verify('sha256', signed, key, signature)) throw new Error('signature does not verify');
  const payload = part(parts[1], 'payload');
  const keys = Object.keys(payload).join(',');
  if (keys !== 'exp,iat,state,sub') throw new Error(`payload members are ${keys}`);
  for (const k of ['exp', 'iat']) {
    if (!Number.isInteger(payload[k])) throw new Error(`${k} is not an integer`);
  }
  if (payload.exp - payload.iat !== 60) throw new Error(`lifetime is ${payload.exp - payload.iat} s`);
  if (payload.iat > nowSeconds + 5) throw new Error('issued in the future');
  if (payload.exp <= nowSeconds) throw new Error('expired');
  if (typeof payload.sub !== 'string' || payload.sub === '') throw new Error('no subject');
  return payload;
}

module.exports = { verifyResult };
