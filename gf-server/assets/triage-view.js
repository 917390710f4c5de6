// Triage page: the datasets, their items and the filtered, sorted view.
import { $, clamp, fmtInt } from './common.js';
import { fetchDatasets, fetchScored } from './triage-actions.js';
import { FILTERS, LABELS, S, V, changed, countWord, isScored, showMessage, state } from './triage-state.js';

export function toItem(raw) {
  function num(v) { return typeof v === 'number' ? v : null; }
  function txt(v) { return typeof v === 'string' ? v : null; }
  return {
    file: String(raw.file),
    id: txt(raw.id),
    title: txt(raw.title),
    referer: txt(raw.referer),
    score: num(raw.score),
    probe: num(raw.probe),
    clip: num(raw.clip),
    heuristic: num(raw.heuristic),
    region_score: num(raw.region_score),
    domain: txt(raw.domain),
    color_mode: txt(raw.color_mode),
    label: txt(raw.label)
  };
}
export function byName(a, b) { return a.file < b.file ? -1 : a.file > b.file ? 1 : 0; }
export function sortView(view) {
  if (S.sort === 'score_desc' || S.sort === 'score_asc') {
    const dir = S.sort === 'score_desc' ? -1 : 1;
    view.sort(function (a, b) {
      const sa = isScored(a), sb = isScored(b);
      if (sa !== sb) return sa ? -1 : 1;
      if (sa && a.score !== b.score) return dir * (a.score - b.score);
      return byName(a, b);
    });
  } else if (S.sort === 'file') {
    view.sort(byName);
  } else if (S.sort === 'random') {
    // Seeded, so the order stays put while the user works.
    let s = (S.seed >>> 0) || 1;
    for (let i = view.length - 1; i >= 1; i--) {
      s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
      const j = s % (i + 1);
      const t = view[i];
      view[i] = view[j];
      view[j] = t;
    }
  }
}
export function passesFilter(item) {
  if (S.filter === 'all') return true;
  if (S.filter === 'untagged') return item.label == null;
  return item.label === S.filter;
}
// Labelling never calls this: changed cards stay where they are until the
// user refreshes, so nothing jumps under the cursor.
export function buildView(keepItem) {
  const view = S.items.filter(passesFilter);
  sortView(view);
  S.view = view;
  S.stale.clear();
  updateStale();
  let cursor = S.cursor;
  if (keepItem) {
    const at = view.indexOf(keepItem);
    if (at >= 0) cursor = at;
  }
  S.cursor = clamp(cursor, 0, Math.max(0, view.length - 1));
  changed.emit('grid');
  changed.emit('focus');
  if (V.lbOpen) changed.emit('lightbox');
}
export function tally() {
  let c = { petrified: 0, partial: 0, normal: 0, untagged: 0, all: S.items.length };
  for (let i = 0; i < S.items.length; i++) {
    let l = S.items[i].label;
    if (LABELS.indexOf(l) >= 0) c[l]++;
    else c.untagged++;
  }
  return c;
}
export function updateCounts() {
  const c = tally();
  FILTERS.forEach(function (k) { $('n-' + k).textContent = fmtInt(c[k]); });
  const labelled = c.petrified + c.partial + c.normal;
  $('progress-bar').style.width = (c.all ? (labelled / c.all) * 100 : 0) + '%';
  $('progress-txt').textContent = fmtInt(labelled) + ' / ' + fmtInt(c.all) + ' labeled';
}
export function updateStale() {
  $('stale').hidden = S.stale.size === 0;
  $('stale-n').textContent = fmtInt(S.stale.size);
}
// While the datasets or a dataset load, the grid holds a screen's height,
// so the cards coming in move nothing that was on the screen.
function setLoading(on) {
  if (on) $('grid').setAttribute('aria-busy', 'true');
  else $('grid').removeAttribute('aria-busy');
}
export function listDatasets() {
  setLoading(true);
  return fetchDatasets().then(function (data) {
    const list = data && Array.isArray(data.datasets) ? data.datasets : [];
    const picker = $('ds');
    picker.textContent = '';
    list.forEach(function (d) {
      const o = document.createElement('option');
      o.value = d.name;
      o.textContent = (d.title || d.name) + '  (' + fmtInt(d.count || 0) + ')';
      picker.appendChild(o);
    });
    if (!list.length) {
      setLoading(false);
      showMessage('Nothing to label yet. Run a search on the Scrape page first.', 'warn');
      buildView();
      return;
    }
    const names = list.map(function (d) { return d.name; });
    const wanted = new URLSearchParams(window.location.search).get('dataset');
    let pick;
    if (wanted !== null && names.indexOf(wanted) >= 0) pick = wanted;
    else if (typeof state.prefs.dataset === 'string' && names.indexOf(state.prefs.dataset) >= 0) pick = state.prefs.dataset;
    else {
      const real = list.filter(function (d) { return !d.virtual; })[0];
      pick = (real || list[0]).name;
    }
    picker.value = pick;
    loadDataset(pick);
  }, function (err) {
    setLoading(false);
    showMessage("Couldn't list datasets: " + err.message, 'err');
  });
}
export function setAddressDataset(name) {
  try {
    const url = new URL(window.location.href);
    url.searchParams.set('dataset', name);
    window.history.replaceState(window.history.state, '', url.toString());
  } catch (e) {
    // The address only helps a reload come back here.
  }
}
export function clearCards() {
  if (V.observer) V.observer.disconnect();
  V.sentinel = null;
  clearTimeout(V.sliceTimer);
  V.sliceTimer = null;
  V.target = 0;
  V.cards = new Map();
  V.cursorEl = null;
  S.rendered = 0;
  $('grid').textContent = '';
}
export function loadDataset(name) {
  let token = ++S.loadToken;
  S.dataset = name;
  showMessage('Loading\u2026');
  setLoading(true);
  clearCards();
  S.view = [];
  S.cursor = 0;
  S.selection.clear();
  S.anchor = null;
  changed.emit('selection');
  setAddressDataset(name);
  return fetchScored(name).then(function (data) {
    if (token !== S.loadToken) return;
    setLoading(false);
    const raw = data && Array.isArray(data.items) ? data.items : [];
    S.items = raw.filter(function (r) { return r && typeof r.file === 'string'; }).map(toItem);
    S.byFile = new Map(S.items.map(function (it) { return [it.file, it]; }));
    S.stats = data && data.score_stats && typeof data.score_stats === 'object' ? data.score_stats : null;
    S.cursor = 0;
    updateCounts();
    changed.emit('thresholdControls');
    buildView();
    const bad = data && typeof data.malformed_rows === 'number' ? data.malformed_rows : 0;
    if (bad > 0) showMessage(countWord(bad, 'unreadable row') + " in this dataset's metadata were skipped.", 'warn');
    else showMessage('');
  }, function (err) {
    if (token !== S.loadToken) return;
    setLoading(false);
    S.items = [];
    S.byFile = new Map();
    S.stats = null;
    S.cursor = 0;
    updateCounts();
    changed.emit('thresholdControls');
    buildView();
    showMessage("Couldn't load dataset: " + err.message, 'err');
  });
}
changed.on('counts', updateCounts);
changed.on('stale', updateStale);
