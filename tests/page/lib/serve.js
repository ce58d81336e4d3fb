// The launcher's own page server started for one test, on a port the system picks (each start a
// new origin, as with the launcher).
'use strict';
const path = require('path');
const { spawn } = require('child_process');

const buildDir = path.resolve(process.env.ONDREL_BUILD_DIR || path.join(__dirname, '..', '..', '..', 'build'));
const SERVE = path.join(buildDir, 'tests', 'launcher', 'ondrel_serve_page');

// Starts ondrel_serve_page with `args` after the port; resolves once it listens with its address
// and `stop`, which ends it and resolves once it has ended.
function servePage(args = []) {
  const child = spawn(SERVE, ['0', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  const stop = async () => {
    child.kill();
    await ended;
  };
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (data) => {
      out += data;
      const m = /^(http:\/\/127\.0\.0\.1:\d+\/)\n/.exec(out);
      if (m) resolve({ url: m[1], stop });
    });
    ended.then((code) => reject(new Error(`the page server ended (${code}) before it listened`)));
  });
}

module.exports = { servePage };
