/// <reference types="vite/client" />

/** Build time and revision of this client, fixed when it is built. */
declare const __APP_BUILD_ID__: string

/** Packages the client is built from, read from their manifests at build time. */
declare const __FRONTEND_DEPS__: Array<{ name: string; version: string; license: string; url: string }>
