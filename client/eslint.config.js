// Lint rules for the client: the recommended sets of ESLint, typescript-eslint
// and eslint-plugin-vue, with every formatting rule left to Prettier.
import js from '@eslint/js'
import prettier from 'eslint-config-prettier'
import { defineConfig } from 'eslint/config'
import vue from 'eslint-plugin-vue'
import tseslint from 'typescript-eslint'

export default defineConfig(
  { ignores: ['dist/', 'node_modules/', 'test-output/'] },
  js.configs.recommended,
  tseslint.configs.recommended,
  vue.configs['flat/recommended'],
  {
    files: ['**/*.vue'],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
  },
  {
    rules: {
      // vue-tsc already rejects unknown names, and this rule knows neither the
      // DOM's nor Node's globals, so it would only repeat it with false alarms.
      'no-undef': 'off',
    },
  },
  prettier,
)
