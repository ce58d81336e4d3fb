// The Gamepad view. Everything it does (the drawing, the checks, reading the controller) is the
// lazy feature gamepad-lab, built the first time the view shows; until then nothing runs.
import './gamepad.css';
// The lab offers its findings here; kept in the page's script so the report and the lab share it.
import '../core/findings.js';
import { lazy, lazyIfLoaded } from '../core/lazy.js';
import { viewHooks } from '../core/shell.js';

viewHooks('gamepad', {
  beforeShow: (n) => {
    if (n !== 'gamepad') lazyIfLoaded('gamepad-lab')?.gamepadHidden();
  },
  afterShow: (n) => {
    if (n === 'gamepad') lazy('gamepad-lab').gamepadShown();
  },
  reset: () => lazyIfLoaded('gamepad-lab')?.gamepadReset(),
});
