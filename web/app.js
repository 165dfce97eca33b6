// The page's start-up: show the window unless the program started in the tray, and decide
// what closing the main window means.
import { invoke, listen } from './bridge.js';

let shown = false;

async function showMainWindowOnce() {
  if (shown) return;
  shown = true;
  try {
    await invoke('plugin:window|show');
    await invoke('plugin:window|set_focus');
  } catch (e) {
    console.error('could not show the window:', e);
  }
}

// While the settings say to keep running in the tray (their default, also while there are
// no settings to read), closing the window only hides it.
async function onCloseRequested() {
  let keepRunning = true;
  try {
    const settings = await invoke('get_settings');
    if (settings && settings.keepRunningInTray === false) keepRunning = false;
  } catch (_) {
    keepRunning = true;
  }
  try {
    await invoke(keepRunning ? 'plugin:window|hide' : 'plugin:window|close');
  } catch (e) {
    console.error('could not close the window:', e);
  }
}

async function start() {
  let inTray = false;
  try {
    inTray = (await invoke('started_in_tray')) === true;
  } catch (_) {
    inTray = false;
  }
  if (!inTray) await showMainWindowOnce();
  const hint = document.querySelector('#app .hint');
  if (hint) hint.textContent = 'Ready.';
}

listen('window-close-requested', () => {
  onCloseRequested();
});

start();
