// Starts build/bin/gleanfold on a free loopback port with a fresh app folder
// and opens the system chromium on it; both are stopped by close().
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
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

// Ready once the program says it listens on `origin` and answers there: a
// port found free can be taken by another process before the program binds
// it, and whatever answers on it then is not this program.
async function waitHealthy(origin, child, timeoutMs, printed) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error('gleanfold exited with ' + child.exitCode);
    if (printed().includes('Open ' + origin + '/')) {
      try {
        const res = await fetch(origin + '/api/health');
        if (res.ok) return;
      } catch {
        // not answering yet
      }
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('gleanfold did not answer /api/health');
}

// `opts.env` adds settings; `opts.prepare(home)` fills the app folder first.
// restart() replaces the program by a fresh one on the same port and folder;
// kill() and relaunch() do the same in two steps, with the app away between.
export async function start(opts = {}) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'gf-browser-'));
  if (opts.prepare) await opts.prepare(home);
  let port = await freePort();
  let origin = `http://127.0.0.1:${port}`;
  const env = {
    ...process.env,
    GF_HOME: home,
    BIND_ADDR: `127.0.0.1:${port}`,
    OPEN_BROWSER: 'false',
    GF_NO_PAUSE: '1',
    NO_COLOR: '1',
    PY_WORKER: '/usr/bin/python3',
    ...(opts.env || {}),
  };
  // What the program printed, for a failing test to show.
  let printed = '';
  const launch = async (extra) => {
    const proc = spawn(binary, [], { env: { ...env, ...extra }, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    proc.stdout.on('data', (d) => { output += d; printed += d; });
    proc.stderr.on('data', (d) => { output += d; printed += d; });
    try {
      await waitHealthy(origin, proc, 30000, () => output);
    } catch (e) {
      proc.kill('SIGKILL');
      throw new Error(e.message + '\n' + output);
    }
    return proc;
  };
  const stop = (proc) => new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
    const timer = setTimeout(() => proc.kill('SIGKILL'), 15000);
    proc.once('exit', () => { clearTimeout(timer); resolve(); });
    proc.kill('SIGTERM');
  });
  // The port found free may be taken before the program binds it: then
  // another one is tried.
  let child;
  for (let tries = 1; ; tries++) {
    try {
      child = await launch({});
      break;
    } catch (e) {
      if (tries === 5 || !/Address already in use/.test(e.message)) throw e;
      port = await freePort();
      origin = `http://127.0.0.1:${port}`;
      env.BIND_ADDR = `127.0.0.1:${port}`;
    }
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
    home,
    output: () => printed,
    async restart() {
      await stop(child);
      child = await launch({ GF_WAIT_FOR_PORT: '1' });
    },
    // The program killed outright, and started again later on the same port.
    async kill() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGKILL');
      await gone;
    },
    async relaunch() {
      child = await launch({ GF_WAIT_FOR_PORT: '1' });
    },
    async close() {
      await browser.close();
      await stop(child);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Polls `predicate` (may be async) until it holds; fails naming `what` after
// `timeout` ms. For conditions outside the page (files, the server's
// replies); inside a page use page.waitForFunction.
export async function until(predicate, what, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A page that records uncaught script errors.
export async function openPage(env, target) {
  const page = await env.browser.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  // Console errors other than the browser's own note on a failed request.
  page.consoleErrors = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) page.consoleErrors.push(m.text());
  });
  await page.goto(env.origin + target);
  return page;
}

// ---- curate runs against fakes ----

// A 1x1 PNG; each image carries its number in a text chunk so no two share
// content and every one is still a whole PNG (the server refuses others).
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const IEND_AT = PNG.length - 12;
function numberedPng(n) {
  const data = Buffer.from(`n\0${n}`);
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write('tEXt', 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
  return Buffer.concat([PNG.subarray(0, IEND_AT), head, data, crc, PNG.subarray(IEND_AT)]);
}

// A Kemono-style archive on loopback: posts 0 … count-1 in pages of 50, each
// with one image; post(i) may add fields (title, tags) to a post, the
// images of posts for which missing(i) holds answer 404, and each page of
// posts answers after pageDelayMs.
export async function startArchive({ count, post, missing, pageDelayMs = 0 } = {}) {
  const srv = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/api/v1/posts') {
      if (pageDelayMs) await new Promise((r) => setTimeout(r, pageDelayMs));
      const o = Number(url.searchParams.get('o') || 0);
      const posts = [];
      for (let i = o; i < Math.min(count, o + 50); i++) {
        posts.push({ id: String(i), user: 'u', service: 'patreon', title: 'stone', file: { name: 'a.png', path: `/img/${i}.png` },
          attachments: [], ...(post ? post(i) : {}) });
      }
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ posts }));
    }
    const m = /\/img\/(\d+)\.png$/.exec(url.pathname);
    if (m && !(missing && missing(Number(m[1])))) {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      return res.end(numberedPng(m[1]));
    }
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{"error":"not found"}');
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const { port } = srv.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => { srv.closeAllConnections(); srv.close(resolve); }),
  };
}

// A scoring worker that answers from a table by post number: scores.json
// beside it maps "<post>" (or "*") to the reply's scores, class and phash, and
// ready.json is its ready payload.
const FAKE_WORKER = `
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
def load(name, default):
    try:
        with open(os.path.join(here, name)) as f:
            return json.load(f)
    except OSError:
        return default
table = load("scores.json", {})
def send(obj):
    sys.stdout.write(json.dumps(obj) + "\\n")
    sys.stdout.flush()
send({"id": "__ready__", "provenance": load("ready.json", {"clip_id": "fake-clip"})})
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    req = json.loads(line)
    parts = req["id"].split(":")
    post = parts[3] if len(parts) > 3 else ""
    row = table.get(post, table.get("*", {}))
    reply = {"id": req["id"], "scores": row.get("scores", {}), "class": row.get("class", {})}
    if "phash" in row:
        reply["phash"] = row["phash"]
    send(reply)
`;

// Settings and app-folder contents for a run against `archive`, scored by
// the fake worker with `scores` (see above).
export function runSetup(archive, { scores = {}, ready, env = {} } = {}) {
  return {
    env: { API_BASE_URL: archive ? archive.origin : 'http://127.0.0.1:9', MIN_PAGE_DELAY_MS: '0', SKIP_THUMBNAIL: 'true', ...env },
    prepare(home) {
      const dir = path.join(home, 'fake-worker');
      mkdirSync(dir, { recursive: true });
      writeFileSync(path.join(dir, 'worker.py'), FAKE_WORKER);
      writeFileSync(path.join(dir, 'scores.json'), JSON.stringify(scores));
      if (ready) writeFileSync(path.join(dir, 'ready.json'), JSON.stringify(ready));
      this.env.PY_WORKER_SCRIPT = path.join(dir, 'worker.py');
    },
  };
}

// The first `items` item events (and the status before them) that a fresh
// subscriber of the job's stream receives: what the server holds now.
export async function jobSnapshot(origin, job, items) {
  const ctl = new AbortController();
  const res = await fetch(`${origin}/curate/events?job=${encodeURIComponent(job)}`, { signal: ctl.signal });
  const decoder = new TextDecoder();
  let text = '';
  const out = { status: null, items: new Map() };
  try {
    for await (const chunk of res.body) {
      text += decoder.decode(chunk, { stream: true });
      let cut;
      while ((cut = text.indexOf('\n\n')) >= 0) {
        const block = text.slice(0, cut);
        text = text.slice(cut + 2);
        const name = /^event: ?(.*)$/m.exec(block)?.[1];
        const data = block.split('\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5).replace(/^ /, '')).join('\n');
        if (name === 'status' && !out.status) out.status = JSON.parse(data);
        if (name === 'item') { const d = JSON.parse(data); out.items.set(d.id, d); }
      }
      if (out.items.size >= items) break;
    }
  } finally {
    ctl.abort();
  }
  return out;
}

// Waits until the curate page says its run is done. On a time-out the
// error says what the page and, given `env`, the program showed instead.
export async function runDone(page, env, timeout = 60000) {
  try {
    await page.waitForFunction(
      () => document.getElementById('s-state').textContent === 'done' && document.getElementById('start').textContent === 'Run search',
      null, { timeout });
  } catch (e) {
    const seen = await page.evaluate(() => ({
      state: document.getElementById('s-state')?.textContent,
      start: document.getElementById('start')?.textContent,
      connection: document.getElementById('conn-text')?.textContent,
      log: document.getElementById('log-panel')?.textContent.slice(-2000),
      toasts: document.getElementById('toasts')?.textContent,
    })).catch((err) => ({ unreadable: err.message }));
    const printed = env?.output ? '\nthe program printed (its end):\n' + env.output().slice(-6000) : '';
    throw new Error(`${e.message}\nthe page showed: ${JSON.stringify(seen)}${printed}`);
  }
}

// Types a query into the page's single box and starts a run.
export async function runSearch(page, query, fields = {}) {
  await page.waitForFunction(() => document.getElementById('source-summary').textContent !== 'loading…');
  for (const [id, value] of Object.entries(fields)) await page.fill('#' + id, String(value));
  await page.fill('.dork-input', query);
  await page.click('#start');
  // The run has started once the page says so; a start the page refused
  // fails here with what it said, not later as a run that never ends.
  const refused = /Could not start|Type a search query first/;
  await page.waitForFunction((pattern) => {
    const shown = document.getElementById('s-state').textContent;
    return shown === 'running' || shown === 'done' || shown.startsWith('loading')
      || new RegExp(pattern).test(document.getElementById('toasts').textContent);
  }, refused.source, { timeout: 60000 });
  const toasts = await page.locator('#toasts').textContent();
  const shown = await page.locator('#s-state').textContent();
  if (!(shown === 'running' || shown === 'done' || shown.startsWith('loading')) && refused.test(toasts)) {
    throw new Error(`the page did not start the run: ${toasts}`);
  }
}
