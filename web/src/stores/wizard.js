// The wizard's state: one run per visit of the start page.
import { defineStore } from 'pinia'
import { api } from '../api.js'
import { compositeId } from '../lib/packages.js'
import { buildCards } from '../lib/technology.js'
import { loadWizard, saveWizard, tabStorage } from '../lib/session.js'

const RECIPES = { full: 'full-install.toml', demo: 'demo-install.toml' }

export const useWizardStore = defineStore('wizard', {
  state: () => ({
    // The run's operation id and whether its cancel was posted survive a reload, so that the
    // progress and cancel pages still follow the same operation.
    ...loadWizard(tabStorage()),
    track: null,
    lists: { full: null, demo: null, advanced: null },
    selection: { full: {}, demo: {}, advanced: {} },
    tech: null,
    techLoaded: false,
    distractions: null,
    started: false
  }),
  actions: {
    // Sets fields of the run that a reload keeps.
    mark (fields) {
      Object.assign(this, fields)
      saveWizard(tabStorage(), this)
    },
    reset () {
      this.mark({ operationId: crypto.randomUUID(), cancelPosted: false })
      this.started = false
      this.track = null
      this.lists = { full: null, demo: null, advanced: null }
      this.selection = { full: {}, demo: {}, advanced: {} }
      this.tech = null
      this.techLoaded = false
    },
    // Loads the track's packages once per wizard run (or again with `force`).
    async loadTrack (track, force = false) {
      this.track = track
      if (track === 'technology') {
        if (this.techLoaded && !force) return
        const cards = (await api.technologies()) || []
        const lists = {}
        await Promise.all(cards.map(async c => {
          lists[c.id] = (await api.listRecipe(c.recipeFile)) || []
        }))
        this.tech = buildCards(cards, lists)
        this.techLoaded = true
        return
      }
      if (this.lists[track] && !force) return
      const list = track === 'advanced' ? await api.list() : await api.listRecipe(RECIPES[track])
      this.lists[track] = list || []
      const sel = {}
      if (track !== 'advanced') for (const p of this.lists[track]) sel[compositeId(p)] = true
      this.selection[track] = sel
    },
    async loadDistractions () {
      if (this.distractions) return
      this.distractions = (await api.distractions()) || []
    }
  }
})
