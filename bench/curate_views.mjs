// A 2,500-image scored run on the AI Filter page: the long tasks while the
// run streams in, then the time of each view and sort switch over its tiles,
// both taken with the page's own clock. Targets: no long task over 100 ms
// during the run, every switch within 150 ms.
import { runSearch, runSetup, start, startArchive } from '../tests/browser/harness.mjs';

const COUNT = Number(process.env.GF_BENCH_ITEMS || 2500);
const ROUNDS = Number(process.env.GF_BENCH_ROUNDS || 5);
const VIEWS = ['all', 'downloaded', 'classified', 'kept', 'rejected', 'review', 'dups'];
const SORTS = ['arrival', 'score-desc', 'score-asc', 'uncertain', 'coverage'];

// Scores spread over the threshold so every view holds tiles; one post in
// ten shares its neighbour's perceptual hash, so the duplicates view does too.
function scoreTable(n) {
  let seed = 7;
  const rnd = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  const hex = () => Array.from({ length: 16 }, () => '0123456789abcdef'[Math.floor(rnd() * 16)]).join('');
  const domains = ['3d_render', '2d_art', 'photo'];
  const out = {};
  let hash = hex();
  for (let i = 0; i < n; i++) {
    if (i % 10 !== 9) hash = hex();
    out[String(i)] = {
      scores: {
        vuzaviz_probe: 0.2 + 0.8 * rnd(), vuzaviz_heuristic: rnd(), region_score: rnd(), region_coverage: rnd(), grey_frac: rnd(),
        domain: domains[i % 3], domain_conf: 0.5 + rnd() / 2, materials: [{ name: 'marble', score: rnd() }],
      },
      class: { color_mode: i % 4 ? 'color' : 'grey' },
      phash: hash,
    };
  }
  return out;
}

// Installed before the page's own script: every long task the page has.
function probe() {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__longTasks.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });
}

// One switch: the control changed, then the next frame after the one that
// drew and laid it out.
async function timedSwitches(page, kind, values) {
  return page.evaluate(async ([k, list]) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const out = [];
    for (const v of list) {
      await frame();
      const t0 = performance.now();
      if (k === 'view') document.querySelector(`#view-chips [data-view="${v}"]`).click();
      else {
        const s = document.getElementById('sort-by');
        s.value = v;
        s.dispatchEvent(new Event('change', { bubbles: true }));
      }
      await frame();
      // The images in the view, by its chip: the grid holds the first of them.
      const chip = document.getElementById('n-' + (k === 'view' ? v : 'all'));
      out.push([v, performance.now() - t0, Number(chip.textContent)]);
    }
    return out;
  }, [kind, values]);
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
const fmt = (v) => v.toFixed(1);

const archive = await startArchive({ count: COUNT });
const env = await start(runSetup(archive, { scores: scoreTable(COUNT) }));
try {
  const page = await env.browser.newPage({ viewport: { width: 1400, height: 900 } });
  await page.addInitScript(probe);
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(env.origin + '/filter');
  const began = await page.evaluate(() => performance.now());
  await runSearch(page, 'statue', { max_items: COUNT, max_pages: Math.ceil(COUNT / 50) + 1 });
  await page.waitForFunction(() => document.getElementById('s-state').textContent === 'done', null, { timeout: 900000, polling: 200 });
  const ended = await page.evaluate(() => performance.now());
  const tiles = await page.evaluate(() => Number(document.getElementById('n-all').textContent));
  const tasks = (await page.evaluate(() => window.__longTasks)).filter(([t]) => t >= began && t <= ended);
  const longest = tasks.reduce((m, [, d]) => Math.max(m, d), 0);
  const total = tasks.reduce((m, [, d]) => m + d, 0);
  const over = tasks.filter(([, d]) => d > 100).length;
  console.log(`curate views: ${tiles} images; run ${fmt((ended - began) / 1000)} s by the page's clock`);
  console.log(`curate views: long tasks during the run: ${tasks.length} (${fmt(total)} ms in all), longest ${fmt(longest)} ms,` +
    ` over 100 ms: ${over}; target none over 100 ms — ${over ? 'MISSED' : 'met'}`);

  // Settled: every score in, the thumbnails asked for.
  await page.waitForTimeout(1000);
  const times = new Map();
  const add = (rows, prefix) => { for (const [v, ms] of rows) times.set(prefix + v, [...(times.get(prefix + v) || []), ms]); };
  const shownPer = new Map();
  for (let r = 0; r < ROUNDS; r++) {
    await page.evaluate(() => { document.getElementById('sort-by').value = 'arrival'; });
    const views = await timedSwitches(page, 'view', r % 2 ? [...VIEWS].reverse() : VIEWS);
    for (const [v, , n] of views) shownPer.set('view ' + v, n);
    add(views, 'view ');
    await timedSwitches(page, 'view', ['all']);
    const sorts = await timedSwitches(page, 'sort', r % 2 ? [...SORTS].reverse() : SORTS);
    for (const [v, , n] of sorts) shownPer.set('sort ' + v, n);
    add(sorts, 'sort ');
  }
  const all = [...times.values()].flat();
  for (const [name, ms] of times) {
    console.log(`curate views: ${name.padEnd(16)} ${String(shownPer.get(name)).padStart(5)} images: median ${fmt(median(ms))} ms, max ${fmt(Math.max(...ms))} ms`);
  }
  const worst = Math.max(...all);
  console.log(`curate views: all switches (${all.length}): median ${fmt(median(all))} ms, max ${fmt(worst)} ms;` +
    ` target ≤ 150 ms — ${worst > 150 ? 'MISSED' : 'met'}`);
  // The grid holds a window of the view; of that, off-screen tiles skip
  // their rendering (content-visibility): only about a screenful is laid out.
  const [inGrid, rendered] = await page.evaluate(() => {
    const els = [...document.querySelectorAll('#grid .tile')];
    return [els.length, els.filter((el) => el.querySelector('.badges').checkVisibility({ contentVisibilityAuto: true })).length];
  });
  console.log(`curate views: of ${COUNT} images in the All view, ${inGrid} tiles in the grid, ${rendered} of them rendered`);
  if (page.errors.length) console.log('curate views: script errors: ' + page.errors.join('; '));
} finally {
  await env.close();
  await archive.close();
}
