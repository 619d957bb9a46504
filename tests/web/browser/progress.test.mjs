// What the page says while an operation runs and when things fail; its entry page's names.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { useBrowser, open, $, pkg, record, assertFailure } from './harness.mjs'

const B = useBrowser()

test('an install shows package n of m, the package\'s own download, names for paths; its errors line by line', async t => {
  const { backend, page } = await open(B.browser, t, { path: '/wizard/advancedreview' })
  await backend.answer('List', [pkg('gcc', '12.1.0', { label: 'GCC' }), pkg('gdb', '2.0.0', { label: 'GDB' })])
  await page.reload()
  await $(page, 'select-all').click()
  await $(page, 'terms-box').click()
  await $(page, 'install').click()
  const call = await backend.waitCall('Install')
  await page.waitForURL(/\/wizard\/distraction$/)
  const op = call.args.operation
  const order = call.args.pkgs.map(p => p.id)
  const name = id => ({ gcc: 'GCC', gdb: 'GDB' })[id]
  const home = '/home/someone/.varnel/kelt'
  const bar = async test => Number(await $(page, test).getAttribute('aria-valuenow'))
  const shows = async (sub, fields) => {
    await backend.push('install_progress', record(op, { subLabel: sub, ...fields.record }))
    await page.waitForFunction(([d]) => document.querySelector('[data-test="progress-sublabel"]').textContent.trim() === d, [fields.detail])
    assert.equal(await $(page, 'progress-label').innerText(), 'Installing')
    if (fields.step) assert.equal(await $(page, 'progress-step').innerText(), fields.step)
    if (fields.overall !== undefined) assert.equal(await bar('progress-bar'), fields.overall)
    assert.equal(await $(page, 'package-bar').count() ? await bar('package-bar') : null, fields.pkg ?? null)
  }
  const [a, b] = order
  await shows('Building dependencies...', { detail: 'Building dependencies...', step: `Package 1 of 2: ${name(a)}`, overall: 0 })
  await shows(`Downloading 2.70 MB from https://127.0.0.1:9/site/archives/${a}-1.zip ...`, { detail: `Downloading ${name(a)} (2.70 MB)`, pkg: 0 })
  await shows('45%: Downloaded 1.22 MB out of 2.70 MB..\r', { detail: 'Downloaded 1.22 MB of 2.70 MB', pkg: 45, step: `Package 1 of 2: ${name(a)}` })
  // As the service sends it: named by its archive.
  await shows(`${a}-1.zip: 60%: Downloaded 1.62 MB out of 2.70 MB...\r`, { detail: `${name(a)}: Downloaded 1.62 MB of 2.70 MB`, pkg: 60 })
  await shows(`Unpacking ${home}/cache/${a}-1.zip to ${home}/packages/${a}/1`, { detail: `Unpacking ${name(a)}` })
  await shows(`Package ${a}, version already installed: ${home}/packages/${a}/1; skipping`, { detail: `Package ${a}, version already installed: ${name(a)}; skipping` })
  await shows('', { detail: '', record: { progress: 100 }, overall: 50 })
  await shows('Building dependencies...', { detail: 'Building dependencies...', step: `Package 2 of 2: ${name(b)}`, record: { progress: 100 }, overall: 100 })
  await shows('Installing packages...', { detail: 'Installing packages...', step: `Package 2 of 2: ${name(b)}`, overall: 50 })

  await backend.push('install_progress', record(op, {
    status: 'error', label: 'Error Installing', progress: 100, timeEnded: Date.now(), subLabel: '0 package(s) installed',
    error: `installation failed with error: archive of ${a} failed its hash check\n${b}: no archive for linux amd64`
  }))
  await page.waitForURL(/\/wizard\/summary$/)
  assert.equal(await $(page, 'result-error').innerText(), 'Some packages could not be installed.')
  assert.deepEqual(await $(page, 'result-detail-line').allInnerTexts(), [
    `installation failed with error: archive of ${a} failed its hash check`, `${b}: no archive for linux amd64`])
})

test('/index.html is the start page; a service that is gone is said so in words', async t => {
  const { backend, page } = await open(B.browser, t, { path: '/index.html' })
  assert.equal(await $(page, 'page-title').innerText(), 'Select Option')
  await $(page, 'card-wizard').waitFor()
  assert.equal(await $(page, 'not-found').count(), 0)

  await page.goto(backend.origin + '/packagemanager')
  await $(page, 'check-updates').waitFor()
  await backend.stop()
  await $(page, 'check-updates').click()
  await assertFailure(page, 'The installer service cannot be reached; check that it is still running, then try again.')
  assert.equal(await page.getByText('Network Error').count(), 0)
})

test('a download from a site that went quiet says it is trying again until bytes come, then ends with its error', async t => {
  const { backend, page } = await open(B.browser, t, { path: '/wizard/advancedreview' })
  await backend.answer('List', [pkg('gcc', '12.1.0', { label: 'GCC' })])
  await page.reload()
  await $(page, 'select-all').click()
  await $(page, 'terms-box').click()
  await $(page, 'install').click()
  const op = (await backend.waitCall('Install')).args.operation
  await page.waitForURL(/\/wizard\/distraction$/)
  const url = 'https://127.0.0.1:9/site/archives/gcc-12.1.0.zip'
  const sub = () => $(page, 'progress-sublabel').innerText()
  const push = text => backend.push('install_progress', record(op, { subLabel: text, progress: 10 }))
  const waitSub = text => page.waitForFunction(d => document.querySelector('[data-test="progress-sublabel"]').textContent.trim() === d, text)
  // The lines of the resumable download, as it prints them, for two retries.
  await push(`Downloading 2.70 MB from ${url} ...\n`)
  await push('14%: Downloaded 0.38 MB out of 2.70 MB..\r')
  await waitSub('Downloaded 0.38 MB of 2.70 MB')
  for (const n of [1, 2]) {
    const note = `No data from 127.0.0.1 for 30 s; trying again (${n} of 5)`
    await push(`Error during download: Get "${url}": the transfer from 127.0.0.1 stalled: no data for 30s\n`)
    await push(`Download retry, attempt ${n} out of 5, sleep time secs: ${n}s \n`)
    await push(note + '\n')
    await waitSub(note)
    // The next attempt's lines while the site stays quiet leave the note standing.
    await push(`Downloading 2.70 MB from ${url} ...\n`)
    await push('14%: Downloaded 0.38 MB out of 2.70 MB..\r')
    await page.waitForTimeout(200)
    assert.equal(await sub(), note)
  }
  await backend.push('install_progress', record(op, {
    status: 'error', label: 'Error Installing', progress: 100, timeEnded: Date.now(), subLabel: '0 package(s) installed',
    error: `installation failed with error: Get "${url}": the transfer from 127.0.0.1 stalled: no data for 30s`
  }))
  await page.waitForURL(/\/wizard\/summary$/)
  assert.equal(await $(page, 'result-error').innerText(), 'Some packages could not be installed.')
  assert.match(await $(page, 'result-detail').innerText(), /stalled: no data for 30s/)
})
