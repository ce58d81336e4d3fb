// About view: the developer's details from the build's configuration, and the copy buttons.
import DEVELOPER from '../../developer.json';
import { byId } from '../core/dom.js';

const COPY_RESTORE_MS = 1600;

const devEmail = byId('dev-email');
const copyEmail = byId('copy-email');

// Configuration values are shown as text only; anything that is not a non-empty string is left out.
function cfgText(v) {
  return typeof v === 'string' ? v.trim() : '';
}

function cfgList(v) {
  return Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : [];
}

// Only https addresses become links; anything else could run script or leave the page unexpectedly.
function httpsUrl(s) {
  try {
    const u = new URL(s);
    return u.protocol === 'https:' ? u.href : '';
  } catch (err) {
    return '';
  }
}

// A dot colour must be a plain colour, so a configured value can never pull in a resource.
function cfgColour(s) {
  const c = cfgText(s);
  try {
    if (c && !/url\(/i.test(c) && window.CSS && CSS.supports('color', c)) return c;
  } catch (err) {
    // Treated as no colour.
  }
  return '';
}

function copyTo(text) {
  try {
    const cb = navigator.clipboard;
    if (!cb || typeof cb.writeText !== 'function') return Promise.resolve(false);
    return Promise.resolve(cb.writeText(text)).then(
      () => true,
      () => false,
    );
  } catch (err) {
    return Promise.resolve(false);
  }
}

function selectText(el) {
  if (!el) return;
  try {
    const range = document.createRange();
    range.selectNodeContents(el);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  } catch (err) {
    // Nothing more to offer; the button still says how to copy.
  }
}

// Each success schedules its own restore, so quick repeated copies keep their own timing.
function copyWithFeedback(btn, text, label, selectOnFail) {
  copyTo(text).then((ok) => {
    if (ok) {
      btn.textContent = 'Copied';
      setTimeout(() => {
        btn.textContent = label;
      }, COPY_RESTORE_MS);
    } else {
      if (selectOnFail) selectOnFail.hidden = false;
      selectText(selectOnFail);
      btn.textContent = 'Press Ctrl+C';
    }
  });
}

function fillDeveloper() {
  const cfg = DEVELOPER && typeof DEVELOPER === 'object' ? DEVELOPER : {};
  byId('dev-name').textContent = cfgText(cfg.name);
  byId('dev-role').textContent = cfgText(cfg.role) || 'Designer and developer';
  byId('dev-rights').textContent = cfgText(cfg.rights);

  const email = cfgText(cfg.email);
  byId('ab-contact').hidden = !email;
  devEmail.textContent = email;
  if (email) devEmail.href = 'mailto:' + email;
  for (const el of document.querySelectorAll('.ab-email-text')) {
    el.textContent = email || "the developer's page";
  }

  const chips = byId('ab-chips');
  for (const p of cfgList(cfg.profiles)) {
    const service = cfgText(p.service);
    const url = httpsUrl(cfgText(p.url));
    if (!service) continue;
    let chip;
    if (url) {
      chip = document.createElement('a');
      chip.href = url;
      chip.target = '_blank';
      chip.rel = 'noopener noreferrer';
      chip.textContent = service + ' ';
      const arrow = document.createElement('span');
      arrow.setAttribute('aria-hidden', 'true');
      arrow.textContent = '↗';
      chip.append(arrow);
    } else {
      // An address with any other scheme is shown, never followed.
      chip = document.createElement('span');
      chip.textContent = p.url ? service + ': ' + cfgText(p.url) : service;
    }
    chip.className = 'ab-chip';
    chips.append(chip);
  }
  const chat = cfg.chat && typeof cfg.chat === 'object' ? cfg.chat : null;
  if (chat && cfgText(chat.service) && cfgText(chat.user)) {
    const label = cfgText(chat.service) + ': ' + cfgText(chat.user);
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'ab-chip';
    b.dataset.copy = cfgText(chat.user);
    b.dataset.label = label;
    b.textContent = label;
    // The user name to select by hand when the clipboard fails: the chip itself then reads
    // "Press Ctrl+C", so the name must be shown beside it.
    const user = document.createElement('code');
    user.className = 'ab-addr ab-chat-user';
    user.textContent = cfgText(chat.user);
    user.hidden = true;
    const wrap = document.createElement('span');
    wrap.className = 'ab-chat';
    wrap.append(b, user);
    chips.append(wrap);
  }
  chips.hidden = chips.childElementCount === 0;

  const credits = byId('ab-credits');
  for (const line of Array.isArray(cfg.credits) ? cfg.credits : []) {
    if (!cfgText(line)) continue;
    const li = document.createElement('li');
    li.textContent = cfgText(line);
    credits.append(li);
  }

  const pay = byId('ab-pay');
  for (const d of cfgList(cfg.donations)) {
    const ticker = cfgText(d.ticker);
    const address = cfgText(d.address);
    if (!ticker || !address) continue;
    const li = document.createElement('li');
    li.className = 'ab-coin';
    const dot = document.createElement('span');
    dot.className = 'ab-dot';
    dot.setAttribute('aria-hidden', 'true');
    const colour = cfgColour(d.color);
    if (colour) dot.style.setProperty('--dot', colour);
    const k = document.createElement('b');
    k.className = 'ab-k';
    k.textContent = ticker;
    const addr = document.createElement('code');
    addr.className = 'ab-addr';
    addr.textContent = address;
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'toggle copy';
    b.dataset.copy = address;
    b.dataset.label = 'Copy address';
    b.textContent = 'Copy address';
    li.append(dot, k, addr, b);
    pay.append(li);
  }
  pay.hidden = pay.childElementCount === 0;
  // Without donation entries there are no addresses or networks to speak of.
  if (pay.hidden) {
    byId('ab-pay-other').textContent = 'To make a donation, get in touch with the developer.';
    byId('ab-pay-check').hidden = true;
  }
}

fillDeveloper();

copyEmail.addEventListener('click', () => {
  copyWithFeedback(copyEmail, devEmail.textContent, 'Copy email', devEmail);
});
for (const el of byId('view-about').querySelectorAll('[data-copy]')) {
  el.addEventListener('click', () => {
    const addr = el.parentElement ? el.parentElement.querySelector('.ab-addr') : null;
    copyWithFeedback(el, el.dataset.copy, el.dataset.label || 'Copy', addr);
  });
}
