// Decisions on the curate page while an earlier one is still on its way:
// an undo takes back that decision, never the one before it, and a second
// decision on the same tile is what the page and the server end with.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { jobSnapshot, openPage, runDone, runSearch, runSetup, start, startArchive, until } from './harness.mjs';

const tile = (n) => `#grid .tile[data-id="kemono:patreon:u:${n}:0"]`;

describe('undo with a decision in flight', () => {
  let archive;
  let env;
  before(async () => {
    archive = await startArchive({ count: 4 });
    env = await start(runSetup(archive));
  });
  after(async () => { await env?.close(); await archive?.close(); });

  for (const how of ['single', 'bulk']) {
    test(`U pressed while the ${how} reject of B is held back undoes B, not A`, async () => {
      const page = await openPage(env, '/');
      await runSearch(page, 'statue');
      await runDone(page, env);
      await page.locator(tile(3)).waitFor();

      // A: rejected, its reply arrives.
      await page.click(tile(0) + ' button.reject');
      await page.waitForFunction((s) => document.querySelector(s).dataset.keep === '0', tile(0));
      await page.waitForFunction(() => document.getElementById('s-rejected').textContent === '1');

      // B: its reply is held until the undo has been pressed.
      let release;
      const held = new Promise((r) => { release = r; });
      const route = how === 'single' ? '**/curate/decide' : '**/curate/decide_bulk';
      let routed;
      const inFlight = new Promise((r) => { routed = r; });
      let first = true;
      await page.route(route, async (r) => {
        if (!first) return r.continue();
        first = false;
        routed();
        await held;
        return r.continue();
      });
      if (how === 'single') {
        await page.click(tile(1) + ' button.reject');
      } else {
        await page.fill('#filter-text', 'kemono:patreon:u:1:0');
        await page.waitForFunction(() => document.querySelectorAll('#grid .tile').length === 1);
        await page.click('#bulk-reject');
      }
      await inFlight;
      await page.click('#undo');
      release();
      await page.locator('.toast', { hasText: 'Undone' }).waitFor();
      await page.unroute(route);
      await page.waitForFunction(() => document.getElementById('s-rejected').textContent === '1' &&
        document.getElementById('s-kept').textContent === '3');

      // On screen and on the server: A rejected, B kept again.
      if (how === 'bulk') {
        await page.fill('#filter-text', '');
        await page.waitForFunction(() => document.querySelectorAll('#grid .tile').length === 4);
      }
      await page.waitForFunction(([a, b]) => document.querySelector(a).dataset.keep === '0' &&
        document.querySelector(b).dataset.keep === '1', [tile(0), tile(1)]);
      const snap = await jobSnapshot(env.origin, await page.evaluate(() => fetch('/curate/active').then((r) => r.json()).then((j) => j.id)), 4);
      assert.equal(snap.items.get('kemono:patreon:u:0:0').keep, false);
      assert.equal(snap.items.get('kemono:patreon:u:1:0').keep, true);
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }

  test('a second decision on a tile whose first is held in transit is the one that stays', async () => {
    const page = await openPage(env, '/');
    await runSearch(page, 'statue');
    await runDone(page, env);
    await page.locator(tile(3)).waitFor();
    const id = 'kemono:patreon:u:2:0';
    const answered = [];
    page.on('response', (r) => { if (r.url().endsWith('/curate/decide')) answered.push(r.status()); });

    // The reject is held on the wire until the page shows the keep made after it.
    let release;
    const held = new Promise((r) => { release = r; });
    let first = true;
    await page.route('**/curate/decide', async (r) => {
      if (!first) return r.continue();
      first = false;
      await held;
      return r.continue();
    });
    await page.click(tile(2) + ' button.reject');
    await page.waitForFunction((s) => document.querySelector(s).dataset.keep === '0', tile(2));
    await page.click(tile(2) + ' button.keep');
    await page.waitForFunction((s) => document.querySelector(s).dataset.keep === '1', tile(2));
    release();
    await until(() => answered.length >= 2, 'the replies to both decisions');
    assert.deepEqual(answered, [200, 200]);
    await page.unroute('**/curate/decide');

    // The stream's decision events follow the replies, in the server's order.
    await page.waitForFunction((s) => document.querySelector(s).dataset.keep === '1', tile(2));
    const job = await page.evaluate(() => fetch('/curate/active').then((r) => r.json()).then((j) => j.id));
    assert.equal((await jobSnapshot(env.origin, job, 4)).items.get(id).keep, true);
    const fresh = await openPage(env, '/');
    await fresh.waitForFunction((s) => document.querySelector(s)?.dataset.keep === '1', tile(2));
    assert.equal(await fresh.locator('.toast.err').count(), 0);
    assert.deepEqual(page.errors, []);
    assert.deepEqual(fresh.errors, []);
    await fresh.close();
    await page.close();
  });

  test('U in the detail view takes back the decision made there', async () => {
    const page = await openPage(env, '/');
    await runSearch(page, 'statue');
    await runDone(page, env);
    await page.locator(tile(3)).waitFor();
    // B (1) is kept again after the tests before: its decisions carry over into this run.
    await page.waitForFunction((s) => document.querySelector(s).dataset.keep === '1', tile(1));
    await page.locator(tile(1)).click({ position: { x: 10, y: 10 } });
    await page.waitForFunction(() => !document.getElementById('modal').hidden);
    await page.keyboard.press('x');
    await page.waitForFunction((s) => document.querySelector(s).dataset.keep === '0', tile(1));
    await page.keyboard.press('u');
    await page.locator('.toast', { hasText: 'Undone' }).waitFor();
    await page.waitForFunction((s) => document.querySelector(s).dataset.keep === '1', tile(1));
    assert.equal(await page.locator('#modal').isHidden(), false);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
