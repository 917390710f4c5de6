// The curate page following what the run's stream now says: the replayed
// log of a late or reopened stream, a classifier that is down, images never
// downloaded, near-duplicates and decisions, and a run that does not score.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, runDone, runSearch, runSetup, start, startArchive, until } from './harness.mjs';

const drawn = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const text = (page, sel) => page.locator(sel).textContent();
// How each tile of the grid looks: its image dimmed or not, its border, and
// whether it carries the "undecided" label (with its id when `ids`).
const UNDECIDED = { dimmed: false, border: 'dashed', label: true };
const REJECTED = { dimmed: true, border: 'solid', label: false };
const looks = (page, ids = false) => page.evaluate((withIds) => [...document.querySelectorAll('#grid .tile')].map((t) => {
  const look = {
    dimmed: Number(getComputedStyle(t.querySelector('.thumb')).opacity) < 1,
    border: getComputedStyle(t).borderTopStyle,
    label: [...t.querySelectorAll('.badge')].some((b) => b.textContent === 'undecided'),
  };
  return withIds ? [t.dataset.id, look] : look;
}), ids);

// A page whose event streams the test can reach, to feed one a `resync`.
async function openTracked(env, target) {
  const page = await env.browser.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.addInitScript(() => {
    const Real = window.EventSource;
    window.__streams = [];
    window.EventSource = class extends Real {
      constructor(...args) { super(...args); window.__streams.push(this); }
    };
  });
  await page.goto(env.origin + target);
  return page;
}
const errorLines = (page) => page.locator('#log-panel .lvl-error').allTextContents();

describe('a failed search seen again', () => {
  let env;
  before(async () => { env = await start(runSetup(null, { env: { API_BASE_URL: 'http://127.0.0.1:9', MAX_RETRIES: '1' } })); });
  after(async () => { await env?.close(); });

  test('after a reload, in a second tab and after a resync its error lines show once', async () => {
    const page = await openTracked(env, '/');
    await runSearch(page, 'statue | stone');
    await runDone(page, env, 180000);
    await page.locator('#log-panel .lvl-error').first().waitFor();
    const live = await errorLines(page);
    assert.ok(live.length >= 1);
    const liveSummary = await text(page, '#log-summary');

    const expectSame = async (p, what, summary = liveSummary) => {
      await p.waitForFunction((n) => document.querySelectorAll('#log-panel .lvl-error').length >= n, live.length);
      await drawn(p);
      assert.deepEqual(await errorLines(p), live, what);
      assert.equal(await text(p, '#log-summary'), summary, what);
      const shown = await text(p, '#empty-text');
      assert.equal(shown, 'The search failed: ' + live[0].slice('[error] '.length), what);
      assert.doesNotMatch(shown, /see the log/, what);
    };

    await page.reload();
    await expectSame(page, 'reloaded');
    const second = await openPage(env, '/');
    await expectSame(second, 'second tab');

    // The stream falls behind: the page opens a new one, which replays the log.
    await page.evaluate(() => {
      const src = window.__streams[window.__streams.length - 1];
      src.dispatchEvent(new MessageEvent('resync', { data: '{"skipped":3}' }));
    });
    await page.waitForFunction(() => window.__streams.length >= 2 && window.__streams.at(-1).readyState === 1);
    await page.locator('#log-panel .lvl-warn', { hasText: 'resynced' }).waitFor();
    await drawn(page);
    // Only the page's own note on the resync comes on top.
    const [, n, errors, warnings] = /^(\d+) message\(s\) · (\d+) error · (\d+) warning$/.exec(liveSummary).map(Number);
    await expectSame(page, 'after a resync', `${n + 1} message(s) · ${errors} error · ${warnings + 1} warning`);
    assert.deepEqual(page.errors, []);
    assert.deepEqual(second.errors, []);
    await page.close();
    await second.close();
  });
});

describe('the classifier script is missing during a run', () => {
  let archive;
  let env;
  before(async () => {
    archive = await startArchive({ count: 3 });
    env = await start({ env: { ...runSetup(archive).env, PY_WORKER_SCRIPT: '/nonexistent/gleanfold/worker.py' } });
  });
  after(async () => { await env?.close(); await archive?.close(); });

  test('the page shows it down before and during the run, and the run ends as a failure', async () => {
    const page = await openPage(env, '/filter');
    await page.waitForFunction(() => document.getElementById('worker-status').textContent !== 'checking…');
    assert.match(await text(page, '#worker-status'), /^not available: /);
    const hint = await text(page, '#threshold-hint');
    assert.match(hint, /Set PY_WORKER_SCRIPT in config\.env/);
    assert.doesNotMatch(hint, /install Python|set PY_WORKER in/);
    await runSearch(page, 'statue');
    await page.locator('.toast.err', { hasText: 'Search failed — No image was scored' }).waitFor({ timeout: 30000 });
    await runDone(page, env, 180000);
    assert.equal(await page.locator('.toast', { hasText: 'Search finished' }).count(), 0);
    assert.match(await text(page, '#worker-status'), /^not available: /);
    assert.match(await text(page, '#threshold-hint'), /PY_WORKER_SCRIPT/);
    // The toast says the images are left undecided; the counts say the same,
    // live and in a tab opened afterwards.
    assert.match(await text(page, '.toast.err'), /3 image\(s\) are left undecided/);
    for (const p of [page, await openPage(env, '/filter')]) {
      await p.waitForFunction(() => document.getElementById('n-all').textContent === '3' && document.getElementById('s-classified').textContent === '3');
      await drawn(p);
      for (const id of ['#s-kept', '#s-rejected', '#n-kept', '#n-rejected']) assert.equal(await text(p, id), '0', id);
      assert.deepEqual(await looks(p), Array(3).fill(UNDECIDED));
      assert.deepEqual(p.errors, []);
      await p.close();
    }
    // The library does not call them rejected either.
    const lib = await openPage(env, '/library');
    await lib.waitForFunction(() => document.querySelectorAll('#grid .tile').length === 3);
    await lib.locator('#grid .tile').first().click();
    await lib.waitForFunction(() => !document.getElementById('viewer').hidden && document.getElementById('v-title').textContent !== '');
    assert.doesNotMatch(await text(lib, '#v-chips'), /kept|rejected/);
    await lib.close();
    // One rejected by hand looks rejected, live and after a reload; the
    // others stay undecided.
    const again = await openPage(env, '/filter');
    await again.waitForFunction(() => document.querySelectorAll('#grid .tile[data-undecided="1"]').length === 3);
    const first = await again.locator('#grid .tile').first().getAttribute('data-id');
    const tile = `#grid .tile[data-id="${first}"]`;
    await again.locator(tile + ' .tile-actions .reject').click();
    // Off the tile: a hovered rejected tile shows its image undimmed.
    await again.mouse.move(0, 0);
    for (const p of [again, await openPage(env, '/filter')]) {
      await p.waitForFunction((sel) => document.querySelector(sel)?.dataset.undecided === '0' &&
        document.getElementById('n-rejected').textContent === '1', tile);
      await drawn(p);
      const byId = Object.fromEntries(await looks(p, true));
      assert.deepEqual(byId[first], REJECTED);
      assert.deepEqual(Object.values(byId).filter((l) => l !== byId[first]), [UNDECIDED, UNDECIDED]);
      await p.close();
    }
  });
});

describe('images that are never downloaded', () => {
  let archive;
  let env;
  before(async () => {
    archive = await startArchive({ count: 4, missing: (i) => i % 2 === 1 });
    env = await start(runSetup(archive));
  });
  after(async () => { await env?.close(); await archive?.close(); });

  test('say why on the tile and in the detail view once the run is done, also after a reload', async () => {
    const page = await openPage(env, '/');
    await runSearch(page, 'statue');
    await runDone(page, env, 180000);
    for (const p of [page, await openPage(env, '/')]) {
      await p.waitForFunction(() => document.querySelectorAll('#grid .tile').length === 4);
      await p.waitForFunction(() => document.querySelectorAll('#grid .tile .badge.no-image').length === 2);
      await drawn(p);
      const missing = p.locator('#grid .tile[data-stage="matched"]');
      assert.equal(await missing.count(), 2);
      for (const stage of await missing.locator('.badge.stage').allTextContents()) {
        assert.notEqual(stage, 'matched');
        assert.match(stage, /download/);
      }
      await missing.first().locator('.thumb').click();
      const state = await text(p, '#modal-state');
      assert.match(state, /^No image: /);
      assert.doesNotMatch(state, /still processing/);
      await p.keyboard.press('Escape');
      assert.deepEqual(p.errors, []);
      await p.close();
    }
  });
});

describe('near-duplicates kept by an AI Filter run', () => {
  const hash = (i) => (i < 3 ? 'f0f0f0f0f0f0f0f0' : i < 5 ? '0123456789abcdef' : ['fedcba9876543210', '00ff00ff00ff00ff', 'aaaa5555aaaa5555'][i - 5]);
  const scores = Object.fromEntries(Array.from({ length: 8 }, (_, i) => [String(i), { scores: { vuzaviz_probe: 0.95, vuzaviz_heuristic: 0.9 }, phash: hash(i) }]));
  let archive;
  let env;
  before(async () => {
    archive = await startArchive({ count: 8 });
    env = await start(runSetup(archive, { scores }));
  });
  after(async () => { await env?.close(); await archive?.close(); });

  const dupView = async (p) => {
    await drawn(p);
    const reasons = await p.locator('#grid .tile').evaluateAll((els) => els
      .filter((el) => Array.from(el.querySelectorAll('.badge.dup')).some((b) => /^near-duplicate of image \d+ “stone”$/.test(b.textContent)))
      .map((el) => el.dataset.id).sort());
    return { chip: await text(p, '#n-dups'), reasons };
  };
  const reloaded = async () => {
    const p = await openPage(env, '/filter');
    await p.waitForFunction(() => document.querySelectorAll('#grid .tile').length === 8 && document.getElementById('s-state').textContent === 'done');
    const v = await dupView(p);
    await p.close();
    return v;
  };

  test('the live and the reloaded page agree on them, before and after a decision', async () => {
    const page = await openPage(env, '/filter');
    await runSearch(page, 'statue');
    await runDone(page, env, 180000);
    const live = await dupView(page);
    assert.equal(live.chip, '3');
    assert.equal(live.reasons.length, 3);
    assert.deepEqual(await reloaded(), live);
    // Kept, they carry no reason: nothing on them reads as a rejection or an internal id.
    for (const id of live.reasons) {
      assert.deepEqual(await page.locator(`#grid .tile[data-id="${id}"] .badge.reason`).allTextContents(), []);
      assert.doesNotMatch(await page.locator(`#grid .tile[data-id="${id}"]`).textContent(), /dup-of:/);
    }

    // Keeping a near-duplicate by hand drops its reason; rejecting one gives "manual".
    const [keepId, rejectId] = live.reasons;
    await page.locator(`#grid .tile[data-id="${keepId}"] button.keep`).click();
    await page.locator(`#grid .tile[data-id="${rejectId}"] button.reject`).click();
    await page.waitForFunction(() => document.getElementById('n-dups').textContent === '1');
    const after = await dupView(page);
    assert.deepEqual(after.reasons, live.reasons.slice(2));
    assert.deepEqual(await page.locator(`#grid .tile[data-id="${rejectId}"] .badge.reason`).allTextContents(), ['manual']);
    assert.deepEqual(await reloaded(), after);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});

describe('a Scrape run', () => {
  let archive;
  let env;
  before(async () => {
    archive = await startArchive({ count: 4 });
    env = await start(runSetup(archive, { scores: { '*': { phash: 'f0f0f0f0f0f0f0f0' } } }));
  });
  after(async () => { await env?.close(); await archive?.close(); });

  test('never calls a tile classified, and its Duplicates view says the filter needs scoring', async () => {
    const page = await openPage(env, '/');
    await runSearch(page, 'statue');
    await runDone(page, env, 180000);
    const followed = await openPage(env, '/filter');
    await followed.waitForFunction(() => document.querySelectorAll('#grid .tile').length === 4 && document.getElementById('s-state').textContent === 'done');
    for (const p of [page, followed]) {
      await drawn(p);
      const stages = await p.locator('#grid .tile .badge.stage').allTextContents();
      assert.deepEqual(stages, ['downloaded', 'downloaded', 'downloaded', 'downloaded']);
      await p.click('[data-view="dups"]');
      await drawn(p);
      assert.equal(await p.locator('#grid .tile').count(), 0);
      assert.match(await text(p, '#empty-text'), /needs scoring.*AI Filter/);
      assert.deepEqual(p.errors, []);
      await p.click('[data-view="all"]');
      await p.close();
    }
  });
});

describe('a finished run opened on a slow link', () => {
  let archive;
  let env;
  before(async () => {
    archive = await startArchive({ count: 300 });
    env = await start(runSetup(archive));
    const res = await fetch(env.origin + '/curate/start', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'dork=statue&max_items=300&max_pages=10',
    });
    assert.equal(res.status, 200, await res.text());
    await until(async () => (await (await fetch(env.origin + '/curate/active')).json()).finished, 'the run to finish', 120000);
  });
  after(async () => { await env?.close(); await archive?.close(); });

  test('says how much of it has arrived and holds the actions on the whole run until it is all there', async () => {
    const page = await env.browser.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    // The page itself loads at full speed; its stream of the run at 8 KB/s.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    let throttled;
    const slow = new Promise((r) => { throttled = r; });
    await page.route('**/curate/events*', async (route) => { await slow; await route.continue(); });
    await page.goto(env.origin + '/');
    await page.waitForFunction(() => document.getElementById('curator').dataset.ready === '1');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 100, downloadThroughput: 8 * 1024, uploadThroughput: 1024 * 1024 });
    throttled();

    await page.waitForFunction(() => /^loading \d+ of 300$/.test(document.getElementById('s-state').textContent) &&
      Number(document.getElementById('s-state').textContent.split(' ')[1]) < 300, null, { timeout: 180000 });
    for (const id of ['bulk-keep', 'bulk-reject', 'export']) assert.equal(await page.locator('#' + id).isDisabled(), true, id);

    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await page.waitForFunction(() => document.getElementById('s-state').textContent === 'done' &&
      document.getElementById('n-all').textContent === '300', null, { timeout: 180000 });
    for (const id of ['bulk-keep', 'bulk-reject', 'export']) assert.equal(await page.locator('#' + id).isDisabled(), false, id);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  // The page handles a large snapshot's events a slice at a time: what
  // comes after it in the stream still lands after it.
  test('decisions made elsewhere while the snapshot arrives end as decided', async () => {
    const page = await env.browser.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    let throttled;
    const slow = new Promise((r) => { throttled = r; });
    await page.route('**/curate/events*', async (route) => { await slow; await route.continue(); });
    await page.goto(env.origin + '/');
    await page.waitForFunction(() => document.getElementById('curator').dataset.ready === '1');
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 100, downloadThroughput: 16 * 1024, uploadThroughput: 1024 * 1024 });
    throttled();
    await page.waitForFunction(() => /^loading \d+ of 300$/.test(document.getElementById('s-state').textContent), null, { timeout: 180000 });

    const active = await (await fetch(env.origin + '/curate/active')).json();
    const form = (id, keep) => new URLSearchParams({ job: active.id, id, keep: String(keep) }).toString();
    const decide = async (id, keep) => {
      const res = await fetch(env.origin + '/curate/decide', { method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: form(id, keep) });
      assert.equal(res.status, 200, await res.text());
    };
    const ids = Array.from({ length: 6 }, (_, i) => 'kemono:patreon:u:' + (i * 50) + ':0');
    // Each turned one way, then the other: the last of each pair is what stays.
    for (const [i, id] of ids.entries()) { await decide(id, i % 2 === 0); await decide(id, i % 2 !== 0); }

    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await page.waitForFunction(() => document.getElementById('s-state').textContent === 'done' &&
      document.getElementById('n-all').textContent === '300', null, { timeout: 180000 });
    const server = (await (await fetch(env.origin + '/curate/active')).json()).stats;
    await page.waitForFunction(([kept, rejected]) => document.getElementById('n-kept').textContent === String(kept) &&
      document.getElementById('n-rejected').textContent === String(rejected), [server.kept, server.rejected], { timeout: 30000 });
    for (const [i, id] of ids.entries()) {
      await page.fill('#filter-text', id);
      const tile = page.locator(`#grid .tile[data-id="${id}"]`);
      await tile.waitFor();
      assert.equal(await tile.getAttribute('data-keep'), i % 2 !== 0 ? '1' : '0', id);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
