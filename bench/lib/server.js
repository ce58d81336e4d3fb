// Starts the launcher's own page server for a benchmark and waits until it answers.
'use strict';
const fs = require('fs');
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');

function findServer(buildDir) {
  const f = path.join(buildDir, 'tests', 'launcher', 'ondrel_serve_page');
  if (fs.existsSync(f)) return f;
  throw new Error(`ondrel_serve_page not found under ${buildDir}; build the ondrel_serve_page target`);
}

// The server prints its address as its first line once it listens; with port 0 the system picks
// the port, so a benchmark never meets a port that another program (or a client's own end of a
// loopback connection) already holds.
function firstLine(server) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: server.stdout });
    lines.once('line', (line) => {
      lines.close();
      resolve(line.trim());
    });
    server.once('exit', (code) => reject(new Error(`page server ended with status ${code} before listening`)));
    server.once('error', reject);
  });
}

// Starts the server for target (from benchTarget) and sets target.url; resolves to the running
// server process, which the caller kills when done.
async function startPageServer(target) {
  const server = spawn(findServer(target.buildDir), [String(target.port)], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const address = await firstLine(server);
    target.url = address.endsWith('/') ? address : address + '/';
    const reply = await fetch(target.url);
    if (!reply.ok) throw new Error(`page server answered ${reply.status}`);
    return server;
  } catch (e) {
    server.kill();
    throw new Error(`page server did not start: ${e.message}`, { cause: e });
  }
}

// Where a benchmark finds its build and serves the page: BUILD_DIR and PORT from the command line,
// else $ONDREL_BUILD_DIR and ./build, and a port the system picks. target.url is set once the
// server listens.
function benchTarget() {
  const repo = path.resolve(__dirname, '..', '..');
  const buildDir = path.resolve(process.argv[2] || process.env.ONDREL_BUILD_DIR || path.join(repo, 'build'));
  const port = Number(process.argv[3] || 0);
  return { buildDir, port, url: null };
}

module.exports = { startPageServer, benchTarget };
