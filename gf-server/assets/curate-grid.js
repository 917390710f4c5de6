// Curate page: the tiles of the shown run, the grid drawn from them, the
// keyboard and the detail view.
import { $, f2, h, isNum, isObject, numOr, shortId } from './common.js';
import { decideOne, undo } from './curate-actions.js';
import { GRID_WINDOW, SCORING, STAGE_RANK, changed, grid, introNodes, shell, state, tiles } from './curate-state.js';

export function scoresOf(p) { return isObject(p.scores) ? p.scores : {}; }
export function scoreOf(p) { const s = scoresOf(p).vuzaviz_score; return isNum(s) ? s : null; }
export function flagsOf(p) { return Array.isArray(p.flags) ? p.flags.map(String) : []; }
export function rankOf(p) { return STAGE_RANK[p.stage] ?? 0; }
// Items of a run that does not score are recorded as "classified" too;
// the page counts them as classified only when the run scores, as its status does.
export function isClassified(p) { return p.stage === 'classified' && state.runClassifies === true; }
export function hasScore(p) { return Object.values(scoresOf(p)).some(isNum); }
// Asked of every item on every frame: it allocates nothing.
export function isDup(p) { return Array.isArray(p.flags) && p.flags.some((f) => String(f).startsWith('dup-of:')); }
// Why an item of a finished run has no image, or null.
export function isUndecided(p) { return p.stage === 'classified' && !p.keep && !!p.undecided; }
export function noImageOf(p) { return p.stage === 'matched' && typeof p.no_image === 'string' && p.no_image ? p.no_image : null; }
// The stage a tile names: a run that does not score stops at "downloaded",
// whatever the item records.
export function stageText(p) {
  if (p.stage === 'classified') return state.runClassifies === false ? 'downloaded' : 'classified';
  return p.stage || 'matched';
}
export function inReview(p) {
  if (typeof p.needs_review === 'boolean') return p.needs_review;
  if (p.stage !== 'classified' || state.runPolicy.threshold == null) return false;
  const s = scoreOf(p);
  return s != null && Math.abs(s - state.runPolicy.threshold) <= (state.runPolicy.band ?? 0);
}
export function searchText(t) {
  if (t.search == null) {
    const p = t.p;
    const s = scoresOf(p);
    const mats = Array.isArray(s.materials) ? s.materials.map((m) => (m && m.name) || '') : [];
    const cats = Array.isArray(p.category_tags) ? p.category_tags : [];
    t.search = [p.id, JSON.stringify(p.meta ?? null), ...flagsOf(p), ...mats, s.domain || '', ...cats].join(' ').toLowerCase();
  }
  return t.search;
}
// An event only records the item: its tile is built and brought up to date
// in the next frame's draw, once however many events came for it, and only
// when the tile is in the grid.
export function upsertItem(p) {
  if (typeof p.id !== 'string') return;
  if (hasScore(p) && state.runClassifies == null) state.runClassifies = true;
  let t = tiles.get(p.id);
  if (!t) {
    t = { p, el: null, sig: '', url: '', dirty: true, review: false, dup: false, waited: 0 };
    tiles.set(p.id, t);
    state.order.push(p.id);
  } else {
    t.p = p;
    t.dirty = true;
  }
  t.search = null;
  scheduleDraw();
}
// The tile's element, built on first use and brought up to date.
export function tileEl(t) {
  if (!t.el) t.el = buildTile(t.p.id);
  if (t.dirty) {
    t.dirty = false;
    refreshTile(t);
  }
  // Only marks that change are written: each write restyles the tile.
  const rv = t.review ? '1' : '0';
  const dp = t.dup ? '1' : '0';
  if (t.el.dataset.review !== rv) t.el.dataset.review = rv;
  if (t.el.dataset.dup !== dp) t.el.dataset.dup = dp;
  return t.el;
}
export function buildTile(id) {
  const el = h('div', { class: 'tile', tabindex: '-1' });
  el.dataset.id = id;
  const thumb = h('div', { class: 'thumb' }, h('div', { class: 'ph mono', text: shortId(id) }), h('div', { class: 'regions' }));
  const actions = h('div', { class: 'tile-actions' },
    h('button', { type: 'button', class: 'keep', title: 'Keep (K)', text: 'keep' }),
    h('button', { type: 'button', class: 'reject', title: 'Reject (X)', text: 'reject' }));
  el.append(thumb, h('div', { class: 'badges' }), actions);
  return el;
}
// A near-duplicate names its original as the user knows it, by its place in
// the run and its title, never by the internal id; it is a reason only on a
// rejected image, and neutral on one that was kept.
function flagBadge(p, f) {
  if (!f.startsWith('dup-of:')) return badge(f, 'reason: ' + f, 'reason');
  const of = f.slice('dup-of:'.length);
  const at = state.order.indexOf(of);
  const orig = tiles.get(of);
  const meta = orig && isObject(orig.p.meta) ? orig.p.meta : {};
  const title = typeof meta.title === 'string' ? meta.title.trim() : '';
  const name = (at >= 0 ? 'image ' + (at + 1) : 'an earlier image') + (title ? ' “' + title + '”' : '');
  return badge('near-duplicate of ' + name, 'looks like ' + name + ' of this run', p.keep ? 'dup' : 'reason');
}
export function badge(text, title, cls) { return h('span', { class: 'badge' + (cls ? ' ' + cls : ''), title, text }); }
export function tileSignature(p) {
  const s = scoresOf(p);
  const mats = Array.isArray(s.materials) ? s.materials.map((m) => m && m.name) : [];
  const cls = isObject(p.class) ? p.class.color_mode : null;
  return JSON.stringify([stageText(p), noImageOf(p), !!p.keep, isUndecided(p), s.vuzaviz_score, s.vuzaviz_probe, s.vuzaviz_clip, s.vuzaviz_heuristic,
    s.region_score, s.region_coverage, s.grey_frac, flagsOf(p), s.regions ?? null, s.domain, s.domain_conf, mats, cls]);
}
export function buildBadges(p) {
  const s = scoresOf(p);
  const missing = noImageOf(p);
  const out = [missing
    ? badge(missing, 'no image: ' + missing, 'stage no-image')
    : badge(stageText(p), state.runClassifies === false ? 'progress: matched → downloaded' : 'progress: matched → downloaded → classified', 'stage')];
  if (isUndecided(p)) out.push(badge('undecided', 'never scored: neither kept nor rejected until you decide', 'undecided'));
  if (isNum(s.vuzaviz_score)) out.push(badge('p:' + f2(s.vuzaviz_score), 'final vuzaviz score (0–1), compared to your threshold', 'score'));
  if (isNum(s.vuzaviz_probe)) out.push(badge('pr:' + f2(s.vuzaviz_probe), 'trained probe score'));
  else if (isNum(s.vuzaviz_clip)) out.push(badge('clip:' + f2(s.vuzaviz_clip), 'CLIP zero-shot score'));
  if (isNum(s.vuzaviz_heuristic)) out.push(badge('h:' + f2(s.vuzaviz_heuristic), 'tone + chroma + texture heuristic'));
  if (isNum(s.region_score)) out.push(badge('rgn:' + f2(s.region_score), 'best score over image regions'));
  if (isNum(s.region_coverage) && s.region_coverage > 0) out.push(badge('cov:' + Math.round(s.region_coverage * 100) + '%', '% of the image that looks petrified'));
  if (isNum(s.grey_frac)) out.push(badge('grey:' + f2(s.grey_frac), 'fraction of grey pixels'));
  const mats = Array.isArray(s.materials) ? s.materials.slice(0, 2) : [];
  for (const m of mats) {
    if (!m || m.name == null) continue;
    out.push(badge(String(m.name), 'detected surface material: ' + m.name + (isNum(m.score) ? ' (' + f2(m.score) + ')' : ''), 'mat'));
  }
  if (s.domain != null) {
    const d = String(s.domain);
    const text = d === '3d_render' ? '3D' : d === '2d_art' ? '2D' : d;
    out.push(badge(text, 'image type: ' + d + (isNum(s.domain_conf) ? ' (' + f2(s.domain_conf) + ')' : '')));
  }
  if (isObject(p.class) && p.class.color_mode != null) out.push(badge(String(p.class.color_mode), 'colour mode'));
  for (const f of flagsOf(p)) out.push(flagBadge(p, f));
  return out;
}
export const fracBox = (b) => Array.isArray(b) && b.length === 4 && b.every(isNum);
export function placeBox(cell, b) {
  cell.style.left = b[0] * 100 + '%';
  cell.style.top = b[1] * 100 + '%';
  cell.style.width = (b[2] - b[0]) * 100 + '%';
  cell.style.height = (b[3] - b[1]) * 100 + '%';
}
export function buildRegions(layer, regions) {
  layer.replaceChildren();
  if (!isObject(regions)) return;
  for (const t of Array.isArray(regions.tiles) ? regions.tiles : []) {
    if (!isObject(t) || !fracBox(t.box) || !isNum(t.score) || t.score < 0.35) continue;
    const cell = h('div', { class: 'heat' });
    placeBox(cell, t.box);
    cell.style.opacity = String(Math.min(0.5, (t.score - 0.3) * 0.7));
    layer.append(cell);
  }
  if (fracBox(regions.best_box)) {
    const best = h('div', { class: 'best' });
    placeBox(best, regions.best_box);
    layer.append(best);
  }
}
export function refreshTile(t) {
  const p = t.p;
  const el = t.el;
  el.dataset.stage = p.stage || 'matched';
  el.dataset.keep = p.keep ? '1' : '0';
  // Never scored and not decided by hand: neither kept nor rejected.
  el.dataset.undecided = isUndecided(p) ? '1' : '0';
  const url = typeof p.url === 'string' ? p.url : '';
  if (url !== t.url) {
    t.url = url;
    const thumb = el.querySelector('.thumb');
    const old = thumb.querySelector('img, .ph');
    const media = url ? h('img', { loading: 'lazy', alt: '', src: url, decoding: 'async' }) : h('div', { class: 'ph mono', text: shortId(p.id) });
    old.replaceWith(media);
  }
  const sig = tileSignature(p);
  if (sig !== t.sig) {
    t.sig = sig;
    el.querySelector('.badges').replaceChildren(...buildBadges(p));
    buildRegions(el.querySelector('.regions'), scoresOf(p).regions);
  }
}
// Every tile again, after something all their texts depend on changed.
export function refreshAllTiles() {
  for (const t of tiles.values()) t.dirty = true;
  scheduleDraw();
}
export function resetResults() {
  tiles.clear();
  state.order = [];
  state.shownIds = [];
  state.renderedIds = [];
  state.windowSize = GRID_WINDOW;
  state.fillScreen = true;
  state.undoStack = [];
  state.selectedId = null;
  state.logLines = [];
  state.logErrors = 0;
  state.logWarnings = 0;
  state.firstError = null;
  state.runError = null;
  state.toastedErrors = new Set();
  state.searchFailed = false;
  state.runClassifies = null;
  state.runGone = false;
  changed.emit('jobActions');
  changed.emit('log');
  grid.replaceChildren();
  state.lastActiveSig = '';
  closeModal();
  scheduleDraw();
}
// Past the grid's last tile: near the screen, the window grows.
const gridEnd = h('div', { class: 'grid-end', 'aria-hidden': 'true' });
grid.after(gridEnd);
const nearEnd = new IntersectionObserver((entries) => {
  if (!entries.some((e) => e.isIntersecting) || state.renderedIds.length >= state.shownIds.length) return;
  state.windowSize = Math.max(state.windowSize, state.renderedIds.length + GRID_WINDOW);
  scheduleDraw();
}, { rootMargin: '0px 0px 1500px 0px' });
nearEnd.observe(gridEnd);
// A new view, sort or filter starts again from its first tiles.
export function restartGrid() {
  state.windowSize = GRID_WINDOW;
  state.fillScreen = true;
  scheduleDraw();
}
// While a snapshot arrives the grid is drawn a few times a second, not
// every frame: each draw walks every item held so far, and a frame-rate
// draw over a 2,000-image snapshot was most of the page's blocking time.
const LOADING_DRAW_MS = 200;
let heldDraw = null;
export function scheduleDraw() {
  if (state.drawPending) {
    // A draw held back while the snapshot arrived comes in the next frame
    // once it is all here, with the run's state that says so.
    if (!state.loading && heldDraw != null) {
      clearTimeout(heldDraw);
      heldDraw = null;
      requestAnimationFrame(draw);
    }
    return;
  }
  state.drawPending = true;
  if (state.loading) {
    heldDraw = setTimeout(() => { heldDraw = null; requestAnimationFrame(draw); }, LOADING_DRAW_MS);
  } else {
    requestAnimationFrame(draw);
  }
}
export function inView(p, review, dup) {
  switch (state.view) {
    case 'downloaded': return rankOf(p) >= 1;
    case 'classified': return isClassified(p);
    case 'kept': return p.stage === 'classified' && !!p.keep;
    case 'rejected': return p.stage === 'classified' && !p.keep && !p.undecided;
    case 'review': return review;
    case 'dups': return dup;
    default: return true;
  }
}
export function sortShown(list) {
  const sort = SCORING ? $('sort-by').value : 'arrival';
  const key = {
    'score-desc': (p) => -(scoreOf(p) ?? -1),
    'score-asc': (p) => scoreOf(p) ?? -1,
    coverage: (p) => { const c = scoresOf(p).region_coverage; return -(isNum(c) ? c : 0); },
    uncertain: (p) => {
      const th = state.runPolicy.threshold ?? numOr($('vuzaviz_threshold').value, 0);
      return Math.abs((scoreOf(p) ?? -1) - th);
    },
  }[sort];
  if (!key) return list.reverse();
  const keyed = list.map((id) => [key(tiles.get(id).p), id]);
  keyed.sort((a, b) => a[0] - b[0]);
  return keyed.map((k) => k[1]);
}
export const dupsNeedScoring = 'Finding near-duplicates needs scoring: this search ran without it. Run it on the AI Filter page to find them.';
export function draw() {
  state.drawPending = false;
  const n = { all: 0, downloaded: 0, classified: 0, kept: 0, rejected: 0, review: 0, dups: 0 };
  const domain = SCORING ? $('domain-filter').value : '';
  let shown = [];
  let scored = 0;
  let keptNow = 0;
  let wouldKeep = 0;
  const threshold = numOr($('vuzaviz_threshold').value, 0);
  for (const id of state.order) {
    const t = tiles.get(id);
    const p = t.p;
    const review = inReview(p);
    const dup = isDup(p);
    t.review = review;
    t.dup = dup;
    n.all++;
    if (rankOf(p) >= 1) n.downloaded++;
    if (p.stage === 'classified') {
      if (isClassified(p)) n.classified++;
      // Never scored and not decided by hand: neither, as the run's counts say.
      if (p.keep) n.kept++; else if (!p.undecided) n.rejected++;
      const s = scoreOf(p);
      if (s != null) {
        scored++;
        if (p.keep) keptNow++;
        if (s >= threshold) wouldKeep++;
      }
    }
    if (review) n.review++;
    if (dup) n.dups++;
    if (!inView(p, review, dup)) continue;
    if (domain && scoresOf(p).domain !== domain) continue;
    if (state.filterText && !searchText(t).includes(state.filterText)) continue;
    shown.push(id);
  }
  for (const [k, v] of Object.entries(n)) setText($('n-' + k), String(v));
  const dupsTitle = state.runClassifies === false ? dupsNeedScoring : '';
  if ($('n-dups').parentElement.title !== dupsTitle) $('n-dups').parentElement.title = dupsTitle;
  shown = sortShown(shown);
  state.shownIds = shown;
  placeTiles(windowOf(shown));
  changed.emit('rescorePreview', scored, keptNow, wouldKeep, threshold);
  shell.classList.toggle('has-results', state.order.length > 0);
  const empty = $('empty');
  const text = $('empty-text');
  empty.hidden = shown.length > 0;
  if (!shown.length) {
    if (state.order.length && state.view === 'dups' && state.runClassifies === false) text.replaceChildren(h('p', { text: dupsNeedScoring }));
    else if (state.order.length) text.replaceChildren(h('p', { text: 'No images match the current view or filter.' }));
    else if (state.running) text.replaceChildren(h('p', { text: 'Searching… images will appear here as they are found.' }));
    else if (state.searchFailed) text.replaceChildren(h('p', { class: 'search-failed', text: 'The search failed: ' + (state.firstError ?? $('s-errors').textContent + ' error(s) — see the log') }));
    else if (state.jobId) text.replaceChildren(h('p', { text: 'This run found no matching images. Try a broader query.' }));
    else text.replaceChildren(...introNodes.map((node) => node.cloneNode(true)));
  }
  for (const el of grid.querySelectorAll('.tile.selected')) if (el.dataset.id !== state.selectedId) el.classList.remove('selected');
  const sel = state.selectedId && tiles.get(state.selectedId);
  if (sel && sel.el) sel.el.classList.add('selected');
}
// How many tiles may come into the grid in one frame. Each new tile is
// built, laid out and painted in that frame: a frame of a fast run that
// brought in a screenful at once held the page for most of a second on a
// busy machine. The budget follows what the last frames cost per new tile,
// so that a frame stays near FRAME_MS; the rest comes in the next frames.
const FRAME_MS = 40;
const newTiles = { budget: 24 };
// Called by a draw that put `placed` new tiles in at `began`: the next
// frame starts once this one is laid out and painted.
function measureFrame(began, placed) {
  requestAnimationFrame(() => {
    const perTile = (performance.now() - began) / placed;
    const fits = Math.floor(FRAME_MS / Math.max(perTile, 0.05));
    newTiles.budget = Math.max(4, Math.min(GRID_WINDOW, Math.round((newTiles.budget + fits) / 2)));
  });
}
// About how many tiles one screen shows, from the grid's width (kept by an
// observer, so a frame never waits on layout for it) and the tile size.
let gridWidth = 0;
new ResizeObserver((entries) => { gridWidth = entries[entries.length - 1].contentRect.width; }).observe(grid);
function screenful() {
  const size = numOr($('tile-size').value, 170);
  const cols = Math.max(1, Math.floor(((gridWidth || window.innerWidth) + 8) / (size + 8)));
  const rows = Math.ceil(window.innerHeight / (size + 56)) + 1;
  return cols * rows;
}
// Frames a tile of the window may be left out for the budget: a fast run
// puts its newest tiles first, and those took the budget of every frame
// while the older ones of the window waited on for seconds.
const MAX_WAIT = 3;
// The window of the view in the grid: the tiles already there, and new
// ones up to the frame's budget, in the view's order, with those that have
// waited MAX_WAIT frames; a new view, sort or filter shows its first
// screenful at once. The ones left out come in the next frames.
function windowOf(shown) {
  const limit = Math.min(shown.length, state.windowSize);
  const first = state.fillScreen ? Math.min(limit, screenful()) : 0;
  state.fillScreen = false;
  const out = shown.slice(0, first);
  let budget = newTiles.budget;
  for (let i = first; i < limit; i++) {
    const id = shown[i];
    const t = tiles.get(id);
    if (t.el && t.el.parentNode === grid) out.push(id);
    else if (budget > 0 || id === state.selectedId || ++t.waited >= MAX_WAIT) { budget--; t.waited = 0; out.push(id); }
  }
  if (out.length < limit) scheduleDraw();
  return out;
}
// Puts the tiles of `ids` in the grid in that order. Tiles that stay are
// not moved, so the browser keeps their layout.
function placeTiles(ids) {
  const prev = state.renderedIds;
  const same = ids.length === prev.length && ids.every((id, i) => id === prev[i]);
  if (same) { for (const id of ids) tileEl(tiles.get(id)); return; }
  const want = new Set(ids);
  for (const id of prev) if (!want.has(id)) tiles.get(id)?.el?.remove();
  const began = performance.now();
  let placed = 0;
  let at = grid.firstElementChild;
  for (const id of ids) {
    const t = tiles.get(id);
    if (!t.el || t.el.parentNode !== grid) placed++;
    const el = tileEl(t);
    if (el === at) at = at.nextElementSibling;
    else grid.insertBefore(el, at);
  }
  if (placed >= 4) measureFrame(began, placed);
  const grew = ids.length > prev.length;
  state.renderedIds = ids;
  // The end may still be near the screen after this growth: ask again.
  if (grew && ids.length < state.shownIds.length) { nearEnd.unobserve(gridEnd); nearEnd.observe(gridEnd); }
}
// A text written only when it changed: a write lays its line out again.
export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}
export function select(id, focus) {
  state.selectedId = id;
  for (const el of grid.querySelectorAll('.tile.selected')) el.classList.remove('selected');
  const t = id && tiles.get(id);
  if (!t) return;
  // A tile past the grid's window comes in first (keys step through the whole view).
  if (!t.el || !t.el.isConnected) {
    const at = state.shownIds.indexOf(id);
    if (at < 0) return;
    state.windowSize = Math.max(state.windowSize, at + 1 + GRID_WINDOW);
    draw();
  }
  t.el.classList.add('selected');
  t.el.scrollIntoView({ block: 'nearest' });
  if (focus !== false) t.el.focus({ preventScroll: true });
}
export function neighbour(id) {
  const i = state.shownIds.indexOf(id);
  if (i < 0) return null;
  return state.shownIds[i + 1] ?? state.shownIds[i - 1] ?? null;
}
export function step(delta) {
  if (!state.shownIds.length) return null;
  const i = state.selectedId ? state.shownIds.indexOf(state.selectedId) : -1;
  if (i < 0) return delta > 0 ? state.shownIds[0] : state.shownIds[state.shownIds.length - 1];
  return state.shownIds[Math.max(0, Math.min(state.shownIds.length - 1, i + delta))];
}
export function decideAndMove(id, keep) {
  const next = neighbour(id);
  decideOne(id, keep);
  return next;
}
export function isTyping(target) {
  if (!target || !target.tagName) return false;
  return ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName) || target.isContentEditable;
}
export function openModal(id) {
  const t = tiles.get(id);
  if (!t) return;
  if (!state.modalId) state.returnFocus = t.el;
  state.modalId = id;
  state.selectedId = id;
  const img = $('modal-img');
  const url = typeof t.p.url === 'string' ? t.p.url : '';
  if (url) {
    img.hidden = false;
    img.src = url;
    const full = new Image();
    full.onload = () => { if (state.modalId === id) img.src = full.src; };
    full.src = '/full?id=' + encodeURIComponent(id);
  } else {
    img.hidden = true;
    img.removeAttribute('src');
  }
  renderModalInfo();
  $('modal').hidden = false;
  $('m-close').focus({ preventScroll: true });
}
export function closeModal() {
  if (!state.modalId) return;
  const id = state.modalId;
  state.modalId = null;
  $('modal').hidden = true;
  const t = tiles.get(id);
  const target = (t && t.el) || state.returnFocus;
  state.returnFocus = null;
  if (target && target.isConnected) target.focus({ preventScroll: true });
  scheduleDraw();
}
export function modalStep(delta) {
  const i = state.shownIds.indexOf(state.modalId);
  const next = i < 0 ? state.shownIds[0] : state.shownIds[i + delta];
  if (next) openModal(next);
}
export function scoreRow(label, v) {
  const pct = Math.max(0, Math.min(100, v * 100));
  const bar = h('div', { class: 'bar' }, h('div', { class: 'fill' }));
  bar.firstChild.style.width = pct + '%';
  return h('div', { class: 'score-row' }, h('span', { class: 'lbl', text: label }), bar, h('span', { class: 'val mono', text: v.toFixed(3) }));
}
export function renderModalInfo() {
  const t = state.modalId && tiles.get(state.modalId);
  if (!t) return;
  const p = t.p;
  const s = scoresOf(p);
  const meta = isObject(p.meta) ? p.meta : {};
  $('modal-title').textContent = (typeof meta.title === 'string' && meta.title.trim()) || shortId(p.id);
  const missing = noImageOf(p);
  $('modal-state').textContent = p.stage === 'classified' ? (p.keep ? '✓ Kept' : p.undecided ? 'Undecided: never scored' : '✕ Rejected') : missing ? 'No image: ' + missing : '… still processing';
  const rows = [];
  for (const [label, key] of [['vuzaviz', 'vuzaviz_score'], ['probe', 'vuzaviz_probe'], ['clip', 'vuzaviz_clip'], ['region', 'region_score'],
    ['coverage', 'region_coverage'], ['stone material', 'stone_material_conf'], ['heuristic', 'vuzaviz_heuristic'], ['grey_frac', 'grey_frac'], ['aesthetic', 'aesthetic']]) {
    if (isNum(s[key])) rows.push(scoreRow(label, s[key]));
  }
  for (const m of Array.isArray(s.materials) ? s.materials : []) if (m && isNum(m.score)) rows.push(scoreRow('mat: ' + m.name, m.score));
  if (isObject(s.components)) {
    for (const k of Object.keys(s.components).sort()) if (isNum(s.components[k])) rows.push(scoreRow(k, s.components[k]));
  }
  $('modal-scores').replaceChildren(...rows);
  $('modal-flags').replaceChildren(...flagsOf(p).map((f) => flagBadge(p, f)));
  const links = [];
  const src = typeof meta.referer === 'string' && meta.referer ? meta.referer : meta.page_url;
  if (typeof src === 'string' && /^https?:\/\//i.test(src)) {
    links.push(h('a', { href: src, target: '_blank', rel: 'noopener noreferrer', referrerpolicy: 'no-referrer', text: 'view source post ↗' }));
  }
  $('modal-links').replaceChildren(...links);
  $('modal-meta').textContent = JSON.stringify(p, null, 2);
}

export function wireSelectionAndKeyboard() {
  document.addEventListener('keydown', (ev) => {
    if (ev.ctrlKey || ev.metaKey || ev.altKey) return;
    const key = ev.key.length === 1 ? ev.key.toLowerCase() : ev.key;
    const typing = isTyping(ev.target);
    if (state.modalId) {
      if (key === 'Escape') { ev.preventDefault(); closeModal(); return; }
      if (key === 'ArrowLeft' || key === 'ArrowRight') { ev.preventDefault(); modalStep(key === 'ArrowLeft' ? -1 : 1); return; }
      if (!typing && (key === 'k' || key === 'x')) {
        ev.preventDefault();
        const next = decideAndMove(state.modalId, key === 'k');
        if (next) openModal(next); else renderModalInfo();
      } else if (!typing && key === 'u') {
        // The page's key hint promises U everywhere; the undo redraws the view.
        ev.preventDefault();
        undo();
      }
      return;
    }
    if (typing) {
      if (key === 'Escape' && ev.target.id === 'filter-text') ev.target.blur();
      return;
    }
    let handled = true;
    if (key === '/') $('filter-text').focus();
    else if (key === 'ArrowRight' || key === 'ArrowDown' || key === 'j') { const id = step(1); if (id) select(id); }
    else if (key === 'ArrowLeft' || key === 'ArrowUp') { const id = step(-1); if (id) select(id); }
    else if ((key === 'k' || key === 'x') && state.selectedId && tiles.has(state.selectedId)) {
      const next = decideAndMove(state.selectedId, key === 'k');
      if (next) select(next);
    } else if (key === 'u') undo();
    else if (key === 'Enter' && !ev.target.closest('button, a, summary')) { if (state.selectedId && tiles.has(state.selectedId)) openModal(state.selectedId); else handled = false; }
    else handled = false;
    if (handled) ev.preventDefault();
  });
  grid.addEventListener('click', (ev) => {
    const tile = ev.target.closest('.tile');
    if (!tile) return;
    const id = tile.dataset.id;
    if (ev.target.closest('button.keep')) { decideOne(id, true); return; }
    if (ev.target.closest('button.reject')) { decideOne(id, false); return; }
    select(id);
    openModal(id);
  });
}

export function wireDetailView() {
  $('m-close').addEventListener('click', closeModal);
  $('modal').addEventListener('click', (ev) => { if (ev.target.dataset && ev.target.dataset.close) closeModal(); });
  $('m-prev').addEventListener('click', () => modalStep(-1));
  $('m-next').addEventListener('click', () => modalStep(1));
  $('m-keep').addEventListener('click', () => { const next = decideAndMove(state.modalId, true); if (next) openModal(next); });
  $('m-reject').addEventListener('click', () => { const next = decideAndMove(state.modalId, false); if (next) openModal(next); });
}
changed.on('draw', scheduleDraw);
changed.on('modal', renderModalInfo);
changed.on('tiles', refreshAllTiles);
changed.on('reset', resetResults);
changed.on('item', upsertItem);
