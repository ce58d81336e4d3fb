// Timing a page's own script during a load.
'use strict';

// Runs in the page before its script (add it as an init script): notes when the parser inserts the
// script element, and when parsing ends (the script has then run to its end), in window.__t.
function watchScript() {
  window.__t = { scriptIn: NaN, interactive: NaN };
  new MutationObserver((records, obs) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.nodeName === 'SCRIPT') {
          window.__t.scriptIn = performance.now();
          obs.disconnect();
        }
      }
    }
  }).observe(document, { childList: true, subtree: true });
  document.addEventListener('readystatechange', () => {
    if (document.readyState === 'interactive') window.__t.interactive = performance.now();
  });
}

module.exports = { watchScript };
