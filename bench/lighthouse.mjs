// Lighthouse (desktop preset) on every page with a finished, scored run of
// ~2,000 images behind it: each page's performance and accessibility scores
// and its total blocking time. Target: performance ≥ 90 on every page.
// Lighthouse itself lives in bench/lighthouse (installed here on first use);
// it drives the system chromium, never a browser of its own.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const dir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'lighthouse');
const stamp = path.join(dir, 'node_modules', '.gf-lock');
const lock = readFileSync(path.join(dir, 'package-lock.json'), 'utf8');
if (!existsSync(stamp) || readFileSync(stamp, 'utf8') !== lock) {
  execFileSync('npm', ['ci', '--no-audit', '--no-fund', '--loglevel=error'], { cwd: dir, stdio: 'inherit' });
  execFileSync('cp', ['package-lock.json', 'node_modules/.gf-lock'], { cwd: dir });
}
await import('./lighthouse/run.mjs');
