// Library page: the page's filters, the shown page of items and the helpers
// every part of the page shares.
import { el, toast } from './common.js';

export const state = {
  filters: { q: '', domain: '', material: '', tag: '', min_score: '', kept: false },
  offset: 0,
  items: [],
  total: 0,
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

// Fixed at load: widening a phone's window later keeps the page size.
export const PAGE = window.matchMedia('(max-width: 900px)').matches ? 60 : 120;
export const FILTER_KEYS = ['q', 'domain', 'material', 'tag', 'min_score', 'kept'];
export function chip(text) { return el('span', 'tag', text); }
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
