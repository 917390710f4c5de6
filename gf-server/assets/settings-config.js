// Settings page: the editor of the config files (load, factory defaults,
// save, revert).
import { $, api, postJson } from './common.js';
import { setStatus } from './settings-status.js';

export const editor = $("cfg");
export const cfgStatus = $("cfg-status");
export const appStatus = $("app-status");

export const state = {
  current: "settings",
  saved: "",
  // Set while the current file exists but could not be read: there is no
  // editor then, so nothing can overwrite a file the user never saw.
  unreadable: false,
};

// A text box turns CR LF (and a lone CR) into LF, and the server stores LF
// anyway: texts differing only there are the same file.
export const lf = function (t) { return t.replace(/\r\n?/g, "\n"); };
export const dirty = function () { return !state.unreadable && lf(editor.value) !== lf(state.saved); };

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


export async function fetchText(defaults) {
  try {
    return (await api("/system/config?file=" + state.current + (defaults ? "&defaults=1" : ""))).text;
  } catch (e) {
    // 500: the file exists but could not be read, and the server says why.
    if (e.status === 500) e.unreadable = true;
    throw e;
  }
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
  const text = editor.value;
  await postJson("/system/config?file=" + state.current, { text: text });
  state.saved = text;
  updateButtons();
  setStatus(cfgStatus, "Saved. Restart to apply.", "ok");
}

// The editor's controls.
export function wireConfig() {
  editor.addEventListener("input", updateButtons);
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
