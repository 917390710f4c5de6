// Train page: the training status polled from the server, and the step's log.
import { $, fmtInt } from './common.js';
import { changed, count, fmt, note } from './train-state.js';

export function renderInventory(s) {
  const l = (s && s.labels) || {};
  const cells = [
    ['petrified', l.petrified], ['partly', l.partial], ['not petrified', l.normal],
    ['ready to train', l.total], ['labels removed', l.cleared], ['images missing', l.missing]
  ];
  const inv = $('inv');
  inv.textContent = '';
  cells.forEach(function (c, i) {
    const cell = document.createElement('div');
    cell.className = 'cell' + (i === 5 && count(c[1]) > 0 ? ' warn' : '');
    const v = document.createElement('div');
    v.className = 'v';
    v.textContent = fmtInt(count(c[1]));
    const cap = document.createElement('div');
    cap.className = 'c';
    cap.textContent = c[0];
    cell.appendChild(v);
    cell.appendChild(cap);
    inv.appendChild(cell);
  });
  const p = count(l.petrified), q = count(l.partial), n = count(l.normal);
  const sum = Math.max(1, p + q + n);
  const segs = $('balance').children;
  segs[0].style.width = (p / sum * 100) + '%';
  segs[1].style.width = (q / sum * 100) + '%';
  segs[2].style.width = (n / sum * 100) + '%';

  const notes = [];
  const total = count(l.total);
  if (!total) notes.push('No labels yet. Label some images on the Label or Triage page first — the detector learns from them.');
  else if (p < 20 || n < 20) notes.push('You have fewer than 20 images in one group: results will be unreliable. Label more first.');
  const missing = count(l.missing);
  if (missing > 0) notes.push(missing + ' labelled image(s) are no longer in the cache and will be skipped.');
  if (p > 0 && n > 0 && Math.max(p, n) > 3 * Math.min(p, n))
    notes.push('The groups are lopsided (' + p + ' petrified vs ' + n + ' not). Training compensates, but labelling more of the smaller group helps most.');
  const split = s && s.eval_split;
  const nTest = split && split.n_test;
  if (nTest !== undefined && nTest !== null && Number(nTest) !== 0) notes.push(nTest + ' images are set aside for testing.');
  else notes.push('No test images set aside yet — run step 1 before “Test accuracy” or “Tune score mix”.');
  $('inv-note').textContent = notes.join(' ');
}
export function renderLiveModel(m) {
  let el = $('livemodel');
  if (m && typeof m === 'object' && m.clip_id !== undefined && m.clip_id !== null) {
    const id = String(m.clip_id);
    const weight = m.blend && typeof m.blend === 'object' ? fmt(m.blend.probe) : '—';
    const auc = fmt(m.probe_cv_auc, 3);
    // What is not known is said in words, not as a row of dashes.
    const parts = ['Active detector: ' + id.slice(id.lastIndexOf('/') + 1)];
    if (auc !== '—') parts.push('AUC ' + auc);
    if (weight !== '—') parts.push('weight ' + weight);
    el.textContent = parts.length > 1 ? parts.join(' · ')
      : parts[0] + ' (no trained detector in use: its accuracy and weight are not known)';
  } else {
    el.textContent = 'Active detector: not loaded yet (loads on first scoring)';
  }
}
export function renderRunState(job) {
  const el = $('runstate');
  const label = job.label || job.kind || '';
  el.className = '';
  if (job.running === true) {
    el.className = 'live';
    el.textContent = '▶ ' + label + '… running';
  } else if (job.stopped === true) {
    el.textContent = '■ ' + (job.label || '') + ' stopped';
  } else if (job.ok === true) {
    el.className = 'ok';
    el.textContent = '✓ ' + (job.label || '') + ' finished';
  } else if (job.ok === false) {
    el.className = 'bad';
    const code = job.exit_code === undefined || job.exit_code === null ? '?' : job.exit_code;
    el.textContent = '✗ ' + (job.label || '') + ' failed (exit code ' + code + ') — see Output';
  } else {
    el.textContent = 'idle';
  }
}
changed.on('status', function (s) {
  renderInventory(s);
  renderLiveModel(s.live_model);
  const job = (s && s.job) || {};
  renderRunState(job);
  $('cmd').textContent = job.command || '';
});
export function appendLine(text, stream, cls) {
  const log = $('log');
  const follow = log.scrollHeight - log.scrollTop - log.clientHeight <= 30;
  const div = document.createElement('div');
  div.textContent = text;
  if (cls) div.className = cls;
  else if (stream === 'stderr' && /error|Traceback|fatal|exception/i.test(text)) div.className = 'err';
  log.appendChild(div);
  while (log.childElementCount > 800) log.firstElementChild.remove();
  if (follow) log.scrollTop = log.scrollHeight;
}
changed.on('start', function () { $('log').textContent = ''; });
changed.on('line', appendLine);
changed.on('done', function (d) {
  if (d.stopped) {
    appendLine('── stopped ──', null, 'mark');
    note('Step stopped', 'neutral');
  } else if (d.ok) {
    appendLine('── finished ──', null, 'ok');
    note('Step finished', 'ok');
  } else {
    appendLine('── failed (exit code ' + (d.code === undefined || d.code === null ? '?' : d.code) + ') ──', null, 'err');
    note('Step failed — see Output for details', 'error');
  }
});
