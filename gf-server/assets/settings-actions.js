// Settings page: the server calls.
import { api, postJson } from './common.js';
import { changed, state } from './settings-state.js';

export const workerInfo = () => api("/curate/worker");
export const openFolder = (what) => postJson("/system/open", { what });
export const requestRestart = () => postJson("/system/restart", {});
export const requestQuit = () => postJson("/system/quit", {});
export const health = () => api("/api/health", { cache: "no-store" });

// The current file's text (its factory version with `defaults`).
export async function fetchText(defaults) {
  try {
    return (await api("/system/config?file=" + state.current + (defaults ? "&defaults=1" : ""))).text;
  } catch (e) {
    // 500: the file exists but could not be read, and the server says why.
    if (e.status === 500) e.unreadable = true;
    throw e;
  }
}

export async function saveText(text) {
  await postJson("/system/config?file=" + state.current, { text: text });
  state.saved = text;
  changed.emit("saved");
}
