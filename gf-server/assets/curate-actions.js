// Curate page: the server calls of keep/reject decisions, bulk decisions,
// tagging and undo.
import { $, api, perItemQueue, post, toast, toastError } from './common.js';
import { BULK_CHUNK, changed, refuseGone, setKeep, state, tiles } from './curate-state.js';

// One request after another; a failure carries in `applied` the ids of
// the chunks the server took before it, since those stay decided there.
// The job is the one the decision was made on: the page may switch runs
// while the chunks go out, and the same ids may stand in the new run.
// The page's other server calls, named for what they ask.
// The plan of a query: its reply carries a parse error as data, not as a failure.
export const parseQuery = (q) => fetch('/curate/parse?dork=' + encodeURIComponent(q)).then((res) => res.json());
export const listSources = () => api('/curate/sources');
export const probeSources = () => api('/curate/probe');
export const listPresets = () => api('/presets');
export const storePreset = (fields) => post('/presets/save', fields);
export const dropPreset = (name) => post('/presets/delete', { name });
export const listModels = () => api('/curate/models');
export const chooseModel = (path) => post('/curate/model', { path });
export const workerInfo = () => api('/curate/worker');
export const restartWorkerProcess = () => post('/curate/worker/restart', {});
export const startSearch = (fields) => post('/curate/start', fields);
export const stopSearch = () => post('/curate/stop', {});
export const activeRun = () => api('/curate/active');
export const rescoreRun = (fields) => post('/curate/rescore', fields);
export const exportRun = (fields) => post('/curate/export', fields);
export const runEvents = (job) => new EventSource('/curate/events?job=' + encodeURIComponent(job));

// Decisions and undos on one tile reach the server in the order they were
// made. `latest` names the last one made on each tile: a failed earlier one
// puts the tile back only while nothing newer stands on it.
const queue = perItemQueue();
const latest = new Map();
function mark(ids) {
  const token = {};
  for (const id of ids) latest.set(id, token);
  return token;
}
const isLatest = (id, token) => latest.get(id) === token;

export async function sendGroups(job, pairs) {
  const groups = new Map([[true, []], [false, []]]);
  for (const [id, keep] of pairs) groups.get(!!keep).push(id);
  const applied = [];
  for (const [keep, ids] of groups) {
    for (let i = 0; i < ids.length; i += BULK_CHUNK) {
      const chunk = ids.slice(i, i + BULK_CHUNK);
      try {
        await post('/curate/decide_bulk', { job, ids: chunk.join(','), keep });
      } catch (e) {
        e.applied = applied;
        throw e;
      }
      for (const id of chunk) applied.push(id);
    }
  }
  return applied;
}
export async function decideOne(id, keep) {
  const t = tiles.get(id);
  if (!t || refuseGone()) return;
  const prev = !!t.p.keep;
  const job = state.jobId;
  const epoch = state.jobEpoch;
  const token = mark([id]);
  setKeep(id, keep);
  if (state.modalId === id) changed.emit('modal');
  const entry = pendingEntry([id], [prev]);
  try {
    await queue([id], () => post('/curate/decide', { job, id, keep: !!keep }));
    entry.settle(true);
  } catch (e) {
    dropEntry(entry);
    entry.settle(false);
    // A reply for a run the page no longer shows touches neither the
    // tiles nor the undo stack of the one it shows now; an undo that took
    // the entry has put the tile back already.
    if (epoch === state.jobEpoch && !entry.taken && isLatest(id, token)) {
      setKeep(id, prev);
      if (state.modalId === id) changed.emit('modal');
    }
    toastError('Could not save decision: ' + e.message);
  }
}
export async function decideShown(keep) {
  if (refuseGone()) return;
  if (state.loading) { toast('The run is still arriving — its bulk actions wait for all of it'); return; }
  const ids = state.shownIds.slice();
  if (!ids.length) { toast('No images are shown'); return; }
  if (ids.length > 50 && !confirm((keep ? 'Keep' : 'Reject') + ' all ' + ids.length + ' images shown?')) return;
  const prev = ids.map((id) => !!tiles.get(id).p.keep);
  const job = state.jobId;
  const epoch = state.jobEpoch;
  const token = mark(ids);
  for (const id of ids) setKeep(id, keep);
  const entry = pendingEntry(ids, prev);
  try {
    await queue(ids, () => sendGroups(job, ids.map((id) => [id, keep])));
    entry.settle(true);
    if (epoch !== state.jobEpoch) return;
    toast((keep ? 'Kept ' : 'Rejected ') + ids.length + ' images', { ok: true });
  } catch (e) {
    // Only what the server took stays in the entry; the rest goes back.
    const done = new Set(e.applied || []);
    const kept = { ids: [], prev: [] };
    ids.forEach((id, i) => {
      if (!done.has(id)) {
        if (epoch === state.jobEpoch && !entry.taken && isLatest(id, token)) setKeep(id, prev[i]);
        return;
      }
      kept.ids.push(id);
      kept.prev.push(prev[i]);
    });
    entry.ids = kept.ids;
    entry.prev = kept.prev;
    if (!entry.ids.length) dropEntry(entry);
    entry.settle(entry.ids.length > 0);
    if (epoch !== state.jobEpoch) { toastError('Bulk update failed: ' + e.message); return; }
    toastError('Bulk update failed: ' + e.message + (entry.ids.length
      ? '\n' + entry.ids.length + ' of ' + ids.length + ' images were ' + (keep ? 'kept' : 'rejected') + ' before it failed (Undo reverts them)'
      : ''));
  }
}
// The undo entry of a decision goes on the stack when the decision is made,
// not when its reply arrives: an undo pressed while the reply is out takes
// back this decision (once the server has it), never the one before.
// settle(ok) ends the wait; ok is false when the server took none of it.
function pendingEntry(ids, prev) {
  const entry = { ids, prev, taken: false };
  entry.sent = new Promise((resolve) => { entry.settle = resolve; });
  state.undoStack.push(entry);
  return entry;
}
function dropEntry(entry) {
  const at = state.undoStack.lastIndexOf(entry);
  if (at >= 0) state.undoStack.splice(at, 1);
}

export async function undo() {
  if (refuseGone()) return;
  const entry = state.undoStack.pop();
  if (!entry) { toast('Nothing to undo'); return; }
  entry.taken = true;
  const before = entry.ids.map((id) => (tiles.has(id) ? !!tiles.get(id).p.keep : null));
  const job = state.jobId;
  const epoch = state.jobEpoch;
  const token = mark(entry.ids);
  entry.ids.forEach((id, i) => setKeep(id, entry.prev[i]));
  if (state.modalId) changed.emit('modal');
  try {
    // Queued now, so a decision made after this undo goes out after it. A
    // decision still on its way is taken back once the server has it; one
    // the server refused has already put its tiles back and said so.
    const sent = await queue(entry.ids, async () => {
      if (entry.sent && !(await entry.sent)) return false;
      if (epoch !== state.jobEpoch) return false;
      if (entry.ids.length === 1) await post('/curate/decide', { job, id: entry.ids[0], keep: entry.prev[0] });
      else await sendGroups(job, entry.ids.map((id, i) => [id, entry.prev[i]]));
      return true;
    });
    if (!sent || epoch !== state.jobEpoch) return;
    toast(entry.ids.length === 1 ? 'Undone' : 'Reverted ' + entry.ids.length + ' decisions', { ok: true });
  } catch (e) {
    if (epoch !== state.jobEpoch) { toastError('Undo failed: ' + e.message); return; }
    // Chunks the server reverted stay reverted; the rest goes back on the stack.
    const done = new Set(e.applied || []);
    const rest = { ids: [], prev: [] };
    entry.ids.forEach((id, i) => {
      if (done.has(id)) return;
      if (before[i] !== null && isLatest(id, token)) setKeep(id, before[i]);
      rest.ids.push(id);
      rest.prev.push(entry.prev[i]);
    });
    if (rest.ids.length) state.undoStack.push(rest);
    toastError('Undo failed: ' + e.message + (done.size ? '\n' + done.size + ' of ' + entry.ids.length + ' decisions were reverted before it failed' : ''));
  }
  if (state.modalId) changed.emit('modal');
}
export async function tagShown() {
  const input = $('bulk_tag');
  const tag = input.value.trim();
  if (!tag) { toastError('Type a tag first'); input.focus(); return; }
  const ids = state.shownIds.slice();
  if (!ids.length) { toast('No images are shown'); return; }
  const btn = $('apply_tag');
  const label = btn.textContent;
  const total = ids.length;
  let next = 0;
  let done = 0;
  let ok = 0;
  btn.disabled = true;
  const show = () => { btn.textContent = 'Tagging ' + done + '/' + total + '…'; };
  show();
  const loop = async () => {
    while (next < ids.length) {
      const id = ids[next++];
      try { await post('/library/tag', { source_id: id, tag }); ok++; } catch (e) { /* counted below */ }
      done++;
      show();
    }
  };
  try {
    await Promise.all([loop(), loop(), loop(), loop()]);
  } finally {
    btn.disabled = false;
    btn.textContent = label;
  }
  const failed = total - ok;
  let msg = 'Tagged ' + ok + ' of ' + total + ' image(s) with "' + tag + '"';
  if (failed) msg += '\n' + failed + ' are not in the library yet (still downloading?)';
  toast(msg, ok === 0 ? { error: true } : { ok: true });
}
