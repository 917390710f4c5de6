// Train page: retrains the AI Filter from the labels. Wires the controls
// and starts polling.
import { $, watchApp } from './common.js';
import { applyToRun, useDetector } from './train-results.js';
import { state } from './train-state.js';
import { openEvents, refresh } from './train-actions.js';
import './train-status.js';
import { run, selectStep, stop } from './train-steps.js';

// wiring
document.querySelectorAll('#steps button').forEach(function (b) {
  b.addEventListener('click', function () { selectStep(b.dataset.kind); });
});
$('run').addEventListener('click', run);
$('stop').addEventListener('click', stop);
$('apply-model').addEventListener('click', useDetector);
$('apply-thr').addEventListener('click', function () {
  if (state.chosenThr !== null) applyToRun({ vuzaviz_threshold: state.chosenThr });
});
selectStep('probe');
openEvents();
refresh();
window.addEventListener('gf:app-back', refresh);
watchApp();
