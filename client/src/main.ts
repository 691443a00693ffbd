import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { runStartup } from './app/startup'
import { i18n } from './i18n'
import { createAppRouter, ROUTE_LOADING } from './router'
import './styles/main.css'

// Taken before the router's first navigation can rewrite the address.
const entrySearch = window.location.search

const { router, routeLoading } = createAppRouter()
const app = createApp(App)
app.use(createPinia())
app.use(router)
app.use(i18n)
app.provide(ROUTE_LOADING, routeLoading)
app.mount('#app')

void runStartup(router, entrySearch)
