// Train page: a finished step's results, and using them in the AI Filter.
import { $, isNumeric, post } from './common.js';
import { COLORS, fmt, note, state } from './train-state.js';
import { refresh } from './train-status.js';

export function metric(caption, value, good) {
  var m = document.createElement('div');
  m.className = 'metric' + (good ? ' good' : '');
  var v = document.createElement('div');
  v.className = 'v';
  v.textContent = value;
  var c = document.createElement('div');
  c.className = 'c';
  c.textContent = caption;
  m.appendChild(v);
  m.appendChild(c);
  $('results').appendChild(m);
}
export function cellText(v) {
  if (v === undefined || v === null) return '—';
  if (typeof v === 'number') return Math.abs(v) < 1 ? v.toFixed(3) : String(v);
  return String(v);
}
export const SVG = 'http://www.w3.org/2000/svg';
export function svgEl(name, attrs) {
  var el = document.createElementNS(SVG, name);
  Object.keys(attrs).forEach(function (k) { el.setAttribute(k, attrs[k]); });
  return el;
}
export function drawChart(rows, xOf, series, caption) {
  var W = 640, H = 190, M = 24;
  var pts = rows.map(function (r) { return { x: xOf(r), r: r }; }).filter(function (p) { return Number.isFinite(p.x); });
  var svg = $('curve'), legend = $('curve-legend');
  svg.textContent = '';
  legend.textContent = '';
  if (!pts.length) { $('curve-wrap').hidden = true; return; }
  var xs = pts.map(function (p) { return p.x; });
  var lo = Math.min.apply(null, xs), hi = Math.max.apply(null, xs);
  var sx = function (x) { return hi === lo ? W / 2 : M + (x - lo) / (hi - lo) * (W - 2 * M); };
  var sy = function (v) { return H - M - Math.min(1, Math.max(0, v)) * (H - 2 * M); };
  [0, 0.25, 0.5, 0.75, 1].forEach(function (g) {
    svg.appendChild(svgEl('line', { x1: M, x2: W - M, y1: sy(g), y2: sy(g), 'class': 'grid' }));
  });
  series.forEach(function (s) {
    var coords = pts.filter(function (p) { return typeof p.r[s.key] === 'number' && Number.isFinite(p.r[s.key]); })
      .map(function (p) { return sx(p.x) + ',' + sy(p.r[s.key]); });
    if (!coords.length) return;
    svg.appendChild(svgEl('polyline', { points: coords.join(' '), stroke: s.color }));
    var item = document.createElement('span');
    var sw = document.createElement('span');
    sw.className = 'sw';
    sw.style.background = s.color;
    item.appendChild(sw);
    item.appendChild(document.createTextNode(s.name));
    legend.appendChild(item);
  });
  $('curve-cap').textContent = caption;
  $('curve-wrap').hidden = false;
}
export function drawTable(rows, cols, isBest, onPick) {
  var table = $('sweep');
  table.textContent = '';
  var head = document.createElement('tr');
  cols.forEach(function (c) {
    var th = document.createElement('th');
    th.textContent = c;
    head.appendChild(th);
  });
  table.appendChild(head);
  rows.forEach(function (r) {
    var tr = document.createElement('tr');
    if (isBest(r)) tr.classList.add('best');
    cols.forEach(function (c) {
      var td = document.createElement('td');
      td.textContent = cellText(r[c]);
      tr.appendChild(td);
    });
    if (onPick) {
      tr.classList.add('pick');
      tr.tabIndex = 0;
      tr.addEventListener('click', function () { onPick(r, tr); });
      tr.addEventListener('keydown', function (ev) { if (ev.key === 'Enter') onPick(r, tr); });
    }
    table.appendChild(tr);
  });
  $('sweep-wrap').hidden = false;
}
export function tableHint(text) {
  $('sweep-hint').textContent = text;
  $('sweep-hint').hidden = false;
}
export function endedNote(job) {
  var label = job.label || job.kind || 'The last step';
  return job.stopped === true ? label + ' was stopped, so there are no results to show.'
    : label + ' failed, so there are no results to show — see Output.';
}
export const EMPTY_TEXT = 'Run a step to see its results here.';
export function renderSummary(summary, note) {
  var key = JSON.stringify([summary === undefined ? null : summary, note || null]);
  if (key === state.lastSummaryKey) return;
  state.lastSummaryKey = key;
  $('results').textContent = '';
  ['measured-on', 'curve-wrap', 'sweep-wrap', 'sweep-hint', 'apply-wrap'].forEach(function (id) { $(id).hidden = true; });
  $('apply-model').hidden = false;
  $('apply-thr').hidden = true;
  state.chosenThr = null;
  state.pickedRow = null;
  var has = summary !== undefined && summary !== null;
  $('results-empty').hidden = has;
  $('results-empty').textContent = note || EMPTY_TEXT;
  $('apply-model').dataset.path = '';
  if (!has || typeof summary !== 'object') return;
  var sweep = Array.isArray(summary.sweep) ? summary.sweep.filter(function (r) { return r && typeof r === 'object'; }) : [];

  if (summary.kind === 'probe') {
    metric('accuracy (AUC)', fmt(summary.cv_auc, 4), isNumeric(summary.cv_auc) && Number(summary.cv_auc) >= 0.95);
    metric('avg precision', fmt(summary.cv_ap, 4));
    metric('petrified used', fmt(summary.n_pos));
    metric('normal used', fmt(summary.n_neg));
    metric('best C', fmt(summary.C));
    metric('features', fmt(summary.dim));
    if (sweep.length) {
      drawChart(sweep, function (r) { return typeof r.C === 'number' ? Math.log10(r.C) : NaN; },
        [{ key: 'auc', name: 'AUC', color: COLORS.accent }, { key: 'ap', name: 'avg precision', color: COLORS.success }],
        'Higher is better. Each point is one strength setting tried (log10 C).');
      drawTable(sweep, ['C', 'auc', 'ap'], function (r) { return r.C === summary.C; }, null);
    }
    $('apply-model').dataset.path = typeof summary.out === 'string' ? summary.out : '';
    $('apply-wrap').hidden = false;
  } else if (summary.kind === 'blend') {
    var b = summary.best_f1 && typeof summary.best_f1 === 'object' ? summary.best_f1 : {};
    metric('best F1', fmt(b.f1, 3), true);
    metric('detector weight', fmt(b.w));
    metric('cut-off', fmt(b.thr));
    metric('AUC', fmt(b.auc, 4));
    metric('images measured on', fmt(summary.n_test));
    if (typeof summary.measured_on_text === 'string' && summary.measured_on_text !== '') {
      $('measured-on').textContent = 'Measured on ' + summary.measured_on_text + '.';
      $('measured-on').hidden = false;
    }
    if (sweep.length) {
      drawChart(sweep, function (r) { return typeof r.w === 'number' ? r.w : NaN; },
        [{ key: 'f1', name: 'F1', color: COLORS.accent }, { key: 'auc', name: 'AUC', color: COLORS.success },
         { key: 'recall_at_p', name: 'recall at target precision', color: COLORS.third }],
        'Left = simple check only, right = detector only.');
      drawTable(sweep, ['w', 'f1', 'auc', 'thr', 'recall_at_p'], function (r) { return r.w === b.w; }, function (r) {
        applyToRun({ probe_weight: r.w, vuzaviz_threshold: r.thr });
      });
      tableHint('Click a row to use that mix and cut-off in the current AI Filter run.');
    }
  } else if (summary.kind === 'eval') {
    var m = summary.blended && typeof summary.blended === 'object' ? summary.blended : {};
    var best = summary.best_f1 && typeof summary.best_f1 === 'object' ? summary.best_f1 : {};
    metric('AUC', fmt(m.auc, 4), isNumeric(m.auc) && Number(m.auc) >= 0.95);
    metric('F1', fmt(m.f1, 3));
    metric('precision', fmt(m.precision, 3));
    metric('recall', fmt(m.recall, 3));
    metric('correct / false alarms', fmt(m.tp) + ' / ' + fmt(m.fp));
    metric('missed / correct normal', fmt(m.fn) + ' / ' + fmt(m.tn));
    metric('petrified tested', fmt(summary.n_pos));
    metric('normal tested', fmt(summary.n_neg));
    // A few test images make these figures rough: say so beside them.
    if (isNumeric(summary.n_pos) && isNumeric(summary.n_neg) && Math.min(summary.n_pos, summary.n_neg) < 20) {
      $('measured-on').textContent = 'Only ' + summary.n_pos + ' petrified and ' + summary.n_neg +
        ' normal test images: these figures can change a lot with a few more. Label more images and set aside test images again.';
      $('measured-on').hidden = false;
    }
    if (sweep.length) {
      drawChart(sweep, function (r) { return typeof r.thr === 'number' ? r.thr : NaN; },
        [{ key: 'precision', name: 'precision (fewer false alarms)', color: COLORS.accent },
         { key: 'recall', name: 'recall (fewer misses)', color: COLORS.success },
         { key: 'f1', name: 'F1 (balance)', color: COLORS.third }],
        'Moving right = stricter cut-off.');
      var shown = sweep.filter(function (r, i) { return i % 2 === 0; });
      drawTable(shown, ['thr', 'precision', 'recall', 'f1'], function (r) { return r.thr === best.thr; }, function (r, tr) {
        if (state.pickedRow && state.pickedRow !== tr) state.pickedRow.classList.remove('chosen', 'best');
        state.pickedRow = tr;
        tr.classList.add('chosen', 'best');
        state.chosenThr = r.thr;
        $('apply-thr').textContent = 'Use cut-off ' + r.thr + ' in the AI Filter';
        $('apply-thr').hidden = false;
      });
      tableHint('Click a row to choose that cut-off, then press the button below.');
    }
    $('apply-model').hidden = true;
    $('apply-wrap').hidden = false;
  }
}
export async function useDetector() {
  var path = $('apply-model').dataset.path || '';
  if (!path) { note('This run did not produce a detector file', 'error'); return; }
  try {
    await post('/curate/model', { path: path });
    note('The AI Filter now uses the newly trained detector', 'ok');
    refresh();
  } catch (e) {
    note('Could not switch detector: ' + e.message, 'error');
  }
}
export async function applyToRun(fields) {
  try {
    var r = await post('/curate/rescore', fields);
    note('Applied to the current AI Filter run: ' + (r.changed || 0) + ' decision(s) changed, ' + (r.kept || 0) + ' kept', 'ok');
  } catch (e) {
    note('Could not apply — start a search on the AI Filter page first. (' + e.message + ')', 'error');
  }
}
