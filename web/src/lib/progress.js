// Operation records: the last record per operation id, frozen once an end record arrived.

export function isEnded (rec) {
  return !!rec && Number(rec.timeEnded) > 0
}

// The kind of operation a record tells of, by its label: 'install', 'uninstall' or 'update'.
export function kindOfRecord (rec) {
  const l = String(rec?.label ?? '')
  if (/uninstall/i.test(l)) return 'uninstall'
  if (/updat/i.test(l)) return 'update'
  return 'install'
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
    error: text,
    // The page's own words, already a sentence for the user.
    pageMade: true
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

// --- where an operation stands ------------------------------------------------------------

// Labels with which the service starts each package of an install (one install call per
// package): the first starts package 1, each later one the next.
const PACKAGE_STARTS = new Set(['Building dependencies...', 'Dependencies check skipped'])

export function newStep () {
  return { n: 1, started: false, done: 0, retry: null, downloaded: null, retryAt: null }
}

// A download trying again, and the lines of the download around it that leave that note
// standing: it stays until bytes come again or the operation moves on.
const RETRY_NOTE = /; trying again \(\d+ of \d+\)$/
// A download's progress line, its name (its archive) before it when the service sends one:
// "gcc-12.1.zip: 45%: Downloaded 1.22 MB out of 2.70 MB...", the last ". Done!".
const PROGRESS_LINE = /^(?:(.+?): )?(\d{1,3})%: Downloaded (.+?) out of (.+?)\.(?:\.\.?| Done!)?$/
const DOWNLOADED = /^(?:.+?: )?\d{1,3}%: Downloaded (.+?) out of /
const BETWEEN_ATTEMPTS = /^(Error during download: |Download retry, attempt |Downloading |downloading )/

const UNITS = { bytes: 1, b: 1, kb: 1024, mb: 1024 ** 2, gb: 1024 ** 3 }

// A count as the download lines write it ("1000 Bytes", "1.00 KB") in bytes; null when unread.
function bytesOf (text) {
  const m = /^([\d.]+)\s*([a-z]+)$/i.exec(String(text ?? '').trim())
  const unit = m ? UNITS[m[2].toLowerCase()] : undefined
  return unit ? Number(m[1]) * unit : null
}

// The note stays until the download gets past where it stalled: an attempt that starts over
// counts up from nothing to the same bytes before anything new comes.
function followRetry (step, text) {
  if (RETRY_NOTE.test(text)) {
    step.retry = text
    step.retryAt = step.downloaded
    return
  }
  const m = DOWNLOADED.exec(text)
  if (m) {
    step.downloaded = m[1]
    if (!step.retry) return
    const now = bytesOf(m[1])
    const at = bytesOf(step.retryAt)
    const moved = now !== null && at !== null ? now > at : m[1] !== step.retryAt
    if (moved) step.retry = null
  } else if (!BETWEEN_ATTEMPTS.test(text)) {
    step.retry = null
  }
}

// Moves `step` on by one record of its operation (records in the order they came).
export function advanceStep (step, rec) {
  const text = String(rec?.subLabel ?? '').replace(/\r/g, '').trim()
  followRetry(step, text)
  if (PACKAGE_STARTS.has(text)) {
    if (step.started) step.n++
    step.started = true
  } else if (/^Uninstalled \S/.test(text)) {
    step.done++
    step.n = step.done + 1
  }
  return step
}

function basename (token) {
  const clean = token.replace(/[?#].*$/, '').replace(/[/\\]+$/, '')
  const parts = clean.split(/[/\\]/).filter(Boolean)
  // A version folder says less than the folder of its package.
  for (let i = parts.length - 1; i >= 0; i--) {
    if (!/^v?\d+([._-]\d+)*([._-][0-9A-Za-z]+)*$/.test(parts[i]) || i === 0) return parts[i]
  }
  return clean
}

// The package a path or address belongs to: the posted package whose id names one of its
// folders or starts its file name (the longest such id).
function packageOfPath (token, pkgs) {
  const parts = token.replace(/[?#].*$/, '').split(/[/\\]/).filter(Boolean)
  let best = null
  for (const p of pkgs || []) {
    const id = String(p?.id ?? '')
    if (!id || (best && best.id.length >= id.length)) continue
    if (parts.some(s => s === id || (s.startsWith(id) && /^[-_.@]/.test(s.slice(id.length))))) best = p
  }
  return best
}

// A path or address shortened to its package's name (else to its own last name).
function shortName (token, pkgs) {
  const p = packageOfPath(token, pkgs)
  return p ? (p.label || p.id) : basename(token)
}

// An address, or a path that starts a word ("gdb/2.0.0" is a reference, not a path).
const PATH = /(?<=^|[\s('"=])(?:[a-z][a-z0-9+.-]*:\/\/\S+|(?:~|\.{1,2})?\/[^\s'"]+)/gi

// { detail, percent } of a sub-label: the engine's line with its paths and addresses
// shortened to package names, and the package's own percentage when the line carries one.
export function readSubLabel (text, pkgs) {
  let line = String(text ?? '').replace(/\r/g, '').trim()
  let percent = null
  let m = PROGRESS_LINE.exec(line)
  if (m) {
    percent = Math.min(100, Number(m[2]))
    const what = `Downloaded ${m[3]} of ${m[4]}`
    return { detail: m[1] ? `${shortName(m[1], pkgs)}: ${what}` : what, percent }
  }
  m = /^Downloading (.+?) from (\S+) \.\.\.$/.exec(line)
  if (m) return { detail: `Downloading ${shortName(m[2], pkgs)} (${m[1]})`, percent: 0 }
  m = /^Downloading file from (\S+) \(unknown size\)\.\.\.$/.exec(line)
  if (m) return { detail: `Downloading ${shortName(m[1], pkgs)}`, percent: null }
  m = /^(?:Unpacking|doUnpackTar tar) (\S+) to (?:destDir )?(\S+)/.exec(line)
  if (m) return { detail: `Unpacking ${shortName(m[1], pkgs)}`, percent: null }
  line = line.replace(PATH, t => {
    // Punctuation after a path is the sentence's, not the path's.
    const tail = /[;,.:)\]]+$/.exec(t)?.[0] ?? ''
    return shortName(t.slice(0, t.length - tail.length), pkgs) + tail
  })
  // "X to X" once both ends are the same name.
  line = line.replace(/(\S+) to \1(?=\s|$)/g, '$1')
  return { detail: line, percent }
}

// What a progress display shows of `rec`: its headline, "package n of m" with that package's
// name when the page knows the operation's packages, the whole operation's share done (0 to
// 1), the current package's own share when the service sent one (else null), and the detail.
export function progressView (rec, pkgs, step) {
  const list = Array.isArray(pkgs) ? pkgs : []
  const m = list.length
  const p = Math.max(0, Math.min(100, Number(rec?.progress) || 0)) / 100
  // While a download tries again, its note says so rather than the same byte count.
  const { detail, percent } = readSubLabel(step?.retry ?? rec?.subLabel, list)
  const ended = isEnded(rec)
  const kind = kindOfRecord(rec)
  let n = Math.max(1, Math.min(m, step?.n ?? 1))
  let overall = p
  if (!ended && m > 0) {
    if (kind === 'install') overall = ((n - 1) + p) / m
    else if (kind === 'uninstall') overall = (n - 1) / m
    else n = Math.max(1, Math.min(m, 1 + Math.floor(p * m)))
  }
  const cur = m > 0 ? list[n - 1] : null
  return {
    label: String(rec?.label ?? ''),
    step: !ended && m > 0 ? { n, m, name: cur.label || cur.id } : null,
    overall: ended ? 1 : overall,
    packagePercent: ended || percent === null ? null : percent / 100,
    detail: ended ? String(rec?.subLabel ?? '') : detail
  }
}
