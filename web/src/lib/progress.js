// Operation records: the last record per operation id, frozen once an end record arrived.

// Stores `rec` in `records` (an object keyed by operation id) unless that operation already
// ended. Returns whether it was stored and whether it is an end record; an end record that
// comes again still counts as an end, so the caller's reloads run for it.
export function applyRecord (records, rec) {
  if (!rec || typeof rec.operationId !== 'string') return { stored: false, ended: false }
  const prev = records[rec.operationId]
  const stored = !(prev && Number(prev.timeEnded) > 0)
  if (stored) records[rec.operationId] = rec
  return { stored, ended: Number(rec.timeEnded) > 0 }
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
