// Triage page: label the images of one dataset by hand. Wires the keyboard
// and the controls and loads the datasets.
import { $, watchApp } from './common.js';
import { relabel, undoLast } from './triage-actions.js';
import './triage-focus.js';
import { gridColumns, highlightCursor, move, rescoreCards, setFilter, setFit, setMode, setSort, setTile, toggleHelp } from './triage-grid.js';
import { clearSelection, labelCurrent, labelSelection, rangeSelect, selectAllShown, toggleSelect, updateUndoButton } from './triage-labels.js';
import { closeLightbox, openLightbox } from './triage-lightbox.js';
import { KEY_LABELS, S, V, readPrefs, savePrefs, state } from './triage-state.js';
import { showThreshold, thresholdAction, updateThresholdControls } from './triage-threshold.js';
import { buildView, listDatasets, loadDataset } from './triage-view.js';

function isTyping(target) {
  if (!target || !target.tagName) return false;
  const tag = target.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || target.isContentEditable;
}
function isControl(target) {
  return !!(target && target.closest && target.closest('button, a, summary, [role=tab]'));
}
function onKey(e) {
  if (isTyping(e.target)) return;
  const key = e.key;
  const lower = key && key.length === 1 ? key.toLowerCase() : key;
  const mod = e.ctrlKey || e.metaKey;

  if (key === 'Escape') {
    if (V.lbOpen) closeLightbox();
    else if (!$('help').hidden) toggleHelp(false);
    else if (S.selection.size) clearSelection();
    else return;
    e.preventDefault();
    return;
  }
  if (mod && !e.shiftKey && lower === 'z') {
    e.preventDefault();
    undoLast();
    return;
  }
  if (mod && lower === 'a') {
    if (S.mode === 'grid' && !V.lbOpen) {
      e.preventDefault();
      selectAllShown();
    }
    return;
  }
  if (mod || e.altKey) return;

  if (key === '?') {
    toggleHelp();
  } else if (key === 'ArrowRight' || lower === 'j') {
    move(1);
  } else if (key === 'ArrowLeft' || lower === 'k') {
    move(-1);
  } else if ((key === 'ArrowDown' || key === 'ArrowUp') && !V.lbOpen) {
    const step = S.mode === 'focus' ? 1 : gridColumns();
    move(key === 'ArrowDown' ? step : -step);
  } else if (lower === 'f' && !V.lbOpen) {
    setMode(S.mode === 'grid' ? 'focus' : 'grid');
    savePrefs();
  } else if (key === 'Enter' || key === ' ') {
    if (!V.lbOpen && isControl(e.target)) return;
    if (V.lbOpen) closeLightbox();
    else openLightbox();
  } else if (lower === 'u') {
    undoLast();
  } else if (Object.prototype.hasOwnProperty.call(KEY_LABELS, lower)) {
    if (S.selection.size && !V.lbOpen) labelSelection(KEY_LABELS[lower]);
    else labelCurrent(KEY_LABELS[lower]);
  } else {
    return;
  }
  e.preventDefault();
}
function onGridClick(e) {
  const card = e.target.closest('.card');
  if (!card) return;
  const item = S.byFile.get(card.dataset.file);
  if (!item) return;
  let btn = e.target.closest('button[data-label]');
  if (btn) {
    relabel([item], btn.getAttribute('data-label'));
    return;
  }
  if (!e.target.closest('.shot')) return;
  const at = S.view.indexOf(item);
  if (at < 0) return;
  S.cursor = at;
  if (e.shiftKey || e.ctrlKey || e.metaKey) {
    e.preventDefault();
    if (e.shiftKey) rangeSelect(item);
    else toggleSelect(item);
    highlightCursor(false);
    return;
  }
  highlightCursor(false);
  openLightbox();
}
function onLabelButton(handler) {
  return function (e) {
    const btn = e.target.closest('button[data-label]');
    if (btn && !btn.disabled) handler(btn.getAttribute('data-label'));
  };
}
function wire() {
  $('ds').addEventListener('change', function (e) {
    loadDataset(e.target.value);
    savePrefs();
    e.target.blur();
  });
  $('reload').addEventListener('click', function () {
    if (S.dataset != null) loadDataset(S.dataset);
  });
  $('sort').addEventListener('change', function (e) {
    if (e.target.value === 'random') S.seed = (Math.imul(S.seed, 48271) + 11) >>> 0;
    setSort(e.target.value);
    buildView(S.view[S.cursor]);
    savePrefs();
    e.target.blur();
  });
  $('mode-seg').addEventListener('click', function (e) {
    let b = e.target.closest('button[data-mode]');
    if (!b) return;
    setMode(b.getAttribute('data-mode'));
    savePrefs();
  });
  $('fit-seg').addEventListener('click', function (e) {
    const b = e.target.closest('button[data-fit]');
    if (!b) return;
    setFit(b.getAttribute('data-fit'));
    savePrefs();
  });
  $('tile').addEventListener('input', function (e) {
    setTile(e.target.value);
    savePrefs();
  });
  $('help-btn').addEventListener('click', function () { toggleHelp(); });
  $('help-close').addEventListener('click', function () { toggleHelp(false); });
  document.querySelectorAll('.triage .tab').forEach(function (t) {
    t.addEventListener('click', function () {
      setFilter(t.getAttribute('data-key'));
      S.cursor = 0;
      buildView();
      savePrefs();
    });
  });
  $('thresh').addEventListener('input', function () {
    showThreshold();
    rescoreCards();
  });
  $('thresh').addEventListener('change', savePrefs);
  $('bulk-accept').addEventListener('click', function () { thresholdAction(true); });
  $('bulk-reject').addEventListener('click', function () { thresholdAction(false); });
  $('undo').addEventListener('click', undoLast);
  $('sel-bar').addEventListener('click', onLabelButton(labelSelection));
  $('sel-all').addEventListener('click', selectAllShown);
  $('sel-clear').addEventListener('click', clearSelection);
  $('refresh-view').addEventListener('click', function () { buildView(S.view[S.cursor]); });
  $('grid').addEventListener('click', onGridClick);
  $('focus-actions').addEventListener('click', onLabelButton(labelCurrent));
  $('focus-img').addEventListener('click', openLightbox);
  $('focus-img').addEventListener('error', function () {
    const file = V.focusFile;
    if (file == null) return;
    $('focus-img').hidden = true;
    const empty = $('focus-empty');
    empty.hidden = false;
    empty.textContent = 'This image is missing from the cache: ' + file;
  });
  $('focus-prev').addEventListener('click', function () { move(-1); });
  $('focus-next').addEventListener('click', function () { move(1); });
  $('lb-prev').addEventListener('click', function () { move(-1); });
  $('lb-next').addEventListener('click', function () { move(1); });
  $('lb-close').addEventListener('click', closeLightbox);
  $('lb-foot').addEventListener('click', onLabelButton(labelCurrent));
  $('lb').addEventListener('click', function (e) {
    if (e.target === $('lb') || e.target === $('lb-stage')) closeLightbox();
  });
  document.addEventListener('keydown', onKey);
  window.addEventListener('beforeunload', function (e) {
    if (S.inFlight > 0) {
      e.preventDefault();
      e.returnValue = '';
    }
  });
}
// Restoring the preferences does not write them back: the remembered
// dataset must survive a start whose dataset list fails.
function init() {
  state.prefs = readPrefs();
  setTile(state.prefs.tile);
  setFit(state.prefs.fit);
  setSort(state.prefs.sort);
  setFilter(state.prefs.filter);
  if (typeof state.prefs.threshold === 'number' && isFinite(state.prefs.threshold)) $('thresh').value = String(state.prefs.threshold);
  setMode(state.prefs.mode);
  updateUndoButton();
  wire();
  showThreshold();
  updateThresholdControls();
  buildView();
  listDatasets();
}

// wiring
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
else init();
watchApp();
