// Settings page: the editor of the config files (load, factory defaults,
// save, revert).
import { $, setStatus } from './common.js';
import { fetchText, saveText } from './settings-actions.js';
import { cfgStatus, changed, dirty, editor, state } from './settings-state.js';

export function updateButtons() {
  $("save").disabled = !dirty();
  $("revert").disabled = !dirty();
  $("save-restart").disabled = false;
  $("defaults").disabled = state.unreadable;
}

export function showEditor(shown) {
  state.unreadable = !shown;
  editor.hidden = !shown;
}

export async function load() {
  editor.disabled = true;
  showEditor(true);
  try {
    let text = await fetchText(false);
    state.saved = text;
    editor.value = text;
    editor.disabled = false;
    updateButtons();
  } catch (e) {
    if (e.unreadable) {
      // The file is there but is not text this page can show: say why
      // instead of offering an editor whose save would replace it.
      state.saved = "";
      editor.value = "";
      showEditor(false);
    } else {
      editor.disabled = false;
    }
    updateButtons();
    setStatus(cfgStatus, "Could not load the file: " + e.message, "err");
  }
}

export async function save() {
  setStatus(cfgStatus, "Saving…");
  await saveText(editor.value);
}
changed.on("saved", function () {
  updateButtons();
  setStatus(cfgStatus, "Saved. Restart to apply.", "ok");
});

// The editor's controls.
export function wireConfig() {
  editor.addEventListener("input", updateButtons);
  changed.on("buttons", updateButtons);
  $("save-restart").addEventListener("click", async function () {
    try {
      if (dirty()) await save();
      changed.emit("restart", cfgStatus);
    } catch (e) {
      setStatus(cfgStatus, e.message, "err");
      updateButtons();
    }
  });
  document.querySelectorAll("[data-file]").forEach(function (tab) {
    tab.addEventListener("click", function () {
      const file = tab.getAttribute("data-file");
      if (file === state.current) return;
      if (dirty() && !confirm("Discard unsaved changes to this file?")) return;
      state.current = file;
      document.querySelectorAll("[data-file]").forEach(function (t) {
        t.setAttribute("aria-selected", t === tab ? "true" : "false");
      });
      setStatus(cfgStatus, "");
      load();
    });
  });
  $("defaults").addEventListener("click", async function () {
    const what = state.current === "keys" ? "all API keys will be blank" : "every setting returns to its factory value";
    if (!confirm("Load the factory version? After you save, " + what + ".")) return;
    try {
      editor.value = await fetchText(true);
      updateButtons();
      setStatus(cfgStatus, "Factory defaults loaded. Press Save to keep them.");
    } catch (e) {
      setStatus(cfgStatus, "Could not load the file: " + e.message, "err");
    }
  });
  $("save").addEventListener("click", function () {
    save().catch(function (e) { setStatus(cfgStatus, e.message, "err"); });
  });
  $("revert").addEventListener("click", function () {
    editor.value = state.saved;
    updateButtons();
    setStatus(cfgStatus, "");
  });
  window.addEventListener("beforeunload", function (ev) {
    if (dirty()) { ev.preventDefault(); ev.returnValue = ""; }
  });
}
