// Lint rules for the page script (checked as the one joined script) and the Node-side tests and tools.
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
    // The page's script files are fragments of one scope; they are linted joined, never one by one.
    files: ['page/**/*.js'],
    languageOptions: { ecmaVersion: 'latest', sourceType: 'script', globals: { ...globals.browser } },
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
