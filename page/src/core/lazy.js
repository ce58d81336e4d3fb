// Code of the panels and tools nobody needs before opening them stays out of the page's first parse:
// the build puts each such feature in a template of its own (`lazy-NAME`) as one script, which runs
// the first time the feature is asked for. Running, it hands the page an object of what the rest of
// the page calls (`lazy-feature` event), and takes the page's modules it imports from `provideModules`.
const loaded = new Map();
let pageModules = null;

// Called once, by the page's entry, before anything can ask for a feature.
export function provideModules(modules) {
  pageModules = modules;
}

function take(e) {
  const { name, start } = e.detail;
  if (!loaded.has(name)) loaded.set(name, start(pageModules));
}

export function lazy(name) {
  let got = loaded.get(name);
  if (got) return got;
  const template = document.getElementById('lazy-' + name);
  if (!template) throw new Error('This page has no part named ' + name + '.');
  document.addEventListener('lazy-feature', take);
  try {
    // A script made by the parser inside a template has never run; its copy runs once, at once,
    // when it enters the document, and the page's Content-Security-Policy allows it by its hash.
    const script = document.importNode(template.content, true);
    document.head.append(script);
  } finally {
    document.removeEventListener('lazy-feature', take);
  }
  got = loaded.get(name);
  if (!got) throw new Error('The part ' + name + ' of this page could not start.');
  return got;
}

// A feature that has not been needed yet has nothing to stop, reset or paint.
export const lazyIfLoaded = (name) => loaded.get(name);
