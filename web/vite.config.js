import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The console is served by the simulator itself; during development the API
// and the WebSocket are proxied to a locally running instance.
export default defineConfig({
  plugins: [vue()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The largest chunk is ECharts (about 550 kB), loaded by the pages that
    // draw charts.
    chunkSizeWarningLimit: 600,
    rollupOptions: {
      output: {
        manualChunks: {
          vue: ['vue', 'vue-router'],
          echarts: ['echarts/core', 'echarts/charts', 'echarts/components', 'echarts/renderers'],
        },
      },
    },
  },
  server: {
    proxy: {
      '/api': 'http://127.0.0.1:8080',
      '/ws': { target: 'ws://127.0.0.1:8080', ws: true },
    },
  },
})
