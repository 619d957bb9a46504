// The advanced view over a catalogue of any size: the shown packages sorted and grouped once
// per list, each with its search text, so that a filter keystroke or a tick is one pass over
// plain records and the screen draws only the rows in view.
import { categoryOf, compareCategories, comparePackages, compositeId, isShown, labelOf } from './packages.js'

// The words of a Markdown description that the page shows: a link's words, not its address
// (the filter matches only what the user can see).
export function visibleText (markdown) {
  return String(markdown ?? '')
    .replace(/<((?:https?|mailto):[^>\s]+)>/gi, '$1') // an autolink shows its address
    .replace(/^[ \t]*\[[^\]]+\]:[ \t]*\S+.*$/gm, '') // link definitions show nothing
    .replace(/!?\[([^\]]*)\]\((?:[^()\s]|\([^()]*\))*(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)/g, '$1')
    .replace(/!?\[([^\]]*)\]\[[^\]]*\]/g, '$1')
    .replace(/<[^>]*>/g, '')
}

// [{ p, key, category, search }] of the shown packages, in page order (categories in their
// order, packages in list order within each).
export function indexPackages (list, locale) {
  const entries = []
  for (const p of list || []) {
    if (!isShown(p)) continue
    entries.push({
      p,
      key: compositeId(p),
      category: categoryOf(p),
      search: [labelOf(p), visibleText(p.description), p.id].join('\n').toLowerCase()
    })
  }
  entries.sort((a, b) => compareCategories(a.category, b.category, locale) || comparePackages(a.p, b.p, locale))
  return entries
}

// The entries a filter text (label, description and id, ignoring case) and the "Show
// Installed" switch leave.
export function filterEntries (entries, text, showInstalled) {
  const f = String(text ?? '').trim().toLowerCase()
  if (!f && showInstalled) return entries
  return entries.filter(e => (showInstalled || !e.p.installed) && (!f || e.search.includes(f)))
}

// The rows of the list: a heading with its count before each category's packages.
export function withHeadings (entries) {
  const rows = []
  let heading = null
  for (const e of entries) {
    if (!heading || heading.category !== e.category) {
      heading = { heading: true, key: 'category:' + e.category, category: e.category, count: 0 }
      rows.push(heading)
    }
    heading.count++
    rows.push(e)
  }
  return rows
}
