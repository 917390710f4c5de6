// The measuring half of bench/lighthouse.mjs, beside its own node_modules.
import lighthouse from 'lighthouse';
import desktopConfig from 'lighthouse/core/config/desktop-config.js';
import * as chromeLauncher from 'chrome-launcher';
import { runSearch, runSetup, start, startArchive } from '../../tests/browser/harness.mjs';

const COUNT = Number(process.env.GF_BENCH_ITEMS || 2000);
const ROUNDS = Number(process.env.GF_BENCH_ROUNDS || 3);
const PAGES = (process.env.GF_BENCH_PAGES || '/,/filter,/library,/triage,/settings,/train').split(',');
const CHROME = process.env.CHROME_PATH || '/usr/bin/chromium';
// GF_BENCH_CPU=4 scores the pages as a computer four times slower would
// (Lighthouse's simulated CPU slowdown): what a busy machine feels.
const CPU = Number(process.env.GF_BENCH_CPU || 1);
const config = CPU === 1 ? desktopConfig : {
  ...desktopConfig,
  settings: { ...desktopConfig.settings, throttling: { ...desktopConfig.settings.throttling, cpuSlowdownMultiplier: CPU } },
};

// Scores spread over the threshold, so the run has kept and rejected images.
function scoreTable(n) {
  let seed = 11;
  const rnd = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  const out = {};
  for (let i = 0; i < n; i++) {
    out[String(i)] = {
      scores: { vuzaviz_probe: 0.2 + 0.8 * rnd(), vuzaviz_heuristic: rnd(), region_score: rnd(), region_coverage: rnd(),
        domain: ['3d_render', '2d_art'][i % 2], domain_conf: 0.9, materials: [{ name: 'marble', score: rnd() }] },
      class: { color_mode: 'color' },
      phash: (0x1000000000000n + BigInt(i) * 7919n * 104729n).toString(16).padStart(16, '0').slice(-16),
    };
  }
  return out;
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };

const archive = await startArchive({ count: COUNT, post: (i) => ({ title: `stone statue ${i}`, tags: ['marble', 'statue'] }) });
const env = await start(runSetup(archive, { scores: scoreTable(COUNT) }));
let chrome;
try {
  // The run is made once, scored, in a tab of the harness's browser, and
  // left done: both curate pages then show it.
  const page = await env.browser.newPage({ viewport: { width: 1350, height: 940 } });
  await page.goto(env.origin + '/filter');
  await runSearch(page, 'statue', { max_items: COUNT, max_pages: Math.ceil(COUNT / 50) + 1 });
  await page.waitForFunction(() => document.getElementById('s-state').textContent === 'done', null, { timeout: 900000, polling: 250 });
  const items = await page.evaluate(() => Number(document.getElementById('n-all').textContent));
  await page.close();
  console.log(`lighthouse: a finished run of ${items} images; desktop preset${CPU === 1 ? '' : `, CPU ${CPU}× slower`}, ${ROUNDS} round(s) per page, median shown`);

  chrome = await chromeLauncher.launch({ chromePath: CHROME, chromeFlags: ['--headless=new', '--no-sandbox', '--disable-gpu'] });
  const flags = { port: chrome.port, output: 'json', logLevel: 'error', onlyCategories: ['performance', 'accessibility'] };
  const below = [];
  for (const p of PAGES) {
    const perf = [], a11y = [], tbt = [], lcp = [], cls = [];
    const failing = new Map();
    for (let r = 0; r < ROUNDS; r++) {
      const result = await lighthouse(env.origin + p, flags, config);
      const { categories, audits } = result.lhr;
      if (result.lhr.runtimeError) throw new Error(`${p}: ${result.lhr.runtimeError.message}`);
      perf.push(Math.round(categories.performance.score * 100));
      a11y.push(Math.round(categories.accessibility.score * 100));
      tbt.push(audits['total-blocking-time'].numericValue);
      lcp.push(audits['largest-contentful-paint'].numericValue);
      cls.push(audits['cumulative-layout-shift'].numericValue);
      // Where the main thread's time on load went, when asked for.
      if (process.env.GF_BENCH_DETAIL) {
        const work = (audits['mainthread-work-breakdown'].details?.items || []).map((i) => `${i.groupLabel} ${Math.round(i.duration)}`);
        const scripts = (audits['bootup-time'].details?.items || []).slice(0, 5)
          .map((i) => `${i.url.replace(env.origin, '')} ${Math.round(i.total)} (script ${Math.round(i.scripting)})`);
        const metrics = ['first-contentful-paint', 'largest-contentful-paint', 'total-blocking-time', 'cumulative-layout-shift', 'speed-index']
          .map((id) => `${id} ${audits[id].displayValue} (${audits[id].score})`);
        const shifts = (audits['layout-shifts']?.details?.items || []).slice(0, 4)
          .map((i) => `${i.node?.selector || '?'} ${i.score.toFixed(3)}`);
        console.log(`lighthouse: ${p.padEnd(10)}   round ${r + 1}: main thread ${work.join(', ')} ms; scripts ${scripts.join(', ')}`);
        const long = (audits['long-tasks']?.details?.items || []).slice(0, 6)
          .map((i) => `${String(i.url).replace(env.origin, '')} ${Math.round(i.duration)} at ${Math.round(i.startTime)}`);
        console.log(`lighthouse: ${p.padEnd(10)}   round ${r + 1}: ${metrics.join(', ')}; shifts ${shifts.join(', ')}`);
        console.log(`lighthouse: ${p.padEnd(10)}   round ${r + 1}: long tasks ${long.join(', ')}`);
      }
      // The accessibility audits that failed, with a few of their elements.
      for (const ref of categories.accessibility.auditRefs) {
        const a = audits[ref.id];
        if (ref.weight === 0 || a.score === null || a.score === 1) continue;
        const nodes = (a.details?.items || []).map((i) => i.node?.selector).filter(Boolean);
        failing.set(ref.id, nodes.slice(0, 4).join(' | '));
      }
    }
    const score = median(perf);
    if (score < 90) below.push(p);
    console.log(`lighthouse: ${p.padEnd(10)} performance ${String(score).padStart(3)} (${perf.join(', ')}),` +
      ` accessibility ${String(median(a11y)).padStart(3)}, total blocking time ${Math.round(median(tbt))} ms (${tbt.map(Math.round).join(', ')}),` +
      ` largest paint ${Math.round(median(lcp))} ms, layout shift ${median(cls).toFixed(3)}`);
    for (const [id, nodes] of failing) console.log(`lighthouse: ${p.padEnd(10)}   fails ${id}: ${nodes}`);
  }
  console.log(`lighthouse: target performance ≥ 90 on every page — ${below.length ? 'MISSED on ' + below.join(' ') : 'met'}`);
} finally {
  if (chrome) await chrome.kill();
  await env.close();
  await archive.close();
}
