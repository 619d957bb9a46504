// The maker's terms pages.
export const TERMS_URL = 'https://www.zendrel.com/legal/terms-of-service'
export const LICENSE_URL = 'https://www.zendrel.com/legal/software-license-agreement'
