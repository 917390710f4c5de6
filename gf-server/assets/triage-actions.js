// Triage page: the server calls, and the label writes and undos in the
// order they were made.
import { api, postJson } from './common.js';
import { S, UNDO_DEPTH, changed, countWord, showMessage } from './triage-state.js';

export const fetchDatasets = () => api('/label/datasets');
export const fetchScored = (name) => api('/label/scored?dataset=' + encodeURIComponent(name));

// Writes and undos go out one at a time, in the order they were made, so
// the label file ends with what the screen shows. A failed link does not
// break the chain.
export function enqueue(task) {
  S.inFlight++;
  const run = S.chain.then(task);
  S.chain = run.then(function () {}, function () {});
  return run.then(function (v) {
    S.inFlight--;
    return v;
  }, function (e) {
    S.inFlight--;
    throw e;
  });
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
    changed.emit('card', it);
  });
  changed.emit('labels');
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
      changed.emit('undo');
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
      changed.emit('card', it);
    });
    changed.emit('labels');
    showMessage("Couldn't save \u2014 change undone: " + err.message, 'err');
    return null;
  });
  entry.settled = write;
  return write;
}
export function pushUndo(entry) {
  S.undo.push(entry);
  if (S.undo.length > UNDO_DEPTH) S.undo.shift();
  changed.emit('undo');
}
export function dropUndo(entry) {
  let at = S.undo.indexOf(entry);
  if (at >= 0) S.undo.splice(at, 1);
  changed.emit('undo');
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
  changed.emit('undo');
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
    changed.emit('undo');
  });
}
// After an undo: the server's labels replace the shown ones; the view's
// order and membership stay as they are.
export function reloadLabels() {
  const dataset = S.dataset;
  const token = S.loadToken;
  if (dataset == null) return Promise.resolve();
  return fetchScored(dataset).then(function (data) {
    if (dataset !== S.dataset || token !== S.loadToken) return;
    const fresh = new Map();
    (data && Array.isArray(data.items) ? data.items : []).forEach(function (r) {
      if (r && typeof r.file === 'string') fresh.set(r.file, typeof r.label === 'string' ? r.label : null);
    });
    S.items.forEach(function (it) {
      if (!fresh.has(it.file)) return;
      const l = fresh.get(it.file);
      if (l === it.label) return;
      it.label = l;
      S.stale.add(it.file);
      changed.emit('card', it);
    });
    changed.emit('labels');
  });
}
