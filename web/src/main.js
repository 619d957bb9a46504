import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { Quasar, Dialog, Notify, LocalStorage } from 'quasar'
import { createI18n } from 'vue-i18n'
import '@quasar/extras/roboto-font/roboto-font.css'
import '@quasar/extras/material-icons/material-icons.css'
import 'quasar/src/css/index.sass'
import messages from './i18n/en-US.js'
import App from './App.vue'
import { makeRouter } from './router/index.js'
import { useAppStore } from './stores/app.js'
import { connectSocket } from './lib/socket.js'
import { claimTab, tabStorage } from './lib/session.js'

// Pages that follow the wizard's operation: a tab that had to leave its copied ids behind
// has no operation there to follow.
const RUNNING_PATH = /^\/wizard\/(distraction|summary|cancel)\/?$/

async function start () {
  // The ids must be this tab's own before anything reads them.
  if (await claimTab(tabStorage()) && RUNNING_PATH.test(location.pathname)) history.replaceState(null, '', '/')
  const app = createApp(App)
  const pinia = createPinia()
  const router = makeRouter()
  app.use(Quasar, { plugins: { Dialog, Notify, LocalStorage } })
  app.use(pinia)
  app.use(createI18n({ legacy: false, locale: 'en-US', fallbackLocale: 'en-US', messages: { 'en-US': messages } }))
  app.use(router)

  router.isReady().then(() => {
    const store = useAppStore()
    const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:'
    connectSocket({
      url: `${scheme}//${location.host}/ws/${encodeURIComponent(store.clientId)}`,
      onMessage: msg => store.handleMessage(msg),
      // After a reload or a reconnect: what the page missed while it had no connection.
      onReady: n => store.sync({ reloadLists: n > 0 }),
      onLost: () => { store.serviceLost = true },
      onRestored: () => { store.serviceLost = false }
    })
  })
  app.mount('#q-app')
}

start()
