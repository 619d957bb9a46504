// The page's one websocket: retried every `retryMs` from the first attempt on, with the same
// client id; messages go to `onMessage` as parsed objects.
//
// `onReady(n)` runs once per connection (n = 0 for the first, then 1, 2, ... after each
// reconnect) when the service has surely registered it: the service echoes what a page
// sends, and it reads only registered connections, so the echo of a greeting proves that
// every record sent from then on reaches this page. What was sent before is the page's to ask.
//
// `onLost()` runs when the page has had no ready connection for `lostMs` (from the start,
// or since one closed), and `onRestored()` when one is ready again after that.
export function connectSocket ({
  url, onMessage, onReady = () => {}, onLost = () => {}, onRestored = () => {}, retryMs = 5000, lostMs = 3000,
  WebSocketImpl = WebSocket, setTimer = setTimeout, setWatch = setTimeout, clearWatch = clearTimeout
}) {
  let stopped = false
  let ws = null
  let connections = 0
  let lost = false
  let watch = null
  const down = () => {
    if (lost || watch !== null || stopped) return
    watch = setWatch(() => {
      watch = null
      if (stopped) return
      lost = true
      onLost()
    }, lostMs)
  }
  const up = () => {
    if (watch !== null) clearWatch(watch)
    watch = null
    if (!lost) return
    lost = false
    onRestored()
  }
  const open = () => {
    if (stopped) return
    let retried = false
    let greeting = null
    const retry = () => {
      if (retried || stopped) return
      retried = true
      down()
      setTimer(open, retryMs)
    }
    try {
      ws = new WebSocketImpl(url)
    } catch {
      retry()
      return
    }
    const socket = ws
    socket.onopen = () => {
      greeting = JSON.stringify({ type: 'hello', id: crypto.randomUUID() })
      try {
        socket.send(greeting)
      } catch {} // a socket that cannot send closes, and that retries
    }
    socket.onmessage = ev => {
      if (greeting !== null && ev.data === greeting) {
        greeting = null
        up()
        onReady(connections++)
        return
      }
      let msg
      try {
        msg = JSON.parse(ev.data)
      } catch {
        console.warn('websocket: unreadable message')
        return
      }
      onMessage(msg)
    }
    socket.onerror = retry
    socket.onclose = retry
  }
  down()
  open()
  return {
    close () {
      stopped = true
      if (watch !== null) clearWatch(watch)
      if (ws) ws.close()
    }
  }
}
