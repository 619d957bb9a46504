import { expect, test } from 'vitest'
import { applyRecord, menuOrder, anyBelow100, cancelledRecord, checkingRecord, formatTime } from '../../src/lib/progress.js'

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
