import { expect, test } from 'vitest'
import { advanceStep, newStep, progressView, readSubLabel } from '../../src/lib/progress.js'
import { describe as describeError, describeRecord, detailLines, UNREACHABLE, withoutPaths } from '../../src/lib/errors.js'
import { importProblems } from '../../src/lib/recipe.js'
import { filterEntries, indexPackages, withHeadings } from '../../src/lib/catalogue.js'

const pkgs = [{ id: 'gcc', label: 'GCC' }, { id: 'gcc-arm', label: 'GCC for Arm' }, { id: 'gdb', label: '' }]

test.each([
  ['Unpacking /h/.varnel/cache/gcc-arm-12.1.zip to /h/.varnel/packages/gcc-arm/12.1', 'Unpacking GCC for Arm', null],
  ['doUnpackTar tar /c/gdb-2.tar.xz to destDir /p/gdb/2 compressionChar: J', 'Unpacking gdb', null],
  ['Downloading 2.70 MB from https://site.test/a/gcc-12.1.zip ...', 'Downloading GCC (2.70 MB)', 0],
  ['Downloading file from https://site.test/a/other-1.zip (unknown size)...', 'Downloading other-1.zip', null],
  ['7%: Downloaded 1.00 KB out of 14.00 KB..\r', 'Downloaded 1.00 KB of 14.00 KB', 7],
  ['100%: Downloaded 14.00 KB out of 14.00 KB. Done!\n', 'Downloaded 14.00 KB of 14.00 KB', 100],
  // Each download's lines name it (its archive), so that downloads at once are told apart.
  ['gcc-12.1.zip: 7%: Downloaded 1.00 KB out of 14.00 KB...\r', 'GCC: Downloaded 1.00 KB of 14.00 KB', 7],
  ['gcc-arm-12.1.zip: 100%: Downloaded 14.00 KB out of 14.00 KB. Done!\n', 'GCC for Arm: Downloaded 14.00 KB of 14.00 KB', 100],
  ['other-1.zip: 45%: Downloaded 1.22 MB out of 2.70 MB...', 'other-1.zip: Downloaded 1.22 MB of 2.70 MB', 45],
  ['45%: Downloaded 1.22 MB out of 2.70 MB...\r', 'Downloaded 1.22 MB of 2.70 MB', 45],
  ['File /h/cache/libz/1.2.3 already exists, skipping downloading', 'File libz already exists, skipping downloading', null],
  ['Running postinstall hook for gdb/2.0.0...', 'Running postinstall hook for gdb/2.0.0...', null],
  ['Installing packages...', 'Installing packages...', null]
])('sub-label %j reads as %j', (text, detail, percent) => {
  expect(readSubLabel(text, pkgs)).toEqual({ detail, percent })
})

test('package n of m follows the package starts of an install, and the uninstalled lines of an uninstall', () => {
  const two = [{ id: 'a', label: 'A' }, { id: 'b', label: 'B' }]
  const step = newStep()
  const seen = []
  for (const [sub, progress] of [['Starting install', 0], ['Building dependencies...', 0], ['Installing packages...', 0], ['', 100],
    ['Building dependencies...', 100], ['Installing packages...', 0], ['', 50]]) {
    const rec = { operationId: 'x', label: 'Installing', subLabel: sub, progress, timeEnded: 0 }
    advanceStep(step, rec)
    const v = progressView(rec, two, step)
    seen.push([v.step.n, Math.round(v.overall * 100)])
  }
  expect(seen).toEqual([[1, 0], [1, 0], [1, 0], [1, 50], [2, 100], [2, 50], [2, 75]])

  const un = newStep()
  const rec = sub => ({ label: 'Uninstalling', subLabel: sub, progress: 0, timeEnded: 0 })
  advanceStep(un, rec('Uninstalling packages...'))
  expect(progressView(rec(''), two, un).step).toEqual({ n: 1, m: 2, name: 'A' })
  advanceStep(un, rec('Uninstalled a/1.0'))
  expect(progressView(rec(''), two, un)).toMatchObject({ step: { n: 2, m: 2, name: 'B' }, overall: 0.5 })
  // An ended record shows its own text whole, and no step.
  expect(progressView({ label: 'Successful Uninstallation', subLabel: '2 package(s) uninstalled', progress: 100, timeEnded: 5 }, two, un))
    .toMatchObject({ step: null, overall: 1, detail: '2 package(s) uninstalled', packagePercent: null })
})

test.each([[''], ['gcc-12.1.zip: ']])('a download trying again says so until bytes come again or the install moves on (lines named %j)', name => {
  const step = newStep()
  const shown = []
  for (const sub of [
    'Downloading 14.00 KB from https://site.test/a/gcc-12.1.zip ...\n',
    name + '7%: Downloaded 1.00 KB out of 14.00 KB..\r',
    'Error during download: Get "https://site.test/a/gcc-12.1.zip": the transfer from site.test stalled: no data for 30s\n',
    'Download retry, attempt 2 out of 5, sleep time secs: 2s \n',
    'No data from site.test for 30 s; trying again (2 of 5)\n',
    'Downloading 14.00 KB from https://site.test/a/gcc-12.1.zip ...\n',
    // The attempt starts over: up to where the last one stalled nothing is new.
    name + '0%: Downloaded 0 Bytes out of 14.00 KB..\r',
    name + '7%: Downloaded 1.00 KB out of 14.00 KB..\r',
    name + '14%: Downloaded 2.00 KB out of 14.00 KB..\r',
    'No data from site.test for 30 s; trying again (3 of 5)\n',
    'Unpacking /h/cache/gcc-12.1.zip to /h/packages/gcc/12.1'
  ]) {
    const rec = { operationId: 'x', label: 'Installing', subLabel: sub, progress: 10, timeEnded: 0 }
    advanceStep(step, rec)
    shown.push(progressView(rec, pkgs, step).detail)
  }
  const note = 'No data from site.test for 30 s; trying again (2 of 5)'
  expect(shown.slice(4, 8)).toEqual([note, note, note, note])
  expect(shown[8]).toBe((name ? 'GCC: ' : '') + 'Downloaded 2.00 KB of 14.00 KB')
  expect(shown[9]).toBe('No data from site.test for 30 s; trying again (3 of 5)')
  expect(shown[10]).toBe('Unpacking GCC')
})

test.each([
  ['cannot find distraction file /home/u/.varnel/kelt/assets/site/gui/distractions.json', 'cannot find distraction file distractions.json'],
  ['cannot find distraction file /distractions.json', 'cannot find distraction file distractions.json'],
  ['could not read distraction file ./gui/d.json with error: open ./gui/d.json: permission denied', 'could not read distraction file d.json with error: open d.json: permission denied'],
  ['could not unmarshal distractions with error: bad value at 3', 'could not unmarshal distractions with error: bad value at 3']
])('a service text %j shows no path: %j', (text, shown) => {
  expect(withoutPaths(text)).toBe(shown)
})

test('errors: a sentence, the service text as detail, one line per error', () => {
  const down = Object.assign(new Error('Network Error'), { code: 'ERR_NETWORK', request: {} })
  expect(describeError(down, 'The package list could not be loaded.')).toEqual({ message: UNREACHABLE, detail: '' })
  const refused = Object.assign(new Error('Request failed with status code 500'), { response: { status: 500, data: { data: null, error: 'could not list with error: boom', status: false } } })
  expect(describeError(refused, 'The package list could not be loaded.')).toEqual({ message: 'The package list could not be loaded.', detail: 'could not list with error: boom' })
  expect(detailLines('a\n\n b \r\nc')).toEqual(['a', 'b', 'c'])
  for (const [label, error, message] of [
    ['Error Installing', 'installation failed with error: cancelled', 'The installation was cancelled.'],
    ['Error Installing', 'installation failed with error: x\ny', 'Some packages could not be installed.'],
    ['Error Uninstalling', 'uninstall failed with error: busy', 'Some packages could not be uninstalled.'],
    ['Error Updating', 'update failed with error: cancelled', 'The update was cancelled.']
  ]) expect(describeRecord({ label, error })).toEqual({ message, detail: error })
  expect(describeRecord({ label: 'Cancelled', error: 'The update was cancelled by the user due to running processes', pageMade: true }))
    .toEqual({ message: 'The update was cancelled by the user due to running processes', detail: '' })
  expect(describeRecord({ label: 'Successful Installation', error: '' })).toBeNull()
})

test('recipe import: each reference of the file the page did not select as written', () => {
  const p = (id, version) => ({ id, version })
  const listed = [p('a', '1.10.0'), p('b', '2.0.0'), p('r', '1.0.0'), p('c', '1.5.0')]
  const selected = [p('a', '1.10.0'), p('b', '2.0.0'), p('c', '1.5.0')]
  expect(importProblems([p('a', '7.7.7'), p('b', '2.0.0'), p('b', '~'), p('c', '^1.2.0'), p('c', '>=2'), p('r', '1.0.0'), p('z', '')], listed, selected)).toEqual([
    { id: 'a', version: '7.7.7', reason: 'otherVersion', chosen: '1.10.0' },
    { id: 'c', version: '>=2', reason: 'otherVersion', chosen: '1.5.0' },
    { id: 'r', version: '1.0.0', reason: 'notSelectable', chosen: '' },
    { id: 'z', version: '', reason: 'missing', chosen: '' }
  ])
})

test('the advanced view index: shown packages in page order, filtered on label, description and id', () => {
  const list = [
    { id: 'b', version: '1.9.0', label: 'Beta', packageType: 'Tools', description: 'Second' },
    { id: 'b', version: '1.10.0', label: 'Beta', packageType: 'Tools', description: 'Second' },
    { id: 'a', version: '1.0.0', label: 'alpha', packageType: 'Tools', description: 'First **one**', installed: true },
    { id: 't', version: '6.0.0', label: 'Trovia', packageType: 'trovia', description: '' },
    { id: 'kelt-cli', version: '1.0.0', packageType: 'system' }
  ]
  const index = indexPackages(list, 'en-US')
  expect(index.map(e => e.key)).toEqual(['t-6_0_0', 'a-1_0_0', 'b-1_10_0', 'b-1_9_0'])
  expect(withHeadings(filterEntries(index, '', false)).map(r => r.heading ? `${r.category}(${r.count})` : r.key))
    .toEqual(['trovia(1)', 't-6_0_0', 'Tools(2)', 'b-1_10_0', 'b-1_9_0'])
  for (const [text, keys] of [['ONE', ['a-1_0_0']], ['B', ['b-1_10_0', 'b-1_9_0']], ['first', ['a-1_0_0']], ['trov', ['t-6_0_0']], ['zzz', []]]) {
    expect(filterEntries(index, text, true).map(e => e.key).sort()).toEqual(keys.sort())
  }
})
