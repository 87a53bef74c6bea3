'use strict';
// The world of one suite run, all on loopback in a fresh temporary folder: the stand-in relay and
// providers (`vantor-sandbox standins`), a sandbox firewall root set up with `setup`, the stand-in
// web GUI with OPNsense's callback, the service (`vantor-sandbox serve`, restartable on its port)
// and headless Chromium trusting the test CA through an NSS database in a HOME of its own.
// Only processes started here are ended, by their pid.
const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { WebGUI } = require('./webgui');

const FIREWALL = 'fw.example.test';
// The sandbox's OPNsense users; the providers' test accounts (TestAccounts in standins/sandbox.cc)
// prove these emails.
const USERS = [
  'alice:alice@example.test',
  'bob:shared@example.test',
  'carol:shared@example.test',
  'dave:dave@example.test:1',
  'erin:erin@example.test',
  'frank:frank@example.test',
];

// Children still running when this process ends (normally, by an error or by a signal) get
// SIGTERM, so a killed suite leaves nothing behind.
const live = new Set();
process.once('exit', () => {
  for (const proc of live) {
    try { process.kill(proc.pid, 'SIGTERM'); } catch { /* already gone */ }
  }
});
for (const sig of ['SIGINT', 'SIGTERM']) process.once(sig, () => process.exit(128 + os.constants.signals[sig]));

function run(file, args, opts = {}) {
  return new Promise((resolve) => {
    execFile(file, args, { ...opts, encoding: 'utf8' }, (err, stdout, stderr) => {
      resolve({ code: err ? (typeof err.code === 'number' ? err.code : 1) : 0, stdout, stderr });
    });
  });
}

async function mustRun(file, args, opts) {
  const r = await run(file, args, opts);
  if (r.code !== 0) throw new Error(`${path.basename(file)} ${args.join(' ')}: exit ${r.code}: ${r.stderr}${r.stdout}`);
  return r;
}

// A child process whose first line on standard output is JSON; its standard error goes to logFile.
function startChild(file, args, logFile) {
  const log = fs.openSync(logFile, 'a');
  const proc = spawn(file, args, { stdio: ['ignore', 'pipe', log] });
  fs.closeSync(log);
  live.add(proc);
  const exited = new Promise((ok) => proc.once('exit', (code, signal) => {
    live.delete(proc);
    ok({ code, signal });
  }));
  const first = new Promise((ok, fail) => {
    let buf = '';
    const timer = setTimeout(() => fail(new Error(`${path.basename(file)} ${args[0]}: no answer in 20 s`)), 20000);
    proc.stdout.on('data', (chunk) => {
      buf += chunk;
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        try { ok(JSON.parse(buf.slice(0, nl))); } catch (e) { fail(e); }
      }
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      fail(new Error(`${path.basename(file)} ${args[0]} ended (${code ?? signal}); see ${logFile}`));
    });
  });
  return { proc, first, exited };
}

async function stopChild(child) {
  if (!child || child.proc.exitCode !== null || child.proc.signalCode !== null) return;
  process.kill(child.proc.pid, 'SIGTERM');
  const timer = setTimeout(() => {
    try { process.kill(child.proc.pid, 'SIGKILL'); } catch { /* it ended meanwhile */ }
  }, 5000);
  await child.exited;
  clearTimeout(timer);
}

class Sandbox {
  constructor(bin) {
    this.bin = bin;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantor-e2e-'));
    this.root = path.join(this.dir, 'root');
    this.home = path.join(this.dir, 'home');
    this.serviceLog = path.join(this.dir, 'service.log');
    this.children = [];
  }

  // Starts everything but the browser; progress(text) hears about each step.
  static async start(bin, progress = () => {}) {
    const s = new Sandbox(bin);
    try {
      await s.startAll(progress);
    } catch (e) {
      await s.close();
      throw e;
    }
    return s;
  }

  async startAll(progress) {
    progress('starting the stand-in relay and providers');
    this.standins = startChild(this.bin, ['standins', path.join(this.dir, 'standins')], path.join(this.dir, 'standins.log'));
    this.children.push(this.standins);
    this.desc = await this.standins.first;
    await this.trustCA();
    const read = (f) => fs.readFileSync(f, 'utf8');
    this.gui = new WebGUI({ cert: read(this.desc.webguiCert), key: read(this.desc.webguiKey), host: FIREWALL });
    await this.gui.listen();
    progress(`building a sandbox firewall whose web GUI is ${this.gui.origin}`);
    await mustRun(this.bin, ['root', this.root, '--webgui-port', String(this.gui.port),
      '--webgui-cert', this.desc.webguiCert, '--webgui-key', this.desc.webguiKey, ...USERS]);
    const settings = path.join(this.root, 'usr/local/etc/vantor-opnsense');
    fs.mkdirSync(settings, { recursive: true });
    fs.writeFileSync(path.join(settings, 'config.json'), `${JSON.stringify({ providers: this.desc.providers }, null, 2)}\n`);
    this.setupOutput = (await this.admin('setup', '--slug', 'acme', '--relay', this.desc.relay,
      '--app-url', `https://${FIREWALL}:7443`, '--admin', 'alice@example.test')).stdout;
    this.gui.publicKey = JSON.parse(read(path.join(settings, 'webgui.json'))).key;
    await this.startService();
    progress(`the service answers at ${this.service}`);
  }

  // An NSS database in a HOME of the browser's own that trusts the test CA.
  async trustCA() {
    const db = `sql:${path.join(this.home, '.pki/nssdb')}`;
    fs.mkdirSync(path.join(this.home, '.pki/nssdb'), { recursive: true });
    await mustRun('certutil', ['-d', db, '-N', '--empty-password']);
    await mustRun('certutil', ['-d', db, '-A', '-t', 'C,,', '-n', 'vantor test CA', '-i', this.desc.ca]);
  }

  async startService(port = 0) {
    const args = ['serve', this.root, `127.0.0.1:${port}`, '--ca', this.desc.ca];
    for (const [from, to] of Object.entries(this.desc.connectTo)) args.push('--connect-to', `${from}=${to}`);
    this.serviceChild = startChild(this.bin, args, this.serviceLog);
    this.children.push(this.serviceChild);
    this.servicePort = (await this.serviceChild.first).port;
    this.service = `https://${FIREWALL}:${this.servicePort}`;
    this.gui.service = this.service;
  }

  // Ends the service (its flows live in memory) and starts it again on the same port.
  async restartService() {
    await stopChild(this.serviceChild);
    await this.startService(this.servicePort);
  }

  // An administrative command on the sandbox root; its output and exit code.
  admin(...args) {
    return mustRun(this.bin, ['admin', this.root, ...args]);
  }

  async relay(state) {
    const res = await fetch(`http://127.0.0.1:${this.desc.controlPort}/relay/${state}`, { method: 'POST' });
    if (res.status !== 204) throw new Error(`relay ${state}: ${res.status} ${await res.text()}`);
  }

  // Chromium's host rules: every stand-in host name to its loopback port, the firewall's name to
  // loopback (ports as written), and nothing else resolves.
  hostRules() {
    const rules = [];
    for (const [from, to] of Object.entries(this.desc.connectTo)) {
      rules.push(`MAP ${from.slice(0, from.lastIndexOf(':'))} ${to}`);
    }
    rules.push(`MAP ${FIREWALL} 127.0.0.1`, 'MAP * ~NOTFOUND');
    return rules.join(', ');
  }

  async launchBrowser(chromium) {
    return chromium.launch({
      executablePath: process.env.VANTOR_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', `--host-resolver-rules=${this.hostRules()}`],
      env: { ...process.env, HOME: this.home },
    });
  }

  serviceLogTail(lines = 30) {
    try {
      return fs.readFileSync(this.serviceLog, 'utf8').trimEnd().split('\n').slice(-lines).join('\n');
    } catch {
      return '';
    }
  }

  async close() {
    for (const c of this.children.reverse()) await stopChild(c);
    if (this.gui) await this.gui.close();
    if (!process.env.VANTOR_E2E_KEEP) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { Sandbox, FIREWALL, run };
