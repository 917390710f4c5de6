// Curate runs followed in the browser: the real server, a fake archive on
// loopback and a fake scoring worker. What the page shows must be what the
// server holds, read back through the server's own replies.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';
import { jobSnapshot, openPage, runDone, runSearch, runSetup, start, startArchive, until } from './harness.mjs';

const text = (page, sel) => page.locator(sel).textContent();
const waitText = (page, sel, want, timeout = 15000) => page.waitForFunction(
  ([s, w]) => document.querySelector(s)?.textContent === w, [sel, want], { timeout });
// The page's own run is done: a page that adopted an earlier finished run
// also reads "done" until the server accepts its start, but its button then
// reads "Starting…" or "Running…".
// The grid and its counters are drawn once per animation frame: what the last
// event or click changed is on screen once the frame after it has run.
const drawn = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const active = async (env) => (await fetch(env.origin + '/curate/active')).json();

// Opens the sidebar group that holds a control, as a user would.
const reveal = (page, id) => page.evaluate((i) => { for (let d = document.getElementById(i).closest('details'); d; d = d.parentElement.closest('details')) d.open = true; }, id);

function noScriptErrors(page) {
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.consoleErrors, []);
}

// Every tile as the page draws it: keep and review marks, reasons, p: badge.
function tilesOf(page) {
  return page.$$eval('#grid .tile', (els) => els.map((el) => ({
    id: el.dataset.id,
    keep: el.dataset.keep === '1',
    review: el.dataset.review === '1',
    reasons: [...el.querySelectorAll('.badge.reason')].map((b) => b.textContent),
    p: el.querySelector('.badge.score')?.textContent ?? null,
  })));
}

describe('a 2,100-image run on the Scrape page', () => {
  let archive;
  let env;
  before(async () => {
    archive = await startArchive({ count: 2100 });
    env = await start(runSetup(archive));
  });
  after(async () => { await env?.close(); await archive?.close(); });

  test('a bulk reject whose second chunk fails keeps the applied chunk, on screen and in Undo', async () => {
    const page = await openPage(env, '/');
    await runSearch(page, 'statue', { max_items: 2100, max_pages: 50 });
    await runDone(page, env, 180000);
    await drawn(page);
    assert.equal(await text(page, '#n-all'), '2100');

    const sent = [];
    await page.route('**/curate/decide_bulk', (route) => {
      sent.push(new URLSearchParams(route.request().postData()).get('ids').split(',').length);
      if (sent.length === 2) {
        return route.fulfill({ status: 500, contentType: 'application/json', body: '{"code":"INTERNAL","error":"injected failure"}' });
      }
      return route.continue();
    });
    page.once('dialog', (d) => d.accept());
    await page.click('#bulk-reject');
    const failed = page.locator('.toast.err', { hasText: 'Bulk update failed: injected failure' });
    await failed.waitFor();
    assert.deepEqual(sent, [2000, 100]);
    assert.match(await failed.textContent(), /2000 of 2100 images were rejected before it failed/);

    // The server holds the first chunk; so do the chips and, once told, the status bar.
    const held = (await active(env)).stats;
    assert.deepEqual([held.kept, held.rejected], [100, 2000]);
    await drawn(page);
    assert.deepEqual([await text(page, '#n-kept'), await text(page, '#n-rejected')], ['100', '2000']);
    await waitText(page, '#s-rejected', '2000');
    assert.equal(await text(page, '#s-kept'), '100');

    // An export takes exactly the images the page shows as kept.
    await reveal(page, 'export_name');
    await page.fill('#export_name', 'partial');
    await page.uncheck('#export_fullres');
    await page.click('#export');
    await page.locator('.toast', { hasText: 'Exported 100 image(s) to:' }).waitFor({ timeout: 60000 });

    await page.unroute('**/curate/decide_bulk');
    await page.click('#undo');
    await page.locator('.toast', { hasText: 'Reverted 2000 decisions' }).waitFor();
    const back = (await active(env)).stats;
    assert.deepEqual([back.kept, back.rejected], [2100, 0]);
    await drawn(page);
    assert.deepEqual([await text(page, '#n-kept'), await text(page, '#n-rejected')], ['2100', '0']);
    noScriptErrors(page);
    await page.close();
  });
});

describe('an 8-image run scored by the fake worker', () => {
  // probe scores by post; heuristic 0.5 everywhere. At probe weight 0.85 and
  // threshold 0.70 posts 0-4 are kept; at weight 1 and 0.80 only posts 0-3.
  const probes = [0.97, 0.92, 0.86, 0.83, 0.76, 0.73, 0.62, 0.4];
  const scores = Object.fromEntries(probes.map((p, i) => [String(i), {
    scores: { vuzaviz_probe: p, vuzaviz_heuristic: 0.5 }, class: { color_mode: 'color' },
  }]));
  let archive;
  let env;
  before(async () => {
    archive = await startArchive({ count: 8 });
    env = await start(runSetup(archive, { scores, ready: { clip_id: 'fake-clip', blend: { probe: 0.5 } } }));
  });
  after(async () => { await env?.close(); await archive?.close(); });

  let page;
  test('after a re-score every tile shows the new score, reasons and review mark', async () => {
    page = await openPage(env, '/filter');
    await runSearch(page, 'statue');
    await runDone(page, env, 180000);
    const tile6 = '#grid .tile[data-id="kemono:patreon:u:6:0"]';
    await page.waitForFunction((sel) => [...document.querySelectorAll(sel + ' .badge.reason')].map((x) => x.textContent).join() === 'vuzaviz<0.70',
      tile6);

    await reveal(page, 'probe_weight');
    await page.fill('#vuzaviz_threshold', '0.80');
    await page.fill('#probe_weight', '1');
    await page.click('#rescore');
    await page.locator('.toast', { hasText: 'Applied: 1 changed · 4 kept · 4 to review' }).waitFor();
    await page.waitForFunction((sel) => document.querySelector(sel + ' .badge.reason')?.textContent === 'vuzaviz<0.80',
      tile6, { timeout: 10000 });

    // Every tile comes to show what the server holds, as its events arrive.
    const held = await jobSnapshot(env.origin, (await active(env)).id, 8);
    const want = [...held.items.values()].map((it) => ({
      id: it.id, keep: it.keep, review: it.needs_review, reasons: it.flags, p: 'p:' + it.scores.vuzaviz_score.toFixed(2),
    })).sort((a, b) => a.id.localeCompare(b.id));
    const shown = async () => (await tilesOf(page)).sort((a, b) => a.id.localeCompare(b.id));
    await until(async () => isDeepStrictEqual(await shown(), want), 'the tiles to show the re-scored run').catch(() => {});
    assert.deepEqual(await shown(), want);
    await waitText(page, '#n-review', '4');
    assert.equal(await text(page, '#n-kept'), '4');
    noScriptErrors(page);
  });

  test('decisions on the finished run move the status counters', async () => {
    await page.click('[data-view="all"]');
    await page.click('#bulk-reject');
    await page.locator('.toast', { hasText: 'Rejected 8 images' }).waitFor();
    await waitText(page, '#s-rejected', '8');
    assert.equal(await text(page, '#s-kept'), '0');
    await page.click('#grid .tile[data-id="kemono:patreon:u:3:0"] button.keep');
    await waitText(page, '#s-kept', '1');
    assert.equal(await text(page, '#s-rejected'), '7');
    await drawn(page);
    assert.deepEqual([await text(page, '#n-kept'), await text(page, '#n-rejected')], ['1', '7']);
    // The keys go the same way: U undoes that keep, → then K keeps the first image.
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('u');
    await page.locator('.toast', { hasText: 'Undone' }).waitFor();
    await waitText(page, '#s-kept', '0');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('k');
    await waitText(page, '#s-kept', '1');
    assert.equal(await text(page, '#s-rejected'), '7');
    noScriptErrors(page);
  });

  test('the model line names only the blend weights the worker gave', async () => {
    await reveal(page, 'model-refresh');
    await page.click('#model-refresh');
    await page.waitForFunction(() => document.getElementById('model-info').textContent.startsWith('live: '));
    assert.equal(await text(page, '#model-info'), 'live: fake-clip · blend 0.5');
    noScriptErrors(page);
    await page.close();
  });

  test('a Scrape run followed on the AI Filter page counts what its status counts', async () => {
    const scrape = await openPage(env, '/');
    await runSearch(scrape, 'statue');
    await runDone(scrape, env, 180000);
    const filter = await openPage(env, '/filter');
    await waitText(filter, '#n-all', '8');
    await runDone(filter, env, 180000);
    await drawn(filter);
    assert.equal(await text(filter, '#s-classified'), '0');
    assert.equal(await text(filter, '#n-classified'), '0');
    // The images decided by hand above keep those decisions in this run too.
    const kept = String((await active(env)).stats.kept);
    assert.deepEqual([await text(filter, '#n-kept'), await text(filter, '#s-kept')], [kept, kept]);
    await filter.click('[data-view="classified"]');
    await drawn(filter);
    assert.equal(await filter.locator('#grid .tile').count(), 0);
    noScriptErrors(scrape);
    noScriptErrors(filter);
    await scrape.close();
    await filter.close();
  });

  test('after a server restart the open page keeps its images read-only and closes its stream', async () => {
    const open = await openPage(env, '/filter');
    await waitText(open, '#n-all', '8');
    await runDone(open, env, 180000);
    await waitText(open, '#conn-text', 'live');
    await drawn(open);
    const before = await Promise.all(['#s-matched', '#s-kept', '#n-all', '#n-kept'].map((s) => text(open, s)));
    await env.restart();
    await waitText(open, '#s-state', 'ended', 30000);
    await open.locator('.toast', { hasText: 'no longer on the server' }).waitFor();
    assert.equal(await text(open, '#conn-text'), 'closed');
    assert.equal(await open.locator('#conn').getAttribute('data-state'), 'idle');
    // The counters and tiles stay as they were.
    assert.deepEqual(await Promise.all(['#s-matched', '#s-kept', '#n-all', '#n-kept'].map((s) => text(open, s))), before);
    for (const id of ['rescore', 'bulk-keep', 'bulk-reject', 'undo', 'export']) {
      assert.equal(await open.locator('#' + id).isDisabled(), true, id);
    }
    assert.equal(await open.locator('#grid .tile .tile-actions').first().isVisible(), false);
    // No stream comes back: up to the page's next look at the server's runs
    // (its periodic poll), it opened none and stays closed.
    const streams = [];
    open.on('request', (r) => { if (r.url().includes('/curate/events')) streams.push(r.url()); });
    await open.waitForResponse((r) => r.url().endsWith('/curate/active'), { timeout: 30000 });
    assert.deepEqual(streams, []);
    assert.equal(await text(open, '#conn-text'), 'closed');
    assert.equal(await text(open, '#s-kept'), before[1]);
    noScriptErrors(open);
    await open.close();
  });
});

describe('a decision whose answer comes after the page switched runs', () => {
  let archive;
  let env;
  before(async () => {
    archive = await startArchive({ count: 8 });
    env = await start(runSetup(archive));
  });
  after(async () => { await env?.close(); await archive?.close(); });

  test('changes nothing of the run shown now, which holds the same images', async () => {
    const page = await openPage(env, '/');
    await runSearch(page, 'statue');
    await runDone(page, env, 180000);
    const first = (await active(env)).id;
    const tile = '#grid .tile[data-id="kemono:patreon:u:2:0"]';
    await page.click(tile + ' button.reject');
    await waitText(page, '#s-rejected', '1');

    // The keep of that image waits at the network while another tab starts a run.
    let held;
    const arrived = new Promise((resolve) => page.route('**/curate/decide', (route) => { held = route; resolve(); }));
    await page.click(tile + ' button.keep');
    await arrived;
    assert.equal(new URLSearchParams(held.request().postData()).get('job'), first);
    const started = await fetch(env.origin + '/curate/start', {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'dork=statue&classify=false',
    });
    assert.equal(started.status, 200);
    const second = String((await started.json()).id);
    await page.locator('.toast', { hasText: 'A new search was started elsewhere' }).waitFor({ timeout: 15000 });
    await waitText(page, '#n-all', '8');
    await runDone(page, env, 180000);

    // The new run holds the image as rejected by hand in the first one; then
    // another tab keeps it there: the page hears that as a decision of this
    // run, with nothing of its own to undo.
    await drawn(page);
    assert.equal(await page.locator(tile).getAttribute('data-keep'), '0');
    const kept = await fetch(env.origin + '/curate/decide', {
      method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ job: second, id: 'kemono:patreon:u:2:0', keep: 'true' }).toString(),
    });
    assert.equal(kept.status, 200, await kept.text());
    await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.keep === '1', tile);

    // The old run's keep now fails: putting its tile back as it stood there
    // (rejected) would show this run's kept image as rejected.
    await held.fulfill({ status: 500, contentType: 'application/json', body: '{"code":"INTERNAL","error":"injected failure"}' });
    await page.locator('.toast.err', { hasText: 'Could not save decision: injected failure' }).waitFor();
    await drawn(page);
    const now = await active(env);
    assert.equal(now.id, second);
    assert.deepEqual([now.stats.kept, now.stats.rejected], [8, 0]);
    assert.equal(await page.locator(tile).getAttribute('data-keep'), '1');
    assert.deepEqual([await text(page, '#n-kept'), await text(page, '#n-rejected')], ['8', '0']);
    await page.click('#undo');
    await page.locator('.toast', { hasText: 'Nothing to undo' }).waitFor();
    noScriptErrors(page);
    await page.close();
  });
});

describe('a run whose every search fails', () => {
  let env;
  before(async () => {
    env = await start(runSetup(null, { env: { API_BASE_URL: 'http://127.0.0.1:9', MAX_RETRIES: '1' } }));
  });
  after(async () => { await env?.close(); });

  test('the panel says the search failed with the first error, and the log opens', async () => {
    const page = await openPage(env, '/');
    await runSearch(page, 'statue');
    await runDone(page, env, 180000);
    const shown = await text(page, '#empty-text');
    assert.match(shown, /^The search failed: search 1, page 1 failed: connection failed \(check API_BASE_URL and network\): /);
    assert.equal(await page.locator('#log-panel').isVisible(), true);
    const first = await page.locator('#log-panel .lvl-error').first().textContent();
    assert.equal('[error] ' + shown.slice('The search failed: '.length), first);
    noScriptErrors(page);
    await page.close();
  });
});
