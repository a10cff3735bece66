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
// `rewrite` may change the URL before the page opens it.
async function phoneCeremony(world, page, args, buttonLabel, rewrite = (u) => u) {
  const cli = world.startCli(args);
  const prompt = "Then tap '" + buttonLabel + "' on the page.";
  await cli.waitFor((p) => p.stdout.includes(prompt), 20000, 'the QR code and "' + prompt + '"');
  const url = await decodeTerminalQr(cli.stdout, path.join(world.root, 'qr-' + ++qrCount + '.png'));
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
  const exit = await cli.finish(20000);
  return { code: exit.code, stdout: cli.stdout, stderr: cli.stderr, output: cli.output, url };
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

  await t.test('each protected operation needs its own fresh unlock', async () => {
    // The unlock just above is the step-up for one reveal.
    const challenge = await world.request({ method: 'reveal', params: { name: 'ALPHA' } });
    assert.equal(challenge.success, true, JSON.stringify(challenge));
    assert.equal(challenge.data.prompt, 'Reveal secret: ALPHA');
    const revealed = await world.request({
      method: 'reveal_confirm', params: { challenge: challenge.data.challenge, code: challenge.data.code },
    });
    assert.deepEqual(revealed, { success: true, data: { value: 'first-value' } });
    assert.deepEqual(await world.request({ method: 'reveal', params: { name: 'ALPHA' } }),
                     { success: false, error: 'WebAuthn verification required for reveal operations' });

    assert.deepEqual(await world.request({ method: 'backup_key' }),
                     { success: false, error: 'WebAuthn verification required for backup key access' });
    await expectUnlocked(world, phone.page, 2);
    const backup = await world.request({ method: 'backup_key' });
    assert.equal(backup.success, true, JSON.stringify(backup));
    assert.equal(backup.data.key.length, 44);

    assert.deepEqual(await world.request({ method: 'disable_wa' }),
                     { success: false, error: 'WebAuthn verification required to disable WebAuthn 2FA' });
    await expectUnlocked(world, phone.page, 2);
    assert.deepEqual(await world.request({ method: 'disable_wa' }), { success: true });

    assert.deepEqual(await world.request({ method: 'rotate_vault' }), {
      success: false, error: 'WebAuthn step-up required before vault rotation — unlock again first',
    });
    await expectUnlocked(world, phone.page, 2);
    const rotated = await world.request({ method: 'rotate_vault' });
    assert.equal(rotated.success, true, JSON.stringify(rotated));
    assert.equal(rotated.data.secret_count, 2);
    assert.equal(rotated.data.wrapper_stale, true);
    assert.notEqual(rotated.data.new_master_key_b64, backup.data.key);
  });

  await t.test('each relay saw only its half of the exchanges', { skip: !pair }, async () => {
    // Debug logging names every request: POSTs reached only the page's relay,
    // polls only the client's, and every delivered payload was fetched.
    const pageLog = world.pageRelay.output;
    const pollLog = world.relay.output;
    const posts = (pageLog.match(/POST \/api\/relay\/\S+ -> 200/g) || []).length;
    assert.ok(posts >= 5, pageLog);
    assert.doesNotMatch(pageLog, /GET \/api\/relay\//);
    assert.doesNotMatch(pollLog, /POST \/api\/relay\//);
    assert.equal((pollLog.match(/GET \/api\/relay\/\S+ -> 200/g) || []).length, posts, pollLog);
  });

  await t.test('no server or front saw a wrapping key', async () => {
    // The page was loaded through the front with its whole query each time.
    const pages = world.accessLog.filter((line) => line.startsWith('GET /auth.html?m='));
    assert.ok(pages.length >= 6, world.accessLog.join('\n'));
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
});
