// A window 400 pixels wide: no page scrolls sideways, and no two controls or texts overlap.
// Each page's screenshot is kept as a test artefact.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { useBrowser, open, $, pkg } from './harness.mjs'

const B = useBrowser()
const artefacts = process.env.KELT_WEB_ARTEFACTS || path.join(tmpdir(), 'kelt-web-artefacts')
mkdirSync(artefacts, { recursive: true })
const installed = (id, version, more = {}) => pkg(id, version, { path: '/opt/' + id, installed: true, ...more })
const LONG = 'Extremely Long Package Label That Goes On And On Without Pause'

// The page's visible controls and texts, each with its box; a box inside another of the list
// (a label inside its button) is part of that one.
async function boxes (page) {
  return page.evaluate(() => {
    const sel = 'button, a[href], input, select, [role="checkbox"], [role="switch"], .q-item__label, .text-h6, .text-subtitle1, [data-test="selected-count"], .package-label'
    const els = [...document.querySelectorAll(sel)].filter(el => {
      const r = el.getBoundingClientRect()
      const s = getComputedStyle(el)
      return r.width > 0 && r.height > 0 && s.visibility !== 'hidden' && s.display !== 'none' && !el.closest('.q-notifications, [aria-hidden="true"]')
    })
    const top = els.filter(el => !els.some(o => o !== el && o.contains(el)))
    // The header and the footer stay in view: what scrolls behind them is covered, not
    // overlapped; only its part between them counts.
    const header = document.querySelector('.q-header')?.getBoundingClientRect()
    const footer = document.querySelector('[data-test="wizard-footer"]')?.getBoundingClientRect()
    const out = []
    top.forEach((el, id) => {
      const name = el.closest('[data-test]')?.dataset.test || el.tagName.toLowerCase()
      // One box per line of a text that wraps.
      for (const r of el.getClientRects()) {
        let y0 = r.top
        let y1 = r.bottom
        if (!el.closest('.q-header') && header) y0 = Math.max(y0, header.bottom)
        if (!el.closest('[data-test="wizard-footer"]') && footer) y1 = Math.min(y1, footer.top)
        if (y1 - y0 <= 1 || r.width <= 0) continue
        out.push({ id, name: `${name} "${(el.textContent || el.value || '').trim().slice(0, 30)}"`, x: r.left, y: y0, w: r.width, h: y1 - y0 })
      }
    })
    return out
  })
}

// The page does not scroll sideways; gives the window's width.
async function assertNoSideScroll (page, name) {
  await page.waitForTimeout(300)
  await page.screenshot({ path: path.join(artefacts, `narrow-${name}.png`), fullPage: false })
  const { scroll, width } = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, width: document.documentElement.clientWidth }))
  assert.ok(scroll <= width, `${name}: the page is ${scroll} px wide in a window of ${width} px`)
  return width
}

async function assertFits (page, name) {
  const width = await assertNoSideScroll(page, name)
  const list = await boxes(page)
  assert.ok(list.length > 3, `${name}: ${list.length} controls`)
  for (const b of list) assert.ok(b.x >= -0.5 && b.x + b.w <= width + 0.5, `${name}: ${b.name} runs out of the window (${b.x}..${b.x + b.w})`)
  for (let i = 0; i < list.length; i++) {
    for (let j = i + 1; j < list.length; j++) {
      const a = list[i]
      const b = list[j]
      if (a.id === b.id) continue
      const dx = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x)
      const dy = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y)
      assert.ok(dx <= 1 || dy <= 1, `${name}: ${a.name} overlaps ${b.name}`)
    }
  }
}

test('at 400 px the package manager, a package page, the advanced view (its table too) and the wizard keep their controls apart', async t => {
  const { backend, page } = await open(B.browser, t, { path: '/wizard' })
  await page.setViewportSize({ width: 400, height: 800 })
  await $(page, 'track-advanced').waitFor()
  const gdb = installed('gdb', '2.0.0', { label: LONG, description: 'A debugger with a **very** long description that has to wrap over several lines on a narrow screen' })
  await backend.answer('Locate', [gdb, installed('gcc', '12.1.0', { label: 'GCC' }), installed('v6', '6.0.0', { label: 'Trovia', packageType: 'trovia' })])
  await backend.answer('FetchUpdates', [{ original: gdb, updated: pkg('gdb', '2.1.0', { label: LONG }) }, { original: installed('gcc', '12.1.0', { label: 'GCC' }), updated: pkg('gcc', '13.0.0') }])
  const list = []
  for (let i = 0; i < 300; i++) list.push(pkg(`pkg-${i}`, '1.0.0', { label: i % 7 ? `Package ${i}` : `${LONG} ${i}`, description: `Description of package ${i}, a line long enough to wrap at least once here` }))
  list.push(pkg('locked', '1.0.0', { label: 'Locked', restrictedType: 'advertised-restricted', restrictedAction: 'contact-sales', contactUrl: 'https://sales.example.test/' }))
  await backend.answer('List', list)
  await backend.answer('ListRecipe:full-install.toml', list.slice(0, 20))

  await assertFits(page, 'tracks')
  await page.goto(backend.origin + '/')
  await $(page, 'card-pm').waitFor()
  await assertFits(page, 'start')

  await page.goto(backend.origin + '/packagemanager')
  await $(page, 'row-update-gdb-2_0_0').waitFor()
  await assertFits(page, 'package-manager')
  // The installed packages fold above the list; opened, they push it down, not over it.
  await $(page, 'side-toggle').locator('.q-item').first().click()
  await $(page, 'side-entry-gdb').waitFor()
  await assertFits(page, 'package-manager-side')
  await $(page, 'side-entry-gdb').click()
  await $(page, 'installed-gdb-2_0_0').waitFor()
  await assertFits(page, 'package-page')

  await page.goto(backend.origin + '/wizard/advancedreview')
  await $(page, 'pkg-pkg-0-1_0_0').waitFor()
  await assertFits(page, 'advanced')
  await page.locator('input[data-test="filter"]').fill('locked')
  await $(page, 'pkg-locked-1_0_0').waitFor()
  await assertFits(page, 'advanced-filtered')
  // The table of many columns scrolls inside itself, not the page.
  await page.locator('input[data-test="filter"]').fill('')
  await page.keyboard.down('Alt')
  await $(page, 'table-view').click()
  await page.keyboard.up('Alt')
  await $(page, 'package-table').locator('tbody.q-virtual-scroll__content > tr').first().waitFor()
  await assertNoSideScroll(page, 'advanced-table')
  await $(page, 'table-view').click()
  await $(page, 'package-list').waitFor()

  await page.goto(backend.origin + '/wizard/fullreview')
  await page.getByText('20 packages included in this install').waitFor()
  await assertFits(page, 'review')

  // A list that could not be loaded, with the service's long text below the sentence.
  await backend.answer('ListRecipe:demo-install.toml', null, 'could not list recipe with error: failed to download https://updates.example.test/trovia/v6/updates/update_site/manifest.zip: Couldn\'t connect to server')
  await page.goto(backend.origin + '/wizard/demoadvanced')
  await $(page, 'load-failed').waitFor()
  await assertFits(page, 'advanced-failed')
})
