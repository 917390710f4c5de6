// Library page: the server calls: the listing, the filter groups and the
// tags of an item.
import { api, perItemQueue } from './common.js';
import { PAGE, changed, note, state, writeAddress } from './library-state.js';

export function load() {
  const mine = ++state.loadSeq;
  if (state.inflight) state.inflight.abort();
  const ctl = new AbortController();
  state.inflight = ctl;
  writeAddress();
  changed.emit('loading');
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
      // Counted before the latest change (at most a second ago): shown as such.
      state.totalStale = body.total_stale === true;
      const reopen = state.openAfterLoad;
      state.openAfterLoad = null;
      changed.emit('replacing', reopen);
      changed.emit('listed', reopen);
      changed.emit('drawn', reopen);
    })
    .catch(function (e) {
      if (e && e.name === 'AbortError') return;
      if (mine !== state.loadSeq) return;
      state.inflight = null;
      state.openAfterLoad = null;
      changed.emit('listError', 'Could not load the library: ' + (e && e.message ? e.message : String(e)));
    });
}
export function turn(delta) {
  const next = Math.max(0, state.offset + delta);
  state.offset = next;
  load();
  window.scrollTo(0, 0);
}
export function clearFilters() {
  state.filters = { q: '', domain: '', material: '', tag: '', min_score: '', kept: false };
  state.offset = 0;
  changed.emit('filters');
  load();
}
export function loadFacets() {
  const urls = [
    '/library/tags?kind=material&limit=24',
    '/library/tags?kind=user&limit=40',
    '/library/tags?kind=source&limit=28',
    '/library/stats',
    '/library/tags?kind=user&limit=500'
  ];
  Promise.all(urls.map(function (u) { return api(u).catch(function () { return null; }); }))
    .then(function (r) {
      changed.emit('facets', r);
      if (r[4] && Array.isArray(r[4].tags)) {
        state.userTags = new Set(r[4].tags.map(function (t) { return String(t.tag); }));
        changed.emit('userTags');
      }
    });
}
// An add and a remove of one item's tags reach the server in the order made.
const queue = perItemQueue();

export function sendTag(item, raw, remove) {
  const tag = String(raw).trim().toLowerCase();
  if (!tag) return;
  const body = new URLSearchParams();
  body.set('item_id', String(item.item_id));
  body.set('tag', tag);
  if (remove) body.set('remove', 'true');
  // The read back of the stored tags is part of the turn: a later change's
  // read must not be overtaken by this one's.
  queue([item.item_id], function () {
    return api('/library/tag', { method: 'POST', body: body }).then(function () {
      return storedTags(item);
    });
  })
    .then(function (stored) {
      if (!remove) state.userTags.add(tag);
      let tags = Array.isArray(item.tags) ? item.tags : [];
      if (stored) tags = stored;
      else if (remove) tags = tags.filter(function (t) { return t !== tag; });
      else if (tags.indexOf(tag) < 0) tags = tags.concat([tag]);
      item.tags = tags;
      // The same text from the source site outlives the removal.
      const stays = remove && tags.indexOf(tag) >= 0;
      if (stays) item.fixedTags = (item.fixedTags || []).concat([tag]);
      changed.emit('tags', item);
      if (stays) note('err', '“' + tag + '” comes from the source site, so it stays — only tags you added can be removed');
      else note('ok', remove ? 'Tag removed' : 'Tag added');
      loadFacets();
    })
    .catch(function (e) {
      note('err', 'Could not save the tag: ' + (e && e.message ? e.message : String(e)));
    });
}
// The item's tags as the catalog now holds them, or null when they cannot be read.
export function storedTags(item) {
  const p = new URLSearchParams();
  p.set('q', item.id);
  p.set('limit', '500');
  return api('/library/items?' + p.toString()).then(function (r) {
    const rows = r && Array.isArray(r.items) ? r.items : [];
    for (let i = 0; i < rows.length; i++) {
      if (rows[i].item_id === item.item_id && Array.isArray(rows[i].tags)) return rows[i].tags;
    }
    return null;
  }, function () { return null; });
}
