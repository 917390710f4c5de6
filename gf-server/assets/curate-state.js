// Curate page: the constants of the page's mode and the state every part
// of the page reads and writes.
import { $, isObject, signals, toastError } from './common.js';

// The page's mode, rendered by the server: "general" (Scrape) or a scoring mode.
export const MODE = $('curator').dataset.mode;

// The grid holds the first GRID_WINDOW tiles of the view and grows by as
// many whenever its end comes near the screen: with thousands of tiles in
// the document every frame of a live run and every view switch laid out
// and restyled all of them.
export const GRID_WINDOW = 120;

export const state = {
  jobId: null,
  jobEpoch: 0,
  runPolicy: { threshold: null, band: null },
  running: false,
  stateText: 'idle',
  stopPending: false,
  // The server lost the shown run (it restarted): its tiles stay, read-only.
  runGone: false,
  // While a stream's first picture of the run is arriving: the items it
  // announced ({expected}), those come so far ({got}, ids in {seen}).
  loading: null,
  // Whether the shown run scores its images: true once it says so, false for
  // a run this page started without scoring, null while unknown.
  runClassifies: null,
  // The first error the run logged, and whether it ended with errors and no item.
  firstError: null,
  // The run's own error (its job_error), and the errors already toasted.
  runError: null,
  toastedErrors: new Set(),
  // Whether the classifier was last seen down.
  workerDown: false,
  searchFailed: false,
  order: [],
  // Every id of the current view in order, and those of it in the grid now.
  shownIds: [],
  renderedIds: [],
  windowSize: GRID_WINDOW,
  // The next draw puts a whole screenful in at once (a new view or run).
  fillScreen: true,
  undoStack: [],
  selectedId: null,
  modalId: null,
  returnFocus: null,
  view: 'all',
  filterText: '',
  sources: [],
  defaultSource: '',
  sourcesLoaded: false,
  pendingSeed: null,
  lastActiveSig: '',
  logLines: [],
  logErrors: 0,
  logWarnings: 0,
  planSeq: 0,
  stream: null,
  retryTimer: null,
  retryCount: 0,
  drawPending: false,
  presets: [],
  typingTimer: null,
  filterTimer: null,
};

export const SCORING = MODE !== 'general';
export const STORE_KEY = 'vuzaviz.curator.' + MODE + '.v2';
export const VIEWS = ['all', 'downloaded', 'classified', 'kept', 'rejected', 'review', 'dups'];
export const STAGE_RANK = { matched: 0, downloaded: 1, classified: 2 };
export const INPUT_KEYS = ['max_pages', 'max_items', 'vuzaviz_threshold', 'min_aesthetic', 'probe_weight',
  'region_weight', 'review_band', 'allow_nsfw', 'export_name', 'export_layout', 'export_captions',
  'export_trigger', 'export_repeats', 'export_dedup', 'export_val', 'export_fullres'];
export const PLACEHOLDERS = { pixiv: 'tag:石化 | tag:petrification', kemono: 'petrification | statue', deviantart: 'tag:petrification' };
// Without the classifier a run here cannot score: its downloads are left
// undecided. The server's hint names the setting to fix, when it knows one.
export function noClassifierHint(hint) {
  return 'The classifier is down, so images here get no scores and a search leaves them undecided — use Scrape to download without scoring.'
    + (typeof hint === 'string' && hint ? ' ' + hint : '');
}
export const BULK_CHUNK = 2000;
export const shell = $('curator');
export const grid = $('grid');
export const hintText = $('threshold-hint').textContent;
export const introNodes = Array.from($('empty-text').childNodes, (n) => n.cloneNode(true));
export const tiles = new Map();
// What to redraw or do, by the part that owns it: "draw" (the grid, on the
// next frame), "modal", "tiles" (every tile), "reset", "item" (an event's
// item), "rescorePreview", "boxes", "plan", "worker", "saveSettings", "log",
// "jobActions", "openStream" and "refreshActive".
export const changed = signals();

// ---- reads of the form and the tiles every part shares ----
export function setControl(c, value) {
  if (!c || value == null) return;
  if (c.type === 'checkbox') { c.checked = !!value; return; }
  const old = c.value;
  c.value = String(value);
  if (c.tagName === 'SELECT' && c.selectedIndex < 0) c.value = old;
}
export function dorkTexts() {
  const out = {};
  for (const box of document.querySelectorAll('#dork-inputs .dork-input')) out[box.dataset.source] = box.value;
  return out;
}
export function currentBoxes() {
  const boxes = Array.from(document.querySelectorAll('#dork-inputs .dork-input'));
  const split = boxes.length > 0 && boxes[0].dataset.source !== '_single';
  return { split, boxes, texts: dorkTexts() };
}
export function combinedQuery() {
  const { split, boxes } = currentBoxes();
  if (!split) return boxes.length ? boxes[0].value.trim() : '';
  return boxes
    .map((b) => [b.dataset.source, b.value.trim()])
    .filter(([, t]) => t)
    .map(([n, t]) => '(source:' + n + ' ' + t + ')')
    .join(' | ');
}
export function formValues() {
  const v = (id) => $(id).value;
  return {
    max_pages: v('max_pages'),
    max_items: v('max_items'),
    vuzaviz_threshold: SCORING ? v('vuzaviz_threshold') : '0',
    min_aesthetic: v('min_aesthetic'),
    allow_nsfw: $('allow_nsfw').checked,
    probe_weight: v('probe_weight'),
    region_weight: v('region_weight'),
    review_band: v('review_band'),
  };
}
export function refuseGone() {
  if (!state.runGone) return false;
  toastError('This run is no longer on the server — run a new search first');
  return true;
}
export function setKeep(id, keep) {
  const t = tiles.get(id);
  if (!t || !!t.p.keep === !!keep) return;
  const search = t.search;
  t.p = Object.assign({}, t.p, { keep: !!keep });
  t.search = search;
  t.dirty = true;
  changed.emit('draw');
}
// A decision's flags as the server records them: a keep drops every reason,
// the near-duplicate one too; a reject carries "manual".
export function applyDecision(id, keep) {
  const t = tiles.get(id);
  if (!t) return;
  t.p = Object.assign({}, t.p, { keep: !!keep, flags: keep ? [] : ['manual'], undecided: false });
  t.search = null;
  t.dirty = true;
  changed.emit('draw');
}
export function countKept() {
  let n = 0;
  for (const t of tiles.values()) if (t.p.stage === 'classified' && t.p.keep) n++;
  return n;
}
