// Library page: adding and removing an item's tags.
import { $, api, perItemQueue } from './common.js';
import { loadFacets } from './library-filters.js';
import { note, state } from './library-state.js';
import { drawTags } from './library-viewer.js';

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
      if (state.openIndex >= 0 && state.items[state.openIndex] === item) drawTags(item);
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
export function addTypedTag() {
  const box = $('v-tag');
  const text = box.value.trim();
  if (!text || state.openIndex < 0) return;
  box.value = '';
  sendTag(state.items[state.openIndex], text, false);
}
