// Browsers that a benchmark starts as programs of their own (not through automation's launcher).
'use strict';

// The first capture of `pattern` in what `stream` of the started `child` prints, e.g. the address
// a browser's remote protocol listens on; fails if the child ends first or after `ms`.
function printed(child, stream, pattern, ms = 60000) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error(`${child.spawnfile} never printed ${pattern}`)), ms);
    stream.on('data', (d) => {
      seen += d;
      const m = pattern.exec(seen);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.once('exit', () => {
      clearTimeout(timer);
      reject(new Error(`${child.spawnfile} ended before it printed ${pattern}`));
    });
  });
}

// Ends a child started with `detached: true` and every process it started (its group).
function killGroup(child) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    /* already gone */
  }
}

module.exports = { printed, killGroup };
