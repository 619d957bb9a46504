// The page against the real service, whose requests are given a short stall window: a
// package whose site goes quiet mid-download shows each retry as it comes, then its error.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { useBrowser, $ } from './harness.mjs'
import { startService } from './real_service.mjs'

const B = useBrowser()
let service
before(async () => {
  service = await startService({ kelt: process.env.KELT_DAEMON_CHILD, count: 20, quiet: ['pkg-00003'], args: ['--stall-window-ms=1000'] })
})
after(async () => { await service?.stop() })

test('a site that goes quiet: the page says "trying again" for each retry, then shows the error; daemon.log has the retries', async t => {
  const page = await B.browser.context.newPage()
  t.after(() => page.close())
  await page.addInitScript(() => localStorage.setItem('firstTimeInstall', 'false'))
  await page.goto(service.origin + '/wizard')
  await $(page, 'track-advanced').click()
  await $(page, 'pkg-pkg-00003-1_0_0').waitFor({ timeout: 120000 })
  await $(page, 'pkg-pkg-00003-1_0_0').locator('.row-box').click()
  await $(page, 'terms-box').click()
  await $(page, 'install').click()
  await page.waitForURL(/\/wizard\/distraction$/)
  const retry = n => page.waitForFunction(w => (document.querySelector('[data-test="progress-sublabel"]')?.textContent ?? '').includes(w),
    `No data from 127.0.0.1 for 1 s; trying again (${n} of 5)`, { timeout: 60000 })
  await retry(1)
  await retry(2)
  await page.waitForURL(/\/wizard\/summary$/, { timeout: 120000 })
  assert.equal(await $(page, 'summary-label').innerText(), 'Error Installing')
  assert.match(await $(page, 'result-detail').innerText(), /stalled: no data for 1s/)
  const log = readFileSync(path.join(service.home, '.varnel', 'logs', 'kelt', 'daemon.log'), 'utf8')
  for (const n of [1, 2, 3, 4, 5]) assert.match(log, new RegExp(`: No data from 127\\.0\\.0\\.1 for 1 s; trying again \\(${n} of 5\\)`))
})
