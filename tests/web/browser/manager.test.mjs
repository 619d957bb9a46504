// The package manager in the browser: lists, an update to its end record, uninstalls with
// the running-process check, and the remotes notification.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { useBrowser, open, $, pkg, record, assertFailure } from './harness.mjs'

const B = useBrowser()
const installed = (id, version, more = {}) => pkg(id, version, { path: '/opt/' + id, installed: true, ...more })

const catalogue = [
  installed('gcc', '1.9.0', { label: 'GCC' }),
  installed('gcc', '1.10.0', { label: 'GCC', description: 'The **compiler**' }),
  installed('gdb', '2.0.0', { label: 'Debugger' }),
  installed('v6', '6.0.0', { label: 'Trovia', packageType: 'trovia' }),
  installed('kelt-cli', '1.0.0'),
  installed('zendrel-installer', '1.0.0'),
  installed('secret', '1.0.0', { hidden: true }),
  installed('part', '1.0.0', { subPackage: true }),
  installed('libc', '1.0.0', { packageType: 'system' })
]

test('hidden packages stay out; categories and versions keep their order', async t => {
  const { backend, page } = await open(B.browser, t)
  await backend.answer('Locate', catalogue)
  await backend.answer('FetchUpdates', [
    { original: installed('kelt-cli', '1.0.0'), updated: pkg('kelt-cli', '2.0.0') },
    { original: installed('gdb', '2.0.0', { label: 'Debugger' }), updated: pkg('gdb', '2.1.0', { label: 'Debugger' }) }
  ])
  await page.goto(backend.origin + '/packagemanager')
  const side = $(page, 'side-panel')
  await $(page, 'side-entry-gcc').waitFor()
  const text = await side.innerText()
  for (const id of ['kelt-cli', 'zendrel-installer', 'secret', 'part', 'libc']) {
    assert.equal(await $(page, 'side-entry-' + id).count(), 0, id)
  }
  assert.ok(text.indexOf('trovia') < text.indexOf('Tools'), text)
  assert.ok(text.indexOf('Debugger') < text.indexOf('GCC'), text)
  assert.equal(await $(page, 'updates-title').innerText(), 'Product Updates (1)')
  assert.equal(await $(page, 'update-kelt-cli-1_0_0').count(), 0)
  assert.equal(await $(page, 'side-entry-gdb').locator('[data-test="has-update"]').count(), 1)

  await $(page, 'side-entry-gcc').click()
  await page.waitForURL(/\/packagemanager\/Tools\/package\/gcc$/)
  const cards = page.locator('[data-test^="installed-gcc-"]')
  assert.deepEqual(await cards.evaluateAll(els => els.map(e => e.dataset.test)), ['installed-gcc-1_10_0', 'installed-gcc-1_9_0'])
  assert.equal(await $(page, 'installed-gcc-1_10_0').locator('strong').innerText(), 'compiler')
})

test('an update runs to its end record and the page reloads what is installed', async t => {
  const { backend, page } = await open(B.browser, t)
  await backend.answer('Locate', [installed('gdb', '2.0.0', { label: 'Debugger' })])
  await backend.answer('FetchUpdates', [{ original: installed('gdb', '2.0.0', { label: 'Debugger' }), updated: pkg('gdb', '2.1.0') }])
  await page.goto(backend.origin + '/packagemanager')
  await $(page, 'update-selected').click()
  // Terms first, then the running check, then the post.
  await $(page, 'terms-dialog').waitFor()
  await $(page, 'terms-dialog').locator('[data-test="terms-box"]').click()
  await page.getByRole('button', { name: 'Continue' }).click()
  const call = await backend.waitCall('Update')
  assert.equal((await backend.waitCall('Running')).args.pkgs[0].id, 'gdb')
  assert.deepEqual(call.args.pkgs.map(p => [p.id, p.version]), [['gdb', '2.0.0']])
  const op = call.args.operation

  await backend.push('install_progress', record(op, { label: 'Updating', subLabel: 'Starting update', progress: 30 }))
  await $(page, 'progress-busy').waitFor()
  // Blocked while it runs.
  assert.equal(await $(page, 'row-update-gdb-2_0_0').isDisabled(), true)
  assert.equal(await $(page, 'update-selected').isDisabled(), true)
  await backend.answer('Locate', [installed('gdb', '2.1.0', { label: 'Debugger' })])
  await backend.answer('FetchUpdates', [])
  await backend.push('install_progress', record(op, { status: 'success', label: 'Successful Update', subLabel: '1 package(s) updated', progress: 100, timeEnded: Date.now() }))
  await $(page, 'up-to-date').waitFor()
  assert.equal(await $(page, 'up-to-date').innerText(), 'All packages are up to date!')
  await backend.push('install_progress', record(op, { label: 'Updating', subLabel: 'late', progress: 50 }))
  await $(page, 'side-entry-gdb').click()
  await $(page, 'installed-gdb-2_1_0').waitFor()
  await $(page, 'progress-menu').click()
  const entry = $(page, 'op-' + op)
  await entry.waitFor()
  assert.match(await entry.innerText(), /Successful Update[\s\S]*1 package\(s\) updated/)
  assert.equal(await $(page, 'progress-busy').count(), 0)
})

test('uninstall with a running package: the dialog, and Cancel posts nothing', async t => {
  const { backend, page } = await open(B.browser, t)
  await backend.answer('Locate', [installed('gdb', '2.0.0', { label: 'Debugger' })])
  await backend.answer('Running', [{ ...installed('gdb', '2.0.0', { label: 'Debugger' }), processes: [{ pid: 4242, name: 'gdb-server' }, { pid: 7, name: '' }] }])
  await page.goto(backend.origin + '/packagemanager/Tools/package/gdb')
  await $(page, 'pkg-uninstall').click()
  await page.getByText('Are you sure?').waitFor()
  await page.getByRole('button', { name: 'OK' }).click()
  const dialog = $(page, 'running-dialog')
  await dialog.waitFor()
  const text = await dialog.innerText()
  for (const s of ['Running Processes', 'The following processes are currently running and need to be stopped to continue', 'uninstall:', 'Debugger', 'gdb-server (PID 4242)', 'Process (PID 7)']) {
    assert.ok(text.includes(s), s)
  }
  for (const b of ['Cancel', 'Try again', 'Stop Processes']) assert.equal(await dialog.getByRole('button', { name: b }).count(), 1, b)
  await dialog.getByRole('button', { name: 'Cancel' }).click()
  await $(page, 'progress-menu').click()
  const list = $(page, 'progress-list')
  await list.getByText('Cancelled', { exact: true }).waitFor()
  assert.ok((await list.innerText()).includes('The uninstall was cancelled by the user due to running processes'))
  await page.keyboard.press('Escape')
  assert.equal(await $(page, 'pkg-uninstall').isDisabled(), false)
  assert.equal(backend.called('Uninstall').length, 0)
  assert.equal(backend.called('StopRunning').length, 0)
})

test('a failed running check shows its error and never goes ahead by itself', async t => {
  const { backend, page } = await open(B.browser, t)
  await backend.answer('Locate', [installed('gdb', '2.0.0')])
  await backend.answer('Running', null, 'could not locate tool with error: boom')
  await backend.answerNext('Running', [{ ...installed('gdb', '2.0.0'), processes: [{ pid: 9, name: 'gdb' }] }])
  await backend.answerNext('Running', [])
  await page.goto(backend.origin + '/packagemanager/Tools/package/gdb')
  await $(page, 'pkg-uninstall').click()
  await page.getByRole('button', { name: 'OK' }).click()
  const dialog = $(page, 'running-dialog')
  await dialog.waitFor()
  assert.equal(await $(page, 'running-error').innerText(), 'The installer could not check which of these packages are running.')
  assert.equal(await $(page, 'running-detail').innerText(), 'could not locate tool with error: boom')
  assert.equal(await dialog.getByRole('button', { name: 'Stop Processes' }).count(), 0)
  await page.waitForTimeout(300)
  assert.equal(backend.called('Uninstall').length, 0)
  // Try again: now a process runs; stopping it checks again, and the uninstall goes ahead.
  await dialog.getByRole('button', { name: 'Try again' }).click()
  await page.getByText('gdb (PID 9)').waitFor()
  await $(page, 'running-dialog').getByRole('button', { name: 'Stop Processes' }).click()
  const call = await backend.waitCall('Uninstall')
  assert.equal((await backend.waitCall('StopRunning')).args.pkgs[0].id, 'gdb')
  assert.equal(backend.called('Running').length, 3)
  assert.deepEqual(call.args.pkgs.map(p => p.id), ['gdb'])
})

test('remotes_updated: a notification on the package manager, none on the summary page', async t => {
  const { backend, page } = await open(B.browser, t)
  await page.goto(backend.origin + '/packagemanager')
  await $(page, 'side-panel').waitFor()
  await page.waitForTimeout(300) // the websocket
  await backend.push('remotes_updated', null)
  await page.getByText('Your remote update sites have changed.').waitFor()
  await page.getByText('Reload to refresh the package list. Your current selections will be lost.').waitFor()
  await page.getByRole('button', { name: 'Later' }).click()
  await page.getByText('Your remote update sites have changed.').waitFor({ state: 'detached' })

  await page.goto(backend.origin + '/wizard/summary')
  await $(page, 'summary-label').waitFor({ state: 'attached' })
  await page.waitForTimeout(300)
  await backend.push('remotes_updated', null)
  await page.waitForTimeout(500)
  assert.equal(await page.getByText('Your remote update sites have changed.').count(), 0)
})

test('auth_error asks the service for the sign-in status again', async t => {
  const { backend, page } = await open(B.browser, t)
  await backend.answer('CheckAuthStatus', { authenticated: true, user_info: { user_id: 'u1', email: 'ada@example.test', given_name: 'Ada', family_name: 'L' } })
  await page.goto(backend.origin + '/packagemanager')
  await $(page, 'user').waitFor()
  const checks = backend.called('CheckAuthStatus').length
  await page.waitForTimeout(300)
  await backend.push('auth_error', { error: 'portal said no' })
  await assertFailure(page, 'Authentication Error: the sign-in did not complete, please try again.', 'portal said no')
  await backend.waitCall('CheckAuthStatus', checks + 1)
  // The service still holds the sign-in, so the page keeps it.
  assert.equal(await $(page, 'user').innerText(), 'ada@example.test')
})

test('an install from the SDK page runs to its end record and refreshes the SDK records', async t => {
  const { backend, page } = await open(B.browser, t)
  const ext = (id, version, more = {}) => pkg(id, version, { packageType: 'sdk', label: id.toUpperCase(), ...more })
  await backend.answer('LocateZeSDK', [{ id: '2024.1.0', label: 'SDK 2024.1', description: '', extensions: [ext('core', '2024.1.0', { installed: true, path: '/opt/core' })] }])
  await backend.answer('ListZeSDK', [
    { id: '2024.1.0', label: 'SDK 2024.1', description: '', extensions: [ext('core', '2024.1.0'), ext('net', '2024.1.0')] },
    { id: '2024.10.0', label: 'SDK 2024.10', description: '', extensions: [ext('core', '2024.10.0')] }
  ])
  await page.goto(backend.origin + '/packagemanager/sdk/zesdkpackage/zendrel-sdk')
  await $(page, 'sdk-2024.1.0').waitFor()
  await $(page, 'add-sdk').click()
  const dialog = $(page, 'add-sdk-dialog')
  await dialog.locator('.q-select').click()
  // Newest SDK version first.
  const options = page.locator('.q-menu .q-item')
  assert.deepEqual(await options.allInnerTexts(), ['SDK 2024.10', 'SDK 2024.1'])
  await options.nth(1).click()
  const boxes = dialog.locator('.q-checkbox')
  assert.equal(await boxes.count(), 2)
  assert.equal(await boxes.nth(0).getAttribute('aria-disabled'), 'true') // installed: checked, fixed
  await boxes.nth(1).click()
  await dialog.getByRole('button', { name: 'Install' }).click()
  await $(page, 'terms-dialog').locator('[data-test="terms-box"]').click()
  await page.getByRole('button', { name: 'Continue' }).click()
  const call = await backend.waitCall('Install')
  assert.deepEqual(call.args.pkgs.map(p => [p.id, p.version]), [['net', '2024.1.0']])
  assert.equal(backend.called('Running').length, 0) // installs skip the running check
  const sdkLoads = backend.called('LocateZeSDK').length
  await backend.answer('LocateZeSDK', [{ id: '2024.1.0', label: 'SDK 2024.1', description: '', extensions: [ext('core', '2024.1.0', { installed: true }), ext('net', '2024.1.0', { installed: true })] }])
  await backend.push('install_progress', record(call.args.operation, { progress: 50, subLabel: 'Installing packages...' }))
  await backend.push('install_progress', record(call.args.operation, { status: 'success', label: 'Successful Installation', subLabel: '1 package(s) installed', progress: 100, timeEnded: Date.now() }))
  await backend.waitCall('LocateZeSDK', sdkLoads + 1)
  await $(page, 'sdk-2024.1.0').getByText('NET').waitFor()
})
