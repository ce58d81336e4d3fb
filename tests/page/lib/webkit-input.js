// What WebKitGTK (2.50, on X11) gives a page for input Chromium reports differently, so that the
// Chromium suite can feed it to the page. Measured in the WebKit lane with real X input.
'use strict';

// An init script: Chromium's own, trusted Back and Forward button events then read as WebKitGTK's
// do. WebKitGTK reports those buttons as `mousedown` and `mouseup` with `button` 0, no bit of any
// button in `buttons` and `which` 0 (its "no button"); its pointer events for them have `which` 1.
// The events stay Chromium's, with their time stamps and their trust.
function sideButtonsAsWebKit() {
  const getter = (name) => {
    for (let p = MouseEvent.prototype; p; p = Object.getPrototypeOf(p)) {
      const d = Object.getOwnPropertyDescriptor(p, name);
      if (d && d.get) return d.get;
    }
    return null;
  };
  const button = getter('button');
  const buttons = getter('buttons');
  const which = getter('which');
  const side = (e) => e.isTrusted && (button.call(e) === 3 || button.call(e) === 4);
  const define = (name, get) => Object.defineProperty(MouseEvent.prototype, name, { get, configurable: true, enumerable: true });
  define('button', function () {
    return side(this) ? 0 : button.call(this);
  });
  define('buttons', function () {
    return this.isTrusted ? buttons.call(this) & ~24 : buttons.call(this);
  });
  define('which', function () {
    return side(this) && !(this instanceof PointerEvent) ? 0 : which.call(this);
  });
}

module.exports = { sideButtonsAsWebKit };
