// Curate page: starting and stopping a run, the server's event stream of
// the shown run, its statistics and its log.
import { $, f2, fmtInt, h, isNum, isObject, numOr, tidy, toast, toastError } from './common.js';
import { activeRun, runEvents, startSearch, stopSearch } from './curate-actions.js';
import { SCORING, applyDecision, changed, combinedQuery, countKept, formValues, grid, setControl, state } from './curate-state.js';

export function updateRunUi() {
  const start = $('start');
  const stop = $('stop');
  if (state.running) {
    start.disabled = true;
    start.textContent = 'Running…';
    stop.disabled = state.stopPending;
  } else {
    start.disabled = false;
    start.textContent = 'Run search';
    stop.disabled = true;
  }
  const l = state.loading;
  $('s-state').textContent = l ? 'loading ' + fmtInt(l.got) + ' of ' + fmtInt(l.expected) : state.stateText;
}
export async function startRun() {
  const q = combinedQuery();
  if (!q) {
    toastError('Type a search query first');
    const first = document.querySelector('#dork-inputs .dork-input');
    if (first) first.focus();
    return;
  }
  const btn = $('start');
  btn.disabled = true;
  btn.textContent = 'Starting…';
  const fields = Object.assign({ dork: q }, formValues(), { dedup_bits: $('export_dedup').value, classify: SCORING });
  let r;
  try {
    r = await startSearch(fields);
  } catch (e) {
    toastError('Could not start: ' + e.message);
    updateRunUi();
    return;
  }
  changed.emit('reset');
  state.jobId = String(r.id);
  state.jobEpoch++;
  state.runClassifies = SCORING;
  state.runPolicy = { threshold: numOr(fields.vuzaviz_threshold, 0), band: numOr(fields.review_band, 0) };
  state.running = true;
  state.stopPending = false;
  state.stateText = 'running';
  updateRunUi();
  const warnings = Array.isArray(r.warnings) ? r.warnings : [];
  for (const w of warnings) appendLog('warn', w, true);
  if (warnings.length) toastError(warnings.length + ' query warning(s) — see the log');
  openStream();
  refreshActive();
  changed.emit('worker');
  changed.emit('saveSettings');
}
export async function stopRun() {
  const btn = $('stop');
  btn.disabled = true;
  btn.textContent = 'Stopping…';
  // Marked before the request: a run with little in progress ends, and its
  // `done` arrives, before the reply does.
  state.stopPending = true;
  const epoch = state.jobEpoch;
  try {
    await stopSearch();
    if (state.running && epoch === state.jobEpoch) toast('Stopping — finishing the images already in progress');
  } catch (e) {
    if (epoch === state.jobEpoch) state.stopPending = false;
    toastError('Stop failed: ' + e.message);
    btn.disabled = false;
  } finally {
    btn.textContent = 'Stop';
  }
}
export function applyStats(stats, finished) {
  const s = isObject(stats) ? stats : {};
  const put = (id, key) => { $(id).textContent = String(s[key] ?? 0); };
  put('s-pages', 'fetched_pages');
  put('s-source', 'source_items');
  put('s-matched', 'matched');
  put('s-downloaded', 'downloaded');
  put('s-classified', 'classified');
  put('s-kept', 'kept');
  put('s-rejected', 'rejected');
  put('s-errors', 'errors');
  if (isNum(s.classified) && s.classified > 0 && state.runClassifies == null) state.runClassifies = true;
  if (finished) {
    state.running = false;
    state.stateText = 'done';
    if (!state.order.length && (s.errors > 0 || state.firstError != null)) showSearchFailed();
  } else {
    state.running = state.jobId != null;
    state.stateText = state.running ? 'running' : 'idle';
  }
  updateRunUi();
}
export async function refreshActive() {
  const epoch = state.jobEpoch;
  let openAfterSummary = false;
  let r;
  try {
    r = await activeRun();
  } catch (e) {
    return;
  }
  if (epoch !== state.jobEpoch) return;
  const box = $('active-run');
  if (!r.active) {
    // A run lost to a restart keeps its note there.
    if (!state.runGone) box.hidden = true;
    state.lastActiveSig = '';
    // The server never forgets its last run, so no active run means it has
    // none at all: the one shown here is gone (the server restarted).
    if (state.jobId != null && !state.runGone) markRunGone();
    return;
  }
  const id = String(r.id);
  const cfg = isObject(r.config) ? r.config : {};
  if (id !== state.jobId) {
    const hadRun = state.jobId != null;
    changed.emit('reset');
    state.jobId = id;
    state.jobEpoch++;
    state.running = !r.finished;
    state.stopPending = false;
    state.stateText = r.finished ? 'done' : 'running';
    updateRunUi();
    if (hadRun) toast('A new search was started elsewhere — showing it here');
    if (typeof cfg.classify === 'boolean') state.runClassifies = cfg.classify;
    openAfterSummary = true;
  }
  if (typeof cfg.classify === 'boolean' && state.runClassifies !== cfg.classify) {
    state.runClassifies = cfg.classify;
    changed.emit('tiles');
  }
  const policy = {
    threshold: isNum(cfg.vuzaviz_threshold) ? cfg.vuzaviz_threshold : null,
    band: isNum(cfg.review_band) ? cfg.review_band : null,
  };
  if (policy.threshold !== state.runPolicy.threshold || policy.band !== state.runPolicy.band) {
    state.runPolicy = policy;
    changed.emit('draw');
  }
  if (r.finished && state.running) applyStats(r.stats, true);
  changed.emit('draw');
  const sig = JSON.stringify([id, !!r.finished, r.dork, cfg]);
  if (sig === state.lastActiveSig) {
    if (openAfterSummary) openStream();
    return;
  }
  state.lastActiveSig = sig;
  const query = typeof r.dork === 'string' && r.dork ? r.dork : '(no query)';
  const copy = h('button', { type: 'button', class: 'btn btn-outline sm', text: 'Copy these settings to the sidebar' });
  copy.addEventListener('click', () => copyRunSettings(r.dork, cfg));
  box.replaceChildren(
    h('div', { class: 'active-line', text: (r.finished ? 'Last search: ' : '▶ Searching: ') + query, elementtiming: 'run-summary' }),
    h('div', { class: 'small muted', text: 'threshold ' + f2(cfg.vuzaviz_threshold ?? 0) + ' · probe ' + f2(cfg.probe_weight ?? 0) + ' · region ' + f2(cfg.region_weight ?? 0) + ' · max ' + (cfg.max_items ?? ''), elementtiming: 'run-summary' }),
    copy,
  );
  box.hidden = false;
  if (openAfterSummary) openWhenPainted(state.jobEpoch);
}
// The run's summary is on the screen before its snapshot, megabytes for a
// large run, starts to arrive and compete with it for the page's thread.
const SUMMARY_PAINT_WAIT_MS = 250;
function openWhenPainted(epoch) {
  let opened = false;
  let observer = null;
  const open = () => {
    if (opened) return;
    opened = true;
    clearTimeout(timer);
    if (observer) observer.disconnect();
    if (state.jobEpoch === epoch) openStream();
  };
  const timer = setTimeout(open, SUMMARY_PAINT_WAIT_MS);
  if (PerformanceObserver.supportedEntryTypes?.includes('element')) {
    observer = new PerformanceObserver((list) => {
      if (list.getEntries().some((e) => e.identifier === 'run-summary')) open();
    });
    observer.observe({ type: 'element' });
  }
}
export function markRunGone() {
  state.runGone = true;
  if (state.loading) clearTimeout(state.loading.quiet);
  state.loading = null;
  state.running = false;
  state.stopPending = false;
  state.stateText = 'ended';
  if (state.stream) { state.stream.close(); state.stream = null; }
  clearTimeout(state.retryTimer);
  state.retryTimer = null;
  setConn('closed');
  updateRunUi();
  updateJobActions();
  changed.emit('draw');
  toast('This run is no longer on the server (it was restarted) — its images stay here, read-only. Run a new search to continue.');
  const box = $('active-run');
  box.replaceChildren(h('div', { class: 'active-line run-gone',
    text: 'This run belonged to the app’s previous start: it can no longer be changed. Run a new search to continue.' }));
  box.hidden = false;
}
// The actions that need the run on the server.
export function updateJobActions() {
  for (const id of ['undo', 'm-keep', 'm-reject']) $(id).disabled = state.runGone;
  // The actions on the whole run wait for all of it.
  for (const id of ['rescore', 'bulk-keep', 'bulk-reject', 'export']) $(id).disabled = state.runGone || state.loading != null;
  grid.classList.toggle('read-only', state.runGone);
}
export function copyRunSettings(dork, cfg) {
  for (const k of ['vuzaviz_threshold', 'min_aesthetic', 'probe_weight', 'region_weight', 'review_band', 'max_pages', 'max_items', 'allow_nsfw']) {
    if (cfg[k] == null) continue;
    setControl($(k), typeof cfg[k] === 'boolean' ? cfg[k] : tidy(cfg[k]));
  }
  if (typeof dork === 'string' && dork.trim()) {
    $('split-mode').checked = false;
    state.pendingSeed = { _single: dork };
    changed.emit('boxes');
  }
  changed.emit('saveSettings');
  changed.emit('plan');
  changed.emit('draw');
  toast('Sidebar now matches this search');
}
// Ids the run counted twice (one post found by two branches) leave the
// announced count out of reach: a snapshot that goes quiet for this long
// has come whole.
const SNAPSHOT_QUIET_MS = 5000;
function setLoading(loading) {
  const was = state.loading != null;
  if (state.loading) clearTimeout(state.loading.quiet);
  state.loading = loading;
  if (loading) {
    loading.lastAt = performance.now();
    // One timer for the whole snapshot, not one per item: it looks again
    // until the items have been quiet long enough.
    const check = () => {
      if (state.loading !== loading) return;
      const quietFor = performance.now() - loading.lastAt;
      if (quietFor >= SNAPSHOT_QUIET_MS) setLoading(null);
      else loading.quiet = setTimeout(check, SNAPSHOT_QUIET_MS - quietFor);
    };
    loading.quiet = setTimeout(check, SNAPSHOT_QUIET_MS);
  }
  updateRunUi();
  if (was !== (loading != null)) {
    updateJobActions();
    changed.emit('draw');
  }
}
// The stream's events still to handle, oldest first. A snapshot of a
// large run comes as thousands of events in a few network reads; handled
// where they arrive, each read held the page for a long task. A slice
// stops after SLICE_MS and the rest go on in the next task.
const SLICE_MS = 8;
let pending = [];
let pendingAt = 0;
let drainQueued = false;
function drainEvents() {
  drainQueued = false;
  const until = performance.now() + SLICE_MS;
  while (pendingAt < pending.length) {
    const [src, fn, data] = pending[pendingAt++];
    // A stream closed or replaced meanwhile: its events are no longer this page's.
    if (state.stream !== src) continue;
    let d;
    try { d = JSON.parse(data); } catch (e) { d = null; }
    if (isObject(d)) fn(d);
    if (performance.now() >= until) break;
  }
  if (pendingAt < pending.length) {
    drainQueued = true;
    setTimeout(drainEvents, 0);
  } else {
    pending = [];
    pendingAt = 0;
  }
}
export function setConn(text) {
  $('conn-text').textContent = text;
  $('conn').dataset.state = text === 'live' ? 'live' : text === 'idle' || text === 'closed' ? 'idle' : 'wait';
}
export function openStream() {
  if (state.stream) { state.stream.close(); state.stream = null; }
  clearTimeout(state.retryTimer);
  state.retryTimer = null;
  if (!state.jobId) { setConn('idle'); return; }
  setConn('connecting…');
  const src = runEvents(state.jobId);
  state.stream = src;
  setLoading(null);
  src.onopen = () => {
    if (state.stream !== src) return;
    state.retryCount = 0;
    setConn('live');
    // Every opening replays the run's kept log before anything else: the
    // lines from the server so far go, or they would show twice.
    clearStreamLog();
    // The browser reconnected by itself: the server may be a new one
    // that no longer has the run.
    if (src.wasOpen) refreshActive();
    src.wasOpen = true;
  };
  src.onerror = () => {
    if (state.stream !== src) return;
    if (src.readyState === EventSource.CLOSED) {
      src.close();
      state.stream = null;
      state.retryCount = Math.min(state.retryCount + 1, 6);
      const wait = Math.min(30000, 500 * 2 ** state.retryCount);
      setConn('reconnecting in ' + Math.round(wait / 1000) + 's');
      state.retryTimer = setTimeout(openStream, wait);
    } else {
      setConn('reconnecting…');
    }
  };
  // Events are handled in their order, in slices (see drainEvents): the
  // browser hands a finished run's snapshot over in large bursts.
  const on = (name, fn) => src.addEventListener(name, (ev) => {
    if (state.stream !== src) return;
    pending.push([src, fn, ev.data]);
    if (!drainQueued) { drainQueued = true; setTimeout(drainEvents, 0); }
  });
  on('item', (d) => {
    changed.emit('item', d);
    const l = state.loading;
    if (l && typeof d.id === 'string' && !l.seen.has(d.id)) {
      l.seen.add(d.id);
      l.got = l.seen.size;
      l.lastAt = performance.now();
      if (l.got >= l.expected) {
        setLoading(null);
      } else if (!l.drawPending) {
        // The count is written once a frame, not once an event.
        l.drawPending = true;
        requestAnimationFrame(() => { l.drawPending = false; if (state.loading === l) updateRunUi(); });
      }
    }
    // The classifier went down during the run: the panel says so now.
    if (d.worker_available === false && !state.workerDown) { state.workerDown = true; changed.emit('worker'); }
  });
  on('status', (d) => {
    // A server without the run answers its stream with empty counters;
    // they are not this run's, so they wait for the poll to decide.
    if (state.order.length && !(d.matched > 0) && !(d.source_items > 0) && d.finished !== true) { refreshActive(); return; }
    applyStats(d, d.finished === true);
    // The stream opens with the run's status and then one item event per
    // item the run holds: until those have come, the page has part of it.
    if (!src.statusSeen) {
      src.statusSeen = true;
      if (d.matched > 0) setLoading({ expected: d.matched, got: 0, seen: new Set() });
    }
  });
  on('decision', (d) => {
    if (typeof d.id !== 'string') return;
    applyDecision(d.id, !!d.keep);
    if (state.modalId === d.id) changed.emit('modal');
  });
  on('resync', (d) => {
    appendLog('warn', 'stream fell behind (' + (d.skipped ?? 0) + ' events) — resynced', true);
    openStream();
  });
  on('done', (d) => {
    // A stop asked for here holds until the run's end, whatever statuses
    // come while it finishes the images in progress.
    const stopped = state.stopPending;
    state.stopPending = false;
    if (isObject(d.stats)) applyStats(d.stats, true);
    else { state.running = false; state.stateText = 'done'; updateRunUi(); }
    const kept = isObject(d.stats) && d.stats.kept != null ? d.stats.kept : countKept();
    const errors = isObject(d.stats) ? Number(d.stats.errors) || 0 : 0;
    if (state.searchFailed || state.runError != null) {
      const why = state.runError ?? state.firstError ?? errors + ' error(s)';
      state.toastedErrors.add(why);
      toastError('Search failed — ' + why + ' (the log has the details)');
    }
    else if (stopped) toast('Search stopped — ' + kept + ' image(s) kept');
    else if (errors > 0) toast('Search finished with ' + errors + ' error(s) — ' + kept + ' image(s) kept; the log has the details');
    else toast('Search finished — ' + kept + ' image(s) kept', { ok: true });
    refreshActive();
    changed.emit('worker');
  });
  on('job_error', (d) => {
    if (!d.message) return;
    const message = String(d.message);
    state.runError = message;
    appendLog('error', message);
    // A live run's `done` follows and says it; a finished run opened later
    // (or a stream opened again) says it once.
    if (!state.running && !state.toastedErrors.has(message)) {
      state.toastedErrors.add(message);
      toastError('Search failed — ' + message);
    }
  });
  on('log', (d) => appendLog(d.level, d.message));
}
// `local` marks the page's own lines, which no stream replays.
export function appendLog(level, message, local) {
  const line = { level: String(level || 'info').toLowerCase(), message: String(message ?? ''), local: !!local };
  state.logLines.push(line);
  if (state.logLines.length > 500) state.logLines.shift();
  const hadError = state.firstError != null;
  countLine(line);
  // The failure panel waits for its first error, which may come after the status.
  if (!hadError && state.firstError != null && state.searchFailed) changed.emit('draw');
  renderLog();
}
function countLine(l) {
  if (l.level === 'error') {
    state.logErrors++;
    if (state.firstError == null) state.firstError = l.message;
  } else if (l.level === 'warn' || l.level === 'warning') state.logWarnings++;
}
// Drops the lines a stream sent; the counts follow what stays.
export function clearStreamLog() {
  state.logLines = state.logLines.filter((l) => l.local);
  state.logErrors = 0;
  state.logWarnings = 0;
  state.firstError = null;
  state.runError = null;
  for (const l of state.logLines) countLine(l);
  renderLog();
}
export function renderLog() {
  $('log-summary').textContent = state.logLines.length
    ? state.logLines.length + ' message(s) · ' + state.logErrors + ' error · ' + state.logWarnings + ' warning'
    : 'no messages';
  const panel = $('log-panel');
  if (panel.hidden) return;
  panel.replaceChildren(...state.logLines.slice(-200).map((l) => h('div', { class: 'log-line lvl-' + l.level, text: '[' + l.level + '] ' + l.message })));
  panel.scrollTop = panel.scrollHeight;
}
export function showLog(show) {
  $('log-panel').hidden = !show;
  $('log-toggle').textContent = show ? 'hide log' : 'show log';
  renderLog();
}
// A run that ended with errors and found nothing: the cause goes up front.
export function showSearchFailed() {
  if (state.searchFailed) return;
  state.searchFailed = true;
  showLog(true);
  changed.emit('draw');
}

export function wireLog() {
  $('log-toggle').addEventListener('click', () => showLog($('log-panel').hidden));
  $('log-copy').addEventListener('click', async () => {
    const text = state.logLines.map((l) => '[' + l.level + '] ' + l.message).join('\n');
    try {
      await navigator.clipboard.writeText(text);
      toast('Log copied');
    } catch (e) {
      toastError('Clipboard unavailable');
    }
  });
}
changed.on('log', renderLog);
changed.on('jobActions', updateJobActions);
changed.on('openStream', openStream);
changed.on('refreshActive', refreshActive);
