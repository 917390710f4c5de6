// Triage page: the page state, the view state, preferences, messages and
// the write queue every part of the page shares.
import { $, fmtInt, isNum, signals } from './common.js';

export const state = {
  prefs: {},
};

export const CACHE_DATASET = '::cache';
export const UNDO_DEPTH = 50;
export const CONFIRM_SELECTION = 50;
export const DEFAULT_THRESHOLD = 0.7;
export const MESSAGE_MS = 5000;
export const CHUNK = 120;
// Cards built per task while a chunk goes in.
export const SLICE = 24;
export const DEFAULT_TILE = 260;
export const MIN_TILE = 140;
export const MAX_TILE = 640;
export const FULL_DELAY_MS = 300;
export const PRELOAD_FOCUS = 3;
export const PRELOAD_LIGHTBOX = 2;
export const LOOKAHEAD_PX = 600;
export const PREFS_KEY = 'triage.prefs';
export const FILTERS = ['untagged', 'petrified', 'partial', 'normal', 'all'];
export const SORTS = ['score_desc', 'score_asc', 'file', 'random'];
export const LABELS = ['petrified', 'partial', 'normal'];
export const KEY_LABELS = { '1': 'petrified', p: 'petrified', '2': 'partial', a: 'partial', '3': 'normal', n: 'normal', '0': '', x: '' };
// Page state: what the page shows and what it has sent.
export const S = {
  dataset: null,
  items: [],
  byFile: new Map(),
  view: [],
  stale: new Set(),
  filter: 'untagged',
  sort: 'score_desc',
  mode: 'grid',
  tile: DEFAULT_TILE,
  fit: 'contain',
  cursor: 0,
  selection: new Set(),
  anchor: null,
  undo: [],
  undoBusy: false,
  stats: null,
  rendered: 0,
  loadToken: 0,
  inFlight: 0,
  chain: Promise.resolve(),
  seed: (Date.now() % 65536) || 1
};
// What to redraw, by the part that draws it: "focus", "lightbox", "grid",
// "highlight" (scroll), "card" (item), "scores", "move" (step), "selection",
// "labels" (a label changed), "undo", "counts", "stale", "thresholdControls".
export const changed = signals();
// View state: the elements drawn for the page state.
export const V = {
  cards: new Map(),
  cursorEl: null,
  sentinel: null,
  observer: null,
  // Cards the grid holds once the slices still to come are in, and the
  // timer of the next slice.
  target: 0,
  sliceTimer: null,
  lbOpen: false,
  lbFile: null,
  lbToken: 0,
  fullTimer: null,
  fullImg: null,
  returnFocus: null,
  focusFile: null,
  msgTimer: null
};
export function countWord(n, word) { return fmtInt(n) + ' ' + word + (n === 1 ? '' : 's'); }
export function fmtScore(v) { return isNum(v) ? v.toFixed(3) : '\u2014'; }
export function cacheUrl(file) { return '/cache/' + encodeURIComponent(file); }
export function isScored(item) { return isNum(item.score); }
// The cache listing comes from the folder, which keeps no scores: its items
// may well be scored in the library, so they are not called unscored here.
export function noScoreText() { return S.dataset === CACHE_DATASET ? 'no score listed' : 'unscored'; }
export function datasetTitle() { return S.dataset === CACHE_DATASET ? 'All cached images' : String(S.dataset); }
export function readPrefs() {
  try {
    const v = JSON.parse(window.localStorage.getItem(PREFS_KEY));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}
export function savePrefs() {
  try {
    window.localStorage.setItem(PREFS_KEY, JSON.stringify({
      dataset: S.dataset,
      tile: S.tile,
      fit: S.fit,
      sort: S.sort,
      filter: S.filter,
      mode: S.mode,
      threshold: readThreshold()
    }));
  } catch (e) {
    // Private browsing or a full storage only loses the preferences.
  }
}
export function showMessage(text, kind) {
  const el = $('msg');
  clearTimeout(V.msgTimer);
  V.msgTimer = null;
  el.textContent = text || '';
  el.className = 'msg' + (kind ? ' ' + kind : '');
  if (text && !kind) {
    V.msgTimer = setTimeout(function () {
      el.textContent = '';
      el.className = 'msg';
    }, MESSAGE_MS);
  }
}
export function setPressed(container, label) {
  container.querySelectorAll('button[data-label]').forEach(function (b) {
    b.setAttribute('aria-pressed', String(b.getAttribute('data-label') === (label || '')));
  });
}
// Only web addresses become links: a referer is text from an image site,
// and a javascript: or data: address would run in this page.
export function webAddress(text) {
  if (typeof text !== 'string' || text === '') return null;
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  } catch (e) {
    return null;
  }
}
export function setSourceLink(el, referer) {
  const href = webAddress(referer);
  el.rel = 'noopener noreferrer';
  if (href) {
    el.href = href;
    el.hidden = false;
  } else {
    el.removeAttribute('href');
    el.hidden = true;
  }
}
export function preload(count) {
  for (let k = 1; k <= count; k++) {
    const next = S.view[S.cursor + k];
    if (!next) break;
    const im = new Image();
    im.src = cacheUrl(next.file);
  }
}
// What an empty grid or focus view says.
export function emptyText() {
  if (S.dataset == null) return 'Pick a dataset above to start labeling.';
  if (!S.items.length) {
    return S.dataset === CACHE_DATASET
      ? 'No images have been downloaded yet. Run a search on the Scrape page first.'
      : 'This dataset has no items.';
  }
  if (S.filter === 'untagged') return 'Every image here is labeled. Use the tabs above to review a label, or pick another dataset.';
  return 'No images have this label yet.';
}
export function readThreshold() {
  const v = parseFloat($('thresh').value);
  return isFinite(v) ? v : DEFAULT_THRESHOLD;
}
export function scoresUsable() {
  let s = S.stats;
  return !!s && s.scored > 0 && s.distinct > 1;
}
