// Catalogue text and content URLs come from package sites: render and open them safely.
import showdown from 'showdown'
import DOMPurify from 'dompurify'
import { Notify } from 'quasar'
import { safeHttpUrl, dispositionName } from './urls.js'

export { safeHttpUrl, dispositionName }

const converter = new showdown.Converter({ openLinksInNewWindow: true, simplifiedAutoLink: true })

DOMPurify.addHook('afterSanitizeAttributes', node => {
  if (node.tagName === 'A') {
    node.setAttribute('target', '_blank')
    node.setAttribute('rel', 'noopener noreferrer')
  }
})

// Converting and sanitising is the costly part of drawing a row, and a catalogue repeats
// itself: each text is done once. The cache is dropped whole when it grows past any catalogue.
const htmlCache = new Map()
const HTML_CACHE_MAX = 50000

// Text with nothing Markdown or HTML would make anything of (no markup characters, no
// address to link, one paragraph) is the same paragraph escaped: no converter needed.
const PLAIN = /^[^*_`#<>[\]!&|~\\@\n\r]*$/
const BLOCK_START = /^(?:[-+]\s|\d+[.)]\s|[-=]{3,}$)|:\/\/|www\./i

function escapeHtml (s) {
  return s.replaceAll('&', '&amp;').replaceAll('<', '&lt;').replaceAll('>', '&gt;').replaceAll('"', '&quot;').replaceAll("'", '&#39;')
}

export function markdownToSafeHtml (text) {
  const src = String(text ?? '')
  let html = htmlCache.get(src)
  if (html === undefined) {
    const trimmed = src.trim()
    html = trimmed === ''
      ? ''
      : PLAIN.test(trimmed) && !BLOCK_START.test(trimmed)
        ? `<p>${escapeHtml(trimmed)}</p>`
        : DOMPurify.sanitize(converter.makeHtml(src), { ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i })
    if (htmlCache.size >= HTML_CACHE_MAX) htmlCache.clear()
    htmlCache.set(src, html)
  }
  return html
}

// The desktop shell, when the page runs inside it.
export function shell () {
  const s = typeof window !== 'undefined' ? window.zendrelShell : undefined
  return s && typeof s.openExternal === 'function' ? s : null
}

// Opens an http(s) URL in the system browser (shell) or a new tab; anything else is refused.
export function openUrl (url) {
  const safe = safeHttpUrl(url)
  if (!safe) return false
  const s = shell()
  if (s) s.openExternal(safe)
  else window.open(safe, '_blank', 'noopener,noreferrer')
  return true
}

// Saves a download reply under its Content-Disposition name, else `fallback`.
export function saveDownload (res, fallback) {
  try {
    saveBlob(res.data, dispositionName(res.headers['content-disposition'], fallback))
  } catch {
    Notify.create({ type: 'negative', message: 'Browser denied file download...' })
  }
}

export function saveBlob (blob, name) {
  const url = URL.createObjectURL(blob)
  try {
    const a = document.createElement('a')
    a.href = url
    a.download = name
    a.rel = 'noopener'
    document.body.appendChild(a)
    a.click()
    a.remove()
  } finally {
    setTimeout(() => URL.revokeObjectURL(url), 1000)
  }
}

// A description as a list row shows it: the same text with each link as its words alone,
// since a row is one option of a listbox and may hold nothing that takes the focus. `links`
// are the row's links ({ href, text }, http(s) only), offered beside the list instead.
const rowCache = new Map()
export function rowDescription (text) {
  const src = String(text ?? '')
  let out = rowCache.get(src)
  if (out) return out
  const html = markdownToSafeHtml(src)
  out = { html, links: [] }
  if (html.includes('<a')) {
    const tpl = document.createElement('template')
    tpl.innerHTML = html
    for (const a of [...tpl.content.querySelectorAll('a')]) {
      const href = safeHttpUrl(a.getAttribute('href') ?? '')
      const words = a.textContent.trim()
      if (href) out.links.push({ href, text: words || href })
      const span = document.createElement('span')
      span.className = 'row-link'
      span.textContent = a.textContent
      a.replaceWith(span)
    }
    out.html = tpl.innerHTML
  }
  if (rowCache.size >= HTML_CACHE_MAX) rowCache.clear()
  rowCache.set(src, out)
  return out
}
