// The curate, library and train pages, second round: readable reject
// reasons, runs that end as what they were, results first on a narrow
// screen, cheap view switches, the right setting named when the classifier
// is missing, viewer arrows across pages and styled train buttons.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, runDone, runSearch, runSetup, start, startArchive, until } from './harness.mjs';

const drawn = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// WCAG contrast of each element's text against its own background, both
// seen through the opacity of the element and its ancestors over the page.
const contrasts = (els) => els.map((el) => {
  const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
  const lum = ([r, g, b]) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  let alpha = 1;
  let bg = null;
  for (let e = el; e && e !== document.documentElement; e = e.parentElement) {
    const cs = getComputedStyle(e);
    alpha *= Number(cs.opacity);
    if (!bg && !/rgba\(.*, 0\)|transparent/.test(cs.backgroundColor)) bg = rgb(cs.backgroundColor);
  }
  const page = rgb(getComputedStyle(document.body).backgroundColor);
  const mix = (c) => c.map((v, i) => v * alpha + page[i] * (1 - alpha));
  const a = lum(mix(rgb(getComputedStyle(el).color)));
  const b = lum(mix(bg || page));
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
});

describe('an AI Filter run with kept and rejected images', () => {
  const probes = [0.97, 0.92, 0.86, 0.83, 0.76, 0.62, 0.5, 0.4];
  const scores = Object.fromEntries(probes.map((p, i) => [String(i), { scores: { vuzaviz_probe: p, vuzaviz_heuristic: 0.5 } }]));
  let archive;
  let env;
  let page;
  before(async () => {
    archive = await startArchive({ count: 8 });
    env = await start(runSetup(archive, { scores }));
    page = await openPage(env, '/filter');
    await runSearch(page, 'statue');
    await runDone(page, env);
    await drawn(page);
  });
  after(async () => { await env?.close(); await archive?.close(); });

  test('the reject reason on a rejected tile reads at 4.5:1 or better', async () => {
    // The three below the threshold, once their tiles are drawn.
    await page.waitForFunction(() => document.querySelectorAll('#grid .tile[data-keep="0"] .badge.reason').length >= 3);
    const reasons = page.locator('#grid .tile[data-keep="0"] .badge.reason');
    for (const ratio of await reasons.evaluateAll(contrasts)) {
      assert.ok(ratio >= 4.5, 'contrast ' + ratio.toFixed(2));
    }
  });

  test('tiles off screen skip rendering and a view switch rewrites no unchanged tile', async () => {
    assert.equal(await page.$eval('#grid .tile', (e) => getComputedStyle(e).contentVisibility), 'auto');
    const writes = await page.evaluate(async () => {
      let n = 0;
      const obs = new MutationObserver((list) => { n += list.filter((m) => m.type === 'attributes').length; });
      obs.observe(document.getElementById('grid'), { subtree: true, attributes: true, attributeFilter: ['data-review', 'data-dup'] });
      for (const v of ['kept', 'rejected', 'all']) {
        document.querySelector(`#view-chips [data-view="${v}"]`).click();
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      }
      obs.disconnect();
      return n;
    });
    assert.equal(writes, 0);
  });

  test('on an 800 px screen the results come before the side panel', async () => {
    const narrow = await env.browser.newPage({ viewport: { width: 800, height: 900 } });
    await narrow.goto(env.origin + '/filter');
    await narrow.waitForFunction(() => document.querySelectorAll('#grid .tile').length === 8);
    const [grid, side] = await narrow.evaluate(() => [document.getElementById('grid').getBoundingClientRect().top,
      document.querySelector('.curator-side').getBoundingClientRect().top]);
    assert.ok(grid < side, `grid at ${grid}, side panel at ${side}`);
    assert.ok(grid < 900, `grid at ${grid}`);
    await narrow.close();
  });
});

describe('a search that fails', () => {
  let env;
  before(async () => { env = await start(runSetup(null)); });
  after(async () => { await env?.close(); });

  test('ends with a failure toast, not "Search finished"', async () => {
    const page = await openPage(env, '/');
    await runSearch(page, 'statue');
    await page.locator('.toast.err', { hasText: 'Search failed' }).waitFor({ timeout: 30000 });
    assert.equal(await page.locator('.toast', { hasText: 'Search finished' }).count(), 0);
  });
});

describe('a search that finishes and one that is stopped', () => {
  let archive;
  let env;
  before(async () => {
    // Slow pages: a search of 400 images is still going when Stop is pressed.
    archive = await startArchive({ count: 400, pageDelayMs: 400 });
    env = await start(runSetup(archive));
  });
  after(async () => { await env?.close(); await archive?.close(); });

  test('each ends with its own toast', async () => {
    const page = await openPage(env, '/');
    await runSearch(page, 'statue', { max_items: 400, max_pages: 10 });
    await page.waitForFunction(() => document.querySelectorAll('#grid .tile').length > 0, null, { timeout: 30000 });
    await page.click('#stop');
    const stopped = page.locator('.toast', { hasText: 'Search stopped' });
    await stopped.waitFor({ timeout: 30000 });
    assert.match(await stopped.textContent(), /^Search stopped — \d+ image\(s\) kept$/);
    assert.deepEqual(await stopped.evaluate((e) => [e.classList.contains('ok'), e.classList.contains('err')]), [false, false]);
    await runDone(page, env);
    assert.equal(await page.locator('.toast', { hasText: 'Search finished' }).count(), 0);
    assert.ok((await (await fetch(env.origin + '/curate/active')).json()).stats.matched < 400);
    await stopped.evaluate((e) => e.remove());

    await runSearch(page, 'statue', { max_items: 8 });
    const finished = page.locator('.toast', { hasText: 'Search finished' });
    await finished.waitFor({ timeout: 30000 });
    assert.equal(await finished.textContent(), 'Search finished — 8 image(s) kept');
    assert.deepEqual(await finished.evaluate((e) => [e.classList.contains('ok'), e.classList.contains('err')]), [true, false]);
    assert.deepEqual(page.errors, []);
  });
});

describe('the classifier script is missing', () => {
  let env;
  before(async () => { env = await start({ env: { PY_WORKER_SCRIPT: '/nonexistent/gleanfold/worker.py' } }); });
  after(async () => { await env?.close(); });

  test('the AI Filter hint names PY_WORKER_SCRIPT and does not promise to keep downloads', async () => {
    const page = await openPage(env, '/filter');
    await page.waitForFunction(() => document.getElementById('worker-status').textContent !== 'checking…');
    const hint = await page.textContent('#threshold-hint');
    assert.match(hint, /PY_WORKER_SCRIPT/);
    assert.doesNotMatch(hint, /every download is kept/);
  });
});

describe('the library viewer over more than one page', () => {
  let archive;
  let env;
  before(async () => {
    archive = await startArchive({ count: 125 });
    env = await start(runSetup(archive));
    const res = await fetch(env.origin + '/curate/start', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'dork=statue&max_items=125&max_pages=10',
    });
    assert.equal(res.status, 200, await res.text());
    await until(async () => (await (await fetch(env.origin + '/curate/active')).json()).finished, 'the run to finish', 120000);
  });
  after(async () => { await env?.close(); await archive?.close(); });

  test('the arrow at the last item of a page opens the first item of the next, and back', async () => {
    const page = await openPage(env, '/library');
    await page.waitForFunction(() => document.querySelectorAll('#grid .tile').length === 120);
    await page.locator('#grid .tile').last().click();
    await page.locator('#v-next').waitFor();
    // Every post is titled alike: the image tells the items apart.
    const shownImage = () => page.getAttribute('#v-img', 'src');
    await page.waitForFunction(() => document.getElementById('v-img').getAttribute('src'));
    const lastImage = await shownImage();
    await page.click('#v-next');
    await page.waitForFunction(() => new URLSearchParams(location.search).get('offset') === '120');
    const total = (await (await fetch(env.origin + '/library/items?limit=1')).json()).total;
    assert.ok(total > 120, 'library holds ' + total);
    await page.waitForFunction((n) => document.querySelectorAll('#grid .tile').length === n, Math.min(120, total - 120));
    await page.waitForFunction((t) => document.getElementById('v-img').getAttribute('src') !== t && !document.getElementById('viewer').hidden, lastImage);
    await page.click('#v-prev');
    await page.waitForFunction(() => !new URLSearchParams(location.search).has('offset'));
    await page.waitForFunction((t) => document.getElementById('v-img').getAttribute('src') === t && !document.getElementById('viewer').hidden, lastImage);
    assert.deepEqual(page.errors, []);
  });
});

describe('the train page', () => {
  let env;
  before(async () => { env = await start(); });
  after(async () => { await env?.close(); });

  test('its main buttons carry the app button styles', async () => {
    const page = await openPage(env, '/train');
    const looks = await page.evaluate(() => {
      const ref = document.createElement('button');
      ref.className = 'btn';
      document.body.append(ref);
      const want = getComputedStyle(ref).backgroundColor;
      const out = Object.fromEntries(['run', 'apply-model'].map((id) => [id, getComputedStyle(document.getElementById(id)).backgroundColor === want]));
      ref.remove();
      return out;
    });
    assert.deepEqual(looks, { run: true, 'apply-model': true });
  });
});
