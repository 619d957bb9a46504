// The real installer service (`kelt daemon --run`) in a HOME of its own, over a catalogue of
// N packages that a package site on 127.0.0.1 serves over HTTPS with a certificate made here.
// Used by the browser test against the real service and by the page benchmark.
import { execFileSync, spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import https from 'node:https'
import net from 'node:net'
import { tmpdir } from 'node:os'
import path from 'node:path'

// Catalogue entry i of n: ids pkg-00000 ..., one version each, a few package types, a
// description with a little Markdown; "tool-alpha" in two versions comes first.
function entries (n, base, quiet = []) {
  const types = ['tools', 'sdk', 'trovia', 'demos', 'drivers']
  const out = [
    { id: 'tool-alpha', version: '1.9.0', packageType: 'tools', label: 'Tool Alpha', description: 'The **alpha** tool' },
    { id: 'tool-alpha', version: '1.10.0', packageType: 'tools', label: 'Tool Alpha', description: 'The **alpha** tool' }
  ]
  for (let i = 0; out.length < n; i++) {
    const id = `pkg-${String(i).padStart(5, '0')}`
    out.push({ id, version: '1.0.0', packageType: types[i % types.length], label: `Package ${String(i).padStart(5, '0')}`, description: `Benchmark package **${id}** for [docs](https://docs.example.test/${id}) of kind ${types[i % types.length]}` })
  }
  return out.map(e => ({
    installerType: 'archive',
    ...e,
    archives: [{ os: 'linux', arch: 'amd64', url: `${base}/${quiet.includes(e.id) ? 'quiet' : 'archives'}/${e.id}-${e.version}.zip`, signature: 'sha256-' + '0'.repeat(64) }]
  }))
}

function freePort () {
  return new Promise((resolve, reject) => {
    const s = net.createServer()
    s.once('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolve(port))
    })
  })
}

// A static site over HTTPS on 127.0.0.1: GET and HEAD of the files below `dir`. Below
// /quiet/ it goes quiet instead: a GET gets the headers of a 64 KiB file and its first 1000
// bytes, then nothing more on an open connection.
function serveFolder (dir, key, cert) {
  const server = https.createServer({ key, cert }, (req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'https://x').pathname)
    if (rel.startsWith('/quiet/')) {
      res.writeHead(200, { 'Content-Length': 65536 })
      if (req.method === 'HEAD') res.end()
      else res.write(Buffer.alloc(1000, 120))
      return
    }
    const file = path.join(dir, path.normalize(rel))
    if (!file.startsWith(dir + path.sep)) {
      res.writeHead(403).end()
      return
    }
    let body
    try {
      if (!statSync(file).isFile()) throw new Error('not a file')
      body = readFileSync(file)
    } catch {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, { 'Content-Length': body.length })
    res.end(req.method === 'HEAD' ? undefined : body)
  })
  return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve(server)))
}

async function waitForPage (origin, child, ms = 30000) {
  const until = Date.now() + ms
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error('the service ended with status ' + child.exitCode)
    try {
      const r = await fetch(origin + '/')
      if (r.ok) return
    } catch {}
    await new Promise(resolve => setTimeout(resolve, 100))
  }
  throw new Error('the service did not answer on ' + origin)
}

// Starts the service over `count` catalogue entries; `kelt` is the built program (or a
// program that runs its daemon command, given `args` too). The archives of the ids in
// `quiet` are on the part of the site that goes quiet.
export async function startService ({ kelt, count = 10000, quiet = [], args = [] }) {
  const work = mkdtempSync(path.join(tmpdir(), 'kelt-page-service-'))
  const site = path.join(work, 'site')
  const home = path.join(work, 'home')
  const tool = path.join(home, '.varnel', 'kelt')
  mkdirSync(path.join(work, 'manifest', 'manifest'), { recursive: true })
  mkdirSync(site, { recursive: true })
  mkdirSync(tool, { recursive: true })
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', path.join(work, 'key.pem'), '-out', path.join(work, 'cert.pem')], { stdio: 'ignore' })
  const key = readFileSync(path.join(work, 'key.pem'))
  const cert = readFileSync(path.join(work, 'cert.pem'))
  const server = await serveFolder(site, key, cert)
  const base = `https://127.0.0.1:${server.address().port}`

  const all = entries(count, base, quiet)
  const per = Math.ceil(all.length / 10)
  for (let f = 0; f < 10; f++) {
    writeFileSync(path.join(work, 'manifest', 'manifest', `part${f}.json`), JSON.stringify(all.slice(f * per, (f + 1) * per)))
  }
  execFileSync('zip', ['-qr', path.join(site, 'manifest.zip'), 'manifest'], { cwd: path.join(work, 'manifest') })
  writeFileSync(path.join(site, 'manifest.zip.timestamp'), '1000\n')
  writeFileSync(path.join(site, 'packages_types.json'), '[]')
  writeFileSync(path.join(site, 'packages_types.json.timestamp'), '1000\n')
  // Only the built-in engine; every other remote address on a closed loopback port.
  const off = 'https://127.0.0.1:9/none'
  writeFileSync(path.join(tool, 'kelt.ini'), ['[settings]', 'engines = archive', `assetsManifest = ${base}/manifest.zip`,
    `assetsPkgTypes = ${base}/packages_types.json`, `assetsGui = ${off}/gui.zip`, `assetsSettings = ${off}/settings.zip`,
    `zendrelInstallerUpdates = ${off}`, `sfOauthBaseUrl = ${off}/`, ''].join('\n'))
  writeFileSync(path.join(tool, 'settings.toml'), `[[remotes.sources]]\nname = "GA"\nurl = "${base}/"\n`)

  const env = { ...process.env, HOME: home, SSL_CERT_FILE: path.join(work, 'cert.pem'), KELT_CI: 'true' }
  const port = await freePort()
  const origin = `http://127.0.0.1:${port}`
  let child = null
  const run = async () => {
    child = spawn(kelt, ['daemon', '--run', `--port=${port}`, ...args], { env, stdio: ['ignore', 'ignore', 'inherit'] })
    await waitForPage(origin, child)
  }
  const end = async (signal, ms) => {
    if (child.exitCode !== null || child.signalCode !== null) return
    const done = new Promise(resolve => child.once('exit', resolve))
    child.kill(signal)
    const timer = setTimeout(() => child.kill('SIGKILL'), ms)
    await done
    clearTimeout(timer)
  }
  try {
    await run()
  } catch (e) {
    child.kill('SIGKILL')
    server.close()
    rmSync(work, { recursive: true, force: true })
    throw e
  }
  return {
    origin,
    home,
    count: all.length,
    // The service dies at once, as when it is killed, and comes back on the same port.
    kill: () => end('SIGKILL', 0),
    restart: run,
    async stop () {
      await end('SIGTERM', 10000)
      const closed = new Promise(resolve => server.close(resolve))
      server.closeAllConnections()
      await closed
      rmSync(work, { recursive: true, force: true })
    }
  }
}
