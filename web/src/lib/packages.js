// Rules that every package list of the page follows.
import semver from 'semver'

// Packages of the tool itself, never offered on the page.
const OWN_IDS = new Set(['zendrel-installer', 'kelt-cli'])

export function isShown (p) {
  return !!p && !p.hidden && !p.subPackage && p.packageType !== 'system' && !OWN_IDS.has(p.id)
}

export function shownOnly (list) {
  return (list || []).filter(isShown)
}

// Package records are replaced whole, never changed: each one's id is made once.
const composite = new WeakMap()

export function compositeId (p) {
  let id = composite.get(p)
  if (id === undefined) {
    id = `${p.id}-${String(p.version ?? '').replaceAll('.', '_')}`
    composite.set(p, id)
  }
  return id
}

export function labelOf (p) {
  return p.label || p.id
}

export function categoryOf (p) {
  return p.packageType || 'Other'
}

function parsed (v) {
  return semver.valid(v) ?? semver.valid(v, { loose: true })
}

// Newest first: semantic-version order when both parse, else reverse text order.
export function compareVersionsDesc (a, b) {
  const va = parsed(a ?? '')
  const vb = parsed(b ?? '')
  if (va && vb) return semver.rcompare(va, vb)
  const x = String(a ?? '')
  const y = String(b ?? '')
  return x < y ? 1 : x > y ? -1 : 0
}

// One collator per locale: localeCompare builds one for every comparison, which a sort of a
// big catalogue cannot afford.
const collators = new Map()
function collator (locale) {
  const key = String(locale ?? '')
  let c = collators.get(key)
  if (!c) {
    try {
      c = new Intl.Collator(locale || undefined)
    } catch {
      c = new Intl.Collator()
    }
    collators.set(key, c)
  }
  return c
}

export function comparePackages (a, b, locale) {
  if (a.id === b.id) return compareVersionsDesc(a.version, b.version)
  return collator(locale).compare(labelOf(a), labelOf(b))
}

export function sortPackages (list, locale) {
  return [...list].sort((a, b) => comparePackages(a, b, locale))
}

function categoryRank (c) {
  const l = String(c).toLowerCase()
  return l === 'trovia' ? 0 : l === 'sdk' ? 1 : 2
}

export function compareCategories (a, b, locale) {
  const ra = categoryRank(a)
  const rb = categoryRank(b)
  if (ra !== rb) return ra - rb
  return collator(locale).compare(String(a), String(b))
}

// [{ category, packages }] of the shown packages, categories and packages in page order.
export function groupByCategory (list, locale) {
  const groups = new Map()
  for (const p of shownOnly(list)) {
    const c = categoryOf(p)
    if (!groups.has(c)) groups.set(c, [])
    groups.get(c).push(p)
  }
  return [...groups.keys()]
    .sort((a, b) => compareCategories(a, b, locale))
    .map(category => ({ category, packages: sortPackages(groups.get(category), locale) }))
}

// SDK records by their id (an SDK version), newest first.
export function sortSdks (list) {
  return [...(list || [])].sort((a, b) => compareVersionsDesc(a.id, b.id))
}

// Installed packages that belong to the SDK records rather than the side panel.
export function isSdkPart (p) {
  const m = p.keltPropertyMap || {}
  return Object.prototype.hasOwnProperty.call(m, 'sdkLtsTag') ||
    Object.prototype.hasOwnProperty.call(m, 'sdkLtsTags')
}

// Side panel: [{ category, entries: [{ id, label, packages }] }] of the installed packages.
export function sidePanel (installed, locale) {
  const out = []
  for (const g of groupByCategory((installed || []).filter(p => !isSdkPart(p)), locale)) {
    const byId = new Map()
    for (const p of g.packages) {
      if (!byId.has(p.id)) byId.set(p.id, { id: p.id, label: labelOf(p), packages: [] })
      byId.get(p.id).packages.push(p)
    }
    out.push({ category: g.category, entries: [...byId.values()] })
  }
  return out
}

// Update pairs worth showing: both sides shown packages.
export function shownUpdates (updates) {
  return (updates || []).filter(u => u && isShown(u.original) && isShown(u.updated))
}

export function updateKey (u) {
  return compositeId(u.original)
}
