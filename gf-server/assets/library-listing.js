// Library page: the listing of one page of items and the pager.
import { $, el, fmtInt } from './common.js';
import { clearFilters } from './library-actions.js';
import { PAGE, anyFilter, changed, chip, domainLabel, state, titleOf } from './library-state.js';

export function showError(text) {
  const box = $('error');
  box.textContent = text;
  box.hidden = !text;
}
export function tile(item, i) {
  const t = el('div', 'tile');
  t.tabIndex = 0;
  t.setAttribute('role', 'button');
  // Named by its content, so what a speech user reads off the tile (its
  // chips) is part of the name.
  t.appendChild(el('span', 'visually-hidden', 'Open ' + titleOf(item)));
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
  t.addEventListener('click', function () { changed.emit('open', i); });
  t.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      changed.emit('open', i);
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
      fmtInt(state.offset + 1) + '–' + fmtInt(state.offset + state.items.length) +
      (state.totalStale ? ' of about ' : ' of ') + fmtInt(state.total);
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
changed.on('loading', function () { $('result-count').textContent = 'loading…'; });
changed.on('listed', function () {
  showError('');
  render();
});
changed.on('listError', function (text) {
  showError(text);
  $('result-count').textContent = '—';
  updatePager();
});
