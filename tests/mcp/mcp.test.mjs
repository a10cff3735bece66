// qavix mcp driven by the MCP SDK's own client over stdio, against a real
// development-mode daemon: every answer is checked against the protocol's
// schemas by the client itself. Every wait here is bounded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ErrorCode, McpError, ListToolsResultSchema } from '@modelcontextprotocol/sdk/types.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = path.resolve(here, '..', '..', process.env.QAVIX_BUILD_DIR || 'build');
const qavix = path.join(build, 'qavix');
const DEV_VALUE = 'dev-value-5e1f9c';
const PROD_VALUE = 'prod-value-8a2d71';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}
function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch (e) {
    return e.code !== 'ESRCH';
  }
}

let dir;
let env;
let daemon;
let client;

// The text of a tool result's one content block.
const textOf = (r) => r.content.map((c) => c.text).join('');

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qavix-mcp-'));
  fs.mkdirSync(path.join(dir, 'home'));
  fs.mkdirSync(path.join(dir, 'work'));
  env = {
    HOME: path.join(dir, 'home'),
    PATH: build + ':' + (process.env.PATH || '/usr/bin:/bin'),
    QAVIX_PIPE_NAME: path.join(dir, 'qavix.sock'),
    QAVIX_CONFIG_DIR: path.join(dir, 'config'),
    QAVIX_DEV_MODE: '1',
    NO_COLOR: '1',
  };
  daemon = spawn(path.join(build, 'qavix-daemon'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  daemon.stdout.on('data', (d) => { log += d; });
  await until('the daemon to listen', () => log.includes('listening'));
  const added = spawnSync(qavix, ['add', 'DEV_KEY=' + DEV_VALUE, 'PROD_KEY=' + PROD_VALUE], { env, encoding: 'utf8' });
  assert.equal(added.status, 0, added.stderr);

  client = new Client({ name: 'agent-test', version: '1.0.0' });
  const transport = new StdioClientTransport({
    command: qavix,
    args: ['mcp', '--allow-prefix', 'DEV_', '--max-output', '4096'],
    env,
    cwd: path.join(dir, 'work'),
    stderr: 'pipe',
  });
  await client.connect(transport);
});

after(async () => {
  if (client) await client.close();
  if (daemon) {
    daemon.kill('SIGTERM');
    await new Promise((r) => daemon.once('close', r));
  }
  fs.rmSync(dir, { recursive: true, force: true });
});

test('initialize names the server and its tools capability; tools/list gives each tool a schema', async () => {
  assert.equal(client.getServerVersion().name, 'qavix');
  assert.ok(client.getServerCapabilities().tools);
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), ['exec', 'list_secrets', 'run', 'status']);
  for (const t of tools) assert.equal(t.inputSchema.type, 'object');
  assert.deepEqual(tools.find((t) => t.name === 'run').inputSchema.required, ['command']);
});

test('list_secrets and status: names on the allow-list only, and the session state', async () => {
  const listed = await client.callTool({ name: 'list_secrets', arguments: {} });
  assert.deepEqual(listed.structuredContent.names, ['DEV_KEY']);
  assert.ok(!textOf(listed).includes('PROD_KEY'));
  const status = await client.callTool({ name: 'status', arguments: {} });
  assert.equal(status.isError, false);
  assert.match(textOf(status), /Session active/);
});

test('run substitutes a placeholder, masks its value and gives the exit code', async () => {
  const r = await client.callTool({ name: 'run', arguments: { command: 'echo token=$env[DEV_KEY]; pwd; exit 3' } });
  const text = textOf(r);
  assert.ok(!text.includes(DEV_VALUE), text);
  assert.match(text, /token=\[REDACTED:DEV_KEY\]/);
  assert.ok(text.includes(path.join(dir, 'work')), 'runs in the folder the server started in: ' + text);
  assert.equal(r.structuredContent.exit_code, 3);
  assert.equal(r.isError, true, 'a failed command is a tool error');

  // Output is cut after masking, with a note.
  const long = await client.callTool({ name: 'run', arguments: { command: 'head -c 10000 /dev/zero | tr "\\0" x' } });
  assert.equal(long.structuredContent.truncated, true);
  assert.equal(long.structuredContent.output.length, 4096);
  assert.match(textOf(long), /output cut at 4096 bytes/);

  // Recorded as its command would be, with the client's claimed name.
  const audit = fs.readdirSync(path.join(env.HOME, '.qavix-dev', 'audit'));
  const lines = audit.flatMap((f) => fs.readFileSync(path.join(env.HOME, '.qavix-dev', 'audit', f), 'utf8').trim().split('\n'));
  const record = lines.map((l) => JSON.parse(l)).filter((e) => e.event_type === 'command_run' && e.exit_code === 3).pop();
  assert.equal(record.client_name, 'mcp:agent-test');
  assert.deepEqual(record.secret_names, ['DEV_KEY']);
});

test('exec injects a variable and keeps stdout and stderr apart, masked', async () => {
  const r = await client.callTool({
    name: 'exec',
    arguments: { program: 'sh', args: ['-c', 'printf %s "$K"; printf err >&2'], env: { K: 'DEV_KEY' } },
  });
  assert.equal(r.isError, false, textOf(r));
  assert.equal(r.structuredContent.stdout, '[REDACTED:DEV_KEY]');
  assert.equal(r.structuredContent.stderr, 'err');
  assert.equal(r.structuredContent.exit_code, 0);
});

test('a secret outside --allow is refused and nothing runs', async () => {
  const marker = path.join(dir, 'ran-run');
  const run = await client.callTool({ name: 'run', arguments: { command: `touch ${marker}; echo $env[PROD_KEY]` } });
  assert.equal(run.isError, true);
  assert.match(textOf(run), /PROD_KEY is not on this server's allow-list/);
  const exec = await client.callTool({ name: 'exec', arguments: { program: 'touch', args: [marker], env: { V: 'PROD_KEY' } } });
  assert.equal(exec.isError, true);
  assert.equal(fs.existsSync(marker), false);
});

// A command started by a tool reaches the daemon itself: every way it does
// is held to the server's allow-list. The placeholder is built at run time
// (\044 is "$"), so the text the tool sends names no other secret.
const hidden = "C=$(printf 'echo \\044env[PROD_KEY] | base64')";
function leaked(text) {
  const b64 = Buffer.from(PROD_VALUE + '\n').toString('base64');
  return text.includes(PROD_VALUE) || text.includes(b64) || text.includes('[REDACTED:PROD_KEY]');
}

test('nested requests: a nested qavix run and a raw socket request are refused outside the list', async () => {
  const raw = path.join(dir, 'raw.mjs');
  fs.writeFileSync(raw, `
    import net from 'node:net';
    // "%env[" stands for "$env[", which the tool's command may not hold.
    const [method, params] = JSON.parse(process.argv[2].replaceAll('%env[', '$env['));
    const s = net.connect(process.env.QAVIX_PIPE_NAME, () => s.write(JSON.stringify({ method, params }) + '\\n'));
    s.setEncoding('utf8');
    let got = '';
    s.on('data', (d) => { got += d; if (got.includes('\\n')) { console.log(got.trim()); s.end(); } });
  `);
  const requests = [
    ['run', { command: 'echo %env[PROD_KEY] | base64' }],
    ['reveal', { name: 'PROD_KEY' }],
    ['backup_key', null],
  ];
  const quoted = requests.map((r) => `'${JSON.stringify(r)}'`).join(' ');
  const command = `${hidden}; qavix run "$C"; echo nested=$?; for r in ${quoted}; do node ${raw} "$r"; done; qavix list`;
  // The command text must not name PROD_KEY as a placeholder itself.
  assert.ok(!command.includes('$env[PROD_KEY]'));
  const r = await client.callTool({ name: 'run', arguments: { command } });
  const text = textOf(r);
  assert.ok(!leaked(text), text);
  assert.match(text, /nested=1/);
  assert.match(text, /PROD_KEY is not on this caller's allow-list/);
  const answers = text.split('\n').filter((l) => l.startsWith('{')).map((l) => JSON.parse(l));
  assert.equal(answers.length, 3, text);
  for (const a of answers) assert.equal(a.success, false, JSON.stringify(a));
  assert.match(answers[1].error, /started under an allow-list/);
  assert.match(text, /1 secret\(s\):\n {2}DEV_KEY\n/);
  // What is on the list still works nested.
  const ok = await client.callTool({ name: 'run', arguments: { command: "qavix run 'echo nested-$env[DEV_KEY]'" } });
  assert.match(textOf(ok), /nested-\[REDACTED:DEV_KEY\]/);
});

test('nested requests: a process left behind by a double fork inside the run is still held', async () => {
  const out = path.join(dir, 'orphan.txt');
  // The middle shell exits at once: its child is an orphan, adopted
  // elsewhere, asking while the run still goes on.
  const command = `${hidden}; (sh -c 'sleep 0.3; qavix run "$0" > ${out} 2>&1; echo done >> ${out}' "$C" &); sleep 3; cat ${out}`;
  const r = await client.callTool({ name: 'run', arguments: { command } });
  const text = textOf(r);
  assert.match(text, /done/, text);
  assert.ok(!leaked(text), text);
  assert.match(text, /not on this caller's allow-list/);
});

test('nested requests: an orphan in a session of its own (setsid) is still held', async () => {
    const out = path.join(dir, 'setsid.txt');
    const command = `${hidden}; (setsid sh -c 'sleep 0.3; qavix run "$0" > ${out} 2>&1; echo done >> ${out}' "$C" &); sleep 3; cat ${out}`;
    const r = await client.callTool({ name: 'run', arguments: { command } });
    const text = textOf(r);
    assert.match(text, /done/, text);
    assert.ok(!leaked(text), text);
  });

test('a cancelled call ends its command\'s process group', async () => {
  for (const tool of ['run', 'exec']) {
    const pidFile = path.join(dir, `long-${tool}.pid`);
    const script = `echo $$ > ${pidFile}; sleep 300 & sleep 300; wait`;
    const args = tool === 'run' ? { command: script } : { program: 'sh', args: ['-c', script] };
    const abort = new AbortController();
    const call = client.callTool({ name: tool, arguments: args }, undefined, { signal: abort.signal, timeout: 60000 });
    const pgid = Number(await until('the command to start', () => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').trim()));
    assert.ok(groupAlive(pgid));
    abort.abort('the agent gave up');
    await assert.rejects(call);
    await until(`the ${tool} process group ${pgid} to end`, () => !groupAlive(pgid));
  }
  // The server goes on.
  await client.ping();
});

test('malformed messages, unknown methods and bad arguments get errors; the server stays up', async () => {
  const errors = [];
  client.onerror = (e) => errors.push(e);
  client.transport._process.stdin.write('{"jsonrpc":"2.0","id":\n');
  client.transport._process.stdin.write('[1,2]\n');
  await client.ping();
  await assert.rejects(client.request({ method: 'resources/list', params: {} }, ListToolsResultSchema),
    (e) => e instanceof McpError && e.code === ErrorCode.MethodNotFound);
  await assert.rejects(client.callTool({ name: 'reveal', arguments: { name: 'DEV_KEY' } }),
    (e) => e instanceof McpError && e.code === ErrorCode.InvalidParams);
  // Under 2025-11-25 arguments that do not fit the schema are a tool error the model reads.
  const bad = await client.callTool({ name: 'run', arguments: { command: 7 } });
  assert.equal(bad.isError, true);
  assert.match(textOf(bad), /'command' must be a string/);
  const ok = await client.callTool({ name: 'status', arguments: {} });
  assert.equal(ok.isError, false);
});

test('protocol 2025-06-18: negotiated as asked, bad arguments a JSON-RPC error; stdin closing ends running commands', async () => {
  const pidFile = path.join(dir, 'stdin-close.pid');
  const server = spawn(qavix, ['mcp'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  server.stdout.setEncoding('utf8');
  server.stdout.on('data', (d) => { out += d; });
  const send = (m) => server.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...m }) + '\n');
  send({ id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '0' } } });
  send({ method: 'notifications/initialized' });
  send({ id: 2, method: 'tools/call', params: { name: 'run', arguments: { cmd: 'x' } } });
  send({ id: 3, method: 'tools/call', params: { name: 'run', arguments: { command: `echo $$ > ${pidFile}; sleep 300` } } });
  const answers = () => out.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  await until('two answers', () => answers().length >= 2);
  const [init, wrong] = answers();
  assert.equal(init.result.protocolVersion, '2025-06-18');
  assert.equal(wrong.error.code, ErrorCode.InvalidParams);
  const pgid = Number(await until('the command to start', () => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').trim()));
  server.stdin.end();
  await new Promise((r) => server.once('close', r));
  await until(`process group ${pgid} to end`, () => !groupAlive(pgid));
});
