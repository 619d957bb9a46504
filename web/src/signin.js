// Sign-in from any page: the device-code page opens in a new window; the result comes later
// over the websocket.
import { Notify } from 'quasar'
import { api, errorText } from './api.js'
import { openUrl } from './lib/safety.js'

export async function signIn () {
  try {
    const dc = await api.authorizeUrl()
    if (!openUrl(dc?.verification_uri)) throw new Error('Failed to get authorization URL')
  } catch (e) {
    Notify.create({ type: 'negative', message: 'Authentication Error: ' + errorText(e, 'Failed to get authorization URL') })
  }
}
