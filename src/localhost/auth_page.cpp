/*
 * Builds the HTML page on which the browser runs the passkey ceremony, and the
 * Content-Security-Policy that goes with it. The page is one constant template with named
 * placeholders: render_auth_page first turns its arguments into eight replacement texts, then
 * copies the template into a Secret and puts each text where its placeholder stands. Values meant
 * for the script pass through append_script_literal, which leaves only harmless bytes as they are.
 * auth_page_csp must be given the same nonce as the page, or the browser runs neither its script
 * nor its style. The functions share only constants, so calls may come in any order and from
 * several threads.
 */
#include "localhost/auth_page.hpp"

#include <array>
#include <cstdio>

namespace qavix::localhost {

namespace {

// Everything the page needs is inline; it loads nothing and talks only to the
// origin that served it (POST /callback).
constexpr std::string_view kTemplate = R"QAVIXPAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Morvane — Authenticate</title>
<style nonce="__NONCE__">
  * { box-sizing: border-box; }
  html, body { margin: 0; padding: 0; }
  body {
    min-height: 100vh;
    display: flex;
    align-items: center;
    justify-content: center;
    background: #0a0a0a;
    color: #e5e5e5;
    font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
    padding: 16px;
  }
  .card {
    width: 100%;
    max-width: 380px;
    background: #1a1a1a;
    border: 1px solid #333;
    border-radius: 16px;
    padding: 32px 28px 20px;
    text-align: center;
    box-shadow: 0 10px 40px rgba(0, 0, 0, 0.5);
  }
  .icon { font-size: 48px; line-height: 1; margin-bottom: 12px; }
  h1 { margin: 0; font-size: 24px; font-weight: 600; letter-spacing: 0.5px; color: #fafafa; }
  .subtitle { margin: 6px 0 24px; font-size: 14px; color: #a3a3a3; }
  button {
    width: 100%;
    padding: 14px 16px;
    font-size: 16px;
    font-weight: 600;
    color: #fff;
    background: #3b82f6;
    border: none;
    border-radius: 10px;
    cursor: pointer;
    transition: background 0.15s ease;
  }
  button:hover:not(:disabled) { background: #2563eb; }
  button:disabled { background: #4b5563; color: #9ca3af; cursor: not-allowed; }
  .spinner {
    display: none;
    width: 36px;
    height: 36px;
    margin: 8px auto;
    border: 3px solid #333;
    border-top-color: #3b82f6;
    border-radius: 50%;
    animation: spin 0.8s linear infinite;
  }
  @keyframes spin { to { transform: rotate(360deg); } }
  .status { min-height: 22px; margin: 16px 0 8px; font-size: 14px; word-wrap: break-word; }
  .status.success { color: #22c55e; }
  .status.error { color: #ef4444; }
  .log {
    max-height: 150px;
    overflow-y: auto;
    margin: 8px 0 0;
    padding: 8px;
    background: #111;
    border: 1px solid #262626;
    border-radius: 8px;
    font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", monospace;
    font-size: 11px;
    line-height: 1.4;
    color: #737373;
    text-align: left;
    white-space: pre-wrap;
    overflow-wrap: anywhere;
  }
  .log:empty { display: none; }
  .footer { margin-top: 18px; font-size: 12px; color: #525252; }
</style>
</head>
<body>
<div class="card">
  <div class="icon" id="icon">&#x1F512;</div>
  <h1>Morvane</h1>
  <div class="subtitle">__MODE_LABEL__</div>
  <button id="btn" type="button">__BTN_LABEL__</button>
  <div class="spinner" id="spinner"></div>
  <div class="status" id="status"></div>
  <div class="log" id="log"></div>
  <div class="footer">Local authentication &middot; No internet required</div>
</div>
<script nonce="__NONCE__">
'use strict';
const MODE = '__MODE__';
const CHALLENGE = '__CHALLENGE__';
const SALT = '__SALT__';
const WRAPPING_KEY = '__WRAPPING_KEY__';
const CRED_ID = __CRED_ID__;
const RP_ID = 'localhost';

const btn = document.getElementById('btn');
const spinner = document.getElementById('spinner');
const statusEl = document.getElementById('status');
const logEl = document.getElementById('log');
const iconEl = document.getElementById('icon');

function log(msg) {
  const time = new Date().toLocaleTimeString();
  logEl.textContent += time + ' ' + msg + '\n';
  logEl.scrollTop = logEl.scrollHeight;
}

function setStatus(text, kind) {
  statusEl.textContent = text;
  statusEl.className = 'status' + (kind ? ' ' + kind : '');
}

// Query strings may carry '+' as a space; base64url is accepted too.
function b64ToBytes(text) {
  let s = text.replace(/ /g, '+').replace(/-/g, '+').replace(/_/g, '/');
  while (s.length % 4 !== 0) s += '=';
  const bin = atob(s);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function bytesToB64(data) {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  let bin = '';
  for (let i = 0; i < bytes.length; i++) bin += String.fromCharCode(bytes[i]);
  return btoa(bin);
}

function hexToBytes(hex) {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.substr(i * 2, 2), 16);
  return out;
}

function bytesToHex(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i++) s += bytes[i].toString(16).padStart(2, '0');
  return s;
}

async function encryptResult(result) {
  const key = await crypto.subtle.importKey('raw', hexToBytes(WRAPPING_KEY), { name: 'AES-GCM' }, false, ['encrypt']);
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const plain = new TextEncoder().encode(JSON.stringify(result));
  const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv: iv, tagLength: 128 }, key, plain));
  const out = new Uint8Array(iv.length + sealed.length);
  out.set(iv, 0);
  out.set(sealed, iv.length);
  return bytesToB64(out);
}

function describeError(err) {
  if (err === null || err === undefined) return String(err);
  const name = err.name ? '[' + err.name + '] ' : '';
  const message = err.message !== undefined ? err.message : String(err);
  return name + message;
}

// A final error ends the ceremony (qavix gave its verdict, and the page's
// server is gone): the button stays hidden. Any other brings it back.
function showError(text, final) {
  setStatus(text, 'error');
  spinner.style.display = 'none';
  if (final) return;
  btn.style.display = '';
  btn.disabled = false;
}

function prfFirst(ext) {
  if (ext && ext.prf && ext.prf.results && ext.prf.results.first) return new Uint8Array(ext.prf.results.first);
  return null;
}

async function register(challenge, salt) {
  setStatus('Creating passkey...');
  log('Creating credential with PRF...');
  const cred = await navigator.credentials.create({
    publicKey: {
      challenge: challenge,
      rp: { id: RP_ID, name: 'Morvane' },
      user: { id: crypto.getRandomValues(new Uint8Array(16)), name: 'morvane-user', displayName: 'Morvane User' },
      pubKeyCredParams: [{ type: 'public-key', alg: -7 }, { type: 'public-key', alg: -257 }],
      authenticatorSelection: { residentKey: 'required', requireResidentKey: true, userVerification: 'required' },
      extensions: { prf: { eval: { first: salt } } },
    },
  });
  log('Credential created! rawId: ' + cred.rawId.byteLength + 'B');
  const ext = cred.getClientExtensionResults();
  log('Extensions: ' + JSON.stringify(ext));

  let prf = prfFirst(ext);
  if (!prf) {
    if (ext && ext.prf && ext.prf.enabled) {
      setStatus('PRF needs a second tap...');
      log('PRF enabled but no output — doing get()...');
      const assertion = await navigator.credentials.get({
        publicKey: {
          challenge: crypto.getRandomValues(new Uint8Array(32)),
          rpId: RP_ID,
          allowCredentials: [{ type: 'public-key', id: cred.rawId }],
          userVerification: 'required',
          extensions: { prf: { eval: { first: salt } } },
        },
      });
      prf = prfFirst(assertion.getClientExtensionResults());
      if (!prf) throw new Error('PRF failed on second attempt');
    } else {
      throw new Error('PRF not supported. Extensions: ' + JSON.stringify(ext));
    }
  }
  log('PRF output: ' + prf.length + 'B');
  setStatus('Encrypting...');

  const authData = new Uint8Array(cred.response.getAuthenticatorData());
  const publicKey = cred.response.getPublicKey();
  return encryptResult({
    type: 'register',
    credential_id: bytesToB64(cred.rawId),
    public_key: publicKey ? bytesToB64(publicKey) : '',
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
  const credId = b64ToBytes(CRED_ID);
  const assertion = await navigator.credentials.get({
    publicKey: {
      challenge: challenge,
      rpId: RP_ID,
      allowCredentials: [{ type: 'public-key', id: credId }],
      userVerification: 'required',
      extensions: { prf: { eval: { first: salt } } },
    },
  });
  log('Assertion received');
  const ext = assertion.getClientExtensionResults();
  log('Extensions: ' + JSON.stringify(ext));
  const prf = prfFirst(ext);
  if (!prf) throw new Error('PRF not supported. Extensions: ' + JSON.stringify(ext));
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

async function postResult(payload) {
  log('Sending to localhost...');
  const resp = await fetch('/callback', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ payload: payload }),
  });
  log('Callback: ' + resp.status);
  // qavix answers with its verdict on the result: {"ok":true}, or
  // {"ok":false,"error":...} once it refused it.
  let verdict = null;
  try { verdict = await resp.json(); } catch (e) { verdict = null; }
  if (resp.ok && verdict && verdict.ok === true) return;
  if (verdict && typeof verdict.error === 'string') {
    const refused = new Error('Refused by qavix: ' + verdict.error);
    refused.final = true;
    throw refused;
  }
  throw new Error('Callback failed: ' + resp.status);
}

async function start() {
  btn.disabled = true;
  btn.style.display = 'none';
  spinner.style.display = 'block';
  setStatus('');
  try {
    if (!window.PublicKeyCredential || !navigator.credentials) throw new Error('WebAuthn not supported');
    const challenge = b64ToBytes(CHALLENGE);
    const salt = b64ToBytes(SALT);
    log('Challenge: ' + challenge.length + 'B, Salt: ' + salt.length + 'B');
    const payload = MODE === 'register' ? await register(challenge, salt) : await authenticate(challenge, salt);
    setStatus('Completing...');
    await postResult(payload);
    log('SUCCESS');
    spinner.style.display = 'none';
    iconEl.textContent = '\u{1F513}';
    setStatus(MODE === 'register' ? 'Registered! You can close this tab.' : 'Authenticated! You can close this tab.', 'success');
  } catch (err) {
    const text = describeError(err);
    log('ERROR: ' + text);
    showError(text, err && err.final === true);
  }
}

window.addEventListener('error', (ev) => {
  const message = ev.error && ev.error.message !== undefined ? ev.error.message : ev.message;
  log('UNCAUGHT: ' + message);
  showError('Error: ' + message);
});
window.addEventListener('unhandledrejection', (ev) => {
  const reason = ev.reason;
  const message = reason && reason.message !== undefined ? reason.message : String(reason);
  log('REJECTION: ' + message);
  showError('Error: ' + message);
});

btn.addEventListener('click', start);
log('Ready. mode=' + MODE + ' rpId=' + RP_ID);
</script>
</body>
</html>
)QAVIXPAGE";

// Ties a marker in the template to the slot of the values array in render_auth_page that replaces
// it. The table and that array are matched by number alone, so a new placeholder needs an entry
// here, a larger size for both arrays and an assignment to its slot.
struct Placeholder {
    // The whole marker with its underscores on both sides; the scan finds candidates by the
    // leading "__", so each name has to begin with it.
    std::string_view name;
    // Slot in the values array, from 0 to 7. It is independent of the entry's position in the
    // table: "__MODE_LABEL__" comes first but takes slot 1.
    int index;
};

// Longest names first where one is a prefix of another's start ("__MODE_").
constexpr std::array<Placeholder, 8> kPlaceholders = {{
    {"__MODE_LABEL__", 1},
    {"__MODE__", 0},
    {"__BTN_LABEL__", 2},
    {"__CHALLENGE__", 3},
    {"__SALT__", 4},
    {"__WRAPPING_KEY__", 5},
    {"__CRED_ID__", 6},
    {"__NONCE__", 7},
}};

// Appends the value escaped for a single-quoted script literal.
void append_script_literal(Secret& out, std::string_view value) {
    // Works on bytes, not characters, and appends to what out already holds, so a caller can put a
    // quote in front first.
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Unsigned, because a plain char may be negative for bytes from 0x80 up, and the
        // comparisons with 0xE2 and 0x80 below would then fail.
        const unsigned char c = static_cast<unsigned char>(value[i]);
        // U+2028 and U+2029 end a line inside older script parsers.
        if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(value[i + 2]) == 0xA8 || static_cast<unsigned char>(value[i + 2]) == 0xA9)) {
            out.append(static_cast<unsigned char>(value[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            // Skips the second and third byte; the loop's own increment steps past the first.
            i += 2;
            continue;
        }
        // A list of what may pass, so whatever it does not name is escaped: the quote, the
        // backslash, line breaks and both angle brackets among them. The slash may pass because
        // "</script>" has already lost its "<" and comes out as \x3c/script\x3e. Bytes from 0x80
        // up must stay raw: an escape names one character, so the two bytes of a UTF-8 "é",
        // escaped singly, would reach the script as two characters.
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
                           c == '/' || c == '=' || c == '-' || c == '_' || c == '.' || c == ' ' || c >= 0x80;
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            // Four characters and the terminating zero are the most that is written, since c is
            // below 0x80 here; a single quote gives \x27 and a newline \x0a.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out.append(buf);
        }
    }
}

}  // namespace

// Returns the text with its placeholders unfilled. The view refers to a constant with static
// lifetime, so it stays valid for the whole run.
std::string_view auth_page_template() { return kTemplate; }

// Hands the result out as an ordinary std::string, so it is not the way to escape the wrapping
// key; render_auth_page calls append_script_literal on its own Secret buffers instead.
std::string escape_script_literal(std::string_view value) {
    Secret out;
    append_script_literal(out, value);
    return out.str();
}

// Works in two stages: every slot of values is filled first, then a single scan of the template
// assembles the page. The arguments are only read during the call, and nothing is checked: a
// malformed challenge or salt shows up only when the page's script decodes it.
Secret render_auth_page(std::string_view mode, std::string_view challenge_b64, std::string_view prf_salt_b64,
                        std::string_view wrapping_key_hex, const std::optional<std::string>& credential_id,
                        std::string_view csp_nonce) {
    // Chooses the labels only. Any mode other than "register" counts as authentication, which
    // agrees with the script, where MODE is compared with 'register' in the same way.
    const bool registering = mode == "register";
    // All slots are Secret because slot 5 receives the wrapping key.
    std::array<Secret, 8> values;
    append_script_literal(values[0], mode);
    // The two labels land in HTML text, where script escapes would be shown literally. They are
    // fixed strings without markup and go in unescaped; a label built from input would need HTML
    // escaping.
    values[1] = registering ? "Register New Credential" : "Authenticate";
    values[2] = registering ? "Register Passkey" : "Unlock with Passkey";
    // Base64, in either alphabet, and hex consist of bytes that pass unchanged, so for well-formed
    // input the escaping of these three values alters nothing.
    append_script_literal(values[3], challenge_b64);
    append_script_literal(values[4], prf_salt_b64);
    append_script_literal(values[5], wrapping_key_hex);
    // Unlike the other script values, this placeholder has no quotes around it in the template, so
    // that it can become either a string or the bare word null. The quotes are therefore added
    // here, outside the escaping, which would turn them into \x27. A page for authentication needs
    // the string: its script decodes CRED_ID before it asks for the passkey.
    if (credential_id) {
        values[6].push_back('\'');
        append_script_literal(values[6], *credential_id);
        values[6].push_back('\'');
    } else {
        values[6] = "null";
    }
    // This one lands in an HTML attribute and has to equal the nonce in the policy, which
    // auth_page_csp inserts unescaped. The two agree as long as the nonce holds only bytes that
    // pass unchanged, such as hex digits.
    append_script_literal(values[7], csp_nonce);

    // One pass over the template: inserted values are never searched again,
    // so a value that happens to contain a placeholder name stays as it is.
    std::size_t size = kTemplate.size();
    // Gives an upper bound: each value is counted twice though only the nonce is used twice, and
    // the markers' own length is not subtracted. With a nonce of 32 characters, 64 are added, just
    // what its two places take. Reserving enough in advance keeps the buffer from having to grow
    // after the key has been written to it.
    for (const auto& v : values) size += 2 * v.size();  // __NONCE__ is there twice
    Secret out;
    out.reserve(size);
    // Everything before pos has been dealt with, either copied or replaced; each round of the loop
    // moves it forward.
    std::size_t pos = 0;
    while (pos < kTemplate.size()) {
        const std::size_t next = kTemplate.find("__", pos);
        // No marker is left, so the rest of the template is copied in one piece.
        if (next == std::string_view::npos) {
            out.append(kTemplate.substr(pos));
            break;
        }
        out.append(kTemplate.substr(pos, next - pos));
        bool matched = false;
        for (const auto& ph : kPlaceholders) {
            // Near the end of the template substr returns fewer characters than asked for, so a
            // marker that is cut off compares unequal and nothing is read past the end.
            if (kTemplate.substr(next, ph.name.size()) == ph.name) {
                out.append(values[static_cast<std::size_t>(ph.index)]);
                // Continues behind the marker in the template; the inserted value exists only in
                // out, which the search never looks at.
                pos = next + ph.name.size();
                matched = true;
                break;
            }
        }
        // A "__" that starts no known name is ordinary text. Only one underscore is copied, so
        // that a marker overlapping it is still found: in "___MODE__" the first try fails, and the
        // second, one character on, matches "__MODE__".
        if (!matched) {
            out.push_back('_');
            pos = next + 1;
        }
    }
    return out;
}

// Expects the nonce without quotes or prefix and inserts it as it is, so it must not contain a
// quote, a space or a semicolon, which would change the policy's meaning.
std::string auth_page_csp(std::string_view csp_nonce) {
    // A nonce source is written with its single quotes in the header: "ab12" becomes 'nonce-ab12'.
    const std::string nonce = "'nonce-" + std::string(csp_nonce) + "'";
    // Starts from nothing allowed and opens what the page uses: connect-src is needed for its
    // fetch of /callback, and the nonce for its inline script and style elements. A nonce does not
    // cover style attributes or onclick attributes in the markup, so handlers have to be attached
    // from the script. The base-uri, form-action and frame-ancestors directives do not fall back
    // to default-src and must be spelled out.
    return "default-src 'none'; script-src " + nonce + "; style-src " + nonce +
           "; connect-src 'self'; img-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace qavix::localhost
