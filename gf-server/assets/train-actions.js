// Train page: the server calls. The status is polled (every 3 s while a
// step runs, else every 15 s) and at once after anything that changes it.
import { api, post } from './common.js';
import { changed, state } from './train-state.js';

function schedule() {
  clearTimeout(state.pollTimer);
  state.pollTimer = setTimeout(refresh, state.running ? 3000 : 15000);
}
export async function refresh() {
  clearTimeout(state.pollTimer);
  let s;
  try {
    s = await api('/train/status');
  } catch (e) {
    // The page's banner says when the app is away; the next poll tries again.
    schedule();
    return;
  }
  const job = (s && s.job) || {};
  state.running = job.running === true;
  changed.emit('status', s);
  schedule();
}
export const startStep = (fields) => post('/train/start', fields);
export const stopStep = () => post('/train/stop', {});
export const useModel = (path) => post('/curate/model', { path: path });
export const rescoreRun = (fields) => post('/curate/rescore', fields);

// The step's output as it is written, and its start and end.
export function openEvents() {
  const es = new EventSource('/train/events');
  es.addEventListener('start', function () {
    changed.emit('start');
    refresh();
  });
  es.addEventListener('line', function (ev) {
    let d;
    try { d = JSON.parse(ev.data); } catch (e) { return; }
    if (!d || typeof d !== 'object') return;
    if (typeof d.seq === 'number') {
      if (d.seq <= state.lastSeq) return;
      state.lastSeq = d.seq;
    }
    changed.emit('line', d.text === undefined || d.text === null ? '' : String(d.text), d.stream);
  });
  es.addEventListener('done', function (ev) {
    let d = {};
    try { d = JSON.parse(ev.data) || {}; } catch (e) { d = {}; }
    changed.emit('done', d);
    refresh();
  });
}
