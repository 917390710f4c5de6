// Settings page: restarting and quitting the app.
import { $, setStatus } from './common.js';
import { health, requestQuit, requestRestart } from './settings-actions.js';
import { appStatus, changed, editor, state } from './settings-state.js';

function allButtons(disabled) {
  document.querySelectorAll(".settings button").forEach(function (b) { b.disabled = disabled; });
}

export function waitForServer(statusEl) {
  const began = Date.now();
  function attempt() {
    health().then(function () {
      state.saved = editor.value;
      location.reload();
    }).catch(function () {
      if (Date.now() - began > 30000) {
        setStatus(statusEl, "The app didn't come back. Check its window for an error.", "err");
        return;
      }
      setTimeout(attempt, 700);
    });
  }
  setTimeout(attempt, 1500);
}

export async function restart(statusEl) {
  setStatus(statusEl, "Restarting…");
  allButtons(true);
  await requestRestart();
  waitForServer(statusEl);
}

// A restart that fails gives the buttons back, as the editor's state has them.
function restartFrom(statusEl) {
  restart(statusEl).catch(function (e) {
    setStatus(statusEl, e.message, "err");
    allButtons(false);
    changed.emit("buttons");
  });
}

// The restart and quit buttons; the editor's save-and-restart asks here.
export function wireApp() {
  changed.on("restart", restartFrom);
  $("restart").addEventListener("click", function () { restartFrom(appStatus); });
  $("quit").addEventListener("click", async function () {
    if (!confirm("Quit Gleanfold? Any running search or training job will stop.")) return;
    try {
      await requestQuit();
    } catch (e) {
      setStatus(appStatus, e.message, "err");
      return;
    }
    document.querySelector(".settings").innerHTML =
      '<section class="panel"><h2>Gleanfold has stopped.</h2><p class="muted">You can close this tab. Start the app again to continue.</p></section>';
  });
}
