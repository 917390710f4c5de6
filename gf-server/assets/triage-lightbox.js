// Triage page: the lightbox.
import { $ } from './common.js';
import { FULL_DELAY_MS, PRELOAD_LIGHTBOX, S, V, cacheUrl, changed, fmtScore, isScored, noScoreText, preload, setPressed, setSourceLink } from './triage-state.js';

export function cancelFull() {
  clearTimeout(V.fullTimer);
  V.fullTimer = null;
  if (V.fullImg) {
    V.fullImg.onload = null;
    V.fullImg.src = '';
    V.fullImg = null;
  }
}
export function openLightbox() {
  if (V.lbOpen || !S.view[S.cursor]) return;
  V.returnFocus = document.activeElement;
  V.lbOpen = true;
  V.lbFile = null;
  $('lb').classList.add('open');
  document.body.style.overflow = 'hidden';
  renderLightbox();
  $('lb-close').focus();
}
export function renderLightbox() {
  const item = S.view[S.cursor];
  if (!item) {
    closeLightbox();
    return;
  }
  const img = $('lb-img');
  if (V.lbFile !== item.file) {
    // A new image: show the cached copy now, the full resolution only once
    // the user has stayed on it, so paging quickly starts no downloads.
    V.lbFile = item.file;
    const token = ++V.lbToken;
    cancelFull();
    img.alt = item.title || item.file;
    img.src = cacheUrl(item.file);
    if (item.id) {
      const id = item.id;
      V.fullTimer = setTimeout(function () {
        V.fullTimer = null;
        if (token !== V.lbToken || !V.lbOpen) return;
        const full = new Image();
        full.onload = function () {
          if (token === V.lbToken && V.lbOpen) img.src = full.src;
        };
        full.src = '/full?id=' + encodeURIComponent(id);
        V.fullImg = full;
      }, FULL_DELAY_MS);
    }
    preload(PRELOAD_LIGHTBOX);
  }
  $('lb-title').textContent = item.title || item.file;
  $('lb-score').textContent = isScored(item) ? 'score ' + fmtScore(item.score) : noScoreText();
  $('lb-pos').textContent = (S.cursor + 1) + ' / ' + S.view.length;
  const chip = $('lb-label');
  chip.textContent = item.label || 'untagged';
  chip.className = 'chip' + (item.label ? ' ' + item.label : '');
  setSourceLink($('lb-src'), item.referer);
  setPressed($('lb-foot'), item.label);
}
export function closeLightbox() {
  if (!V.lbOpen) return;
  V.lbOpen = false;
  V.lbToken++;
  V.lbFile = null;
  cancelFull();
  $('lb').classList.remove('open');
  $('lb-img').removeAttribute('src');
  document.body.style.overflow = '';
  if (S.mode === 'focus') changed.emit('focus');
  else changed.emit('highlight', true);
  const back = V.returnFocus;
  V.returnFocus = null;
  if (back && typeof back.focus === 'function' && document.contains(back)) back.focus();
}
changed.on('lightbox', renderLightbox);
