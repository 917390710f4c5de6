// Triage page: the grid of cards, moving the cursor and the view modes.
import { $, clamp, fmtInt, isNum } from './common.js';
import { cacheUrl, changed, CHUNK, DEFAULT_TILE, emptyText, FILTERS, fmtScore, isScored, LOOKAHEAD_PX, MAX_TILE, MIN_TILE, noScoreText, readThreshold, S, SLICE, SORTS, V } from './triage-state.js';

export function renderGrid() {
  clearGridOnly();
  let grid = $('grid');
  if (!S.view.length) {
    const p = document.createElement('p');
    p.className = 'empty-state';
    p.textContent = emptyText();
    grid.appendChild(p);
    return;
  }
  appendChunk();
  highlightCursor(false);
}
export function clearGridOnly() {
  if (V.observer) V.observer.disconnect();
  V.sentinel = null;
  clearTimeout(V.sliceTimer);
  V.sliceTimer = null;
  V.target = 0;
  if (V.cursorEl) V.cursorEl.classList.remove('cursor');
  V.cursorEl = null;
  S.rendered = 0;
  $('grid').textContent = '';
}
// A chunk goes in a slice of cards per task: 120 cards built, fetched and
// laid out in one task held a busy machine for a third of a second while
// the page opened. The sentinel follows the chunk's last slice.
export function appendChunk() {
  if (V.sentinel) {
    if (V.observer) V.observer.unobserve(V.sentinel);
    V.sentinel.remove();
    V.sentinel = null;
  }
  V.target = Math.min(S.view.length, Math.max(V.target, S.rendered) + CHUNK);
  appendCards(Math.min(V.target, S.rendered + SLICE));
}
// Cards up to `upto` now; the rest of the chunk in the next tasks.
function appendCards(upto) {
  const frag = document.createDocumentFragment();
  for (let i = S.rendered; i < upto; i++) frag.appendChild(cardFor(S.view[i]));
  $('grid').insertBefore(frag, V.sentinel);
  S.rendered = Math.max(S.rendered, upto);
  if (S.rendered < V.target) {
    if (V.sliceTimer == null) {
      V.sliceTimer = setTimeout(function () {
        V.sliceTimer = null;
        appendCards(Math.min(V.target, S.rendered + SLICE));
      }, 0);
    }
    return;
  }
  if (S.rendered >= S.view.length || V.sentinel) return;
  const more = document.createElement('div');
  more.className = 'more';
  more.textContent = fmtInt(S.rendered) + ' of ' + fmtInt(S.view.length) + ' shown \u2014 scroll for more';
  $('grid').appendChild(more);
  V.sentinel = more;
  watchSentinel(more);
}
// Every card up to the cursor's, in this task.
function appendThroughCursor() {
  while (S.rendered <= S.cursor && S.rendered < S.view.length) {
    if (S.rendered >= V.target) appendChunk();
    appendCards(Math.min(V.target, S.cursor + 1));
  }
}
export function watchSentinel(el) {
  if (!('IntersectionObserver' in window)) return;
  if (!V.observer) {
    V.observer = new IntersectionObserver(function (entries) {
      entries.forEach(function (e) {
        if (e.isIntersecting && e.target === V.sentinel) appendChunk();
      });
    }, { rootMargin: '0px 0px ' + LOOKAHEAD_PX + 'px 0px' });
  }
  V.observer.observe(el);
}
export function cardFor(item) {
  let card = V.cards.get(item.file);
  if (!card) {
    card = buildCard(item);
    V.cards.set(item.file, card);
  }
  updateCard(card, item);
  return card;
}
export function buildCard(item) {
  let card = document.createElement('div');
  card.className = 'card';
  card.dataset.file = item.file;

  const img = document.createElement('img');
  img.className = 'shot';
  img.loading = 'lazy';
  img.decoding = 'async';
  img.alt = item.title || item.file;
  img.title = 'Click to enlarge \u00b7 Ctrl/Shift+click to select';
  img.addEventListener('error', function () {
    img.setAttribute('data-broken', '1');
    img.alt = 'missing from cache: ' + item.file;
  });
  img.src = cacheUrl(item.file);
  card.appendChild(img);

  const bar = document.createElement('div');
  bar.className = 'cbar';
  let score = document.createElement('span');
  score.className = 'score';
  bar.appendChild(score);
  let chips = document.createElement('span');
  chips.className = 'chips';
  bar.appendChild(chips);
  card.appendChild(bar);

  const btns = document.createElement('div');
  btns.className = 'cbtns';
  [['Petr', 'p', 'petrified', 'Label petrified (1)'],
    ['Part', 'a', 'partial', 'Label partial (2)'],
    ['Norm', 'n', 'normal', 'Label normal (3)'],
    ['\u2715', 'x', '', 'Clear label (0)']].forEach(function (b) {
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.textContent = b[0];
    btn.className = b[1];
    btn.setAttribute('data-label', b[2]);
    btn.title = b[3];
    btns.appendChild(btn);
  });
  card.appendChild(btns);
  return card;
}
export function scoreClass(item, threshold) {
  if (!isScored(item)) return '';
  return item.score >= threshold ? 'hi' : 'lo';
}
export function setScore(el, item, threshold) {
  const cls = scoreClass(item, threshold);
  el.className = 'score' + (cls ? ' ' + cls : '');
}
export function updateCard(card, item) {
  const score = card.querySelector('.score');
  score.textContent = isScored(item) ? fmtScore(item.score) : noScoreText();
  setScore(score, item, readThreshold());
  if (isScored(item)) {
    let tip = 'blended ' + fmtScore(item.score);
    if (isNum(item.probe)) tip += ' \u00b7 probe ' + fmtScore(item.probe);
    if (isNum(item.heuristic)) tip += ' \u00b7 heuristic ' + fmtScore(item.heuristic);
    score.title = tip;
  } else {
    score.title = 'this image has no vuzaviz score';
  }

  const chips = card.querySelector('.chips');
  chips.textContent = '';
  if (item.label) {
    const chip = document.createElement('span');
    chip.className = 'chip ' + item.label;
    chip.textContent = item.label.toUpperCase();
    chips.appendChild(chip);
  }
  if (item.color_mode === 'grayscale') {
    const gray = document.createElement('span');
    gray.className = 'chip gray';
    gray.textContent = 'GRAY';
    chips.appendChild(gray);
  }

  card.querySelectorAll('.cbtns button').forEach(function (b) {
    const l = b.getAttribute('data-label');
    if (l) b.setAttribute('aria-pressed', String(item.label === l));
  });
  card.classList.toggle('sel', S.selection.has(item.file));
  card.classList.toggle('stale', S.stale.has(item.file));
}
export function refreshCard(item) {
  let card = V.cards.get(item.file);
  if (card) updateCard(card, item);
}
export function highlightCursor(scroll) {
  if (V.cursorEl) V.cursorEl.classList.remove('cursor');
  V.cursorEl = null;
  const item = S.view[S.cursor];
  if (!item) return;
  appendThroughCursor();
  const card = V.cards.get(item.file);
  if (!card) return;
  card.classList.add('cursor');
  V.cursorEl = card;
  if (scroll && S.mode === 'grid' && !V.lbOpen) card.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}
export function gridColumns() {
  const cols = window.getComputedStyle($('grid')).gridTemplateColumns || '';
  let n = cols.split(' ').filter(function (c) { return c && c !== 'none'; }).length;
  return Math.max(1, n);
}
export function move(step) {
  if (!S.view.length) return;
  S.cursor = clamp(S.cursor + step, 0, S.view.length - 1);
  if (V.lbOpen) changed.emit('lightbox');
  else if (S.mode === 'focus') changed.emit('focus');
  else highlightCursor(true);
}
export function setMode(mode) {
  S.mode = mode === 'focus' ? 'focus' : 'grid';
  $('mode-seg').querySelectorAll('button[data-mode]').forEach(function (b) {
    b.setAttribute('aria-pressed', String(b.getAttribute('data-mode') === S.mode));
  });
  S.cursor = clamp(S.cursor, 0, Math.max(0, S.view.length - 1));
  changed.emit('focus');
  if (S.mode === 'grid') highlightCursor(true);
}
export function setTile(value) {
  let n = parseInt(value, 10);
  if (!isFinite(n)) n = DEFAULT_TILE;
  n = clamp(n, MIN_TILE, MAX_TILE);
  S.tile = n;
  document.querySelector('.triage').style.setProperty('--tile', n + 'px');
  $('tile').value = String(n);
  $('tile-val').textContent = n + 'px';
}
export function setFit(fit) {
  S.fit = fit === 'cover' ? 'cover' : 'contain';
  document.querySelector('.triage').style.setProperty('--shot', S.fit);
  $('fit-seg').querySelectorAll('button[data-fit]').forEach(function (b) {
    b.setAttribute('aria-pressed', String(b.getAttribute('data-fit') === S.fit));
  });
}
export function setSort(sort) {
  S.sort = SORTS.indexOf(sort) >= 0 ? sort : 'score_desc';
  $('sort').value = S.sort;
}
export function setFilter(key) {
  S.filter = FILTERS.indexOf(key) >= 0 ? key : 'untagged';
  document.querySelectorAll('.triage .tab').forEach(function (t) {
    t.setAttribute('aria-selected', String(t.getAttribute('data-key') === S.filter));
  });
}
export function toggleHelp(show) {
  const help = $('help');
  const open = typeof show === 'boolean' ? show : help.hidden;
  help.hidden = !open;
  $('help-btn').setAttribute('aria-expanded', String(open));
}
// The score marks of every drawn card, for the threshold now set.
export function rescoreCards() {
  const t = readThreshold();
  V.cards.forEach(function (card, file) {
    const item = S.byFile.get(file);
    if (item) setScore(card.querySelector('.score'), item, t);
  });
}
changed.on('grid', renderGrid);
changed.on('highlight', highlightCursor);
changed.on('card', refreshCard);
changed.on('scores', rescoreCards);
changed.on('move', move);
