// Curate page (Scrape and AI Filter): wires the controls and starts the page.
import { $, watchApp } from './common.js';
import { decideShown, tagShown, undo } from './curate-actions.js';
import { exportKept } from './curate-export.js';
import { restartGrid, wireDetailView, wireSelectionAndKeyboard } from './curate-grid.js';
import { applyRescore, applySettings, choosePreset, deletePreset, loadModels, loadPresets, loadSources, readSettings, rebuildBoxes, refreshPlan, refreshRescorePreview, refreshWorker, restartWorker, savePreset, saveSettings, syncToggles, testSources, useModel } from './curate-panel.js';
import { INPUT_KEYS, SCORING, shell, state } from './curate-state.js';
import { refreshActive, setConn, startRun, stopRun, updateRunUi, wireLog } from './curate-stream.js';

wireSelectionAndKeyboard();
wireDetailView();
wireLog();
// wiring
$('dork-inputs').addEventListener('input', () => {
  clearTimeout(state.typingTimer);
  state.typingTimer = setTimeout(() => { refreshPlan(); saveSettings(); }, 250);
});
$('dork-inputs').addEventListener('keydown', (ev) => {
  if (ev.key === 'Enter' && ev.target.classList.contains('dork-input')) {
    ev.preventDefault();
    if (!state.running) startRun();
  }
});
$('split-mode').addEventListener('change', () => { rebuildBoxes(); refreshPlan(); saveSettings(); });
for (const k of INPUT_KEYS) {
  const c = $(k);
  const live = c.type === 'number' && ['vuzaviz_threshold', 'min_aesthetic'].includes(k);
  c.addEventListener(live ? 'input' : 'change', () => {
    saveSettings();
    if (k === 'vuzaviz_threshold') refreshRescorePreview();
  });
  if (live) c.addEventListener('change', saveSettings);
}
$('start').addEventListener('click', startRun);
$('stop').addEventListener('click', stopRun);
$('rescore').addEventListener('click', applyRescore);
$('export').addEventListener('click', () => exportKept(false));
if ($('apply_tag')) $('apply_tag').addEventListener('click', tagShown);
$('preset-select').addEventListener('change', choosePreset);
$('preset-save').addEventListener('click', savePreset);
$('preset-del').addEventListener('click', deletePreset);
$('model-apply').addEventListener('click', useModel);
$('model-refresh').addEventListener('click', loadModels);
$('worker-restart').addEventListener('click', restartWorker);
$('probe').addEventListener('click', testSources);
$('view-chips').addEventListener('click', (ev) => {
  const b = ev.target.closest('.chip');
  if (!b) return;
  state.view = b.dataset.view;
  syncToggles();
  saveSettings();
  restartGrid();
});
for (const id of ['sort-by', 'domain-filter']) $(id).addEventListener('change', () => { saveSettings(); restartGrid(); });
for (const id of ['show-regions', 'fit-contain']) $(id).addEventListener('change', () => { syncToggles(); saveSettings(); });
$('tile-size').addEventListener('input', syncToggles);
$('tile-size').addEventListener('change', saveSettings);
$('filter-text').addEventListener('input', () => {
  clearTimeout(state.filterTimer);
  state.filterTimer = setTimeout(() => { state.filterText = $('filter-text').value.trim().toLowerCase(); restartGrid(); }, 140);
});
$('bulk-keep').addEventListener('click', () => decideShown(true));
$('bulk-reject').addEventListener('click', () => decideShown(false));
$('undo').addEventListener('click', undo);
// start of the page
applySettings(readSettings());
syncToggles();
updateRunUi();
setConn('idle');
refreshWorker();
loadSources();
loadPresets();
if (SCORING) loadModels();
refreshActive();
setInterval(refreshActive, 5000);
setInterval(refreshWorker, 30000);
// Back after an outage: the app may have restarted, which the runs say.
window.addEventListener('gf:app-back', () => { refreshActive(); refreshWorker(); });
watchApp();
shell.dataset.ready = '1';
