// The wizard in the browser: first visit, a full install to its summary, deep links and
// the not-found page.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { useBrowser, open, $, pkg, record, assertFailure } from './harness.mjs'

const B = useBrowser()

test('a first visit lands on the track page with its four cards and no way back', async t => {
  const { backend, page } = await open(B.browser, t, { firstTime: true })
  await page.waitForURL(/\/wizard$/)
  assert.equal(await $(page, 'page-title').innerText(), 'Select Installation Track')
  for (const [track, text] of [['technology', 'TECHNOLOGY INSTALL'], ['full', 'FULL INSTALL'], ['demo', 'DEMOS ONLY'], ['advanced', 'ADVANCED']]) {
    assert.match(await $(page, 'track-' + track).innerText(), new RegExp(text))
  }
  assert.equal(await page.getByRole('button', { name: 'Back' }).count(), 0)
  assert.equal(await page.evaluate(() => localStorage.getItem('firstTimeInstall')), null)
})

test('a full install runs to its summary; late records are ignored', async t => {
  const { backend, page } = await open(B.browser, t, { firstTime: true })
  await backend.answer('ListRecipe:full-install.toml', [
    pkg('v6', '6.1.0', { label: 'Trovia', packageType: 'trovia' }),
    pkg('gcc', '12.1.0', { label: 'GCC' }),
    pkg('kelt-cli', '1.0.0'),
    pkg('base', '1.0.0', { packageType: 'system' })
  ])
  await $(page, 'track-full').click()
  await page.waitForURL(/\/wizard\/fullreview$/)
  assert.equal(await $(page, 'page-title').innerText(), 'Review Installation : Full')
  await page.getByText('2 packages included in this install').waitFor()
  assert.equal(await $(page, 'install').isDisabled(), true)
  await $(page, 'terms-box').click()
  await $(page, 'install').click()
  const call = await backend.waitCall('Install')
  assert.deepEqual(call.args.pkgs.map(p => p.id).sort(), ['gcc', 'v6'])
  await page.waitForURL(/\/wizard\/distraction$/)
  assert.equal(await $(page, 'page-title').innerText(), 'Resources')
  await page.getByText('Read the docs').waitFor()

  const op = call.args.operation
  await backend.push('install_progress', record(op, { progress: 40, subLabel: 'Installing packages...' }))
  await page.getByText('Installing packages...').waitFor()
  const locates = backend.called('Locate').length
  const end = record(op, {
    status: 'success', progress: 100, label: 'Successful Installation', subLabel: '2 package(s) installed',
    timeEnded: Date.now(), result: [pkg('v6', '6.1.0', { packageType: 'trovia', label: 'Trovia' }), pkg('gcc', '12.1.0', { label: 'GCC' }), pkg('kelt-cli', '1.0.0')]
  })
  await backend.push('install_progress', end)
  await page.waitForURL(/\/wizard\/summary$/)
  assert.equal(await $(page, 'summary-label').innerText(), 'Successful Installation')
  await backend.push('install_progress', record(op, { progress: 70, subLabel: 'late' }))
  await backend.waitCall('Locate', locates + 1) // the end record reloads the installed state
  await backend.waitCall('LocateZeSDK')
  await backend.waitCall('FetchUpdates')
  await page.waitForTimeout(200)
  assert.equal(await $(page, 'result-sublabel').innerText(), '2 package(s) installed')
  assert.equal(await page.getByText('late').count(), 0)
  // The result shows shown packages only.
  assert.equal(await $(page, 'pkg-kelt-cli-1_0_0').count(), 0)
  assert.equal(await page.evaluate(() => localStorage.getItem('firstTimeInstall')), 'false')

  await backend.answer('Launch', null, 'no such launcher')
  await $(page, 'launch').click()
  await page.getByText('NO SUCH LAUNCHER').waitFor()
  const launch = await backend.waitCall('Launch')
  assert.equal(launch.args.launchId, 'zendrel-trovia')
})

test('the cancel page cancels the wizard operation once and ends on the summary', async t => {
  const { backend, page } = await open(B.browser, t)
  await backend.answer('List', [pkg('gcc', '12.1.0', { label: 'GCC' })])
  await page.goto(backend.origin + '/wizard')
  await $(page, 'track-advanced').click()
  await page.waitForURL(/advancedreview$/)
  assert.equal(await $(page, 'page-title').innerText(), 'Advanced Installation')
  await $(page, 'select-all').click()
  await $(page, 'terms-box').click()
  await $(page, 'install').click()
  const op = (await backend.waitCall('Install')).args.operation
  await $(page, 'wizard-cancel').click()
  await page.waitForURL(/\/wizard\/cancel$/)
  assert.equal(await $(page, 'page-title').innerText(), 'Cancelling Installation')
  assert.equal((await backend.waitCall('Cancel')).args.operation, op)
  await backend.push('install_progress', record(op, { status: 'error', label: 'Error Installing', error: 'installation failed with error: cancelled', progress: 100, timeEnded: Date.now(), subLabel: '0 package(s) installed' }))
  await page.waitForURL(/\/wizard\/summary$/)
  // A sentence for the user; the service's text as the detail.
  assert.equal(await $(page, 'result-error').innerText(), 'The installation was cancelled.')
  assert.equal(await $(page, 'result-detail').innerText(), 'installation failed with error: cancelled')
  assert.equal(backend.called('Cancel').length, 1)
})

test('deep links reload into the app; other paths get the not-found page', async t => {
  const { backend, page } = await open(B.browser, t, { path: '/wizard/fullreview' })
  await backend.answer('ListRecipe:full-install.toml', [])
  assert.equal(await $(page, 'page-title').innerText(), 'Review Installation : Full')
  await page.goto(backend.origin + '/packagemanager')
  await page.reload()
  assert.equal(await $(page, 'page-title').innerText(), 'Package Manager')

  await page.goto(backend.origin + '/no/such/page')
  const nf = $(page, 'not-found')
  await nf.waitFor()
  const text = await nf.innerText()
  for (const t of ['404', 'Oops. Nothing here...', 'Go Home']) assert.ok(text.includes(t), t)
  await page.getByText('Go Home').click()
  await page.waitForURL(backend.origin + '/')
  assert.equal(await $(page, 'page-title').innerText(), 'Select Option')
})

test('a track whose packages could not be loaded says so until a retry loads them', async t => {
  const { backend, page } = await open(B.browser, t)
  const gcc = pkg('gcc', '12.1.0', { label: 'GCC' })
  const cards = [{ id: 'c', label: 'C', description: 'C tools', recipeFile: 'c.toml', required: false }]
  const cases = [
    { path: '/wizard/advancedreview', op: 'List', data: [gcc], error: 'could not list with error: Couldn\'t connect to server', shown: 'pkg-gcc-12_1_0' },
    { path: '/wizard/fullreview', op: 'ListRecipe:full-install.toml', data: [gcc], error: 'could not list recipe with error: Couldn\'t connect to server', shown: 'pkg-gcc-12_1_0' },
    { path: '/wizard/technologyinstall', op: 'FetchTechnologies', data: cards, error: 'cannot find technologies file /home/u/gui/technologies.json', shown: 'tech-c' }
  ]
  await backend.answer('ListRecipe:c.toml', [gcc])
  for (const c of cases) {
    await backend.answer(c.op, null, c.error)
    await page.goto(backend.origin + c.path)
    const banner = $(page, 'load-failed')
    await banner.waitFor()
    assert.equal(await $(page, 'load-failed-message').innerText(),
      'The package site could not be reached, so the packages could not be loaded. Check the network connection, then try again.', c.path)
    assert.equal(await $(page, 'load-failed-detail').innerText(), c.error)
    // No empty list or count beside it, and it is no notification that fades.
    assert.equal(await banner.evaluate(el => !!el.closest('.q-notifications')), false)
    for (const empty of ['selected-count', 'included', 'tech-count']) assert.equal(await $(page, empty).count(), 0, `${c.path}: ${empty}`)
    await backend.answer(c.op, c.data)
    await $(page, 'load-retry').click()
    await $(page, c.shown).waitFor()
    assert.equal(await banner.count(), 0)
  }
})

test('an install from a re-entered wizard (Back, or a typed /wizard) is its own operation with its own result', async t => {
  const { backend, page } = await open(B.browser, t)
  await backend.answer('List', [pkg('gcc', '12.1.0', { label: 'GCC' }), pkg('gdb', '13.0.0', { label: 'GDB' }), pkg('make', '4.3.0', { label: 'Make' })])
  const ops = []
  // Ticks `id`, accepts the terms when they are not, installs; gives the posted operation id.
  const install = async id => {
    await $(page, `pkg-${id}`).locator('.row-box').click()
    if (await $(page, 'install').isDisabled()) await $(page, 'terms-box').click()
    await $(page, 'install').click()
    const call = await backend.waitCall('Install', ops.length + 1)
    await page.waitForURL(/\/wizard\/distraction$/)
    ops.push(call.args.operation)
    return call.args.operation
  }
  const end = (op, more) => backend.push('install_progress', record(op, { progress: 100, timeEnded: Date.now(), ...more }))

  await page.goto(backend.origin + '/wizard')
  await $(page, 'track-advanced').click()
  await page.waitForURL(/advancedreview$/)
  const first = await install('gcc-12_1_0')
  await end(first, { status: 'error', label: 'Error Installing', error: 'installation failed with error: hash mismatch for downloaded file', subLabel: '0 package(s) installed' })
  await page.waitForURL(/\/wizard\/summary$/)
  assert.equal(await $(page, 'summary-label').innerText(), 'Error Installing')

  // Back once, to the list: the next install waits on its own records.
  await page.goBack()
  await page.waitForURL(/advancedreview$/)
  const second = await install('gdb-13_0_0')
  assert.notEqual(second, first)
  await page.waitForTimeout(300)
  assert.match(page.url(), /\/wizard\/distraction$/)
  assert.equal(await $(page, 'summary-label').count(), 0)
  await end(second, { status: 'success', label: 'Successful Installation', subLabel: '1 package(s) installed', result: [pkg('gdb', '13.0.0', { label: 'GDB', installed: true })] })
  await page.waitForURL(/\/wizard\/summary$/)
  assert.equal(await $(page, 'summary-label').innerText(), 'Successful Installation')
  assert.equal(await $(page, 'result-sublabel').innerText(), '1 package(s) installed')

  // A typed address: a new page load keeps the tab's stored wizard run, but not its id.
  await page.goto(backend.origin + '/wizard')
  await $(page, 'track-advanced').click()
  await page.waitForURL(/advancedreview$/)
  const third = await install('make-4_3_0')
  assert.equal(new Set(ops).size, 3)
  await page.waitForTimeout(300)
  assert.match(page.url(), /\/wizard\/distraction$/)
  await end(third, { status: 'error', label: 'Error Installing', error: 'installation failed with error: make: no archive for linux amd64', subLabel: '0 package(s) installed' })
  await page.waitForURL(/\/wizard\/summary$/)
  assert.equal(await $(page, 'result-detail').innerText(), 'installation failed with error: make: no archive for linux amd64')
})

test('resources that could not be loaded name no folder of the service', async t => {
  const { backend, page } = await open(B.browser, t)
  await backend.answer('List', [pkg('gcc', '12.1.0', { label: 'GCC' })])
  await backend.answer('FetchDistractions', null, `cannot find distraction file ${B.browser.home}/.varnel/kelt/assets/site/gui/distractions.json`)
  await page.goto(backend.origin + '/wizard')
  await $(page, 'track-advanced').click()
  await $(page, 'select-all').click()
  await $(page, 'terms-box').click()
  await $(page, 'install').click()
  await page.waitForURL(/\/wizard\/distraction$/)
  await assertFailure(page, 'The resources could not be loaded.', 'cannot find distraction file distractions.json')
  assert.equal(await page.getByText(B.browser.home).count(), 0)
})
