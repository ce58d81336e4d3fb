// Browsers that lack or break an optional feature, made in an init script before the page's own
// script runs; and a live-resource counter for the long-use benchmark.
'use strict';

// Runs in the page. `names` lists the breakages to apply; each leaves a check in
// window.__broken[name], a function that is true while the breakage holds, so a test can tell a
// page that coped from a breakage that never took effect.
function breakFeatures(names) {
  const W = window;
  const checks = {};
  W.__broken = checks;
  // Removes a property for good, also where it is an own property that delete cannot drop, and
  // shadows one inherited from further up (MediaQueryList inherits addEventListener).
  const gone = (obj, prop) => {
    if (!obj) return;
    delete obj[prop];
    if (prop in obj) Object.defineProperty(obj, prop, { value: undefined, configurable: true, writable: true });
  };
  const refuse = (name) => Promise.reject(new DOMException('refused by the test', name));
  const fail = (name) => {
    throw new DOMException('broken by the test', name);
  };
  const RealCtx = W.AudioContext;
  const realCtxSink = RealCtx && RealCtx.prototype.setSinkId;
  const realMediaSink = HTMLMediaElement.prototype.setSinkId;
  const realLock = Element.prototype.requestPointerLock;
  const BREAK = {
    'audio-gone'() {
      gone(W, 'AudioContext');
      gone(W, 'webkitAudioContext');
      checks[this.name] = () => !W.AudioContext && !W.webkitAudioContext;
    },
    'audio-throws'() {
      // The type is there (with output selection on its prototype); making one fails.
      W.AudioContext = class extends RealCtx {
        constructor() {
          fail('NotSupportedError');
          super();
        }
      };
      gone(W, 'webkitAudioContext');
      checks[this.name] = () => {
        try {
          new W.AudioContext();
          return false;
        } catch {
          return true;
        }
      };
    },
    'panner-gone'() {
      gone(W.BaseAudioContext.prototype, 'createStereoPanner');
      gone(W, 'StereoPannerNode');
      checks[this.name] = () => !W.StereoPannerNode && !W.BaseAudioContext.prototype.createStereoPanner;
    },
    'sink-gone'() {
      gone(RealCtx.prototype, 'setSinkId');
      gone(HTMLMediaElement.prototype, 'setSinkId');
      checks[this.name] = () => !W.AudioContext.prototype.setSinkId && !HTMLMediaElement.prototype.setSinkId;
    },
    // Every named device is refused, as when it was unplugged a moment ago; the default still works.
    'ctx-sink-rejects'() {
      RealCtx.prototype.setSinkId = function (id) {
        return id ? refuse('NotFoundError') : realCtxSink.call(this, id);
      };
      checks[this.name] = () => W.AudioContext.prototype.setSinkId !== realCtxSink;
    },
    'media-sink-rejects'() {
      W.__mediaSinks = [];
      HTMLMediaElement.prototype.setSinkId = function (id) {
        W.__mediaSinks.push(id);
        return id ? refuse('NotFoundError') : realMediaSink.call(this, id);
      };
      checks[this.name] = () => HTMLMediaElement.prototype.setSinkId !== realMediaSink;
    },
    'media-gone'() {
      gone(Navigator.prototype, 'mediaDevices');
      gone(navigator, 'mediaDevices');
      checks[this.name] = () => !navigator.mediaDevices;
    },
    // The error's name comes from window.__gumError at the time of the request ('' for none).
    'gum-rejects'() {
      W.__gumError = 'NotAllowedError';
      MediaDevices.prototype.getUserMedia = function () {
        if (W.__gumError) return refuse(W.__gumError);
        const e = new Error('refused without a name');
        e.name = '';
        return Promise.reject(e);
      };
      checks[this.name] = () => true;
    },
    'gum-throws'() {
      MediaDevices.prototype.getUserMedia = function () {
        throw new TypeError('getUserMedia is broken');
      };
      checks[this.name] = () => true;
    },
    'enum-rejects'() {
      MediaDevices.prototype.enumerateDevices = () => refuse('NotAllowedError');
      checks[this.name] = () => true;
    },
    'recorder-gone'() {
      gone(W, 'MediaRecorder');
      checks[this.name] = () => !W.MediaRecorder;
    },
    'recorder-throws'() {
      const R = W.MediaRecorder;
      W.MediaRecorder = class extends R {
        constructor() {
          fail('NotSupportedError');
          super();
        }
      };
      checks[this.name] = () => W.MediaRecorder !== R;
    },
    'lock-gone'() {
      gone(Element.prototype, 'requestPointerLock');
      checks[this.name] = () => typeof Element.prototype.requestPointerLock !== 'function';
    },
    // An older browser: no promise; the lock comes, and the answer is told only by events.
    'lock-legacy'() {
      Element.prototype.requestPointerLock = function () {
        const p = realLock.call(this);
        if (p && p.catch) p.catch(() => {});
        return undefined;
      };
      checks[this.name] = () => Element.prototype.requestPointerLock !== realLock;
    },
    'lock-legacy-refused'() {
      Element.prototype.requestPointerLock = function () {
        setTimeout(() => document.dispatchEvent(new Event('pointerlockerror')), 0);
        return undefined;
      };
      checks[this.name] = () => Element.prototype.requestPointerLock !== realLock;
    },
    'lock-throws'() {
      Element.prototype.requestPointerLock = function () {
        throw new TypeError('requestPointerLock is broken');
      };
      checks[this.name] = () => Element.prototype.requestPointerLock !== realLock;
    },
    'lock-rejects'() {
      Element.prototype.requestPointerLock = () => refuse('NotAllowedError');
      checks[this.name] = () => Element.prototype.requestPointerLock !== realLock;
    },
    'clip-gone'() {
      gone(Navigator.prototype, 'clipboard');
      checks[this.name] = () => !navigator.clipboard;
    },
    'clip-throws'() {
      Clipboard.prototype.writeText = () => fail('NotAllowedError');
      checks[this.name] = () => true;
    },
    'clip-rejects'() {
      Clipboard.prototype.writeText = () => refuse('NotAllowedError');
      checks[this.name] = () => true;
    },
    'storage-getter-throws'() {
      Object.defineProperty(W, 'localStorage', {
        configurable: true,
        get: () => fail('SecurityError'),
      });
      checks[this.name] = () => {
        try {
          return !W.localStorage;
        } catch {
          return true;
        }
      };
    },
    'storage-methods-throw'() {
      Storage.prototype.getItem = () => fail('SecurityError');
      Storage.prototype.setItem = () => fail('QuotaExceededError');
      checks[this.name] = () => {
        try {
          W.localStorage.getItem('x');
          return false;
        } catch {
          return true;
        }
      };
    },
    'fs-gone'() {
      gone(Element.prototype, 'requestFullscreen');
      gone(Element.prototype, 'webkitRequestFullscreen');
      checks[this.name] = () => typeof document.documentElement.requestFullscreen !== 'function';
    },
    'fs-rejects'() {
      Element.prototype.requestFullscreen = () => Promise.reject(new TypeError('Permissions check failed'));
      checks[this.name] = () => true;
    },
    'fs-exit-throws'() {
      Document.prototype.exitFullscreen = () => fail('InvalidStateError');
      checks[this.name] = () => true;
    },
    'mm-gone'() {
      gone(W, 'matchMedia');
      checks[this.name] = () => typeof W.matchMedia !== 'function';
    },
    // Older engines: change events only through addListener.
    'mq-no-add-event-listener'() {
      gone(MediaQueryList.prototype, 'addEventListener');
      checks[this.name] = () => typeof W.matchMedia('(min-width: 1px)').addEventListener !== 'function';
    },
    'mq-no-listeners'() {
      gone(MediaQueryList.prototype, 'addEventListener');
      gone(MediaQueryList.prototype, 'addListener');
      checks[this.name] = () => {
        const q = W.matchMedia('(min-width: 1px)');
        return typeof q.addEventListener !== 'function' && typeof q.addListener !== 'function';
      };
    },
  };
  for (const name of names) {
    if (!BREAK[name]) throw new Error('unknown breakage ' + name);
    BREAK[name].call({ name });
  }
}

const BREAKAGES = [
  'audio-gone', 'audio-throws', 'panner-gone', 'sink-gone', 'ctx-sink-rejects', 'media-sink-rejects',
  'media-gone', 'gum-rejects', 'gum-throws', 'enum-rejects', 'recorder-gone', 'recorder-throws',
  'lock-gone', 'lock-legacy', 'lock-legacy-refused', 'lock-throws', 'lock-rejects', 'clip-gone',
  'clip-throws', 'clip-rejects', 'storage-getter-throws', 'storage-methods-throw', 'fs-gone',
  'fs-rejects', 'fs-exit-throws', 'mm-gone', 'mq-no-add-event-listener', 'mq-no-listeners',
];

// Runs in the page. Counts what could outlive its use: media tracks (live ones, by readyState)
// and audio contexts (not yet closed), in window.__live. Held weakly, so the count itself keeps
// nothing alive that the page has let go of.
function countLive() {
  const W = window;
  const tracks = [];
  const contexts = [];
  W.__live = {
    made: () => ({ tracks: tracks.length, contexts: contexts.length }),
    tracks: () => tracks.filter((r) => r.deref() && r.deref().readyState === 'live').length,
    contexts: () => contexts.filter((r) => r.deref() && r.deref().state !== 'closed').length,
  };
  const Ctx = W.AudioContext;
  if (Ctx) {
    W.AudioContext = class extends Ctx {
      constructor(...a) {
        super(...a);
        contexts.push(new WeakRef(this));
      }
    };
  }
  const md = navigator.mediaDevices;
  if (md && md.getUserMedia) {
    const gum = md.getUserMedia.bind(md);
    md.getUserMedia = (c) =>
      gum(c).then((s) => {
        for (const t of s.getTracks()) tracks.push(new WeakRef(t));
        return s;
      });
  }
}

module.exports = { breakFeatures, BREAKAGES, countLive };
