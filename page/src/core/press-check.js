// What the guided fault checks of the Mouse and Keyboard views share: the presses of one button or
// key since a check began, judged by the page's press rules (press.js), the verdict in plain words
// and the rows of evidence.
import { chatterMs, judgePress, RELEASE_BOUNCE_MS } from './press.js';

const KIND_WORDS = { chatter: 'chatter on press', bounce: 'chatter on release', double: 'double press', single: 'single press' };
// Rows of evidence: every fault up to this many, else the shortest gaps.
const EVIDENCE_ROWS = 8;
const SHORTEST_ROWS = 5;

export function plural(n, one, many) {
  return n + ' ' + (n === 1 ? one : many || one + 's');
}

export function secs(ms) {
  return (ms / 1000).toFixed(3) + ' s';
}

export const isFault = (p) => p.kind === 'chatter' || p.kind === 'bounce';

// Presses `from` onwards of a button's or key's timing `s`, each judged under the threshold now.
// The first is measured from nothing: what came before the check is not its own.
export function judgedSince(s, from) {
  const list = [];
  if (!s) return list;
  for (let i = from; i < s.presses; i++) {
    const p = i === from ? { kind: 'single', gap: null, sinceUp: null } : judgePress(s, i, chatterMs);
    list.push({ n: i - from + 1, t: s.downs[i], ...p });
  }
  return list;
}

// A finished (or stopped) check of one button or key: its presses, faults and honest presses.
export function checkResult(id, list) {
  const faults = list.filter(isFault);
  return {
    id,
    list,
    faults,
    presses: list.length - faults.length,
    threshold: chatterMs,
    t0: list.length ? list[0].t : 0,
  };
}

function minOf(list, key) {
  let m = null;
  for (const p of list) if (p[key] !== null && (m === null || p[key] < m)) m = p[key];
  return m;
}

// "Left button: no fault seen in 50 clicks." / "…: faulty: 3 double registrations in 50 clicks,
// shortest 7 ms apart." `name` names the button or key, `acts` the presses ("clicks").
export function pressVerdict(name, r, acts) {
  const head = name + ': ';
  if (!r.faults.length) return head + 'no fault seen in ' + r.presses + ' ' + acts + '.';
  const onPress = r.faults.filter((p) => p.kind === 'chatter');
  const onRelease = r.faults.filter((p) => p.kind === 'bounce');
  const found = head + 'faulty: ' + plural(r.faults.length, 'double registration') + ' in ' + r.presses + ' ' + acts;
  if (!onRelease.length) return found + ', shortest ' + minOf(onPress, 'gap') + ' ms apart.';
  if (!onPress.length) return found + ', shortest ' + minOf(onRelease, 'sinceUp') + ' ms after a release.';
  return (
    found + ': ' + onPress.length + ' on press (shortest ' + minOf(onPress, 'gap') + ' ms apart), ' + onRelease.length +
    ' on release (shortest ' + minOf(onRelease, 'sinceUp') + ' ms after it).'
  );
}

// The report's section for a check: the verdict, what was done, the thresholds and the evidence.
export function pressSection(title, verdict, r, acts, what) {
  const rows = r.faults.length
    ? r.faults.slice(0, EVIDENCE_ROWS)
    : r.list.filter((p) => p.gap !== null).sort((a, b) => a.gap - b.gap || a.n - b.n).slice(0, SHORTEST_ROWS);
  const shortestGap = minOf(r.list, 'gap');
  const shortestUp = minOf(r.list, 'sinceUp');
  return {
    title,
    verdict,
    faulty: r.faults.length > 0,
    facts: [
      ['Done', r.presses + ' ' + acts + ' at the user’s own pace; ' + plural(r.list.length, 'press', 'presses') + ' reported'],
      ['Thresholds', 'chatter under ' + r.threshold + ' ms between presses; under ' + RELEASE_BOUNCE_MS + ' ms after a release'],
      [
        'Shortest gaps',
        (shortestGap === null ? '–' : shortestGap + ' ms') + ' between presses; ' +
          (shortestUp === null ? '–' : shortestUp + ' ms') + ' from a release to the next press',
      ],
    ],
    table: {
      head: [r.faults.length ? 'Press (faults)' : 'Press (shortest gaps)', 'Time', 'After the press before', 'After its release', 'Judged'],
      rows: rows.map((p) => [
        String(p.n),
        secs(p.t - r.t0),
        p.gap === null ? '–' : p.gap + ' ms',
        p.sinceUp === null ? '–' : p.sinceUp + ' ms',
        KIND_WORDS[p.kind],
      ]),
    },
    notes: [
      (r.faults.length
        ? 'No finger presses ' + what + ' again within ' + r.threshold + ' ms, or within ' + RELEASE_BOUNCE_MS +
          ' ms of letting go: each fault is one press reported twice, as a worn or faulty switch does. '
        : '') + 'Times count from the check’s first press.',
    ],
  };
}
