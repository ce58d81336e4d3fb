// Animation frames, or without them a timer of about one frame, so meters and plots still run.
const hasRaf = typeof window.requestAnimationFrame === 'function';
export function nextFrame(fn) {
  return hasRaf ? window.requestAnimationFrame(fn) : setTimeout(fn, 16);
}
export function cancelFrame(h) {
  if (hasRaf) window.cancelAnimationFrame(h);
  else clearTimeout(h);
}
