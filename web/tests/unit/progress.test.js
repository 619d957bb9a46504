import { expect, test } from 'vitest'
import { applyRecord, menuOrder, anyBelow100, cancelledRecord, checkingRecord, formatTime, lostRecord, reconcile } from '../../src/lib/progress.js'

const rec = (id, progress, timeEnded = 0, more = {}) => ({ operationId: id, progress, timeEnded, timeStarted: 1, label: 'x', ...more })

test('records after the end record are ignored, a repeated end still counts as an end', () => {
  const records = {}
  expect(applyRecord(records, rec('op', 0))).toEqual({ stored: true, ended: false })
  expect(applyRecord(records, rec('op', 50))).toEqual({ stored: true, ended: false })
  expect(applyRecord(records, rec('op', 100, 99, { status: 'success' }))).toEqual({ stored: true, ended: true })
  // A late progress record cannot undo the end.
  expect(applyRecord(records, rec('op', 60))).toEqual({ stored: false, ended: false })
  expect(records.op.status).toBe('success')
  expect(applyRecord(records, rec('op', 100, 120, { status: 'error' }))).toEqual({ stored: false, ended: true })
  expect(records.op.timeEnded).toBe(99)
  // Other operations are untouched.
  expect(applyRecord(records, rec('other', 10)).stored).toBe(true)
  expect(applyRecord(records, null)).toEqual({ stored: false, ended: false })
})

test('menu order and the busy ring', () => {
  const records = { a: rec('a', 100, 5, { timeStarted: 1 }), b: rec('b', 40, 0, { timeStarted: 3 }), c: rec('c', 100, 9, { timeStarted: 2 }) }
  expect(menuOrder(records).map(r => r.operationId)).toEqual(['b', 'c', 'a'])
  expect(anyBelow100(records)).toBe(true)
  delete records.b
  expect(anyBelow100(records)).toBe(false)
})

test('a cancelled running check ends the local record as an error', () => {
  const r = cancelledRecord(checkingRecord('op', 10), 'uninstall', 20)
  expect(r).toMatchObject({
    operationId: 'op', status: 'error', label: 'Cancelled', progress: 100, timeStarted: 10, timeEnded: 20,
    subLabel: 'The uninstall was cancelled by the user due to running processes',
    error: 'The uninstall was cancelled by the user due to running processes'
  })
})

test('start times read year-month-day hours:minutes:seconds', () => {
  expect(formatTime(new Date(2026, 0, 2, 3, 4, 5).getTime())).toBe('2026-01-02 03:04:05')
})

const msg = (rec, timestamp) => ({ type: 'install_progress', data: rec, timestamp })

test('what the service kept fills in what the page missed, without stepping back', () => {
  const records = { run: rec('run', 70), gone: rec('gone', 30), done: rec('done', 100, 5, { status: 'success' }), local: checkingRecord('local', 1) }
  const stamps = { run: 200 }
  const { ended, lost } = reconcile(records, stamps, [
    msg(rec('run', 40), 150), // older than what the websocket brought: kept as it is
    msg(rec('ended', 100, 9, { status: 'error' }), 160), // ended while the page was away
    msg(rec('done', 100, 7, { status: 'error' }), 170), // an end already seen stays
    msg(rec('fresh', 10), 180), // unknown to the page until now (a reload)
    msg(rec('local', 0, 0, { label: 'Installing' }), 190), // the service's record beats the page's own
    { type: 'install_progress', data: null }, null
  ], ['run', 'gone', 'ended', 'later'])
  expect(records.run.progress).toBe(70)
  expect(stamps.run).toBe(200)
  expect(records.ended.status).toBe('error')
  expect(records.done.timeEnded).toBe(5)
  expect(records.fresh.progress).toBe(10)
  expect(records.local.label).toBe('Installing')
  expect(ended).toEqual(['ended'])
  // Waited for and unknown to the service: lost. One ended meanwhile is not.
  expect(lost).toEqual(['gone', 'later'])
  expect(reconcile(records, stamps, [msg(rec('run', 80), 210)], []).lost).toEqual([])
  expect(records.run.progress).toBe(80)
})

test('a lost operation ends with words for the user, and the service may still correct it', () => {
  const records = { op: rec('op', 30, 0, { timeStarted: 11 }) }
  records.op = lostRecord(records.op, 'op', 50)
  expect(records.op).toMatchObject({ status: 'error', label: 'Lost track of this operation', progress: 100, timeStarted: 11, timeEnded: 50, error: '' })
  expect(records.op.subLabel).toMatch(/finished while this page was closed or disconnected/)
  expect(lostRecord(undefined, 'x', 50).timeStarted).toBe(50)
  // Anything the service says about it later wins, and its end counts as new.
  const { ended } = reconcile(records, {}, [msg(rec('op', 100, 60, { status: 'success' }), 1)], ['op'])
  expect(ended).toEqual(['op'])
  expect(records.op.status).toBe('success')
})
