// Page state shared by every page: operations, installed state, sign-in.
import { defineStore } from 'pinia'
import { Notify } from 'quasar'
import { api } from '../api.js'
import { describe } from '../lib/errors.js'
import messages from '../i18n/en-US.js'
import { advanceStep, applyRecord, isRunning, lostRecord, newStep, reconcile } from '../lib/progress.js'
import { labelOf, shownUpdates, updateKey } from '../lib/packages.js'
import { loadClientId, loadOpPackages, loadPending, saveOpPackages, savePending, tabStorage } from '../lib/session.js'

export const FIRST_TIME_KEY = 'firstTimeInstall'

export function isFirstTime () {
  return localStorage.getItem(FIRST_TIME_KEY) !== 'false'
}

// A failure as the page shows it: its sentence, and the service's text below it.
// Read out at once (an alert), as every failure is. `actions` are the note's buttons.
export function notifyFailure (message, detail = '', actions = undefined) {
  Notify.create({
    type: 'negative',
    message,
    caption: detail || undefined,
    multiLine: !!detail || !!actions,
    classes: 'kelt-failure',
    timeout: actions ? 0 : undefined,
    actions,
    attrs: { 'data-test': 'failure', role: 'alert' }
  })
}

// A failed request; `what` names its sentence among the page's error texts (or is one).
export function notifyError (err, what = 'request') {
  const d = describe(err, messages.errors[what] ?? what)
  notifyFailure(d.message, d.detail)
}

function blockedBy (pending) {
  const blocked = {}
  for (const [op, ids] of Object.entries(pending)) for (const id of ids) blocked[id] = op
  return blocked
}

function initialState () {
  const storage = tabStorage()
  const pending = loadPending(storage)
  return {
    // Kept per tab, so that a reload still receives this client's records and can cancel.
    clientId: loadClientId(storage),
    records: {},
    // When the service sent each stored record (operation id -> Unix milliseconds).
    stamps: {},
    // Operations posted to the service whose end the page has not seen: id -> package ids.
    pending,
    blocked: blockedBy(pending),
    // The packages of each of those operations, in the order posted.
    opPackages: loadOpPackages(storage),
    // How far each running operation has come (operation id -> step, lib/progress.js).
    steps: {},
    // Whether the page has asked the service for its operations since it loaded.
    synced: false,
    // Operations of other pages whose packages this page asked the service for.
    asked: {},
    // Whether the websocket has been down long enough to tell the user (lib/socket.js).
    serviceLost: false,
    installed: [],
    installedLoaded: false,
    sdks: [],
    sdksLoaded: false,
    updates: [],
    updatesFetched: false,
    updateSelection: {},
    signedIn: false,
    user: null,
    termsAccepted: false,
    remotesTick: 0,
    // What the live regions say (components/Announcer.vue).
    announced: { polite: '', assertive: '' }
  }
}

export const useAppStore = defineStore('app', {
  state: initialState,
  getters: {
    shownUpdateList: s => shownUpdates(s.updates),
    updateFor: s => p => shownUpdates(s.updates).find(u => updateKey(u) === `${p.id}-${String(p.version ?? '').replaceAll('.', '_')}`),
    // `in` rather than hasOwnProperty: only `in` is tracked by the store's reactivity.
    isBlocked: s => id => id in s.blocked
  },
  actions: {
    handleMessage (msg) {
      switch (msg?.type) {
        case 'install_progress':
          this.progress(msg.data, msg.timestamp)
          break
        case 'auth_success':
          this.signedIn = true
          this.user = msg.data || null
          break
        case 'auth_error': {
          const text = typeof msg.data === 'string' ? msg.data : (msg.data?.error ?? '')
          notifyFailure(messages.header.authError + messages.errors.signInFailed, text)
          // The service knows whether a sign-in is still valid; ask it.
          this.checkAuth()
          break
        }
        case 'remotes_updated':
          this.remotesTick++
          break
        default:
          console.warn('websocket: unknown message type', msg?.type)
      }
    },
    progress (rec, stamp) {
      const { stored, ended } = applyRecord(this.records, rec, stamp, this.stamps)
      if (stored && !ended) {
        const id = rec.operationId
        if (!this.steps[id]) this.steps[id] = newStep()
        advanceStep(this.steps[id], rec)
        // Another tab's operation: the service tells what it works on.
        if (!(id in this.opPackages) && !this.asked[id]) {
          this.asked[id] = true
          this.sync()
        }
      }
      if (!ended) return
      this.ended(rec.operationId)
      this.reloadLists()
    },
    ended (opId) {
      localStorage.setItem(FIRST_TIME_KEY, 'false')
      this.unblock(opId)
    },
    reloadLists () {
      this.loadInstalled()
      this.loadSdks()
      this.loadUpdates()
    },
    // The service accepted the operation: the page waits for its end, across reloads too.
    posted (opId, pkgs) {
      this.pending[opId] = pkgs.map(p => p.id)
      savePending(tabStorage(), this.pending)
      this.opPackages[opId] = pkgs.map(p => ({ id: p.id, version: String(p.version ?? ''), label: labelOf(p) }))
      saveOpPackages(tabStorage(), this.opPackages)
    },
    // Asks the service what this page missed (after a load or a reconnect): the kept records
    // of its operations. An operation it waited for that the service does not know is shown
    // as lost; after a reconnect the lists are asked for again as well.
    async sync ({ reloadLists = false } = {}) {
      const waiting = Object.keys(this.pending)
      let messages
      try {
        messages = await api.operations(this.clientId)
      } catch (e) {
        // Nothing is judged lost when the service could not be asked.
        notifyError(e, 'sync')
        if (reloadLists) this.reloadLists()
        return
      }
      for (const m of Array.isArray(messages) ? messages : []) {
        const id = m?.data?.operationId
        if (typeof id === 'string' && !(id in this.opPackages) && Array.isArray(m.packages) && isRunning(m.data)) {
          this.opPackages[id] = m.packages.map(p => ({ id: String(p?.id ?? ''), version: String(p?.version ?? ''), label: labelOf(p ?? {}) }))
        }
      }
      const { ended, lost } = reconcile(this.records, this.stamps, messages, waiting)
      for (const id of ended) this.ended(id)
      for (const id of lost) this.lose(id)
      this.synced = true
      if (reloadLists || lost.length || ended.some(id => waiting.includes(id))) this.reloadLists()
    },
    // Follows an operation this page did not post (another tab's): the page waits for its end
    // as for its own, and asks the service where it stands.
    follow (opId) {
      if (!(opId in this.pending)) {
        this.pending[opId] = (this.opPackages[opId] ?? []).map(p => p.id)
        savePending(tabStorage(), this.pending)
      }
      return this.sync()
    },
    lose (opId) {
      this.setRecord(lostRecord(this.records[opId], opId, Date.now()))
      this.unblock(opId)
    },
    // Cancels a running operation. When the service refuses, the page asks what became of
    // the operation: an end or a lost operation then shows as such instead of the refusal.
    async cancel (opId) {
      try {
        await api.cancel(opId)
        return true
      } catch (e) {
        await this.sync()
        const rec = this.records[opId]
        if (!rec || isRunning(rec)) notifyError(e, 'cancel')
        return false
      }
    },
    // Has screen readers say `text`, at their next pause (polite) or at once (assertive). The
    // other region is cleared, so that it does not repeat itself later.
    announce (text, assertive = false) {
      this.announced = assertive ? { polite: '', assertive: text } : { polite: text, assertive: '' }
    },
    setRecord (rec) {
      this.records[rec.operationId] = rec
    },
    removeRecord (id) {
      delete this.records[id]
    },
    // Gives the operations that blocked these packages before, for `restoreBlocks`.
    block (pkgs, opId) {
      const before = {}
      for (const p of pkgs) {
        if (p.id in this.blocked) before[p.id] = this.blocked[p.id]
        this.blocked[p.id] = opId
      }
      return before
    },
    // After a refused post: the packages are blocked by what blocked them before.
    restoreBlocks (opId, before) {
      this.unblock(opId)
      for (const [id, op] of Object.entries(before)) this.blocked[id] = op
    },
    unblock (opId) {
      for (const [id, op] of Object.entries(this.blocked)) if (op === opId) delete this.blocked[id]
      if (opId in this.pending) {
        delete this.pending[opId]
        savePending(tabStorage(), this.pending)
      }
      if (opId in this.opPackages) {
        delete this.opPackages[opId]
        saveOpPackages(tabStorage(), this.opPackages)
      }
      delete this.steps[opId]
    },
    async loadInstalled () {
      await this.loadInto('installed', 'installedLoaded', api.locate, 'installed')
    },
    async loadSdks () {
      await this.loadInto('sdks', 'sdksLoaded', api.locateZeSdk, 'sdks')
    },
    // A failed load keeps the previous list.
    async loadInto (key, loadedKey, fetch, what) {
      try {
        this[key] = (await fetch()) || []
      } catch (e) {
        notifyError(e, what)
      } finally {
        this[loadedKey] = true
      }
    },
    async loadUpdates () {
      try {
        const list = (await api.updates()) || []
        const prev = this.updateSelection
        const sel = {}
        for (const u of shownUpdates(list)) {
          const k = updateKey(u)
          sel[k] = Object.prototype.hasOwnProperty.call(prev, k) ? prev[k] : true
        }
        this.updates = list
        this.updateSelection = sel
        this.updatesFetched = true
      } catch (e) {
        notifyError(e, 'updates')
      }
    },
    async checkAuth () {
      try {
        const st = await api.authStatus()
        this.signedIn = !!st?.authenticated
        this.user = st?.user_info || null
      } catch {
        this.signedIn = false
        this.user = null
      }
    },
    async logout () {
      try {
        await api.logout()
      } catch (e) {
        notifyError(e, 'logout')
      }
      this.signedIn = false
      this.user = null
    }
  }
})
