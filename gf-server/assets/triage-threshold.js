// Triage page: labelling by score threshold.
import { $, fmtInt, isNum } from './common.js';
import { relabel } from './triage-actions.js';
import { CACHE_DATASET, S, changed, countWord, datasetTitle, isScored, readThreshold, scoresUsable, showMessage } from './triage-state.js';

export function showThreshold() {
  const text = readThreshold().toFixed(2);
  $('thresh-val').textContent = text;
  document.querySelectorAll('.triage .thresh-echo').forEach(function (el) { el.textContent = text; });
}
export function scoreNote() {
  const s = S.stats;
  if (!s || !s.total) return '';
  if (S.dataset === CACHE_DATASET) {
    return 'These are all ' + fmtInt(s.total) + ' downloaded images, listed from the cache folder, which keeps ' +
      'no scores (the library shows the scores of those a run scored). Label them by hand, or open an ' +
      'exported dataset to sort and bulk-label by score.';
  }
  if (!s.scored) {
    return 'None of these images carry a vuzaviz score, so there is nothing to sort or threshold by. ' +
      'Folders saved from the Scrape page look like this \u2014 label them by hand.';
  }
  if (s.distinct === 1) {
    return 'Every one of these ' + fmtInt(s.scored) + ' images has the same score ' +
      '(' + (isNum(s.min) ? s.min.toFixed(2) : '\u2014') + '), so the order is arbitrary and threshold actions are disabled.';
  }
  if (s.scored < s.total) {
    return fmtInt(s.total - s.scored) + ' of ' + fmtInt(s.total) + ' images were never ' +
      'scored; they sort last and threshold actions skip them.';
  }
  return '';
}
export function updateThresholdControls() {
  const usable = scoresUsable();
  $('thresh').disabled = !usable;
  $('bulk-accept').disabled = !usable;
  $('bulk-reject').disabled = !usable;
  $('thresh-group').classList.toggle('off', !usable);
  const note = scoreNote();
  $('score-note').hidden = !note;
  $('score-note-text').textContent = note;
}
export function thresholdAction(accept) {
  if (!scoresUsable()) {
    showMessage('This dataset has no usable scores \u2014 threshold actions are disabled.', 'warn');
    return;
  }
  const t = readThreshold();
  const label = accept ? 'petrified' : 'normal';
  const targets = S.items.filter(function (it) {
    return it.label == null && isScored(it) && (accept ? it.score >= t : it.score < t);
  });
  if (!targets.length) {
    showMessage('No unlabeled, scored images match that threshold.');
    return;
  }
  const question = 'Label ' + countWord(targets.length, 'unlabeled image') + ' as "' + label + '"?' +
    '\n\nDataset: ' + datasetTitle() + '\nThreshold: ' + t.toFixed(2) +
    '\n\nYou can reverse this with the Undo button.';
  if (!window.confirm(question)) return;
  $('bulk-accept').disabled = true;
  $('bulk-reject').disabled = true;
  showMessage('Saving ' + countWord(targets.length, 'label') + '\u2026');
  relabel(targets, label, 'triage-bulk').then(function (batch) {
    if (batch) showMessage('Labeled ' + countWord(targets.length, 'image') + ' "' + label + '". Undo is available.');
    updateThresholdControls();
  });
}
changed.on('thresholdControls', updateThresholdControls);
