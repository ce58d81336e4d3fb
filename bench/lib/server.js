// Starts the launcher's own page server for a benchmark and waits until it answers.
'use strict';
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

function findServer(buildDir) {
  const f = path.join(buildDir, 'tests', 'launcher', 'ondrel_serve_page');
  if (fs.existsSync(f)) return f;
  throw new Error(`ondrel_serve_page not found under ${buildDir}; build the ondrel_serve_page target`);
}

// Resolves to the running server process; kill it when done.
async function startPageServer(buildDir, port) {
  const server = spawn(findServer(buildDir), [String(port)], { stdio: 'ignore' });
  const url = `http://127.0.0.1:${port}/`;
  for (let i = 0; i < 100; i++) {
    try {
      if ((await fetch(url)).ok) return server;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  server.kill();
  throw new Error('page server did not start');
}

// Where a benchmark finds its build and serves the page: BUILD_DIR and PORT from the command line,
// else $ONDREL_BUILD_DIR and $ONDREL_TEST_PORT, else ./build and the benchmark's own port.
function benchTarget(defaultPort) {
  const repo = path.resolve(__dirname, '..', '..');
  const buildDir = path.resolve(process.argv[2] || process.env.ONDREL_BUILD_DIR || path.join(repo, 'build'));
  const port = Number(process.argv[3] || process.env.ONDREL_TEST_PORT || defaultPort);
  return { buildDir, port, url: `http://127.0.0.1:${port}/` };
}

module.exports = { startPageServer, benchTarget };
