// Lints the page's ES modules, the build script and the Node test files with ESLint.
// Usage: node tests/page/lint.js FILE_OR_DIR...; exits 1 on any problem.
// Imports are checked by the page build itself: esbuild stops on a name a module does not export,
// and the build refuses import cycles.
'use strict';
const path = require('path');
const { ESLint } = require('eslint');

const repo = path.resolve(__dirname, '..', '..');

async function main() {
  const targets = process.argv.slice(2);
  if (!targets.length) {
    console.error('usage: node tests/page/lint.js FILE_OR_DIR...');
    process.exit(2);
  }
  const eslint = new ESLint({ cwd: repo, overrideConfigFile: path.join(repo, 'eslint.config.js') });
  const results = await eslint.lintFiles(targets);
  const formatter = await eslint.loadFormatter('stylish');
  const text = await formatter.format(results);
  if (text) console.log(text);
  const problems = results.reduce((n, r) => n + r.errorCount + r.warningCount, 0);
  console.log(`${results.length} file(s) linted, ${problems} problem(s).`);
  process.exit(problems ? 1 : 0);
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(2);
});
