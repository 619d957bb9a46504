// The page's one websocket: retried every `retryMs` from the first attempt on, with the same
// client id; messages go to `onMessage` as parsed objects.
//
// `onReady(n)` runs once per connection (n = 0 for the first, then 1, 2, ... after each
// reconnect) when the service has surely registered it: the service echoes what a page
// sends, and it reads only registered connections, so the echo of a greeting proves that
// every record sent from then on reaches this page. What was sent before is the page's to ask.
export function connectSocket ({ url, onMessage, onReady = () => {}, retryMs = 5000, WebSocketImpl = WebSocket, setTimer = setTimeout }) {
  let stopped = false
  let ws = null
  let connections = 0
  const open = () => {
    if (stopped) return
    let retried = false
    let greeting = null
    const retry = () => {
      if (retried || stopped) return
      retried = true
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
  open()
  return {
    close () {
      stopped = true
      if (ws) ws.close()
    }
  }
}
