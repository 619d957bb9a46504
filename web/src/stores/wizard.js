// The wizard's state: one run per visit of the start page.
import { markRaw } from 'vue'
import { defineStore } from 'pinia'
import { api } from '../api.js'
import { compositeId, isShown } from '../lib/packages.js'
import { buildCards } from '../lib/technology.js'
import { loadWizard, saveWizard, tabStorage } from '../lib/session.js'
import { describe } from '../lib/errors.js'
import messages from '../i18n/en-US.js'

const RECIPES = { full: 'full-install.toml', demo: 'demo-install.toml' }

// A list is replaced whole, never changed in place: it stays a plain array, so that a
// catalogue of thousands of packages costs no reactive wrapper per package.
const frozen = list => markRaw(Array.isArray(list) ? list : [])

// A track's selection: the composite ids of its selected packages, a plain set. Whoever
// changes one counts `selectionTick` up; readers depend on that one value instead of on each
// of thousands of entries.
const emptySelection = () => ({ full: markRaw(new Set()), demo: markRaw(new Set()), advanced: markRaw(new Set()) })

export const useWizardStore = defineStore('wizard', {
  state: () => ({
    // The operation id of the run's install and whether its cancel was posted survive a
    // reload, so that the progress and cancel pages still follow the same operation. Every
    // install posts a new id, which the pages follow once the service took it (`follow`):
    // the service runs an id once.
    ...loadWizard(tabStorage()),
    // Counts wizard runs: a load that a new run overtook is dropped.
    run: 0,
    track: null,
    lists: { full: null, demo: null, advanced: null },
    selection: emptySelection(),
    selectionTick: 0,
    tech: null,
    techLoaded: false,
    distractions: null,
    // Why each track's last load failed ({ message, detail }), until one succeeds.
    failed: {},
    started: false,
    // An install post waits for the service's answer (a second press sends nothing).
    posting: false,
    // The load of each track under way (track -> promise): a page that asks while it runs
    // shares it, so the list is fetched once.
    loading: markRaw({})
  }),
  actions: {
    // Sets fields of the run that a reload keeps.
    mark (fields) {
      Object.assign(this, fields)
      saveWizard(tabStorage(), this)
    },
    // A fresh id for a wizard run that has posted nothing yet.
    newOperation () {
      return this.follow(crypto.randomUUID())
    },
    // The operation the progress pages follow from now on: one the service took.
    follow (opId) {
      this.mark({ operationId: opId, cancelPosted: false })
      return opId
    },
    reset () {
      this.newOperation()
      this.run++
      this.started = false
      this.track = null
      this.lists = { full: null, demo: null, advanced: null }
      this.selection = emptySelection()
      this.selectionTick++
      this.tech = null
      this.techLoaded = false
      this.failed = {}
      this.loading = markRaw({})
    },
    // Loads the track's packages once per wizard run (or again with `force`).
    loadTrack (track, force = false) {
      this.track = track
      const loaded = track === 'technology' ? this.techLoaded : !!this.lists[track]
      if (loaded && !force) return Promise.resolve()
      const loading = this.loading
      if (loading[track] && !force) return loading[track]
      const run = this.run
      const p = this.fetchTrack(track).then(() => {
        if (run === this.run) delete this.failed[track]
      }, e => {
        if (run === this.run) this.failed[track] = describe(e, messages.errors.siteUnreachable)
        throw e
      }).finally(() => {
        if (loading[track] === p) delete loading[track]
      })
      loading[track] = p
      return p
    },
    async fetchTrack (track) {
      const run = this.run
      if (track === 'technology') {
        const cards = (await api.technologies()) || []
        const lists = {}
        await Promise.all(cards.map(async c => {
          lists[c.id] = (await api.listRecipe(c.recipeFile)) || []
        }))
        if (run !== this.run) return
        this.tech = buildCards(cards, lists)
        this.techLoaded = true
        return
      }
      const list = track === 'advanced' ? await api.list() : await api.listRecipe(RECIPES[track])
      if (run !== this.run) return // a new wizard run began meanwhile
      const sel = markRaw(new Set())
      // Preselected are the packages the page offers, so the set's size is the count selected.
      if (track !== 'advanced') for (const p of list || []) if (isShown(p)) sel.add(compositeId(p))
      this.lists[track] = frozen(list)
      this.selection[track] = sel
      this.selectionTick++
    },
    async loadDistractions () {
      if (this.distractions) return
      this.distractions = (await api.distractions()) || []
    }
  }
})
