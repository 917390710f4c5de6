// Curate page: saving the kept images to a folder.
import { $, busy, isObject, toast, toastError } from './common.js';
import { exportRun } from './curate-actions.js';
import { changed, state } from './curate-state.js';

export async function exportKept(force) {
  if (!state.jobId) { toast('Run a search first, then export the images you kept'); return; }
  await busy($('export'), 'Exporting…', async () => {
    try {
      const r = await exportRun({
        job: state.jobId,
        name: $('export_name').value.trim(),
        layout: $('export_layout').value,
        captions: $('export_captions').value,
        trigger: $('export_trigger').value.trim(),
        repeats: $('export_repeats').value,
        dedup_bits: $('export_dedup').value,
        val_frac: $('export_val').value,
        full_res: $('export_fullres').checked,
        overwrite: !!force || $('export_overwrite').checked,
      });
      const lines = ['Exported ' + (r.count ?? 0) + ' image(s) to:', String(r.path ?? '')];
      if (r.val_count) lines.push(r.val_count + ' in the validation split');
      if (r.deduped) lines.push('skipped ' + r.deduped + ' near-duplicate(s)');
      if (r.full_res_upgraded) lines.push('downloaded ' + r.full_res_upgraded + ' at full resolution');
      if (r.thumbnail_fallbacks) lines.push('⚠ ' + r.thumbnail_fallbacks + ' only available as thumbnails');
      if (r.copy_failures) lines.push('⚠ ' + r.copy_failures + ' could not be copied (see the app log)');
      toast(lines.join('\n'), r.copy_failures ? { error: true } : { ok: true });
    } catch (e) {
      if (e.status === 409 && isObject(e.body) && e.body.code === 'EXISTS') {
        toastError(e.message, { actions: [{ label: 'Replace it', run: () => exportKept(true) }] });
      } else {
        toastError('Export failed: ' + e.message);
      }
    }
  });
  changed.emit('saveSettings');
}
