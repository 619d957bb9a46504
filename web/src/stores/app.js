// Page state shared by every page: operations, installed state, sign-in.
import { defineStore } from 'pinia'
import { Notify } from 'quasar'
import { api, errorText } from '../api.js'
import { applyRecord } from '../lib/progress.js'
import { shownUpdates, updateKey } from '../lib/packages.js'

export const FIRST_TIME_KEY = 'firstTimeInstall'

export function isFirstTime () {
  return localStorage.getItem(FIRST_TIME_KEY) !== 'false'
}

export function notifyError (err, fallback) {
  Notify.create({ type: 'negative', message: errorText(err, fallback) })
}

export const useAppStore = defineStore('app', {
  state: () => ({
    clientId: crypto.randomUUID(),
    records: {},
    blocked: {},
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
    remotesTick: 0
  }),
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
          this.progress(msg.data)
          break
        case 'auth_success':
          this.signedIn = true
          this.user = msg.data || null
          break
        case 'auth_error': {
          const text = typeof msg.data === 'string' ? msg.data : (msg.data?.error ?? '')
          Notify.create({ type: 'negative', message: 'Authentication Error: ' + text })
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
    progress (rec) {
      const { ended } = applyRecord(this.records, rec)
      if (!ended) return
      localStorage.setItem(FIRST_TIME_KEY, 'false')
      this.loadInstalled()
      this.loadSdks()
      this.loadUpdates()
      this.unblock(rec.operationId)
    },
    setRecord (rec) {
      this.records[rec.operationId] = rec
    },
    removeRecord (id) {
      delete this.records[id]
    },
    block (pkgs, opId) {
      for (const p of pkgs) this.blocked[p.id] = opId
    },
    unblock (opId) {
      for (const [id, op] of Object.entries(this.blocked)) if (op === opId) delete this.blocked[id]
    },
    async loadInstalled () {
      await this.loadInto('installed', 'installedLoaded', api.locate)
    },
    async loadSdks () {
      await this.loadInto('sdks', 'sdksLoaded', api.locateZeSdk)
    },
    // A failed load keeps the previous list.
    async loadInto (key, loadedKey, fetch) {
      try {
        this[key] = (await fetch()) || []
      } catch (e) {
        notifyError(e)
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
        notifyError(e)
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
        notifyError(e)
      }
      this.signedIn = false
      this.user = null
    }
  }
})
