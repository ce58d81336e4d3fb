// Numbers as the page writes them.
export function fmtN(n) {
  // Written out by hand so the separator never depends on the user's locale.
  return String(Math.round(n)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
}
