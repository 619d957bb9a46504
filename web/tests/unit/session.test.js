import { expect, test } from 'vitest'
import { CLIENT_KEY, OP_PACKAGES_KEY, PENDING_KEY, WIZARD_KEY, loadClientId, loadOpPackages, loadPending, loadWizard, saveOpPackages, savePending, saveWizard } from '../../src/lib/session.js'

// A tab's sessionStorage; `refuse` plays a browser with storage turned off or full.
function storage (entries = {}, refuse = false) {
  const m = new Map(Object.entries(entries))
  return {
    m,
    getItem: k => { if (refuse) throw new Error('denied'); return m.has(k) ? m.get(k) : null },
    setItem: (k, v) => { if (refuse) throw new Error('denied'); m.set(k, String(v)) }
  }
}

const A = '3f2b8c4e-1d2a-4b5c-9e8f-0a1b2c3d4e5f'
const B = '00000000-0000-4000-8000-000000000000'

test('the client id survives a reload of the tab; a new tab or a damaged value gets a new one', () => {
  const tab = storage()
  const first = loadClientId(tab, () => A)
  expect(first).toBe(A)
  expect(tab.m.get(CLIENT_KEY)).toBe(A)
  // The reload: the same id, nothing new made.
  expect(loadClientId(tab, () => { throw new Error('made a new id') })).toBe(A)
  for (const bad of ['', 'x', '../' + A, A + '/', 'all', A.replace('-4', '-1')]) {
    const s = storage({ [CLIENT_KEY]: bad })
    expect(loadClientId(s, () => B), JSON.stringify(bad)).toBe(B)
    expect(s.m.get(CLIENT_KEY)).toBe(B)
  }
  // Storage refused: the page still has an id, for this load only.
  expect(loadClientId(storage({}, true), () => B)).toBe(B)
  expect(loadClientId(null, () => B)).toBe(B)
})

test('pending operations come back as written; anything malformed is dropped', () => {
  const tab = storage()
  savePending(tab, { [A]: ['gcc', 'gdb'] })
  expect(loadPending(tab)).toEqual({ [A]: ['gcc', 'gdb'] })
  const cases = [
    ['not json', {}],
    ['[1,2]', {}],
    ['null', {}],
    [JSON.stringify({ 'no-uuid': ['gcc'], [A]: 'gcc', [B]: ['ok', 3, '', null] }), { [B]: ['ok'] }]
  ]
  for (const [text, want] of cases) expect(loadPending(storage({ [PENDING_KEY]: text })), text).toEqual(want)
  expect(loadPending(storage({}, true))).toEqual({})
})

test('the wizard run keeps its operation id and its cancel mark', () => {
  const tab = storage()
  saveWizard(tab, { operationId: A, cancelPosted: true, track: 'full' })
  expect(JSON.parse(tab.m.get(WIZARD_KEY))).toEqual({ operationId: A, cancelPosted: true })
  expect(loadWizard(tab, () => B)).toEqual({ operationId: A, cancelPosted: true })
  for (const text of ['{}', '{"operationId":"x","cancelPosted":true}', 'oops']) {
    const s = storage({ [WIZARD_KEY]: text })
    expect(loadWizard(s, () => B), text).toEqual({ operationId: B, cancelPosted: false })
    // Kept at once: a page opened straight on the wizard still has it after a reload.
    expect(loadWizard(s, () => A)).toEqual({ operationId: B, cancelPosted: false })
  }
  expect(loadWizard(storage({ [WIZARD_KEY]: JSON.stringify({ operationId: A, cancelPosted: 'yes' }) }))).toEqual({ operationId: A, cancelPosted: false })
})

test('the packages of posted operations survive a reload; what does not look like one is dropped', () => {
  const tab = storage()
  saveOpPackages(tab, { [A]: [{ id: 'gcc', version: '12.1.0', label: 'GCC' }, { id: 'gdb', version: '2' }] })
  expect(loadOpPackages(tab)).toEqual({ [A]: [{ id: 'gcc', version: '12.1.0', label: 'GCC' }, { id: 'gdb', version: '2', label: '' }] })
  for (const bad of ['{', '[]', 'null', JSON.stringify({ 'not-an-id': [{ id: 'x' }] })]) {
    expect(loadOpPackages(storage({ [OP_PACKAGES_KEY]: bad }))).toEqual({})
  }
  expect(loadOpPackages(storage({ [OP_PACKAGES_KEY]: JSON.stringify({ [B]: [{ id: '' }, null, 'x', { id: 'ok', version: 3 }] }) })))
    .toEqual({ [B]: [{ id: 'ok', version: '3', label: '' }] })
  expect(loadOpPackages(storage({}, true))).toEqual({})
})
