// Page benchmark: Chromium on the installer page of the real service over a catalogue of
// --entries packages (default 10,000). Per run, a fresh wizard run opens the advanced view
// and measures, inside the page:
//   advanced_first_rows_ms  from the end of the GET /api/list answer to the frame that shows
//                           the first rows
//   tick_ms                 a click on a row's check box to the frame that shows its tick
//   filter_ms               one keystroke in Filter to the frame that shows the narrower list
//   select_all_ms           a click on Select All to the frame that shows every row counted
// Prints one line per run, then the medians on the last line.
//
//   node page_bench.mjs --kelt PATH [--entries N] [--runs N]
import { createRequire } from 'node:module'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { startService } from '../../tests/web/browser/real_service.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const web = path.join(here, '..', '..', 'web')
const { chromium } = createRequire(path.join(web, 'package.json'))('playwright-core')

const opts = { entries: 10000, runs: 5, kelt: '' }
for (let i = 2; i < process.argv.length; i += 2) {
  const k = process.argv[i].replace(/^--/, '')
  if (!(k in opts)) throw new Error('unknown argument: ' + process.argv[i])
  opts[k] = k === 'kelt' ? process.argv[i + 1] : Number(process.argv[i + 1])
}
if (!opts.kelt) throw new Error('--kelt PATH is needed')

const median = xs => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}

// In the page: waits, frame by frame, until `test()` holds; gives the time of that frame.
const FRAME_WAIT = `window.__frameWhen = test => new Promise(resolve => {
  const step = () => (test() ? resolve(performance.now()) : requestAnimationFrame(step))
  requestAnimationFrame(step)
})`

// The time of the first input event of `type` from now on, kept in window.__t0.
async function armInput (page, type) {
  await page.evaluate(type => {
    window.__t0 = null
    addEventListener(type, () => { if (window.__t0 === null) window.__t0 = performance.now() }, { capture: true, once: true })
  }, type)
}

const countText = page => page.evaluate(() => document.querySelector('[data-test="selected-count"]').textContent)

async function oneRun (page, origin) {
  // The start page begins a new wizard run; the advanced view then loads the list afresh.
  await page.goto(origin + '/')
  await page.locator('[data-test="card-wizard"]').click()
  await page.locator('[data-test="track-advanced"]').waitFor()
  await page.evaluate(() => performance.clearResourceTimings())
  await page.evaluate(() => {
    window.__rows = window.__frameWhen(() => document.querySelector('.package-row') !== null)
  })
  await page.locator('[data-test="track-advanced"]').click()
  const rowsAt = await page.evaluate(() => window.__rows)
  const listEnd = await page.evaluate(() => {
    const e = performance.getEntriesByType('resource').filter(r => new URL(r.name).pathname === '/api/list')
    return e.length === 1 ? e[0].responseEnd : -e.length
  })
  if (listEnd <= 0) throw new Error(`the advanced view asked for the list ${-listEnd} times`)
  const firstRows = rowsAt - listEnd

  // A tick on the first row.
  const box = page.locator('.package-row input[type=checkbox]').first()
  await armInput(page, 'click')
  await box.click()
  const tick = await page.evaluate(() => window.__frameWhen(() =>
    document.querySelector('.package-row input[type=checkbox]').checked)) - await page.evaluate(() => window.__t0)

  // Keystrokes that each narrow the list; the median of them.
  const input = page.locator('input[data-test="filter"]')
  await input.focus()
  const keys = []
  for (const key of ['9', '9', '9']) {
    const before = await countText(page)
    await armInput(page, 'keydown')
    await page.keyboard.press(key)
    // The frame that shows the new count and only rows that match the filter.
    const at = await page.evaluate(before => window.__frameWhen(() => {
      const f = document.querySelector('input[data-test="filter"]').value.toLowerCase()
      const rows = [...document.querySelectorAll('.package-row')]
      return document.querySelector('[data-test="selected-count"]').textContent !== before && rows.length > 0 &&
        rows.every(r => r.textContent.toLowerCase().includes(f))
    }), before)
    keys.push(at - await page.evaluate(() => window.__t0))
  }
  const filter = median(keys)
  // Select All over the whole catalogue.
  await input.fill('')
  await page.waitForFunction(() => /of (\d+) selected/.exec(document.querySelector('[data-test="selected-count"]').textContent)?.[1] > 1000)
  await armInput(page, 'click')
  await page.locator('[data-test="select-all"]').click()
  const all = await page.evaluate(() => window.__frameWhen(() => {
    const m = /(\d+) of (\d+) selected/.exec(document.querySelector('[data-test="selected-count"]').textContent)
    return m && m[1] === m[2]
  })) - await page.evaluate(() => window.__t0)
  return { firstRows, tick, filter, all }
}

const service = await startService({ kelt: opts.kelt, count: opts.entries })
const profile = mkdtempSync(path.join(tmpdir(), 'kelt-page-bench-'))
let context
try {
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-default-apps', '--disable-extensions']
  if (process.getuid?.() === 0) args.push('--no-sandbox')
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KELT_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args,
    viewport: { width: 1280, height: 800 }
  })
  const page = await context.newPage()
  await page.addInitScript(() => localStorage.setItem('firstTimeInstall', 'false'))
  await page.addInitScript(FRAME_WAIT)
  // The service's first list reads the catalogue from the package site: not part of a run.
  await fetch(service.origin + '/api/list')
  const runs = []
  for (let i = 0; i < opts.runs; i++) {
    const r = await oneRun(page, service.origin)
    runs.push(r)
    console.log(`run ${i + 1}: advanced_first_rows_ms=${r.firstRows.toFixed(1)} tick_ms=${r.tick.toFixed(1)} filter_ms=${r.filter.toFixed(1)} select_all_ms=${r.all.toFixed(1)}`)
  }
  const m = k => median(runs.map(r => r[k])).toFixed(1)
  console.log(`entries=${service.count} runs=${opts.runs}`)
  console.log(`advanced_first_rows_ms=${m('firstRows')} tick_ms=${m('tick')} filter_ms=${m('filter')} select_all_ms=${m('all')}`)
} finally {
  await context?.close()
  rmSync(profile, { recursive: true, force: true })
  await service.stop()
}
