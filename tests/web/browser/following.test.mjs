// The page against the real service, with an install that runs as long as the test needs: a
// package whose site goes quiet mid-download, under a stall window longer than any test step.
// A page follows only an operation the service took, and an install whose tab closed is
// seen, followed and cancelled from any other page.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { useBrowser, $, assertFailure } from './harness.mjs'
import { startService } from './real_service.mjs'

const B = useBrowser()
let service
before(async () => {
  service = await startService({ kelt: process.env.KELT_DAEMON_CHILD, count: 20, quiet: ['pkg-00003', 'pkg-00004'], args: ['--stall-window-ms=600000'] })
})
after(async () => { await service?.stop() })

async function newPage (t) {
  const page = await B.browser.context.newPage()
  t.after(() => page.close().catch(() => {}))
  await page.addInitScript(() => localStorage.setItem('firstTimeInstall', 'false'))
  return page
}

// From the advanced view: ticks the package, accepts the terms when asked, presses Install.
async function pressInstall (page, id) {
  const row = $(page, `pkg-${id}-1_0_0`)
  await row.waitFor({ timeout: 120000 })
  if (await row.getAttribute('aria-selected') !== 'true') await row.locator('.row-box').click()
  if (await $(page, 'install').isDisabled()) await $(page, 'terms-box').click()
  await $(page, 'install').click()
}

// Waits until the service's download of the running install has begun (its bytes shown).
const downloading = page => page.waitForFunction(() => /Downloaded|Downloading/.test(document.querySelector('[data-test="progress-sublabel"]')?.textContent ?? ''), null, { timeout: 120000 })

const refusal = 'The installation could not be started: a package of it is being installed already. The progress menu shows that installation.'

test('Back, Install again (refused), Forward: the page still follows the install that runs, to its cancel', async t => {
  const page = await newPage(t)
  await page.goto(service.origin + '/wizard')
  await $(page, 'track-advanced').click()
  await pressInstall(page, 'pkg-00003')
  await page.waitForURL(/\/wizard\/distraction$/)
  await downloading(page)

  await page.goBack()
  await page.waitForURL(/advancedreview$/)
  await pressInstall(page, 'pkg-00003')
  await assertFailure(page, refusal, 'package pkg-00003 is already being installed')
  assert.match(page.url(), /advancedreview$/)

  await page.goForward()
  await page.waitForURL(/\/wizard\/distraction$/)
  await downloading(page)
  assert.equal(await $(page, 'progress-label').innerText(), 'Installing')
  // Its cancel is there and works.
  await $(page, 'wizard-cancel').click()
  await page.waitForURL(/\/wizard\/summary$/, { timeout: 120000 })
  assert.equal(await $(page, 'summary-label').innerText(), 'Error Installing')
  assert.equal(await $(page, 'result-error').innerText(), 'The installation was cancelled.')
})

test('a tab that closed mid-install: a new tab and the package manager see it, the refusal follows it, the package manager cancels it', async t => {
  const first = await newPage(t)
  await first.goto(service.origin + '/wizard')
  await $(first, 'track-advanced').click()
  await pressInstall(first, 'pkg-00004')
  await first.waitForURL(/\/wizard\/distraction$/)
  await downloading(first)
  await first.close()

  // A new tab: the progress menu of its start page holds the install, with its package and
  // its cancel.
  const tab = await newPage(t)
  await tab.goto(service.origin + '/')
  await $(tab, 'progress-menu').click()
  const entry = $(tab, 'progress-list').locator('[data-test^="op-"]').filter({ hasText: 'Package 00004' })
  await entry.waitFor({ timeout: 60000 })
  assert.equal(await entry.getByRole('button', { name: 'Cancel operation' }).count(), 1)
  await tab.keyboard.press('Escape')

  // Installing it from there is refused, and the refusal offers to follow the install.
  await tab.goto(service.origin + '/wizard')
  await $(tab, 'track-advanced').click()
  await pressInstall(tab, 'pkg-00004')
  const note = await assertFailure(tab, refusal, 'package pkg-00004 is already being installed')
  await note.getByRole('button', { name: 'Follow that installation' }).click()
  await tab.waitForURL(/\/wizard\/distraction$/)
  await downloading(tab)
  assert.match(await $(tab, 'progress-step').innerText(), /Package 00004/)

  // The package manager of a third page cancels it; the following tab shows its end.
  const pm = await newPage(t)
  await pm.goto(service.origin + '/packagemanager')
  await $(pm, 'progress-menu').click()
  const running = $(pm, 'progress-list').locator('[data-test^="op-"]').filter({ hasText: 'Package 00004' })
  await running.waitFor({ timeout: 60000 })
  const pmEntry = $(pm, await running.getAttribute('data-test'))
  await pmEntry.getByRole('button', { name: 'Cancel operation' }).click()
  await tab.waitForURL(/\/wizard\/summary$/, { timeout: 120000 })
  assert.equal(await $(tab, 'result-error').innerText(), 'The installation was cancelled.')
  await pmEntry.getByRole('button', { name: 'Show result' }).waitFor({ timeout: 60000 })
  assert.equal(await pmEntry.getByRole('button', { name: 'Cancel operation' }).count(), 0)
})
