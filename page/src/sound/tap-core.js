// The sample tap, run in the audio worklet (tap.worklet.js) and, without a worklet, on the page:
// counts clipped sample frames (any channel at or above -0.1 dBFS), measures the RMS of a span, and
// captures a span as interleaved 16-bit PCM sent on in chunks of 2,048 frames. Given the context's
// frame of each block (`frame`), a capture says where it began on that clock (`capFrom`), which is
// how the loopback times a round trip.
export function sndTapCore(post, rate) {
  const CLIP = Math.pow(10, -0.1 / 20);
  const CHUNK = 2048;
  let clips = 0;
  let sent = -1;
  let tick = 0;
  let noiseLeft = 0;
  let sum = 0;
  let count = 0;
  let capLeft = 0;
  let capId = 0;
  let capCh = 0;
  let pcm = null;
  let at = 0;
  const ship = () => {
    if (pcm && at) {
      const part = pcm.slice(0, at);
      post({ pcm: part, ch: capCh, id: capId }, [part.buffer]);
    }
    pcm = null;
    at = 0;
    capLeft = 0;
    post({ captured: capId });
  };
  return {
    command(m) {
      if (m.noise) {
        noiseLeft = Math.round(m.noise * rate);
        sum = 0;
        count = 0;
      }
      if (m.capture) {
        capLeft = Math.round(m.capture * rate);
        capId = m.id;
        capCh = 0;
        pcm = null;
        at = 0;
      }
      if (m.stop) ship();
    },
    feed(chans, n, frame) {
      const k = chans.length;
      if (!k) return;
      for (let i = 0; i < n; i++) {
        let big = 0;
        for (let c = 0; c < k; c++) {
          const v = chans[c][i];
          if (v > big) big = v;
          else if (-v > big) big = -v;
        }
        if (big >= CLIP) clips++;
      }
      if (noiseLeft > 0) {
        const m = Math.min(n, noiseLeft);
        for (let c = 0; c < k; c++) {
          const d = chans[c];
          for (let i = 0; i < m; i++) sum += d[i] * d[i];
        }
        count += m * k;
        noiseLeft -= m;
        if (!noiseLeft) post({ noise: Math.sqrt(sum / count) });
      }
      if (capLeft > 0) {
        if (!capCh) {
          capCh = k;
          if (frame !== undefined) post({ capFrom: frame, id: capId });
        }
        const m = Math.min(n, capLeft);
        for (let i = 0; i < m; i++) {
          if (!pcm) pcm = new Int16Array(CHUNK * capCh);
          for (let c = 0; c < capCh; c++) {
            // Samples that came from 16 bits are k / 32768: this gives k back exactly.
            const v = Math.round(chans[Math.min(c, k - 1)][i] * 32768);
            pcm[at++] = v > 32767 ? 32767 : v < -32768 ? -32768 : v;
          }
          if (at === pcm.length) {
            post({ pcm, ch: capCh, id: capId }, [pcm.buffer]);
            pcm = null;
            at = 0;
          }
        }
        capLeft -= m;
        if (!capLeft) ship();
      }
      tick += n;
      if (tick >= rate / 10) {
        tick = 0;
        if (clips !== sent) post({ clips: (sent = clips) });
      }
    },
  };
}
