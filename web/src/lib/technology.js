// Technology cards: a package that several cards hold appears once and is counted in each.
import { compositeId } from './packages.js'

export function keyOf (p) {
  return compositeId(p)
}

// cards: RecipeItem list; lists: { [card id]: package list }.
export function buildCards (cards, lists) {
  const packages = new Map() // key -> { pkg, cards: Set }
  const members = {} // card id -> keys
  for (const c of cards) {
    members[c.id] = []
    for (const p of lists[c.id] || []) {
      const k = keyOf(p)
      if (!packages.has(k)) packages.set(k, { pkg: p, cards: new Set() })
      if (!packages.get(k).cards.has(c.id)) {
        packages.get(k).cards.add(c.id)
        members[c.id].push(k)
      }
    }
  }
  const state = { cards, packages, members, selected: new Set() }
  for (const c of cards) if (c.required || c.selected) selectCard(state, c.id)
  return state
}

export function cardCount (state, id) {
  return (state.members[id] || []).filter(k => state.selected.has(k)).length
}

export function isCardSelected (state, id) {
  const m = state.members[id] || []
  return m.length > 0 && m.every(k => state.selected.has(k))
}

export function fullySelectedCount (state) {
  return state.cards.filter(c => isCardSelected(state, c.id)).length
}

export function selectCard (state, id) {
  for (const k of state.members[id] || []) state.selected.add(k)
}

function isRequired (state, id) {
  return !!state.cards.find(c => c.id === id)?.required
}

// Clears the card's packages except those of another fully selected card.
export function clearCard (state, id) {
  if (isRequired(state, id)) return
  const keep = new Set()
  for (const c of state.cards) {
    if (c.id === id || !isCardSelected(state, c.id)) continue
    for (const k of state.members[c.id]) keep.add(k)
  }
  for (const k of state.members[id] || []) if (!keep.has(k)) state.selected.delete(k)
}

export function toggleCard (state, id) {
  if (isCardSelected(state, id)) clearCard(state, id)
  else selectCard(state, id)
}

export function selectAllCards (state) {
  for (const c of state.cards) selectCard(state, c.id)
}

// Keys of the packages of required cards: always selected.
export function requiredKeys (state) {
  const out = new Set()
  for (const c of state.cards) if (c.required) for (const k of state.members[c.id]) out.add(k)
  return out
}

export function selectedPackages (state) {
  return [...state.selected].map(k => state.packages.get(k)?.pkg).filter(Boolean)
}
