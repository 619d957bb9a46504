// The page against the real service (the built program's daemon) over a catalogue of 10,000
// packages on a package site on 127.0.0.1: the advanced view, a recipe import and
// "Uninstall all" with only the tool itself installed; a killed service.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { useBrowser, $ } from './harness.mjs'
import { startService } from './real_service.mjs'

const B = useBrowser()
let service
before(async () => { service = await startService({ kelt: process.env.KELT_PROGRAM, count: 10000 }) })
after(async () => { await service?.stop() })

const count = page => $(page, 'selected-count').innerText()
const waitCount = (page, text) => page.waitForFunction(w => document.querySelector('[data-test="selected-count"]')?.textContent === w, text, { timeout: 120000 })

test('the real service: 10,000 packages drawn and filtered, a recipe import noticed, Uninstall all leaves the tool alone', async t => {
  const page = await B.browser.context.newPage()
  t.after(() => page.close())
  await page.addInitScript(() => localStorage.setItem('firstTimeInstall', 'false'))
  const lists = []
  const uninstalls = []
  page.on('request', r => {
    const p = new URL(r.url()).pathname
    if (p === '/api/list') lists.push(p)
    if (p.startsWith('/api/uninstall/')) uninstalls.push(p)
  })
  await page.goto(service.origin + '/wizard')
  await $(page, 'track-advanced').click()
  await waitCount(page, '0 of 10000 selected')
  assert.equal(lists.length, 1)
  const drawn = await page.locator('.package-row').count()
  assert.ok(drawn > 5 && drawn < 200, `${drawn} rows drawn`)
  // Both versions of one id, newest first.
  await page.locator('input[data-test="filter"]').fill('tool-alpha')
  await waitCount(page, '0 of 2 selected')
  await page.waitForFunction(() => document.querySelectorAll('.package-row').length === 2)
  assert.deepEqual(await page.locator('[data-test^="pkg-tool-alpha-"]').evaluateAll(els => els.map(e => e.dataset.test)),
    ['pkg-tool-alpha-1_10_0', 'pkg-tool-alpha-1_9_0'])
  await page.locator('input[data-test="filter"]').fill('PKG-09997')
  await waitCount(page, '0 of 1 selected')
  await $(page, 'pkg-pkg-09997-1_0_0').waitFor()
  assert.match(await $(page, 'pkg-pkg-09997-1_0_0').locator('[data-test="description"]').innerText(), /^Benchmark package pkg-09997 for docs/)
  await page.locator('input[data-test="filter"]').fill('')
  await waitCount(page, '0 of 10000 selected')

  // The service's own reading of the file: a pinned version it lacks, an id it does not know.
  await $(page, 'import-file').setInputFiles({ name: 'r.toml', mimeType: 'application/toml',
    buffer: Buffer.from('[dependency]\ntool-alpha = "7.7.7"\ntool-zeta = "2.0.0"\npkg-00001 = { version = "1.0.0" }\n') })
  await $(page, 'import-notice').waitFor({ timeout: 120000 })
  assert.deepEqual(await $(page, 'import-problem').allInnerTexts(), [
    'tool-alpha 7.7.7: version 1.10.0 selected instead',
    'tool-zeta 2.0.0: not in the catalogue'
  ])
  assert.equal(await count(page), '2 of 10000 selected')
  assert.equal(lists.length, 1)

  // Installed is the tool's own record alone: nothing to uninstall, nothing posted.
  await page.goto(service.origin + '/')
  await $(page, 'uninstall-all').click()
  await $(page, 'uninstall-all-confirm').click()
  await $(page, 'nothing-to-uninstall').waitFor({ timeout: 60000 })
  assert.deepEqual(uninstalls, [])
})

test('the real service killed: the page says so within seconds, and no longer once the service is back', async t => {
  const page = await B.browser.context.newPage()
  t.after(() => page.close())
  await page.addInitScript(() => localStorage.setItem('firstTimeInstall', 'false'))
  const synced = new Promise(resolve => page.on('request', r => { if (r.url().includes('/api/operations/')) resolve() }))
  await page.goto(service.origin + '/')
  await $(page, 'card-pm').waitFor()
  await synced // the websocket is up
  const notice = $(page, 'service-lost')
  assert.equal(await notice.count(), 0)

  await service.kill()
  const killed = Date.now()
  await notice.waitFor({ timeout: 10000 })
  assert.ok(Date.now() - killed < 6000, `announced after ${Date.now() - killed} ms`)
  assert.match(await notice.innerText(), /Lost the connection to the installer service\./)

  await service.restart()
  await notice.waitFor({ state: 'detached', timeout: 15000 })
  assert.equal(await $(page, 'page-title').innerText(), 'Select Option')
})
