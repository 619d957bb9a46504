// What the wizard's review and advanced pages share: the track's list and its selection.
import { computed, nextTick, watch } from 'vue'
import { useRoute, useRouter } from 'vue-router'
import { useAppStore } from './stores/app.js'
import { notifyStartRefused } from './operations.js'
import { useWizardStore } from './stores/wizard.js'
import { api, requestPkgs } from './api.js'
import { compositeId, isShown } from './lib/packages.js'
import { isEnded } from './lib/progress.js'
import { describeRecord } from './lib/errors.js'
import { requiredKeys, selectedPackages } from './lib/technology.js'

// The sentence of a failed load of a track's packages.
export const TRACK_ERRORS = { advanced: 'list', technology: 'technologies', full: 'recipe', demo: 'recipe' }

const REVIEW = { technology: '/wizard/technologyreview', full: '/wizard/fullreview', demo: '/wizard/demoreview', advanced: '/wizard/advancedreview' }
const ADVANCED = { technology: '/wizard/technologyadvanced', full: '/wizard/fulladvanced', demo: '/wizard/demoadvanced', advanced: '/wizard/advancedreview' }

export function useTrack () {
  const route = useRoute()
  const router = useRouter()
  const app = useAppStore()
  const wizard = useWizardStore()
  const track = computed(() => route.meta.track)

  // Every package of the track's view.
  const packages = computed(() => {
    if (track.value === 'technology') {
      const tech = wizard.tech
      if (!tech) return []
      // The packages of the chosen technologies: every card with a selected package.
      const out = new Map()
      for (const c of tech.cards) {
        const keys = tech.members[c.id] || []
        if (!keys.some(k => tech.selected.has(k))) continue
        for (const k of keys) out.set(k, tech.packages.get(k).pkg)
      }
      return [...out.values()].filter(isShown)
    }
    return (wizard.lists[track.value] || []).filter(isShown)
  })
  const required = computed(() => (track.value === 'technology' && wizard.tech ? requiredKeys(wizard.tech) : new Set()))

  // The set of selected composite ids (read it once for a pass over many packages).
  function selectedKeys () {
    if (track.value === 'technology') return wizard.tech?.selected ?? new Set()
    void wizard.selectionTick
    return wizard.selection[track.value] ?? new Set()
  }
  function isKeySelected (k) {
    if (track.value === 'technology') return !!wizard.tech?.selected.has(k)
    void wizard.selectionTick
    return !!wizard.selection[track.value]?.has(k)
  }
  function isSelected (p) {
    return isKeySelected(compositeId(p))
  }
  function selectable (p) {
    if (p.restrictedType === 'advertised-restricted') return false
    const req = required.value
    return req.size === 0 || !req.has(compositeId(p))
  }
  function setSelected (p, v) {
    if (!selectable(p)) return
    const k = compositeId(p)
    if (track.value === 'technology') {
      if (v) wizard.tech.selected.add(k)
      else wizard.tech.selected.delete(k)
    } else {
      const sel = wizard.selection[track.value]
      if (v) sel.add(k)
      else sel.delete(k)
      wizard.selectionTick++
    }
  }
  // Selects many at once: one new selection rather than a change per package.
  function selectMany (pkgs) {
    const keys = pkgs.filter(selectable).map(compositeId)
    if (track.value === 'technology') {
      if (!wizard.tech) return
      const next = new Set(wizard.tech.selected)
      for (const k of keys) next.add(k)
      wizard.tech.selected = next
      return
    }
    const sel = wizard.selection[track.value]
    for (const k of keys) sel.add(k)
    wizard.selectionTick++
  }
  const selected = computed(() => {
    if (track.value === 'technology') return wizard.tech ? selectedPackages(wizard.tech).filter(isShown) : []
    void wizard.selectionTick
    const sel = wizard.selection[track.value]
    return sel?.size ? packages.value.filter(p => sel.has(compositeId(p))) : []
  })
  // Whether anything is selected, without listing what: asked on every tick.
  const hasSelection = computed(() => {
    if (track.value === 'technology') return selected.value.length > 0
    void wizard.selectionTick
    return (wizard.selection[track.value]?.size ?? 0) > 0
  })
  const loaded = computed(() => (track.value === 'technology' ? wizard.techLoaded : !!wizard.lists[track.value]))
  // Why the track's list could not be loaded, while it could not.
  const failure = computed(() => (loaded.value ? null : wizard.failed[track.value] ?? null))

  async function install () {
    const pkgs = selected.value
    if (!pkgs.length || !app.termsAccepted || wizard.posting) return
    // A new operation each time, however the wizard was entered (the start page, Back, a
    // typed address). The pages go on following what they followed until the service has
    // taken it: a refused post (the package is being installed already) leaves them on the
    // install that runs.
    const opId = crypto.randomUUID()
    wizard.posting = true
    try {
      await api.operation('install', app.clientId, opId, requestPkgs(pkgs))
    } catch (e) {
      notifyStartRefused(e, followRunning)
      return
    } finally {
      wizard.posting = false
    }
    wizard.follow(opId)
    app.block(pkgs, opId)
    app.posted(opId, pkgs)
    wizard.started = true
    router.push('/wizard/distraction')
  }

  // The install of another post (this tab's earlier one, another tab's): the wizard's pages
  // follow it to its result.
  async function followRunning (opId) {
    wizard.follow(opId)
    wizard.started = true
    await app.follow(opId)
    router.push('/wizard/distraction')
  }

  return {
    track,
    packages,
    selected,
    required,
    isSelected,
    isKeySelected,
    selectedKeys,
    selectable,
    setSelected,
    selectMany,
    hasSelection,
    loaded,
    failure,
    install,
    reviewPath: computed(() => REVIEW[track.value]),
    advancedPath: computed(() => ADVANCED[track.value]),
    backPath: computed(() => (track.value === 'technology' ? '/wizard/technologyinstall' : '/wizard'))
  }
}

// The wizard operation's record on the progress, cancel and summary pages. Once the page has
// asked the service for its operations, an operation that it neither waits for nor has a
// record of is lost (a reload after the service forgot it, or one of these pages opened
// without a run): it is shown as such, with the way home, instead of an empty page.
export function useWizardRecord () {
  const app = useAppStore()
  const wizard = useWizardStore()
  const record = computed(() => app.records[wizard.operationId])
  watch(() => [app.synced, !!record.value, wizard.operationId in app.pending], ([synced, has, waiting]) => {
    if (synced && !has && !waiting) app.lose(wizard.operationId)
  }, { immediate: true })
  return record
}

// Once the operation has ended, its result takes the focus (its heading `heading`, a ref) and
// is read out: politely when it succeeded, at once when it failed.
export function useResultFocus (record, heading) {
  const app = useAppStore()
  let done = null
  watch(() => [isEnded(record.value), heading.value], async ([ended, el]) => {
    const rec = record.value
    if (!ended || !el || done === rec.operationId) return
    done = rec.operationId
    await nextTick()
    el.focus()
    const failure = describeRecord(rec)
    app.announce([rec.label, failure?.message, rec.subLabel].filter(Boolean).join('. '), !!failure || rec.status === 'error')
  }, { immediate: true })
}
