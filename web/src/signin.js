// Sign-in from any page: the device-code page opens in a new window; the result comes later
// over the websocket.
import { api } from './api.js'
import { describe } from './lib/errors.js'
import { openUrl } from './lib/safety.js'
import { notifyFailure } from './stores/app.js'
import messages from './i18n/en-US.js'

export async function signIn () {
  let dc
  try {
    dc = await api.authorizeUrl()
  } catch (e) {
    const d = describe(e, messages.header.authError + messages.errors.signInStart)
    notifyFailure(d.message, d.detail)
    return
  }
  // An address the page will not open (not http or https) is the service's fault, not the user's.
  if (!openUrl(dc?.verification_uri)) notifyFailure(messages.header.authError + messages.header.authUrlFailed + '.')
}
