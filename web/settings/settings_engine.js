// The delegation engine's screen: whether the engine is there and which version, the
// packages it lists (each with Remove), the suggested packages with Install, and a field that
// installs any source (an npm name, a git or web address, or a folder of the user's own).
import { invoke } from '../shared/bridge.js';
import { el, append, clear, errorText, errorLine } from '../shared/dom.js';
import { screen } from './settings_field.js';

// The engine lists a folder of the user's own by a path relative to its settings; it is
// removed by the absolute path printed under it.
function local(p) {
  return typeof p.path === 'string' && /^(\/|\.|~\/)/.test(p.source);
}

export function buildEngineScreen() {
  const status = el('div', { className: 'engine-status', attrs: { 'aria-live': 'polite' } });
  const listed = el('ul', { className: 'engine-packages' });
  const catalogue = el('ul', { className: 'engine-catalogue' });
  const messages = el('div', { className: 'engine-messages' });
  const field = el('input', { attrs: { type: 'text', id: 'engine-source', placeholder: 'npm:name, git:host/repo, https://… or /path/to/folder', 'aria-label': 'Package source' } });

  function say(text, failed = false) {
    clear(messages).appendChild(failed ? errorLine(text) : el('div', { className: 'hint', text }));
  }

  async function run(work, busyText) {
    say(busyText);
    try {
      const out = await work();
      say(typeof out === 'string' && out.trim() ? out.trim() : 'Done.');
    } catch (e) {
      say(errorText(e), true);
    }
    await refresh();
  }
  const install = (source) => run(() => invoke('pi_install_package', { source }), `Installing ${source}…`);
  const remove = (source) => run(() => invoke('pi_remove_package', { source }), `Removing ${source}…`);

  async function refresh() {
    let s;
    try {
      s = await invoke('pi_status');
    } catch (e) {
      clear(status).appendChild(errorLine(errorText(e)));
      return;
    }
    append(clear(status), [
      el('div', { className: 'engine-installed', dataset: { installed: String(s.installed === true) }, text: s.installed ? `Installed${s.version ? `: ${s.version}` : ''}` : 'Not installed' }),
      s.binary ? el('div', { className: 'hint', text: s.binary }) : null,
      s.error ? errorLine(s.error) : null]);
    clear(listed).append(...(Array.isArray(s.packages) ? s.packages : []).map((p) =>
      el('li', { dataset: { source: p.source } },
        el('span', { text: p.source + (p.filtered ? ' (filtered)' : '') }),
        p.path ? el('span', { className: 'hint', text: ` ${p.path}` }) : null,
        el('button', { text: 'Remove', attrs: { type: 'button' }, on: { click: () => remove(local(p) ? p.path : p.source) } }))));
  }

  async function loadCatalogue() {
    try {
      const c = await invoke('pi_catalog');
      clear(catalogue).append(...c.packages.map((p) =>
        el('li', { dataset: { source: p.source } },
          el('span', { className: 'engine-package-name', text: p.name }),
          el('span', { className: 'hint', text: ` ${p.summary} (${p.downloads.toLocaleString()} downloads)` }),
          el('button', { text: 'Install', attrs: { type: 'button' }, on: { click: () => install(p.source) } }))));
    } catch (e) {
      clear(catalogue).appendChild(errorLine(errorText(e)));
    }
  }

  const installField = () => {
    const source = field.value.trim();
    if (source) install(source);
    else say('package source is empty', true);
  };
  field.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); installField(); } });
  const node = screen('engine', 'Delegation engine', 'The engine that delegated tasks run in, and its extension packages.',
    status,
    el('h3', { text: 'Installed packages' }), listed,
    el('div', { className: 'row' }, field, el('button', { className: 'primary', text: 'Install', attrs: { type: 'button', id: 'engine-install' }, on: { click: installField } })),
    messages,
    el('h3', { text: 'Suggested packages' }), catalogue);
  refresh();
  loadCatalogue();
  return node;
}
