// Builds the page: bundles the ES modules of page/src with esbuild into one self-contained document,
// and writes beside it the Content-Security-Policy that allows exactly its scripts and styles.
// Usage: node page/build.mjs [--out DIR] [--config DEVELOPER.json] [--readable]
//   --out       where the outputs go (default build/page in the repository):
//               index.html     the document, with the policy as a <meta> for static servers
//               policy.txt     the policy for the launcher's reply header (with frame-ancestors)
//               heartbeat.html the launcher's heartbeat script for browser-tab mode
//   --config    the developer details shown on the About view (default page/developer.json)
//   --readable  no minification, and page.js.map beside the document for the main script
//
// Views are listed in src/views.json: each is a folder holding view.html (its markup), index.js
// (its style sheets and the modules that run at load) and, under "lazy", features loaded on first
// use. Each lazy feature is bundled on its own into a script kept inert in a template of the
// document (core/lazy.js runs it); the page's modules it imports are not copied into it but handed
// to it at run time, so both sides share one state.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = path.join(here, 'src');
const args = process.argv.slice(2);
function option(name, fallback) {
  const at = args.indexOf(name);
  if (at < 0) return fallback;
  if (at + 1 >= args.length) fail(name + ' needs a value');
  return path.resolve(args[at + 1]);
}
function fail(message) {
  console.error('page build: ' + message);
  process.exit(1);
}
let esbuild;
try {
  esbuild = await import('esbuild');
} catch {
  fail('esbuild is not installed: run `npm ci --omit=dev` in the repository (scripts/setup.sh does it)');
}
const readable = args.includes('--readable');
const outDir = option('--out', path.join(here, '..', 'build', 'page'));
const configFile = option('--config', path.join(here, 'developer.json'));
// Browsers the page supports: the engines of Chromium, Firefox ESR and WebKitGTK of Debian 12 and later.
const target = ['chrome109', 'firefox115', 'safari16'];

const views = JSON.parse(fs.readFileSync(path.join(src, 'views.json'), 'utf8'));
// Features of the frame rather than of one view (the report): a folder with index.js, run at load,
// and lazy features as a view has them.
const frameFeatures = JSON.parse(fs.readFileSync(path.join(src, 'features.json'), 'utf8'));

let config;
try {
  config = JSON.parse(fs.readFileSync(configFile, 'utf8'));
} catch (e) {
  fail('the developer details ' + configFile + ' cannot be read as JSON: ' + e.message);
}
if (!config || typeof config !== 'object' || Array.isArray(config)) {
  fail('the developer details ' + configFile + ' are not a JSON object');
}

// esbuild prints its own errors, with file and line; the build then stops without a stack.
const common = { bundle: true, write: false, minify: !readable, target, charset: 'utf8', logLevel: 'error' };
process.on('uncaughtException', (e) => fail(e.errors ? 'esbuild stopped (see above)' : e.stack));

// The developer details come from the configured file, whatever the module names.
const developerPlugin = {
  name: 'developer',
  setup(build) {
    build.onResolve({ filter: /(^|\/)developer\.json$/ }, () => ({ path: configFile }));
  },
};

// A module named *.worklet.js is bundled on its own and imported as its text: a worklet loads its
// code from an address, never from the page's scope.
const workletPlugin = {
  name: 'worklet',
  setup(build) {
    build.onResolve({ filter: /\.worklet\.js$/ }, (a) => ({
      path: path.resolve(a.resolveDir, a.path),
      namespace: 'worklet',
    }));
    build.onLoad({ filter: /.*/, namespace: 'worklet' }, async (a) => {
      const out = await esbuild.build({ ...common, entryPoints: [a.path], format: 'esm' });
      return { contents: 'export default ' + JSON.stringify(out.outputFiles[0].text) + ';', loader: 'js', watchFiles: [a.path] };
    });
  },
};

// The entry of the page's main script: the frame, every view, then the first view shown.
function entry(sharedModules) {
  const lines = [
    "import { provideModules } from './core/lazy.js';",
    "import { start } from './core/start.js';",
    "import './core/index.js';",
    ...views.map((v) => `import './${v.name}/index.js';`),
    ...frameFeatures.map((f) => `import './${f.name}/index.js';`),
  ];
  sharedModules.forEach((m, i) => lines.push(`import * as m${i} from './${m}';`));
  lines.push(`provideModules({ ${sharedModules.map((m, i) => JSON.stringify(m) + ': m' + i).join(', ')} });`);
  lines.push('start();');
  return { contents: lines.join('\n'), resolveDir: src, sourcefile: 'page-entry.js', loader: 'js' };
}

async function buildMain(sharedModules, metafile) {
  return esbuild.build({
    ...common,
    stdin: entry(sharedModules),
    outdir: outDir,
    entryNames: 'page',
    format: 'iife',
    banner: { js: '"use strict";' },
    sourcemap: readable ? 'external' : false,
    sourcesContent: true,
    metafile,
    plugins: [developerPlugin, workletPlugin],
  });
}

const relToSrc = (file) => path.relative(src, file).split(path.sep).join('/');

// No module may import itself through others. A bundle evaluates the modules of such a cycle in
// an order none of them states, and a top-level constant read across it is then undefined
// instead of an error, so the page would start wrong without a word.
function refuseCycles(metafile, what) {
  const graph = new Map();
  for (const [file, input] of Object.entries(metafile.inputs)) {
    if (!file.endsWith('.js') || file.includes(':')) continue;
    graph.set(file, input.imports.filter((i) => i.path.endsWith('.js') && !i.path.includes(':')).map((i) => i.path));
  }
  const state = new Map();
  const trail = [];
  function visit(file) {
    state.set(file, 'open');
    trail.push(file);
    for (const next of graph.get(file) || []) {
      if (state.get(next) === 'open') {
        const cycle = trail.slice(trail.indexOf(next)).concat(next).map((f) => relToSrc(path.resolve(f)));
        fail(`${what}: an import cycle: ${cycle.join(' -> ')}`);
      }
      if (!state.has(next)) visit(next);
    }
    trail.pop();
    state.set(file, 'done');
  }
  for (const file of graph.keys()) if (!state.has(file)) visit(file);
}

// The page's own modules: everything the main script bundles.
const first = await buildMain([], true);
refuseCycles(first.metafile, 'the main script');
const pageModules = new Set(
  Object.keys(first.metafile.inputs)
    .filter((f) => f.endsWith('.js') && !f.startsWith('worklet:'))
    .map((f) => path.resolve(f)),
);

// A lazy feature's imports of the page's modules, read at run time from the modules the page hands
// it (a namespace object, so every use reads the binding's current value).
function pageModulePlugin(used) {
  return {
    name: 'page-modules',
    setup(build) {
      build.onResolve({ filter: /^\./ }, (a) => {
        const file = path.resolve(a.resolveDir, a.path);
        if (!pageModules.has(file)) return undefined;
        used.add(relToSrc(file));
        return { path: relToSrc(file), namespace: 'page-module' };
      });
      build.onLoad({ filter: /.*/, namespace: 'page-module' }, (a) => ({
        contents: 'module.exports = pageModules[' + JSON.stringify(a.path) + '];',
        loader: 'js',
      }));
    },
  };
}

const used = new Set();
const lazy = [];
for (const v of [...views, ...frameFeatures]) {
  for (const [name, file] of Object.entries(v.lazy || {})) {
    const entryFile = path.join(src, v.name, file);
    if (pageModules.has(entryFile)) fail(`${v.name}/${file} is lazy but the page's main script imports it`);
    const out = await esbuild.build({
      ...common,
      entryPoints: [entryFile],
      format: 'iife',
      globalName: 'lazyExports',
      metafile: true,
      plugins: [developerPlugin, workletPlugin, pageModulePlugin(used)],
      banner: {
        js: `document.dispatchEvent(new CustomEvent("lazy-feature",{detail:{name:${JSON.stringify(name)},start:function(pageModules){"use strict";`,
      },
      footer: { js: 'return lazyExports}}}));' },
    });
    refuseCycles(out.metafile, 'the lazy feature ' + name);
    lazy.push({ name, code: out.outputFiles[0].text.trim() });
  }
}

const main = await buildMain([...used].sort(), false);
const mainJs = main.outputFiles.find((f) => f.path.endsWith('.js')).text.trim();
const mainCss = main.outputFiles.find((f) => f.path.endsWith('.css')).text.trim();
const mainMap = main.outputFiles.find((f) => f.path.endsWith('.js.map'));

// The heartbeat, as the launcher puts it in: its own script element.
const heartbeat = (
  await esbuild.transform(fs.readFileSync(path.join(src, 'core', 'heartbeat.js'), 'utf8'), {
    minify: true,
    target,
  })
).code.trim();

// No text may end its element or open an HTML comment inside it: either would change how the
// document parses.
function checked(what, text, element) {
  const bad = text.match(new RegExp('</' + element + '|<!--', 'i'));
  if (bad) fail(`${what} contains ${bad[0]}`);
  return text;
}
const scriptText = checked('the main script', readable ? mainJs + '\n//# sourceMappingURL=page.js.map' : mainJs, 'script');
const styleText = checked('the style sheet', mainCss, 'style');
for (const l of lazy) checked('the lazy feature ' + l.name, l.code, 'script');
checked('the heartbeat', heartbeat, 'script');

const hash = (text) => "'sha256-" + createHash('sha256').update(text, 'utf8').digest('base64') + "'";
const scriptHashes = [scriptText, ...lazy.map((l) => l.code), heartbeat].map(hash);
// blob: is for the sound lab's worklet only (an address the page itself makes from its own text);
// data: images are the icon; recordings play from blob: addresses.
const policy = [
  "default-src 'none'",
  `script-src ${scriptHashes.join(' ')} blob:`,
  `style-src ${hash(styleText)}`,
  'img-src data:',
  'media-src blob:',
  "connect-src 'self'",
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');
// A <meta> policy cannot say who may frame the page (browsers ignore that there): only the header does.
const headerPolicy = policy + "; frame-ancestors 'none'";

const escapeAttr = (s) => s.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
let doc = fs.readFileSync(path.join(src, 'index.html'), 'utf8');
function fill(marker, text) {
  const at = doc.indexOf(marker);
  if (at < 0 || doc.indexOf(marker, at + 1) >= 0) fail('the template must hold ' + marker + ' once');
  doc = doc.slice(0, at) + text + doc.slice(at + marker.length);
}
const viewsMarkup = [];
viewsMarkup.push('<div class="ui tabs" role="tablist" aria-label="Test type">');
views.forEach((v, i) => {
  viewsMarkup.push(
    `<button type="button" role="tab" id="tab-${v.name}" aria-controls="view-${v.name}" aria-selected="${i === 0}">${v.tab}</button>`,
  );
});
viewsMarkup.push('</div>');
views.forEach((v, i) => {
  const markup = fs.readFileSync(path.join(src, v.name, 'view.html'), 'utf8').replace(/\n+$/, '');
  const cls = 'view' + (v.class ? ' ' + v.class : '');
  viewsMarkup.push(
    `<section class="${cls}" id="view-${v.name}" role="tabpanel" aria-labelledby="tab-${v.name}"${i === 0 ? '' : ' hidden'}>`,
    markup,
    '</section>',
  );
});
fill('<!-- @policy -->', `<meta http-equiv="Content-Security-Policy" content="${escapeAttr(policy)}">`);
fill('<!-- @styles -->', `<style>${styleText}</style>`);
fill('<!-- @views -->', viewsMarkup.join('\n'));
fill('<!-- @lazy -->', lazy.map((l) => `<template id="lazy-${l.name}"><script>${l.code}</script></template>`).join('\n'));
fill('<!-- @script -->', `<script>${scriptText}</script>`);
if ((doc.match(/<\/body>/g) || []).length !== 1) fail('the document must contain </body> exactly once');

fs.mkdirSync(outDir, { recursive: true });
function write(name, text) {
  const file = path.join(outDir, name);
  fs.writeFileSync(file + '.tmp', text);
  fs.renameSync(file + '.tmp', file);
}
write('index.html', doc);
write('policy.txt', headerPolicy);
write('heartbeat.html', `<script>${heartbeat}</script>`);
if (mainMap) write('page.js.map', mainMap.text);
else fs.rmSync(path.join(outDir, 'page.js.map'), { force: true });
