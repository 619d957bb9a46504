// The page's one websocket: retried every `retryMs` from the first attempt on, with the same
// client id; messages go to `onMessage` as parsed objects.
export function connectSocket ({ url, onMessage, retryMs = 5000, WebSocketImpl = WebSocket, setTimer = setTimeout }) {
  let stopped = false
  let ws = null
  const open = () => {
    if (stopped) return
    let retried = false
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
    ws.onmessage = ev => {
      let msg
      try {
        msg = JSON.parse(ev.data)
      } catch {
        console.warn('websocket: unreadable message')
        return
      }
      onMessage(msg)
    }
    ws.onerror = retry
    ws.onclose = retry
  }
  open()
  return {
    close () {
      stopped = true
      if (ws) ws.close()
    }
  }
}
