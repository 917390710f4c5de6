// Curate page: the constants of the page's mode and the state every part
// of the page reads and writes.
import { $ } from './common.js';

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
