'use strict';
// Runs the real programs for the browser tests: qavix-relay, qavix-daemon
// and the qavix client, each in a private temporary home, plus Chromium with
// a virtual passkey authenticator. Every wait here is bounded.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const http = require('node:http');
const { spawn } = require('node:child_process');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const BUILD_DIR = path.resolve(ROOT, process.env.QAVIX_BUILD_DIR || 'build');
const BIN = {
  relay: path.join(BUILD_DIR, 'qavix-relay'),
  daemon: path.join(BUILD_DIR, 'qavix-daemon'),
  cli: path.join(BUILD_DIR, 'qavix'),
};
const CHROMIUM = process.env.QAVIX_CHROMIUM || '/usr/bin/chromium';
const REDIS_SERVER = process.env.QAVIX_REDIS_SERVER || '/usr/bin/redis-server';

function missingBinaries(names) {
  return names.filter((n) => !fs.existsSync(BIN[n])).map((n) => BIN[n]);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Rejects with `what` when `promise` has not settled within `ms`.
function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error('timed out after ' + ms + ' ms: ' + what)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// A child process whose output is collected as it comes.
class Proc {
  constructor(file, args, env, name) {
    this.name = name;
    this.stdout = '';
    this.stderr = '';
    this.exit = null;
    this.child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.setEncoding('utf8');
    this.child.stderr.setEncoding('utf8');
    this.listeners = new Set();
    const notify = () => { for (const l of this.listeners) l(); };
    this.child.stdout.on('data', (d) => { this.stdout += d; notify(); });
    this.child.stderr.on('data', (d) => { this.stderr += d; notify(); });
    this.exited = new Promise((resolve) => {
      this.child.on('error', (err) => {
        this.exit = { code: null, signal: null, error: err };
        notify();
        resolve(this.exit);
      });
      this.child.on('close', (code, signal) => {
        this.exit = { code, signal };
        notify();
        resolve(this.exit);
      });
    });
  }

  get output() {
    return this.stdout + this.stderr;
  }

  // Waits until `predicate(this)` holds; fails when the process ends first or
  // the time is up.
  waitFor(predicate, ms, what) {
    return within(ms, this.name + ': ' + what + '\n--- output so far:\n' + this.output, new Promise((resolve, reject) => {
      const check = () => {
        if (predicate(this)) {
          this.listeners.delete(check);
          resolve();
        } else if (this.exit) {
          this.listeners.delete(check);
          reject(new Error(this.name + ' ended (' + JSON.stringify(this.exit) + ') before: ' + what +
                           '\n--- output:\n' + this.output));
        }
      };
      this.listeners.add(check);
      check();
    }));
  }

  async finish(ms) {
    try {
      return await within(ms, this.name + ' to end\n--- output so far:\n' + this.output, this.exited);
    } catch (err) {
      this.kill('SIGKILL');
      throw err;
    }
  }

  kill(signal = 'SIGTERM') {
    if (!this.exit) {
      try { this.child.kill(signal); } catch (_) { /* already gone */ }
    }
  }

  async stop(ms = 5000) {
    if (this.exit) return this.exit;
    this.kill('SIGTERM');
    try {
      return await within(ms, this.name + ' to stop', this.exited);
    } catch (_) {
      this.kill('SIGKILL');
      return within(5000, this.name + ' to die', this.exited);
    }
  }
}

// One request line over the daemon's socket, one response line back.
function rawRequest(socketPath, request, ms = 10000) {
  return within(ms, 'daemon answer to ' + request.method, new Promise((resolve, reject) => {
    const sock = net.createConnection(socketPath);
    let buf = '';
    sock.setEncoding('utf8');
    sock.on('connect', () => sock.write(JSON.stringify(request) + '\n'));
    sock.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        sock.destroy();
        try { resolve(JSON.parse(buf.slice(0, nl))); } catch (err) { reject(err); }
      }
    });
    sock.on('error', reject);
    sock.on('end', () => reject(new Error('daemon closed the connection without an answer')));
  }));
}

// A private world for one test: temporary home, data directory, socket,
// and the relay origin that daemon and client share.
class World {
  constructor() {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'qavix-browser-'));
    fs.chmodSync(this.root, 0o700);
    this.home = path.join(this.root, 'home');
    this.data = path.join(this.root, 'data');
    this.socket = path.join(this.root, 'qavix.sock');
    fs.mkdirSync(this.home, { mode: 0o700 });
    this.origin = null;
    this.front = null;
    this.accessLog = [];
    this.procs = [];
  }

  env(extra = {}) {
    const env = {
      PATH: process.env.PATH || '/usr/bin:/bin',
      HOME: this.home,
      QAVIX_CONFIG_DIR: this.data,
      QAVIX_PIPE_NAME: this.socket,
      NO_COLOR: '1',
      QAVIX_NO_BROWSER: '1',
      USERNAME: 'tester',
      TMPDIR: this.root,
    };
    if (this.origin) env.QAVIX_RELAY_ORIGIN = this.origin;
    return Object.assign(env, extra);
  }

  spawn(file, args, name, extraEnv) {
    const p = new Proc(file, args, this.env(extraEnv), name);
    this.procs.push(p);
    return p;
  }

  // Starts a relay on a free port of 127.0.0.1 and returns { proc, origin };
  // the origin is http://localhost:PORT, the only form WebAuthn accepts
  // without TLS.
  async launchRelay(name, extraEnv = {}) {
    const proc = this.spawn(BIN.relay, [], name, Object.assign({ QAVIX_RELAY_ADDR: '127.0.0.1:0' }, extraEnv));
    await proc.waitFor((p) => /Relay listening on 127\.0\.0\.1:\d+/.test(p.stdout), 10000, 'relay to listen');
    const port = /Relay listening on 127\.0\.0\.1:(\d+)/.exec(proc.stdout)[1];
    return { proc, origin: 'http://localhost:' + port };
  }

  // One relay with payloads in memory, behind the front; daemon and client
  // use the front's origin.
  async startRelay() {
    const { proc, origin } = await this.launchRelay('qavix-relay');
    this.relay = proc;
    this.origin = await this.startFront(origin, origin);
    return this.origin;
  }

  // A front as a site puts before its relays (nginx, a load balancer): one
  // origin for the page, the phone's POST and the client's polls. Polls go
  // to `pollOrigin`, everything else to `pageOrigin`. Every request line is
  // kept in `accessLog`, as nginx's default access log keeps it.
  async startFront(pageOrigin, pollOrigin) {
    this.accessLog = [];
    const portOf = (origin) => Number(new URL(origin).port);
    this.front = http.createServer((req, res) => {
      this.accessLog.push(req.method + ' ' + req.url + ' HTTP/' + req.httpVersion);
      const poll = req.method === 'GET' && req.url.startsWith('/api/relay/');
      const up = http.request({
        host: '127.0.0.1', port: portOf(poll ? pollOrigin : pageOrigin), method: req.method, path: req.url,
        headers: req.headers,
      }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      up.on('error', () => { res.writeHead(502); res.end(); });
      req.pipe(up);
    });
    await new Promise((resolve, reject) => {
      this.front.once('error', reject);
      this.front.listen(0, '127.0.0.1', resolve);
    });
    return 'http://localhost:' + this.front.address().port;
  }

  // Two relays on one redis-server (Unix socket in the world's folder),
  // behind one front: the page and the phone's POST go to the first, the
  // client's polls to the second. Both log every request.
  // Returns false when redis-server is not installed.
  async startRelayPair() {
    if (!fs.existsSync(REDIS_SERVER)) return false;
    const socket = path.join(this.root, 'redis.sock');
    this.redis = this.spawn(REDIS_SERVER, ['--port', '0', '--unixsocket', socket, '--unixsocketperm', '700',
                                           '--save', '', '--appendonly', 'no', '--dir', this.root], 'redis-server');
    const deadline = Date.now() + 10000;
    while (!fs.existsSync(socket)) {
      if (this.redis.exit || Date.now() > deadline) throw new Error('redis-server did not start:\n' + this.redis.output);
      await sleep(50);
    }
    const env = { QAVIX_RELAY_STORE: socket, QAVIX_LOG: 'debug' };
    const page = await this.launchRelay('relay-page', env);
    const poll = await this.launchRelay('relay-poll', env);
    this.pageRelay = page.proc;
    this.relay = poll.proc;
    this.origin = await this.startFront(page.origin, poll.origin);
    return true;
  }

  // Starts the daemon (not in development mode) and waits until its socket answers.
  async startDaemon() {
    this.daemon = this.spawn(BIN.daemon, [], 'qavix-daemon');
    const deadline = Date.now() + 15000;
    for (;;) {
      if (this.daemon.exit) throw new Error('daemon ended at start:\n' + this.daemon.output);
      try {
        const res = await rawRequest(this.socket, { method: 'status' }, 2000);
        if (res && typeof res.success === 'boolean') return;
      } catch (_) { /* not listening yet */ }
      if (Date.now() > deadline) throw new Error('daemon did not listen within 15 s:\n' + this.daemon.output);
      await sleep(100);
    }
  }

  request(req, ms) {
    return rawRequest(this.socket, req, ms);
  }

  // Runs the client to its end.
  async cli(args, ms = 20000) {
    const p = this.spawn(BIN.cli, args, 'qavix ' + args.join(' '));
    const exit = await p.finish(ms);
    return { code: exit.code, stdout: p.stdout, stderr: p.stderr, output: p.output };
  }

  startCli(args) {
    return this.spawn(BIN.cli, args, 'qavix ' + args.join(' '));
  }

  async close() {
    if (this.front) {
      this.front.closeAllConnections();
      await new Promise((resolve) => this.front.close(resolve));
    }
    for (const p of this.procs.slice().reverse()) {
      try { await p.stop(); } catch (_) { /* reported by the test */ }
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// Chromium with one page per authenticator. The CDP session of each page is
// kept for the whole run: detaching it would remove the authenticator.
async function launchBrowser() {
  const { chromium } = require('playwright-core');
  const browser = await within(60000, 'chromium to start', chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  }));
  const context = await browser.newContext();
  return { browser, context };
}

const AUTHENTICATOR = {
  protocol: 'ctap2', ctap2Version: 'ctap2_1', transport: 'internal', hasResidentKey: true,
  hasUserVerification: true, isUserVerified: true, hasPrf: true, automaticPresenceSimulation: true,
};

// A page with its own virtual authenticator (PRF capable unless told otherwise).
async function pageWithAuthenticator(context, overrides = {}) {
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  const cdp = await context.newCDPSession(page);
  await cdp.send('WebAuthn.enable', { enableUI: false });
  const { authenticatorId } = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: Object.assign({}, AUTHENTICATOR, overrides),
  });
  return { page, cdp, authenticatorId };
}

// Presses the ceremony button and waits for the page's verdict:
// { ok, text } from the status line.
async function pressAndWait(page, buttonLabel) {
  const btn = page.locator('#btn');
  await btn.waitFor({ state: 'visible', timeout: 15000 });
  const label = (await btn.textContent()).trim();
  if (buttonLabel && label !== buttonLabel) throw new Error('button reads "' + label + '", expected "' + buttonLabel + '"');
  await page.waitForFunction(() => !document.getElementById('btn').disabled, null, { timeout: 15000 });
  await btn.click();
  await page.waitForFunction(() => {
    const s = document.getElementById('status');
    return s.classList.contains('ok') || s.classList.contains('error');
  }, null, { timeout: 45000 });
  return page.evaluate(() => {
    const s = document.getElementById('status');
    return { ok: s.classList.contains('ok'), text: s.textContent, log: document.getElementById('log').textContent };
  });
}

module.exports = {
  BIN, BUILD_DIR, CHROMIUM, missingBinaries, sleep, within, Proc, World, rawRequest, launchBrowser,
  pageWithAuthenticator, pressAndWait,
};
