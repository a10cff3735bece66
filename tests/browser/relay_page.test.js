'use strict';
// The relay's ceremony page in a real browser, without daemon or client:
// it registers and authenticates with a PRF authenticator, encrypts the
// result under k as the daemon expects, delivers it once, and shows errors.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { World, launchBrowser, pageWithAuthenticator, pressAndWait, missingBinaries, within } =
  require('./lib/harness');

const missing = missingBinaries(['relay']);

function ceremonyUrl(origin, fields) {
  // Built like the daemon does: plain concatenation, nothing escaped.
  return origin + '/auth.html?' + Object.entries(fields).map(([k, v]) => k + '=' + v).join('&');
}

function decrypt(payloadB64, keyHex) {
  const raw = Buffer.from(payloadB64, 'base64');
  assert.ok(raw.length >= 28, 'payload too short');
  const decipher = crypto.createDecipheriv('aes-256-gcm', Buffer.from(keyHex, 'hex'), raw.subarray(0, 12));
  decipher.setAuthTag(raw.subarray(raw.length - 16));
  const plain = Buffer.concat([decipher.update(raw.subarray(12, raw.length - 16)), decipher.final()]);
  return JSON.parse(plain.toString('utf8'));
}

// base64 whose text holds a "+", so the query delivers it as a space.
function b64WithPlus(n) {
  for (;;) {
    const b = crypto.randomBytes(n).toString('base64');
    if (b.includes('+')) return b;
  }
}

async function poll(origin, session) {
  const res = await fetch(origin + '/api/relay/' + session, { signal: AbortSignal.timeout(5000) });
  return { status: res.status, body: res.status === 200 ? await res.json() : null };
}

test('relay page', { skip: missing.length ? 'not built: ' + missing.join(', ') : false, timeout: 180000 },
     async (t) => {
  const world = new World();
  let browser;
  t.after(async () => {
    if (browser) await browser.close().catch(() => {});
    await world.close();
  });
  const origin = await world.startRelay();
  const launched = await launchBrowser();
  browser = launched.browser;
  const { page } = await pageWithAuthenticator(launched.context);

  const salt = b64WithPlus(32);
  const saltBytes = Buffer.from(salt, 'base64');
  let credentialId;
  let registeredPrf;

  await t.test('registers a passkey and delivers the encrypted result once', async () => {
    const session = crypto.randomBytes(20).toString('hex');
    const key = crypto.randomBytes(32).toString('hex');
    assert.equal((await poll(origin, session)).status, 404);

    await page.goto(ceremonyUrl(origin, { m: 'register', s: session, c: b64WithPlus(32), salt, k: key, rp: 'localhost' }));
    assert.equal(await page.title(), 'Morvane — Authenticate');
    assert.equal(await page.locator('#subtitle').textContent(), 'Register New Credential');
    const verdict = await pressAndWait(page, 'Register Passkey');
    assert.ok(verdict.ok, verdict.text + '\n' + verdict.log);
    assert.equal(verdict.text, 'Registered! You can close this tab.');
    assert.equal(await page.locator('#icon').textContent(), '\u{1F513}');

    const got = await poll(origin, session);
    assert.equal(got.status, 200);
    const result = decrypt(got.body.payload, key);
    assert.deepEqual(Object.keys(result), ['type', 'credential_id', 'public_key', 'prf_output', 'aaguid',
                                           'authenticator_name', 'client_data_json', 'authenticator_data']);
    const created = JSON.parse(Buffer.from(result.client_data_json, 'base64').toString('utf8'));
    assert.equal(created.type, 'webauthn.create');
    assert.equal(created.origin, origin);
    assert.equal(result.type, 'register');
    assert.equal(Buffer.from(result.prf_output, 'base64').length, 32);
    assert.match(result.aaguid, /^[0-9a-f]{32}$/);
    // The public key is SPKI DER that Node can load.
    assert.doesNotThrow(() => crypto.createPublicKey({ key: Buffer.from(result.public_key, 'base64'), format: 'der', type: 'spki' }));
    credentialId = result.credential_id;
    registeredPrf = result.prf_output;

    // A second press is refused by the relay (the first delivery stands) and
    // the page says so and offers the button again.
    await page.evaluate(() => {
      document.getElementById('status').className = 'status';
      document.getElementById('btn').classList.remove('hidden');
      document.getElementById('btn').disabled = false;
    });
    const again = await pressAndWait(page, null);
    assert.ok(!again.ok);
    assert.equal(again.text, '[Error] Callback failed: 409');
    assert.ok(await page.locator('#btn').isEnabled());
    // The payload was handed out once, at the first poll.
    assert.equal((await poll(origin, session)).status, 404);
  });

  await t.test('authenticates with the same PRF output for the same salt', async () => {
    assert.ok(credentialId, 'needs the registration above');
    const session = crypto.randomBytes(20).toString('hex');
    const key = crypto.randomBytes(32).toString('hex');
    // Spaces where the base64 had "+" must not change the salt.
    const saltWithSpaces = salt.replace(/\+/g, ' ');
    // The key in the fragment, as the daemon sends it: it reaches no server,
    // and the page takes it out of the address once read.
    const requests = world.accessLog.length;
    await page.goto(ceremonyUrl(origin, { m: 'auth', s: session, c: b64WithPlus(32), salt: saltWithSpaces,
                                          cred: credentialId, rp: 'localhost' }) + '#k=' + key);
    assert.equal(await page.locator('#subtitle').textContent(), 'Authenticate');
    assert.ok(!page.url().includes(key), page.url());
    assert.ok(world.accessLog.length > requests);
    for (const line of world.accessLog.slice(requests)) assert.ok(!line.includes(key), line);
    const verdict = await pressAndWait(page, 'Unlock with Passkey');
    assert.ok(verdict.ok, verdict.text + '\n' + verdict.log);
    assert.equal(verdict.text, 'Authenticated! You can close this tab.');
    const result = decrypt((await poll(origin, session)).body.payload, key);
    assert.equal(result.type, 'auth');
    assert.equal(result.prf_output, registeredPrf);
    assert.deepEqual(Buffer.from(saltBytes).length, 32);
    for (const m of ['client_data_json', 'authenticator_data', 'signature']) assert.ok(result[m].length > 0, m);
    const clientData = JSON.parse(Buffer.from(result.client_data_json, 'base64').toString('utf8'));
    assert.equal(clientData.type, 'webauthn.get');
    assert.equal(clientData.origin, origin);
  });

  await t.test('a refused ceremony shows the error and brings the button back', async () => {
    const { page: unverified } = await pageWithAuthenticator(launched.context, { isUserVerified: false });
    const session = crypto.randomBytes(20).toString('hex');
    await unverified.goto(ceremonyUrl(origin, { m: 'register', s: session, c: b64WithPlus(32), salt,
                                                k: crypto.randomBytes(32).toString('hex'), rp: 'localhost' }));
    const verdict = await pressAndWait(unverified, 'Register Passkey');
    assert.ok(!verdict.ok);
    assert.match(verdict.text, /^\[NotAllowedError\] /);
    assert.match(verdict.log, /ERROR: \[NotAllowedError\] /);
    assert.ok(await unverified.locator('#btn').isVisible());
    assert.ok(await unverified.locator('#btn').isEnabled());
    assert.equal((await poll(origin, session)).status, 404);
    await unverified.close();
  });

  await t.test('a broken link is refused before any ceremony', async () => {
    const cases = [
      { m: 'register', s: 'abc', c: 'AAAA', salt, k: '00'.repeat(32), rp: 'localhost' },
      { m: 'register', s: '0'.repeat(40), c: 'AAAA', salt, k: '00', rp: 'localhost' },
      { m: 'auth', s: '0'.repeat(40), c: 'AAAA', salt, k: '00'.repeat(32), rp: 'localhost' },
      { m: 'other', s: '0'.repeat(40), c: 'AAAA', salt, k: '00'.repeat(32), rp: 'localhost' },
    ];
    for (const fields of cases) {
      await page.goto(ceremonyUrl(origin, fields));
      await page.waitForFunction(() => document.getElementById('status').classList.contains('error'), null,
                                 { timeout: 10000 });
      assert.match(await page.locator('#status').textContent(), /^Invalid link: /, JSON.stringify(fields));
      assert.ok(await page.locator('#btn').isDisabled());
    }
  });

  await t.test('the page is served with a strict policy and no referrer', async () => {
    const res = await within(5000, 'page', fetch(origin + '/auth.html?m=auth', { signal: AbortSignal.timeout(5000) }));
    assert.equal(res.status, 200);
    assert.match(res.headers.get('content-security-policy'), /default-src 'none'/);
    assert.equal(res.headers.get('referrer-policy'), 'no-referrer');
    assert.equal(res.headers.get('cache-control'), 'no-store');
  });
});
