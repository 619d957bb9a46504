// The page for a screen reader and a keyboard: axe-core on every page state (a critical or
// serious violation fails), what the accessibility tree tells of an install, and a package
// list that stays one Tab stop whatever its descriptions hold.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { useBrowser, open, $, pkg, record, clientId, assertAccessible, axTree } from './harness.mjs'

const B = useBrowser()

// A catalogue of `n` packages whose descriptions hold links, as the benchmark catalogue's
// do; a few are installed, restricted or in other categories.
function linked (n) {
  const types = ['Tools', 'sdk', 'trovia', 'demos']
  const out = []
  for (let i = 0; i < n; i++) {
    const id = `pkg-${String(i).padStart(5, '0')}`
    out.push(pkg(id, '1.0.0', {
      label: `Package ${String(i).padStart(5, '0')}`,
      packageType: types[i % types.length],
      description: `Benchmark package **${id}** for [docs](https://docs.example.test/${id}) and [notes](http://127.0.0.1:12/${id})`,
      installed: i % 50 === 7,
      ...(i === 3 ? { restrictedType: 'advertised-restricted', restrictedAction: 'login' } : {}),
      ...(i === 4 ? { restrictedType: 'advertised-restricted', restrictedAction: 'contact-sales', contactUrl: 'https://sales.example.test/' } : {}),
      ...(i === 5 ? { restrictedType: 'hidden-restricted' } : {})
    }))
  }
  return out
}

const gcc = pkg('gcc', '12.1.0', { label: 'GCC', description: 'The [GNU](https://gcc.example.test/) compilers', path: '/opt/gcc', installations: ['/opt/gcc'], keltPropertyMap: { releaseNotesUrl: 'https://gcc.example.test/notes' } })

// Of `linked(n)`: the packages shown while installed ones are hidden, and those selectable.
function counts (n) {
  const installed = linked(n).filter(p => p.installed).length
  return { shown: n - installed, selectable: n - installed - 2 }
}

async function showAdvanced (page, backend, n) {
  await backend.answer('List', linked(n))
  await page.goto(backend.origin + '/wizard/advancedreview')
  await page.waitForFunction(w => document.querySelector('[data-test="selected-count"]')?.textContent?.endsWith(` of ${w} selected`), counts(n).selectable, { timeout: 60000 })
}

// The full install from the start of a wizard run: its operation id (the `n`th Install
// call), once the page shows its progress. `reviewed` runs on the review page.
async function fullInstall (page, backend, n, reviewed = async () => {}) {
  await page.goto(backend.origin + '/wizard')
  await $(page, 'track-full').click()
  await page.waitForURL(/\/wizard\/fullreview$/)
  await page.getByText('2 packages included in this install').waitFor()
  await $(page, 'terms-box').click()
  await reviewed()
  await $(page, 'install').click()
  const op = (await backend.waitCall('Install', n)).args.operation
  await page.waitForURL(/\/wizard\/distraction$/)
  return op
}

test('axe-core finds nothing critical or serious on any page state', async t => {
  const { backend, page } = await open(B.browser, t)
  await backend.answer('Locate', [gcc])
  await backend.answer('FetchUpdates', [{ original: gcc, updated: { ...gcc, version: '13.0.0' } }])
  await $(page, 'card-pm').waitFor()
  await assertAccessible(page, 'the start page')

  await $(page, 'settings').click()
  await $(page, 'export-logs').waitFor()
  await assertAccessible(page, 'the settings menu')
  await page.keyboard.press('Escape')
  await $(page, 'export-logs').waitFor({ state: 'hidden' })

  await $(page, 'uninstall-all').click()
  await $(page, 'uninstall-all-dialog').waitFor()
  await assertAccessible(page, 'the "Uninstall all" dialog')
  // Shift+Tab goes round inside the dialog, as Tab does.
  await $(page, 'uninstall-all-cancel').focus()
  await page.keyboard.press('Shift+Tab')
  assert.equal(await focused(page), 'uninstall-all-confirm')
  await page.keyboard.press('Tab')
  assert.equal(await focused(page), 'uninstall-all-cancel')
  await $(page, 'uninstall-all-cancel').click()
  await $(page, 'uninstall-all-dialog').waitFor({ state: 'detached' })

  await page.goto(backend.origin + '/wizard')
  await $(page, 'track-advanced').waitFor()
  await assertAccessible(page, 'the track page')

  for (const n of [200, 10000]) {
    await showAdvanced(page, backend, n)
    await assertAccessible(page, `the advanced view of ${n}`)
    // With the list focused on a row whose description links and whose action signs in.
    await $(page, 'package-list').focus()
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowDown')
    await $(page, 'row-details').waitFor()
    await assertAccessible(page, `the advanced view of ${n} with an active row`)
  }

  await page.goto(backend.origin + '/packagemanager')
  await $(page, 'updates-title').waitFor()
  await assertAccessible(page, 'the package manager')
  await $(page, 'progress-menu').click()
  await $(page, 'progress-list').waitFor()
  await assertAccessible(page, 'the progress menu, empty')
  await page.keyboard.press('Escape')

  // Signed in: the header names the user.
  await backend.answer('CheckAuthStatus', { authenticated: true, user_info: { user_id: 'u1', email: 'ada@example.test', given_name: 'Ada', family_name: 'L' } })
  await page.reload()
  await $(page, 'user').waitFor()
  await assertAccessible(page, 'signed in')
  await $(page, 'user').click()
  await $(page, 'logout').waitFor()
  await assertAccessible(page, 'the user menu')
  await page.keyboard.press('Escape')

  // An install: mid-way, its success, and an error, each with the progress menu's entry.
  await backend.answer('ListRecipe:full-install.toml', [gcc, pkg('gdb', '2.0.0', { label: 'GDB' })])
  const op = await fullInstall(page, backend, 1, () => assertAccessible(page, 'the review page'))
  const client = await clientId(backend)
  await backend.push('install_progress', record(op, { progress: 40, subLabel: '40%: Downloaded 4.00 KB out of 10.00 KB..' }), client)
  await $(page, 'package-bar').waitFor()
  await assertAccessible(page, 'mid-install')
  await $(page, 'progress-menu').click()
  await $(page, `op-${op}`).waitFor()
  await assertAccessible(page, 'the progress menu mid-install')
  await page.keyboard.press('Escape')
  await backend.push('install_progress', record(op, { status: 'success', label: 'Successful Installation', progress: 100, timeEnded: Date.now(), subLabel: '2 package(s) installed', result: [gcc] }), client)
  await page.waitForURL(/\/wizard\/summary$/)
  await assertAccessible(page, 'a successful install')
  await $(page, 'progress-menu').click()
  await $(page, `op-${op}`).getByRole('button', { name: 'Show result' }).click()
  await $(page, 'result-dialog').waitFor()
  await assertAccessible(page, 'the result dialog')
  await page.keyboard.press('Escape')
  await $(page, 'result-dialog').waitFor({ state: 'detached' })

  const op2 = await fullInstall(page, backend, 2)
  await backend.push('install_progress', record(op2, { status: 'error', label: 'Error Installing', error: 'installation failed with error: gcc: hash mismatch', progress: 100, timeEnded: Date.now(), subLabel: '0 package(s) installed' }), client)
  await page.waitForURL(/\/wizard\/summary$/)
  await $(page, 'result-error').waitFor()
  await assertAccessible(page, 'a failed install')

  // An update asks for the terms first.
  await page.goto(backend.origin + '/packagemanager')
  await $(page, 'update-selected').click()
  await $(page, 'terms-dialog').waitFor()
  await assertAccessible(page, 'the terms dialog')
  await page.keyboard.press('Escape')
  await $(page, 'terms-dialog').waitFor({ state: 'detached' })

  await page.goto(backend.origin + '/packagemanager/Tools/package/gcc')
  await $(page, 'installed-gcc-12_1_0').waitFor()
  await assertAccessible(page, 'a package page')
  await $(page, 'pkg-uninstall').click()
  await page.getByRole('dialog').waitFor()
  await assertAccessible(page, 'the "Are you sure?" dialog')
})

test('a screen reader hears the install: named bars in their range, polite progress, the result focused and announced', async t => {
  const { backend, page } = await open(B.browser, t)
  await backend.answer('ListRecipe:full-install.toml', [gcc, pkg('gdb', '2.0.0', { label: 'GDB' })])
  const op = await fullInstall(page, backend, 1)
  const client = await clientId(backend)
  await backend.push('install_progress', record(op, { progress: 10, subLabel: 'Building dependencies...' }), client)
  await backend.push('install_progress', record(op, { progress: 40, subLabel: '40%: Downloaded 4.00 KB out of 10.00 KB..' }), client)
  await $(page, 'package-bar').waitFor()
  const polite = $(page, 'announce-polite')
  await page.waitForFunction(() => document.querySelector('[data-test="announce-polite"]')?.textContent.includes('20 percent'))

  const tree = await axTree(page)
  const bars = tree.filter(n => n.role === 'progressbar')
  const bar = name => bars.find(b => b.name === name)
  // Package 1 of 2 at 40 %: a fifth of the whole.
  assert.ok(bar('Progress of the operation'), JSON.stringify(bars))
  assert.deepEqual([bar('Progress of the operation').props.valuemin, bar('Progress of the operation').props.valuemax, bar('Progress of the operation').value], [0, 100, 20])
  assert.deepEqual([bar('Progress of GCC').props.valuemax, bar('Progress of GCC').value], [100, 40])
  // The live regions, as the tree gives them, and what the polite one says.
  const regions = tree.filter(n => n.props.live === 'polite' || n.props.live === 'assertive')
  assert.ok(regions.some(n => n.role === 'status' && n.props.live === 'polite'), JSON.stringify(regions))
  assert.ok(regions.some(n => n.role === 'alert' && n.props.live === 'assertive'), JSON.stringify(regions))
  const said = tree.filter(n => n.role === 'StaticText' && n.name.includes('percent done')).map(n => n.name)
  assert.deepEqual(said, ['Installing. Package 1 of 2: GCC. 20 percent done'])
  assert.equal(await polite.innerText(), 'Installing. Package 1 of 2: GCC. 20 percent done')

  await backend.push('install_progress', record(op, { status: 'success', label: 'Successful Installation', progress: 100, timeEnded: Date.now(), subLabel: '2 package(s) installed', result: [gcc] }), client)
  await page.waitForURL(/\/wizard\/summary$/)
  await page.waitForFunction(() => document.activeElement?.dataset?.test === 'summary-label')
  assert.equal(await polite.innerText(), 'Successful Installation. 2 package(s) installed')
  const heading = (await axTree(page)).find(n => n.role === 'heading' && n.name === 'Successful Installation')
  assert.ok(heading?.props.focused, JSON.stringify(heading))

  // A failure is said at once.
  const op2 = await fullInstall(page, backend, 2)
  await backend.push('install_progress', record(op2, { status: 'error', label: 'Error Installing', error: 'installation failed with error: gcc: hash mismatch', progress: 100, timeEnded: Date.now(), subLabel: '0 package(s) installed' }), client)
  await page.waitForURL(/\/wizard\/summary$/)
  await page.waitForFunction(() => document.activeElement?.dataset?.test === 'summary-label')
  assert.equal(await $(page, 'announce-assertive').innerText(), 'Error Installing. Some packages could not be installed.. 0 package(s) installed')
  assert.equal(await polite.innerText(), '')
})

// What has the focus: the data-test of the nearest marked element, else its tag.
const focused = page => page.evaluate(() => {
  const el = document.activeElement
  return el?.closest('[data-test]')?.dataset.test ?? el?.tagName.toLowerCase() ?? 'none'
})

// The Tab stops from the filter box to the terms box.
async function stopsToTerms (page) {
  await page.locator('input[data-test="filter"]').focus()
  const stops = []
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press('Tab')
    const f = await focused(page)
    stops.push(f)
    if (f === 'terms-box') return stops
  }
  throw new Error('Tab never reached the terms: ' + stops.join(' > '))
}

test('links in descriptions: the list is one Tab stop at any length, its rows say where they stand, and the active row is always one in the page', async t => {
  const { backend, page } = await open(B.browser, t)
  const seen = {}
  for (const n of [205, 10005]) {
    await showAdvanced(page, backend, n)
    assert.equal(await page.locator('[role="option"] a, [role="option"] [tabindex]:not([tabindex="-1"])').count(), 0)
    const stops = await stopsToTerms(page)
    // The list once, then the active row's own links (its two) beside it.
    assert.equal(stops.filter(s => s === 'package-list').length, 1, stops.join(' > '))
    seen[n] = stops
    assert.equal(await $(page, 'row-link').count(), 2)
  }
  assert.deepEqual(seen[10005], seen[205])
  assert.ok(seen[205].length <= 12, seen[205].join(' > '))

  // Each row tells its place among the shown packages, headings not counted.
  const list = $(page, 'package-list')
  await list.focus()
  const first = await page.evaluate(() => {
    const id = document.querySelector('[data-test="package-list"]').getAttribute('aria-activedescendant')
    const el = document.getElementById(id)
    return [el.getAttribute('aria-posinset'), el.getAttribute('aria-setsize')]
  })
  assert.deepEqual(first, ['1', String(counts(10005).shown)])

  // A wheel scroll far down: the list names no row that is gone from the page.
  await page.mouse.move(400, 400)
  for (let i = 0; i < 20; i++) await page.mouse.wheel(0, 4000)
  await page.waitForFunction(() => !document.querySelector('[data-test="pkg-pkg-00000-1_0_0"]'))
  await page.waitForFunction(() => {
    const id = document.querySelector('[data-test="package-list"]').getAttribute('aria-activedescendant')
    return id === null || !!document.getElementById(id)
  })
  // The next key brings the active row back into view, and names it again.
  await list.focus()
  await page.keyboard.press('ArrowDown')
  await page.waitForFunction(() => {
    const id = document.querySelector('[data-test="package-list"]').getAttribute('aria-activedescendant')
    return !!id && !!document.getElementById(id)
  })

  // Search matches what the rows show: a link's words, never its address.
  await page.locator('input[data-test="filter"]').fill('127.0')
  await $(page, 'no-packages').waitFor()
  await page.locator('input[data-test="filter"]').fill('https')
  await $(page, 'no-packages').waitFor()
  await page.locator('input[data-test="filter"]').fill('notes')
  await page.waitForFunction(w => document.querySelector('[data-test="selected-count"]')?.textContent === `0 of ${w} selected`, counts(10005).selectable)
})
