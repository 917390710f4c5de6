// Settings page: the app's folders, the classifier's status, the config
// editor and the restart and quit buttons.
import { watchApp } from './common.js';
import { load, wireConfig } from './settings-config.js';
import { editor } from './settings-state.js';
import { wireApp } from './settings-app.js';
import { unknownWorker, wireOpenButtons, workerStatus } from './settings-status.js';

workerStatus();
wireOpenButtons();
// While the app is away nothing is known of the classifier; once it is back
// (perhaps restarted, with the classifier not started yet) it is asked again.
window.addEventListener('gf:app-down', unknownWorker);
window.addEventListener('gf:app-back', workerStatus);
watchApp();
// The editor and the app controls exist only when the page is opened on
// the machine the app runs on.
if (editor) {
  wireConfig();
  wireApp();
  load();
}
