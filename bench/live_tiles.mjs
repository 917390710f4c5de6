// A 5,000-image scored run followed live in the browser: for every item, the
// time from its first event reaching the page to its tile being in the grid,
// taken with the page's own clock. Target: every tile within 1 s.
import { jobSnapshot, openPage, runSearch, runSetup, start, startArchive } from '../tests/browser/harness.mjs';

const COUNT = Number(process.env.GF_BENCH_ITEMS || 5000);

// Installed before the page's own script: stamps each item's first event as
// the page's listener receives it, and each tile's first entry into the grid.
function probe() {
  const seen = new Map();
  const shown = new Map();
  window.__tileTimes = { seen, shown };
  const add = EventSource.prototype.addEventListener;
  EventSource.prototype.addEventListener = function (name, fn, opts) {
    if (name !== 'item') return add.call(this, name, fn, opts);
    return add.call(this, name, (ev) => {
      const m = /"id":"((?:[^"\\]|\\.)*)"/.exec(ev.data);
      if (m && !seen.has(m[1])) seen.set(m[1], performance.now());
      return fn.call(this, ev);
    }, opts);
  };
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver((records) => {
      const now = performance.now();
      for (const r of records) for (const n of r.addedNodes) {
        const id = n.dataset && n.dataset.id;
        if (id && !shown.has(id)) shown.set(id, now);
      }
    }).observe(document.getElementById('grid'), { childList: true });
  });
}

const pct = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];

const archive = await startArchive({ count: COUNT });
const scores = { '*': { scores: { vuzaviz_probe: 0.9, vuzaviz_heuristic: 0.5 } } };
const env = await start(runSetup(archive, { scores }));
try {
  const page = await env.browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.addInitScript(probe);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(env.origin + '/filter');
  const began = Date.now();
  await runSearch(page, 'statue', { max_items: COUNT, max_pages: Math.ceil(COUNT / 50) + 1 });
  await page.waitForFunction(() => document.getElementById('s-state').textContent === 'done', null, { timeout: 900000, polling: 500 });
  const seconds = (Date.now() - began) / 1000;
  await page.waitForTimeout(500);
  const times = await page.evaluate(() => {
    const { seen, shown } = window.__tileTimes;
    return [...seen].map(([id, t]) => [id, shown.has(id) ? shown.get(id) - t : null]);
  });
  const lat = times.map((t) => t[1]).filter((v) => v !== null).sort((a, b) => a - b);
  const missing = times.length - lat.length;
  const late = lat.filter((v) => v > 1000).length;
  const fmt = (v) => v.toFixed(1);
  console.log(`live tiles: ${times.length} items in ${seconds.toFixed(1)} s of run; event → tile in grid:` +
    ` median ${fmt(pct(lat, 0.5))} ms, p95 ${fmt(pct(lat, 0.95))} ms, p99 ${fmt(pct(lat, 0.99))} ms, max ${fmt(lat[lat.length - 1])} ms`);
  console.log(`live tiles: within 1 s: ${lat.length - late}/${times.length} (late ${late}, never shown ${missing}); target all` +
    (late || missing || times.length < COUNT ? ' — MISSED' : ' — met'));
  if (page.errors.length) console.log('live tiles: script errors: ' + page.errors.join('; '));
  if (times.length < COUNT) {
    const held = await jobSnapshot(env.origin, (await (await fetch(env.origin + '/curate/active')).json()).id, 0);
    console.log('live tiles: the run recorded fewer items than asked: ' + JSON.stringify(held.status));
  }
} finally {
  await env.close();
  await archive.close();
}
