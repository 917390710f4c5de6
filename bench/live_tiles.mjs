// A 5,000-image scored run followed live in the browser, timed with the
// page's own clock. Tiles: for every item whose tile the grid's window
// holds (the view's first tiles), the time from its first event reaching
// the page to its tile being in the grid; items the window never holds are
// only counted. Counters: when the chips and stats reach the run's final
// counts, from its `done` event. Target: both within 1 s.
import { jobSnapshot, openPage, runSearch, runSetup, start, startArchive } from '../tests/browser/harness.mjs';

const COUNT = Number(process.env.GF_BENCH_ITEMS || 5000);
const COUNTERS = ['n-all', 'n-downloaded', 'n-classified', 'n-kept', 'n-rejected', 's-matched', 's-downloaded', 's-classified', 's-kept', 's-rejected', 's-errors'];

// Installed before the page's own script: stamps each item's first event as
// the page's listener receives it, the `done` event, each tile's first entry
// into the grid, the items of the grid's window on every frame (read from
// the page's own state module), and each counter's last change.
function probe(counters) {
  const seen = new Map();
  const shown = new Map();
  const windowed = new Map();
  const changed = new Map();
  const times = { seen, shown, windowed, changed, doneAt: null };
  window.__tileTimes = times;
  const add = EventSource.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (name, fn, opts) {
    if (name === 'done') return add.call(this, name, (ev) => { times.doneAt ??= performance.now(); return fn.call(this, ev); }, opts);
    if (name !== 'item') return add.call(this, name, fn, opts);
    return add.call(this, name, (ev) => {
      const m = /"id":"((?:[^"\\]|\\.)*)"/.exec(ev.data);
      if (m && !seen.has(m[1])) seen.set(m[1], performance.now());
      return fn.call(this, ev);
    }, opts);
  };
  document.addEventListener('DOMContentLoaded', async () => {
    const grid = document.getElementById('grid');
    new MutationObserver((records) => {
      const now = performance.now();
      for (const r of records) for (const n of r.addedNodes) {
        const id = n.dataset && n.dataset.id;
        if (id && !shown.has(id)) shown.set(id, now);
      }
    }).observe(grid, { childList: true });
    for (const id of counters) {
      const el = document.getElementById(id);
      new MutationObserver(() => changed.set(id, performance.now())).observe(el, { childList: true, characterData: true, subtree: true });
    }
    // The same module instance the page runs: the server versions the
    // page's imports with the query of its main script.
    const main = new URL(document.querySelector('script[type=module][src*="curate.js"]').src);
    const { state } = await import(new URL('./curate-state.js' + main.search, main).href);
    const frame = () => {
      const now = performance.now();
      const ids = state.shownIds;
      const end = Math.min(ids.length, state.windowSize);
      for (let i = 0; i < end; i++) {
        let w = windowed.get(ids[i]);
        if (w) w.last = now; else windowed.set(ids[i], w = { first: now, last: now, waited: 0 });
        if (!shown.has(ids[i])) w.waited++;
      }
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
}

const pct = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const fmt = (v) => (v == null ? '-' : v.toFixed(1));

const archive = await startArchive({ count: COUNT });
const scores = { '*': { scores: { vuzaviz_probe: 0.9, vuzaviz_heuristic: 0.5 } } };
const env = await start(runSetup(archive, { scores }));
try {
  const page = await env.browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.addInitScript(probe, COUNTERS);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(env.origin + '/filter');
  const began = Date.now();
  await runSearch(page, 'statue', { max_items: COUNT, max_pages: Math.ceil(COUNT / 50) + 1 });
  await page.waitForFunction(() => document.getElementById('s-state').textContent === 'done', null, { timeout: 900000, polling: 500 });
  const seconds = (Date.now() - began) / 1000;
  await page.waitForTimeout(1500);
  const got = await page.evaluate((counters) => {
    const { seen, shown, windowed, changed, doneAt } = window.__tileTimes;
    const items = [...seen].map(([id, t]) => {
      const w = windowed.get(id);
      return { shown: shown.has(id) ? shown.get(id) - t : null, inWindow: w ? w.last - t : null, waited: w ? w.waited : 0 };
    });
    const values = Object.fromEntries(counters.map((id) => [id, Number(document.getElementById(id).textContent)]));
    const last = Math.max(...counters.map((id) => changed.get(id) ?? -Infinity));
    return { items, values, afterDone: doneAt == null ? null : last - doneAt };
  }, COUNTERS);
  const runId = (await (await fetch(env.origin + '/curate/active')).json()).id;
  const final = (await jobSnapshot(env.origin, runId, 0)).status ?? {};

  // An item the window held but whose tile never came in counts as late
  // when it stayed in the window past 1 s; one pushed out of the window by
  // newer ones sooner was never owed a tile.
  const items = got.items;
  const lat = items.map((t) => t.shown).filter((v) => v !== null).sort((a, b) => a - b);
  const unshown = items.filter((t) => t.shown === null && t.inWindow !== null);
  const starved = unshown.filter((t) => t.inWindow > 1000).length;
  const passed = unshown.length - starved;
  const outside = items.filter((t) => t.shown === null && t.inWindow === null).length;
  const late = lat.filter((v) => v > 1000).length;
  // Frames a tile of the window waited for: one may be the frame that brings it in.
  const waits = items.filter((t) => t.inWindow !== null).map((t) => t.waited).sort((a, b) => a - b);
  console.log(`live tiles: ${items.length} items in ${seconds.toFixed(1)} s of run; event → tile in grid (${lat.length} tiles):` +
    ` median ${fmt(pct(lat, 0.5))} ms, p95 ${fmt(pct(lat, 0.95))} ms, p99 ${fmt(pct(lat, 0.99))} ms, max ${fmt(lat[lat.length - 1])} ms`);
  console.log(`live tiles: in the window: shown within 1 s ${lat.length - late}, shown late ${late}, held over 1 s without a tile ${starved},` +
    ` pushed out by newer ones within 1 s ${passed}; outside the window, counters only: ${outside}; target none late` +
    (late || starved || items.length < COUNT ? ' — MISSED' : ' — met'));
  console.log(`live tiles: frames a tile waited in the window: median ${pct(waits, 0.5) ?? '-'}, p99 ${pct(waits, 0.99) ?? '-'}, max ${waits[waits.length - 1] ?? '-'}`);

  // The counters' final values: the chips from the run's items, the stats from its status.
  const want = {
    'n-all': final.matched, 'n-downloaded': final.downloaded, 'n-classified': final.classified, 'n-kept': final.kept, 'n-rejected': final.rejected,
    's-matched': final.matched, 's-downloaded': final.downloaded, 's-classified': final.classified, 's-kept': final.kept,
    's-rejected': final.rejected, 's-errors': final.errors,
  };
  const wrong = COUNTERS.filter((id) => got.values[id] !== Number(want[id] ?? 0)).map((id) => `${id} ${got.values[id]} (run ${want[id]})`);
  const settled = got.afterDone == null ? null : Math.max(0, got.afterDone);
  console.log(`live tiles: counters at the run's final counts ${settled == null ? 'never (no done event)' : fmt(settled) + ' ms after its done event'}` +
    (wrong.length ? '; wrong: ' + wrong.join(', ') : '') + '; target within 1 s' +
    (settled == null || settled > 1000 || wrong.length ? ' — MISSED' : ' — met'));
  if (page.errors.length) console.log('live tiles: script errors: ' + page.errors.join('; '));
  if (items.length < COUNT) console.log('live tiles: the run recorded fewer items than asked: ' + JSON.stringify(final));
} finally {
  await env.close();
  await archive.close();
}
