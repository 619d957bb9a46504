// Checks on addresses and file names that come from outside the page.

// The URL when it is an absolute http or https URL, else null.
export function safeHttpUrl (url) {
  if (typeof url !== 'string' || url === '') return null
  let u
  try {
    u = new URL(url)
  } catch {
    return null
  }
  return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null
}

// File name of a Content-Disposition header, else `fallback`; never a path.
export function dispositionName (header, fallback) {
  const m = /filename\*?=(?:UTF-8'')?"?([^";]+)"?/i.exec(String(header ?? ''))
  let name = m ? m[1].trim() : ''
  try {
    name = decodeURIComponent(name)
  } catch {}
  name = name.split(/[\\/]/).pop()
  return name && name !== '.' && name !== '..' ? name : fallback
}

