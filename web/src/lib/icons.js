// Catalogue icons are either an icon-font name or an image address of the page's origin;
// remote images would make the page reach outside, so they fall back to a generic icon.
export function iconName (icon) {
  if (typeof icon !== 'string' || icon === '') return 'extension'
  if (/^[a-z0-9_]+$/.test(icon)) return icon
  if (icon.startsWith('/') && !icon.startsWith('//')) return 'img:' + icon
  return 'extension'
}
