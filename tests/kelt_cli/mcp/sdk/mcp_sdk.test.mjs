// The MCP server of the built program driven by the official MCP TypeScript SDK client over
// standard input and output: the handshake, the tool and its schemas, queries, tool and
// protocol errors, and a package's whole life (install, launch, running, update, uninstall)
// against a package site on 127.0.0.1.
//
// Environment: KELT_BINARY (the program), KELT_MCP_SITE (the site server), KELT_MCP_APP (the
// package's user interface).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const kelt = process.env.KELT_BINARY;
const siteServer = process.env.KELT_MCP_SITE;
const uiProgram = process.env.KELT_MCP_APP;
for (const [name, value] of Object.entries({ kelt, siteServer, uiProgram })) {
  assert.ok(value && fs.existsSync(value), `${name} is not set to a program`);
}

const tool = 'demo-tool';
// An install downloads and unpacks; the sanitizer build is slow.
const slow = { timeout: 120_000 };

// --- the package site ---------------------------------------------------------------------

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kelt-mcp-sdk-'));
const siteDir = path.join(work, 'site');
fs.mkdirSync(path.join(siteDir, 'archives'), { recursive: true });

function sha256(file) {
  return 'sha256-' + execFileSync('sha256sum', [file]).toString().split(' ')[0];
}

// One version of the tool in a top folder named after it: the interface program and its
// apack descriptor, which declares the launch item "demo-ui".
function makeArchive(version, kind) {
  const top = path.join(work, 'build', `${tool}-${version}`);
  const dir = path.join(top, tool);
  fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
  fs.copyFileSync(uiProgram, path.join(dir, 'bin', 'demo-ui'));
  fs.chmodSync(path.join(dir, 'bin', 'demo-ui'), 0o755);
  fs.writeFileSync(path.join(dir, 'VERSION'), version + '\n');
  fs.writeFileSync(path.join(dir, 'apack.json'), JSON.stringify({
    id: tool,
    description: 'Demo tool',
    path: ['bin'],
    function: { ui: { cmd: '$(ui)', description: 'the interface' } },
    executable: { 'ui:linux': { exe: 'demo-ui' } },
    ui: { launchItemMain: { id: 'demo-ui', launchUiFunction: 'ui', label: 'Demo UI' } },
  }));
  const archive = path.join(siteDir, 'archives', `${tool}-${version}.${kind}`);
  if (kind === 'zip') execFileSync('zip', ['-qr', archive, tool], { cwd: top });
  else execFileSync('tar', ['-C', top, '-cJf', archive, tool]);
  return archive;
}

let siteUrl = '';
let caFile = '';
let site = null;
let siteLines = null;
let stamp = 1000;

function entry(version, archive) {
  return {
    id: tool, installerType: 'archive', version, description: 'A small demo tool',
    packageType: 'tools',
    archives: [{
      os: 'linux', arch: 'amd64', url: `${siteUrl}/archives/${path.basename(archive)}`,
      signature: sha256(archive),
    }],
  };
}

// A tool whose postinstall hook says it started, waits until the test lets it go and fails.
const hooked = 'hooked-tool';
function makeHookedArchive() {
  const top = path.join(work, 'build', `${hooked}-1.0.0`);
  const dir = path.join(top, hooked);
  fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'bin', 'hook.sh'), [
    '#!/bin/sh', 'touch "$HOME/hook-started"',
    'while [ ! -e "$HOME/hook-release" ]; do sleep 0.05; done',
    'echo "the hook gives up" >&2', 'exit 3', '',
  ].join('\n'));
  fs.chmodSync(path.join(dir, 'bin', 'hook.sh'), 0o755);
  fs.writeFileSync(path.join(dir, 'apack.json'), JSON.stringify({
    id: hooked, path: ['bin'],
    function: { postinstall: { cmd: '$(hook)' } },
    executable: { 'hook:linux': { exe: 'hook.sh' } },
  }));
  const archive = path.join(siteDir, 'archives', `${hooked}-1.0.0.zip`);
  execFileSync('zip', ['-qr', archive, hooked], { cwd: top });
  return archive;
}
let hookedArchive = '';

// Writes the catalogue with these versions ([version, archive] pairs) of the tool and the one
// of the hooked tool, newer each time.
function publish(versions) {
  const m = path.join(work, 'manifest');
  fs.rmSync(m, { recursive: true, force: true });
  fs.mkdirSync(path.join(m, 'manifest'), { recursive: true });
  fs.writeFileSync(path.join(m, 'manifest', `${tool}.json`),
    JSON.stringify(versions.map(([v, a]) => entry(v, a))));
  fs.writeFileSync(path.join(m, 'manifest', `${hooked}.json`),
    JSON.stringify([{ ...entry('1.0.0', hookedArchive), id: hooked }]));
  fs.rmSync(path.join(siteDir, 'manifest.zip'), { force: true });
  execFileSync('zip', ['-qr', path.join(siteDir, 'manifest.zip'), 'manifest'], { cwd: m });
  stamp += 1;
  fs.writeFileSync(path.join(siteDir, 'manifest.zip.timestamp'), `${stamp}\n`);
}

async function reloadSite() {
  site.stdin.write('reload\n');
  const { value } = await siteLines.next();
  assert.equal(value, 'reloaded');
}

// A fresh HOME configured for the site.
function makeHome(name) {
  const home = path.join(work, name);
  fs.mkdirSync(path.join(home, '.varnel', 'kelt'), { recursive: true });
  fs.writeFileSync(path.join(home, '.varnel', 'kelt', 'kelt.ini'), [
    '[settings]', 'engines = archive', `assetsManifest = ${siteUrl}/manifest.zip`,
    `assetsGui = ${siteUrl}/gui.zip`, `assetsSettings = ${siteUrl}/settings.zip`,
    `assetsPkgTypes = ${siteUrl}/packages_types.json`,
    `zendrelInstallerUpdates = ${siteUrl}/kelt-app`, `sfOauthBaseUrl = ${siteUrl}/portal/`, '',
  ].join('\n'));
  fs.writeFileSync(path.join(home, '.varnel', 'kelt', 'settings.toml'),
    `[[remotes.sources]]\nname = "GA"\nurl = "${siteUrl}/"\n`);
  return home;
}

function programEnv(home) {
  const env = { ...getDefaultEnvironment(), HOME: home, SSL_CERT_FILE: caFile, KELT_CI: 'true' };
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'TMPDIR']) {
    if (process.env[k] !== undefined) env[k] = process.env[k];
  }
  return env;
}

// --- the client -----------------------------------------------------------------------------

class Session {
  constructor(home) {
    this.home = home;
    this.stderr = '';
    this.transportErrors = [];
    this.transport = new StdioClientTransport({
      command: kelt, args: ['mcp'], env: programEnv(home), cwd: home, stderr: 'pipe',
    });
    this.transport.stderr.on('data', (d) => { this.stderr += d.toString(); });
    this.client = new Client({ name: 'kelt-tests', version: '1.0.0' });
    // Every line the server writes must be a JSON-RPC message; anything else lands here.
    this.client.onerror = (e) => this.transportErrors.push(e);
    sessions.push(this);
  }

  async connect() { await this.client.connect(this.transport); }

  // A tool call; the result text of a success, parsed when it is JSON.
  async call(args, options = {}) {
    const r = await this.client.callTool({ name: 'kelt', arguments: args }, undefined, options);
    return r;
  }

  async ok(args, options = {}) {
    const r = await this.call(args, options);
    assert.notEqual(r.isError, true, `${JSON.stringify(args)}: ${JSON.stringify(r.content)}`);
    assert.equal(typeof r.structuredContent?.result, 'string');
    // The text content carries the same record as the structured content.
    assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent);
    return r.structuredContent.result;
  }

  async failure(args) {
    const r = await this.call(args);
    assert.equal(r.isError, true, `${JSON.stringify(args)} succeeded: ${JSON.stringify(r)}`);
    assert.equal(r.content.length, 1);
    assert.equal(r.content[0].type, 'text');
    return r.content[0].text;
  }

  async close() {
    await this.client.close();
    assert.deepEqual(this.transportErrors.map(String), []);
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/\) Z /.test(stat);
  } catch {
    return false;
  }
}

async function waitFor(pred, seconds = 20) {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    if (await pred()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return pred();
}

// The records of the local package database with this HOME written as "~".
function localRecords(home) {
  const text = fs.readFileSync(path.join(home, '.varnel', 'kelt', 'local.json'), 'utf8');
  return JSON.parse(text.split(home).join('~'));
}

const launched = [];
const sessions = [];

before(async () => {
  const v1 = makeArchive('1.0.0', 'zip');
  hookedArchive = makeHookedArchive();
  site = spawn(siteServer, [siteDir], { stdio: ['pipe', 'pipe', 'inherit'] });
  siteLines = readline.createInterface({ input: site.stdout })[Symbol.asyncIterator]();
  const { value } = await siteLines.next();
  ({ url: siteUrl, caFile } = JSON.parse(value));
  publish([['1.0.0', v1]]);
  fs.writeFileSync(path.join(siteDir, 'packages_types.json'),
    JSON.stringify([{ id: tool, packageType: 'tools' }, { id: hooked, packageType: 'tools' }]));
  fs.writeFileSync(path.join(siteDir, 'packages_types.json.timestamp'), '1000\n');
  await reloadSite();
});

after(async () => {
  // A failed test leaves its session open: end every server first.
  for (const s of sessions) await s.client.close().catch(() => {});
  for (const pid of launched) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  }
  if (site) {
    site.stdin.end();
    await new Promise((r) => site.once('exit', r));
  }
  fs.rmSync(work, { recursive: true, force: true });
});

describe('the kelt MCP server through the SDK client', () => {
  test('handshake, the one tool and its schemas', async () => {
    const s = new Session(makeHome('home-schema'));
    await s.connect();
    assert.deepEqual(s.client.getServerVersion()?.name, 'kelt-mcp');
    assert.ok(s.client.getServerCapabilities()?.tools);
    await s.client.ping();
    const { tools } = await s.client.listTools();
    assert.equal(tools.length, 1);
    const [t] = tools;
    assert.equal(t.name, 'kelt');
    assert.ok(t.description.startsWith('Varnel Tool (KELT) - Package manager for Varnel development tools.\n\n'));
    assert.ok(t.description.includes('- Locate installed packages: {"command": "locate"}\n'));
    assert.ok(!t.description.endsWith('\n'));
    const props = Object.keys(t.inputSchema.properties);
    assert.equal(props.length, 26);
    assert.deepEqual(props.slice(0, 4), ['command', 'ids', 'packageIds', 'deps']);
    assert.equal(props.at(-1), 'package');
    assert.deepEqual(t.inputSchema.required, ['command']);
    assert.deepEqual(t.inputSchema.additionalProperties, { not: {} });
    assert.deepEqual(t.inputSchema.properties.refs, {
      type: 'array', items: { type: 'string' },
      description: 'List of package references (id/version) to install',
    });
    assert.equal(t.inputSchema.properties.force.type, 'boolean');
    assert.ok(t.inputSchema.properties.command.description.startsWith('required,'));
    assert.deepEqual(t.outputSchema.required, ['result']);
    assert.deepEqual(Object.keys(t.outputSchema.properties), ['result']);
    await s.close();
    assert.match(s.stderr, /\[MCP\] \d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d mcp\.cc:\d+: /);
  });

  test('queries, tool errors and refused arguments', async () => {
    const s = new Session(makeHome('home-queries'));
    await s.connect();
    assert.deepEqual(JSON.parse(await s.ok({ command: 'list', packageIds: true })), [tool, hooked]);
    const listed = JSON.parse(await s.ok({ command: 'list', ids: [tool] }));
    assert.equal(listed[0].id, tool);
    assert.equal(listed[0].version, '1.0.0');
    assert.deepEqual(JSON.parse(await s.ok({ command: 'locate' })).filter((p) => p.id === tool), []);
    assert.equal(await s.ok({ command: 'running' }), '[]');
    assert.equal(await s.ok({ command: 'update', list: true }), '[]');

    // Tool failures are results marked as errors; the session goes on after each.
    const failures = [
      [{ command: 'Install' }, 'unknown command: Install. Valid commands are: list, install, '
        + 'uninstall, launch, locate, update, download, running'],
      [{ command: 'uninstall' }, 'refs parameter is required for uninstall command'],
      [{ command: 'launch', args: ['x'] }, 'launchId parameter is required for launch command'],
      [{ command: 'download', fileName: 'm.json' }, 'package parameter is required for download command'],
      [{ command: 'list', settings: path.join(s.home, 'missing.ini') }, /^error loading settings: /],
      [{ command: 'install', refs: ['no-such-package'] }, /no-such-package/],
    ];
    for (const [args, want] of failures) {
      const text = await s.failure(args);
      if (want instanceof RegExp) assert.match(text, want, JSON.stringify(args));
      else assert.equal(text, want);
    }

    // Arguments outside the schema never reach a handler: a JSON-RPC invalid-params error.
    for (const args of [{}, { command: 'list', extra: 1 }, { command: 'list', refs: 'a' },
      { command: 'list', force: 'yes' }]) {
      await assert.rejects(s.call(args), (e) => e instanceof McpError && e.code === -32602,
        JSON.stringify(args));
    }
    await assert.rejects(s.client.callTool({ name: 'other', arguments: { command: 'list' } }),
      (e) => e instanceof McpError && e.code === -32602);
    assert.equal(await s.ok({ command: 'running' }), '[]');
    await s.close();
  });

  test('a ping is answered during a long install; a failed hook still tells what was installed',
    slow, async () => {
      const home = makeHome('home-hooked');
      const s = new Session(home);
      await s.connect();
      let answered = false;
      const install = s.call({ command: 'install', refs: [hooked] }, slow).finally(() => {
        answered = true;
      });
      assert.ok(await waitFor(() => fs.existsSync(path.join(home, 'hook-started')), 100));
      // The install waits for its hook, which waits for the test; the ping does not.
      await s.client.ping();
      assert.equal(answered, false);
      fs.writeFileSync(path.join(home, 'hook-release'), '');
      const r = await install;

      // A failure that says what it failed at, and the installed records beside it.
      assert.equal(r.isError, true);
      assert.equal(r.content.length, 2);
      assert.match(r.content[0].text, new RegExp(`^postinstall hook failed for ${hooked}: exit `
        + 'status 3\nthe end of its standard error:\nthe hook gives up\nthe whole capture is '
        + 'in .*kelt\.log'));
      assert.deepEqual(JSON.parse(r.content[1].text), r.structuredContent);
      const installed = JSON.parse(r.structuredContent.result);
      assert.deepEqual(installed.map((p) => [p.id, p.version]), [[hooked, '1.0.0']]);
      assert.deepEqual(localRecords(home).map((p) => p.id), [hooked]);

      // As the command line tells it: the same records beside the same failure.
      const cliHome = makeHome('home-hooked-cli');
      fs.writeFileSync(path.join(cliHome, 'hook-release'), '');
      let out = '';
      try {
        execFileSync(kelt, ['--json', 'install', hooked],
          { env: programEnv(cliHome), cwd: cliHome, timeout: slow.timeout, stdio: 'pipe' });
        assert.fail('the install succeeded');
      } catch (e) {
        out = e.stdout.toString();
      }
      assert.deepEqual(JSON.parse(r.structuredContent.result.split(home).join('~')),
        JSON.parse(out.split(cliHome).join('~')));
      await s.close();
    });

  describe('a package from install to uninstall', () => {
    let s;
    let home;
    let pid = 0;
    before(async () => {
      home = makeHome('home-life');
      s = new Session(home);
      await s.connect();
    });
    after(async () => { if (s) await s.close(); });

    test('install gives the same answer and records as the command line', async () => {
      const result = await s.ok({ command: 'install', refs: [tool] }, slow);
      const installed = JSON.parse(result);
      assert.ok(Array.isArray(installed), result);
      assert.ok(installed.some((p) => p.id === tool && p.version === '1.0.0'), result);
      assert.ok(fs.existsSync(path.join(installed.find((p) => p.id === tool).path, 'bin', 'demo-ui')));

      const cliHome = makeHome('home-cli');
      const out = execFileSync(kelt, ['--json', 'install', tool],
        { env: programEnv(cliHome), cwd: cliHome, timeout: slow.timeout }).toString();
      assert.deepEqual(JSON.parse(result.split(home).join('~')), JSON.parse(out.split(cliHome).join('~')));
      assert.deepEqual(localRecords(home), localRecords(cliHome));
      // The operation's progress went to the log, never to the protocol stream.
      const log = fs.readFileSync(path.join(home, '.varnel', 'logs', 'kelt', 'kelt.log'), 'utf8');
      assert.match(log, /\[MCP Progress\] Installing packages/);
    });

    test('locate and the launch list show the installed package', async () => {
      const located = JSON.parse(await s.ok({ command: 'locate', ids: [tool] }));
      assert.equal(located.length, 1);
      assert.equal(located[0].version, '1.0.0');
      const items = JSON.parse(await s.ok({ command: 'launch', launchList: true }));
      assert.deepEqual(items.map((i) => [i.launchId, i.packageId, i.label]), [['demo-ui', tool, 'Demo UI']]);
      // With the list flag, a launch id is ignored.
      assert.deepEqual(JSON.parse(await s.ok({ command: 'launch', launchList: true, listMin: true,
        launchId: 'x' })), ['demo-ui']);
    });

    test('launch hands the arguments over as they are; the program may write to its output', async () => {
      const marker = path.join(home, 'ui-args.txt');
      const injected = path.join(home, 'injected');
      const args = [marker, 'two words', `$(touch ${injected})`, '; touch ' + injected, '*'];
      const answer = JSON.parse(await s.ok({ command: 'launch', launchId: 'demo-ui', packageId: tool, args }));
      pid = Number(answer.pid);
      assert.ok(pid > 0, JSON.stringify(answer));
      launched.push(pid);
      assert.ok(await waitFor(() => fs.existsSync(marker) && fs.readFileSync(marker, 'utf8').endsWith('*\n')));
      assert.deepEqual(fs.readFileSync(marker, 'utf8').split('\n').slice(0, -1), args.slice(1));
      assert.equal(fs.existsSync(injected), false);
      // The interface's output went elsewhere: the next answers still parse.
      await s.client.ping();
    });

    test('a program launched in a session that has ended can still write to its output', async () => {
      const other = new Session(home);
      await other.connect();
      const marker = path.join(home, 'ui-other.txt');
      const { pid: p } = JSON.parse(await other.ok({ command: 'launch', launchId: 'demo-ui', args: [marker] }));
      launched.push(Number(p));
      assert.ok(await waitFor(() => fs.existsSync(marker)));
      await other.close();
      process.kill(Number(p), 'SIGUSR1');
      assert.ok(await waitFor(() => fs.readFileSync(marker, 'utf8').includes('still writing\n')));
      assert.ok(alive(Number(p)));
      process.kill(Number(p), 'SIGTERM');
      assert.ok(await waitFor(() => !alive(Number(p))));
    });

    test('running lists the launched program, and update refuses to replace it', async () => {
      const running = JSON.parse(await s.ok({ command: 'running', refs: [tool] }));
      assert.equal(running.length, 1);
      assert.equal(running[0].id, tool);
      assert.ok(running[0].processes.some((p) => p.pid === pid), JSON.stringify(running));
      // Two blanks per level.
      assert.match(await s.ok({ command: 'running' }), /^\[\n {2}\{\n {4}"/);

      const b = makeArchive('2.0.0', 'tar.xz');
      publish([['1.0.0', path.join(siteDir, 'archives', `${tool}-1.0.0.zip`)], ['2.0.0', b]]);
      await reloadSite();
      const updatable = JSON.parse(await s.ok({ command: 'update', list: true }));
      assert.ok(updatable.some((u) => JSON.stringify(u).includes('2.0.0')), JSON.stringify(updatable));
      const refused = await s.failure({ command: 'update', ids: [tool] });
      assert.match(refused, /^cannot update package\(s\) as they are currently in use:/);
      assert.ok(alive(pid));
      process.kill(pid, 'SIGTERM');
      assert.ok(await waitFor(() => !alive(pid)));
    });

    test('update installs the new version and uninstall removes it', async () => {
      const updated = JSON.parse(await s.ok({ command: 'update', ids: [tool] }, slow));
      assert.ok(updated.length >= 1, JSON.stringify(updated));
      const located = JSON.parse(await s.ok({ command: 'locate', ids: [tool] }));
      assert.deepEqual(located.map((p) => p.version), ['2.0.0']);
      assert.equal(fs.readFileSync(path.join(located[0].path, 'VERSION'), 'utf8'), '2.0.0\n');

      await s.ok({ command: 'uninstall', refs: [tool], force: true }, slow);
      assert.equal(await s.failure({ command: 'locate', ids: [tool] }), 'no results found');
      assert.equal(fs.existsSync(located[0].path), false);
    });
  });
});
