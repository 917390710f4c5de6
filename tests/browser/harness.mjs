// Starts build/bin/gleanfold on a free loopback port with a fresh app folder
// and opens the system chromium on it; both are stopped by close().
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '..', '..');
const binary = process.env.GF_BIN || path.resolve(root, process.env.GF_BUILD_DIR || 'build', 'bin', 'gleanfold');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitHealthy(origin, child, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error('gleanfold exited with ' + child.exitCode);
    try {
      const res = await fetch(origin + '/api/health');
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('gleanfold did not answer /api/health');
}

export async function start() {
  const home = mkdtempSync(path.join(os.tmpdir(), 'gf-browser-'));
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const env = {
    ...process.env,
    GF_HOME: home,
    BIND_ADDR: `127.0.0.1:${port}`,
    OPEN_BROWSER: 'false',
    GF_NO_PAUSE: '1',
    NO_COLOR: '1',
    PY_WORKER: '/usr/bin/python3',
  };
  const child = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  try {
    await waitHealthy(origin, child, 30000);
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(e.message + '\n' + output);
  }
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
  });
  return {
    origin,
    browser,
    async close() {
      await browser.close();
      child.kill('SIGTERM');
      await new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        const timer = setTimeout(() => child.kill('SIGKILL'), 15000);
        child.once('exit', () => { clearTimeout(timer); resolve(); });
      });
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// A page that records uncaught script errors.
export async function openPage(env, target) {
  const page = await env.browser.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.goto(env.origin + target);
  return page;
}
