// Sets the dark class before any stylesheet applies, so a dark page never flashes light.
;(function () {
  var stored = null
  try {
    stored = localStorage.getItem('tessaly-theme')
  } catch {
    // Storage refused (a private window): the system's choice stands.
  }
  var dark = false
  if (stored === 'dark') {
    dark = true
  } else if (stored === 'auto' || stored === null) {
    dark = !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches)
  }
  if (dark) document.documentElement.classList.add('dark')
})()
