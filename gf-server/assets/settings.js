// Settings page: the app's folders, the classifier's status, the config
// editor and the restart and quit buttons.
import { load, wireConfig } from './settings-config.js';
import { editor } from './settings-state.js';
import { wireApp } from './settings-app.js';
import { wireOpenButtons, workerStatus } from './settings-status.js';

workerStatus();
wireOpenButtons();
// The editor and the app controls exist only when the page is opened on
// the machine the app runs on.
if (editor) {
  wireConfig();
  wireApp();
  load();
}
