import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { quasar, transformAssetUrls } from '@quasar/vite-plugin'

export default defineConfig({
  base: '/',
  plugins: [vue({ template: { transformAssetUrls } }), quasar()],
  build: {
    outDir: process.env.KELT_WEB_OUT || 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    chunkSizeWarningLimit: 2000
  },
  test: {
    include: ['tests/unit/**/*.test.js'],
    environment: 'node'
  }
})
