// The sample tap as an audio worklet processor. The build bundles this file on its own and hands the
// page its text, which the sound lab loads as the worklet's module.
import { sndTapCore } from './tap-core.js';

registerProcessor(
  'snd-tap',
  class extends AudioWorkletProcessor {
    constructor() {
      super();
      const port = this.port;
      this.core = sndTapCore((m, t) => port.postMessage(m, t || []), sampleRate);
      port.onmessage = (e) => this.core.command(e.data);
    }
    process(inputs) {
      const i = inputs[0];
      if (i && i.length) this.core.feed(i, i[0].length, currentFrame);
      return true;
    }
  },
);
