// Units: the code of the labs' panels and tools, which nobody needs before opening them. The build
// keeps each as a string in PAGE_UNITS, compiled the first time it is asked for, so the page's
// first parse and compile stay small. A unit sees every top-level name of the page; its own names
// stay inside it, and it hands back what the rest of the page calls as its last expression's value.
const unitsLoaded = new Map();

// Its one local is the source, so nothing but the page's own names can be found from inside a unit.
function compileUnit(unitSource) {
  // A direct eval, on purpose: the unit runs in the page's scope, as if it had been written in place.
  return eval(unitSource);
}

function unit(name) {
  let loaded = unitsLoaded.get(name);
  if (!loaded) {
    loaded = compileUnit(PAGE_UNITS[name]);
    unitsLoaded.set(name, loaded);
  }
  return loaded;
}

// A unit that has not been needed yet has nothing to stop, reset or paint.
const unitIfLoaded = (name) => unitsLoaded.get(name);
