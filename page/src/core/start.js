// Every module has set itself up; the last act is showing the view the fragment names.
import { fromHash, sayLauncherNote, show } from './shell.js';

export function start() {
  show(fromHash());
  // The launcher's note stands after the page's script, where the heartbeat goes.
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', sayLauncherNote, { once: true });
  else sayLauncherNote();
}
