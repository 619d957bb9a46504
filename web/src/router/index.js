import { createRouter, createWebHistory } from 'vue-router'
import routes from './routes.js'

export function makeRouter () {
  return createRouter({
    history: createWebHistory('/'),
    routes,
    scrollBehavior: () => ({ left: 0, top: 0 })
  })
}
