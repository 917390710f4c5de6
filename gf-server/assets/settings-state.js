// Settings page: the state of the config editor and its change signals.
import { $, signals } from './common.js';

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

// "saved": the editor's text is now the stored file.
export const changed = signals();

// A text box turns CR LF (and a lone CR) into LF, and the server stores LF
// anyway: texts differing only there are the same file.
export const lf = function (t) { return t.replace(/\r\n?/g, "\n"); };
export const dirty = function () { return !state.unreadable && lf(editor.value) !== lf(state.saved); };
