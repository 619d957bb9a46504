// What an imported recipe asked for and the page could not select as written.
import semver from 'semver'

function asWritten (version, chosen) {
  const v = String(version ?? '').trim()
  if (v === '' || v === '~') return true
  if (chosen.some(p => p.version === v)) return true
  const range = semver.validRange(v, { loose: true })
  return !!range && chosen.some(p => semver.valid(p.version, { loose: true }) && semver.satisfies(p.version, range, { loose: true }))
}

// refs: the recipe's packages ({ id, version }) in file order; listed: the packages the
// service found for them; selected: those of `listed` that the page selected.
// Gives [{ id, version, reason: 'missing' | 'notSelectable' | 'otherVersion', chosen }].
export function importProblems (refs, listed, selected) {
  const out = []
  for (const r of refs || []) {
    const id = String(r?.id ?? '')
    if (!id) continue
    const version = String(r.version ?? '')
    const found = (listed || []).filter(p => p.id === id)
    const chosen = (selected || []).filter(p => p.id === id)
    if (!found.length) out.push({ id, version, reason: 'missing', chosen: '' })
    else if (!chosen.length) out.push({ id, version, reason: 'notSelectable', chosen: '' })
    else if (!asWritten(version, chosen)) out.push({ id, version, reason: 'otherVersion', chosen: chosen.map(p => p.version).join(', ') })
  }
  return out
}
