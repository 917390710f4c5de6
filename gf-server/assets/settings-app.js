// Settings page: restarting and quitting the app.
import { $, api, postJson } from './common.js';
import { appStatus, cfgStatus, dirty, editor, save, state, updateButtons } from './settings-config.js';
import { setStatus } from './settings-status.js';

function allButtons(disabled) {
  document.querySelectorAll(".settings button").forEach(function (b) { b.disabled = disabled; });
}

export function waitForServer(statusEl) {
  const began = Date.now();
  function attempt() {
    api("/api/health", { cache: "no-store" }).then(function () {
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
  await postJson("/system/restart", {});
  waitForServer(statusEl);
}

// The restart, save-and-restart and quit buttons.
export function wireApp() {
  $("restart").addEventListener("click", function () {
    restart(appStatus).catch(function (e) {
      setStatus(appStatus, e.message, "err");
      allButtons(false);
      updateButtons();
    });
  });
  $("save-restart").addEventListener("click", async function () {
    try {
      if (dirty()) await save();
      await restart(cfgStatus);
    } catch (e) {
      setStatus(cfgStatus, e.message, "err");
      allButtons(false);
      updateButtons();
    }
  });
  $("quit").addEventListener("click", async function () {
    if (!confirm("Quit Gleanfold? Any running search or training job will stop.")) return;
    try {
      await postJson("/system/quit", {});
    } catch (e) {
      setStatus(appStatus, e.message, "err");
      return;
    }
    document.querySelector(".settings").innerHTML =
      '<section class="panel"><h2>Gleanfold has stopped.</h2><p class="muted">You can close this tab. Start the app again to continue.</p></section>';
  });
}
