import { expect, test } from 'vitest'
import { connectSocket } from '../../src/lib/socket.js'

// A websocket that the test drives; the service side echoes what the page sends on `echo()`.
function fakeSockets () {
  const made = []
  class Fake {
    constructor (url) {
      this.url = url
      this.sent = []
      made.push(this)
    }
    send (t) { this.sent.push(t) }
    close () { this.onclose?.() }
    open () { this.onopen?.() }
    deliver (data) { this.onmessage?.({ data }) }
    echo () { for (const t of this.sent.splice(0)) this.deliver(t) }
  }
  return { made, Fake }
}

test('each connection is ready once its greeting comes back; a reconnect says so', () => {
  const { made, Fake } = fakeSockets()
  const timers = []
  const ready = []
  const messages = []
  connectSocket({ url: 'ws://h/ws/id', WebSocketImpl: Fake, setTimer: f => timers.push(f), onReady: n => ready.push(n), onMessage: m => messages.push(m) })
  const first = made[0]
  first.open()
  // A record that comes before the echo is handled as usual; readiness waits for the echo.
  first.deliver(JSON.stringify({ type: 'install_progress', data: { operationId: 'a' } }))
  expect(ready).toEqual([])
  first.deliver(JSON.stringify({ type: 'hello', id: 'someone else' }))
  expect(ready).toEqual([])
  first.echo()
  expect(ready).toEqual([0])
  expect(messages.map(m => m.type)).toEqual(['install_progress', 'hello'])

  first.close()
  expect(timers.length).toBe(1)
  timers.shift()()
  const second = made[1]
  expect(second.url).toBe('ws://h/ws/id') // the same client id
  second.open()
  const greeting = second.sent[0]
  second.echo()
  second.deliver(greeting) // the echo counts once; a repeat is an ordinary message
  expect(ready).toEqual([0, 1])
  expect(messages.length).toBe(3)
})

test('a connection down for a while is reported lost, once, and restored when one is ready again', () => {
  const { made, Fake } = fakeSockets()
  const retries = []
  const watches = new Map()
  let seq = 0
  const events = []
  connectSocket({
    url: 'ws://h/ws/id',
    WebSocketImpl: Fake,
    onMessage: () => {},
    onLost: () => events.push('lost'),
    onRestored: () => events.push('restored'),
    setTimer: f => retries.push(f),
    setWatch: (f, ms) => { watches.set(++seq, { f, ms }); return seq },
    clearWatch: id => watches.delete(id)
  })
  const fire = () => { const [[id, w]] = watches; watches.delete(id); w.f() }
  // Ready in time: nothing to report.
  expect([...watches.values()].map(w => w.ms)).toEqual([3000])
  made[0].open()
  made[0].echo()
  expect(watches.size).toBe(0)
  // Dropped, and the retries fail: reported once, however many retries follow.
  made[0].close()
  expect(watches.size).toBe(1)
  fire()
  for (let i = 1; i <= 3; i++) {
    retries.shift()()
    made[i].close()
  }
  expect(watches.size).toBe(0)
  expect(events).toEqual(['lost'])
  // A socket that opens is not enough: the service must have registered it (the echo).
  retries.shift()()
  made[4].open()
  expect(events).toEqual(['lost'])
  made[4].echo()
  expect(events).toEqual(['lost', 'restored'])
  // A short drop that heals before the watch fires says nothing.
  made[4].close()
  retries.shift()()
  made[5].open()
  made[5].echo()
  expect(watches.size).toBe(0)
  expect(events).toEqual(['lost', 'restored'])
})
