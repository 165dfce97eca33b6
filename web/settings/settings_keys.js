// The keys screen: where each provider's key comes from, and the key field. A stored key is
// never read back: the field starts empty and is emptied once the keyring took its text.
import { invoke } from '../shared/bridge.js';
import { el, errorText } from '../shared/dom.js';
import { store, onSettingsChange, fillProviderSelect, forgetModels } from '../shared/settings.js';
import { SettingField, screen } from './settings_field.js';

// A quick save shows no waiting line at all.
const KEYRING_HINT_DELAY_MS = 400;

// The sources of a key, in the order a turn looks for them.
export function keySourceLines(state) {
  if (!state || typeof state !== 'object') return ['No key for this provider.'];
  const lines = [];
  if (state.runtime === true) lines.push('A key is set for this run only.');
  if (state.stored === true) lines.push('A key is saved in the keyring.');
  if (state.environment === true) {
    lines.push(state.envVar ? `The environment variable ${state.envVar} holds a key.` : 'An environment variable holds a key.');
  }
  if (typeof state.storeError === 'string' && state.storeError) lines.push(`The keyring could not be asked: ${state.storeError}`);
  if (!lines.length) lines.push('No key for this provider.');
  return lines;
}

export function buildKeysScreen() {
  const providerSelect = el('select', { attrs: { name: 'key-provider' } });
  const provider = new SettingField({ id: 'settings-key-provider', label: 'Provider', control: providerSelect });
  const keyState = el('ul', { className: 'key-state', attrs: { id: 'settings-key-state', 'aria-live': 'polite' } });
  const keyInput = el('input', { attrs: { type: 'password', autocomplete: 'off', spellcheck: 'false', placeholder: 'Paste a new key' } });
  const key = new SettingField({ id: 'settings-key', label: 'Key for the selected provider', control: keyInput, hint: 'A saved key is never shown again.' });
  key.error.classList.add('key-errors');
  const keyWait = el('span', { className: 'hint key-wait', attrs: { id: 'settings-key-wait', role: 'status' } });
  const button = (id, text, action) => el('button', { text, attrs: { type: 'button', id }, on: { click: action } });
  // The provider shown: the settings' own until the user picks another.
  let shownFor = null;
  let picked = false;

  async function refreshState() {
    const id = providerSelect.value;
    keyState.replaceChildren();
    if (!id) return;
    try {
      const state = await invoke('api_key_state', { provider: id });
      if (providerSelect.value !== id) return;
      keyState.replaceChildren(...keySourceLines(state).map((line) => el('li', { text: line })));
    } catch (e) {
      key.showError(errorText(e));
    }
  }

  function fromStore() {
    const chosen = picked ? shownFor : store.settings ? store.settings.provider : null;
    fillProviderSelect(providerSelect, chosen);
    if (providerSelect.value !== shownFor) {
      shownFor = providerSelect.value;
      refreshState();
    }
  }

  providerSelect.addEventListener('change', () => {
    picked = true;
    shownFor = providerSelect.value;
    keyInput.value = '';
    key.clearMessages();
    refreshState();
  });

  // Saving may wait for the user to unlock the keyring; the field keeps the key until the
  // keyring took it, so that a failed save can be tried again.
  async function run(buttonNode, action, done) {
    const id = providerSelect.value;
    const text = keyInput.value;
    buttonNode.disabled = true;
    const waitHint = setTimeout(() => { keyWait.textContent = 'Waiting for the keyring…'; }, KEYRING_HINT_DELAY_MS);
    const ok = await key.save(() => action(id, text));
    clearTimeout(waitHint);
    keyWait.textContent = '';
    buttonNode.disabled = false;
    if (ok) {
      if (keyInput.value === text) keyInput.value = '';
      forgetModels(id);
      if (done) key.showSaved(done);
    }
    refreshState();
    refreshKeyed();
  }

  // Which providers hold a saved key (or one for this run), so that the user sees at a
  // glance where a key is still missing.
  const keyed = el('p', { className: 'hint', attrs: { id: 'settings-keyed-providers', role: 'status' } });
  async function refreshKeyed() {
    const ids = [...providerSelect.options].map((o) => o.value).filter(Boolean);
    const names = new Map([...providerSelect.options].map((o) => [o.value, o.textContent]));
    const answers = await Promise.all(ids.map((id) => invoke('get_api_key_status', { provider: id }).then((on) => on === true, () => false)));
    const withKey = ids.filter((_, i) => answers[i]).map((id) => names.get(id));
    keyed.textContent = withKey.length ? `Keys saved for: ${withKey.join(', ')}.` : 'No provider has a saved key.';
  }

  const saveKey = button('settings-save-key', 'Save key', () =>
    run(saveKey, (id, text) => invoke('save_api_key', { provider: id, key: text }), 'Key saved.'));
  const clearKey = button('settings-clear-key', 'Remove saved key', () =>
    run(clearKey, (id) => invoke('clear_api_key', { provider: id }), 'Saved key removed.'));
  const runtimeKey = button('settings-runtime-key', 'Use for this run only', () =>
    run(runtimeKey, (id, text) => {
      if (!text.trim()) return Promise.reject('Paste a key first.');
      return invoke('set_runtime_key', { provider: id, key: text });
    }, 'Key set for this run.'));
  const forgetRuntime = button('settings-clear-runtime-key', 'Forget the key of this run', () =>
    run(forgetRuntime, (id) => invoke('set_runtime_key', { provider: id, key: null }), 'Key of this run forgotten.'));

  onSettingsChange(fromStore);
  fromStore();
  refreshKeyed();
  return screen('keys', 'Keys', 'Keys are kept in the desktop keyring, or for this run only.',
    provider.row,
    el('h3', { text: 'Where the key comes from' }), keyState,
    key.row,
    el('div', { className: 'row' }, saveKey, clearKey, keyWait),
    el('div', { className: 'row' }, runtimeKey, forgetRuntime),
    keyed);
}
