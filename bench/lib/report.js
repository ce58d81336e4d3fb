// What every benchmark does with its figures, and how it ends.
'use strict';
const fs = require('fs');
const path = require('path');

// Writes bench/results/NAME and prints the same text.
function writeReport(name, text) {
  const dir = path.join(__dirname, '..', 'results');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, name), text);
  process.stdout.write(text);
}

// Runs a benchmark's main function; a failure is printed and ends the process with status 1.
function runMain(main) {
  main().catch((e) => {
    console.error(e && e.stack ? e.stack : e);
    process.exit(1);
  });
}

module.exports = { writeReport, runMain };
