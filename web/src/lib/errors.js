// What the page says when something fails: one sentence a user understands, and the
// service's own text beside it as the detail (one line per error it gathered).
import { kindOfRecord } from './progress.js'

// The service's text of a failed request: the envelope's error, else nothing (a request
// that got no answer has no text of the service).
export function serviceText (err) {
  const env = err?.response?.data
  if (env && typeof env === 'object' && typeof env.error === 'string' && env.error) return env.error
  if (err?.serviceText) return String(err.serviceText)
  return ''
}

// The operation already installing a package of a refused post (the service names it with
// its refusal), else null.
export function runningElsewhere (err) {
  const data = err?.response?.data?.data ?? err?.data
  const id = data && typeof data === 'object' ? data.operationId : null
  return typeof id === 'string' && id ? id : null
}

// Whether the request never reached the service (it is not running, or the connection broke).
export function unreachable (err) {
  if (!err || err.serviceText) return false
  if (err.response) return false
  return err.code === 'ERR_NETWORK' || err.code === 'ECONNABORTED' || !!err.request
}

export const UNREACHABLE = 'The installer service cannot be reached; check that it is still running, then try again.'

// { message, detail } of a failed request made for `sentence` (what failed, said as a
// sentence). A request that never reached the service says so instead.
export function describe (err, sentence) {
  if (unreachable(err)) return { message: UNREACHABLE, detail: '' }
  return { message: sentence, detail: serviceText(err) || String(err?.message ?? '') }
}

// A service text with each file path cut to its last name: the service's folders tell a
// user nothing, and what failed is still named.
export function withoutPaths (text) {
  return String(text ?? '').replace(/(?<=^|[\s('"=])(?:~|\.{1,2})?\/[^\s'"]*/g, p => {
    const tail = /[;,:)\]]+$/.exec(p)?.[0] ?? ''
    const name = p.slice(0, p.length - tail.length).split('/').filter(Boolean).pop() ?? ''
    return name + tail
  })
}

// The lines of a service text: errors it gathered stay apart.
export function detailLines (text) {
  return String(text ?? '').split(/\r?\n/).map(l => l.trim()).filter(Boolean)
}

// The sentence for an ended operation's error, by its kind and whether it was cancelled.
const KINDS = {
  install: { failed: 'Some packages could not be installed.', cancelled: 'The installation was cancelled.' },
  uninstall: { failed: 'Some packages could not be uninstalled.', cancelled: 'The uninstall was cancelled.' },
  update: { failed: 'Some packages could not be updated.', cancelled: 'The update was cancelled.' }
}

// { message, detail } of an ended operation's record, or null when it ended without error.
// A text the page wrote itself (a cancel before the start) is its own sentence.
export function describeRecord (rec) {
  const text = String(rec?.error ?? '')
  if (!text) return null
  if (rec.pageMade) return { message: text, detail: '' }
  const k = KINDS[kindOfRecord(rec)]
  const cancelled = /(^|\W)cancell?ed(\W|$)/i.test(text)
  return { message: cancelled ? k.cancelled : k.failed, detail: text }
}
