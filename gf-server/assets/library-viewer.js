// Library page: the viewer of one item.
import { $, el } from './common.js';
import { PAGE, chip, domainLabel, state, titleOf } from './library-state.js';
import { turn } from './library-listing.js';
import { sendTag } from './library-tags.js';

export function webAddress(text) {
  if (typeof text !== 'string' || !text) return null;
  try {
    var u = new URL(text);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch (e) {
    return null;
  }
}
export function removable(item, tag) {
  return state.userTags.has(tag) && !(item.fixedTags && item.fixedTags.indexOf(tag) >= 0);
}
export function drawTags(item) {
  var box = $('v-tags');
  box.replaceChildren();
  (Array.isArray(item.tags) ? item.tags : []).forEach(function (tag) {
    if (!removable(item, tag)) {
      var c = chip(tag);
      c.title = 'From the source site — only tags you added can be removed';
      box.appendChild(c);
      return;
    }
    var b = el('button', 'lib-chipbtn', tag + ' ✕');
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
  var item = state.items[i];
  if (!item) return;
  var wasClosed = state.openIndex < 0;
  state.openIndex = i;
  var token = {};
  state.viewToken = token;

  $('v-title').textContent = titleOf(item);
  var img = $('v-img');
  var res = $('v-res');
  img.alt = titleOf(item);
  if (item.url) img.src = item.url;
  else img.removeAttribute('src');
  res.textContent = item.is_thumbnail ? 'thumb' : 'full';
  if (item.is_thumbnail || !item.url) {
    var full = new Image();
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

  var chips = $('v-chips');
  chips.replaceChildren();
  if (typeof item.score === 'number') chips.appendChild(chip('vuzaviz ' + item.score.toFixed(3)));
  if (item.domain) chips.appendChild(chip(domainLabel(item.domain)));
  (Array.isArray(item.materials) ? item.materials : []).forEach(function (m) { chips.appendChild(chip(m)); });
  if (item.keep === true) chips.appendChild(chip('kept'));
  else if (item.keep === false) chips.appendChild(chip('rejected'));

  drawTags(item);

  var links = $('v-links');
  links.replaceChildren();
  var m = item.meta && typeof item.meta === 'object' ? item.meta : {};
  var addr = webAddress(m.referer !== undefined && m.referer !== null ? m.referer : m.page_url);
  if (addr) {
    var a = el('a', '', 'Open the original post ↗');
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
  var was = state.openIndex;
  state.openIndex = -1;
  state.viewToken = null;
  $('viewer').hidden = true;
  document.documentElement.style.overflow = '';
  var t = $('grid').querySelector('.tile[data-index="' + was + '"]');
  if (t) t.focus();
}
export function step(delta) {
  if (state.openIndex < 0) return;
  var i = state.openIndex + delta;
  if (i >= 0 && i < state.items.length) { openViewer(i); return; }
  // Past the edge of the page: on to the neighbouring page, if there is one,
  // opening its first (or last) item once it has loaded.
  var next = state.offset + (i < 0 ? -PAGE : PAGE);
  if (next < 0 || next >= state.total) return;
  state.openAfterLoad = i < 0 ? 'last' : 'first';
  turn(i < 0 ? -PAGE : PAGE);
}
