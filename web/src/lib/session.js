// What a browser tab keeps across a reload (sessionStorage): its client id, so that the
// service's records for it still reach the page; the operations it posted and waits for;
// and its wizard run. Whatever is stored is checked before use: the page sends these ids
// to the service.

export const CLIENT_KEY = 'kelt.clientId'
export const PENDING_KEY = 'kelt.pending'
export const WIZARD_KEY = 'kelt.wizard'
// The lock a live tab holds on its client id.
export const LOCK_PREFIX = 'kelt.tab.'

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i

export function isUuid (s) {
  return typeof s === 'string' && UUID.test(s)
}

// The tab's storage, or null where the browser refuses it (storage turned off).
export function tabStorage () {
  try {
    return globalThis.sessionStorage ?? null
  } catch {
    return null
  }
}

function read (storage, key) {
  try {
    return storage?.getItem(key) ?? null
  } catch {
    return null
  }
}

function readJson (storage, key) {
  const text = read(storage, key)
  if (text === null) return null
  try {
    return JSON.parse(text)
  } catch {
    return null
  }
}

// A full or refused storage only costs what a reload would have kept.
function write (storage, key, value) {
  try {
    storage?.setItem(key, value)
  } catch {}
}

const newId = () => crypto.randomUUID()

// The stored client id when it is one this page could have made, else a new one (stored).
export function loadClientId (storage, make = newId) {
  const id = read(storage, CLIENT_KEY)
  if (isUuid(id)) return id
  const fresh = make()
  write(storage, CLIENT_KEY, fresh)
  return fresh
}

// Operations posted and not yet seen to end: operation id -> ids of the packages they block.
export function loadPending (storage) {
  const v = readJson(storage, PENDING_KEY)
  const out = {}
  if (!v || typeof v !== 'object' || Array.isArray(v)) return out
  for (const [op, ids] of Object.entries(v)) {
    if (!isUuid(op) || !Array.isArray(ids)) continue
    out[op] = ids.filter(id => typeof id === 'string' && id !== '')
  }
  return out
}

export function savePending (storage, pending) {
  write(storage, PENDING_KEY, JSON.stringify(pending))
}

// The wizard run: its operation id and whether its cancel was posted. A new run is stored at
// once, so that a page opened straight on the wizard keeps its id too.
export function loadWizard (storage, make = newId) {
  const v = readJson(storage, WIZARD_KEY)
  if (v && typeof v === 'object' && isUuid(v.operationId)) {
    return { operationId: v.operationId, cancelPosted: v.cancelPosted === true }
  }
  const fresh = { operationId: make(), cancelPosted: false }
  saveWizard(storage, fresh)
  return fresh
}

export function saveWizard (storage, { operationId, cancelPosted }) {
  write(storage, WIZARD_KEY, JSON.stringify({ operationId, cancelPosted }))
}

export const OP_PACKAGES_KEY = 'kelt.opPackages'

// The packages of each operation posted and not yet ended, in the order posted (what the
// progress counts as package n of m): operation id -> [{ id, version, label }].
export function loadOpPackages (storage) {
  const v = readJson(storage, OP_PACKAGES_KEY)
  const out = {}
  if (!v || typeof v !== 'object' || Array.isArray(v)) return out
  for (const [op, list] of Object.entries(v)) {
    if (!isUuid(op) || !Array.isArray(list)) continue
    out[op] = list
      .filter(p => p && typeof p.id === 'string' && p.id !== '')
      .map(p => ({ id: p.id, version: String(p.version ?? ''), label: String(p.label ?? '') }))
  }
  return out
}

export function saveOpPackages (storage, map) {
  write(storage, OP_PACKAGES_KEY, JSON.stringify(map))
}

function remove (storage, key) {
  try {
    storage?.removeItem(key)
  } catch {}
}

// Holds the lock `name` for the life of the page, waiting at most `waitMs` for it; whether
// this page got it.
function holdLock (locks, name, waitMs) {
  return new Promise(resolve => {
    let signal
    try {
      signal = AbortSignal.timeout(waitMs)
    } catch {}
    locks.request(name, { signal }, () => {
      resolve(true)
      return new Promise(() => {})
    }).catch(() => resolve(false))
  })
}

// Makes the stored client id this tab's own. A duplicated tab starts with a copy of its
// original's storage, ids included: while the original lives it holds the lock of its client
// id, and the copy then makes a fresh client id and forgets the wizard run and the operations
// it copied (they are the other tab's). A reloaded tab gets its lock back as soon as the
// page before it is gone, and keeps its ids; `waitMs` is how long that may take.
// Gives whether the ids were renewed.
export async function claimTab (storage, { locks = globalThis.navigator?.locks, waitMs = 1500, make = newId } = {}) {
  if (!locks || !storage) return false
  const held = read(storage, CLIENT_KEY)
  if (isUuid(held) && await holdLock(locks, LOCK_PREFIX + held, waitMs)) return false
  const renewed = isUuid(held)
  if (renewed) for (const key of [WIZARD_KEY, PENDING_KEY, OP_PACKAGES_KEY]) remove(storage, key)
  const fresh = make()
  write(storage, CLIENT_KEY, fresh)
  await holdLock(locks, LOCK_PREFIX + fresh, waitMs)
  return renewed
}
