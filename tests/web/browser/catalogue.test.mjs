// The advanced view over a catalogue of 10,000 packages, recipe import, and "Uninstall all".
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { useBrowser, open, $, pkg, record } from './harness.mjs'

const B = useBrowser()
const installed = (id, version, more = {}) => pkg(id, version, { path: '/opt/' + id, installed: true, ...more })
const TYPES = ['trovia', 'sdk', 'Tools']
const num = i => String(i).padStart(5, '0')

// 10,000 shown packages (three categories) and the tool's own records around them.
function bigCatalogue () {
  const list = []
  for (let i = 0; i < 10000; i++) {
    list.push(pkg('pkg-' + num(i), '1.0.0', {
      label: 'Package ' + num(i),
      packageType: TYPES[i % 3],
      description: i % 2 ? `Plain text for number ${i} & more` : `Package **${num(i)}** with a [link](https://docs.example.test/${i})`
    }))
  }
  list.push(pkg('kelt-cli', '1.0.0', { packageType: 'system' }), pkg('base', '1.0.0', { packageType: 'system' }),
    pkg('secret', '1.0.0', { hidden: true }), pkg('part', '1.0.0', { subPackage: true }))
  return list
}

async function inViewport (page, locator) {
  const box = await locator.boundingBox()
  const vp = page.viewportSize()
  return !!box && box.y >= 0 && box.y + box.height <= vp.height && box.x >= 0 && box.x + box.width <= vp.width
}

test('10,000 packages: drawn as far as on screen, filtered, all selected; terms and Install stay in view', async t => {
  const { backend, page } = await open(B.browser, t, { path: '/wizard' })
  await backend.answer('List', bigCatalogue())
  await $(page, 'track-advanced').click()
  await page.locator('.package-row').first().waitFor()
  // The list was asked for once, and the page holds a screenful of rows, not thousands.
  await page.waitForTimeout(300)
  assert.equal(backend.called('List').length, 1)
  const drawn = await page.locator('.package-row').count()
  assert.ok(drawn > 5 && drawn < 200, `${drawn} rows drawn`)
  assert.equal(await $(page, 'selected-count').innerText(), '0 of 10000 selected')
  const first = await page.locator('[data-test^="category-"]').first().innerText()
  assert.equal(first.trim(), 'trovia (3334)')
  for (const id of ['kelt-cli', 'base', 'secret', 'part']) assert.equal(await $(page, `pkg-${id}-1_0_0`).count(), 0, id)
  // Markdown and plain descriptions both come out as text of their own.
  assert.equal(await $(page, 'pkg-pkg-00000-1_0_0').locator('[data-test="description"] strong').innerText(), '00000')
  assert.equal(await $(page, 'pkg-pkg-00003-1_0_0').locator('[data-test="description"]').innerText(), 'Plain text for number 3 & more')

  // However far the list goes, the terms and Install stay in the window.
  assert.ok(await inViewport(page, $(page, 'terms-box')))
  assert.ok(await inViewport(page, $(page, 'install')))
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight))
  // The last package of the last category (Tools: numbers 2, 5, ..., 9998) is drawn at the end.
  await $(page, 'pkg-pkg-09998-1_0_0').waitFor()
  assert.ok(await inViewport(page, $(page, 'install')))
  assert.ok((await page.locator('.package-row').count()) < 200)
  await page.evaluate(() => window.scrollTo(0, 0))

  // The filter looks at id, label and description, ignoring case.
  const filter = page.locator('input[data-test="filter"]')
  for (const [text, want, rows] of [
    ['PKG-09999', '0 of 1 selected', ['pkg-09999-1_0_0']],
    ['package 0000', '0 of 10 selected', null],
    ['number 9997 &', '0 of 1 selected', ['pkg-09997-1_0_0']],
    ['no such text', '0 of 0 selected', []]
  ]) {
    await filter.fill(text)
    await page.waitForFunction(w => document.querySelector('[data-test="selected-count"]').textContent === w, want)
    // The rows follow the count within a frame or two.
    if (rows) {
      await page.waitForFunction(n => document.querySelectorAll('.package-row').length === n, rows.length)
      assert.deepEqual(await page.locator('.package-row').evaluateAll(els => els.map(e => e.dataset.test)), rows.map(r => 'pkg-' + r))
    }
  }
  await filter.fill('')
  await page.waitForFunction(() => document.querySelector('[data-test="selected-count"]').textContent === '0 of 10000 selected')

  await $(page, 'select-all').click()
  await page.waitForFunction(() => document.querySelector('[data-test="selected-count"]').textContent === '10000 of 10000 selected')
  await $(page, 'pkg-pkg-00000-1_0_0').locator('.row-box').click()
  await page.waitForFunction(() => document.querySelector('[data-test="selected-count"]').textContent === '9999 of 10000 selected')
  await $(page, 'terms-box').click()
  await $(page, 'install').click()
  const call = await backend.waitCall('Install')
  assert.equal(call.args.pkgs.length, 9999)
  assert.ok(!call.args.pkgs.some(p => ['pkg-00000', 'kelt-cli', 'base', 'secret', 'part'].includes(p.id)))
})

test('"Uninstall all" posts the shown packages only, and nothing when only the tool itself is installed', async t => {
  const { backend, page } = await open(B.browser, t)
  const self = installed('kelt-cli', '0.1.0', { packageType: 'system', path: '/usr/bin/kelt' })
  await backend.answer('Locate', [self, installed('gdb', '2.0.0', { label: 'Debugger' }), installed('libc', '1.0.0', { packageType: 'system' }),
    installed('secret', '1.0.0', { hidden: true }), installed('part', '1.0.0', { subPackage: true })])
  await $(page, 'uninstall-all').click()
  await $(page, 'uninstall-all-confirm').click()
  const call = await backend.waitCall('Uninstall')
  assert.deepEqual(call.args.pkgs.map(p => p.id), ['gdb'])
  assert.deepEqual((await backend.waitCall('Running')).args.pkgs.map(p => p.id), ['gdb'])
  // Once started there is nothing to call off here: the dialog closes, and when the
  // uninstall has ended it shows the result with "Close".
  const dialog = $(page, 'uninstall-all-dialog')
  assert.deepEqual(await dialog.locator('.q-card__actions button').allInnerTexts(), ['Close'])
  await backend.push('install_progress', record(call.args.operation, { label: 'Successful Uninstallation', status: 'success', progress: 100,
    timeEnded: Date.now(), subLabel: '1 package(s) uninstalled', result: [installed('gdb', '2.0.0', { label: 'Debugger', installed: false })] }), call.args.client)
  await dialog.getByText('1 package(s) uninstalled').waitFor()
  assert.deepEqual(await dialog.locator('.q-card__actions button').allInnerTexts(), ['Close'])
  await $(page, 'uninstall-all-close').click()
  await dialog.waitFor({ state: 'detached' })

  await backend.answer('Locate', [self])
  await $(page, 'uninstall-all').click()
  await $(page, 'uninstall-all-confirm').click()
  await $(page, 'nothing-to-uninstall').waitFor()
  assert.equal(await $(page, 'nothing-to-uninstall').innerText(), 'No packages found to uninstall.')
  await page.waitForTimeout(200)
  assert.equal(backend.called('Uninstall').length, 1)
})

test('a recipe import says which packages and versions of the file it could not select as written', async t => {
  const { backend, page } = await open(B.browser, t)
  await backend.answer('List', [
    pkg('tool-alpha', '1.9.0', { label: 'Tool Alpha' }), pkg('tool-alpha', '1.10.0', { label: 'Tool Alpha' }),
    pkg('gcc', '12.1.0', { label: 'GCC' }), pkg('gdb', '2.0.0', { label: 'GDB' }),
    pkg('locked', '1.0.0', { label: 'Locked', restrictedType: 'advertised-restricted', restrictedAction: 'login' })
  ])
  // What the service found for the file, and what the file asked for.
  await backend.answer('ImportRecipe', {
    packages: [pkg('tool-alpha', '1.10.0'), pkg('gcc', '12.1.0'), pkg('gdb', '2.0.0'), pkg('locked', '1.0.0')],
    wanted: [{ id: 'tool-alpha', version: '7.7.7' }, { id: 'tool-zeta', version: '2.0.0' }, { id: 'gcc', version: '12.1.0' },
      { id: 'gdb', version: '~' }, { id: 'locked', version: '1.0.0' }, { id: 'nowhere', version: '' }]
  })
  await page.goto(backend.origin + '/wizard/advancedreview')
  await $(page, 'pkg-gcc-12_1_0').waitFor()
  await $(page, 'import-file').setInputFiles({ name: 'r.toml', mimeType: 'application/toml', buffer: Buffer.from('[dependency]\ntool-alpha = "7.7.7"\n') })
  await $(page, 'import-notice').waitFor()
  assert.deepEqual(await $(page, 'import-problem').allInnerTexts(), [
    'tool-alpha 7.7.7: version 1.10.0 selected instead',
    'tool-zeta 2.0.0: not in the catalogue',
    'locked 1.0.0: cannot be selected here',
    'nowhere: not in the catalogue'
  ])
  assert.equal((await backend.waitCall('ImportRecipe')).args.content, '[dependency]\ntool-alpha = "7.7.7"\n')
  const checked = async key => (await $(page, 'pkg-' + key).getAttribute('aria-selected')) === 'true'
  for (const [key, want] of [['tool-alpha-1_10_0', true], ['tool-alpha-1_9_0', false], ['gcc-12_1_0', true], ['gdb-2_0_0', true], ['locked-1_0_0', false]]) {
    assert.equal(await checked(key), want, key)
  }
  assert.equal(await $(page, 'selected-count').innerText(), '3 of 4 selected')
  await $(page, 'import-notice-dismiss').click()
  await $(page, 'import-notice').waitFor({ state: 'detached' })

  // A file the service cannot read says so in a sentence, the reader's text beside it.
  await backend.answer('ImportRecipe', null, 'could not read import recipe content with error: failed to decode recipe from bytes: toml: line 1: expected key')
  await $(page, 'import-file').setInputFiles({ name: 'bad.toml', mimeType: 'application/toml', buffer: Buffer.from('= x') })
  const note = page.locator('[data-test="failure"]').last()
  await note.waitFor()
  assert.equal(await note.locator('.q-notification__message > div').first().innerText(), 'The recipe file could not be read; check that it is a valid recipe file.')
  assert.match(await note.locator('.q-notification__caption').innerText(), /expected key$/)
  assert.equal(await $(page, 'import-notice').count(), 0)
})

test('the table view of 10,000 packages draws a screenful too, and ticks what it shows', async t => {
  const { backend, page } = await open(B.browser, t, {
    path: '/wizard',
    setup: page => page.addInitScript(() => localStorage.setItem('advanced-table-view', 'true'))
  })
  await backend.answer('List', bigCatalogue())
  await $(page, 'track-advanced').click()
  const table = $(page, 'package-table')
  await table.locator('tbody.q-virtual-scroll__content > tr').first().waitFor()
  const drawn = await table.locator('tbody.q-virtual-scroll__content > tr').count()
  assert.ok(drawn > 5 && drawn < 200, `${drawn} table rows drawn`)
  await page.locator('input[data-test="filter"]').fill('pkg-04242')
  await page.waitForFunction(() => document.querySelectorAll('[data-test="package-table"] tbody.q-virtual-scroll__content > tr').length === 1)
  assert.match(await table.locator('tbody.q-virtual-scroll__content > tr').innerText(), /pkg-04242-1_0_0/)
  await table.locator('tbody.q-virtual-scroll__content > tr .q-checkbox').click()
  assert.equal(await $(page, 'selected-count').innerText(), '1 of 1 selected')
})
