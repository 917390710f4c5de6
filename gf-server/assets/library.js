// Library page: everything downloaded, searchable offline. Wires the
// controls and loads the first page.
import { $, watchApp } from './common.js';
import { clearFilters, load, loadFacets, turn } from './library-actions.js';
import { GROUPS, markGroups } from './library-filters.js';
import './library-listing.js';
import { PAGE, note, readAddress, state } from './library-state.js';
import { addTypedTag } from './library-tags.js';
import { closeViewer, step } from './library-viewer.js';

// controls
GROUPS.forEach(function (g) {
  $(g[0]).addEventListener('click', function (e) {
    const b = e.target.closest('button[data-value]');
    if (!b) return;
    state.filters[g[1]] = b.dataset.value;
    state.offset = 0;
    markGroups();
    load();
  });
});
$('q').addEventListener('input', function () {
  clearTimeout(state.searchTimer);
  state.searchTimer = setTimeout(function () {
    let v = $('q').value.trim();
    if (v === state.filters.q) return;
    state.filters.q = v;
    state.offset = 0;
    load();
  }, 250);
});
$('minscore').addEventListener('change', function () {
  const v = $('minscore').value.trim();
  const n = parseFloat(v);
  if (v !== '' && !(isFinite(n) && n >= 0 && n <= 1)) {
    note('err', 'Minimum score must be between 0 and 1');
    $('minscore').value = state.filters.min_score;
    return;
  }
  state.filters.min_score = v;
  state.offset = 0;
  load();
});
$('keptonly').addEventListener('change', function () {
  state.filters.kept = $('keptonly').checked;
  state.offset = 0;
  load();
});
$('clear').addEventListener('click', clearFilters);
$('reload').addEventListener('click', function () {
  load();
  loadFacets();
});
$('prev').addEventListener('click', function () { if (!$('prev').disabled) turn(-PAGE); });
$('next').addEventListener('click', function () { if (!$('next').disabled) turn(PAGE); });
$('v-prev').addEventListener('click', function () { step(-1); });
$('v-next').addEventListener('click', function () { step(1); });
$('v-close').addEventListener('click', closeViewer);
$('v-tag-add').addEventListener('click', addTypedTag);
$('v-tag').addEventListener('keydown', function (e) {
  if (e.key === 'Enter') {
    e.preventDefault();
    addTypedTag();
  }
});
document.addEventListener('keydown', function (e) {
  if (state.openIndex < 0) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    closeViewer();
    return;
  }
  const t = e.target;
  const typing = t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable);
  if (typing) return;
  if (e.key === 'ArrowLeft') step(-1);
  else if (e.key === 'ArrowRight') step(1);
});
$('v-body').addEventListener('touchstart', function (e) {
  if (e.touches.length !== 1) { state.touchStart = null; return; }
  state.touchStart = { x: e.touches[0].clientX, y: e.touches[0].clientY };
}, { passive: true });
$('v-body').addEventListener('touchend', function (e) {
  if (!state.touchStart || e.changedTouches.length < 1) return;
  const dx = e.changedTouches[0].clientX - state.touchStart.x;
  const dy = e.changedTouches[0].clientY - state.touchStart.y;
  state.touchStart = null;
  if (Math.abs(dx) > 60 && Math.abs(dx) > Math.abs(dy)) step(dx < 0 ? 1 : -1);
  else if (dy > 90 && dy > Math.abs(dx)) closeViewer();
});
// start
readAddress();
$('q').value = state.filters.q;
$('minscore').value = state.filters.min_score;
$('keptonly').checked = state.filters.kept;
markGroups();
loadFacets();
load();
watchApp();
