// The library page over a catalog filled by a real run against the fake
// archive and worker: its tag editor offers and shows what the server holds.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, runSetup, start, startArchive, until } from './harness.mjs';

// Fills the catalog: a scored run over three posts, waited for to the end.
async function fillCatalog(env) {
  const res = await fetch(env.origin + '/curate/start', {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: 'dork=statue&classify=true&vuzaviz_threshold=0',
  });
  assert.equal(res.status, 200, await res.text());
  let active;
  await until(async () => (active = await (await fetch(env.origin + '/curate/active')).json()).finished, 'the run to finish', 120000);
  return active;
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

  test('a total the server marks as counted before the latest change reads "of about"', async () => {
    const page = await openPage(env, '/library');
    const count = () => page.evaluate(() => document.getElementById('result-count').textContent);
    await page.waitForFunction(() => document.querySelectorAll('#grid .tile').length === 3 &&
      document.getElementById('result-count').textContent !== 'loading…');
    assert.match(await count(), / of 3$/);
    // The server's own reply, as it sends it while a total is counted again.
    await page.route('**/library/items*', async (route) => {
      const res = await route.fetch();
      const body = await res.json();
      body.total_stale = true;
      await route.fulfill({ response: res, body: JSON.stringify(body) });
    });
    await page.click('#reload');
    await page.waitForFunction(() => / of about 3$/.test(document.getElementById('result-count').textContent));
    await page.unroute('**/library/items*');
    await page.click('#reload');
    await page.waitForFunction(() => / of 3$/.test(document.getElementById('result-count').textContent));
    assert.deepEqual(page.errors, []);
    assert.deepEqual(page.consoleErrors, []);
    await page.close();
  });

  test('a tag added again while its removal is held in transit stays', async () => {
    const page = await openPage(env, '/library');
    await page.waitForFunction(() => document.querySelectorAll('#grid .tile').length === 3 &&
      document.getElementById('result-count').textContent !== 'loading…');
    await page.locator('#grid .tile').nth(2).click();
    await page.waitForFunction(() => document.querySelectorAll('#v-tags > *').length > 0);
    const itemId = await page.evaluate(() => fetch('/library/items').then((r) => r.json()).then((j) => j.items[2].item_id));
    await page.fill('#v-tag', 'again');
    await page.press('#v-tag', 'Enter');
    const own = page.locator('#v-tags button', { hasText: 'again ✕' });
    await own.waitFor();

    const sent = [];
    page.on('response', (r) => { if (r.url().endsWith('/library/tag')) sent.push(r.request().postData()); });
    let release;
    const held = new Promise((r) => { release = r; });
    let first = true;
    await page.route('**/library/tag', async (r) => {
      if (!first) return r.continue();
      first = false;
      await held;
      return r.continue();
    });
    await own.click();
    await page.fill('#v-tag', 'again');
    await page.press('#v-tag', 'Enter');
    await page.waitForFunction(() => document.getElementById('v-tag').value === '');
    release();
    await until(() => sent.length >= 2, 'both tag replies');
    await page.unroute('**/library/tag');
    assert.ok(sent[0].includes('remove=true') && !sent[1].includes('remove'), sent.join(' | '));
    await until(async () => (await itemsOf(env)).find((i) => i.item_id === itemId).tags.includes('again'), 'the tag back on the server');
    await own.waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a very long tag ends in an ellipsis with its whole text on hover, and a right-to-left tag keeps its count apart', async () => {
    const [, , third] = await itemsOf(env);
    const long = 'x'.repeat(280);
    for (const tag of [long, 'تمثال']) {
      const res = await fetch(env.origin + '/library/tag', { method: 'POST', body: new URLSearchParams({ item_id: String(third.item_id), tag }) });
      assert.equal(res.status, 200, await res.text());
    }
    const page = await openPage(env, '/library');
    await page.waitForFunction(() => document.querySelectorAll('#grid .tile').length === 3 &&
      document.getElementById('result-count').textContent !== 'loading…');
    const rtl = page.locator('#facet-user button', { hasText: 'تمثال' });
    await rtl.waitFor();
    assert.equal(await rtl.locator('bdi').textContent(), 'تمثال');

    await page.locator('#grid .tile').nth(2).click();
    const chip = page.locator('#v-tags > *', { hasText: 'xxxx' });
    await chip.waitFor();
    const box = await chip.evaluate((c) => ({ full: c.scrollWidth, shown: c.clientWidth, panel: c.parentElement.clientWidth, title: c.title }));
    assert.ok(box.shown <= box.panel, JSON.stringify(box));
    assert.ok(box.full > box.shown, JSON.stringify(box));
    assert.match(box.title, new RegExp(long));
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
