// The triage page against a running server with a small exported dataset,
// a real labels file and cache folder of its own.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import os from 'node:os';
import zlib from 'node:zlib';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openPage, start, until } from './harness.mjs';

const work = mkdtempSync(path.join(os.tmpdir(), 'gf-triage-'));
const labelsFile = path.join(work, 'labels.jsonl');
// One pixel, so that every card shows a real image.
const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

// A plain RGB PNG of the given size, the size the cache's thumbnails come in.
function pngOfSize(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc((w * 3 + 1) * h, 0x80);
  for (let y = 0; y < h; y++) raw[y * (w * 3 + 1)] = 0;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}
const rows = [
  { file: 'a.png', id: 'kemono:patreon:1:1', meta: { title: 'A', referer: 'javascript:alert(document.cookie)' }, scores: { vuzaviz_score: 0.9 } },
  { file: 'b.png', id: 'kemono:patreon:1:2', meta: { title: 'B', referer: 'https://example.com/post/2' }, scores: { vuzaviz_score: 0.8 } },
  { file: 'c.png', id: 'kemono:patreon:1:3', meta: { title: 'C', referer: 'data:text/html,<b>x</b>' }, scores: { vuzaviz_score: 0.7 } },
];

const BIG = 300;
const bigRows = Array.from({ length: BIG }, (_, i) => ({ file: `big-${String(i).padStart(3, '0')}.png`, id: `kemono:patreon:2:${i}`,
  meta: { title: 'big ' + i }, scores: { vuzaviz_score: 1 - i / 1000 } }));

let env;
before(async () => {
  const cache = path.join(work, 'cache');
  const dataset = path.join(work, 'datasets', 'ds');
  mkdirSync(cache, { recursive: true });
  mkdirSync(dataset, { recursive: true });
  for (const r of rows) writeFileSync(path.join(cache, r.file), png);
  writeFileSync(path.join(cache, 'a.png'), pngOfSize(200, 150));
  writeFileSync(path.join(dataset, 'metadata.jsonl'), rows.map((r) => JSON.stringify(r)).join('\n') + '\n');
  // More items than one chunk of cards; their images are not in the cache.
  const big = path.join(work, 'datasets', 'big');
  mkdirSync(big, { recursive: true });
  writeFileSync(path.join(big, 'metadata.jsonl'), bigRows.map((r) => JSON.stringify(r)).join('\n') + '\n');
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

const waitFor = (predicate, what) => until(predicate, what, 10000);

describe('triage page', () => {
  test('undo pressed while a write is in flight takes back that write', async () => {
    const page = await openDataset();
    await page.keyboard.press('1'); // a.png → petrified
    await waitFor(() => labelsOnDisk()['a.png'] === 'petrified', 'the first write');

    // The next write is held back, so the undo is pressed while it is in flight.
    let release;
    const held = new Promise((r) => { release = r; });
    let routed;
    const inFlight = new Promise((r) => { routed = r; });
    await page.route('**/label/bulk', async (route) => { routed(); await held; await route.continue(); });
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('2'); // b.png → partial, held
    await inFlight;
    await page.keyboard.press('u');
    // The page took the undo: its button is busy until the undo has answered.
    await page.waitForFunction(() => document.getElementById('undo').disabled);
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

  test('one by one, a 200×150 thumbnail is scaled up to fill the stage, keeping its aspect', async () => {
    const page = await openDataset();
    await page.keyboard.press('f');
    await page.locator('#focus-title', { hasText: 'A' }).waitFor();
    await page.waitForFunction(() => {
      const img = document.getElementById('focus-img');
      return img.complete && img.naturalWidth === 200;
    });
    const m = await page.evaluate(() => {
      const img = document.getElementById('focus-img');
      const stage = img.parentElement;
      const cs = getComputedStyle(stage);
      const r = img.getBoundingClientRect();
      const scale = Math.min(r.width / img.naturalWidth, r.height / img.naturalHeight);
      return {
        fit: getComputedStyle(img).objectFit,
        stageW: stage.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight),
        stageH: stage.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom),
        drawnW: img.naturalWidth * scale,
        drawnH: img.naturalHeight * scale,
      };
    });
    assert.equal(m.fit, 'contain');
    assert.ok(m.stageW > 400 && m.stageH > 250, JSON.stringify(m));
    // The drawn picture reaches the stage's edge along one side and is larger than native.
    const fills = Math.abs(m.drawnW - m.stageW) < 2 || Math.abs(m.drawnH - m.stageH) < 2;
    assert.ok(fills && m.drawnW > 200 && m.drawnH > 150, JSON.stringify(m));
    assert.ok(Math.abs(m.drawnW / m.drawnH - 200 / 150) < 0.01, JSON.stringify(m));
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a dataset larger than a chunk comes in by chunks, in order, and a switch mid-way keeps none of it', async () => {
    const cards = (page) => page.evaluate(() => [...document.querySelectorAll('#grid .card')].map((c) => c.dataset.file));
    const inOrder = (n) => bigRows.slice(0, n).map((r) => r.file);
    const page = await openPage(env, '/triage?dataset=big');
    await page.waitForFunction(() => document.querySelector('#grid .more')?.textContent === '120 of 300 shown — scroll for more');
    assert.deepEqual(await cards(page), inOrder(120));
    // The next chunk once the note comes near the screen, then the last.
    await page.locator('#grid .more').scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.querySelector('#grid .more')?.textContent === '240 of 300 shown — scroll for more');
    await page.locator('#grid .more').scrollIntoViewIfNeeded();
    await page.waitForFunction((n) => document.querySelectorAll('#grid .card').length === n && !document.querySelector('#grid .more'), BIG);
    assert.deepEqual(await cards(page), inOrder(BIG));

    // The cursor moved past the drawn cards brings its card in at once.
    await page.goto(env.origin + '/triage?dataset=big');
    await page.waitForFunction(() => document.querySelector('#grid .more'));
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    for (let i = 0; i < 130; i++) await page.keyboard.press('ArrowRight');
    await page.waitForFunction((f) => document.querySelector(`#grid .card.cursor[data-file="${f}"]`), bigRows[130].file);
    assert.deepEqual((await cards(page)).slice(0, 131), inOrder(131));

    // Another dataset picked while the first cards are still coming in: only its own cards stay.
    await page.goto(env.origin + '/triage?dataset=ds');
    await page.waitForFunction(() => document.querySelectorAll('#grid .card').length > 0);
    await page.click('.tab[data-key="all"]');
    await page.evaluate(() => new Promise((resolve) => {
      const grid = document.getElementById('grid');
      const picker = document.getElementById('ds');
      const seen = new MutationObserver(() => {
        if (!grid.querySelector('.card[data-file^="big-"]')) return;
        seen.disconnect();
        picker.value = 'ds';
        picker.dispatchEvent(new Event('change'));
        resolve();
      });
      seen.observe(grid, { childList: true });
      picker.value = 'big';
      picker.dispatchEvent(new Event('change'));
    }));
    await page.waitForFunction(() => document.querySelectorAll('#grid .card').length === 3 && document.getElementById('msg').textContent === '');
    // A few tasks later, when a slice left over would have come in.
    await page.evaluate(() => new Promise((r) => setTimeout(() => setTimeout(() => setTimeout(r, 0), 0), 0)));
    assert.deepEqual(await cards(page), ['a.png', 'b.png', 'c.png']);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('the cache listing does not call its images unscored, since the library may hold their scores', async () => {
    const page = await openPage(env, '/triage?dataset=' + encodeURIComponent('::cache'));
    await page.waitForFunction(() => document.querySelectorAll('#grid .card').length > 0);
    await page.click('.tab[data-key="all"]');
    await page.waitForFunction(() => document.querySelectorAll('#grid .card').length === 3);
    const note = await page.locator('#score-note-text').textContent();
    assert.match(note, /^These are all 3 downloaded images, listed from the cache folder, which keeps no scores/);
    assert.doesNotMatch(note, /unscored/);
    assert.deepEqual(await page.locator('#grid .card .score').allTextContents(), Array(3).fill('no score listed'));
    // An exported dataset's own unscored items keep the word.
    await page.goto(env.origin + '/triage?dataset=ds');
    await page.waitForFunction(() => document.querySelectorAll('#grid .card').length > 0);
    assert.equal((await page.locator('#grid .card .score').allTextContents()).includes('no score listed'), false);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
