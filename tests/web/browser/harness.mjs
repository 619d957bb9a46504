// Starts the scripted back end and Debian's chromium for the page's browser tests.
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import path from 'node:path'
import readline from 'node:readline'
import assert from 'node:assert/strict'
import { after, before } from 'node:test'

const require = createRequire(path.join(process.env.KELT_WEB_DIR, 'package.json'))
const { chromium } = require('playwright-core')

export const pkg = (id, version, more = {}) => ({
  id,
  version,
  label: '',
  description: '',
  icon: '',
  packageType: 'Tools',
  keltPropertyMap: null,
  installerType: 'kelt',
  installations: null,
  dependencies: null,
  path: '',
  subPackage: false,
  hidden: false,
  userAdded: false,
  isRunning: false,
  installed: false,
  ...more
})

export const record = (operationId, more = {}) => ({
  operationId,
  status: 'inProgress',
  progress: 0,
  result: null,
  error: '',
  label: 'Installing',
  subLabel: 'Starting install',
  timeStarted: Date.now(),
  timeEnded: 0,
  ...more
})

// One back end (its own HOME, port and answers) per test.
export class Backend {
  static async start (home) {
    const b = new Backend()
    b.home = home
    await b.spawn(0)
    return b
  }

  // A new back end on the same port, as after a restart of the service: the page's
  // websocket drops, and what the old one kept is gone.
  async restart () {
    await this.stop()
    await this.spawn(this.port)
  }

  // The service dies at once, as when it is killed; `spawn(port)` brings it back.
  async kill () {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return
    const done = new Promise(resolve => this.proc.once('exit', resolve))
    this.proc.kill('SIGKILL')
    await done
  }

  async spawn (wantPort) {
    const b = this
    b.proc = spawn(process.env.KELT_PAGE_BACKEND, wantPort ? [String(wantPort)] : [], {
      env: { ...process.env, HOME: b.home },
      stdio: ['pipe', 'pipe', process.env.KELT_PAGE_DEBUG ? 'inherit' : 'ignore']
    })
    b.calls = []
    b.acks = new Map()
    b.seq = 0
    const lines = readline.createInterface({ input: b.proc.stdout })
    const port = new Promise((resolve, reject) => {
      b.proc.on('exit', code => reject(new Error('back end ended: ' + code)))
      lines.on('line', line => {
        const m = JSON.parse(line)
        if (m.port) resolve(m.port)
        else if (m.call) b.calls.push(m)
        else if (m.ack !== undefined) b.acks.get(m.ack)?.()
      })
    })
    b.port = await port
    b.origin = `http://127.0.0.1:${b.port}`
    await b.answer('CheckAuthStatus', { authenticated: false })
    for (const op of ['Locate', 'LocateZeSDK', 'FetchUpdates', 'ListZeSDK', 'Running']) await b.answer(op, [])
    await b.answer('FetchDistractions', [{ id: 'd1', url: 'https://docs.example.test/', label: 'Docs', description: 'Read the docs', buttonLabel: 'Open', icon: 'menu_book' }])
  }

  send (cmd) {
    const seq = ++this.seq
    return new Promise(resolve => {
      this.acks.set(seq, resolve)
      this.proc.stdin.write(JSON.stringify({ seq, ...cmd }) + '\n')
    })
  }

  answer (op, data, error = '') {
    return this.send({ cmd: 'answer', op, data, error })
  }

  // An answer used after the ones set before it.
  answerNext (op, data, error = '') {
    return this.send({ cmd: 'answer', op, data, error, then: true })
  }

  push (type, data, client = '') {
    return this.send({ cmd: 'push', type, data, client })
  }

  called (op) {
    return this.calls.filter(c => c.call === op)
  }

  // Bounded generously: a page posting 10,000 packages on a busy machine takes seconds.
  async waitCall (op, count = 1) {
    const end = Date.now() + 60000
    while (Date.now() < end) {
      if (this.called(op).length >= count) return this.called(op)[count - 1]
      await new Promise(resolve => setTimeout(resolve, 25))
    }
    if (this.called(op).length >= count) return this.called(op)[count - 1]
    throw new Error(`no call of ${op} (calls: ${this.calls.map(c => c.call).join(', ')})`)
  }

  async stop () {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return
    const done = new Promise(resolve => this.proc.once('exit', resolve))
    this.proc.stdin.end(JSON.stringify({ seq: 0, cmd: 'quit' }) + '\n')
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000)
    await done
    clearTimeout(timer)
  }
}

// A browser with a fresh profile; every request of its pages is recorded.
export async function launch () {
  const home = mkdtempSync(path.join(tmpdir(), 'kelt-page-'))
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-default-apps', '--disable-extensions']
  if (process.getuid?.() === 0) args.push('--no-sandbox')
  const context = await chromium.launchPersistentContext(path.join(home, 'profile'), {
    executablePath: process.env.KELT_CHROMIUM,
    headless: true,
    args,
    acceptDownloads: true,
    env: { ...process.env, HOME: home }
  })
  const requests = []
  context.on('request', r => requests.push(r.url()))
  return {
    home,
    context,
    requests,
    async close () {
      await context.close()
      rmSync(home, { recursive: true, force: true })
    }
  }
}

// Every request of the page stayed on 127.0.0.1 (or inside the page).
export function assertLocalOnly (requests) {
  const outside = requests.filter(u => !/^(https?|wss?):\/\/127\.0\.0\.1:\d+\//.test(u) && !/^(blob|data|about):/.test(u))
  assert.deepEqual(outside, [])
}

// A fresh page on a fresh back end; the page is no first-time user unless asked.
// The back end and the page end with the test `t`.
// `setup` runs on the new page before it loads.
export async function open (browser, t, { firstTime = false, path: p = '/', setup } = {}) {
  const backend = await Backend.start(browser.home)
  const page = await browser.context.newPage()
  if (setup) await setup(page)
  t.after(async () => {
    await page.close()
    await backend.stop()
  })
  page.on('pageerror', e => console.error('page error:', e.message))
  if (!firstTime) {
    await page.addInitScript(() => localStorage.setItem('firstTimeInstall', 'false'))
  }
  await page.goto(backend.origin + p)
  return { backend, page }
}

export async function clientId (backend) {
  // The page's id is its websocket's; the back end sees it in each operation route.
  return backend.calls.find(c => c.args?.client)?.args.client
}

// One browser for the tests of a file; when they are done, every request must have stayed
// on 127.0.0.1.
export function useBrowser () {
  const holder = {}
  before(async () => { holder.browser = await launch() })
  after(async () => {
    assertLocalOnly(holder.browser.requests)
    await holder.browser.close()
  })
  return holder
}

export const $ = (page, t) => page.locator(`[data-test="${t}"]`)

// A failure the page shows: its sentence, and the service's text as the detail below it.
export async function assertFailure (page, message, detail) {
  const note = page.locator('[data-test="failure"]').filter({ hasText: message }).last()
  await note.waitFor()
  const body = note.locator('.q-notification__message')
  if (!detail) {
    assert.equal(await body.innerText(), message)
    assert.equal(await note.locator('.q-notification__caption').count(), 0)
    return note
  }
  assert.equal(await body.locator('> div').first().innerText(), message)
  assert.equal(await note.locator('.q-notification__caption').innerText(), detail)
  return note
}

// axe-core run on the page as it stands: every critical or serious violation fails, named
// with `state` and the first few elements it found.
const AXE = path.join(process.env.KELT_WEB_DIR, 'node_modules', 'axe-core', 'axe.min.js')
export async function assertAccessible (page, state) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE })
  const result = await page.evaluate(() => window.axe.run(document, {
    resultTypes: ['violations'],
    // Off by default in axe; a row named apart from what it shows is a fault here too.
    rules: { 'label-content-name-mismatch': { enabled: true } }
  }))
  const bad = result.violations.filter(v => v.impact === 'critical' || v.impact === 'serious')
    .map(v => `${v.impact} ${v.id}: ${v.nodes.slice(0, 3).map(n => n.target.join(' ') + ' ' + (n.failureSummary ?? '').replace(/\s+/g, ' ').slice(0, 160)).join(' | ')}`)
  assert.deepEqual(bad, [], `axe on ${state}`)
  // One h1 on every page.
  assert.equal(await page.locator('h1:visible').count(), 1, `one h1 on ${state}`)
}

// The page's accessibility tree as Chromium gives it to screen readers: [{ role, name,
// value, props }] of every node that is not ignored.
export async function axTree (page) {
  const cdp = await page.context().newCDPSession(page)
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree')
    return nodes.filter(n => !n.ignored).map(n => ({
      role: n.role?.value,
      name: n.name?.value ?? '',
      value: n.value?.value,
      props: Object.fromEntries((n.properties ?? []).map(p => [p.name, p.value?.value]))
    }))
  } finally {
    await cdp.detach()
  }
}
