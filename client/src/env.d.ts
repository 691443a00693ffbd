/// <reference types="vite/client" />

/** Build time and revision of this client, fixed when it is built. */
declare const __APP_BUILD_ID__: string

/** Packages the client is built from, read from their manifests at build time. */
declare const __FRONTEND_DEPS__: Array<{ name: string; version: string; license: string; url: string }>

/** ECharts' Chinese words (the package ships no types for its locale files). */
declare module 'echarts/lib/i18n/langZH.js' {
  const words: Record<string, unknown>
  export default words
}

/** ECharts' SVG renderer by its own path, so that it loads in a chunk of its own. */
declare module 'echarts/lib/renderer/installSVGRenderer.js' {
  export const install: typeof import('echarts/renderers').SVGRenderer
}
