// Accessibility as axe-core judges it, on every page in the states a user
// sees (a finished run, the open detail view, viewer and lightbox, focus
// mode), and a keyboard focus ring that survives forced colours.
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { runSetup, start, startArchive, until } from './harness.mjs';

const axePath = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules', 'axe-core', 'axe.min.js');

// Two-digit counts: axe leaves the contrast of a one-character text undecided.
const N = 12;

describe('accessibility', () => {
  let archive;
  let env;
  let context;
  before(async () => {
    archive = await startArchive({ count: N, post: (i) => ({ title: 'stone statue ' + i, tags: ['stone', 'statue'] }) });
    env = await start(runSetup(archive, { scores: { '*': { scores: { vuzaviz_probe: 0.9, domain: '3d_render' } } } }));
    const res = await fetch(env.origin + '/curate/start', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'dork=statue&classify=true&vuzaviz_threshold=0',
    });
    assert.equal(res.status, 200, await res.text());
    await until(async () => (await (await fetch(env.origin + '/curate/active')).json()).finished, 'the run to finish', 120000);
    // axe is put into the page as a script of its own, which the pages'
    // policy refuses: this context lets it in.
    context = await env.browser.newContext({ bypassCSP: true });
  });
  after(async () => { await context?.close(); await env?.close(); await archive?.close(); });

  // Rules Lighthouse's accessibility audits turn on beyond axe's default
  // run: without them a page passes here and still scores below 100 there.
  const lighthouseRules = ['accesskeys', 'aria-allowed-role', 'aria-conditional-attr', 'aria-deprecated-role',
    'aria-dialog-name', 'aria-prohibited-attr', 'aria-treeitem-name', 'aria-text', 'empty-heading', 'heading-order',
    'html-xml-lang-mismatch', 'identical-links-same-purpose', 'image-redundant-alt', 'input-button-name',
    'label-content-name-mismatch', 'landmark-one-main', 'link-in-text-block', 'meta-viewport', 'select-name',
    'skip-link', 'tabindex', 'table-duplicate-name', 'table-fake-caption', 'target-size', 'td-has-header'];
  async function violations(page) {
    await page.addScriptTag({ path: axePath });
    const found = await page.evaluate(async (on) => (await window.axe.run(document, {
      resultTypes: ['violations'],
      rules: Object.fromEntries(on.map((id) => [id, { enabled: true }])),
    })).violations.map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).slice(0, 5).join(', ')), lighthouseRules);
    return found;
  }

  // [page, what the state is, how to reach it]
  const states = [
    ['/', 'a finished run', (p) => p.waitForFunction((n) => document.querySelectorAll('#grid .tile').length === n &&
      document.getElementById('s-state').textContent === 'done', N)],
    ['/', 'the detail view open', async (p) => {
      await p.waitForFunction((n) => document.querySelectorAll('#grid .tile').length === n, N);
      await p.locator('#grid .tile img, #grid .tile').first().click({ position: { x: 10, y: 10 } });
      await p.waitForFunction(() => !document.getElementById('modal').hidden);
    }],
    ['/filter', 'a finished run', (p) => p.waitForFunction((n) => document.querySelectorAll('#grid .tile').length === n &&
      document.getElementById('s-state').textContent === 'done', N)],
    ['/library', 'its listing', (p) => p.waitForFunction((n) => document.querySelectorAll('#grid .tile').length === n &&
      document.getElementById('result-count').textContent !== 'loading…', N)],
    ['/library', 'the viewer open', async (p) => {
      await p.waitForFunction((n) => document.querySelectorAll('#grid .tile').length === n &&
        document.getElementById('result-count').textContent !== 'loading…', N);
      await p.locator('#grid .tile').first().click();
      await p.waitForFunction(() => !document.getElementById('viewer').hidden && document.querySelectorAll('#v-tags > *').length > 0);
    }],
    ['/triage', 'a dataset', (p) => p.waitForFunction(() => document.querySelectorAll('#grid .card').length > 0)],
    ['/triage', 'the lightbox open', async (p) => {
      await p.waitForFunction(() => document.querySelectorAll('#grid .card').length > 0);
      await p.locator('#grid .card').first().click();
      await p.waitForFunction(() => document.getElementById('lb').classList.contains('open'));
    }],
    ['/triage', 'focus mode', async (p) => {
      await p.waitForFunction(() => document.querySelectorAll('#grid .card').length > 0);
      await p.evaluate(() => document.activeElement?.blur());
      await p.keyboard.press('f');
      await p.waitForFunction(() => document.getElementById('focus-title').textContent !== '');
    }],
    ['/train', 'its status', (p) => p.waitForFunction(() => document.querySelectorAll('#inv .cell').length > 0)],
    ['/settings', 'the editor loaded', (p) => p.waitForFunction(() => document.getElementById('worker-pill').textContent !== 'checking…' &&
      !document.getElementById('cfg').disabled)],
  ];
  for (const [target, what, reach] of states) {
    test(`${target} with ${what} has no axe violation`, async () => {
      const page = await context.newPage();
      await page.goto(env.origin + target);
      await reach(page);
      assert.deepEqual(await violations(page), []);
      await page.close();
    });
  }

  test('keyboard focus shows as an outline under forced colours', async () => {
    const page = await context.newPage();
    await page.emulateMedia({ forcedColors: 'active' });
    const ring = (sel) => page.evaluate((s) => {
      const st = getComputedStyle(document.querySelector(s));
      return { style: st.outlineStyle, width: parseFloat(st.outlineWidth) };
    }, sel);
    await page.goto(env.origin + '/library');
    await page.waitForFunction((n) => document.querySelectorAll('#grid .tile').length === n, N);
    // [what, how it gets the focus, the focused element]
    const cases = [
      ['a text box', () => page.focus('#q'), '#q'],
      ['a select', () => page.goto(env.origin + '/filter').then(() => page.focus('#sort-by')), '#sort-by'],
      ['a library tile', async () => {
        await page.goto(env.origin + '/library');
        await page.waitForFunction((n) => document.querySelectorAll('#grid .tile').length === n, N);
        // A key press first, so the browser treats the focus as the keyboard's.
        await page.keyboard.press('Shift');
        await page.focus('#grid .tile');
        await page.waitForFunction(() => document.activeElement?.matches('#grid .tile:focus-visible'));
      }, '#grid .tile:focus'],
    ];
    for (const [what, focus, sel] of cases) {
      await focus();
      const r = await ring(sel);
      assert.notEqual(r.style, 'none', what);
      assert.ok(r.width >= 2, what + ': ' + JSON.stringify(r));
    }
    await page.close();
  });
});
