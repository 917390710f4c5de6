// Triage page: the selection, labelling and undo. Every change is written at
// once through /label/bulk and can be taken back through /label/undo.
import { $, fmtInt } from './common.js';
import { relabel } from './triage-actions.js';
import { CONFIRM_SELECTION, S, V, changed, countWord } from './triage-state.js';

export function updateSelection() {
  V.cards.forEach(function (card, file) { card.classList.toggle('sel', S.selection.has(file)); });
  $('sel-bar').hidden = S.selection.size === 0;
  $('sel-n').textContent = fmtInt(S.selection.size);
}
export function toggleSelect(item) {
  if (S.selection.has(item.file)) {
    S.selection.delete(item.file);
  } else {
    S.selection.add(item.file);
    S.anchor = item;
  }
  updateSelection();
}
export function rangeSelect(item) {
  if (!S.anchor) {
    toggleSelect(item);
    return;
  }
  const a = S.view.indexOf(S.anchor);
  let b = S.view.indexOf(item);
  if (a < 0 || b < 0) return;
  for (let i = Math.min(a, b); i <= Math.max(a, b); i++) S.selection.add(S.view[i].file);
  updateSelection();
}
export function selectAllShown() {
  S.view.forEach(function (it) { S.selection.add(it.file); });
  updateSelection();
}
export function clearSelection() {
  S.selection.clear();
  S.anchor = null;
  updateSelection();
}
export function afterLabelChange() {
  changed.emit('counts');
  changed.emit('stale');
  if (V.lbOpen) changed.emit('lightbox');
  else if (S.mode === 'focus') changed.emit('focus');
}
export function labelCurrent(label) {
  const item = S.view[S.cursor];
  if (!item) return;
  relabel([item], label);
  if (V.lbOpen || S.mode === 'focus') changed.emit('move', 1);
}
export function labelSelection(label) {
  const value = label ? label : null;
  const items = [];
  S.selection.forEach(function (file) {
    const it = S.byFile.get(file);
    if (it) items.push(it);
  });
  if (!items.length) return;
  if (items.length > CONFIRM_SELECTION) {
    const question = 'Label ' + countWord(items.length, 'selected image') + ' as "' + (value || 'cleared') + '"?' +
      '\n\nYou can reverse this with the Undo button.';
    if (!window.confirm(question)) return;
  }
  relabel(items, value, 'triage-select').then(function (batch) {
    const allCarry = items.every(function (it) { return it.label === value; });
    if (batch || allCarry) clearSelection();
  });
}
export function updateUndoButton() {
  const b = $('undo');
  const n = S.undo.length;
  b.disabled = n === 0 || S.undoBusy;
  b.textContent = n > 1 ? 'Undo (' + n + ')' : 'Undo';
  if (n) {
    const top = S.undo[n - 1];
    b.title = 'Undo the last change: ' + countWord(top.count, 'image') + ' \u2192 ' + (top.label || 'cleared') + ' (Ctrl+Z)';
  } else {
    b.title = 'Nothing to undo';
  }
}
changed.on('selection', updateSelection);
changed.on('labels', afterLabelChange);
changed.on('undo', updateUndoButton);
