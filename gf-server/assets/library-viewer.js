// Library page: the viewer of one item.
import { $, el } from './common.js';
import { sendTag, turn } from './library-actions.js';
import { PAGE, changed, chip, domainLabel, state, titleOf } from './library-state.js';

export function webAddress(text) {
  if (typeof text !== 'string' || !text) return null;
  try {
    const u = new URL(text);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch (e) {
    return null;
  }
}
export function removable(item, tag) {
  return state.userTags.has(tag) && !(item.fixedTags && item.fixedTags.indexOf(tag) >= 0);
}
export function drawTags(item) {
  const box = $('v-tags');
  const tags = Array.isArray(item.tags) ? item.tags : [];
  // The row is redrawn on every load of the filter groups: one that would
  // come out the same stays, so a click on it is not lost to a replaced button.
  const sig = JSON.stringify(tags.map(function (tag) { return [tag, removable(item, tag)]; }));
  if (box.drawnFor === item && box.dataset.sig === sig) return;
  box.drawnFor = item;
  box.dataset.sig = sig;
  box.replaceChildren();
  tags.forEach(function (tag) {
    if (!removable(item, tag)) {
      const c = chip(tag);
      c.title = tag + ' — from the source site; only tags you added can be removed';
      box.appendChild(c);
      return;
    }
    const b = el('button', 'lib-chipbtn', tag + ' ✕');
    b.type = 'button';
    b.title = 'Remove tag “' + tag + '”';
    b.addEventListener('click', function () { sendTag(item, tag, true); });
    box.appendChild(b);
  });
}
export function redrawOpenTags() {
  if (state.openIndex >= 0 && state.items[state.openIndex]) drawTags(state.items[state.openIndex]);
}
export function openViewer(i) {
  const item = state.items[i];
  if (!item) return;
  const wasClosed = state.openIndex < 0;
  state.openIndex = i;
  const token = {};
  state.viewToken = token;

  $('v-title').textContent = titleOf(item);
  const img = $('v-img');
  const res = $('v-res');
  img.alt = titleOf(item);
  if (item.url) img.src = item.url;
  else img.removeAttribute('src');
  res.textContent = item.is_thumbnail ? 'thumb' : 'full';
  if (item.is_thumbnail || !item.url) {
    const full = new Image();
    full.onload = function () {
      if (state.viewToken !== token) return;
      img.src = full.src;
      res.textContent = 'full';
    };
    full.onerror = function () {
      if (state.viewToken !== token) return;
      res.textContent = item.url ? 'thumb (original unavailable)' : 'unavailable';
    };
    full.src = item.full_url;
  }

  const chips = $('v-chips');
  chips.replaceChildren();
  if (typeof item.score === 'number') chips.appendChild(chip('vuzaviz ' + item.score.toFixed(3)));
  if (item.domain) chips.appendChild(chip(domainLabel(item.domain)));
  (Array.isArray(item.materials) ? item.materials : []).forEach(function (m) { chips.appendChild(chip(m)); });
  if (item.keep === true) chips.appendChild(chip('kept'));
  else if (item.keep === false) chips.appendChild(chip('rejected'));

  drawTags(item);

  const links = $('v-links');
  links.replaceChildren();
  const m = item.meta && typeof item.meta === 'object' ? item.meta : {};
  const addr = webAddress(m.referer !== undefined && m.referer !== null ? m.referer : m.page_url);
  if (addr) {
    const a = el('a', '', 'Open the original post ↗');
    a.href = addr;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    links.appendChild(a);
  }

  // The arrows go on across pages: only the first and the last item of the
  // whole listing stop them.
  $('v-prev').disabled = i === 0 && state.offset === 0;
  $('v-next').disabled = i === state.items.length - 1 && state.offset + state.items.length >= state.total;
  if (wasClosed) {
    $('viewer').hidden = false;
    document.documentElement.style.overflow = 'hidden';
    $('v-close').focus();
  }
}
export function closeViewer() {
  if (state.openIndex < 0) return;
  const was = state.openIndex;
  state.openIndex = -1;
  state.viewToken = null;
  $('viewer').hidden = true;
  document.documentElement.style.overflow = '';
  const t = $('grid').querySelector('.tile[data-index="' + was + '"]');
  if (t) t.focus();
}
export function step(delta) {
  if (state.openIndex < 0) return;
  const i = state.openIndex + delta;
  if (i >= 0 && i < state.items.length) { openViewer(i); return; }
  // Past the edge of the page: on to the neighbouring page, if there is one,
  // opening its first (or last) item once it has loaded.
  const next = state.offset + (i < 0 ? -PAGE : PAGE);
  if (next < 0 || next >= state.total) return;
  state.openAfterLoad = i < 0 ? 'last' : 'first';
  turn(i < 0 ? -PAGE : PAGE);
}
changed.on('open', openViewer);
changed.on('userTags', redrawOpenTags);
// By id: a listing read meanwhile holds the same item as another object,
// and the last change made must still show on it.
changed.on('tags', function (item) {
  state.items.forEach(function (other) {
    if (other !== item && other.item_id === item.item_id) {
      other.tags = item.tags;
      other.fixedTags = item.fixedTags;
    }
  });
  const open = state.openIndex >= 0 ? state.items[state.openIndex] : null;
  if (open && open.item_id === item.item_id) drawTags(open);
});
// A new listing closes the viewer, unless the arrows asked for an item of it.
changed.on('replacing', function (reopen) {
  if (state.openIndex >= 0 && !reopen) closeViewer();
});
changed.on('drawn', function (reopen) {
  if (reopen && state.items.length) openViewer(reopen === 'first' ? 0 : state.items.length - 1);
  else if (reopen) closeViewer();
});
