// The one action a package row of the advanced view offers, if any: sign in, or contact sales.
import { safeHttpUrl, openUrl } from './safety.js'
import { signIn } from '../signin.js'

export function rowAction (p, t) {
  if (p?.restrictedType !== 'advertised-restricted') return null
  if (p.restrictedAction === 'login') return { label: t('advanced.logIn'), disabled: false, run: signIn }
  if (p.restrictedAction === 'contact-sales') {
    return { label: t('advanced.contactSales'), disabled: !safeHttpUrl(p.contactUrl), run: () => openUrl(p.contactUrl) }
  }
  return null
}
