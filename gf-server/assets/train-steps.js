// Train page: choosing a step, its options, starting and stopping it.
import { $ } from './common.js';
import { refresh, startStep, stopStep } from './train-actions.js';
import { HINTS, changed, note, state } from './train-state.js';

export function selectStep(k) {
  state.kind = k;
  document.querySelectorAll('#steps button').forEach(function (b) {
    const on = b.dataset.kind === k;
    b.classList.toggle('on', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
  });
  $('step-hint').textContent = HINTS[k] || '';
  $('opts-probe').hidden = k !== 'probe';
  $('opts-eval').hidden = !(k === 'eval' || k === 'blend');
  $('e_thr_wrap').hidden = k !== 'eval';
}
export function unitCheck(el, name) {
  const v = el.value.trim();
  if (v === '') return true;
  const n = Number(v);
  if (Number.isFinite(n) && n >= 0 && n <= 1) return true;
  note(name + ' must be a number between 0 and 1', 'error');
  el.focus();
  return false;
}
export function updateButtons() {
  $('run').disabled = state.running || state.busy;
  $('stop').disabled = !state.running;
}
changed.on('status', updateButtons);
export async function run() {
  if (state.busy || state.running) return;
  const f = { kind: state.kind };
  if (state.kind === 'probe') {
    if (!unitCheck($('p_blend'), 'Detector weight')) return;
    f.out = $('p_out').value.trim();
    f.blend_probe = $('p_blend').value.trim();
    if ($('p_partial').checked) f.include_partial = 'true';
    [['p_pos', 'pos_dirs'], ['p_neg', 'neg_dirs'], ['p_cap', 'captioned']].forEach(function (p) {
      const text = $(p[0]).value;
      if (text.trim() !== '') f[p[1]] = text;
    });
  } else if (state.kind === 'eval' || state.kind === 'blend') {
    if (!unitCheck($('e_prec'), 'Target precision')) return;
    if (state.kind === 'eval' && !unitCheck($('e_thr'), 'Cut-off')) return;
    f.probe = $('e_probe').value.trim();
    f.target_precision = $('e_prec').value.trim();
    if (state.kind === 'eval') f.op_threshold = $('e_thr').value.trim();
  }
  state.busy = true;
  $('run').disabled = true;
  try {
    await startStep(f);
    note('Started — progress appears under Output', 'ok');
  } catch (e) {
    note('Could not start: ' + e.message, 'error');
  }
  state.busy = false;
  refresh();
}
export async function stop() {
  $('stop').disabled = true;
  try {
    const r = await stopStep();
    note(r.stopped === true ? 'Stopping…' : 'Nothing was running', 'neutral');
  } catch (e) {
    note('Could not stop: ' + e.message, 'error');
  }
  refresh();
}
