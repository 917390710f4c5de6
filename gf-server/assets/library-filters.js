// Library page: the filter groups, their counts and the statistics.
import { $, el, fmtInt } from './common.js';
import { changed, state } from './library-state.js';

// The text in <bdi>: a right-to-left tag would otherwise pull its count
// into its own direction ("12تمثال").
export function facetButton(value, text, count) {
  const b = el('button', '');
  b.appendChild(el('bdi', '', text));
  b.title = text;
  b.type = 'button';
  b.dataset.value = value;
  if (count !== undefined) b.appendChild(el('span', 'count', fmtInt(count)));
  return b;
}
export function buildGroup(id, reply, key, help, keepSelected) {
  const box = $(id).querySelector('.facet-buttons');
  const rows = reply && Array.isArray(reply.tags) ? reply.tags : [];
  box.replaceChildren();
  if (rows.length === 0) {
    box.appendChild(el('p', '', help));
    return;
  }
  box.appendChild(facetButton('', 'any'));
  if (keepSelected && state.filters[key] &&
      !rows.some(function (r) { return r.tag === state.filters[key]; })) {
    box.appendChild(facetButton(state.filters[key], state.filters[key]));
  }
  rows.forEach(function (r) { box.appendChild(facetButton(String(r.tag), String(r.tag), r.count)); });
}
export const GROUPS = [['facet-domain', 'domain'], ['facet-material', 'material'], ['facet-user', 'tag'], ['facet-tag', 'tag']];
export function markGroups() {
  GROUPS.forEach(function (g) {
    const current = state.filters[g[1]];
    $(g[0]).querySelectorAll('button[data-value]').forEach(function (b) {
      const on = b.dataset.value === current;
      b.classList.toggle('selected', on);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    });
  });
}
changed.on('facets', function (r) {
  buildGroup('facet-material', r[0], 'material', 'No materials detected yet.', true);
  buildGroup('facet-user', r[1], 'tag', 'Tags you add in the viewer show up here.', false);
  buildGroup('facet-tag', r[2], 'tag', 'No source tags yet.', false);
  markGroups();
  const s = r[3];
  if (s && typeof s === 'object') {
    $('catalog-stats').textContent = fmtInt(s.items || 0) + ' images · ' + fmtInt(s.scored || 0) +
      ' scored · ' + fmtInt(s.kept || 0) + ' kept';
  }
});
changed.on('filters', function () {
  $('q').value = '';
  $('minscore').value = '';
  $('keptonly').checked = false;
  markGroups();
});
