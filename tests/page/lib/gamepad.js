// Stand-in controllers for the Gamepad view's tests: an init script that replaces
// navigator.getGamepads() with pads played from small recorded timelines, and helpers that write
// those timelines. Shared by the Chromium suite and the Firefox lane.
'use strict';

// Runs in the page before its script. window.__pads.connect(desc) plugs in a pad and fires
// gamepadconnected; disconnect(index) unplugs it. A pad's timeline is a list of states from the
// moment it was plugged in: { at, ts?, b?: { button: value }, a?: [axes] }. A state shows from `at`
// on (the browser's copy as the page can read it) and carries the stamp `ts` (the browser's read
// time; `at` unless given), so a test can hand the page states read closer together than its
// frames. Buttons not named in a state are up; axes not given are at rest.
function padStub() {
  const slots = [];
  const P = { effects: [], reads: 0 };
  window.__pads = P;
  function snapshot(p, state) {
    const since = performance.now() - p.start;
    let cur = state || p.timeline[0];
    for (const s of state ? [] : p.timeline) {
      if (s.at <= since) cur = s;
      else break;
    }
    const values = new Array(p.buttons).fill(0);
    for (const [i, v] of Object.entries(cur.b || {})) values[Number(i)] = v;
    return {
      id: p.id,
      index: p.index,
      mapping: p.mapping,
      connected: true,
      timestamp: p.start + (cur.ts ?? cur.at),
      buttons: values.map((v) => ({ pressed: v > 0.12, touched: v > 0, value: v })),
      axes: cur.a ? cur.a.slice() : new Array(p.axes).fill(0),
      vibrationActuator: p.actuator,
    };
  }
  function fire(type, pad) {
    const e = new Event(type);
    Object.defineProperty(e, 'gamepad', { value: pad });
    window.dispatchEvent(e);
  }
  P.connect = (desc) => {
    const index = desc.index ?? slots.length;
    const p = { buttons: 17, axes: 4, mapping: 'standard', ...desc, index, start: performance.now() };
    p.timeline = p.timeline || [{ at: 0 }];
    // A pad that can rumble: every effect asked for is recorded and plays to the end.
    p.actuator = p.rumble
      ? {
          effects: p.rumble,
          type: 'dual-rumble',
          playEffect(type, params) {
            P.effects.push({ pad: p.id, type, params });
            return Promise.resolve('complete');
          },
          reset: () => Promise.resolve('complete'),
        }
      : null;
    slots[index] = p;
    fire('gamepadconnected', snapshot(p));
  };
  // A change sent as an event, as some browsers can: `state` (with its `ts`) reaches the page at
  // once, whatever the timeline shows to its next frame.
  P.event = (type, index, state) => fire(type, snapshot(slots[index], state));
  P.disconnect = (index) => {
    const p = slots[index];
    slots[index] = null;
    fire('gamepaddisconnected', { ...snapshot(p), connected: false });
  };
  Navigator.prototype.getGamepads = function getGamepads() {
    P.reads += 1;
    return slots.map((p) => (p ? snapshot(p) : null));
  };
}

// A timeline from states `every` ms apart: each item is a state without its `at`.
function spaced(states, every, from = 0) {
  return states.map((s, i) => ({ at: from + i * every, ...s }));
}

// A stick rolled once around the edge of a square of half-side 1 (x and y each reach ±1; the
// diagonals reach √2), one state at each 5-degree direction, from `first` degrees on.
function squareRoll(first = 0) {
  const states = [];
  for (let k = 0; k < 72; k++) {
    const a = ((first + k * 5) * Math.PI) / 180;
    const r = 1 / Math.max(Math.abs(Math.cos(a)), Math.abs(Math.sin(a)));
    // Up is a negative y on a controller.
    states.push({ a: [r * Math.cos(a), -r * Math.sin(a), 0, 0] });
  }
  return states;
}

module.exports = { padStub, spaced, squareRoll };
