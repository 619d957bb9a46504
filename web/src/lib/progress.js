// Operation records: the last record per operation id, frozen once an end record arrived.

export function isEnded (rec) {
  return !!rec && Number(rec.timeEnded) > 0
}

// Stores `rec` in `records` (an object keyed by operation id) unless that operation already
// ended. Returns whether it was stored and whether it is an end record; an end record that
// comes again still counts as an end, so the caller's reloads run for it.
// With `stamps` (operation id -> time the service sent the stored record), a running record
// older than the stored one is not stored: the service's kept record may be older than one
// the websocket brought meanwhile. A record the page made when it lost track of an operation
// gives way to anything the service says about it.
export function applyRecord (records, rec, stamp, stamps) {
  if (!rec || typeof rec.operationId !== 'string') return { stored: false, ended: false }
  const id = rec.operationId
  const prev = records[id]
  const ended = isEnded(rec)
  let stored = !(isEnded(prev) && !prev.lost)
  if (stored && stamps && prev && !ended && Number(stamps[id]) > Number(stamp)) stored = false
  if (stored) {
    records[id] = rec
    if (stamps) {
      if (stamp === undefined) delete stamps[id]
      else stamps[id] = stamp
    }
  }
  return { stored, ended }
}

// Applies the messages the service kept for this page (GET /api/operations) to the records.
// Gives the operations whose end the page learns of only now, and those of `waiting` (the
// operations it waited for when it asked) that the service knows nothing of.
export function reconcile (records, stamps, messages, waiting) {
  const known = new Set()
  const ended = []
  for (const m of Array.isArray(messages) ? messages : []) {
    const rec = m?.data
    if (!rec || typeof rec.operationId !== 'string') continue
    known.add(rec.operationId)
    const before = records[rec.operationId]
    const wasEnded = isEnded(before) && !before.lost
    const r = applyRecord(records, rec, m.timestamp, stamps)
    if (r.stored && r.ended && !wasEnded) ended.push(rec.operationId)
  }
  const lost = waiting.filter(id => !known.has(id) && !isEnded(records[id]))
  return { ended, lost }
}

export function isRunning (rec) {
  return Number(rec.timeEnded) === 0
}

// Menu order: newest start first.
export function menuOrder (records) {
  return Object.values(records).sort((a, b) => Number(b.timeStarted) - Number(a.timeStarted))
}

export function anyBelow100 (records) {
  return Object.values(records).some(r => Number(r.progress) < 100)
}

function two (n) {
  return String(n).padStart(2, '0')
}

// year-month-day hours:minutes:seconds in local time.
export function formatTime (ms) {
  const d = new Date(Number(ms))
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}

export function checkingRecord (operationId, now) {
  return {
    operationId,
    status: 'inProgress',
    label: 'Checking for running processes...',
    subLabel: '',
    progress: 0,
    result: null,
    error: '',
    timeStarted: now,
    timeEnded: 0
  }
}

export function cancelledRecord (prev, kind, now) {
  const text = `The ${kind} was cancelled by the user due to running processes`
  return {
    ...prev,
    status: 'error',
    label: 'Cancelled',
    progress: 100,
    timeEnded: now,
    subLabel: text,
    error: text
  }
}

// The page's own end of an operation that the service no longer knows.
export function lostRecord (prev, operationId, now) {
  return {
    operationId,
    status: 'error',
    label: 'Lost track of this operation',
    subLabel: 'The installer no longer knows about this operation. It may have finished while ' +
      'this page was closed or disconnected, or the installer was restarted. Look at the ' +
      'installed packages to see what changed.',
    progress: 100,
    result: null,
    error: '',
    timeStarted: Number(prev?.timeStarted) || now,
    timeEnded: now,
    lost: true
  }
}
