// Library page: the page's filters, the shown page of items and the helpers
// every part of the page shares.
import { el, signals, toast } from './common.js';

export const state = {
  filters: { q: '', domain: '', material: '', tag: '', min_score: '', kept: false },
  offset: 0,
  items: [],
  total: 0,
  totalStale: false,
  openIndex: -1,
  viewToken: null,
  loadSeq: 0,
  inflight: null,
  // The texts the catalog holds as user tags: a listed tag is one of them or
  // comes from the source site (or the image type), and only user tags can go.
  userTags: new Set(),
  searchTimer: null,
  touchStart: null,
  // The item to open once the next page has loaded ("first" or "last"):
  // the viewer's arrows go on across pages.
  openAfterLoad: null,
};

// "loading" (a listing was asked for), then "replacing", "listed" and
// "drawn" (reopen) as a listing lands, or "listError" (text); "facets"
// (the replies), "userTags", "filters" (cleared) and "tags" (item).
export const changed = signals();

// Fixed at load: widening a phone's window later keeps the page size.
export const PAGE = window.matchMedia('(max-width: 900px)').matches ? 60 : 120;
export const FILTER_KEYS = ['q', 'domain', 'material', 'tag', 'min_score', 'kept'];
export function chip(text) {
  const c = el('span', 'tag', text);
  c.title = text;
  return c;
}
export function domainLabel(d) { return d === '3d_render' ? '3D' : d === '2d_art' ? '2D' : d; }
export function titleOf(item) {
  const m = item.meta;
  if (m && typeof m === 'object' && typeof m.title === 'string' && m.title) return m.title;
  return item.id;
}
export function anyFilter() {
  return !!(state.filters.q || state.filters.domain || state.filters.material || state.filters.tag || state.filters.min_score || state.filters.kept);
}
// The page's notes: plain text, four seconds; kind "ok" or "err".
export function note(kind, text) { toast(text, { kind: kind, plain: true, ms: 4000 }); }
// The filters and the page in the address, so a reload or a shared link
// shows the same listing.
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
