// The page with the keyboard alone: every control reached by Tab in the order it appears,
// started with Enter or Space, and its focus visible.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { useBrowser, open, $, pkg } from './harness.mjs'

const B = useBrowser()

// What has the focus: the data-test of the nearest marked element, else its tag and text.
function focused (page) {
  return page.evaluate(() => {
    const el = document.activeElement
    if (!el || el === document.body) return 'body'
    const marked = el.closest('[data-test]')
    if (marked) return marked.dataset.test
    return `${el.tagName.toLowerCase()}:${(el.getAttribute('aria-label') || el.textContent || '').trim().slice(0, 40)}`
  })
}

// Presses Tab until `want` has the focus; gives the stops on the way, `want` last.
async function tabTo (page, want, max = 40) {
  const stops = []
  for (let i = 0; i < max; i++) {
    await page.keyboard.press('Tab')
    const f = await focused(page)
    if (stops[stops.length - 1] !== f) stops.push(f)
    if (f === want) return stops
  }
  throw new Error(`Tab never reached ${want}; it went ${stops.join(' > ')}`)
}

// The focus ring of the focused element (or the element it is part of) shows.
async function assertFocusShows (page) {
  const outline = await page.evaluate(() => {
    const el = document.activeElement
    const s = getComputedStyle(el)
    return { style: s.outlineStyle, width: parseFloat(s.outlineWidth) }
  })
  assert.ok(outline.style !== 'none' && outline.width >= 2, JSON.stringify(outline))
}

// The list's active row (its composite id), by aria-activedescendant.
const activeRow = page => $(page, 'package-list').evaluate(el => (el.getAttribute('aria-activedescendant') || '').replace(/^pkg-option-/, ''))

// Presses ArrowDown until the row `key` is the list's active one.
async function arrowTo (page, key, max = 20) {
  for (let i = 0; i < max; i++) {
    if (await activeRow(page) === key) return
    await page.keyboard.press('ArrowDown')
  }
  throw new Error(`ArrowDown never reached ${key}; at ${await activeRow(page)}`)
}

function before (stops, a, b) {
  const i = stops.indexOf(a)
  const j = stops.indexOf(b)
  assert.ok(i >= 0 && j >= 0 && i < j, `${a} before ${b} in ${stops.join(' > ')}`)
}

test('from the start page through the wizard to Install with the keyboard alone', async t => {
  const { backend, page } = await open(B.browser, t)
  await backend.answer('ListRecipe:full-install.toml', [pkg('gcc', '12.1.0', { label: 'GCC' }), pkg('gdb', '2.0.0', { label: 'GDB' })])
  await $(page, 'card-wizard').waitFor()

  // Start page: the header's controls, then both cards and "Uninstall all", in that order.
  let stops = await tabTo(page, 'uninstall-all')
  for (const [a, b] of [['login', 'settings'], ['settings', 'card-pm'], ['card-pm', 'card-wizard'], ['card-wizard', 'uninstall-all']]) before(stops, a, b)
  await page.keyboard.press('Shift+Tab')
  assert.equal(await focused(page), 'card-wizard')
  await assertFocusShows(page)
  await page.keyboard.press('Enter')
  await page.waitForURL(/\/wizard$/)

  // Track page: the four cards in their order, then Back.
  await page.evaluate(() => document.activeElement?.blur())
  stops = await tabTo(page, 'track-advanced')
  before(stops, 'track-technology', 'track-full')
  before(stops, 'track-full', 'track-demo')
  before(stops, 'track-demo', 'track-advanced')
  await page.keyboard.press('Shift+Tab')
  await page.keyboard.press('Shift+Tab')
  assert.equal(await focused(page), 'track-full')
  await assertFocusShows(page)
  await page.keyboard.press('Enter')
  await page.waitForURL(/\/wizard\/fullreview$/)
  await page.getByText('2 packages included in this install').waitFor()

  // Review page: Customize, then the footer's Back, terms box, the two terms links; Install
  // takes the focus only once the terms are ticked.
  await page.evaluate(() => document.activeElement?.blur())
  stops = await tabTo(page, 'terms-box')
  before(stops, 'customize', 'terms-box')
  await assertFocusShows(page)
  assert.equal(await $(page, 'install').isDisabled(), true)
  await page.keyboard.press('Space')
  assert.equal(await $(page, 'install').isDisabled(), false)
  stops = await tabTo(page, 'install')
  assert.deepEqual(stops, ['terms-tos', 'terms-license', 'back', 'install'])
  await assertFocusShows(page)
  await page.keyboard.press('Enter')
  const call = await backend.waitCall('Install')
  assert.deepEqual(call.args.pkgs.map(p => p.id).sort(), ['gcc', 'gdb'])
  await page.waitForURL(/\/wizard\/distraction$/)
})

test('technology cards and the advanced view\'s rows answer the keyboard', async t => {
  const { backend, page } = await open(B.browser, t, { path: '/wizard/technologyinstall' })
  await backend.answer('FetchTechnologies', [
    { id: 'base', label: 'Base', description: 'Always', recipeFile: 'base.toml', required: true },
    { id: 'net', label: 'Networking', description: 'Stacks', recipeFile: 'net.toml' }
  ])
  await backend.answer('ListRecipe:base.toml', [pkg('core', '1.0.0', { label: 'Core' })])
  await backend.answer('ListRecipe:net.toml', [pkg('tcp', '1.0.0', { label: 'TCP' }), pkg('udp', '1.0.0', { label: 'UDP' })])
  await page.reload()
  await $(page, 'tech-net').waitFor()
  // A required card is shown, not offered: Tab passes it by.
  const stops = await tabTo(page, 'tech-net')
  assert.ok(!stops.includes('tech-base'), stops.join(' > '))
  assert.equal(await $(page, 'tech-net').getAttribute('aria-pressed'), 'false')
  await assertFocusShows(page)
  await page.keyboard.press('Space')
  assert.equal(await $(page, 'tech-net').getAttribute('aria-pressed'), 'true')
  assert.equal(await $(page, 'tech-count-net').innerText(), '2/2')
  await page.keyboard.press('Enter')
  assert.equal(await $(page, 'tech-net').getAttribute('aria-pressed'), 'false')
  await page.keyboard.press('Space')
  await tabTo(page, 'next')
  await page.keyboard.press('Enter')
  await page.waitForURL(/technologyreview$/)
  await page.evaluate(() => document.activeElement?.blur())
  await tabTo(page, 'customize')
  await page.keyboard.press('Enter')
  await page.waitForURL(/technologyadvanced$/)
  await $(page, 'pkg-tcp-1_0_0').waitFor()
  await page.evaluate(() => document.activeElement?.blur())
  // The list is one stop; the arrow keys reach the row.
  await tabTo(page, 'package-list')
  await assertFocusShows(page)
  await arrowTo(page, 'tcp-1_0_0')
  const row = $(page, 'pkg-tcp-1_0_0')
  assert.equal(await row.getAttribute('aria-selected'), 'true')
  await page.keyboard.press('Space')
  assert.equal(await row.getAttribute('aria-selected'), 'false')
  await page.keyboard.press('Space')
  assert.equal(await row.getAttribute('aria-selected'), 'true')
})

test('with 10,000 packages the list is one Tab stop: arrows move in it, Space ticks, Tab goes on to the terms and Install', async t => {
  const { backend, page } = await open(B.browser, t)
  const list = []
  for (let i = 0; i < 10000; i++) list.push(pkg(`pkg-${String(i).padStart(5, '0')}`, '1.0.0', { label: `Package ${String(i).padStart(5, '0')}` }))
  await backend.answer('List', list)
  await page.goto(backend.origin + '/wizard/advancedreview')
  await page.waitForFunction(() => document.querySelector('[data-test="selected-count"]')?.textContent === '0 of 10000 selected', null, { timeout: 60000 })
  await page.evaluate(() => document.activeElement?.blur())
  await tabTo(page, 'package-list')
  await assertFocusShows(page)
  assert.equal(await activeRow(page), 'pkg-00000-1_0_0')
  // The active row is marked while the list has the focus.
  const ring = await $(page, 'pkg-pkg-00000-1_0_0').evaluate(el => getComputedStyle(el).outlineStyle)
  assert.notEqual(ring, 'none')
  await page.keyboard.press('ArrowDown')
  await page.keyboard.press('ArrowDown')
  assert.equal(await activeRow(page), 'pkg-00002-1_0_0')
  await page.keyboard.press('Space')
  assert.equal(await $(page, 'selected-count').innerText(), '1 of 10000 selected')
  assert.equal(await $(page, 'pkg-pkg-00002-1_0_0').getAttribute('aria-selected'), 'true')
  await page.keyboard.press('ArrowUp')
  assert.equal(await activeRow(page), 'pkg-00001-1_0_0')
  // The far end is drawn and shown when reached.
  await page.keyboard.press('End')
  assert.equal(await activeRow(page), 'pkg-09999-1_0_0')
  await $(page, 'pkg-pkg-09999-1_0_0').waitFor()
  await page.keyboard.press('Space')
  assert.equal(await $(page, 'selected-count').innerText(), '2 of 10000 selected')
  assert.equal(await focused(page), 'package-list')

  // From the list, a few Tabs reach the terms box, and then Install.
  const stops = await tabTo(page, 'terms-box', 8)
  assert.ok(stops.length <= 6, stops.join(' > '))
  await page.keyboard.press('Space')
  const more = await tabTo(page, 'install', 6)
  assert.ok(more.length <= 5, more.join(' > '))
  await assertFocusShows(page)
  await page.keyboard.press('Enter')
  const call = await backend.waitCall('Install')
  assert.deepEqual(call.args.pkgs.map(p => p.id).sort(), ['pkg-00002', 'pkg-09999'])
})
