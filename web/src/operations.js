// Starting install, uninstall and update operations: terms, running-process check, post.
import { Dialog } from 'quasar'
import { api, requestPkgs } from './api.js'
import { describe, runningElsewhere, serviceText, UNREACHABLE } from './lib/errors.js'
import messages from './i18n/en-US.js'
import { checkingRecord, cancelledRecord } from './lib/progress.js'
import { notifyError, notifyFailure } from './stores/app.js'
import RunningDialog from './components/RunningDialog.vue'
import TermsDialog from './components/TermsDialog.vue'

function dialog (component, componentProps) {
  return new Promise(resolve => {
    Dialog.create({ component, componentProps })
      .onOk(v => resolve(v))
      .onCancel(() => resolve(null))
  })
}

// Whether the terms are accepted, asking for them when they are not yet.
export async function askTerms (app) {
  if (app.termsAccepted) return true
  const ok = await dialog(TermsDialog, {})
  if (ok) app.termsAccepted = true
  return !!ok
}

function patch (app, opId, fields) {
  const rec = app.records[opId]
  if (rec && !(Number(rec.timeEnded) > 0)) app.setRecord({ ...rec, ...fields })
}

// Asks for running processes until none run; false when the user cancelled.
export async function runningCheck (app, kind, opId, pkgs) {
  app.setRecord(checkingRecord(opId, Date.now()))
  const body = requestPkgs(pkgs)
  for (;;) {
    let list = []
    let error = null
    try {
      const env = await api.running(body)
      if (env && typeof env === 'object' && env.error) error = { message: messages.errors.running, detail: String(env.error) }
      list = (env && Array.isArray(env.data)) ? env.data : []
    } catch (e) {
      error = describe(e, messages.errors.running)
    }
    if (!error && list.length === 0) return true
    patch(app, opId, { label: 'Waiting for user action' })
    const action = await dialog(RunningDialog, { kind, packages: list, error: error?.message ?? '', detail: error?.detail ?? '' })
    if (action === 'stop') {
      patch(app, opId, { label: 'Stopping processes...' })
      try {
        await api.stopRunning(list)
      } catch (e) {
        notifyError(e, 'stop')
      }
      patch(app, opId, { label: 'Checking for running processes...' })
    } else if (action === 'retry') {
      patch(app, opId, { label: 'Checking for running processes...' })
    } else {
      app.setRecord(cancelledRecord(app.records[opId], kind, Date.now()))
      app.unblock(opId)
      return false
    }
  }
}

// Says why the service refused to start an operation. When a package of it is being installed
// by a running operation, the note says so and, given `follow`, offers to follow that one.
export function notifyStartRefused (err, follow = null) {
  const running = runningElsewhere(err)
  if (!running) return notifyError(err, 'start')
  const d = describe(err, messages.errors.startRunning)
  const actions = [
    ...(follow ? [{ label: messages.errors.follow, color: 'white', 'data-test': 'follow-running', handler: () => follow(running) }] : []),
    { label: messages.errors.dismiss, color: 'white' }
  ]
  notifyFailure(d.message, d.detail, actions)
}

// Runs the page's side of an operation; gives its operation id, or null when abandoned.
export async function startOperation (app, kind, pkgs, opId = crypto.randomUUID()) {
  if (!pkgs.length) return null
  if (kind !== 'uninstall' && !(await askTerms(app))) return null
  const before = app.block(pkgs, opId)
  if (kind !== 'install' && !(await runningCheck(app, kind, opId, pkgs))) return opId
  try {
    await api.operation(kind, app.clientId, opId, requestPkgs(pkgs))
  } catch (e) {
    notifyStartRefused(e)
    const rec = app.records[opId]
    if (rec && !(Number(rec.timeEnded) > 0)) {
      const text = serviceText(e) || UNREACHABLE
      app.setRecord({ ...rec, status: 'error', label: 'Error', error: text, subLabel: text, progress: 100, timeEnded: Date.now() })
    }
    app.restoreBlocks(opId, before)
    return null
  }
  app.posted(opId, pkgs)
  return opId
}
