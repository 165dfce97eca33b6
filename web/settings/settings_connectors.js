// The connectors screen: the user's connectors with the state of each one's server (running
// with its tools, starting, off, failed with its reason, waiting for a sign-in), switching
// one on or off, restarting and removing it, signing in and out, and the gallery that adds
// one. While the screen is shown the list is asked for again every few seconds, so a server
// that comes up or fails shows without a click. Rows are kept by id and updated in place,
// so a refresh never takes the focus from the control the user is on.
import { invoke } from '../shared/bridge.js';
import { el, append, clear, errorText, errorLine } from '../shared/dom.js';
import { screen } from './settings_field.js';
import { openDialog, askToConfirm } from '../shared/dialog.js';

// How often the list is asked for while the screen is shown.
const REFRESH_MS = 3000;

function stateText(c) {
  switch (c.state) {
    case 'connected': {
      const n = Array.isArray(c.tools) ? c.tools.length : 0;
      return `Running · ${n === 1 ? '1 tool' : `${n} tools`}`;
    }
    case 'starting': return 'Starting…';
    case 'off': return 'Off';
    case 'signin': return 'Needs sign-in';
    case 'error': return c.error ? `Failed: ${c.error}` : 'Failed';
    default: return String(c.state || '');
  }
}

function whereText(c) {
  if (c.kind === 'http') return c.url || '';
  return [c.command, ...(Array.isArray(c.args) ? c.args : [])].filter(Boolean).join(' ');
}

class ConnectorRow {
  constructor(connector, actions) {
    this.id = connector.id;
    this.actions = actions;
    this.cancelled = false;
    const base = `connector-${connector.id}`;
    this.name = el('span', { className: 'connector-name' });
    this.state = el('span', { className: 'connector-state', attrs: { id: `${base}-state` } });
    this.where = el('span', { className: 'hint connector-where' });
    // The list scrolls past a dozen tools, so it takes the focus: keyboard users can scroll it.
    this.toolList = el('ul', { className: 'connector-tools', attrs: { tabindex: '0', 'aria-label': 'Tools' } });
    this.toolSummary = el('summary', {});
    this.tools = el('details', { className: 'connector-tool-details' }, this.toolSummary, this.toolList);
    this.toggle = el('input', { attrs: { type: 'checkbox', 'data-action': 'enable', id: `${base}-on`, 'aria-describedby': `${base}-state` } });
    this.toggleLabel = el('label', { attrs: { for: `${base}-on` }, text: 'On' });
    this.restart = el('button', { text: 'Restart', attrs: { type: 'button', 'data-action': 'restart' } });
    this.signInButton = el('button', { text: 'Sign in', attrs: { type: 'button', 'data-action': 'sign-in' } });
    this.signOutButton = el('button', { text: 'Sign out', attrs: { type: 'button', 'data-action': 'sign-out' } });
    this.remove = el('button', { className: 'deny', text: 'Remove', attrs: { type: 'button', 'data-action': 'remove' } });
    this.progressText = el('span', {});
    this.cancelButton = el('button', { text: 'Cancel sign-in', attrs: { type: 'button', 'data-action': 'cancel-sign-in' } });
    this.progress = el('div', { className: 'connector-progress', attrs: { role: 'status' } }, this.progressText, this.cancelButton);
    this.error = el('div', { className: 'field-error' });
    this.node = el('li', { className: 'connector', dataset: { id: connector.id } },
      el('div', { className: 'connector-head' },
        el('div', { className: 'connector-text' }, this.name, this.state, this.where),
        el('div', { className: 'connector-controls' },
          el('span', { className: 'connector-toggle' }, this.toggle, this.toggleLabel),
          this.restart, this.signInButton, this.signOutButton, this.remove)),
      this.tools, this.progress, this.error);
    this.toggle.addEventListener('change', () => actions.setEnabled(this, this.toggle.checked));
    this.restart.addEventListener('click', () => actions.restart(this));
    this.signInButton.addEventListener('click', () => actions.signIn(this));
    this.signOutButton.addEventListener('click', () => actions.signOut(this));
    this.remove.addEventListener('click', () => actions.remove(this));
    this.cancelButton.addEventListener('click', () => {
      this.cancelled = true;
      this.showProgress('Sign-in cancelled.', false);
      invoke('connectors_cancel_sign_in', {}).catch((e) => this.showError(errorText(e)));
    });
    this.progress.hidden = true;
    this.busy = false;
    this.update(connector);
  }

  update(c) {
    this.connector = c;
    const label = c.name || c.id;
    this.name.textContent = label;
    this.where.textContent = whereText(c);
    this.state.textContent = stateText(c);
    this.node.dataset.state = c.state || '';
    if (!this.busy) this.toggle.checked = c.enabled === true;
    this.toggle.setAttribute('aria-label', `${label} on`);
    this.restart.setAttribute('aria-label', `Restart ${label}`);
    this.signInButton.setAttribute('aria-label', `Sign in to ${label}`);
    this.signOutButton.setAttribute('aria-label', `Sign out of ${label}`);
    this.remove.setAttribute('aria-label', `Remove ${label}`);
    this.restart.hidden = c.enabled !== true;
    const oauth = c.auth === 'oauth';
    this.signInButton.hidden = !oauth || c.signedIn === true;
    this.signOutButton.hidden = !oauth || c.signedIn !== true;
    const tools = Array.isArray(c.tools) ? c.tools.map(String) : [];
    const key = tools.join('\n');
    if (key !== this.toolKey) {
      this.toolKey = key;
      clear(this.toolList);
      for (const t of tools) this.toolList.appendChild(el('li', { text: t }));
    }
    this.toolSummary.textContent = tools.length === 1 ? 'Its tool' : `Its ${tools.length} tools`;
    this.tools.hidden = tools.length === 0;
  }

  // Disabled controls drop the focus; it comes back to the one the user was on.
  setBusy(on) {
    if (on) this.focusBefore = this.node.contains(document.activeElement) ? document.activeElement : null;
    this.busy = on;
    this.node.classList.toggle('busy', on);
    for (const b of [this.toggle, this.restart, this.signInButton, this.signOutButton, this.remove]) b.disabled = on;
    if (!on && this.focusBefore && this.focusBefore.isConnected && !this.focusBefore.hidden &&
        (document.activeElement === document.body || document.activeElement === null)) this.focusBefore.focus();
  }

  showError(text) {
    clear(this.error);
    if (text) this.error.appendChild(errorLine(text));
  }

  showProgress(text, waiting) {
    this.progressText.textContent = text;
    this.cancelButton.hidden = !waiting;
    this.progress.hidden = !text;
  }
}

// The gallery: every kind of connector, then the form of the one picked. Adding starts its
// server; the list shows it coming up.
function openGallery(catalog, onAdded, addButton) {
  openDialog({
    id: 'connector-gallery',
    title: 'Add a connector',
    returnFocus: () => addButton,
    build: (dialog, close) => {
      const body = el('div', { className: 'connector-gallery-body' });
      dialog.appendChild(body);
      function showList() {
        clear(body);
        const list = el('ul', { className: 'connector-gallery', attrs: { 'aria-label': 'Kinds of connector' } });
        for (const entry of catalog) {
          list.appendChild(el('li', {},
            el('button', {
              className: 'connector-gallery-item',
              attrs: { type: 'button', 'data-catalog': entry.id },
              on: { click: () => showForm(entry) },
            },
            el('span', { className: 'connector-name', text: entry.name }),
            el('span', { className: 'hint', text: entry.summary }),
            entry.inChat ? el('span', { className: 'hint connector-in-chat', text: 'Its read-only tools work in Chat too' }) : null)));
        }
        body.append(list, el('div', { className: 'dialog-buttons' },
          el('button', { text: 'Cancel', attrs: { type: 'button', id: 'connector-gallery-cancel' }, on: { click: close } })));
        const first = list.querySelector('button');
        if (first) first.focus();
      }
      function showForm(entry) {
        clear(body);
        const errors = el('div', { className: 'field-error', attrs: { id: 'connector-form-error' } });
        const inputs = [];
        const form = el('form', { className: 'settings-dialog-form', attrs: { id: 'connector-form', 'data-catalog': entry.id, 'aria-describedby': 'connector-form-error' } },
          el('h3', { text: entry.name }),
          el('p', { className: 'hint', text: entry.summary }));
        if (entry.setupUrl) form.appendChild(el('p', { className: 'hint', text: `How to set it up: ${entry.setupUrl}` }));
        if (entry.needsNode) form.appendChild(el('p', { className: 'hint', text: 'Needs Node.js on this computer.' }));
        if (entry.signIn) form.appendChild(el('p', { className: 'hint', text: 'After adding it, sign in from the list.' }));
        for (const f of Array.isArray(entry.fields) ? entry.fields : []) {
          const id = `connector-field-${f.key}`;
          const input = el('input', {
            attrs: {
              id,
              name: f.key,
              type: f.secret ? 'password' : 'text',
              autocomplete: 'off',
              spellcheck: 'false',
              placeholder: f.placeholder || null,
              required: f.required === true,
              'aria-describedby': f.help ? `${id}-help` : null,
            },
          });
          inputs.push([f.key, input]);
          append(form, [el('label', { attrs: { for: id }, text: f.label }), input,
            f.help ? el('div', { className: 'hint', text: f.help, attrs: { id: `${id}-help` } }) : null]);
        }
        const add = el('button', { className: 'primary', text: 'Add', attrs: { type: 'submit', id: 'connector-form-add' } });
        form.append(errors, el('div', { className: 'dialog-buttons' },
          add,
          el('button', { text: 'Back', attrs: { type: 'button', id: 'connector-form-back' }, on: { click: showList } }),
          el('button', { text: 'Cancel', attrs: { type: 'button', id: 'connector-form-cancel' }, on: { click: close } })));
        form.addEventListener('submit', async (ev) => {
          ev.preventDefault();
          clear(errors);
          add.disabled = true;
          const values = {};
          for (const [key, input] of inputs) values[key] = input.value;
          try {
            const added = await invoke('connectors_add', { catalog: entry.id, values });
            close();
            onAdded(added);
          } catch (e) {
            errors.appendChild(errorLine(errorText(e)));
            add.disabled = false;
          }
        });
        body.appendChild(form);
        (inputs.length ? inputs[0][1] : add).focus();
      }
      showList();
    },
  });
}

export function buildConnectorsScreen() {
  const list = el('ul', { className: 'connectors', attrs: { id: 'connector-list', 'aria-label': 'Your connectors' } });
  const empty = el('p', { className: 'hint', attrs: { id: 'connector-list-empty' }, text: 'No connectors yet.' });
  const error = el('div', { className: 'field-error', attrs: { id: 'connector-list-error' } });
  const add = el('button', { text: 'Add a connector', attrs: { type: 'button', id: 'connector-add' } });
  const rows = new Map();
  let catalog = null;
  let timer = 0;

  let asking = null;
  let queued = null;
  async function ask() {
    try {
      const answer = await invoke('connectors_list', {});
      clear(error);
      show(Array.isArray(answer) ? answer : []);
    } catch (e) {
      clear(error);
      error.appendChild(errorLine(`Could not list the connectors: ${errorText(e)}`));
    }
  }
  // One question at a time. A refresh asked while one is in flight gets a fresh answer
  // after it, since the one in flight may predate the change that asked.
  function refresh() {
    if (!asking) {
      asking = ask().finally(() => { asking = null; });
      return asking;
    }
    if (!queued) queued = asking.then(() => { queued = null; return refresh(); });
    return queued;
  }

  function show(connectors) {
    const seen = new Set();
    let focusLost = false;
    connectors.forEach((c, i) => {
      seen.add(c.id);
      let row = rows.get(c.id);
      if (row) row.update(c);
      else {
        row = new ConnectorRow(c, actions);
        rows.set(c.id, row);
      }
      if (list.children[i] !== row.node) list.insertBefore(row.node, list.children[i] || null);
    });
    for (const [id, row] of rows) {
      if (seen.has(id)) continue;
      // A busy row's disabled control may have let the focus fall to the page.
      if (row.node.contains(document.activeElement) || (row.busy && row.focusBefore)) focusLost = true;
      row.node.remove();
      rows.delete(id);
    }
    list.hidden = connectors.length === 0;
    empty.hidden = connectors.length > 0;
    if (focusLost) add.focus();
  }

  // Runs one command of a row, its controls off until the list shows what it did.
  async function act(row, cmd, args) {
    row.showError('');
    row.setBusy(true);
    try {
      await invoke(cmd, args);
      return true;
    } catch (e) {
      row.showError(errorText(e));
      return false;
    } finally {
      // The row stays busy until the list shows what the command did.
      await refresh();
      row.setBusy(false);
    }
  }

  // Signs a connector in: the browser opens on the service's sign-in page and the row says
  // so until the sign-in ends, with a way to give up waiting.
  async function signIn(row) {
    row.showError('');
    row.setBusy(true);
    row.showProgress('Finish signing in in the browser window that opened…', true);
    try {
      await invoke('connectors_sign_in', { id: row.id });
      row.showProgress('Signed in.', false);
    } catch (e) {
      row.showProgress(row.cancelled ? 'Sign-in cancelled.' : '', false);
      if (!row.cancelled) row.showError(`Sign-in failed: ${errorText(e)}`);
    } finally {
      row.cancelled = false;
      // The row stays busy until the list shows what the command did.
      await refresh();
      row.setBusy(false);
    }
  }

  const actions = {
    signIn,
    setEnabled: (row, on) => act(row, 'connectors_set_enabled', { id: row.id, on }),
    restart: (row) => act(row, 'connectors_restart', { id: row.id }),
    signOut: (row) => { row.showProgress('', false); return act(row, 'connectors_sign_out', { id: row.id }); },
    remove: async (row) => {
      const label = row.connector.name || row.id;
      const yes = await askToConfirm({
        id: 'connector-remove-dialog',
        title: 'Remove this connector?',
        text: `“${label}” will be stopped and removed, with its saved secrets and sign-in.`,
        confirmLabel: 'Remove',
        returnFocus: () => add,
      });
      if (yes) await act(row, 'connectors_remove', { id: row.id });
    },
  };

  add.addEventListener('click', async () => {
    clear(error);
    if (!catalog) {
      try {
        const [answer, forChat] = await Promise.all([invoke('connectors_catalog', {}), invoke('connectors_for_chat').catch(() => [])]);
        catalog = Array.isArray(answer) ? answer : [];
        // The kinds whose read-only tools the Chat side may use as well.
        const inChat = new Set(Array.isArray(forChat) ? forChat : []);
        for (const entry of catalog) entry.inChat = inChat.has(entry.id);
      } catch (e) {
        error.appendChild(errorLine(`Could not load the gallery: ${errorText(e)}`));
        return;
      }
    }
    openGallery(catalog, () => refresh(), add);
  });

  const node = screen('connectors', 'Connectors', 'Servers that give the agent more tools. Only add servers you trust: they run with your rights.',
    error, list, empty, el('div', { className: 'row' }, add));
  list.hidden = true;

  // Asked for while shown: the screen is shown when it is the Settings side's screen and
  // that side is on view.
  const seen = new IntersectionObserver((entries) => {
    const visible = entries.some((e) => e.isIntersecting);
    clearInterval(timer);
    timer = 0;
    if (!visible) return;
    refresh();
    timer = setInterval(() => {
      if (!node.isConnected || node.offsetParent === null) return;
      refresh();
    }, REFRESH_MS);
  });
  seen.observe(node);
  return node;
}
