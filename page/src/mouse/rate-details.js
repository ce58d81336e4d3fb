// The report rate's Details panel on the Mouse view: the figures, a histogram of the intervals and
// the newest intervals over time, the event source and clock in use, per-button timing with the
// chatter threshold, a Reset of its own and a CSV export made in the page. Its elements are made
// when it is first opened and it is painted only while open.
import { fmtN } from '../core/format.js';
import { labElement, labToggle, plotCanvas, plotColours, plotDashed } from '../core/plot.js';
import { canSaveFiles, saveFile } from '../core/save.js';
import {
  CHATTER_CHOICES,
  chatterMs,
  chatterWatchers,
  medianOf,
  pressHolds,
  quantile,
  RELEASE_BOUNCE_MS,
  setChatterMs,
} from '../core/press.js';
import { panels, tr } from '../core/shell.js';
import { watchPalette } from '../core/theme.js';
import { buttonName } from './mouse.js';
import {
  rate,
  RATE_BINS,
  RATE_FINE,
  RATE_KEEP,
  RATE_KEEP_MASK,
  RATE_MIN_INTERVALS,
  RATE_PAUSE_MS,
  RATE_SYSTEM_STEP,
  rateAllHz,
  rateBar,
  rateEnough,
  rateOpen,
  rateRecentHz,
  rateSoon,
  resetRate,
} from './rate.js';

const RATE_PLOT_POINTS = 2000;
const RATE_PLOT_BARS = 60;
const RATE_CSV_NAME = 'ondrel-report-rate.csv';
const RATE_WARN = '#e8590c';
const RATE_FIGURES = [
  ['recent', 'Last second'],
  ['all', 'Whole measurement'],
  ['median', 'Median interval'],
  ['mean', 'Mean interval'],
  ['low1', '1 % low'],
  ['low5', '5 % low'],
  ['jitter', 'Jitter'],
];
const RATE_BUTTON_ROWS = [
  ['Presses', (s) => String(s.presses)],
  ['Doubles', (s) => String(s.doubles)],
  ['Chatter on press', (s) => String(s.chatter)],
  ['Chatter on release', (s) => String(s.releaseChatter)],
  ['Shortest gap', (s) => (s.minGap === null ? '–' : s.minGap + ' ms')],
  ['Median hold', (s) => rateMsOf(medianOf(pressHolds(s)))],
  ['Longest hold', (s) => rateMs(pressHolds(s), 1)],
];

let rateDetailsOpen = false;
let rateParts = null;
let rateButtonsShown = '';
// The palette's colours, read once per palette: reading them styles the page.
let ratePalette = null;

// Sets an element's text only when it changes, so an unchanged figure costs no layout.
function rateText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function rateBuild() {
  const panel = labElement('div', 'ui rate-details', undefined, 'rate-details');
  panel.setAttribute('role', 'region');
  panel.setAttribute('aria-label', 'Report rate details');
  panel.hidden = true;

  const head = labElement('div', 'rate-head');
  const close = labToggle('rate-close', 'Close', 'rate-action');
  head.append(labElement('h2', 'rate-title', 'Report rate'), close);

  const rule = labElement(
    'p',
    'rate-muted',
    'Move the mouse quickly and steadily, in circles, anywhere on this view: a mouse reports only when it has moved, so slow movement reads low. Figures appear after ' +
      RATE_MIN_INTERVALS +
      ' intervals over at least half a second of movement. A pause of more than ' + RATE_PAUSE_MS +
      ' ms ends a stretch of movement and is not an interval.',
  );
  const list = labElement('dl', 'rate-figs');
  const figures = {};
  for (const [key, label] of RATE_FIGURES) {
    const value = labElement('dd', 'mono', '–', 'rate-' + key);
    figures[key] = value;
    list.append(labElement('dt', '', label), value);
  }
  const meaning = labElement(
    'p',
    'rate-muted',
    'The 1 % and 5 % lows are the rates that 99 % and 95 % of the intervals reach, each interval allowed the one clock step it may read long, and never above the median’s rate. Jitter is the standard deviation of the intervals.',
  );
  const coarse = labElement('p', 'rate-coarse', undefined, 'rate-coarse');
  coarse.hidden = true;

  const plots = labElement('div', 'rate-plots');
  plots.hidden = true;
  const hist = labElement('canvas', 'rate-canvas', undefined, 'rate-hist');
  hist.setAttribute('role', 'img');
  hist.setAttribute('aria-label', 'Histogram of the intervals');
  const time = labElement('canvas', 'rate-canvas', undefined, 'rate-time');
  time.setAttribute('role', 'img');
  time.setAttribute('aria-label', 'The newest intervals over time');
  const histFig = labElement('figure', 'rate-figure');
  histFig.append(hist, labElement('figcaption', 'rate-muted', 'How many intervals of each length (log scale).'));
  const timeFig = labElement('figure', 'rate-figure');
  timeFig.append(time, labElement('figcaption', 'rate-muted', 'The newest intervals, oldest on the left.'));
  plots.append(histFig, timeFig);

  const source = labElement('p', 'rate-muted', undefined, 'rate-source');
  const clock = labElement('p', 'rate-muted', undefined, 'rate-clock');

  const actions = labElement('div', 'rate-actions');
  const reset = labToggle('rate-reset', 'Reset rate', 'rate-action');
  const csv = labToggle('rate-csv', 'Export CSV', 'rate-action');
  actions.append(reset, csv);
  const saved = labElement(
    'p',
    'rate-muted',
    'The CSV holds every interval (the newest ' + fmtN(RATE_KEEP) +
      ' when there are more) and the button timing. It is made in the page; nothing is sent anywhere.',
  );
  const status = labElement('p', 'rate-status', undefined, 'rate-status');
  status.setAttribute('role', 'status');

  const buttonsHead = labElement('h3', 'rate-sub', 'Buttons');
  const chooser = labElement('div', 'rate-chooser');
  const label = labElement('label', '', 'Chatter threshold');
  label.htmlFor = 'rate-chatter';
  const select = labElement('select', '', undefined, 'rate-chatter');
  for (const ms of CHATTER_CHOICES) {
    const option = labElement('option', '', ms + ' ms');
    option.value = String(ms);
    select.append(option);
  }
  select.value = String(chatterMs);
  chooser.append(label, select);
  const chatterText = labElement(
    'p',
    'rate-muted',
    'Two presses of one button closer than this are chatter on press. A press less than ' + RELEASE_BOUNCE_MS +
      ' ms after the release of the same button is chatter on release: the switch bouncing as it opens. Every press so far is judged again when the threshold changes.',
  );
  const buttons = labElement('div', 'rate-buttons', undefined, 'rate-buttons');

  panel.append(
    head, list, rule, meaning, coarse, plots, source, clock, actions, saved, status,
    buttonsHead, chooser, chatterText, buttons,
  );
  panels.mouse.append(panel);
  rateOpen.setAttribute('aria-controls', 'rate-details');

  close.addEventListener('click', () => {
    rateToggle(false);
    rateOpen.focus();
  });
  panel.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    rateToggle(false);
    rateOpen.focus();
  });
  // The wheel scrolls the panel: it stops here, before the Mouse view's wheel counting.
  panel.addEventListener('wheel', (e) => e.stopPropagation(), { passive: true });
  reset.addEventListener('click', () => {
    resetRate();
    status.textContent = '';
  });
  csv.addEventListener('click', rateExport);
  select.addEventListener('change', () => setChatterMs(Number(select.value)));
  chatterWatchers.push((ms) => {
    select.value = String(ms);
    rateSoon();
  });
  // Canvas colours come from the palette, so the plots are painted again when it changes.
  watchPalette(() => {
    ratePalette = null;
    rateDetailsPaint();
  });
  return { panel, figures, coarse, plots, hist, time, source, clock, status, buttons };
}

function rateToggle(open) {
  const first = open && !rateParts;
  if (first) rateParts = rateBuild();
  rateDetailsOpen = open;
  if (rateParts) rateParts.panel.hidden = !open;
  if (first) {
    // The canvases get their size and backing store now, at the click, rather than in the middle
    // of a measurement when single intervals first become readable.
    rateParts.plots.hidden = false;
    plotCanvas(rateParts.hist);
    plotCanvas(rateParts.time);
  }
  rateOpen.setAttribute('aria-expanded', String(open));
  rateBar.classList.toggle('rate-shown', open);
  panels.mouse.classList.toggle('rate-room', open);
  if (open) rateDetailsPaint();
}

// Presses change the button timing the panel shows.
for (const type of ['mousedown', 'mouseup']) {
  window.addEventListener(type, () => {
    if (rateDetailsOpen) rateSoon();
  });
}

// A number with the US English thousands separator and a fixed count of decimals.
function rateNum(x, decimals) {
  const [whole, frac] = x.toFixed(decimals).split('.');
  return whole.replace(/\B(?=(\d{3})+(?!\d))/g, ',') + (frac ? '.' + frac : '');
}

function rateMs(sorted, q) {
  return rateMsOf(quantile(sorted, q));
}

function rateMsOf(v) {
  return v === null ? '–' : Math.round(v) + ' ms';
}

// The q-quantile (nearest rank) of every interval of the measurement, in ms, from the 1 µs bins.
function rateQuantile(q) {
  const rank = Math.max(1, Math.ceil(q * rate.count));
  let seen = 0;
  for (let us = 0; us < RATE_BINS; us++) {
    seen += rate.bins[us];
    if (seen >= rank) return us / 1000;
  }
  return RATE_PAUSE_MS;
}

// The rate that the share q of the intervals reach. Each interval is read to within one clock step,
// so the longest of them read up to a step long: a steady stream would otherwise show lows a step
// below its rate. The allowance never takes a low past the median.
function rateLow(q) {
  const median = rateQuantile(0.5);
  const ms = Math.max(median, rateQuantile(q) - rate.step);
  return ms > 0 ? rateNum(1000 / ms, 1) + ' Hz (' + ms.toFixed(3) + ' ms)' : '–';
}

function rateStepText(step) {
  const us = Math.round(step * 1e4) / 10;
  if (us >= 1000) return rateNum(us / 1000, 3).replace(/\.?0+$/, '') + ' ms';
  return rateNum(us, us < 10 ? 1 : 0).replace(/\.0$/, '') + ' µs';
}

// Whether the reports' stamps step by whole milliseconds (to within a microsecond).
function rateStampsInMs() {
  return rate.stampStep > 0 && Math.abs(rate.stampStep - 1) < 0.0015;
}

// How the browser stamps the reports, where their stamps are coarser than the page's clock.
function rateStampWords() {
  return rateStampsInMs()
    ? 'the browser stamps each report to the millisecond here'
    : 'the browser stamps each report in steps of ' + rateStepText(rate.stampStep) + ' here';
}

// Why the rates are lower bounds, when the page can tell they are; empty otherwise.
function rateBoundText() {
  if (!rate.lowerBound) return '';
  if (rate.stampStep >= RATE_SYSTEM_STEP) {
    return (
      ' Reports stamped this coarsely come from the windowing system’s motion events, which it merges when they come fast, so the rates are lower bounds.'
    );
  }
  return (
    ' ' + rateNum(rate.merged * 100, 1) +
    ' % of the reports came after a long interval with the movement of several, as merged reports do, so the rates are lower bounds.'
  );
}

// Figures of single intervals need a clock step of at most 1/16 of the mean interval.
function rateFineEnough() {
  return rate.step > 0 && rate.step * RATE_FINE <= rate.sum / rate.count;
}

function rateSourceText() {
  const left =
    rate.backwards > 0
      ? ' ' + rate.backwards + (rate.backwards === 1 ? ' report was' : ' reports were') +
        ' stamped earlier than the one before and left out.'
      : '';
  const bound = rateBoundText();
  switch (rate.source) {
    case 'raw':
      return (
        (bound
          ? 'Source: pointerrawupdate events, but not one for each report here.' + bound
          : 'Source: pointerrawupdate events, one for each report as it arrives.') + left
      );
    case 'coalesced':
      return 'Source: the coalesced events of each pointermove, which carry every report of a frame.' + bound + left;
    case 'move':
      return "Source: pointermove events. This browser merges the reports of a frame into one event, so the figure cannot go above the screen's frame rate." + bound + left;
    default:
      return 'Source: none yet.';
  }
}

function rateClockText() {
  if (rate.stampStep > 0) {
    const words = rateStampWords();
    return (
      'Clock: ' + words + ', so each interval is read to within ' + rateStepText(rate.stampStep) +
      (rate.clock > 0 ? '; the page’s own clock steps by ' + rateStepText(rate.clock) + '.' : '.')
    );
  }
  if (rate.clock === 0) return 'Clock: not read yet.';
  if (!(rate.clock > 0)) return 'Clock: its step could not be read.';
  return (
    'Clock: steps of ' + rateStepText(rate.clock) + ', so each interval is read to within one step' +
    (window.crossOriginIsolated === true
      ? '; the page is cross-origin isolated.'
      : "; the page is not cross-origin isolated (served by Ondrel's own launcher it is, with a finer clock).")
  );
}

function rateCoarseText() {
  if (!(rate.step > 0)) return 'The page’s clock could not be read, so figures for single intervals are not shown.';
  const hz = rateAllHz();
  return (
    'Single intervals cannot be told apart here: at ' + fmtN(hz) + ' Hz an interval lasts ' +
    (1000 / hz).toFixed(3) + ' ms, and ' +
    (rate.stampStep > 0 ? rateStampWords() + ' (steps of ' : 'the clock moves in steps of ') + rate.step.toFixed(3) +
    (rate.stampStep > 0 ? ' ms).' : ' ms.') + ' Figures for single intervals need a clock at least ' + RATE_FINE +
    ' times finer than the interval. The rates above hold all the same: they depend only on the two ends of each stretch of movement.'
  );
}

// The figures as the panel writes them; the report takes the same words.
function rateFigureTexts() {
  const enough = rate.count > 0 && rateEnough();
  const fine = enough && rateFineEnough();
  const seconds = rateNum(rate.sum / 1000, 1);
  return {
    enough,
    fine,
    recent: enough ? rateNum(rateRecentHz(), 1) + ' Hz' : '–',
    all: enough
      ? rateNum(rateAllHz(), 1) + ' Hz (' + fmtN(rate.count) + ' intervals in ' + seconds + ' s of movement)'
      : fmtN(rate.count) + ' intervals over ' + seconds + ' s so far',
    mean: enough ? (rate.sum / rate.count).toFixed(3) + ' ms' : '–',
    median: fine ? rateQuantile(0.5).toFixed(3) + ' ms' : '–',
    low1: fine ? rateLow(0.99) : '–',
    low5: fine ? rateLow(0.95) : '–',
    jitter: fine ? Math.sqrt(rate.m2 / rate.count).toFixed(3) + ' ms' : '–',
  };
}

function rateDetailsPaint() {
  if (!rateDetailsOpen || !rateParts) return;
  const p = rateParts;
  const f = p.figures;
  const texts = rateFigureTexts();
  const { enough, fine } = texts;
  for (const [key] of RATE_FIGURES) rateText(f[key], texts[key]);
  p.coarse.hidden = !enough || fine;
  if (enough && !fine) rateText(p.coarse, rateCoarseText());
  p.plots.hidden = !fine;
  if (fine) rateDrawPlots(p);
  rateText(p.source, rateSourceText());
  rateText(p.clock, rateClockText());
  rateButtonsPaint(p.buttons);
}

// The report's part of the Mouse view: the buttons' timing and the report rate with its limits on
// this system, in the panel's own words and figures.
function rateFindings() {
  const sections = [];
  const stats = [...tr.mouse.stats.entries()].sort((a, b) => a[0] - b[0]);
  if (stats.length) {
    sections.push({
      title: 'Buttons',
      table: {
        head: ['Button', ...RATE_BUTTON_ROWS.map(([label]) => label)],
        rows: stats.map(([id, s]) => [buttonName(id), ...RATE_BUTTON_ROWS.map(([, get]) => get(s))]),
      },
      notes: [
        'Chatter on press: two presses of one button less than ' + chatterMs + ' ms apart (the chatter threshold). Chatter on release: a press less than ' +
          RELEASE_BOUNCE_MS + ' ms after the release of the same button.',
      ],
    });
  }
  // A rate only once the panel would show one: a mouse moved on the way to a button is no measurement.
  const texts = rateFigureTexts();
  if (texts.enough) {
    const facts = RATE_FIGURES.filter(([key]) => texts[key] !== '–').map(([key, label]) => [label, texts[key]]);
    if (rate.lowerBound) facts.push(['Read as', 'lower bounds (see the source below)']);
    const notes = texts.fine ? [] : [rateCoarseText()];
    notes.push(rateSourceText(), rateClockText());
    sections.push({ title: 'Report rate', facts, notes });
  }
  return sections;
}

function rateButtonsPaint(box) {
  const stats = [...tr.mouse.stats.entries()].sort((a, b) => a[0] - b[0]);
  const rows = RATE_BUTTON_ROWS.map(([label, get]) => [label, ...stats.map(([, s]) => get(s))]);
  const names = stats.map(([id]) => buttonName(id));
  const key = JSON.stringify([names, rows]);
  if (key === rateButtonsShown) return;
  rateButtonsShown = key;
  box.textContent = '';
  if (!stats.length) {
    box.append(labElement('p', 'rate-muted', 'No button pressed yet.'));
    return;
  }
  const table = labElement('table', 'rate-table mono');
  const headRow = labElement('tr');
  const corner = labElement('th', '', 'Button');
  corner.scope = 'col';
  headRow.append(corner);
  for (const name of names) {
    const th = labElement('th', '', name);
    th.scope = 'col';
    headRow.append(th);
  }
  const thead = labElement('thead');
  thead.append(headRow);
  const tbody = labElement('tbody');
  for (const [label, ...cells] of rows) {
    const row = labElement('tr');
    const th = labElement('th', '', label);
    th.scope = 'row';
    row.append(th);
    for (const c of cells) row.append(labElement('td', '', c));
    tbody.append(row);
  }
  table.append(thead, tbody);
  box.append(table);
}

function rateDrawPlots(p) {
  if (!ratePalette) ratePalette = plotColours();
  const colours = ratePalette;
  const median = rateQuantile(0.5);
  // Both plots span 0 to twice the median, so the median sits in the middle.
  const top = Math.max(2 * median, rate.step * 4);
  rateDrawHistogram(plotCanvas(p.hist), colours, top, median);
  rateDrawTimeline(plotCanvas(p.time), colours, top, median);
}

const RATE_PAD = { left: 6, right: 6, top: 16, bottom: 18 };

// The plot's area inside the padding, with its base line drawn.
function rateFrame(c, colours) {
  const { ctx, w, h } = c;
  const plotW = w - RATE_PAD.left - RATE_PAD.right;
  const plotH = h - RATE_PAD.top - RATE_PAD.bottom;
  const base = RATE_PAD.top + plotH;
  ctx.strokeStyle = colours.line;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(RATE_PAD.left, base + 0.5);
  ctx.lineTo(w - RATE_PAD.right, base + 0.5);
  ctx.stroke();
  return { plotW, plotH, base };
}

function rateAxisLabels(c, colours, left, middle, right) {
  const { ctx, w, h } = c;
  ctx.fillStyle = colours.muted;
  ctx.font = '11px system-ui, -apple-system, "Segoe UI", sans-serif';
  ctx.textBaseline = 'bottom';
  ctx.textAlign = 'left';
  ctx.fillText(left, RATE_PAD.left, h);
  ctx.textAlign = 'center';
  ctx.fillText(middle, w / 2, h);
  ctx.textAlign = 'right';
  ctx.fillText(right, w - RATE_PAD.right, h);
}

function rateDrawHistogram(c, colours, top, median) {
  if (!c) return;
  const { ctx, w } = c;
  const topUs = Math.round(top * 1000);
  // Bars at least one clock step wide, so rounding leaves no empty bars between full ones.
  const barUs = Math.max(Math.ceil(topUs / RATE_PLOT_BARS), Math.ceil(rate.step * 1000));
  const bars = Math.ceil(topUs / barUs);
  const counts = new Array(bars + 1).fill(0);
  // Only the bins under the plot's top are read; the last bar holds every other interval (each
  // counted interval is in exactly one bin).
  const end = Math.min(RATE_BINS, bars * barUs);
  let shown = 0;
  for (let us = 0; us < end; us++) {
    const n = rate.bins[us];
    if (n) {
      counts[Math.floor(us / barUs)] += n;
      shown += n;
    }
  }
  counts[bars] = rate.count - shown;
  const most = Math.max(...counts);
  const { plotW, plotH, base } = rateFrame(c, colours);
  const barW = plotW / (bars + 1);
  for (let b = 0; b <= bars; b++) {
    if (!counts[b]) continue;
    const bh = Math.max(1, (Math.log10(1 + counts[b]) / Math.log10(1 + most)) * plotH);
    // The last bar gathers everything longer than the plot: it is drawn in the warning colour.
    ctx.fillStyle = b === bars ? RATE_WARN : colours.lit;
    ctx.fillRect(RATE_PAD.left + b * barW + 0.5, base - bh, Math.max(1, barW - 1), bh);
  }
  // The median line at the middle of the bar that holds the median's bin.
  const medianBar = Math.min(bars, Math.floor(Math.round(median * 1000) / barUs));
  const mx = RATE_PAD.left + (medianBar + 0.5) * barW;
  plotDashed(ctx, colours.muted, mx, RATE_PAD.top - 2, mx, base);
  rateAxisLabels(c, colours, '0 ms', '', top.toFixed(3) + ' ms or more');
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  ctx.fillText('median ' + median.toFixed(3) + ' ms', Math.min(Math.max(mx, 50), w - 50), 1);
}

function rateDrawTimeline(c, colours, top, median) {
  if (!c) return;
  const { ctx, w } = c;
  const n = Math.min(rate.kept, RATE_PLOT_POINTS);
  const { plotW, plotH, base } = rateFrame(c, colours);
  const my = base - (median / top) * plotH;
  plotDashed(ctx, colours.muted, RATE_PAD.left, my, w - RATE_PAD.right, my);
  // The points in one path per colour: one fill each instead of one per point.
  const first = (rate.head - n) & RATE_KEEP_MASK;
  for (const tooLong of [false, true]) {
    ctx.beginPath();
    for (let k = 0; k < n; k++) {
      const gap = rate.gaps[(first + k) & RATE_KEEP_MASK];
      if (gap > top !== tooLong) continue;
      const x = RATE_PAD.left + (n > 1 ? (k / (n - 1)) * plotW : plotW / 2);
      ctx.rect(x - 1, (tooLong ? RATE_PAD.top : base - (gap / top) * plotH) - 1, 2, 2);
    }
    ctx.fillStyle = tooLong ? RATE_WARN : colours.lit;
    ctx.fill();
  }
  rateAxisLabels(c, colours, 'oldest of ' + fmtN(n), 'dashed: median', 'newest');
  ctx.textAlign = 'left';
  ctx.textBaseline = 'top';
  ctx.fillText(top.toFixed(3) + ' ms', RATE_PAD.left, 1);
}

// The CSV: one line per kept interval, then one line per button with the chatter threshold its
// counts were judged by; every line has every column.
function rateCsv() {
  const lines = [
    'record,stretch,end_ms,interval_ms,button,presses,doubles,chatter_on_press,chatter_on_release,shortest_gap_ms,median_hold_ms,longest_hold_ms,chatter_threshold_ms',
  ];
  const first = (rate.head - rate.kept) & RATE_KEEP_MASK;
  let stretch = 0;
  let prevEnd = NaN;
  for (let k = 0; k < rate.kept; k++) {
    const i = (first + k) & RATE_KEEP_MASK;
    const gap = rate.gaps[i];
    const end = rate.ends[i];
    // A new stretch starts where an interval does not begin at the previous one's end.
    if (!(Math.abs(end - gap - prevEnd) < 1e-6)) stretch += 1;
    prevEnd = end;
    lines.push('interval,' + stretch + ',' + end.toFixed(3) + ',' + gap.toFixed(3) + ',,,,,,,,,');
  }
  for (const [id, s] of [...tr.mouse.stats.entries()].sort((a, b) => a[0] - b[0])) {
    const holds = pressHolds(s);
    const med = medianOf(holds);
    const longest = quantile(holds, 1);
    lines.push(
      ['button', '', '', '', '"' + buttonName(id) + '"', s.presses, s.doubles, s.chatter, s.releaseChatter,
        s.minGap === null ? '' : s.minGap, med === null ? '' : med.toFixed(3), longest === null ? '' : longest.toFixed(3),
        chatterMs].join(','),
    );
  }
  return lines.join('\r\n') + '\r\n';
}

function rateExport() {
  const status = rateParts.status;
  if (!canSaveFiles()) {
    status.textContent = 'This browser cannot save a file made in the page.';
    return;
  }
  try {
    saveFile(rateCsv(), 'text/csv', RATE_CSV_NAME);
    status.textContent =
      'Saved ' + RATE_CSV_NAME + ' with ' + fmtN(rate.kept) + (rate.kept === 1 ? ' interval.' : ' intervals.');
  } catch (err) {
    status.textContent = 'The CSV could not be saved.';
  }
}

// What the rest of the page calls (this feature is loaded when the panel is first opened).
export const rateToggleDetails = () => rateToggle(!rateDetailsOpen);
export { rateDetailsPaint, rateFindings };
