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
    onReady: n => store.sync({ reloadLists: n > 0 })
  })
})
app.mount('#q-app')
