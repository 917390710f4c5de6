// The shared page chrome: the current-page marker and the script-error banner.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openPage, start } from './harness.mjs';

let env;
before(async () => { env = await start(); });
after(async () => { await env?.close(); });

describe('navigation marker', () => {
  // Any path gets the curate page's HTML, so the marker runs with that path.
  const cases = [
    ['/', 'Gleanfold'],
    ['/filter', 'AI Filter'],
    ['/filter/', 'AI Filter'],
    ['/library', 'Library'],
    ['/library/items/x', 'Library'],
    ['/librarything', null],
    ['/train//', 'Train'],
    ['/trainer', null],
    ['/triage', 'Label'],
    ['/settings', 'Settings'],
    ['/other', null],
  ];
  for (const [path, expected] of cases) {
    test(`${path} marks ${expected ?? 'nothing'}`, async () => {
      const html = await (await fetch(env.origin + '/')).text();
      const page = await env.browser.newPage();
      await page.route('**/*', (route) => {
        const url = new URL(route.request().url());
        if (url.pathname.startsWith('/assets/') || url.pathname.startsWith('/curate/') || url.pathname.startsWith('/presets')) return route.continue();
        return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html });
      });
      await page.goto(env.origin + path);
      const active = await page.$$eval('#main-nav a.active', (links) => links.map((a) => [a.textContent, a.getAttribute('aria-current')]));
      if (expected === null) assert.deepEqual(active, []);
      else assert.deepEqual(active, [[expected, 'page']]);
      await page.close();
    });
  }
});

describe('script error banner', () => {
  test('the first uncaught error shows one alert with its message', async () => {
    const page = await openPage(env, '/');
    assert.equal(await page.locator('[role=alert]').count(), 0);
    // Timers run in order: once the third has run, both errors were reported.
    await page.evaluate(() => {
      setTimeout(() => { throw new Error('first boom'); }, 0);
      setTimeout(() => { throw new Error('second boom'); }, 10);
      setTimeout(() => { window.__bothThrown = true; }, 20);
    });
    await page.waitForFunction(() => window.__bothThrown === true);
    const alerts = page.locator('[role=alert]');
    assert.equal(await alerts.count(), 1);
    const text = await alerts.textContent();
    assert.equal(text, '⚠ A script error broke part of this page — some controls may not work. ' +
      'Open the browser console (F12) for details: Uncaught Error: first boom');
    const first = await page.evaluate(() => document.body.firstElementChild.getAttribute('role'));
    assert.equal(first, 'alert');
    const style = await alerts.evaluate((el) => [getComputedStyle(el).position, getComputedStyle(el).backgroundColor]);
    assert.deepEqual(style, ['fixed', 'rgb(176, 0, 32)']);
    await page.close();
  });

  test('a page whose own script fails to parse shows the banner', async () => {
    const page = await env.browser.newPage();
    // The page's script is its entry module: break that file's syntax.
    await page.route('**/assets/curate.js*', async (route) => {
      const res = await route.fetch();
      await route.fulfill({ response: res, body: 'const = ;\n' + await res.text() });
    });
    await page.goto(env.origin + '/');
    const alerts = page.locator('[role=alert]');
    await alerts.first().waitFor();
    assert.equal(await alerts.count(), 1);
    assert.match(await alerts.textContent(), /Open the browser console \(F12\) for details: Uncaught SyntaxError/);
    await page.close();
  });
});
