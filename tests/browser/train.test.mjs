// The training page against a running server whose training step and
// scoring worker are stand-ins written here: a real step, a real model
// switch, and what the results view shows after each.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { openPage, start } from './harness.mjs';

const work = mkdtempSync(path.join(os.tmpdir(), 'gf-train-'));
const failFlag = path.join(work, 'fail');

// Writes the detector it is asked for and a summary, or fails while the
// flag file exists.
const probeStep = `
import json, os, sys
args = sys.argv[1:]
def arg(flag):
    return args[args.index(flag) + 1]
print("training on the labels", flush=True)
if os.path.exists(${JSON.stringify(failFlag)}):
    sys.stderr.write("error: no labels to learn from\\n")
    sys.exit(1)
out = arg("--out")
with open(out, "w") as f:
    json.dump({"clip_id": "fake/clip-b32", "coef": [0.5], "cv_auc": 0.97}, f)
with open(arg("--json-out"), "w") as f:
    json.dump({"kind": "probe", "cv_auc": 0.9712, "cv_ap": 0.95, "n_pos": 30, "n_neg": 40, "C": 1.0, "dim": 512,
               "out": out, "sweep": [{"C": 0.1, "auc": 0.9, "ap": 0.88}, {"C": 1.0, "auc": 0.9712, "ap": 0.95}]}, f)
print("saved " + out, flush=True)
`;

// Writes a mix summary as the real tuning step does, measured out of fold.
const blendStep = `
import json, sys
args = sys.argv[1:]
with open(args[args.index("--json-out") + 1], "w") as f:
    json.dump({"kind": "blend", "best_f1": {"w": 0.4, "f1": 0.8, "auc": 0.9, "thr": 0.55, "recall_at_p": 0.7},
               "measured_on": "out_of_fold",
               "measured_on_text": "out-of-fold detector scores of 70 training images "
                                   "(each scored by a detector that did not train on it)",
               "n_test": 70, "n_pos": 30, "n_neg": 40, "target_precision": 0.95,
               "sweep": [{"w": 0.4, "f1": 0.8, "auc": 0.9, "thr": 0.55, "recall_at_p": 0.7}]}, f)
`;

const worker = `
import json, sys
def send(obj):
    sys.stdout.write(json.dumps(obj) + "\\n")
    sys.stdout.flush()
send({"id": "__ready__", "provenance": {"clip_id": "fake/clip-b32", "probe_cv_auc": 0.97, "blend": {"probe": 0.85}}})
for line in sys.stdin:
    pass
`;

let env;
before(async () => {
  mkdirSync(path.join(work, 'py'), { recursive: true });
  writeFileSync(path.join(work, 'py', 'train_clip_probe.py'), probeStep);
  writeFileSync(path.join(work, 'py', 'tune_blend.py'), blendStep);
  writeFileSync(path.join(work, 'worker.py'), worker);
  process.env.PY_DIR = path.join(work, 'py');
  process.env.PY_WORKER_SCRIPT = path.join(work, 'worker.py');
  env = await start();
});
after(async () => {
  await env?.close();
  rmSync(work, { recursive: true, force: true });
});

async function status() {
  const res = await fetch(env.origin + '/train/status');
  return res.json();
}

// Presses Run for the selected step and waits for its end: Run is usable
// again only after a status refresh that follows the start and finds no
// step running.
async function runStep(page, ending) {
  await page.waitForFunction(() => !document.getElementById('run').disabled);
  await page.click('#run');
  // A status read before the start may still answer with the step before:
  // the step is over once the button is back and the line says how it ended.
  const over = ([end]) => !document.getElementById('run').disabled && document.getElementById('runstate').textContent === end;
  await page.waitForFunction(over, [ending], { timeout: 60000 }).catch(() => {});
  assert.equal(await page.locator('#runstate').textContent(), ending);
  assert.equal(await page.isDisabled('#run'), false);
}

describe('training page', () => {
  test('"Use this detector" after a real step switches the AI Filter and says so', async () => {
    rmSync(failFlag, { force: true });
    const page = await openPage(env, '/train');
    await runStep(page, '✓ Train detector finished');
    await page.locator('#apply-model').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#results .metric').count(), 6);
    await page.click('#apply-model');
    await page.locator('.toast.ok', { hasText: 'The AI Filter now uses the newly trained detector' }).waitFor({ timeout: 20000 });
    assert.equal(await page.locator('.toast.error').count(), 0);
    const s = await status();
    assert.equal(typeof s.active_probe, 'string');
    assert.ok(s.active_probe.endsWith('vuzaviz_probe.json'), s.active_probe);
    // The page refreshed as after any success: the loaded model is shown.
    await page.locator('#livemodel', { hasText: 'Active detector: clip-b32 · AUC 0.970 · weight 0.85' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('after a failed step the results of the step before it are gone', async () => {
    rmSync(failFlag, { force: true });
    const page = await openPage(env, '/train');
    await runStep(page, '✓ Train detector finished');
    await page.locator('#apply-wrap').waitFor({ state: 'visible' });

    writeFileSync(failFlag, '');
    await runStep(page, '✗ Train detector failed (exit code 1) — see Output');
    await page.locator('#results-empty', { hasText: 'Train detector failed, so there are no results to show' }).waitFor();
    assert.equal(await page.locator('#results .metric').count(), 0);
    assert.equal(await page.locator('#apply-wrap').isHidden(), true);
    assert.equal(await page.locator('#sweep-wrap').isHidden(), true);
    // The failed step has no results of its own, and the earlier step's are not shown as its.
    assert.equal((await status()).job.summary, null);

    // A reload shows the same.
    await page.reload();
    await page.locator('#runstate', { hasText: '✗ Train detector failed' }).waitFor();
    await page.locator('#results-empty', { hasText: 'failed, so there are no results' }).waitFor();
    assert.equal(await page.locator('#apply-wrap').isHidden(), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test('"Tune score mix" says what the mix was measured on', async () => {
    rmSync(failFlag, { force: true });
    const page = await openPage(env, '/train');
    await page.click('[data-kind="blend"]');
    assert.match(await page.locator('#step-hint').textContent(), /measured on images the detector did not train on/);
    await runStep(page, '✓ Tune score mix finished');
    const captions = await page.locator('#results .metric .c').allTextContents();
    assert.ok(captions.includes('images measured on'), captions.join(', '));
    assert.ok(!captions.includes('test images'), captions.join(', '));
    assert.equal(await page.locator('#measured-on').textContent(),
      'Measured on out-of-fold detector scores of 70 training images (each scored by a detector that did not train on it).');
    // Another step's results take the line away with them.
    await page.click('[data-kind="probe"]');
    await runStep(page, '✓ Train detector finished');
    await page.locator('#apply-model').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#measured-on').isHidden(), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
