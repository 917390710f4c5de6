// Curate page: the side panel's forms: stored settings, query boxes and
// plan, re-score, presets, detection model, classifier status, source test.
import { $, busy, f2, fmtNum, h, isNum, isObject, numOr, toast, toastError } from './common.js';
import { chooseModel, dropPreset, listModels, listPresets, listSources, parseQuery, probeSources, rescoreRun, restartWorkerProcess, storePreset, workerInfo } from './curate-actions.js';
import { INPUT_KEYS, MODE, PLACEHOLDERS, STORE_KEY, VIEWS, changed, combinedQuery, currentBoxes, dorkTexts, formValues, grid, hintText, noClassifierHint, refuseGone, setControl, state } from './curate-state.js';

export function collectSettings() {
  const s = { dorks: dorkTexts(), splitMode: $('split-mode').checked };
  for (const k of INPUT_KEYS) {
    const c = $(k);
    s[k] = c.type === 'checkbox' ? c.checked : c.value;
  }
  s.sortBy = $('sort-by').value;
  s.view = state.view;
  s.domainFilter = $('domain-filter').value;
  s.showRegions = $('show-regions').checked;
  s.fitContain = $('fit-contain').checked;
  s.tileSize = $('tile-size').value;
  return s;
}
export function saveSettings() {
  try { localStorage.setItem(STORE_KEY, JSON.stringify(collectSettings())); } catch (e) { /* storage off */ }
}
export function readSettings() {
  try {
    const v = JSON.parse(localStorage.getItem(STORE_KEY) || 'null');
    return isObject(v) ? v : null;
  } catch (e) {
    return null;
  }
}
export function applySettings(s) {
  if (!isObject(s)) return;
  for (const k of INPUT_KEYS) setControl($(k), s[k]);
  setControl($('split-mode'), s.splitMode);
  setControl($('sort-by'), s.sortBy);
  if (s.view != null) state.view = VIEWS.includes(s.view) ? s.view : 'all';
  setControl($('domain-filter'), s.domainFilter);
  setControl($('show-regions'), s.showRegions);
  setControl($('fit-contain'), s.fitContain);
  setControl($('tile-size'), s.tileSize);
  if (isObject(s.dorks)) state.pendingSeed = s.dorks;
  syncToggles();
  if (state.sourcesLoaded) { rebuildBoxes(); refreshPlan(); }
  refreshRescorePreview();
  changed.emit('draw');
}
export function syncToggles() {
  grid.classList.toggle('show-regions', $('show-regions').checked);
  grid.classList.toggle('fit-contain', $('fit-contain').checked);
  // Every tile inherits the size: it is set only when it changes.
  const size = $('tile-size').value + 'px';
  if (grid.style.getPropertyValue('--tile') !== size) grid.style.setProperty('--tile', size);
  for (const b of document.querySelectorAll('#view-chips .chip')) b.classList.toggle('on', b.dataset.view === state.view);
}
export function firstNonEmpty(obj) {
  for (const v of Object.values(obj || {})) if (typeof v === 'string' && v.trim()) return v;
  return '';
}
export function rebuildBoxes() {
  const split = $('split-mode').checked && state.sources.length > 1;
  const seed = state.pendingSeed;
  state.pendingSeed = null;
  const before = currentBoxes();
  const host = $('dork-inputs');
  const made = [];
  const dflt = state.defaultSource && state.sources.includes(state.defaultSource) ? state.defaultSource : state.sources[0];
  if (split) {
    const seeded = seed && state.sources.some((n) => typeof seed[n] === 'string');
    for (const name of state.sources) {
      let text = '';
      if (seeded) text = typeof seed[name] === 'string' ? seed[name] : '';
      else if (seed && typeof seed._single === 'string') text = name === dflt ? seed._single : '';
      else if (before.split) text = before.texts[name] || '';
      else if (name === dflt) text = before.texts._single || '';
      made.push([name, text, name + (name === state.defaultSource ? ' (default)' : ''), PLACEHOLDERS[name] || 'tag:X']);
    }
  } else {
    let text = '';
    if (seed && typeof seed._single === 'string' && seed._single.trim()) text = seed._single;
    else if (!before.split && before.texts._single) text = before.texts._single;
    else if (seed && firstNonEmpty(seed)) text = firstNonEmpty(seed);
    else if (before.split) text = combinedQuery();
    made.push(['_single', text, null, '(petrification | statue) -photo']);
  }
  host.replaceChildren();
  for (const [name, text, label, placeholder] of made) {
    const box = h('input', { type: 'text', class: 'dork-input', placeholder, autocomplete: 'off', spellcheck: 'false' });
    box.dataset.source = name;
    box.value = text;
    if (label) host.append(h('label', { class: 'box-label small', text: label }));
    host.append(box);
  }
}
export async function refreshPlan() {
  const q = combinedQuery();
  const seq = ++state.planSeq;
  const out = $('pushable');
  const warn = $('plan-warnings');
  if (!q) {
    out.textContent = 'plan: —';
    warn.textContent = '';
    return;
  }
  try {
    const j = await parseQuery(q);
    if (seq !== state.planSeq) return;
    if (!isObject(j)) throw new Error('bad reply');
    if (j.ok === false) {
      out.textContent = 'query error: ' + (j.error || '');
      warn.textContent = '';
      return;
    }
    const n = Number(j.branch_count) || 0;
    const branches = Array.isArray(j.branches) ? j.branches : [];
    out.textContent = 'plan: ' + (n === 1 ? '1 search' : n + ' searches') + ' → ' + branches.join('  |  ');
    warn.textContent = (Array.isArray(j.warnings) ? j.warnings : []).join('\n');
  } catch (e) {
    if (seq === state.planSeq) {
      out.textContent = 'plan: (unavailable)';
      warn.textContent = '';
    }
  }
}
export async function loadSources() {
  try {
    const r = await listSources();
    state.sources = Array.isArray(r.sources) ? r.sources.map(String) : [];
    state.defaultSource = typeof r.default === 'string' ? r.default : '';
  } catch (e) {
    state.sources = [];
  }
  if (!state.sources.length) {
    state.sources = ['kemono'];
    state.defaultSource = '';
  }
  const summary = $('source-summary');
  summary.replaceChildren(state.sources.join(', ') + (state.defaultSource && state.sources.length > 1 ? ' (default: ' + state.defaultSource + ')' : ''));
  if (state.sources.length < 3) {
    summary.append(h('a', { href: '/settings', title: 'pixiv and DeviantArt need a login token. See Settings.', text: ' · add more sources' }));
  }
  $('split-toggle').hidden = state.sources.length < 2;
  state.sourcesLoaded = true;
  rebuildBoxes();
  refreshPlan();
}
export function refreshRescorePreview() { changed.emit('draw'); }
export function showRescorePreview(scored, keptNow, wouldKeep, threshold) {
  const row = $('rescore-row');
  if (!scored || !state.jobId) { row.hidden = true; return; }
  const diff = wouldKeep - keptNow;
  const text = state.loading ? 'at ' + f2(threshold) + ': the preview waits for the whole run'
    : 'at ' + f2(threshold) + ': about ' + wouldKeep + ' of ' + scored + ' kept (' + (diff >= 0 ? '+' : '') + diff + ')';
  // Called on every frame the grid is drawn: the line is written when it changes.
  if ($('rescore-preview').textContent !== text) $('rescore-preview').textContent = text;
  row.hidden = false;
}
export async function applyRescore() {
  if (!state.jobId) { toast('Run a search first'); return; }
  if (refuseGone()) return;
  const v = formValues();
  const epoch = state.jobEpoch;
  await busy($('rescore'), '…', async () => {
    try {
      const r = await rescoreRun({
        job: state.jobId, vuzaviz_threshold: v.vuzaviz_threshold, min_aesthetic: v.min_aesthetic, probe_weight: v.probe_weight,
        region_weight: v.region_weight, review_band: v.review_band, allow_nsfw: v.allow_nsfw,
      });
      if (epoch !== state.jobEpoch) return;
      state.runPolicy = { threshold: numOr(v.vuzaviz_threshold, 0), band: numOr(v.review_band, 0) };
      // The re-score changed scores, reasons and review marks that no event
      // carries: a fresh stream replays every item as the server holds it.
      changed.emit('openStream');
      changed.emit('draw');
      toast('Applied: ' + (r.changed ?? 0) + ' changed · ' + (r.kept ?? 0) + ' kept · ' + (r.needs_review ?? 0) + ' to review', { ok: true });
      changed.emit('refreshActive');
    } catch (e) {
      toastError('Could not apply: ' + e.message);
    }
  });
}
export const modeName = (m) => (m === 'general' ? 'Scrape' : m === 'vuzaviz' ? 'AI Filter' : String(m));
export async function loadPresets() {
  let r;
  try { r = await listPresets(); } catch (e) { return; }
  state.presets = Array.isArray(r.presets) ? r.presets.filter(isObject) : [];
  const sel = $('preset-select');
  const prev = sel.value;
  sel.replaceChildren(new Option(state.presets.length ? '— choose a preset —' : '— no presets yet —', ''));
  for (const p of state.presets) {
    const name = String(p.name);
    sel.add(new Option(name + (p.mode !== MODE ? ' (' + modeName(p.mode) + ')' : ''), name));
  }
  if (state.presets.some((p) => String(p.name) === prev)) sel.value = prev;
}
export function choosePreset() {
  const name = $('preset-select').value;
  const p = state.presets.find((x) => String(x.name) === name);
  if (!p || !isObject(p.config)) return;
  applySettings(p.config);
  saveSettings();
  toast('Loaded preset "' + name + '"');
}
export async function savePreset() {
  const answer = prompt('Save these settings as a preset named:', $('preset-select').value);
  if (answer == null || !answer.trim()) return;
  const name = answer.trim();
  try {
    await storePreset({ name, mode: MODE, config: JSON.stringify(collectSettings()) });
    await loadPresets();
    $('preset-select').value = name;
    toast('Preset "' + name + '" saved', { ok: true });
  } catch (e) {
    toastError('Could not save preset: ' + e.message);
  }
}
export async function deletePreset() {
  const name = $('preset-select').value;
  if (!name) { toast('Choose a preset to delete first'); return; }
  if (!confirm('Delete preset "' + name + '"?')) return;
  try {
    await dropPreset(name);
    await loadPresets();
    toast('Preset deleted');
  } catch (e) {
    toastError('Delete failed: ' + e.message);
  }
}
export async function loadModels() {
  const info = $('model-info');
  let r;
  try { r = await listModels(); } catch (e) { info.textContent = 'could not list models'; return; }
  const sel = $('model-select');
  sel.replaceChildren(new Option('default (from config)', ''));
  const models = Array.isArray(r.models) ? r.models.filter(isObject) : [];
  for (const m of models) {
    const o = new Option(String(m.name ?? m.path) + (isNum(m.cv_auc) ? ' · auc ' + m.cv_auc.toFixed(3) : ''), String(m.path));
    o.title = String(m.path);
    sel.add(o);
  }
  sel.value = models.some((m) => String(m.path) === r.active_path) ? r.active_path : '';
  const prov = isObject(r.provenance) ? r.provenance : {};
  if (prov.clip_id) {
    let text = 'live: ' + prov.clip_id;
    if (prov.probe_cv_auc != null) text += ' · cv_auc ' + fmtNum(prov.probe_cv_auc);
    const weights = isObject(prov.blend) ? [prov.blend.probe, prov.blend.heuristic].filter(isNum) : [];
    if (weights.length) text += ' · blend ' + weights.map(fmtNum).join('/');
    info.textContent = text;
  } else {
    info.textContent = r.available ? 'loads with the first search' : 'classifier unavailable';
  }
}
export async function useModel() {
  await busy($('model-apply'), 'Loading…', async () => {
    try {
      const r = await chooseModel($('model-select').value);
      const prov = isObject(r.provenance) ? r.provenance : {};
      const lines = ['Detection model updated'];
      if (prov.clip_id) lines.push(String(prov.clip_id));
      if (prov.probe_cv_auc != null) lines.push('cv_auc ' + fmtNum(prov.probe_cv_auc));
      lines.push('New scores use this model; already-scored images keep their old scores.');
      toast(lines.join('\n'), { ok: true });
    } catch (e) {
      toastError('Could not switch model: ' + e.message);
    }
  });
  loadModels();
  refreshWorker();
}
export async function refreshWorker() {
  const st = $('worker-status');
  const hint = $('threshold-hint');
  let r;
  try { r = await workerInfo(); } catch (e) { st.textContent = 'could not check (is the app still running?)'; return; }
  state.workerDown = !(r.ready && r.available);
  if (r.ready && r.available) {
    const prov = isObject(r.provenance) ? r.provenance : {};
    const lines = [r.scoring === 'none' ? 'ready (tagging only — no scores)' : 'ready'];
    if (prov.clip_id) lines.push(String(prov.clip_id));
    if (prov.probe_cv_auc != null) lines.push('probe cv_auc ' + fmtNum(prov.probe_cv_auc));
    st.textContent = lines.join('\n');
    st.title = 'Python: ' + (r.python ?? '');
    hint.textContent = hintText;
    hint.classList.remove('dim');
  } else if (r.ready && !r.hint) {
    st.textContent = 'stopped after an error — it retries automatically, or use Troubleshooting → Restart';
    hint.textContent = hintText;
    hint.classList.add('dim');
  } else {
    const reasons = [];
    if (r.python_ok === false) reasons.push('Python was not found (' + (r.python ?? '') + ')');
    if (r.script_ok === false) reasons.push('worker script missing (' + (r.script ?? '') + ')');
    if (!reasons.length && r.last_error) reasons.push(String(r.last_error));
    st.textContent = 'not available: ' + (reasons.join('; ') || 'the classifier cannot start');
    hint.textContent = noClassifierHint(r.hint);
    hint.classList.add('dim');
  }
}
export async function restartWorker() {
  await busy($('worker-restart'), 'Restarting…', async () => {
    try {
      await restartWorkerProcess();
      toast('Classifier restarting — it starts with the next search');
    } catch (e) {
      toastError('Restart failed: ' + e.message);
    }
  });
  setTimeout(refreshWorker, 1200);
}
export function probeBlock(x) {
  const lines = [(x.ok ? '[OK]   ' : '[FAIL] ') + (x.source ?? '')];
  const add = (label, v, suffix) => { if (v != null) lines.push(label + v + (suffix || '')); };
  add('  stage:    ', x.stage);
  add('  target:   ', x.target);
  add('  final:    ', x.final_url);
  add('  bytes:    ', x.bytes);
  add('  time:     ', x.time_ms, ' ms');
  add('  error:    ', x.error);
  if (Array.isArray(x.attempts) && x.attempts.length) {
    lines.push('  attempts:');
    for (const a of x.attempts) lines.push('    ' + (a && a.url) + ' → ' + (a && a.outcome));
  }
  return lines.join('\n');
}
export async function testSources() {
  const out = $('probe-result');
  out.hidden = false;
  out.classList.remove('good', 'warn');
  out.textContent = 'testing every source…';
  await busy($('probe'), 'Testing…', async () => {
    try {
      const r = await probeSources();
      out.classList.add(r.ok ? 'good' : 'warn');
      const results = Array.isArray(r.results) ? r.results.filter(isObject) : [];
      out.textContent = results.length ? results.map(probeBlock).join('\n\n') : 'no sources registered';
    } catch (e) {
      out.classList.add('warn');
      out.textContent = 'test failed: ' + e.message;
    }
  });
}
changed.on('rescorePreview', showRescorePreview);
changed.on('boxes', rebuildBoxes);
changed.on('plan', refreshPlan);
changed.on('worker', refreshWorker);
changed.on('saveSettings', saveSettings);
