// Triage page: labelling one by one.
import { $, isNum } from './common.js';
import { PRELOAD_FOCUS, S, V, cacheUrl, changed, emptyText, fmtScore, isScored, noScoreText, preload, setPressed, setSourceLink } from './triage-state.js';

export function metaRows(item) {
  const rows = [['label', item.label || 'untagged']];
  if (isScored(item)) {
    rows.push(['score', fmtScore(item.score)]);
    if (isNum(item.probe)) rows.push(['probe', fmtScore(item.probe)]);
    if (isNum(item.heuristic)) rows.push(['heuristic', fmtScore(item.heuristic)]);
    if (isNum(item.clip)) rows.push(['clip', fmtScore(item.clip)]);
    if (isNum(item.region_score)) rows.push(['region', fmtScore(item.region_score)]);
  } else {
    rows.push(['score', noScoreText()]);
  }
  if (item.domain) rows.push(['domain', item.domain]);
  if (item.color_mode) rows.push(['color', item.color_mode]);
  rows.push(['file', item.file]);
  return rows;
}
export function renderFocus() {
  const on = S.mode === 'focus';
  $('focus').hidden = !on;
  $('grid').hidden = on;
  $('grid-tools').hidden = on;
  if (!on) return;
  const item = S.view[S.cursor];
  const img = $('focus-img');
  const empty = $('focus-empty');
  const actions = $('focus-actions');
  const meta = $('focus-meta');
  if (!item) {
    V.focusFile = null;
    img.hidden = true;
    img.removeAttribute('src');
    empty.hidden = false;
    empty.textContent = emptyText();
    $('focus-pos').textContent = '0 / 0';
    $('focus-title').textContent = '';
    meta.textContent = '';
    setSourceLink($('focus-src'), null);
    actions.querySelectorAll('button').forEach(function (b) {
      b.disabled = true;
      b.setAttribute('aria-pressed', 'false');
    });
    return;
  }
  actions.querySelectorAll('button').forEach(function (b) { b.disabled = false; });
  if (V.focusFile !== item.file) {
    V.focusFile = item.file;
    empty.hidden = true;
    img.hidden = false;
    img.alt = item.title || item.file;
    img.src = cacheUrl(item.file);
  }
  $('focus-pos').textContent = (S.cursor + 1) + ' / ' + S.view.length;
  $('focus-title').textContent = item.title || item.file;
  meta.textContent = '';
  metaRows(item).forEach(function (r) {
    const dt = document.createElement('dt');
    dt.textContent = r[0];
    const dd = document.createElement('dd');
    dd.textContent = r[1];
    meta.appendChild(dt);
    meta.appendChild(dd);
  });
  setSourceLink($('focus-src'), item.referer);
  setPressed(actions, item.label);
  preload(PRELOAD_FOCUS);
}
changed.on('focus', renderFocus);
