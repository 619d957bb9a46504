// The page keeps its operations: across a reload, across a dropped websocket, and says so
// when the service no longer knows one.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { useBrowser, open, $, pkg, record } from './harness.mjs'

const B = useBrowser()
const installed = (id, version, more = {}) => pkg(id, version, { path: '/opt/' + id, installed: true, ...more })

// Until the advanced view shows its list of `total` packages: Select All before the list has
// come selects nothing.
async function listShown (page, total) {
  await $(page, 'selected-count').getByText(`0 of ${total} selected`).waitFor()
}

// Starts an advanced-track install of one package; gives its operation and client ids.
async function startWizardInstall (backend, page) {
  await backend.answer('List', [pkg('gcc', '12.1.0', { label: 'GCC' })])
  await page.goto(backend.origin + '/wizard')
  await $(page, 'track-advanced').click()
  await page.waitForURL(/advancedreview$/)
  await listShown(page, 1)
  await $(page, 'select-all').click()
  await $(page, 'terms-box').click()
  await $(page, 'install').click()
  const call = await backend.waitCall('Install')
  await page.waitForURL(/\/wizard\/distraction$/)
  return { op: call.args.operation, client: call.args.client }
}

// The page asked the service what it missed, `count` times in all.
async function waitSync (page, client, count = 1) {
  const path = `/api/operations/${client}`
  for (let i = 0; i < 400; i++) {
    if (B.browser.requests.filter(u => u.endsWith(path)).length >= count) return
    await page.waitForTimeout(25)
  }
  throw new Error('the page never asked for its operations')
}

test('a reload during an install shows its progress, and its cancel still works', async t => {
  const { backend, page } = await open(B.browser, t)
  const { op, client } = await startWizardInstall(backend, page)
  await backend.push('install_progress', record(op, { progress: 40, subLabel: 'Installing packages...' }), client)
  await $(page, 'progress-sublabel').getByText('Installing packages...').waitFor()

  const syncs = B.browser.requests.filter(u => u.endsWith('/api/operations/' + client)).length
  await page.reload()
  assert.match(page.url(), /\/wizard\/distraction$/)
  // The same client id: the service's record for it comes back to the reloaded page.
  await waitSync(page, client, syncs + 1)
  assert.equal(await page.evaluate(() => sessionStorage.getItem('kelt.clientId')), client)
  await $(page, 'progress-sublabel').getByText('Installing packages...').waitFor()
  assert.equal(await $(page, 'progress-label').innerText(), 'Installing')
  // Records sent from now on reach it as well.
  await backend.push('install_progress', record(op, { progress: 60, subLabel: 'Unpacking gcc' }), client)
  await $(page, 'progress-sublabel').getByText('Unpacking gcc').waitFor()

  await $(page, 'wizard-cancel').click()
  await page.waitForURL(/\/wizard\/cancel$/)
  assert.equal((await backend.waitCall('Cancel')).args.operation, op)
  // A reload of the cancel page follows the same operation and does not cancel again.
  await page.reload()
  await waitSync(page, client, syncs + 2)
  await $(page, 'progress-sublabel').getByText('Unpacking gcc').waitFor()
  assert.equal(await $(page, 'page-title').innerText(), 'Cancelling Installation')
  await backend.push('install_progress', record(op, {
    status: 'error', label: 'Error Installing', error: 'installation failed with error: cancelled', progress: 100, timeEnded: Date.now(), subLabel: '0 package(s) installed'
  }), client)
  await page.waitForURL(/\/wizard\/summary$/)
  assert.equal(await $(page, 'result-error').innerText(), 'The installation was cancelled.')
  assert.equal(await $(page, 'result-detail').innerText(), 'installation failed with error: cancelled')
  assert.equal(backend.called('Cancel').length, 1)
})

test('after a reconnect the page asks what it missed and no row stays blocked', async t => {
  const sockets = []
  const { backend, page } = await open(B.browser, t, {
    path: '/packagemanager',
    setup: page => page.routeWebSocket(/\/ws\//, ws => {
      sockets.push(ws)
      ws.connectToServer()
    })
  })
  const gdb = installed('gdb', '2.0.0', { label: 'Debugger' })
  await backend.answer('Locate', [gdb])
  await backend.answer('FetchUpdates', [{ original: gdb, updated: pkg('gdb', '2.1.0') }])
  await $(page, 'check-updates').click()
  await $(page, 'row-update-gdb-2_0_0').waitFor()
  const client = await page.evaluate(() => sessionStorage.getItem('kelt.clientId'))
  await waitSync(page, client)

  // The connection drops; meanwhile an update is started and ends unseen.
  await sockets[0].close()
  await $(page, 'update-selected').click()
  await $(page, 'terms-dialog').locator('[data-test="terms-box"]').click()
  await page.getByRole('button', { name: 'Continue' }).click()
  const op = (await backend.waitCall('Update')).args.operation
  assert.equal(await $(page, 'row-update-gdb-2_0_0').isDisabled(), true)
  const loads = { Locate: backend.called('Locate').length, LocateZeSDK: backend.called('LocateZeSDK').length, FetchUpdates: backend.called('FetchUpdates').length }
  await backend.answer('Locate', [installed('gdb', '2.1.0', { label: 'Debugger' })])
  await backend.answer('FetchUpdates', [])
  await backend.push('install_progress', record(op, { label: 'Updating', subLabel: 'Starting update' }), client)
  await backend.push('install_progress', record(op, { status: 'success', label: 'Successful Update', subLabel: '1 package(s) updated', progress: 100, timeEnded: Date.now() }), client)

  // The page reconnects by itself, asks for its operations and the lists again.
  await waitSync(page, client, 2)
  assert.equal(sockets.length, 2)
  await $(page, 'up-to-date').waitFor()
  for (const [op, n] of Object.entries(loads)) await backend.waitCall(op, n + 1)
  await $(page, 'progress-menu').click()
  const entry = $(page, 'op-' + op)
  await entry.waitFor()
  assert.match(await entry.innerText(), /Successful Update[\s\S]*1 package\(s\) updated/)
  assert.equal(await $(page, 'progress-busy').count(), 0)
  assert.equal(await page.evaluate(() => sessionStorage.getItem('kelt.pending')), '{}')
})

test('an operation the service no longer knows is shown as lost, with the way home', async t => {
  const { backend, page } = await open(B.browser, t)
  const { op, client } = await startWizardInstall(backend, page)
  await backend.push('install_progress', record(op, { progress: 30, subLabel: 'Installing packages...' }), client)
  await $(page, 'progress-sublabel').getByText('Installing packages...').waitFor()

  // The service restarts: it has forgotten the operation, and the page reconnects to it.
  await backend.restart()
  await page.waitForURL(/\/wizard\/summary$/, { timeout: 30000 })
  assert.equal(await $(page, 'summary-label').innerText(), 'Lost track of this operation')
  const text = await $(page, 'result-sublabel').innerText()
  assert.match(text, /no longer knows about this operation/)
  assert.match(text, /finished while this page was closed or disconnected/)
  assert.equal(await $(page, 'result-error').count(), 0) // no service text to decipher
  await $(page, 'home').click()
  await page.waitForURL(backend.origin + '/')
  assert.equal(await $(page, 'page-title').innerText(), 'Select Option')
})

test('a cancel that the service refuses while the install runs can be tried again', async t => {
  const { backend, page } = await open(B.browser, t)
  const { op, client } = await startWizardInstall(backend, page)
  await backend.push('install_progress', record(op, { progress: 20, subLabel: 'Building dependencies...' }), client)
  await backend.answer('Cancel', null, `could not find cancel operation with operation id: [${op}]`)
  await backend.answerNext('Cancel', null)
  await $(page, 'wizard-cancel').click()
  await page.waitForURL(/\/wizard\/cancel$/)
  await page.getByText(`could not find cancel operation with operation id: [${op}]`).waitFor()
  // The service still reports the install running: the page stays, with a way to cancel.
  assert.equal(await $(page, 'progress-sublabel').innerText(), 'Building dependencies...')
  await $(page, 'cancel-again').click()
  await backend.waitCall('Cancel', 2)
  await $(page, 'cancel-again').waitFor({ state: 'detached' })
  await backend.push('install_progress', record(op, { status: 'error', label: 'Error Installing', error: 'installation failed with error: cancelled', progress: 100, timeEnded: Date.now() }), client)
  await page.waitForURL(/\/wizard\/summary$/)
})

test('a duplicated tab makes ids of its own: each tab reports its own install, and its reload keeps them', async t => {
  const { backend, page } = await open(B.browser, t)
  const first = await startWizardInstall(backend, page)
  await backend.push('install_progress', record(first.op, { progress: 40, subLabel: 'Installing packages...' }), first.client)
  await $(page, 'progress-sublabel').getByText('Installing packages...').waitFor()

  // What the browser's "Duplicate" does: a new tab on the same address, with a copy of the
  // first tab's sessionStorage.
  const copy = await page.evaluate(() => JSON.stringify(Object.entries(sessionStorage)))
  const dup = await B.browser.context.newPage()
  t.after(() => dup.close())
  await dup.addInitScript(entries => {
    if (sessionStorage.getItem('test.copied')) return
    for (const [k, v] of JSON.parse(entries)) sessionStorage.setItem(k, v)
    sessionStorage.setItem('test.copied', '1')
  }, copy)
  await dup.goto(page.url())
  // Not the other tab's operation to follow: the duplicate starts at the start page.
  await dup.waitForURL(backend.origin + '/')
  await $(dup, 'card-wizard').waitFor()
  const dupClient = await dup.evaluate(() => sessionStorage.getItem('kelt.clientId'))
  assert.notEqual(dupClient, first.client)
  // None of the first tab's operations came along.
  assert.deepEqual(await dup.evaluate(() => [sessionStorage.getItem('kelt.pending'), sessionStorage.getItem('kelt.opPackages')]), [null, null])
  assert.equal(await page.evaluate(() => sessionStorage.getItem('kelt.clientId')), first.client)

  await backend.answer('List', [pkg('gdb', '2.0.0', { label: 'GDB' })])
  await dup.goto(backend.origin + '/wizard')
  await $(dup, 'track-advanced').click()
  await listShown(dup, 1)
  await $(dup, 'select-all').click()
  await $(dup, 'terms-box').click()
  await $(dup, 'install').click()
  const second = (await backend.waitCall('Install', 2)).args
  assert.equal(second.client, dupClient)
  assert.notEqual(second.operation, first.op)
  await dup.waitForURL(/\/wizard\/distraction$/)

  // The first tab cancels its install; the duplicate's goes on and succeeds.
  await $(page, 'wizard-cancel').click()
  assert.equal((await backend.waitCall('Cancel')).args.operation, first.op)
  await backend.push('install_progress', record(first.op, {
    status: 'error', label: 'Error Installing', error: 'installation failed with error: cancelled', progress: 100, timeEnded: Date.now(), subLabel: '0 package(s) installed'
  }), first.client)
  await page.waitForURL(/\/wizard\/summary$/)
  assert.equal(await $(page, 'result-error').innerText(), 'The installation was cancelled.')
  await backend.push('install_progress', record(second.operation, { progress: 70, subLabel: 'Unpacking gdb' }), dupClient)
  await $(dup, 'progress-sublabel').getByText('Unpacking gdb').waitFor()
  assert.equal(await $(dup, 'progress-label').innerText(), 'Installing')
  assert.match(dup.url(), /\/wizard\/distraction$/)
  await backend.push('install_progress', record(second.operation, {
    status: 'success', label: 'Successful Installation', progress: 100, timeEnded: Date.now(), subLabel: '1 package(s) installed', result: [pkg('gdb', '2.0.0', { label: 'GDB', installed: true })]
  }), dupClient)
  await dup.waitForURL(/\/wizard\/summary$/)
  assert.equal(await $(dup, 'summary-label').innerText(), 'Successful Installation')
  assert.equal(await $(dup, 'result-sublabel').innerText(), '1 package(s) installed')
  assert.equal(await $(page, 'result-sublabel').innerText(), '0 package(s) installed')

  // A reload of the duplicate keeps the ids it made.
  const wizardRun = await dup.evaluate(() => sessionStorage.getItem('kelt.wizard'))
  await dup.reload()
  await $(dup, 'summary-label').waitFor()
  assert.equal(await dup.evaluate(() => sessionStorage.getItem('kelt.clientId')), dupClient)
  assert.equal(await dup.evaluate(() => sessionStorage.getItem('kelt.wizard')), wizardRun)
})

test('a service killed during an install is announced within seconds, and the notice goes once it is back', async t => {
  const { backend, page } = await open(B.browser, t)
  const { op, client } = await startWizardInstall(backend, page)
  await backend.push('install_progress', record(op, { progress: 20, subLabel: 'Downloaded 1.81 MB of 8.00 MB' }), client)
  await $(page, 'progress-sublabel').getByText('Downloaded 1.81 MB of 8.00 MB').waitFor()
  assert.equal(await $(page, 'service-lost').count(), 0)

  await backend.kill()
  const killed = Date.now()
  const notice = $(page, 'service-lost')
  await notice.waitFor({ timeout: 10000 })
  assert.ok(Date.now() - killed < 6000, `announced after ${Date.now() - killed} ms`)
  assert.match(await notice.innerText(), /Lost the connection to the installer service\.\s+Trying to reach it again\.\.\./)
  // Still there a while later: it lasts as long as the service is away.
  await page.waitForTimeout(6000)
  assert.equal(await notice.count(), 1)

  await backend.spawn(backend.port)
  await notice.waitFor({ state: 'detached', timeout: 15000 })
  // The new service has never heard of the install.
  await page.waitForURL(/\/wizard\/summary$/)
  assert.equal(await $(page, 'summary-label').innerText(), 'Lost track of this operation')
})
