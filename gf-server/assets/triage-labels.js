// Triage page: the selection, labelling and undo. Every change is written at
// once through /label/bulk and can be taken back through /label/undo.
import { $, fmtInt, postJson } from './common.js';
import { renderFocus } from './triage-focus.js';
import { move, refreshCard } from './triage-grid.js';
import { renderLightbox } from './triage-lightbox.js';
import { CONFIRM_SELECTION, S, UNDO_DEPTH, V, countWord, enqueue, showMessage } from './triage-state.js';
import { reloadLabels, updateCounts, updateStale } from './triage-view.js';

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
  updateCounts();
  updateStale();
  if (V.lbOpen) renderLightbox();
  else if (S.mode === 'focus') renderFocus();
}
// The screen changes first; the write follows in order. A failed write
// puts back only what still shows its own value, so a later change queued
// behind it keeps its label.
export function relabel(items, label, source) {
  let value = label ? label : null;
  const targets = items.filter(function (it) { return it.label !== value; });
  if (!targets.length) return Promise.resolve(null);
  const previous = new Map();
  targets.forEach(function (it) {
    previous.set(it, it.label);
    it.label = value;
    S.stale.add(it.file);
    refreshCard(it);
  });
  afterLabelChange();
  const payload = {
    files: targets.map(function (it) { return it.file; }),
    source: source || (targets.length > 1 ? 'triage-bulk' : 'triage')
  };
  if (value) payload.label = value;
  // The undo entry exists from the moment the write is queued, so an undo
  // pressed while it is in flight takes back this change, not an older one.
  let entry = { batch: null, count: targets.length, label: value, pending: true };
  pushUndo(entry);
  const write = enqueue(function () { return postJson('/label/bulk', payload); }).then(function (reply) {
    entry.pending = false;
    if (reply && reply.batch && reply.count > 0) {
      entry.batch = reply.batch;
      entry.count = reply.count;
      updateUndoButton();
      return reply.batch;
    }
    dropUndo(entry);
    return null;
  }, function (err) {
    entry.pending = false;
    dropUndo(entry);
    previous.forEach(function (was, it) {
      if (it.label !== value) return;
      it.label = was;
      refreshCard(it);
    });
    afterLabelChange();
    showMessage("Couldn't save \u2014 change undone: " + err.message, 'err');
    return null;
  });
  entry.settled = write;
  return write;
}
export function pushUndo(entry) {
  S.undo.push(entry);
  if (S.undo.length > UNDO_DEPTH) S.undo.shift();
  updateUndoButton();
}
export function dropUndo(entry) {
  let at = S.undo.indexOf(entry);
  if (at >= 0) S.undo.splice(at, 1);
  updateUndoButton();
}
export function labelCurrent(label) {
  const item = S.view[S.cursor];
  if (!item) return;
  relabel([item], label);
  if (V.lbOpen || S.mode === 'focus') move(1);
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
// The label refresh runs inside the queued task, so a write made meanwhile
// is not overtaken by labels read before it. An entry whose write is still
// in flight is undone once that write has answered; a write that failed or
// changed nothing has already left the stack and is not undone.
export function undoLast() {
  if (S.undoBusy) return;
  const entry = S.undo[S.undo.length - 1];
  if (!entry) return;
  S.undoBusy = true;
  updateUndoButton();
  enqueue(function () {
    return Promise.resolve(entry.settled).then(function () {
      if (!entry.batch) return null;
      return postJson('/label/undo', { batch: entry.batch }).then(function (reply) {
        const at = S.undo.lastIndexOf(entry);
        if (at >= 0) S.undo.splice(at, 1);
        const restored = reply && typeof reply.restored === 'number' ? reply.restored : 0;
        showMessage('Undid ' + countWord(restored, 'label') + '.');
        return reloadLabels();
      });
    });
  }).catch(function (err) {
    showMessage('Undo failed: ' + err.message, 'err');
  }).then(function () {
    S.undoBusy = false;
    updateUndoButton();
  });
}
