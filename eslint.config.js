// Lint rules for the page's modules, its build script and the Node-side tests and tools.
'use strict';
const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  { ignores: ['build*/**', 'node_modules/**', 'tests/page/.artifacts/**', 'test-results/**'] },
  js.configs.recommended,
  {
    // Failures of optional browser features are caught and deliberately dropped (the source says why
    // in a comment, which the joined page leaves out); naming the error is fine.
    rules: {
      'no-unused-vars': ['error', { caughtErrors: 'none' }],
      'no-empty': ['error', { allowEmptyCatch: true }],
    },
  },
  {
    // The page's ES modules: every name they use from another module is imported.
    files: ['page/src/**/*.js'],
    languageOptions: { ecmaVersion: 'latest', sourceType: 'module', globals: { ...globals.browser } },
    rules: { 'no-import-assign': 'error' },
  },
  {
    // Audio worklet modules run in the worklet's own scope, not the page's.
    files: ['page/src/**/*.worklet.js'],
    languageOptions: { globals: { ...globals.audioWorklet } },
  },
  {
    // The launcher's heartbeat: a classic script of its own.
    files: ['page/src/core/heartbeat.js'],
    languageOptions: { sourceType: 'script', globals: { ...globals.browser } },
  },
  {
    files: ['page/build.mjs'],
    languageOptions: { ecmaVersion: 'latest', sourceType: 'module', globals: { ...globals.node } },
  },
  {
    // Tests run in Node but hand functions to the browser, so both sets of globals are real here.
    files: ['tests/**/*.js', 'bench/**/*.js', 'eslint.config.js'],
    languageOptions: {
      ecmaVersion: 'latest',
      sourceType: 'commonjs',
      globals: { ...globals.node, ...globals.browser },
    },
    // Playwright fixtures that need no other fixture are written async ({}, use).
    rules: { 'no-empty-pattern': ['error', { allowObjectPatternsAsParameters: true }] },
  },
];
