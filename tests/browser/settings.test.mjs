// The settings page's editor on a fresh app folder, whose factory files have
// CR LF line ends: what counts as a change, tab switches, a failed restart and
// a file the page cannot show.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openPage, start } from './harness.mjs';

let env;
before(async () => { env = await start(); });
after(async () => { await env?.close(); });

// The settings page with its editor loaded; every browser prompt is recorded
// and declined.
async function openSettings() {
  const page = await openPage(env, '/settings');
  page.dialogs = [];
  page.on('dialog', (d) => { page.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  await editorLoaded(page);
  return page;
}

async function editorLoaded(page) {
  await page.waitForFunction(() => {
    const cfg = document.getElementById('cfg');
    return !cfg.disabled && cfg.value !== 'Loading…';
  });
}

// Which of the page's buttons can be pressed, by id, data-file or data-open.
async function usableButtons(page) {
  return page.$$eval('.settings button', (buttons) => Object.fromEntries(buttons.map((b) => [
    b.id || b.getAttribute('data-file') || b.getAttribute('data-open'), !b.disabled])));
}

// What leaving the page would do: true when it would ask first.
function leaveWouldAsk(page) {
  return page.evaluate(() => {
    const ev = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(ev);
    return ev.defaultPrevented;
  });
}

describe('settings editor', () => {
  test('a freshly loaded factory file has no unsaved changes', async () => {
    const page = await openSettings();
    assert.match(await page.inputValue('#cfg'), /^# Gleanfold configuration\.\n/);
    assert.equal(await page.isDisabled('#save'), true);
    assert.equal(await page.isDisabled('#revert'), true);
    assert.equal(await page.isEnabled('#save-restart'), true);
    assert.equal(await leaveWouldAsk(page), false);

    // A real edit still counts, and undoing it by hand clears it again.
    const loaded = await page.inputValue('#cfg');
    await page.fill('#cfg', loaded + '# mine\n');
    assert.equal(await page.isEnabled('#save'), true);
    assert.equal(await leaveWouldAsk(page), true);
    await page.fill('#cfg', loaded);
    assert.equal(await page.isDisabled('#save'), true);
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('switching tabs without edits asks nothing', async () => {
    const page = await openSettings();
    await page.click('[data-file=keys]');
    await page.waitForFunction(() => document.getElementById('cfg').value.startsWith('# Gleanfold API keys.'));
    await editorLoaded(page);
    assert.equal(await page.getAttribute('[data-file=keys]', 'aria-selected'), 'true');
    assert.equal(await page.getAttribute('[data-file=settings]', 'aria-selected'), 'false');
    assert.equal(await page.isDisabled('#save'), true);
    await page.click('[data-file=settings]');
    await page.waitForFunction(() => document.getElementById('cfg').value.startsWith('# Gleanfold configuration.'));
    await editorLoaded(page);
    assert.deepEqual(page.dialogs, []);
    assert.equal(await leaveWouldAsk(page), false);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a failed save and restart leaves every button usable', async () => {
    const page = await openSettings();
    await page.route('**/system/restart', (route) => route.fulfill({
      status: 500, contentType: 'text/plain; charset=utf-8',
      body: 'restart failed: No such file or directory (os error 2)',
    }));
    await page.fill('#cfg', (await page.inputValue('#cfg')) + '# saved before the restart\n');
    await page.click('#save-restart');
    await page.locator('#cfg-status.err').waitFor();
    assert.equal(await page.textContent('#cfg-status'), 'restart failed: No such file or directory (os error 2)');
    // The save went through, so only Save and Discard wait for a new edit.
    assert.deepEqual(await usableButtons(page), {
      home: true, datasets: true, cache: true, settings: true, keys: true,
      save: false, 'save-restart': true, revert: false, defaults: true, restart: true, quit: true,
    });
    await page.fill('#cfg', (await page.inputValue('#cfg')) + '# and one more\n');
    assert.equal(await page.isEnabled('#save'), true);
    assert.equal(await page.isEnabled('#revert'), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('a file that exists but cannot be read shows why instead of an editor', async () => {
    const page = await openSettings();
    const home = (await page.textContent('dt:text-is("App folder") + dd')).trim();
    const keys = path.join(home, '.env');
    rmSync(keys, { force: true });
    mkdirSync(keys);
    try {
      await page.click('[data-file=keys]');
      await page.locator('#cfg-status.err').waitFor();
      assert.equal(await page.textContent('#cfg-status'),
        `Could not load the file: could not read ${keys}: Is a directory (os error 21)`);
      assert.equal(await page.isHidden('#cfg'), true);
      for (const id of ['#save', '#revert', '#defaults']) assert.equal(await page.isDisabled(id), true, id);
      assert.equal(await leaveWouldAsk(page), false);
      // The other file is still there to edit.
      await page.click('[data-file=settings]');
      await page.waitForFunction(() => document.getElementById('cfg').value.startsWith('# Gleanfold configuration.'));
      await editorLoaded(page);
      assert.equal(await page.isVisible('#cfg'), true);
      assert.equal(await page.isEnabled('#defaults'), true);
      assert.equal(await page.textContent('#cfg-status'), '');
    } finally {
      rmSync(keys, { recursive: true, force: true });
    }
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
