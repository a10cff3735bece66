'use strict';
// The phone flow as a user runs it: relay, daemon (not in development mode)
// and client as real processes; the client's terminal QR code is read back
// into the URL and opened in Chromium, whose virtual authenticator plays the
// phone. Two relays share one Redis: the phone's page and POST go to one,
// the client's polls to the other, as behind a load balancer.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { World, launchBrowser, pageWithAuthenticator, pressAndWait, missingBinaries } = require('./lib/harness');
const { decodeTerminalQr } = require('./lib/qr');

const crypto = require('node:crypto');

const missing = missingBinaries(['relay', 'daemon', 'cli']);
let qrCount = 0;

// One phone ceremony: starts `qavix <args>`, reads its QR code, lets `page`
// do the passkey part, and returns the client's result.
// `rewrite` may change the URL before the page opens it. A command that asks
// the phone's approval first (reveal, backup-key, ...) shows that QR code on
// standard error: `stream` says where to read it.
async function phoneCeremony(world, page, args, buttonLabel, rewrite = (u) => u, stream = 'stdout', cli = null) {
  cli = cli || world.startCli(args);
  const prompt = "Then tap '" + buttonLabel + "' on the page.";
  await cli.waitFor((p) => p[stream].includes(prompt), 20000, 'the QR code and "' + prompt + '"');
  const url = await decodeTerminalQr(cli[stream], path.join(world.root, 'qr-' + ++qrCount + '.png'));
  const mode = buttonLabel === 'Register Passkey' ? 'register' : 'auth';
  assert.ok(url.startsWith(world.origin + '/auth.html?m=' + mode + '&s='), url.slice(0, 80));
  const [query, fragment] = url.split('?')[1].split('#');
  const keys = query.split('&').map((kv) => kv.split('=')[0]);
  assert.deepEqual(keys, mode === 'register' ? ['m', 's', 'c', 'salt', 'rp'] : ['m', 's', 'c', 'salt', 'cred', 'rp']);
  // The wrapping key travels in the fragment, which the browser sends to no server.
  assert.match(fragment, /^k=[0-9a-f]{64}$/);

  await page.goto(rewrite(url));
  const verdict = await pressAndWait(page, buttonLabel);
  if (!verdict.ok) {
    cli.kill('SIGKILL');
    assert.fail('page failed: ' + verdict.text + '\n' + verdict.log);
  }
  if (args === null) return { url };  // the command goes on
  const exit = await cli.finish(20000);
  return { code: exit.code, stdout: cli.stdout, stderr: cli.stderr, output: cli.output, url };
}

// The daemon's own page on this machine: its verdict.
async function pressLocal(page) {
  await page.click('#btn');
  await page.waitForSelector('#status.success, #status.error', { timeout: 20000 });
  return { ok: await page.$('#status.success') !== null, text: await page.textContent('#status') };
}

// A protected command: the phone approves exactly it, then it runs.
function approved(world, page, args) {
  return phoneCeremony(world, page, args, 'Unlock with Passkey', (u) => u, 'stderr');
}

function unlock(world, page, rewrite) {
  return phoneCeremony(world, page, ['unlock', '--ttl', '600'], 'Unlock with Passkey', rewrite);
}

async function expectUnlocked(world, page, count) {
  const r = await unlock(world, page);
  assert.equal(r.code, 0, r.output);
  assert.match(r.stdout, new RegExp('Unlocked \\(' + count + ' secrets\\)'));
}

test('phone passkey flow through the relay', {
  skip: missing.length ? 'not built: ' + missing.join(', ') : false,
  timeout: 300000,
}, async (t) => {
  const world = new World();
  let browser;
  t.after(async () => {
    if (browser) await browser.close().catch(() => {});
    await world.close();
  });
  const pair = await world.startRelayPair();
  if (!pair) {
    t.diagnostic('redis-server is not installed: one relay with payloads in memory');
    await world.startRelay();
  }
  await world.startDaemon();
  const launched = await launchBrowser();
  browser = launched.browser;
  const phone = await pageWithAuthenticator(launched.context);

  await t.test('setup registers the phone passkey', async () => {
    const r = await phoneCeremony(world, phone.page, ['setup'], 'Register Passkey');
    assert.equal(r.code, 0, r.output);
    assert.match(r.stdout, /Credential registered successfully!/);
    assert.match(r.stdout, /Scan the QR code with your phone camera\./);
    // The page's address is printed under the QR code too, for a browser on this machine.
    const k = /#k=([0-9a-f]{64})$/.exec(r.url)[1];
    assert.ok(r.stdout.includes(k));
    // The client fetched the result once; the relay no longer holds it.
    const session = /[?&]s=([0-9a-f]{40})/.exec(r.url)[1];
    const again = await fetch(world.origin + '/api/relay/' + session, { signal: AbortSignal.timeout(5000) });
    assert.equal(again.status, 404);
  });

  await t.test('unlock opens the empty vault; added secrets survive a clear', async () => {
    await expectUnlocked(world, phone.page, 0);
    const add = await world.cli(['add', 'ALPHA=first-value', 'BETA=second value']);
    assert.equal(add.code, 0, add.output);
    const list = await world.cli(['list']);
    assert.match(list.stdout, /ALPHA/);
    assert.match(list.stdout, /BETA/);
    const clear = await world.cli(['clear']);
    assert.equal(clear.code, 0, clear.output);
    const status = await world.request({ method: 'status' });
    assert.deepEqual(status.data && status.data.active, false);
    await expectUnlocked(world, phone.page, 2);
  });

  await t.test('an unlock approves nothing; each protected command asks the phone for its own approval', async () => {
    for (const [request, error] of [
      [{ method: 'reveal', params: { name: 'ALPHA' } }, 'WebAuthn verification required for reveal operations'],
      [{ method: 'backup_key' }, 'WebAuthn verification required for backup key access'],
      [{ method: 'setup_local' }, /^WebAuthn verification required to add a passkey/],
    ]) {
      const answer = await world.request(request);
      assert.equal(answer.success, false, JSON.stringify(answer));
      if (typeof error === 'string') assert.equal(answer.error, error);
      else assert.match(answer.error, error);
    }

    const reveal = await approved(world, phone.page, ['reveal', '--yes', 'ALPHA']);
    assert.equal(reveal.code, 0, reveal.output);
    assert.equal(reveal.stdout, 'first-value');
    assert.match(reveal.stderr, /Approve with your passkey: reveal ALPHA\n/);
    // The approval was for that one reveal.
    assert.equal((await world.request({ method: 'reveal', params: { name: 'ALPHA' } })).success, false);

    const backup = await approved(world, phone.page, ['backup-key']);
    assert.equal(backup.code, 0, backup.output);
    assert.equal(backup.stdout.length, 44);
    const disabled = await approved(world, phone.page, ['2fa', 'disable']);
    assert.equal(disabled.code, 0, disabled.output);
    assert.equal(disabled.stdout, 'WebAuthn 2FA (reveal): disabled\n');
    const rotated = await approved(world, phone.page, ['rotate', '--yes']);
    assert.equal(rotated.code, 0, rotated.output);
    assert.match(rotated.stdout, /^[A-Za-z0-9+/]{43}=$/);
    assert.notEqual(rotated.stdout, backup.stdout);
    assert.match(rotated.stderr, /2 secret\(s\) re-encrypted/);
    world.rotatedKey = rotated.stdout;
  });

  await t.test('each relay saw only its half of the exchanges', { skip: !pair }, async () => {
    // Debug logging names every request: POSTs reached only the page's relay,
    // polls only the client's, and every delivered payload was fetched.
    const pageLog = world.pageRelay.output;
    const pollLog = world.relay.output;
    const posts = (pageLog.match(/POST \/api\/relay\/\S+ -> 200/g) || []).length;
    assert.ok(posts >= 7, pageLog);
    assert.doesNotMatch(pageLog, /GET \/api\/relay\//);
    assert.doesNotMatch(pollLog, /POST \/api\/relay\//);
    assert.equal((pollLog.match(/GET \/api\/relay\/\S+ -> 200/g) || []).length, posts, pollLog);
  });

  await t.test('no server or front saw a wrapping key', async () => {
    // The page was loaded through the front with its whole query each time.
    const pages = world.accessLog.filter((line) => line.startsWith('GET /auth.html?m='));
    assert.ok(pages.length >= 7, world.accessLog.join('\n'));
    for (const line of world.accessLog) assert.doesNotMatch(line, /[?&#]k=/, line);
    assert.doesNotMatch(world.relay.output, /[?&#]k=/);
    if (world.pageRelay) assert.doesNotMatch(world.pageRelay.output, /[?&#]k=/);
  });

  await t.test('a different authenticator is refused: its signature does not verify', async () => {
    // Another phone with a passkey of its own for the same relying party. A
    // virtual authenticator cannot hold a copy of the first one's credential
    // with its PRF secret, so the other phone answers with its own
    // credential: the daemon sees a valid payload whose PRF output is wrong.
    const other = await pageWithAuthenticator(launched.context);
    const dummy = world.origin + '/auth.html?m=register&s=' + crypto.randomBytes(20).toString('hex') +
                  '&c=' + crypto.randomBytes(32).toString('base64') + '&salt=' + crypto.randomBytes(32).toString('base64') +
                  '&k=' + crypto.randomBytes(32).toString('hex') + '&rp=localhost';
    await other.page.goto(dummy);
    const registered = await pressAndWait(other.page, 'Register Passkey');
    assert.ok(registered.ok, registered.text);
    const { credentials } = await other.cdp.send('WebAuthn.getCredentials', { authenticatorId: other.authenticatorId });
    assert.equal(credentials.length, 1);
    const ownId = credentials[0].credentialId;

    const r = await unlock(world, other.page, (url) => url.replace(/&cred=[^&]*/, '&cred=' + ownId));
    assert.notEqual(r.code, 0, r.output);
    assert.match(r.output, /WebAuthn auth failed: Assertion signature does not verify with the registered key/);
  });

  await t.test('after a rotation the passkey unwraps a key that no longer opens the vault', async () => {
    const r = await unlock(world, phone.page);
    assert.notEqual(r.code, 0, r.output);
    assert.match(r.output, /Failed to load secrets: \S/);
    // The failed unlock left the running session alone.
    const status = await world.request({ method: 'status' });
    assert.equal(status.success, true, JSON.stringify(status));
    assert.equal(status.data.active, true);
  });

  await t.test('rotate, then add a local passkey with the phone\'s approval', async () => {
    // The phone's passkey wraps the old key; its approval stands on its
    // signature, so it still vouches for a local passkey of the new key.
    const local = await pageWithAuthenticator(launched.context);
    const setup = world.startCli(['setup', '--local']);
    await phoneCeremony(world, phone.page, null, 'Unlock with Passkey', (u) => u, 'stderr', setup);
    await setup.waitFor((p) => /http:\/\/localhost:9474/.test(p.stdout), 20000, 'the local page');
    await local.page.goto('http://localhost:9474');
    const registered = await pressLocal(local.page);
    assert.equal(registered.text, 'Registered! You can close this tab.');
    const exit = await setup.finish(20000);
    assert.equal(exit.code, 0, setup.output);
    assert.match(setup.stderr, /Approve with your passkey: add a passkey in this machine's browser\n/);
    assert.match(setup.stderr, /A passkey was added to the local slot/);

    assert.equal((await world.cli(['clear'])).code, 0);
    const unlock = world.startCli(['unlock', '--local']);
    await unlock.waitFor((p) => /http:\/\/localhost:9474/.test(p.stdout), 20000, 'the local page');
    await local.page.goto('http://localhost:9474');
    const opened = await pressLocal(local.page);
    assert.equal(opened.text, 'Authenticated! You can close this tab.');
    const done = await unlock.finish(20000);
    assert.equal(done.code, 0, unlock.output);
    assert.match(unlock.stdout, /Unlocked \(2 secrets\)/);
    const backup = await approved(world, phone.page, ['backup-key']);
    assert.equal(backup.stdout, world.rotatedKey);

    const listed = await world.cli(['passkeys']);
    assert.equal(listed.code, 0, listed.output);
    assert.match(listed.stdout, /^2 passkey\(s\):\n  phone  registered \d{4}-\d\d-\d\d \d\d:\d\d UTC /);
    assert.match(listed.stdout, /\n  local  registered /);
    assert.match(listed.stdout, /Added in the last 7 days:\n(  .* (phone|local) slot\n)+$/);
  });
});
