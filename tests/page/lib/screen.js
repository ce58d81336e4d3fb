// One virtual screen at a time on this machine. Two Xvfb started at once with -displayfd have been
// seen to leave a browser on the display the first picked without a server ("Missing X server")
// while xdotool still reached it; so whoever starts Xvfb (the Node lanes here, the shell tests
// through tests/launcher/checks.sh) first takes an exclusive lock on one file and keeps it while
// its server lives. The lock is flock(1)'s: it goes with the holding process, however that ends.
'use strict';
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const SCREEN_LOCK = process.env.ONDREL_SCREEN_LOCK || path.join(os.tmpdir(), 'ondrel-virtual-screen.lock');
// Another holder may be a whole lane's real-window tests: wait long, then say why.
const WAIT_MS = 15 * 60_000;

// Resolves, once the lock is held, to a function that lets it go (once; later calls do nothing).
function holdVirtualScreen() {
  return new Promise((resolve, reject) => {
    // flock runs `cat` once the lock is held: it says so, then waits on its input, whose end
    // (ours, or this process ending) lets the lock go.
    const holder = spawn('flock', ['--exclusive', SCREEN_LOCK, 'sh', '-c', 'echo held; exec cat'], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const timer = setTimeout(() => {
      holder.kill();
      reject(new Error(`another virtual screen kept ${SCREEN_LOCK} for ${WAIT_MS / 60_000} minutes`));
    }, WAIT_MS);
    holder.once('error', (e) => {
      clearTimeout(timer);
      reject(new Error(`flock could not start (${e.message}): it comes with util-linux`));
    });
    holder.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`flock ended (status ${code}) before it held ${SCREEN_LOCK}`));
    });
    holder.stdout.once('data', () => {
      clearTimeout(timer);
      holder.removeAllListeners('exit');
      let held = true;
      resolve(() => {
        if (held) holder.stdin.end();
        held = false;
      });
    });
  });
}

module.exports = { holdVirtualScreen, SCREEN_LOCK };
