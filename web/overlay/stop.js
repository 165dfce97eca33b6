// The small Stop window, where no frame can show the agent at work: its one button takes the
// desktop back, as Escape does, for a user whose Escape cannot reach the watch (a remote
// desktop, an on-screen keyboard) or who cannot see the main window while it steps aside.
import { invoke } from '../shared/bridge.js';

const stop = document.getElementById('stop');
const label = stop.querySelector('.stop-label');
stop.addEventListener('click', () => {
  stop.disabled = true;
  label.textContent = 'Stopping…';
  invoke('cu_stop').catch(() => null).finally(() => {
    stop.disabled = false;
    label.textContent = 'Stop the AI';
  });
});
