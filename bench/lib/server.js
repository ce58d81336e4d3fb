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

// The page built unminified, into a temporary folder removed when this process ends: for
// benchmarks that find the page's functions in a trace by their names, which minifying renames.
// The code is the same; only its names and white space differ from the shipped document.
function readablePage() {
  const os = require('os');
  const { execFileSync } = require('child_process');
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'ondrel-bench-page-'));
  process.on('exit', () => fs.rmSync(out, { recursive: true, force: true }));
  execFileSync(process.execPath, [path.join(__dirname, '..', '..', 'page', 'build.mjs'), '--out', out, '--readable']);
  return path.join(out, 'index.html');
}

// A plain static server of one document, with nothing but its own <meta> policy (the launcher's
// server sends the policy of the page built into it). Its `kill` stops it, as for the page server.
async function staticPage(target, file) {
  const http = require('http');
  const html = fs.readFileSync(file);
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' }).end(html);
  });
  await new Promise((resolve) => server.listen(target.port, '127.0.0.1', resolve));
  target.url = `http://127.0.0.1:${server.address().port}/`;
  return { kill: () => server.close() };
}

// Starts the server for target (from benchTarget) and sets target.url; resolves to the running
// server process, which the caller kills when done. With `readable`, the page built unminified
// (readablePage) is served instead, from a plain static server (not cross-origin isolated).
async function startPageServer(target, { readable = false } = {}) {
  if (readable) return staticPage(target, readablePage());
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
