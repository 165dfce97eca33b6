// Running the project's Expo app on a phone, on the code side while the open project is an Expo
// app: the development server serves it either to the devices on this network or, through a
// tunnel, to the internet. Its output, the address the phone opens and its end arrive as
// "expo" events; one server runs for the whole program.
import { invoke, listen } from '../shared/bridge.js';
import { el, clear, errorText } from '../shared/dom.js';

// As many lines as the back end keeps.
const MAX_LINES = 300;

const MODES = [
  { id: 'lan', tunnel: false, label: 'Local network', hint: 'Serves the project to phones and other devices on this network.' },
  { id: 'tunnel', tunnel: true, label: 'Tunnel', hint: 'Serves the project to the internet through a tunnel, for phones on other networks.' },
];

let preview = null; // the one control, once built

class PhonePreview {
  constructor(view) {
    this.view = view;
    this.running = false;
    this.root = null; // the folder of the running server
    this.lines = [];
    this.checking = 0; // numbers the project checks, so only the latest one counts
    this.exits = 0; // exit events so far: a server may end before its start is answered
    this.button = el('button', {
      text: 'Run on phone',
      attrs: { type: 'button', 'data-action': 'phone-preview', hidden: true, 'aria-expanded': 'false', 'aria-controls': 'phone-preview' },
      on: { click: () => this.setOpen(this.panel.hidden) },
    });
    const modeName = 'phone-preview-mode';
    this.modeInputs = MODES.map((m, i) => el('input', { attrs: { type: 'radio', name: modeName, value: m.id, checked: i === 0 } }));
    const modes = el('fieldset', { className: 'phone-modes' }, el('legend', { text: 'Serve the app' }),
      ...MODES.map((m, i) => el('label', { className: 'phone-mode' }, this.modeInputs[i],
        el('span', { className: 'phone-mode-name', text: m.label }), el('span', { className: 'phone-mode-hint', text: m.hint }))));
    this.startButton = el('button', { className: 'primary', text: 'Start', attrs: { type: 'button', 'data-action': 'phone-start' }, on: { click: () => this.start() } });
    this.stopButton = el('button', { text: 'Stop', attrs: { type: 'button', 'data-action': 'phone-stop', hidden: true }, on: { click: () => this.stop() } });
    this.status = el('span', { className: 'phone-status', attrs: { role: 'status' }, text: 'Not running' });
    this.address = el('code', { className: 'phone-address' });
    this.addressRow = el('div', { className: 'phone-address-row', attrs: { hidden: true } },
      el('span', { text: 'Open in Expo Go: ' }), this.address);
    this.error = el('div', { className: 'phone-error', attrs: { role: 'alert' } });
    this.log = el('pre', { className: 'phone-log', attrs: { role: 'log', 'aria-label': 'Development server output', tabindex: '0' } });
    this.panel = el('section', { className: 'phone-preview', attrs: { id: 'phone-preview', hidden: true, 'aria-label': 'Run on phone' } },
      modes,
      el('div', { className: 'phone-controls' }, this.startButton, this.stopButton, this.status),
      this.addressRow, this.error, this.log);
  }

  setOpen(open) {
    this.panel.hidden = !open;
    this.button.setAttribute('aria-expanded', String(open));
    if (open) this.refresh();
  }

  tunnel() {
    const chosen = this.modeInputs.find((i) => i.checked);
    return chosen ? chosen.value === 'tunnel' : false;
  }

  // The open project changed: the control shows only for an Expo app.
  async projectChanged() {
    const project = this.view.project;
    const check = ++this.checking;
    let expo = false;
    if (project) {
      try {
        expo = (await invoke('expo_detect', { path: project })) === true;
      } catch (e) {
        expo = false;
      }
    }
    if (check !== this.checking) return;
    this.button.hidden = !expo && !this.running;
    if (this.button.hidden) this.setOpen(false);
  }

  // Takes the server's state from the back end, as after a reload.
  async refresh() {
    try {
      const s = await invoke('expo_status');
      this.running = s.running === true;
      this.root = typeof s.root === 'string' ? s.root : null;
      this.lines = Array.isArray(s.log) ? s.log.slice(-MAX_LINES) : [];
      this.log.textContent = this.lines.join('\n');
      if (this.running) this.modeInputs.forEach((i) => { i.checked = (i.value === 'tunnel') === (s.tunnel === true); });
      this.showAddress(typeof s.url === 'string' ? s.url : '');
      this.showState(this.running ? 'Running' : 'Not running');
    } catch (e) {
      this.error.textContent = errorText(e);
    }
  }

  showState(text) {
    this.status.textContent = text;
    this.startButton.hidden = this.running;
    this.stopButton.hidden = !this.running;
    this.modeInputs.forEach((i) => { i.disabled = this.running; });
  }

  showAddress(url) {
    this.address.textContent = url;
    this.addressRow.hidden = !url;
  }

  async start() {
    const project = this.view.project;
    if (!project) return;
    this.error.textContent = '';
    this.lines = [];
    clear(this.log);
    this.showAddress('');
    this.startButton.disabled = true;
    const exits = this.exits;
    try {
      await invoke('expo_start', { path: project, tunnel: this.tunnel() });
      this.root = project;
      if (exits === this.exits) {
        this.running = true;
        this.showState('Running');
      }
    } catch (e) {
      this.error.textContent = errorText(e);
    } finally {
      this.startButton.disabled = false;
    }
  }

  async stop() {
    try {
      await invoke('expo_stop');
    } catch (e) {
      this.error.textContent = errorText(e);
      return;
    }
    this.running = false;
    this.showState('Stopped');
    this.showAddress('');
    this.projectChanged();
  }

  addLine(text) {
    this.lines.push(text);
    if (this.lines.length > MAX_LINES) this.lines.splice(0, this.lines.length - MAX_LINES);
    const stick = this.log.scrollTop + this.log.clientHeight >= this.log.scrollHeight - 4;
    this.log.textContent = this.lines.join('\n');
    if (stick) this.log.scrollTop = this.log.scrollHeight;
  }

  onEvent(payload) {
    if (!payload || typeof payload.kind !== 'string') return;
    if (payload.kind === 'line' && typeof payload.text === 'string') this.addLine(payload.text);
    else if (payload.kind === 'url' && typeof payload.url === 'string') this.showAddress(payload.url);
    else if (payload.kind === 'exit') {
      this.exits += 1;
      this.running = false;
      this.showState(typeof payload.code === 'number' ? `Stopped (exit code ${payload.code})` : 'Stopped');
      this.projectChanged();
    }
  }
}

listen('expo', (e) => preview && preview.onEvent(e.payload));

// The control of the code side: its button for the toolbar and its panel under it.
export function buildPhonePreview(view) {
  preview = new PhonePreview(view);
  view.phonePreview = preview;
  return preview;
}
