// Lints the script of the joined page document (and the Node test files) with ESLint.
// Usage: node tests/page/lint.js PAGE.html [FILE_OR_DIR...]; exits 1 on any problem.
'use strict';
const fs = require('fs');
const path = require('path');
const { ESLint } = require('eslint');

const repo = path.resolve(__dirname, '..', '..');

// The joined page holds exactly one script element; anything else is a build fault worth failing on.
function extractScript(html) {
  const opens = html.match(/<script\b[^>]*>/gi) || [];
  if (opens.length !== 1) throw new Error(`expected one script element, found ${opens.length}`);
  const start = html.indexOf(opens[0]) + opens[0].length;
  const end = html.indexOf('</script>', start);
  if (end < 0) throw new Error('script element is not closed');
  // Lines before the script are blanked so reported line numbers match the joined file.
  const before = html.slice(0, start).split('\n').length - 1;
  return '\n'.repeat(before) + ' '.repeat(start - html.lastIndexOf('\n', start - 1) - 1) + html.slice(start, end);
}

// espree is ESLint's own parser; found through ESLint so no second copy is needed.
function espree() {
  return require(require.resolve('espree', { paths: [path.dirname(require.resolve('eslint'))] }));
}

// Units (PAGE_UNITS) are strings compiled on first use in the page's scope. They are linted as
// blocks at the end of that scope: they see the page's names, and a name of theirs used outside
// them is reported as undefined, as it would fail in the page. Their strings are emptied where
// they stand, so the lines of the rest keep their numbers; problems in a unit are reported at the
// lines after the script, each unit beginning with a comment naming it.
function withUnits(script) {
  const ast = espree().parse(script, { ecmaVersion: 'latest', sourceType: 'script', range: true });
  let units = null;
  (function find(node) {
    if (units || !node || typeof node.type !== 'string') return;
    if (node.type === 'VariableDeclarator' && node.id.name === 'PAGE_UNITS') units = node.init;
    for (const k of Object.keys(node)) {
      const v = node[k];
      if (Array.isArray(v)) v.forEach(find);
      else if (v && typeof v.type === 'string') find(v);
    }
  })(ast);
  if (!units || units.type !== 'ObjectExpression') throw new Error('the page script declares no PAGE_UNITS object');
  let text = script;
  let blocks = '';
  for (const prop of [...units.properties].reverse()) {
    const name = prop.key.value ?? prop.key.name;
    if (prop.value.type !== 'Literal' || typeof prop.value.value !== 'string') throw new Error(`unit ${name} is not a string`);
    text = text.slice(0, prop.value.range[0]) + "''" + text.slice(prop.value.range[1]);
    blocks = `{\n// unit ${name}\n${prop.value.value}}\n` + blocks;
  }
  const end = text.lastIndexOf('})();');
  if (end < 0) throw new Error('the page script does not end its function');
  return text.slice(0, end) + blocks + text.slice(end);
}

// The join drops comment lines and indentation line by line, which is only sound while no string or
// template literal of the page's scripts spans lines.
function multiLineLiterals() {
  const dir = path.join(repo, 'page', 'scripts');
  const found = [];
  for (const name of fs.readdirSync(dir).filter((f) => f.endsWith('.js'))) {
    const tokens = espree().tokenize(fs.readFileSync(path.join(dir, name), 'utf8'), { ecmaVersion: 'latest', loc: true });
    for (const t of tokens) {
      if ((t.type === 'String' || t.type === 'Template') && t.value.includes('\n')) {
        found.push(`page/scripts/${name}:${t.loc.start.line}: a literal spans lines; join it with \\n or +`);
      }
    }
  }
  return found;
}

async function main() {
  const [pageFile, ...others] = process.argv.slice(2);
  if (!pageFile) {
    console.error('usage: node tests/page/lint.js PAGE.html [FILE_OR_DIR...]');
    process.exit(2);
  }
  const eslint = new ESLint({ cwd: repo, overrideConfigFile: path.join(repo, 'eslint.config.js') });
  const code = withUnits(extractScript(fs.readFileSync(pageFile, 'utf8')));
  // A path under page/ picks the browser rules of the config.
  const results = await eslint.lintText(code, { filePath: path.join(repo, 'page', 'joined-page.js') });
  for (const r of results) r.filePath = path.resolve(pageFile);
  if (others.length) results.push(...(await eslint.lintFiles(others)));
  const formatter = await eslint.loadFormatter('stylish');
  const text = await formatter.format(results);
  if (text) console.log(text);
  const spanning = multiLineLiterals();
  for (const line of spanning) console.log(line);
  const problems = results.reduce((n, r) => n + r.errorCount + r.warningCount, 0) + spanning.length;
  const files = results.length;
  console.log(`${files} file(s) linted, ${problems} problem(s).`);
  process.exit(problems ? 1 : 0);
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(2);
});
