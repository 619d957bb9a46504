// Sign-in, downloads and catalogue text in the browser.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import http from 'node:http'
import { readFile } from 'node:fs/promises'
import { useBrowser, open, $, pkg, assertFailure } from './harness.mjs'

const B = useBrowser()

// The portal's device page, on loopback.
async function fakePortal (t) {
  const seen = []
  const server = http.createServer((req, res) => {
    seen.push(req.url)
    res.writeHead(200, { 'Content-Type': 'text/html' })
    res.end('<!doctype html><title>Portal</title><p>Approve the device</p>')
  })
  await new Promise(resolve => server.listen(0, '127.0.0.1', resolve))
  // The browser may keep its connection open: close it too rather than wait for it.
  t.after(() => new Promise(resolve => {
    server.close(resolve)
    server.closeAllConnections()
  }))
  return { seen, url: `http://127.0.0.1:${server.address().port}` }
}

test('sign-in opens the device page and shows the user once the service reports success', async t => {
  const portal = await fakePortal(t)
  const { backend, page } = await open(B.browser, t, { path: '/packagemanager' })
  await $(page, 'side-panel').waitFor()
  await page.waitForTimeout(300) // the websocket

  // A verification address that is not http(s) is never opened.
  await backend.answer('FetchDeviceCode', { user_code: 'X', verification_uri: 'javascript:alert(1)' })
  await $(page, 'login').click()
  await page.getByText('Authentication Error: Failed to get authorization URL').waitFor()
  assert.equal(B.browser.context.pages().length, 2) // the blank start page and this one

  await backend.answer('FetchDeviceCode', { user_code: 'ABCD-EFGH', verification_uri: portal.url + '/device?user_code=ABCD-EFGH' })
  const popup = B.browser.context.waitForEvent('page')
  await $(page, 'login').click()
  const portalPage = await popup
  await portalPage.waitForLoadState()
  assert.deepEqual(portal.seen.filter(u => u.startsWith('/device')), ['/device?user_code=ABCD-EFGH'])
  // The device page has no hold on the installer's page.
  assert.equal(await portalPage.evaluate(() => window.opener), null)
  await portalPage.close()

  await backend.push('auth_success', { user_id: 'u1', email: 'ada@example.test', given_name: 'Ada', family_name: 'Lovelace' })
  await $(page, 'user').waitFor()
  assert.equal(await $(page, 'user').innerText(), 'ada@example.test')
  await $(page, 'user').hover()
  await page.getByText('Logged in as Ada Lovelace').waitFor()

  await $(page, 'user').click()
  await $(page, 'logout').click()
  await backend.waitCall('Logout')
  await $(page, 'login').waitFor()

  // A failed request shows its error.
  await backend.answer('FetchDeviceCode', null, 'device code request failed: status 404, body:')
  await $(page, 'login').click()
  await assertFailure(page, 'Authentication Error: the sign-in could not be started, please try again later.',
    'device code request failed: status 404, body:')
})

test('log export and recipe export save their downloads under the served names', async t => {
  const { backend, page } = await open(B.browser, t)
  await backend.answer('ExportLogsDownload', { bytes: 'PK\u0005\u0006logs', name: 'kelt_logs_20261215.zip' })
  await $(page, 'settings').click()
  const logs = page.waitForEvent('download')
  await $(page, 'export-logs').click()
  const dl = await logs
  assert.equal(dl.suggestedFilename(), 'kelt_logs_20261215.zip')
  assert.equal(await readFile(await dl.path(), 'latin1'), 'PK\u0005\u0006logs')

  await backend.answer('ExportLogsDownload', null, 'failed to read zip file: gone')
  await $(page, 'settings').click()
  await $(page, 'export-logs').click()
  await assertFailure(page, 'Failed to export logs.', 'failed to read zip file: gone')

  await backend.answer('List', [pkg('gcc', '12.1.0', { label: 'GCC' }), pkg('gdb', '2.0.0', { label: 'GDB' })])
  await backend.answer('ExportRecipe', '\n[dependency]\n  gcc = [{ version = "12.1.0" }]\n')
  await page.goto(backend.origin + '/wizard/advancedreview')
  await $(page, 'pkg-gcc-12_1_0').locator('.row-box').click()
  const recipe = page.waitForEvent('download')
  await $(page, 'export-recipe').click()
  const rd = await recipe
  assert.equal(rd.suggestedFilename(), 'recipe.toml')
  assert.equal(await readFile(await rd.path(), 'utf8'), '\n[dependency]\n  gcc = [{ version = "12.1.0" }]\n')
  assert.deepEqual((await backend.waitCall('ExportRecipe')).args.refs, [{ id: 'gcc', version: '12.1.0' }])
})

test('a catalogue description holding a script is rendered inert', async t => {
  const hostile = '**bold** <script>window.__owned = 1</script><img src="/x.png" onerror="window.__owned = 2">' +
    '<a href="javascript:window.__owned=3">link</a> <iframe src="/"></iframe>'
  const { backend, page } = await open(B.browser, t)
  await backend.answer('List', [pkg('evil', '1.0.0', { label: 'Evil', description: hostile })])
  await page.goto(backend.origin + '/wizard/advancedreview')
  const desc = $(page, 'pkg-evil-1_0_0').locator('[data-test="description"]')
  await desc.locator('strong').waitFor()
  await page.waitForTimeout(300)
  const html = await desc.innerHTML()
  assert.equal(await page.evaluate(() => window.__owned), undefined)
  for (const bad of ['<script', 'onerror', 'javascript:', '<iframe']) assert.ok(!html.includes(bad), bad + ' in ' + html)
  // The link's words stay, as words: nothing in a row takes the focus, and a link that is
  // not http(s) is offered nowhere.
  assert.equal(await desc.locator('a').count(), 0)
  await desc.getByText('link').click()
  await $(page, 'package-list').focus()
  await page.waitForTimeout(200)
  assert.equal(await $(page, 'row-link').count(), 0)
  assert.equal(await page.evaluate(() => window.__owned), undefined)
})
