// Helpers every page uses: server calls, DOM building, toasts, number and
// time formatting. A reply is a failure when its status is not 2xx or when
// its body carries an error text; pages never read a failed call as success.

export const $ = (id) => document.getElementById(id);

export const isObject = (v) => v != null && typeof v === 'object' && !Array.isArray(v);

// ---- DOM ----

// An element with attributes ("class", "text" and any attribute by name;
// null and false are left out, true sets an empty value) and children.
export function h(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v == null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children) if (c != null) e.append(c);
  return e;
}

// The short form: an element with a class and a text.
export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// The JSON of the page's server-rendered values (<script type="application/json" id=…>).
export function pageData(id) {
  const node = $(id);
  if (!node) return {};
  try {
    const v = JSON.parse(node.textContent);
    return isObject(v) ? v : {};
  } catch (e) {
    return {};
  }
}

// A page's change signals: a view subscribes to the changes it draws, and
// the code that changes the state names the change, so state and server
// calls never import a view and views never import each other.
export function signals() {
  const subs = new Map();
  return {
    on(name, fn) {
      if (!subs.has(name)) subs.set(name, []);
      subs.get(name).push(fn);
    },
    emit(name, ...args) {
      for (const fn of subs.get(name) || []) fn(...args);
    },
  };
}

// The status line of a form: its text and its kind ("ok", "err" or none).
export function setStatus(el, text, kind) {
  if (!el) return;
  el.textContent = text || '';
  el.className = 'status' + (kind ? ' ' + kind : '');
}

// ---- numbers and time ----

export const isNum = (v) => typeof v === 'number' && Number.isFinite(v);
// A number, or a string that holds one.
export const isNumeric = (v) => isNum(v) || (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v)));
export const f2 = (v) => Number(v).toFixed(2);
export const numOr = (text, fallback) => {
  const v = parseFloat(text);
  return Number.isFinite(v) ? v : fallback;
};
// Replies widen 32-bit floats (0.7 arrives as 0.699999988…); inputs want the short form.
export const tidy = (v) => (isNum(v) ? String(Math.round(v * 1e6) / 1e6) : String(v));
// An id cut to its first and last 18 characters when longer than 40.
export const shortId = (id) => (id.length <= 40 ? id : id.slice(0, 18) + '…' + id.slice(-18));
// Up to three decimals, as text.
export const fmtNum = (v) => (isNum(v) ? String(Math.round(v * 1000) / 1000) : String(v));
// A count with the reader's digit grouping.
// One formatter for the page: toLocaleString builds a new one at each call,
// which a page counting thousands of events felt. The first one costs
// 15–30 ms (the browser loads its number data), so it is made in a task of
// its own right after the page's scripts, not inside their start.
let intFormat = null;
const numberFormat = () => intFormat || (intFormat = new Intl.NumberFormat());
setTimeout(numberFormat, 0);
export const fmtInt = (n) => numberFormat().format(Number(n || 0));
export const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
// Seconds as "42s", "3m 05s" or "1h 02m".
export function fmtDuration(seconds) {
  const s = Math.max(0, Math.round(Number(seconds) || 0));
  if (s < 60) return s + 's';
  const m = Math.floor(s / 60);
  if (m < 60) return m + 'm ' + String(s % 60).padStart(2, '0') + 's';
  return Math.floor(m / 60) + 'h ' + String(m % 60).padStart(2, '0') + 'm';
}

// ---- server calls ----

// The reply's JSON object ({} for an empty or non-object body); throws an
// Error with .status and .body on a network failure, a non-2xx status or
// an error text in the body.
export async function api(url, opts) {
  let res;
  try {
    res = await fetch(url, opts);
  } catch (e) {
    if (e && e.name === 'AbortError') throw e;  // the page cancelled it
    setAppReachable(false);
    const err = new Error('the app is not responding — is it still running?');
    err.status = 0;
    err.body = null;
    throw err;
  }
  setAppReachable(true);
  let body = null;
  let text = '';
  try {
    text = await res.text();
    body = text ? JSON.parse(text) : null;
  } catch (e) {
    body = null;
  }
  let errorText = isObject(body) && body.error != null && body.error !== false && body.error !== '' ? String(body.error) : '';
  // A failed reply in plain text says why in its body.
  if (!res.ok && !errorText && body === null && text && /^text\/plain/i.test(res.headers.get('Content-Type') || '')) errorText = text.trim().slice(0, 300);
  if (!res.ok || errorText) {
    const err = new Error(errorText || 'HTTP ' + res.status);
    err.status = res.status;
    err.body = body;
    throw err;
  }
  return isObject(body) ? body : {};
}

export function formBody(fields) {
  const p = new URLSearchParams();
  for (const [k, v] of Object.entries(fields || {})) {
    if (v === undefined || v === null) continue;
    p.append(k, typeof v === 'boolean' ? (v ? 'true' : 'false') : String(v));
  }
  return p.toString();
}

// POST of form fields.
export function post(url, fields) {
  return api(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: formBody(fields),
  });
}

// POST of a JSON payload.
export function postJson(url, payload) {
  return api(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(payload),
  });
}

// Sends about one item go out one at a time, in the order they were made: a
// later one waits for the reply to the earlier, so the server ends with what
// the user did last even when the earlier send is slow on the wire.
// queue(keys, send) runs send() once every earlier send on any of the keys
// has its reply (or its failure), and returns what send() returns.
export function perItemQueue() {
  const tails = new Map();
  return (keys, send) => {
    const earlier = [];
    for (const k of keys) if (tails.has(k)) earlier.push(tails.get(k));
    const run = Promise.all(earlier).then(() => send());
    const settled = run.then(() => {}, () => {});
    for (const k of keys) tails.set(k, settled);
    settled.then(() => { for (const k of keys) if (tails.get(k) === settled) tails.delete(k); });
    return run;
  };
}

// ---- whether the app answers ----

// One banner on every page while the app does not answer, gone once it does
// again. Pages listen for "gf:app-down" and "gf:app-back" on window to
// re-read what may have changed meanwhile (the app may have restarted).
let appDown = false;
export const appReachable = () => !appDown;
export function setAppReachable(ok) {
  if (ok === !appDown) return;
  appDown = !ok;
  let bar = $('app-unreachable');
  if (appDown && !bar) {
    bar = h('div', { id: 'app-unreachable', class: 'app-unreachable', role: 'alert',
      text: 'Gleanfold is not answering — it may have stopped or be restarting. This page tries again every few seconds; what it shows may be out of date.' });
    document.body.prepend(bar);
  } else if (!appDown && bar) {
    bar.remove();
  }
  window.dispatchEvent(new Event(appDown ? 'gf:app-down' : 'gf:app-back'));
}
// Asks the app every two seconds (every second while it is away) whether
// it is there; a reply slower than four seconds counts as none.
export function watchApp() {
  const check = async () => {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), 4000);
    let ok = false;
    try {
      const res = await fetch('/api/health', { cache: 'no-store', signal: ctl.signal });
      ok = res.ok;
    } catch (e) {
      ok = false;
    }
    clearTimeout(timer);
    setAppReachable(ok);
    setTimeout(check, appDown ? 1000 : 2000);
  };
  check();
}

// ---- toasts and busy buttons ----

// A toast in #toasts: opts.error (red, an alert), opts.ok (green), opts.kind
// (an extra class), opts.actions ([{label, run}]) and opts.ms (how long it
// stays; 6 s, 12 s for errors).
export function toast(message, opts) {
  const o = opts || {};
  let host = $('toasts');
  if (!host) {
    host = h('div', { id: 'toasts', class: 'toast-host', 'aria-live': 'polite' });
    document.body.append(host);
  }
  const cls = 'toast' + (o.error ? ' err' : '') + (o.ok ? ' ok' : '') + (o.kind ? ' ' + o.kind : '');
  const t = h('div', { class: cls, role: o.error ? 'alert' : 'status' });
  if (o.actions && o.actions.length) {
    t.append(h('div', { text: message }));
    const row = h('div', { class: 'toast-actions' });
    for (const a of o.actions) {
      const b = h('button', { type: 'button', text: a.label });
      b.addEventListener('click', () => { t.remove(); a.run(); });
      row.append(b);
    }
    t.append(row);
  } else if (o.plain) {
    t.textContent = message;
  } else {
    t.append(h('div', { text: message }));
  }
  host.append(t);
  setTimeout(() => t.remove(), o.ms || (o.error ? 12000 : 6000));
  return t;
}
export const toastError = (message, opts) => toast(message, Object.assign({ error: true }, opts || {}));

// Runs `work` with the button disabled and showing `label`.
export async function busy(btn, label, work) {
  const old = btn.textContent;
  btn.disabled = true;
  btn.textContent = label;
  try {
    return await work();
  } finally {
    btn.textContent = old;
    btn.disabled = false;
  }
}
