// Registered before any page script, so a page whose script breaks says so
// instead of showing controls that silently do nothing.
(function () {
  let shown = false;
  function show(message) {
    const bar = document.createElement('div');
    bar.id = 'script-error-banner';
    bar.setAttribute('role', 'alert');
    bar.style.cssText = 'position:fixed;top:0;left:0;right:0;z-index:2147483647;' +
      'background:#b00020;color:#fff;font:13px system-ui,-apple-system,"Segoe UI",sans-serif;' +
      'padding:6px 12px;box-shadow:0 2px 8px rgba(0,0,0,.45);';
    bar.textContent = '⚠ A script error broke part of this page — some controls may not work. ' +
      'Open the browser console (F12) for details: ' + message;
    document.body.insertBefore(bar, document.body.firstChild);
  }
  window.addEventListener('error', function (ev) {
    if (shown) return;
    shown = true;
    const message = (ev && ev.message) || 'script error';
    if (document.body) show(message);
    else document.addEventListener('DOMContentLoaded', function () { show(message); });
  });
})();
