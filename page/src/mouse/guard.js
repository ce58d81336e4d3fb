// Back and Forward side buttons in browsers that keep them for their own history: Firefox on Linux
// sends the page no event for them and steps through the history instead. On the Mouse view the
// current history entry is flanked by two guard entries with the same address, so either button
// steps onto a guard; the page counts that as the button and steps back onto the middle entry.
// Browsers skip entries made before the user touched the page when going back, so the guard is set
// at the first press of a mouse button or key on the view, not at load.
import { active, fromHash, say, tabs } from '../core/shell.js';

const GUARD_KEY = 'ondrelGuard';
// A history step this soon after the browser reported the same side button as a mouse event is
// that press's own navigation (some browsers do both), not a second press.
export const GUARD_ECHO_MS = 1000;
const guard = { settling: false, pendingView: null, unavailable: false };
// When a key that steps through the history (Alt+Left, the Back key, Command+[ …) last went down on
// the Mouse view: the step that follows is the keyboard's, which the guard lets through.
let historyKeyAt = -Infinity;
// What a step onto a guard means to the Mouse view, given the side button it stands for and when.
let guardStep = () => {};
export function onGuardStep(fn) {
  guardStep = fn;
}

export function noteHistoryKey(e) {
  const arrow = e.key === 'ArrowLeft' || e.key === 'ArrowRight';
  if (
    e.key === 'BrowserBack' ||
    e.key === 'BrowserForward' ||
    (e.altKey && arrow) ||
    (e.metaKey && (arrow || e.key === '[' || e.key === ']'))
  ) {
    historyKeyAt = e.timeStamp;
  }
}

function guardAt() {
  const s = history.state;
  return s && typeof s === 'object' ? s[GUARD_KEY] || null : null;
}

// Steps onto the middle entry once the browser has made it (history steps are asynchronous).
function guardSettle() {
  guard.settling = true;
  history.back();
}

// Sets the guard around the current Mouse view entry, or makes a new forward guard when the middle
// entry is already in place (coming back to the view drops it, as a new view entry replaces it).
export function armGuard() {
  if (guard.settling || guard.unavailable || active !== 'mouse' || guardAt() === 'mid') return;
  try {
    history.replaceState({ [GUARD_KEY]: 'back' }, '');
    history.pushState({ [GUARD_KEY]: 'mid' }, '');
    history.pushState({ [GUARD_KEY]: 'fwd' }, '');
    guardSettle();
  } catch {
    try {
      history.replaceState(null, '');
    } catch {
      // Nothing was changed.
    }
    guardUnavailable();
  }
}

function guardUnavailable() {
  guard.unavailable = true;
  say(
    'mouse',
    'This browser does not let the page follow its history, so the Back and Forward buttons can be tested here only if the browser reports them as button presses.',
    'warn',
  );
}

// A tab clicked while the guard is settling waits for it: a view entry made now would sit behind
// the forward guard, and the pending step would land on the guard instead of the new view.
export function guardHoldsTab(v) {
  if (!guard.settling) return false;
  guard.pendingView = v;
  return true;
}

window.addEventListener('popstate', (e) => {
  const at = guardAt();
  if (guard.settling) {
    guard.settling = false;
    const v = guard.pendingView;
    guard.pendingView = null;
    if (at === 'mid') {
      if (v) tabs[v].click();
      return;
    }
    // Another step came first (a second press right after the first): it is handled as usual.
  }
  if (active !== 'mouse') {
    // Back onto the Mouse view from a later view: the forward guard was dropped when that view's
    // entry was made, so make it again.
    if (at === 'mid' && fromHash() === 'mouse') {
      try {
        history.pushState({ [GUARD_KEY]: 'fwd' }, '');
        guardSettle();
      } catch {
        guardUnavailable();
      }
    }
    return;
  }
  if (fromHash() !== 'mouse' || (at !== 'back' && at !== 'fwd')) return;
  if (e.timeStamp - historyKeyAt < GUARD_ECHO_MS) {
    // The keyboard's step: back goes on past the guard to the entry before the view, as without
    // the guard; forward has nothing beyond the guard, so the view stays. Neither is a button.
    historyKeyAt = -Infinity;
    if (at === 'fwd') guard.settling = true;
    history.back();
    return;
  }
  guardStep(at === 'back' ? 3 : 4, e.timeStamp);
  guard.settling = true;
  if (at === 'back') history.forward();
  else history.back();
});
