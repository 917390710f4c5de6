// The curate page against a running server with no runs yet.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, start } from './harness.mjs';

let env;
before(async () => { env = await start(); });
after(async () => { await env?.close(); });

describe('curate page', () => {
  for (const [path, mode] of [['/', 'general'], ['/filter', 'vuzaviz']]) {
    test(`${path} starts without script errors`, async () => {
      const page = await openPage(env, path);
      await page.waitForFunction(() => document.getElementById('curator').dataset.ready === '1');
      await page.waitForFunction(() => document.getElementById('source-summary').textContent !== 'loading…');
      assert.deepEqual(page.errors, []);
      assert.equal(await page.locator('[role=alert]').count(), 0);
      // Only the Kemono source is configured: one box, no split toggle.
      assert.equal(await page.locator('#dork-inputs .dork-input').count(), 1);
      assert.equal(await page.locator('#split-toggle').isHidden(), true);
      assert.match(await page.locator('#source-summary').textContent(), /^kemono · add more sources$/);
      assert.equal(await page.locator('#vuzaviz_threshold').isVisible(), mode !== 'general');
      assert.equal(await page.locator('#s-state').textContent(), 'idle');
      await page.close();
    });
  }

  test('typing a query previews its plan', async () => {
    const page = await openPage(env, '/');
    await page.waitForFunction(() => document.getElementById('source-summary').textContent !== 'loading…');
    await page.fill('.dork-input', 'statue | stone');
    await page.waitForFunction(() => document.getElementById('pushable').textContent.startsWith('plan: 2'));
    assert.match(await page.locator('#pushable').textContent(), /^plan: 2 searches → .+ {2}\| {2}.+$/);
    await page.fill('.dork-input', '(statue');
    await page.waitForFunction(() => document.getElementById('pushable').textContent.startsWith('query error: '));
    await page.fill('.dork-input', '');
    await page.waitForFunction(() => document.getElementById('pushable').textContent === 'plan: —');
    await page.close();
  });

  test('Run search without a query says so', async () => {
    const page = await openPage(env, '/filter');
    await page.waitForFunction(() => document.getElementById('source-summary').textContent !== 'loading…');
    await page.click('#start');
    await page.locator('.toast.err', { hasText: 'Type a search query first' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.classList.contains('dork-input')), true);
    await page.close();
  });

  test('settings survive a reload under the mode key', async () => {
    const page = await openPage(env, '/filter');
    await page.waitForFunction(() => document.getElementById('source-summary').textContent !== 'loading…');
    await page.fill('#max_pages', '7');
    await page.locator('#max_pages').dispatchEvent('change');
    await page.fill('.dork-input', 'marble');
    await page.waitForFunction(() => (localStorage.getItem('vuzaviz.curator.vuzaviz.v2') || '').includes('marble'));
    await page.reload();
    await page.waitForFunction(() => document.getElementById('source-summary').textContent !== 'loading…');
    assert.equal(await page.inputValue('#max_pages'), '7');
    assert.equal(await page.inputValue('.dork-input'), 'marble');
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('vuzaviz.curator.vuzaviz.v2')));
    assert.equal(stored.max_pages, '7');
    assert.deepEqual(stored.dorks, { _single: 'marble' });
    assert.equal(await page.evaluate(() => localStorage.getItem('vuzaviz.curator.general.v2')), null);
    await page.close();
  });
});
