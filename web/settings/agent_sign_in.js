// Signing a coding agent's program in from the agents' screen: a terminal flow shows the
// program's own login in a terminal (its keys and pastes go to bridge_auth_input, its size to
// bridge_auth_resize), an agent flow waits for the agent's answer; either can be cancelled,
// and the one "bridge-auth-end" of the flow shows how it went.
import { invoke, listen } from '../shared/bridge.js';
import { el, clear, errorText, errorLine } from '../shared/dom.js';
import { loadWidget } from '../code/terminal.js';

const flows = new Map();      // flow number -> SignInView
const earlyData = new Map();  // flow number -> texts that came before the view knew its number
const earlyEnds = new Map();  // flow number -> the end that came before the view knew its number

listen('bridge-auth-data', ({ payload }) => {
  const view = flows.get(payload.flow);
  if (view) view.write(payload.data);
  else {
    if (!earlyData.has(payload.flow)) earlyData.set(payload.flow, []);
    earlyData.get(payload.flow).push(payload.data);
  }
});

listen('bridge-auth-end', ({ payload }) => {
  const view = flows.get(payload.flow);
  if (view) view.end(payload);
  else earlyEnds.set(payload.flow, payload);
});

class SignInView {
  constructor(instance, onEnd) {
    this.instance = instance;
    this.onEnd = onEnd;
    this.flow = null;
    this.ended = false;
    this.term = null;
    this.screen = el('div', { className: 'agent-sign-in-screen' });
    this.message = el('div', { className: 'agent-sign-in-message', attrs: { role: 'status' } });
    this.cancelButton = el('button', { className: 'agent-sign-in-cancel', text: 'Cancel', attrs: { type: 'button' },
      on: { click: () => this.cancel() } });
    this.node = el('div', { className: 'agent-sign-in', dataset: { instance } }, this.screen, this.cancelButton, this.message);
  }

  async start(method) {
    this.message.textContent = 'Starting the sign-in…';
    let widget;
    try {
      widget = await loadWidget();
    } catch (e) {
      this.fail(errorText(e));
      return;
    }
    this.term = new widget.Terminal({ cursorBlink: true, convertEol: false, scrollback: 1000, fontSize: 13, rows: 16 });
    this.fit = new widget.FitAddon();
    this.term.loadAddon(this.fit);
    this.term.open(this.screen);
    try { this.fit.fit(); } catch (_) { /* not laid out yet */ }
    this.term.onData((data) => {
      if (this.flow === null || this.ended) return;
      invoke('bridge_auth_input', { flow: this.flow, data }).catch((e) => { this.message.textContent = errorText(e); });
    });
    let started;
    try {
      started = await invoke('bridge_sign_in', { instance: this.instance, method: method ?? null,
        cols: this.term.cols, rows: this.term.rows });
    } catch (e) {
      this.fail(errorText(e));
      return;
    }
    this.flow = started.flow;
    this.node.dataset.flow = String(started.flow);
    this.node.dataset.kind = started.kind;
    flows.set(this.flow, this);
    if (started.kind === 'terminal') {
      this.message.textContent = '';
      this.resizer = new ResizeObserver(() => this.refit());
      this.resizer.observe(this.screen);
      for (const text of earlyData.get(this.flow) || []) this.write(text);
      this.term.focus();
    } else {
      this.screen.hidden = true;
      this.message.textContent = 'Waiting for the agent to sign in…';
    }
    earlyData.delete(this.flow);
    const end = earlyEnds.get(this.flow);
    if (end) {
      earlyEnds.delete(this.flow);
      this.end(end);
    }
  }

  write(text) {
    if (this.term && !this.ended) this.term.write(text);
  }

  refit() {
    if (!this.term || this.ended || this.flow === null) return;
    const before = [this.term.cols, this.term.rows];
    try { this.fit.fit(); } catch (_) { return; }
    if (before[0] === this.term.cols && before[1] === this.term.rows) return;
    invoke('bridge_auth_resize', { flow: this.flow, cols: this.term.cols, rows: this.term.rows })
      .catch((e) => { this.message.textContent = errorText(e); });
  }

  cancel() {
    if (this.flow === null || this.ended) return;
    invoke('bridge_auth_cancel', { flow: this.flow }).catch(() => {});
  }

  end(payload) {
    if (this.ended) return;
    this.ended = true;
    flows.delete(this.flow);
    if (this.resizer) this.resizer.disconnect();
    this.cancelButton.hidden = true;
    this.node.dataset.ended = payload.ok ? 'ok' : 'failed';
    clear(this.message);
    this.message.appendChild(el('pre', { className: payload.ok ? 'agent-sign-in-done' : 'error', text: payload.message }));
    this.onEnd();
  }

  fail(text) {
    this.ended = true;
    this.cancelButton.hidden = true;
    this.screen.hidden = true;
    this.node.dataset.ended = 'failed';
    clear(this.message).appendChild(errorLine(text));
  }
}

// The sign-in and sign-out controls of one instance's status. `kept` holds, across refreshes
// of the list, each instance's last sign-in view (its terminal and end message) in `views`
// and the answer of its last sign-out in `signOuts`.
export function signInControls(status, kept, refresh) {
  const id = status.instance.id;
  const methods = Array.isArray(status.signIn) ? status.signIn : [];
  const place = el('div', { className: 'agent-sign-in-place' });
  const result = el('div', { className: 'agent-sign-out-result', attrs: { role: 'status' } });
  const picker = methods.length > 1
    ? el('select', { className: 'agent-sign-in-method', attrs: { 'aria-label': 'Sign-in method' } },
      methods.map((m) => el('option', { text: m.name, attrs: { value: m.id, title: m.description || '' } })))
    : null;
  const signIn = () => {
    const old = kept.views.get(id);
    if (old && !old.ended) old.cancel();
    kept.signOuts.delete(id);
    clear(result);
    const view = new SignInView(id, () => refresh());
    kept.views.set(id, view);
    clear(place).appendChild(view.node);
    view.start(picker ? picker.value : (methods[0] || {}).id);
  };
  const showSignOut = (answer) => {
    clear(result);
    if (answer) result.appendChild(answer.ok ? el('span', { text: answer.text }) : errorLine(answer.text));
  };
  const signOut = async () => {
    clear(result).textContent = 'Signing out…';
    let answer;
    try {
      answer = { ok: true, text: await invoke('bridge_sign_out', { instance: id }) };
    } catch (e) {
      answer = { ok: false, text: errorText(e) };
    }
    kept.signOuts.set(id, answer);
    showSignOut(answer);
    refresh();
  };
  const view = kept.views.get(id);
  if (view) place.appendChild(view.node);
  showSignOut(kept.signOuts.get(id));
  return el('div', { className: 'agent-account' },
    el('div', { className: 'row' },
      picker,
      methods.length ? el('button', { className: 'agent-sign-in-start', text: 'Sign in', attrs: { type: 'button', title: methods[0].description || '' }, on: { click: signIn } }) : null,
      status.canSignOut ? el('button', { className: 'agent-sign-out', text: 'Sign out', attrs: { type: 'button' }, on: { click: signOut } }) : null),
    result, place);
}
