// Settings page: the classifier's status and the folder buttons.
import { $ } from './common.js';
import { openFolder, workerInfo } from './settings-actions.js';

export function unknownWorker() {
  $("worker-pill").textContent = "unknown (the app is not answering)";
  $("worker-pill").className = "pill warn";
  $("worker-detail").textContent = "";
}
export async function workerStatus() {
  const pill = $("worker-pill"), detail = $("worker-detail");
  let w;
  try {
    w = await workerInfo();
  } catch (e) {
    pill.textContent = "unknown";
    pill.className = "pill warn";
    return;
  }
  pill.textContent = w.ready ? (w.available ? "running" : "ready (starts on first search)") : "not available";
  pill.className = "pill " + (w.ready ? "ok" : "warn");
  let text = "";
  if (!w.python_ok) {
    text = "Python wasn't found. Run setup-python.bat in the app folder, or set PY_WORKER in General settings below.";
  } else if (!w.script_ok) {
    text = "Classifier script not found: " + w.script;
  }
  if (w.last_error) text += (text ? " " : "") + "Last error: " + w.last_error;
  if (!w.ready || w.last_error) text += " Scraping and saving still work; only the AI Filter needs Python.";
  detail.textContent = text;
}

// The buttons that open the app's folders.
export function wireOpenButtons() {
  document.querySelectorAll("[data-open]").forEach(function (b) {
    b.addEventListener("click", function () {
      openFolder(b.getAttribute("data-open")).catch(function (e) { alert(e.message); });
    });
  });
}
