// A WAV file of 16-bit PCM: a RIFF header, then interleaved samples in chunks (Int16Arrays), in this
// machine's byte order, little-endian on every platform the page runs on.
export function wavBlob(chunks, channels, rate) {
  let samples = 0;
  for (const c of chunks) samples += c.length;
  const h = new DataView(new ArrayBuffer(44));
  const tag = (o, s) => {
    for (let i = 0; i < 4; i++) h.setUint8(o + i, s.charCodeAt(i));
  };
  tag(0, 'RIFF');
  h.setUint32(4, 36 + samples * 2, true);
  tag(8, 'WAVE');
  tag(12, 'fmt ');
  h.setUint32(16, 16, true);
  h.setUint16(20, 1, true);
  h.setUint16(22, channels, true);
  h.setUint32(24, rate, true);
  h.setUint32(28, rate * channels * 2, true);
  h.setUint16(32, channels * 2, true);
  h.setUint16(34, 16, true);
  tag(36, 'data');
  h.setUint32(40, samples * 2, true);
  return new Blob([h, ...chunks], { type: 'audio/wav' });
}
