// The library page over a catalog filled by a real run against the fake
// archive and worker: its tag editor offers and shows what the server holds.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, runSetup, start, startArchive } from './harness.mjs';

// Fills the catalog: a scored run over three posts, waited for to the end.
async function fillCatalog(env) {
  const res = await fetch(env.origin + '/curate/start', {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: 'dork=statue&classify=true&vuzaviz_threshold=0',
  });
  assert.equal(res.status, 200, await res.text());
  for (;;) {
    const active = await (await fetch(env.origin + '/curate/active')).json();
    if (active.finished) return active;
    await new Promise((r) => setTimeout(r, 200));
  }
}

const itemsOf = async (env) => (await (await fetch(env.origin + '/library/items')).json()).items;
const tagRow = (page) => page.$$eval('#v-tags > *', (els) => els.map((e) => [e.tagName === 'BUTTON' ? 'remove' : 'fixed', e.textContent]));

describe('library tag editor', () => {
  let archive;
  let env;
  before(async () => {
    archive = await startArchive({ count: 3, post: () => ({ title: 'stone statue' }) });
    env = await start(runSetup(archive, { scores: { '*': { scores: { vuzaviz_probe: 0.9, domain: '3d_render' } } } }));
    await fillCatalog(env);
  });
  after(async () => { await env?.close(); await archive?.close(); });

  test('only user tags can be removed, and the page shows what the server kept', async () => {
    const stored = await itemsOf(env);
    assert.equal(stored.length, 3);
    const [first, second] = stored;
    assert.ok(first.tags.includes('stone') && first.tags.includes('patreon'), JSON.stringify(first.tags));
    const sourceTags = first.tags.slice();

    const page = await openPage(env, '/library');
    await page.waitForFunction(() => document.querySelectorAll('#grid .tile').length === 3);
    await page.locator('#grid .tile').first().click();
    await page.waitForFunction(() => document.querySelectorAll('#v-tags > *').length > 0);
    assert.deepEqual(await tagRow(page), sourceTags.map((t) => ['fixed', t]));

    // An own tag gets its remove button and goes when asked.
    await page.fill('#v-tag', ' Favourite ');
    await page.press('#v-tag', 'Enter');
    await page.locator('.toast.ok', { hasText: 'Tag added' }).waitFor();
    assert.deepEqual(await tagRow(page), [...sourceTags.map((t) => ['fixed', t]), ['remove', 'favourite ✕']]);
    await page.click('#v-tags button');
    await page.locator('.toast.ok', { hasText: 'Tag removed' }).waitFor();
    assert.deepEqual(await tagRow(page), sourceTags.map((t) => ['fixed', t]));
    assert.deepEqual((await itemsOf(env)).find((i) => i.item_id === first.item_id).tags, sourceTags);

    // "stone" as a user tag of another image looks removable here too; the
    // server keeps this image's source tag, and so does the page.
    const tagged = await fetch(env.origin + '/library/tag', { method: 'POST', body: new URLSearchParams({ item_id: String(second.item_id), tag: 'stone' }) });
    assert.equal(tagged.status, 200);
    await page.click('#v-close');
    await page.click('#reload');
    // A listing that lands after the click closes the viewer it opened.
    await page.waitForFunction(() => document.getElementById('result-count').textContent !== 'loading…');
    await page.locator('#grid .tile').first().click();
    const stone = page.locator('#v-tags button', { hasText: 'stone ✕' });
    await stone.waitFor();
    await page.evaluate(() => document.getElementById('toasts').replaceChildren());
    await stone.click();
    await page.locator('.toast.err', { hasText: '“stone” comes from the source site, so it stays' }).waitFor();
    assert.deepEqual(await tagRow(page), sourceTags.map((t) => ['fixed', t]));
    assert.equal(await page.locator('.toast.ok', { hasText: 'Tag removed' }).count(), 0);

    assert.deepEqual(page.errors, []);
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  });
});
