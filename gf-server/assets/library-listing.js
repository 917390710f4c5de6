// Library page: the address, the listing of one page of items and the pager.
import { $, api, el, fmtInt } from './common.js';
import { clearFilters } from './library-filters.js';
import { FILTER_KEYS, PAGE, anyFilter, chip, domainLabel, state, titleOf } from './library-state.js';
import { closeViewer, openViewer } from './library-viewer.js';

export function readAddress() {
  let p = new URLSearchParams(location.search);
  FILTER_KEYS.forEach(function (k) {
    if (!p.has(k)) return;
    if (k === 'kept') state.filters.kept = p.get(k) === 'true';
    else state.filters[k] = p.get(k);
  });
  const o = p.get('offset');
  state.offset = o !== null && /^[0-9]+$/.test(o) ? parseInt(o, 10) : 0;
}
export function writeAddress() {
  let p = new URLSearchParams();
  FILTER_KEYS.forEach(function (k) {
    if (k === 'kept') { if (state.filters.kept) p.set('kept', 'true'); }
    else if (state.filters[k] !== '') p.set(k, state.filters[k]);
  });
  if (state.offset !== 0) p.set('offset', String(state.offset));
  const qs = p.toString();
  history.replaceState(null, '', location.pathname + (qs ? '?' + qs : ''));
}
export function showError(text) {
  const box = $('error');
  box.textContent = text;
  box.hidden = !text;
}
export function load() {
  const mine = ++state.loadSeq;
  if (state.inflight) state.inflight.abort();
  const ctl = new AbortController();
  state.inflight = ctl;
  writeAddress();
  $('result-count').textContent = 'loading…';
  const p = new URLSearchParams();
  ['q', 'domain', 'material', 'tag', 'min_score'].forEach(function (k) {
    if (state.filters[k] !== '') p.set(k, state.filters[k]);
  });
  if (state.filters.kept) p.set('kept', 'true');
  p.set('limit', String(PAGE));
  p.set('offset', String(state.offset));
  api('/library/items?' + p.toString(), { signal: ctl.signal })
    .then(function (body) {
      if (mine !== state.loadSeq) return;
      state.inflight = null;
      showError('');
      const list = Array.isArray(body.items) ? body.items : [];
      const count = typeof body.total === 'number' ? body.total : list.length;
      if (list.length === 0 && state.offset > 0 && count > 0) {
        // Rows went away or the filter narrowed: land on the new last page.
        const last = Math.floor((count - 1) / PAGE) * PAGE;
        if (last < state.offset) {
          state.offset = last;
          load();
          return;
        }
      }
      state.items = list;
      state.total = count;
      const reopen = state.openAfterLoad;
      state.openAfterLoad = null;
      if (state.openIndex >= 0 && !reopen) closeViewer();
      render();
      if (reopen && state.items.length) openViewer(reopen === 'first' ? 0 : state.items.length - 1);
      else if (reopen) closeViewer();
    })
    .catch(function (e) {
      if (e && e.name === 'AbortError') return;
      if (mine !== state.loadSeq) return;
      state.inflight = null;
      state.openAfterLoad = null;
      showError('Could not load the library: ' + (e && e.message ? e.message : String(e)));
      $('result-count').textContent = '—';
      updatePager();
    });
}
export function tile(item, i) {
  const t = el('div', 'tile');
  t.tabIndex = 0;
  t.setAttribute('role', 'button');
  t.setAttribute('aria-label', 'Open ' + titleOf(item));
  t.dataset.index = String(i);
  if (item.url) {
    const img = new Image();
    img.loading = 'lazy';
    img.decoding = 'async';
    img.alt = '';
    img.src = item.url;
    t.appendChild(img);
  } else {
    t.appendChild(el('div', 'placeholder', 'no local copy'));
  }
  if (item.keep === true) {
    const dot = el('span', 'kept-dot');
    dot.title = 'kept';
    t.appendChild(dot);
  }
  const chips = el('div', 'chips');
  if (typeof item.score === 'number') chips.appendChild(chip('p:' + item.score.toFixed(2)));
  if (item.domain) chips.appendChild(chip(domainLabel(item.domain)));
  (Array.isArray(item.materials) ? item.materials : []).slice(0, 2).forEach(function (m) {
    chips.appendChild(chip(m));
  });
  t.appendChild(chips);
  t.addEventListener('click', function () { openViewer(i); });
  t.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      openViewer(i);
    }
  });
  return t;
}
export function render() {
  const frag = document.createDocumentFragment();
  state.items.forEach(function (item, i) { frag.appendChild(tile(item, i)); });
  $('grid').replaceChildren(frag);

  const empty = $('empty');
  empty.replaceChildren();
  if (state.items.length === 0) {
    if (anyFilter()) {
      empty.appendChild(document.createTextNode('No images match these filters. '));
      const b = el('button', 'btn btn-outline', 'Clear filters');
      b.type = 'button';
      b.addEventListener('click', clearFilters);
      empty.appendChild(b);
    } else {
      empty.textContent = 'The library is empty. Run a search on the Scrape page — everything it downloads is stored here permanently.';
    }
    empty.hidden = false;
    $('result-count').textContent = '0 results';
  } else {
    empty.hidden = true;
    $('result-count').textContent =
      fmtInt(state.offset + 1) + '–' + fmtInt(state.offset + state.items.length) + ' of ' + fmtInt(state.total);
  }
  updatePager();
}
export function updatePager() {
  $('prev').disabled = state.offset === 0;
  $('next').disabled = state.offset + state.items.length >= state.total;
  $('page-info').textContent = state.total > 0
    ? 'page ' + (Math.floor(state.offset / PAGE) + 1) + ' of ' + Math.max(1, Math.ceil(state.total / PAGE))
    : '';
}
export function turn(delta) {
  const next = Math.max(0, state.offset + delta);
  state.offset = next;
  load();
  window.scrollTo(0, 0);
}
