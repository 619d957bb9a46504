import { describe, expect, test } from 'vitest'
import {
  isShown, compositeId, labelOf, categoryOf, compareVersionsDesc, groupByCategory, sortSdks,
  sidePanel, shownUpdates
} from '../../src/lib/packages.js'
import { indexPackages, filterEntries } from '../../src/lib/catalogue.js'

const pkg = (id, version, more = {}) => ({ id, version, label: '', packageType: 'Tools', ...more })

describe('shown packages', () => {
  test.each([
    ['plain', pkg('a', '1'), true],
    ['hidden', pkg('a', '1', { hidden: true }), false],
    ['sub-package', pkg('a', '1', { subPackage: true }), false],
    ['system type', pkg('a', '1', { packageType: 'system' }), false],
    ['the installer', pkg('zendrel-installer', '1'), false],
    ['the command line tool', pkg('kelt-cli', '1'), false]
  ])('%s', (_, p, shown) => expect(isShown(p)).toBe(shown))

  test('left out of every grouping and of the update list', () => {
    const groups = groupByCategory([pkg('kelt-cli', '1'), pkg('os', '1', { packageType: 'system' }), pkg('a', '1')])
    expect(groups.flatMap(g => g.packages.map(p => p.id))).toEqual(['a'])
    const ups = shownUpdates([
      { original: pkg('kelt-cli', '1'), updated: pkg('kelt-cli', '2') },
      { original: pkg('a', '1'), updated: pkg('a', '2', { hidden: true }) },
      { updated: pkg('new', '1') },
      { original: pkg('b', '1'), updated: pkg('b', '2') }
    ])
    expect(ups.map(u => u.original.id)).toEqual(['b'])
  })
})

test('composite id, label and category', () => {
  expect(compositeId(pkg('gcc', '12.2.0.1'))).toBe('gcc-12_2_0_1')
  expect(compositeId({ id: 'x' })).toBe('x-')
  expect(labelOf(pkg('gcc', '1'))).toBe('gcc')
  expect(labelOf(pkg('gcc', '1', { label: 'GCC' }))).toBe('GCC')
  expect(categoryOf(pkg('a', '1', { packageType: '' }))).toBe('Other')
})

describe('version order, newest first', () => {
  test.each([
    ['1.10.0', '1.9.0', -1],
    ['1.9.0', '1.10.0', 1],
    ['2.0.0-rc.1', '2.0.0', 1],
    ['1.0', '1.0.1', 1], // not both versions: reverse text order
    ['abc', 'abd', 1], // text: reverse order
    ['2024.10', 'nightly', 1]
  ])('%s against %s', (a, b, sign) => expect(Math.sign(compareVersionsDesc(a, b))).toBe(sign))
})

test('categories: trovia, sdk, then the rest; packages by label, versions newest first', () => {
  const list = [
    pkg('t1', '1', { packageType: 'Tools', label: 'beta' }),
    pkg('s', '1', { packageType: 'SDK' }),
    pkg('t2', '1.9.0', { packageType: 'Tools', label: 'Alpha' }),
    pkg('t2', '1.10.0', { packageType: 'Tools', label: 'Alpha' }),
    pkg('v', '1', { packageType: 'trovia' }),
    pkg('o', '1', { packageType: '' })
  ]
  const groups = groupByCategory(list, 'en-US')
  expect(groups.map(g => g.category)).toEqual(['trovia', 'SDK', 'Other', 'Tools'])
  expect(groups[3].packages.map(p => `${p.id}@${p.version}`)).toEqual(['t2@1.10.0', 't2@1.9.0', 't1@1'])
})

test('SDK records newest first; SDK parts stay off the side panel', () => {
  expect(sortSdks([{ id: '2024.9.0' }, { id: '2024.10.0' }, { id: '2023.1.0' }]).map(s => s.id))
    .toEqual(['2024.10.0', '2024.9.0', '2023.1.0'])
  const side = sidePanel([
    pkg('a', '1'), pkg('a', '2'),
    pkg('ext', '1', { keltPropertyMap: { sdkLtsTag: 'x' } }),
    pkg('ext2', '1', { keltPropertyMap: { sdkLtsTags: '' } })
  ], 'en-US')
  expect(side).toHaveLength(1)
  expect(side[0].entries.map(e => [e.id, e.packages.map(p => p.version)])).toEqual([['a', ['2', '1']]])
})

// The filter matches what a row shows: a link's words, never its address.
test('the filter matches the words a description shows, not the addresses of its links', () => {
  const pkgs = [
    pkg('linked', '1.0.0', { label: 'Linked', description: 'Read the [docs](https://127.0.0.1:12/docs "Title") or [ref][r].\n\n[r]: https://ref.example.test/12' }),
    pkg('html', '1.0.0', { label: 'Html', description: 'See <a href="https://h.example.test/x">the guide</a> **now**' }),
    pkg('auto', '1.0.0', { label: 'Auto', description: 'At <https://auto.example.test/page>' }),
    pkg('plain', '1.0.0', { label: 'Plain', description: 'Version 12 over https' })
  ]
  const index = indexPackages(pkgs, 'en-US')
  const ids = f => filterEntries(index, f, true).map(e => e.p.id).sort()
  const cases = [
    ['https', ['auto', 'plain']],
    ['127.0', []],
    ['12', ['plain']],
    ['docs', ['linked']],
    ['ref', ['linked']],
    ['the guide', ['html']],
    ['h.example', []],
    // An autolink shows its address, so the address is what the user sees.
    ['auto.example', ['auto']]
  ]
  for (const [f, want] of cases) expect(ids(f), f).toEqual(want)
})
