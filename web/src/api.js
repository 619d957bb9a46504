// REST calls of the page; every JSON answer is the envelope { data, error, status }.
import axios from 'axios'

export const http = axios.create({ baseURL: '/', timeout: 0 })

// The answer's envelope; a failed one throws, with the service's text.
async function envelope (p) {
  const env = (await p).data
  if (env && typeof env === 'object' && 'status' in env && env.status === false) {
    const e = new Error(env.error || 'Request failed')
    e.serviceText = env.error || ''
    e.data = env.data
    throw e
  }
  return env
}

async function unwrap (p) {
  const env = await envelope(p)
  return env && typeof env === 'object' && 'data' in env ? env.data : env
}

const enc = encodeURIComponent

export const api = {
  list: () => unwrap(http.get('api/list')),
  listZeSdk: () => unwrap(http.get('api/listzesdk')),
  listRecipe: recipeFile => unwrap(http.get('api/listrecipe', { params: { recipeFile } })),
  updates: () => unwrap(http.get('api/update')),
  technologies: () => unwrap(http.get('api/technologies')),
  locate: () => unwrap(http.get('api/locate')),
  locateZeSdk: () => unwrap(http.get('api/locatezesdk')),
  distractions: () => unwrap(http.get('api/distractions')),
  authorizeUrl: () => unwrap(http.get('api/auth/sf/authorize-url')),
  authStatus: () => unwrap(http.get('api/auth/status')),
  logout: () => unwrap(http.post('api/auth/logout')),
  operation: (kind, clientId, opId, pkgs) =>
    unwrap(http.post(`api/${kind}/${enc(clientId)}/${enc(opId)}`, pkgs)),
  cancel: opId => unwrap(http.post(`api/cancel/${enc(opId)}`)),
  // The kept messages of the service's operations, each with the packages it was posted
  // with (what this page's websocket may have missed, and what other tabs started).
  operations: clientId => unwrap(http.get(`api/operations/${enc(clientId)}`)),
  launch: (launchId, packageId = '') => unwrap(http.post('api/launch', { launchId, packageId })),
  // The whole envelope: the running route answers 200 with the service's error inside.
  running: pkgs => http.post('api/running', pkgs).then(r => r.data),
  stopRunning: pkgs => unwrap(http.post('api/running/stop', pkgs)),
  importRecipe: file => {
    const form = new FormData()
    form.append('file', file)
    // The whole envelope: beside the listed packages it names what the file asked for.
    return envelope(http.post('api/importrecipe', form)).then(env => ({
      packages: Array.isArray(env?.data) ? env.data : [],
      recipe: Array.isArray(env?.recipe) ? env.recipe : null
    }))
  },
  exportRecipe: refs => http.post('api/exportrecipe', refs, { responseType: 'blob' }),
  exportLogs: () => http.get('api/logs/export', { responseType: 'blob' })
}

// Package records as the operation routes read them (the page's own keys go along).
export function requestPkgs (pkgs) {
  return pkgs.map(p => ({
    id: p.id,
    version: p.version ?? '',
    label: p.label ?? '',
    description: p.description ?? '',
    icon: p.icon ?? '',
    packageType: p.packageType ?? '',
    installerType: p.installerType ?? '',
    installations: p.installations ?? [],
    dependencies: []
  }))
}
