// Train page: the chosen step, the run's state and the helpers every part
// of the page shares.
import { isNumeric, signals, toast } from './common.js';

export const state = {
  kind: 'probe',
  chosenThr: null,
  running: false,
  busy: false,
  lastSummaryKey: null,
  lastSeq: 0,
  pollTimer: null,
  pickedRow: null,
};

// "status" (the server's status reply, state.running set from it),
// and the step's output: "start", "line" and "done".
export const changed = signals();

export const HINTS = {
  split: 'Puts a fixed group of your labelled images aside for testing. Training never sees them, so the accuracy numbers are honest. Do this once, and again after you label many new images.',
  probe: 'Teaches the detector what petrification looks like from your labels. Usually takes a few minutes (faster with a graphics card).',
  eval: 'Checks the detector on the set-aside test images and shows the trade-off between catching every petrified image and avoiding false alarms. Click a row to choose a cut-off for the Curator.',
  blend: 'Finds the best mix between the trained detector and the simple colour/texture check, measured on images the detector did not train on. Click a row to use that mix.',
  calibrate: 'Advanced: re-tunes the simple colour/texture check (grey tone, desaturation, cracks). Rarely needed.'
};
export const COLORS = { accent: 'var(--accent, #6ea8fe)', success: 'var(--success, #4cc38a)', third: '#e0a458' };
// The page's notes: plain text, seven seconds; type "ok", "error" or
// "neutral". One at a time: a new note replaces the one still shown.
let shownNote = null;
export function note(message, type) {
  if (shownNote) shownNote.remove();
  shownNote = toast(message, { kind: type || 'neutral', plain: true, ms: 7000 });
}
// Plain text form, or with `decimals` digits; "—" for anything not a finite number.
export function fmt(v, decimals) {
  if (!isNumeric(v)) return '—';
  if (decimals === undefined) return String(v);
  return Number(v).toFixed(decimals);
}
export function count(v) { const n = Number(v); return Number.isFinite(n) ? n : 0; }
// What the results say for a step that ended without any.
export function endedNote(job) {
  const label = job.label || job.kind || 'The last step';
  return job.stopped === true ? label + ' was stopped, so there are no results to show.'
    : label + ' failed, so there are no results to show — see Output.';
}
