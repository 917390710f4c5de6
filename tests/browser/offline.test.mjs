// Every page says when the app stops answering and stops saying it once the
// app is back: the program is killed under each page and started again.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, runSearch, runSetup, start, startArchive } from './harness.mjs';

const banner = () => document.getElementById('app-unreachable') !== null;
const noBanner = () => document.getElementById('app-unreachable') === null;

describe('the app going away under a page', () => {
  let archive;
  let env;
  before(async () => {
    archive = await startArchive({ count: 3 });
    env = await start(runSetup(archive));
  });
  after(async () => { await env?.close(); await archive?.close(); });

  // What each page shows once it has come up.
  const pages = [
    ['/', () => document.getElementById('curator').dataset.ready === '1'],
    ['/filter', () => document.getElementById('curator').dataset.ready === '1'],
    ['/library', () => document.getElementById('result-count').textContent !== 'loading…'],
    ['/triage', () => document.getElementById('ds').textContent !== 'Loading…'],
    ['/train', () => document.querySelectorAll('#inv .cell').length > 0],
    ['/settings', () => document.getElementById('worker-pill').textContent !== 'checking…'],
  ];
  for (const [target, ready] of pages) {
    test(`${target} shows the banner while the app is away and clears it when it is back`, async () => {
      const page = await openPage(env, target);
      await page.waitForFunction(ready);
      assert.equal(await page.evaluate(banner), false);
      await env.kill();
      try {
        await page.waitForFunction(banner, null, { timeout: 15000 });
        const bar = page.locator('#app-unreachable');
        assert.equal(await bar.getAttribute('role'), 'alert');
        assert.match(await bar.textContent(), /^Gleanfold is not answering/);
        if (target === '/settings') {
          await page.waitForFunction(() => document.getElementById('worker-pill').textContent.startsWith('unknown'));
        }
      } finally {
        await env.relaunch();
      }
      await page.waitForFunction(noBanner, null, { timeout: 15000 });
      if (target === '/settings') {
        // Asked again: the pill says what the restarted app says now.
        const w = await (await fetch(env.origin + '/curate/worker')).json();
        const want = w.ready ? (w.available ? 'running' : 'ready (starts on first search)') : 'not available';
        await page.waitForFunction((t) => document.getElementById('worker-pill').textContent === t, want);
      }
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }

  test('after a restart the run page says its run belonged to the previous start', async () => {
    const page = await openPage(env, '/');
    await runSearch(page, 'statue');
    await page.waitForFunction(() => document.getElementById('s-state').textContent === 'done' &&
      document.getElementById('start').textContent === 'Run search' && document.querySelectorAll('#grid .tile').length === 3,
    null, { timeout: 60000 });
    await env.kill();
    try {
      await page.waitForFunction(banner, null, { timeout: 15000 });
    } finally {
      await env.relaunch();
    }
    await page.waitForFunction(noBanner, null, { timeout: 15000 });
    await page.locator('#active-run .run-gone', { hasText: 'belonged to the app’s previous start' }).waitFor();
    for (const id of ['bulk-keep', 'bulk-reject', 'undo', 'export']) {
      assert.equal(await page.locator('#' + id).isDisabled(), true, id);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
