// The triage page against a running server with a small exported dataset,
// a real labels file and cache folder of its own.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openPage, start } from './harness.mjs';

const work = mkdtempSync(path.join(os.tmpdir(), 'gf-triage-'));
const labelsFile = path.join(work, 'labels.jsonl');
// One pixel, so that every card shows a real image.
const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const rows = [
  { file: 'a.png', id: 'kemono:patreon:1:1', meta: { title: 'A', referer: 'javascript:alert(document.cookie)' }, scores: { vuzaviz_score: 0.9 } },
  { file: 'b.png', id: 'kemono:patreon:1:2', meta: { title: 'B', referer: 'https://example.com/post/2' }, scores: { vuzaviz_score: 0.8 } },
  { file: 'c.png', id: 'kemono:patreon:1:3', meta: { title: 'C', referer: 'data:text/html,<b>x</b>' }, scores: { vuzaviz_score: 0.7 } },
];

let env;
before(async () => {
  const cache = path.join(work, 'cache');
  const dataset = path.join(work, 'datasets', 'ds');
  mkdirSync(cache, { recursive: true });
  mkdirSync(dataset, { recursive: true });
  for (const r of rows) writeFileSync(path.join(cache, r.file), png);
  writeFileSync(path.join(dataset, 'metadata.jsonl'), rows.map((r) => JSON.stringify(r)).join('\n') + '\n');
  process.env.CACHE_DIR = cache;
  process.env.DATASETS_DIR = path.join(work, 'datasets');
  process.env.LABELS_FILE = labelsFile;
  env = await start();
});
after(async () => {
  await env?.close();
  rmSync(work, { recursive: true, force: true });
});

// The current label of each file, from the labels file itself.
function labelsOnDisk() {
  const out = {};
  if (!existsSync(labelsFile)) return out;
  for (const line of readFileSync(labelsFile, 'utf8').split('\n')) {
    if (!line.trim()) continue;
    const e = JSON.parse(line);
    out[e.file] = e.label;
  }
  return out;
}

async function openDataset() {
  const page = await openPage(env, '/triage?dataset=ds');
  await page.waitForFunction(() => document.querySelectorAll('#grid .card').length > 0);
  await page.click('.tab[data-key="all"]');
  await page.waitForFunction(() => document.querySelectorAll('#grid .card').length === 3);
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  return page;
}

async function waitFor(predicate, what) {
  const deadline = Date.now() + 10000;
  while (Date.now() < deadline) {
    if (predicate()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail('timed out waiting for ' + what);
}

describe('triage page', () => {
  test('undo pressed while a write is in flight takes back that write', async () => {
    const page = await openDataset();
    await page.keyboard.press('1'); // a.png → petrified
    await waitFor(() => labelsOnDisk()['a.png'] === 'petrified', 'the first write');

    // The next write is held back, so the undo is pressed while it is in flight.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/label/bulk', async (route) => { await held; await route.continue(); });
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('2'); // b.png → partial, held
    await page.keyboard.press('u');
    await new Promise((r) => setTimeout(r, 300));
    release();

    await page.locator('#msg', { hasText: 'Undid 1 label.' }).waitFor();
    await waitFor(() => {
      const l = labelsOnDisk();
      return l['a.png'] === 'petrified' && l['b.png'] === null;
    }, 'b.png cleared and a.png still petrified');
    // The page takes the labels back from the server after the undo.
    await page.waitForFunction(() => !document.querySelector('.card[data-file="b.png"] .chip') &&
      document.querySelector('.card[data-file="a.png"] .chip') !== null);
    await page.waitForFunction(() => document.getElementById('undo').textContent === 'Undo');
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a failed write leaves no undo entry behind', async () => {
    const page = await openDataset();
    await page.route('**/label/bulk', (route) => route.fulfill({
      status: 500, contentType: 'application/json', body: '{"code":"WRITE_FAILED","error":"write failed: disk full"}',
    }));
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('3'); // c.png, refused
    await page.locator('#msg', { hasText: "Couldn't save — change undone: write failed: disk full" }).waitFor();
    assert.equal(await page.locator('#undo').isDisabled(), true);
    assert.equal(labelsOnDisk()['c.png'], undefined);
    await page.close();
  });

  test('only http and https referers become source links', async () => {
    const page = await openDataset();
    const links = async () => page.evaluate(() => ['lb-src', 'focus-src'].map((id) => {
      const a = document.getElementById(id);
      return { hidden: a.hidden, href: a.getAttribute('href'), rel: a.rel };
    }));
    const cases = [
      { file: 'a.png', href: null },
      { file: 'b.png', href: 'https://example.com/post/2' },
      { file: 'c.png', href: null },
    ];
    await page.keyboard.press('Enter'); // the enlarged view on a.png
    await page.locator('#lb-title', { hasText: 'A' }).waitFor();
    for (const [i, c] of cases.entries()) {
      if (i) await page.keyboard.press('ArrowRight');
      await page.locator('#lb-title', { hasText: c.file[0].toUpperCase() }).waitFor();
      const [lb] = await links();
      assert.equal(lb.href, c.href, c.file);
      assert.equal(lb.hidden, c.href === null, c.file);
      assert.equal(lb.rel, 'noopener noreferrer', c.file);
    }
    await page.keyboard.press('Escape');
    // The one-by-one view follows the same rule.
    await page.keyboard.press('f');
    for (const [i, c] of [...cases].reverse().entries()) {
      if (i) await page.keyboard.press('ArrowLeft');
      await page.locator('#focus-title', { hasText: c.file[0].toUpperCase() }).waitFor();
      const [, focus] = await links();
      assert.equal(focus.href, c.href, c.file);
      assert.equal(focus.hidden, c.href === null, c.file);
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
