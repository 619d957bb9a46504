import { expect, test } from 'vitest'
import {
  buildCards, cardCount, isCardSelected, fullySelectedCount, selectCard, clearCard, toggleCard,
  selectAllCards, selectedPackages
} from '../../src/lib/technology.js'

const p = (id, version = '1.0') => ({ id, version })
const cards = [
  { id: 'base', required: true },
  { id: 'net' },
  { id: 'gfx' },
  { id: 'pre', selected: true }
]
const lists = {
  base: [p('core')],
  net: [p('shared'), p('tcp'), p('tcp')], // a repeated package counts once
  gfx: [p('shared'), p('gpu')],
  pre: [p('demo')]
}

test('shared packages are counted in every card that holds them', () => {
  const s = buildCards(cards, lists)
  expect(s.packages.size).toBe(5)
  expect([...s.packages.get('shared-1_0').cards]).toEqual(['net', 'gfx'])
  // Required and preselected cards start selected.
  expect(isCardSelected(s, 'base')).toBe(true)
  expect(isCardSelected(s, 'pre')).toBe(true)
  expect(fullySelectedCount(s)).toBe(2)

  selectCard(s, 'net')
  expect(cardCount(s, 'net')).toBe(2)
  expect(cardCount(s, 'gfx')).toBe(1) // the shared package counts there too
  expect(isCardSelected(s, 'gfx')).toBe(false)
  selectCard(s, 'gfx')
  expect(fullySelectedCount(s)).toBe(4)

  // Clearing keeps what another fully selected card holds.
  clearCard(s, 'net')
  expect(s.selected.has('tcp-1_0')).toBe(false)
  expect(s.selected.has('shared-1_0')).toBe(true)
  expect(isCardSelected(s, 'gfx')).toBe(true)
  // With no other fully selected card holding it, the shared package goes too.
  clearCard(s, 'gfx')
  expect(s.selected.has('shared-1_0')).toBe(false)
  expect(selectedPackages(s).map(x => x.id).sort()).toEqual(['core', 'demo'])
})

test('a required card cannot be cleared; select all takes every card', () => {
  const s = buildCards(cards, lists)
  toggleCard(s, 'base')
  expect(isCardSelected(s, 'base')).toBe(true)
  selectAllCards(s)
  expect(fullySelectedCount(s)).toBe(4)
  toggleCard(s, 'pre')
  expect(isCardSelected(s, 'pre')).toBe(false)
})
