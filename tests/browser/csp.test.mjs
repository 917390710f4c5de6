// Every page under its content security policy: the policy is sent, nothing
// the page does breaks it, no script error is logged, and the page's script
// came up (it is a module from /assets, so a broken import would stop it).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { start } from './harness.mjs';

const POLICY = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'self'; " +
  "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

let env;
before(async () => { env = await start(); });
after(async () => { await env?.close(); });

// A page that records policy violations, script errors and console errors.
async function watched(target) {
  const page = await env.browser.newPage();
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(e.violatedDirective + ' ' + (e.blockedURI || 'inline') + ' ' + (e.sourceFile || '') + ':' + e.lineNumber);
    });
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  const reply = await page.goto(env.origin + target, { waitUntil: 'networkidle' });
  return { page, reply, errors };
}

describe('content security policy', () => {
  // What each page's module fills or marks once it has run and its first
  // replies have landed: waited for, since on a loaded machine they can land
  // well after the load event.
  const pages = [
    ['/', () => document.getElementById('curator').dataset.ready === '1'],
    ['/filter', () => document.getElementById('curator').dataset.ready === '1'],
    ['/library', () => document.getElementById('result-count').textContent !== 'loading…'],
    ['/triage', () => document.getElementById('ds').textContent !== 'Loading…'],
    ['/train', () => document.querySelectorAll('#inv .cell').length > 0],
    ['/settings', () => document.getElementById('worker-pill').textContent !== 'checking…'],
  ];
  for (const [target, ready] of pages) {
    test(`${target} runs under the policy without a violation or an error`, async () => {
      const { page, reply, errors } = await watched(target);
      assert.equal(reply.headers()['content-security-policy'], POLICY);
      assert.equal(reply.headers()['x-frame-options'], 'DENY');
      assert.equal(reply.headers()['x-content-type-options'], 'nosniff');
      await page.waitForFunction(ready);
      assert.equal(await page.locator('#script-error-banner').count(), 0);
      assert.deepEqual(await page.evaluate(() => window.__violations), []);
      assert.deepEqual(errors, []);
      await page.close();
    });
  }

  test('the policy is enforced: an inline script and an inline style are refused and reported', async () => {
    const { page } = await watched('/settings');
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__ran = true;';
      document.body.append(s);
      const d = document.createElement('div');
      d.setAttribute('style', 'color: red');
      document.body.append(d);
    });
    await page.waitForFunction(() => window.__violations.length >= 2);
    assert.equal(await page.evaluate(() => window.__ran === true), false);
    const seen = await page.evaluate(() => window.__violations.map((v) => v.split(' ')[0]));
    assert.ok(seen.some((d) => d.startsWith('script-src')), seen.join(', '));
    assert.ok(seen.some((d) => d.startsWith('style-src')), seen.join(', '));
    await page.close();
  });
});
