import { expect, test, vi } from 'vitest'
import { safeHttpUrl, dispositionName } from '../../src/lib/urls.js'
import { connectSocket } from '../../src/lib/socket.js'

test.each([
  ['https://portal.example/device?code=1', 'https://portal.example/device?code=1'],
  ['http://example.test/', 'http://example.test/'],
  ['javascript:alert(1)', null],
  ['JavaScript:alert(1)', null],
  ['data:text/html,<b>x</b>', null],
  ['file:///etc/passwd', null],
  ['//example.test/x', null],
  ['', null],
  [undefined, null]
])('only http and https URLs are opened: %s', (url, want) => expect(safeHttpUrl(url)).toBe(want))

test.each([
  ['attachment; filename=kelt_logs_2.zip', 'kelt_logs_2.zip'],
  ['attachment; filename="recipe.toml"', 'recipe.toml'],
  ["attachment; filename*=UTF-8''my%20recipe.toml", 'my recipe.toml'],
  ['attachment; filename=../../.bashrc', '.bashrc'],
  ['attachment; filename=..', 'fallback.zip'],
  ['attachment', 'fallback.zip'],
  [undefined, 'fallback.zip']
])('download name of %s', (header, want) => expect(dispositionName(header, 'fallback.zip')).toBe(want))

test('the websocket is retried every 5000 ms, also when it never opened', () => {
  vi.useFakeTimers()
  const made = []
  class FakeSocket {
    constructor (url) {
      this.url = url
      made.push(this)
    }

    close () {}
  }
  const got = []
  connectSocket({ url: 'ws://h/ws/id', onMessage: m => got.push(m), WebSocketImpl: FakeSocket })
  expect(made).toHaveLength(1)
  // A failed first attempt fires both error and close: one retry only.
  made[0].onerror()
  made[0].onclose()
  vi.advanceTimersByTime(4999)
  expect(made).toHaveLength(1)
  vi.advanceTimersByTime(1)
  expect(made).toHaveLength(2)
  expect(made[1].url).toBe('ws://h/ws/id')
  // An opened connection that drops is retried the same way.
  made[1].onmessage({ data: '{"type":"x"}' })
  made[1].onmessage({ data: 'not json' })
  made[1].onclose()
  vi.advanceTimersByTime(5000)
  expect(made).toHaveLength(3)
  expect(got).toEqual([{ type: 'x' }])
  vi.useRealTimers()
})
