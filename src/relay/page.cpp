/*
 * Holds the relay's two web pages, their stylesheet, the ceremony script and the content security
 * policy as constants, and hands them out as views. The HTML names /auth.css and /auth.js, so the
 * server has to answer those paths with page_style() and page_script(). In the browser the script
 * reads the link, runs a passkey ceremony, encrypts the result with the key from the link and
 * posts it back to the relay. Element ids and class names tie markup, style and script together,
 * so a rename has to be made in all three.
 */
#include "relay/page.hpp"

namespace qavix::relay {

namespace {

// The script finds its elements by the ids icon, subtitle, btn, spinner, status and log; without
// one of them, its first use throws on null. The button starts disabled and is enabled only after
// the link has passed checkParams(). `defer` runs the script after parsing but before
// DOMContentLoaded, so its listener is in place in time. The no-referrer rule keeps the query,
// with session and challenge, out of Referer headers. Keep the log element's tags together: even a
// space between them would stop the :empty rule from hiding the box.
constexpr std::string_view kHtml = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Morvane — Authenticate</title>
<link rel="stylesheet" href="/auth.css">
<script src="/auth.js" defer></script>
</head>
<body>
<main class="card">
  <div class="icon" id="icon">&#x1F512;</div>
  <h1>Morvane</h1>
  <p class="subtitle" id="subtitle">Authenticate</p>
  <button type="button" id="btn" disabled>Unlock with Passkey</button>
  <div class="spinner hidden" id="spinner" aria-hidden="true"></div>
  <p class="status" id="status" role="status"></p>
  <pre class="log" id="log"></pre>
  <p class="footer">Phone authentication &middot; End-to-end encrypted</p>
</main>
</body>
</html>
)HTML";

// What the relay's root answers: where to go instead.
constexpr std::string_view kIndex = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Morvane — Relay</title>
<link rel="stylesheet" href="/auth.css">
</head>
<body>
<main class="card">
  <div class="icon">&#x1F512;</div>
  <h1>Morvane</h1>
  <p class="subtitle">Passkey relay</p>
  <p class="status">This site carries passkey ceremonies for the qavix client. Run <code>qavix setup</code> or <code>qavix unlock</code> and open the link it shows: scan its QR code with your phone, or open the printed link in a browser on the same machine.</p>
  <p class="footer">Phone authentication &middot; End-to-end encrypted</p>
</main>
</body>
</html>
)HTML";

// Serves both pages. The script switches `hidden` on the button and spinner, and !important lets
// that class win over a rule that sets display. `ok` and `error` are the kinds passed to
// setStatus(), which rewrites the whole class attribute, so other classes put on that element
// would be lost. The status line has a minimum height so the card does not jump when text appears.
// In the log, pre-wrap keeps the line feeds that log() appends, and break-all folds long extension
// dumps on a narrow phone.
constexpr std::string_view kStyle = R"CSS(* { box-sizing: border-box; }
html, body { margin: 0; min-height: 100%; }
body {
  background: #0a0a0a; color: #e5e5e5;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif;
  display: flex; align-items: center; justify-content: center; min-height: 100vh; padding: 16px;
}
.card {
  background: #1a1a1a; border: 1px solid #333; border-radius: 16px;
  width: 100%; max-width: 380px; padding: 32px 24px; text-align: center;
}
.icon { font-size: 48px; line-height: 1; margin-bottom: 12px; }
h1 { font-size: 24px; margin: 0 0 4px; color: #fff; }
.subtitle { margin: 0 0 24px; color: #a3a3a3; font-size: 15px; }
button {
  width: 100%; padding: 14px 16px; font-size: 16px; font-weight: 600; color: #fff;
  background: #3b82f6; border: 0; border-radius: 10px; cursor: pointer;
}
button:disabled { background: #4b5563; color: #d1d5db; cursor: not-allowed; }
.hidden { display: none !important; }
.spinner {
  width: 32px; height: 32px; margin: 16px auto; border-radius: 50%;
  border: 3px solid #333; border-top-color: #3b82f6; animation: spin 0.8s linear infinite;
}
@keyframes spin { to { transform: rotate(360deg); } }
.status { min-height: 1.4em; margin: 16px 0 8px; font-size: 15px; word-wrap: break-word; }
.status.ok { color: #22c55e; }
.status.error { color: #ef4444; }
.log {
  text-align: left; font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, monospace;
  font-size: 11px; color: #9ca3af; background: #111; border-radius: 8px; padding: 8px;
  max-height: 150px; overflow-y: auto; white-space: pre-wrap; word-break: break-all; margin: 8px 0;
}
.log:empty { display: none; }
.footer { margin: 16px 0 0; font-size: 12px; color: #737373; }
)CSS";

// A click calls run(): register() or authenticate() yields a PRF output, encryptResult() seals it,
// deliver() posts it. A failure goes to showError(), which enables the button for another try. The
// key is 64 hex digits, 32 bytes, so AES-256. The payload is base64 of a 12-byte IV, the
// ciphertext and a 16-byte tag: 100 bytes of JSON become 128, then 172 characters. Registration
// may report PRF as enabled without output, hence the second get(). The AAGUID starts at byte 37
// of the authenticator data, after a 32-byte hash, one flag byte and a 4-byte counter.
constexpr std::string_view kScript = R"JS('use strict';
(function () {
  const RP_NAME = 'Morvane';
  const el = (id) => document.getElementById(id);
  // The wrapping key comes in the fragment (#k=...), which the browser never
  // sends to a server; an address with it in the query still works.
  const query = new URLSearchParams(window.location.search);
  const fragment = new URLSearchParams(window.location.hash.replace(/^#/, ''));
  const params = {
    mode: query.get('m'),
    session: query.get('s'),
    challenge: query.get('c'),
    salt: query.get('salt'),
    cred: query.get('cred'),
    key: fragment.get('k') || query.get('k'),
    rpId: query.get('rp'),
  };
  // Out of the address bar, history and any page that reads the address.
  if (fragment.has('k')) history.replaceState(null, '', window.location.pathname + window.location.search);

  function log(message) {
    const box = el('log');
    const time = new Date().toLocaleTimeString();
    box.textContent += time + ' ' + message + '\n';
    box.scrollTop = box.scrollHeight;
  }

  function setStatus(text, kind) {
    const status = el('status');
    status.textContent = text;
    status.className = 'status' + (kind ? ' ' + kind : '');
  }

  function showError(err) {
    const name = err && err.name ? '[' + err.name + '] ' : '';
    const message = err && err.message ? err.message : String(err);
    log('ERROR: ' + name + message);
    setStatus(name + message, 'error');
    el('spinner').classList.add('hidden');
    const btn = el('btn');
    btn.classList.remove('hidden');
    btn.disabled = false;
  }

  // Base64 from the query: "+" may have arrived as a space; base64url is accepted too.
  function b64ToBytes(text) {
    let s = String(text).replace(/ /g, '+').replace(/-/g, '+').replace(/_/g, '/');
    while (s.length % 4 !== 0) s += '=';
    const bin = atob(s);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function bytesToB64(buf) {
    const bytes = buf instanceof Uint8Array ? buf : new Uint8Array(buf);
    let bin = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(bin);
  }

  function hexToBytes(hex) {
    const out = new Uint8Array(hex.length / 2);
    for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(i * 2, 2), 16);
    return out;
  }

  function bytesToHex(bytes) {
    return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  async function encryptResult(result) {
    const key = await crypto.subtle.importKey('raw', hexToBytes(params.key), { name: 'AES-GCM' }, false,
                                              ['encrypt']);
    const iv = crypto.getRandomValues(new Uint8Array(12));
    const plain = new TextEncoder().encode(JSON.stringify(result));
    const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv: iv, tagLength: 128 },
                                                              key, plain));
    const out = new Uint8Array(iv.length + sealed.length);
    out.set(iv, 0);
    out.set(sealed, iv.length);
    return bytesToB64(out);
  }

  function describeExtensions(ext) {
    try { return JSON.stringify(ext); } catch (e) { return String(ext); }
  }

  function prfFirst(ext) {
    return ext && ext.prf && ext.prf.results && ext.prf.results.first ? new Uint8Array(ext.prf.results.first)
                                                                      : null;
  }

  function prfExtension(salt) {
    return { prf: { eval: { first: salt } } };
  }

  // Problems with the link itself, or null when it is usable.
  function checkParams() {
    if (params.mode !== 'register' && params.mode !== 'auth') return 'unknown mode';
    if (!/^[0-9a-fA-F]{40}$/.test(params.session || '')) return 'bad session';
    if (!/^[0-9a-fA-F]{64}$/.test(params.key || '')) return 'bad key';
    if (!params.challenge || !params.salt) return 'missing challenge or salt';
    if (!params.rpId) return 'missing relying party';
    if (params.mode === 'auth' && !params.cred) return 'missing credential';
    return null;
  }

  async function register(challenge, salt) {
    setStatus('Creating passkey...');
    log('Creating credential with PRF...');
    const cred = await navigator.credentials.create({ publicKey: {
      challenge: challenge,
      rp: { id: params.rpId, name: RP_NAME },
      user: { id: crypto.getRandomValues(new Uint8Array(16)), name: 'morvane-user', displayName: 'Morvane User' },
      pubKeyCredParams: [{ type: 'public-key', alg: -7 }, { type: 'public-key', alg: -257 }],
      authenticatorSelection: { residentKey: 'required', requireResidentKey: true, userVerification: 'required' },
      timeout: 120000,
      extensions: prfExtension(salt),
    } });
    const rawId = new Uint8Array(cred.rawId);
    log('Credential created! rawId: ' + rawId.length + 'B');
    const ext = cred.getClientExtensionResults();
    log('Extensions: ' + describeExtensions(ext));

    let prf = prfFirst(ext);
    if (!prf) {
      if (ext && ext.prf && ext.prf.enabled) {
        setStatus('PRF needs a second tap...');
        log('PRF enabled but no output — doing get()...');
        const assertion = await navigator.credentials.get({ publicKey: {
          challenge: crypto.getRandomValues(new Uint8Array(32)),
          rpId: params.rpId,
          allowCredentials: [{ type: 'public-key', id: rawId }],
          userVerification: 'required',
          timeout: 120000,
          extensions: prfExtension(salt),
        } });
        prf = prfFirst(assertion.getClientExtensionResults());
        if (!prf) throw new Error('PRF failed on second attempt');
      } else {
        throw new Error('PRF not supported. Extensions: ' + describeExtensions(ext));
      }
    }
    log('PRF output: ' + prf.length + 'B');
    setStatus('Encrypting...');

    const publicKey = cred.response.getPublicKey ? cred.response.getPublicKey() : null;
    if (!publicKey) throw new Error('Public key not available from this browser');
    const authData = new Uint8Array(cred.response.getAuthenticatorData());
    return encryptResult({
      type: 'register',
      credential_id: bytesToB64(rawId),
      public_key: bytesToB64(publicKey),
      prf_output: bytesToB64(prf),
      aaguid: bytesToHex(authData.slice(37, 53)),
      authenticator_name: 'WebAuthn',
      client_data_json: bytesToB64(cred.response.clientDataJSON),
      authenticator_data: bytesToB64(authData),
    });
  }

  async function authenticate(challenge, salt) {
    setStatus('Authenticating...');
    log('Getting assertion with PRF...');
    const credId = b64ToBytes(params.cred);
    const assertion = await navigator.credentials.get({ publicKey: {
      challenge: challenge,
      rpId: params.rpId,
      allowCredentials: [{ type: 'public-key', id: credId }],
      userVerification: 'required',
      timeout: 120000,
      extensions: prfExtension(salt),
    } });
    log('Assertion received');
    const ext = assertion.getClientExtensionResults();
    log('Extensions: ' + describeExtensions(ext));
    const prf = prfFirst(ext);
    if (!prf) throw new Error('PRF not supported. Extensions: ' + describeExtensions(ext));
    log('PRF output: ' + prf.length + 'B');
    setStatus('Encrypting...');
    return encryptResult({
      type: 'auth',
      prf_output: bytesToB64(prf),
      client_data_json: bytesToB64(assertion.response.clientDataJSON),
      authenticator_data: bytesToB64(assertion.response.authenticatorData),
      signature: bytesToB64(assertion.response.signature),
    });
  }

  async function deliver(payload) {
    setStatus('Completing...');
    log('Sending to relay...');
    const res = await fetch('/api/relay/' + encodeURIComponent(params.session), {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain' },
      body: payload,
      cache: 'no-store',
      credentials: 'omit',
    });
    log('Callback: ' + res.status);
    if (!res.ok) throw new Error('Callback failed: ' + res.status);
  }

  async function run() {
    const btn = el('btn');
    btn.disabled = true;
    btn.classList.add('hidden');
    el('spinner').classList.remove('hidden');
    try {
      if (!window.PublicKeyCredential || !navigator.credentials) throw new Error('WebAuthn not supported');
      const challenge = b64ToBytes(params.challenge);
      const salt = b64ToBytes(params.salt);
      log('Challenge: ' + challenge.length + 'B, Salt: ' + salt.length + 'B');
      const payload = params.mode === 'register' ? await register(challenge, salt)
                                                 : await authenticate(challenge, salt);
      await deliver(payload);
      log('SUCCESS');
      el('spinner').classList.add('hidden');
      el('icon').textContent = '\u{1F513}';
      setStatus(params.mode === 'register' ? 'Registered! You can close this tab.'
                                           : 'Authenticated! You can close this tab.', 'ok');
    } catch (err) {
      showError(err);
    }
  }

  window.addEventListener('error', (e) => {
    log('UNCAUGHT: ' + e.message);
    setStatus('Error: ' + e.message, 'error');
  });
  window.addEventListener('unhandledrejection', (e) => {
    const message = e.reason && e.reason.message ? e.reason.message : String(e.reason);
    log('REJECTION: ' + message);
    setStatus('Error: ' + message, 'error');
  });

  document.addEventListener('DOMContentLoaded', () => {
    const register = params.mode === 'register';
    el('subtitle').textContent = register ? 'Register New Credential' : 'Authenticate';
    const btn = el('btn');
    btn.textContent = register ? 'Register Passkey' : 'Unlock with Passkey';
    log('Ready. mode=' + params.mode + ' rpId=' + params.rpId);
    const problem = checkParams();
    if (problem) {
      log('ERROR: invalid link (' + problem + ')');
      setStatus('Invalid link: ' + problem + '. Start again from the terminal.', 'error');
      return;
    }
    btn.addEventListener('click', run);
    btn.disabled = false;
  });
})();
)JS";

// Everything is denied first, then opened for the relay's own origin. connect-src is what lets
// deliver() post its result; sending it to another host would need a change here. Inline scripts
// and style attributes are not allowed, which is why the pages link their files and the script
// toggles classes. base-uri keeps a base element from redirecting /auth.js, and frame-ancestors
// forbids embedding the page. Browsers ignore frame-ancestors in a meta tag, so the policy has to
// go out as a response header. The two literals join into one string; the space ending the first
// separates the directives.
constexpr std::string_view kCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

// This page loads no script and has no button, so it needs no link parameters. Like the other
// views returned here, it points at constant storage that lasts as long as the program, so a
// caller may keep it through an asynchronous write.
std::string_view index_html() { return kIndex; }

// The same bytes serve each link, for registering and unlocking alike: mode, session and challenge
// are read from the address in the browser, and nothing from a request is put into the markup. The
// script replaces the default "Unlock with Passkey" label when the mode is register.
std::string_view page_html() { return kHtml; }
// The server has to accept a text/plain POST at /api/relay/ followed by the session; a status
// outside 200 to 299 is shown as a failure. Link values may be base64 or base64url, with or
// without padding: "-_8" becomes "+/8=", the bytes fb ff. The text must not contain the sequence
// that closes its raw string, a parenthesis followed by JS and a quote.
std::string_view page_script() { return kScript; }
// Linked by the index page as well, so a change made for the ceremony also shows there.
std::string_view page_style() { return kStyle; }
// Gives the header's value without its name. A new kind of resource in either page, such as a web
// font, stays blocked until the policy names it, because default-src is 'none'.
std::string_view content_security_policy() { return kCsp; }

}  // namespace qavix::relay
