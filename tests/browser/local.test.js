// The local-browser passkey end to end: real daemon and client processes, the
// daemon's loopback page in headless Chromium with a PRF virtual authenticator.
//
// The steps share one browser and one authenticator (its PRF secret cannot be
// exported), so they run in order. With QAVIX_SCREENSHOT_DIR set (docs/ for
// the pictures kept in the repository), the page is photographed on the way.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const root = path.resolve(__dirname, '..', '..');
const buildDir = process.env.QAVIX_BUILD_DIR || path.join(root, 'build');
const daemonBin = path.join(buildDir, 'qavix-daemon');
const clientBin = path.join(buildDir, 'qavix');
const screenshotDir = process.env.QAVIX_SCREENSHOT_DIR;
const PORT = 9474;
const DEV_KEY = Buffer.alloc(32, 7).toString('base64');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'qavix-local-'));
const dataDir = path.join(work, 'data');
const socketPath = path.join(work, 'qavix.sock');
const baseEnv = {
  PATH: process.env.PATH,
  HOME: work,
  QAVIX_CONFIG_DIR: dataDir,
  QAVIX_PIPE_NAME: socketPath,
  QAVIX_NO_BROWSER: '1',
  NO_COLOR: '1',
};

let browser;
let page;
let cdp;
let daemon;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

// ---- processes ----

async function startDaemon(extraEnv) {
  await stopDaemon();
  try { fs.unlinkSync(socketPath); } catch { /* not there */ }
  const child = spawn(daemonBin, [], { env: { ...baseEnv, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.log = '';
  child.stdout.on('data', (d) => { child.log += d; });
  child.stderr.on('data', (d) => { child.log += d; });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  daemon = child;
  await until('the daemon endpoint', async () => {
    if (child.exitCode !== null) throw new Error('daemon exited early:\n' + child.log);
    return fs.existsSync(socketPath) && (await rawRequest({ method: 'status' }).then(() => true, () => false));
  });
  return child;
}

async function stopDaemon() {
  if (!daemon) return;
  const d = daemon;
  daemon = undefined;
  if (d.exitCode === null && d.signalCode === null) {
    d.kill('SIGTERM');
    const done = await Promise.race([d.exited, sleep(5000).then(() => null)]);
    if (!done) { d.kill('SIGKILL'); await d.exited; }
  }
}

function client(args) {
  const r = spawnSync(clientBin, args, { env: baseEnv, encoding: 'utf8', timeout: 20000 });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

// A client that runs a browser ceremony: resolves the page URL it shows, and
// its whole outcome once it ends.
function ceremonyClient(args) {
  const child = spawn(clientBin, args, { env: baseEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const done = new Promise((resolve) => child.on('exit', (code) => resolve({ code, out, err })));
  const url = until('the ceremony URL', async () => {
    if (child.exitCode !== null) throw new Error(`client ended early (${child.exitCode}): ${out}${err}`);
    // A command that unlocks on the way (reveal, backup-key) shows it on stderr.
    const m = /http:\/\/localhost:\d+/.exec(out + err);
    return m && m[0];
  }, 15000);
  return { child, url, done: withTimeout(done, 60000, 'the client to finish') };
}

function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('timed out waiting for ' + what)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// One request line on the daemon's endpoint, one response line back.
function rawRequest(request) {
  return new Promise((resolve, reject) => {
    const sock = net.createConnection(socketPath);
    let buf = '';
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('no response')); }, 150000);
    sock.on('connect', () => sock.write(JSON.stringify(request) + '\n'));
    sock.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) { clearTimeout(timer); sock.destroy(); resolve(JSON.parse(buf.slice(0, nl))); }
    });
    sock.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

// A request to the loopback server with a chosen Host header.
function loopback(method, urlPath, host, body) {
  return new Promise((resolve, reject) => {
    const headers = { Host: host };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const req = http.request({ host: '127.0.0.1', port: PORT, method, path: urlPath, headers, agent: false }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.setTimeout(5000, () => req.destroy(new Error('loopback request timed out')));
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// ---- the page ----

async function pressAndSettle(on = page) {
  await on.click('#btn');
  await on.waitForSelector('#status.success, #status.error', { timeout: 20000 });
  return { ok: await on.$('#status.success') !== null, text: await on.textContent('#status') };
}

async function screenshot(name, on = page) {
  if (!screenshotDir) return;
  fs.mkdirSync(screenshotDir, { recursive: true });
  await on.screenshot({ path: path.join(screenshotDir, name) });
}

// A page of its own with a virtual authenticator; resolves the page and the
// authenticator's id. The CDP session must stay alive with the page.
async function pageWithAuthenticator(options) {
  const p = await browser.newPage({ viewport: { width: 640, height: 640 } });
  const session = await p.context().newCDPSession(p);
  await session.send('WebAuthn.enable', { enableUI: false });
  const { authenticatorId: id } = await session.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2', ctap2Version: 'ctap2_1', transport: 'internal', hasResidentKey: true,
      hasUserVerification: true, isUserVerified: true, hasPrf: true, automaticPresenceSimulation: true, ...options,
    },
  });
  return { page: p, cdp: session, authenticatorId: id };
}

before(async () => {
  assert.ok(fs.existsSync(daemonBin), `no daemon at ${daemonBin} (set QAVIX_BUILD_DIR)`);
  browser = await chromium.launch({
    executablePath: process.env.QAVIX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  ({ page, cdp } = await pageWithAuthenticator({}));
});

after(async () => {
  await stopDaemon();
  if (browser) await browser.close();
  fs.rmSync(work, { recursive: true, force: true });
});

test('setup --local wraps the development session key under a new local passkey', { timeout: 90000 }, async () => {
  await startDaemon({ QAVIX_DEV_MODE: '1', QAVIX_DEV_MASTER_KEY: DEV_KEY });
  const added = client(['add', 'API_KEY=s3cr3t-value', 'DB_PASS=p w']);
  assert.equal(added.code, 0, added.err);

  const ceremony = ceremonyClient(['setup', '--local']);
  const url = await ceremony.url;
  assert.equal(url, `http://localhost:${PORT}`);
  await page.goto(url);
  assert.equal(await page.textContent('#btn'), 'Register Passkey');
  await screenshot('local-register.png');

  const settled = await pressAndSettle();
  assert.equal(settled.text, 'Registered! You can close this tab.');
  assert.ok(settled.ok);
  await screenshot('local-success.png');

  const result = await ceremony.done;
  assert.equal(result.code, 0, result.err);
  assert.match(result.out, /Credential registered successfully!\n$/);

  const cred = JSON.parse(fs.readFileSync(path.join(dataDir, 'webauthn-local.json'), 'utf8'));
  assert.equal(cred.rp_id, 'localhost');
  assert.equal(cred.aaguid, '01020304050607080102030405060708');
  assert.equal(cred.authenticator_name, 'WebAuthn');
  const keyFile = path.join(dataDir, 'master-local.key');
  assert.ok(fs.existsSync(keyFile));
  assert.equal(fs.statSync(keyFile).mode & 0o777, 0o600);
  assert.equal(JSON.parse(fs.readFileSync(keyFile, 'utf8')).webauthn_credential_id, cred.credential_id);
  // The key itself is only stored wrapped.
  assert.ok(!fs.readFileSync(keyFile, 'utf8').includes(DEV_KEY));
});

test('unlock --local opens the vault after a restart outside development mode', { timeout: 90000 }, async () => {
  await startDaemon({});
  assert.match(client(['status']).out, /^No active session\n$/);

  const ceremony = ceremonyClient(['unlock', '--local', '--ttl', '600']);
  await page.goto(await ceremony.url);
  assert.equal(await page.textContent('#btn'), 'Unlock with Passkey');
  await screenshot('local-auth.png');
  const settled = await pressAndSettle();
  assert.equal(settled.text, 'Authenticated! You can close this tab.');

  const result = await ceremony.done;
  assert.equal(result.code, 0, result.err);
  assert.equal(result.out.split('\n').filter(Boolean).pop(), 'Unlocked (2 secrets)');
  assert.equal(client(['list']).out, '2 secret(s):\n  API_KEY\n  DB_PASS\n');
  assert.match(client(['status']).out, /^Session active \(00h (09|10)m remaining\)\n$/);

  // The unlock counts as a fresh passkey verification: one reveal may open.
  const reveal = await rawRequest({ method: 'reveal', params: { name: 'API_KEY' } });
  assert.equal(reveal.success, true, JSON.stringify(reveal));
  const confirmed = await rawRequest({
    method: 'reveal_confirm', params: { challenge: reveal.data.challenge, code: reveal.data.code },
  });
  assert.deepEqual(confirmed, { success: true, data: { value: 's3cr3t-value' } });
  const again = await rawRequest({ method: 'reveal', params: { name: 'API_KEY' } });
  assert.equal(again.success, false);
});

test('reveal, backup-key and 2fa disable run the passkey unlock themselves when the daemon asks for one', {
  timeout: 180000,
}, async () => {
  // The last test used up its unlock's verification on a reveal.
  const steps = [
    [['reveal', '--local', '--yes', 'API_KEY'], (r) => assert.equal(r.out, 's3cr3t-value')],
    [['backup-key', '--local'], (r) => assert.equal(r.out, DEV_KEY)],
    [['2fa', 'disable', '--local'], (r) => assert.equal(r.out, 'WebAuthn 2FA (reveal): disabled\n')],
  ];
  for (const [args, check] of steps) {
    const ceremony = ceremonyClient(args);
    await page.goto(await ceremony.url);
    const settled = await pressAndSettle();
    assert.equal(settled.text, 'Authenticated! You can close this tab.');
    const result = await ceremony.done;
    assert.equal(result.code, 0, result.err);
    assert.match(result.err, /A fresh passkey verification is needed/);
    check(result);
  }
  // Each unlock kept the session's time, and no verification is left over.
  assert.match(client(['status']).out, /^Session active \(00h (0\d|10)m remaining\)\n$/);
  const again = await rawRequest({ method: 'reveal', params: { name: 'API_KEY' } });
  assert.equal(again.success, false);
});

test('a refused authenticator shows the error and the button comes back', { timeout: 90000 }, async () => {
  const ceremony = ceremonyClient(['unlock', '--local']);
  const url = await ceremony.url;

  // Another browser page whose authenticator cannot verify the user: the
  // browser refuses at once.
  const refusing = await pageWithAuthenticator({ isUserVerified: false });
  try {
    await refusing.page.goto(url);
    const failed = await pressAndSettle(refusing.page);
    assert.equal(failed.ok, false);
    assert.match(failed.text, /^\[NotAllowedError\] /);
    assert.equal(await refusing.page.isVisible('#btn'), true);
    assert.equal(await refusing.page.isEnabled('#btn'), true);
    assert.equal(await refusing.page.isVisible('#spinner'), false);
    assert.match(await refusing.page.textContent('#log'), /ERROR: \[NotAllowedError\]/);
    await screenshot('local-error.png', refusing.page);
  } finally {
    await refusing.page.close();
  }

  // An empty payload is refused and hands nothing over.
  const empty = await loopback('POST', '/callback', `localhost:${PORT}`, { payload: '' });
  assert.deepEqual(empty, { status: 400, body: '{"ok":false,"error":"The request holds no payload"}' });

  // The ceremony is still open: the enrolled authenticator completes it.
  await page.goto(url);
  const done = await pressAndSettle();
  assert.equal(done.text, 'Authenticated! You can close this tab.');
  const result = await ceremony.done;
  assert.equal(result.code, 0, result.err);
  assert.match(result.out, /Unlocked \(2 secrets\)\n$/);
});

test('foreign Host refused, one ceremony at a time, unanswered ceremony times out', { timeout: 90000 }, async () => {
  await startDaemon({ QAVIX_LOCAL_TIMEOUT_SECS: '3' });
  const ceremony = ceremonyClient(['unlock', '--local']);
  await ceremony.url;

  for (const host of ['rebound.example:9474', 'localhost:8080']) {
    const answer = await loopback('GET', '/', host);
    assert.equal(answer.status, 403, host);
    assert.ok(!answer.body.includes('WRAPPING_KEY'), host);
    const post = await loopback('POST', '/callback', host, { payload: 'forged' });
    assert.equal(post.status, 403, host);
  }
  const served = await loopback('GET', '/', `127.0.0.1:${PORT}`);
  assert.equal(served.status, 200);

  const second = await rawRequest({ method: 'unlock_local' });
  assert.equal(second.success, false);
  assert.ok(second.error.startsWith(
    `Failed to start local server: Failed to bind 127.0.0.1:${PORT} \u2014 is another qavix unlock running? (`),
  second.error);

  const result = await ceremony.done;
  assert.equal(result.code, 1);
  assert.match(result.err, /Error: Timed out after 3s waiting for browser authentication\n$/);

  // The port is free again for the next ceremony.
  const next = await rawRequest({ method: 'unlock_local' });
  assert.equal(next.success, true, JSON.stringify(next));
  assert.equal(next.data.url, `http://localhost:${PORT}`);
  const abandoned = await rawRequest({ method: 'unlock_local_complete' });
  assert.equal(abandoned.success, false);
});

test('another local user can neither read a pending page nor post to it', {
  timeout: 120000,
  skip: process.getuid() !== 0 ? 'SKIPPED: acting as a second user (setpriv to uid 65534) needs root' : false,
}, async () => {
  await startDaemon({});
  const ceremony = ceremonyClient(['unlock', '--local']);
  const url = await ceremony.url;

  const other = await chromium.launch({
    executablePath: path.join(__dirname, 'lib', 'other-user-chromium.sh'),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  try {
    const otherPage = await other.newPage();
    const res = await otherPage.goto(url);
    assert.equal(res.status(), 403);
    const html = await otherPage.content();
    assert.ok(!html.includes('WRAPPING_KEY') && !html.includes('Morvane'), html);
    const posted = await otherPage.evaluate(async () => {
      const r = await fetch('/callback', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ payload: 'forged' }),
      });
      return r.status;
    });
    assert.equal(posted, 403);
  } finally {
    await other.close();
  }
  assert.match(daemon.log, /Refused a loopback connection from uid 65534/);

  // The forged post was not taken: the user's own browser completes the ceremony.
  await page.goto(url);
  const done = await pressAndSettle();
  assert.equal(done.text, 'Authenticated! You can close this tab.');
  const result = await ceremony.done;
  assert.equal(result.code, 0, result.err);
  assert.match(result.out, /Unlocked \(2 secrets\)\n$/);
});

test('setup --local and at once unlock --local in the same browser: the second page is the new one', {
  timeout: 120000,
}, async () => {
  await startDaemon({ QAVIX_DEV_MODE: '1', QAVIX_DEV_MASTER_KEY: DEV_KEY });
  const setup = ceremonyClient(['setup', '--local']);
  await page.goto(await setup.url);
  assert.equal((await pressAndSettle()).text, 'Registered! You can close this tab.');
  const registered = await setup.done;
  assert.equal(registered.code, 0, registered.err);

  // No pause: the browser still holds its connection to the first server.
  const unlock = ceremonyClient(['unlock', '--local']);
  await page.goto(await unlock.url);
  assert.equal(await page.textContent('#btn'), 'Unlock with Passkey');
  const settled = await pressAndSettle();
  assert.equal(settled.text, 'Authenticated! You can close this tab.');
  const result = await unlock.done;
  assert.equal(result.code, 0, result.err);
  assert.match(result.out, /Unlocked \(\d+ secrets\)\n$/);
});

test('another user listening on [::1]:9474 keeps the ceremony from starting; then [::1] serves the page', {
  timeout: 120000,
  skip: process.getuid() !== 0 ? 'SKIPPED: acting as a second user (setpriv to uid 65534) needs root' : false,
}, async (t) => {
  await startDaemon({});
  // The other user's listener, IPv6 only, so that the daemon's IPv4 bind alone would succeed.
  const script = [
    'import socket, sys',
    'import errno',
    'try:',
    '    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)',
    '    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)',
    '    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)',  // past the browser's TIME_WAIT
    '    s.bind(("::1", ' + PORT + '))',
    'except OSError as e:',
    '    gone = e.errno in (errno.EAFNOSUPPORT, errno.EADDRNOTAVAIL)',
    '    print(("unavailable " if gone else "failed ") + str(e), flush=True); sys.exit(0)',
    's.listen(8)',
    'print("ready", flush=True)',
    'sys.stdin.read()',
  ].join('\n');
  const other = spawn('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', '/usr/bin/python3', '-c', script],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  let said = '';
  other.stdout.on('data', (d) => { said += d; });
  other.stderr.on('data', (d) => { said += d; });
  const gone = new Promise((resolve) => other.on('exit', resolve));
  try {
    await until('the other user\'s listener', async () => /ready|unavailable|failed/.test(said) || null);
    assert.doesNotMatch(said, /failed/, said);
    if (said.includes('unavailable')) {
      t.skip('this host has no IPv6 loopback: ' + said.trim());
      return;
    }
    const refused = client(['unlock', '--local']);
    assert.equal(refused.code, 1);
    assert.match(refused.err, new RegExp('Failed to start local server: Failed to bind \\[::1\\]:' + PORT +
      ' \u2014 is another qavix unlock running\\? \\(Address already in use \\(os error 98\\)\\)'));
  } finally {
    other.stdin.end();
    other.kill();
    await gone;
  }

  // With the other listener gone the daemon holds both addresses; Chromium,
  // which tries [::1] first for localhost, reaches the daemon's own page there.
  const ceremony = ceremonyClient(['unlock', '--local']);
  await page.goto(await ceremony.url);
  const done = await pressAndSettle();
  assert.equal(done.text, 'Authenticated! You can close this tab.');
  const result = await ceremony.done;
  assert.equal(result.code, 0, result.err);
  assert.match(daemon.log, /Localhost WebAuthn server started on 127\.0\.0\.1:9474 and \[::1\]:9474/);
});

test('outside development mode a new local passkey needs a fresh unlock or the backup key', { timeout: 180000 }, async () => {
  await startDaemon({});
  // A fresh unlock vouches for one setup.
  const unlock = ceremonyClient(['unlock', '--local']);
  await page.goto(await unlock.url);
  assert.equal((await pressAndSettle()).text, 'Authenticated! You can close this tab.');
  assert.equal((await unlock.done).code, 0);

  const second = await pageWithAuthenticator({});
  try {
    const setup = ceremonyClient(['setup', '--local']);
    await second.page.goto(await setup.url);
    assert.equal((await pressAndSettle(second.page)).text, 'Registered! You can close this tab.');
    const registered = await setup.done;
    assert.equal(registered.code, 0, registered.err);

    // The unlock was used up: without a new one (or the backup key) nothing starts.
    const refused = client(['setup', '--local']);
    assert.equal(refused.code, 1);
    assert.match(refused.err, /WebAuthn verification required to add a passkey/);
    assert.match(refused.err, /--backup-key-file/);

    // The backup key (the development key is this vault's master key) vouches instead.
    const keyFile = path.join(work, 'backup-key.txt');
    fs.writeFileSync(keyFile, DEV_KEY + '\n', { mode: 0o600 });
    const third = await pageWithAuthenticator({});
    try {
      const withKey = ceremonyClient(['setup', '--local', '--backup-key-file', keyFile]);
      await third.page.goto(await withKey.url);
      assert.equal((await pressAndSettle(third.page)).text, 'Registered! You can close this tab.');
      const done = await withKey.done;
      assert.equal(done.code, 0, done.err);

      // The newest passkey opens the vault.
      const opened = ceremonyClient(['unlock', '--local']);
      await third.page.goto(await opened.url);
      assert.equal((await pressAndSettle(third.page)).text, 'Authenticated! You can close this tab.');
      const result = await opened.done;
      assert.equal(result.code, 0, result.err);
      assert.match(result.out, /Unlocked \(\d+ secrets\)\n$/);
    } finally {
      await third.page.close();
    }
  } finally {
    await second.page.close();
  }

  // A wrong backup key is refused before any page starts.
  const wrongFile = path.join(work, 'wrong-key.txt');
  fs.writeFileSync(wrongFile, Buffer.alloc(32, 9).toString('base64'), { mode: 0o600 });
  const wrong = client(['setup', '--local', '--backup-key-file', wrongFile]);
  assert.equal(wrong.code, 1);
  assert.match(wrong.err, /The backup key does not open this vault/);
});

test('rotate runs the passkey unlock itself and prints the new key', { timeout: 120000 }, async () => {
  const fresh = await pageWithAuthenticator({});
  try {
    // A passkey of this page, vouched for by the backup key the last test wrote.
    const setup = ceremonyClient(['setup', '--local', '--backup-key-file', path.join(work, 'backup-key.txt')]);
    await fresh.page.goto(await setup.url);
    assert.equal((await pressAndSettle(fresh.page)).text, 'Registered! You can close this tab.');
    assert.equal((await setup.done).code, 0);
    await rawRequest({ method: 'backup_key' });  // any verification left over is used up

    const rotate = ceremonyClient(['rotate', '--local', '--yes']);
    await fresh.page.goto(await rotate.url);
    assert.equal((await pressAndSettle(fresh.page)).text, 'Authenticated! You can close this tab.');
    const result = await rotate.done;
    assert.equal(result.code, 0, result.err);
    assert.match(result.out, /^[A-Za-z0-9+/]{43}=$/);
    assert.notEqual(result.out, DEV_KEY);
    assert.match(result.err, /re-encrypted under a new master key/);
  } finally {
    await fresh.page.close();
  }
});

test('no other site can frame the page, and a result qavix refuses shows why on the page', { timeout: 120000 }, async (t) => {
  // A data folder of its own: the last test rotated the vault's key.
  const ownData = path.join(work, 'data-framing');
  await startDaemon({ QAVIX_DEV_MODE: '1', QAVIX_DEV_MASTER_KEY: DEV_KEY, QAVIX_CONFIG_DIR: ownData });
  const own = await pageWithAuthenticator({});
  const framer = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!DOCTYPE html><iframe id="f" src="http://localhost:${PORT}/"></iframe>`);
  });
  await new Promise((resolve) => framer.listen(0, '127.0.0.1', resolve));
  try {
    const setup = ceremonyClient(['setup', '--local']);
    await own.page.goto(await setup.url);
    assert.equal((await pressAndSettle(own.page)).text, 'Registered! You can close this tab.');
    assert.equal((await setup.done).code, 0);
    const credFile = path.join(ownData, 'webauthn-local.json');
    const registered = JSON.parse(fs.readFileSync(credFile, 'utf8'));
    assert.equal(typeof registered.sign_count, 'number');

    // A site of its own frames the page: the browser shows it nothing.
    const unlock = ceremonyClient(['unlock', '--local', '--ttl', '600']);
    const url = await unlock.url;
    const framing = await browser.newPage();
    try {
      await framing.goto(`http://127.0.0.1:${framer.address().port}/`, { waitUntil: 'load' });
      const frame = await (await framing.waitForSelector('#f')).contentFrame();
      assert.notEqual(frame.url(), `${url}/`);
      assert.equal(await frame.$('#btn'), null);
    } finally {
      await framing.close();
    }
    // The ceremony was not touched: the user's own page completes it.
    await own.page.goto(url);
    assert.equal((await pressAndSettle(own.page)).text, 'Authenticated! You can close this tab.');
    const opened = await unlock.done;
    assert.equal(opened.code, 0, opened.err);
    const counted = JSON.parse(fs.readFileSync(credFile, 'utf8')).sign_count;
    t.diagnostic(`signature count after one unlock: ${counted} (registered with ${registered.sign_count})`);

    // A record whose count is ahead of the authenticator's (as after a clone
    // was used): qavix refuses, and the page says so with qavix's reason.
    fs.writeFileSync(credFile, JSON.stringify({ ...registered, sign_count: 4294967295 }, null, 2), { mode: 0o600 });
    const refused = ceremonyClient(['unlock', '--local']);
    await own.page.goto(await refused.url);
    const settled = await pressAndSettle(own.page);
    assert.equal(settled.ok, false);
    assert.match(settled.text, /^\[Error\] Refused by qavix: WebAuthn auth failed: The local passkey's signature count did not grow \(\d+ after 4294967295\)/);
    assert.equal(await own.page.isVisible('#btn'), false);
    const result = await refused.done;
    assert.equal(result.code, 1);
    assert.match(result.err, /signature count did not grow/);
    assert.match(result.err, /--backup-key-file/);
  } finally {
    framer.close();
    await own.page.close();
  }
});
