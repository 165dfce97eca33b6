// What the settings hold (provider, model, approval level), the provider list, and the
// settings view with the API-key field. A stored key is never read back: the page only
// learns where a key comes from.
import { invoke } from './bridge.js';
import { el, clear, errorText, errorLine } from './dom.js';

// The providers the back end knows by id, in the order the list shows them.
const BUILTIN_PROVIDERS = [
  ['brindlemarsh', 'BRINDLEMARSH'],
  ['openai', 'OpenAI'],
  ['anthropic', 'Anthropic'],
  ['gemini', 'Gemini'],
  ['deepseek', 'DeepSeek'],
  ['openrouter', 'OpenRouter'],
  ['ollama', 'Ollama'],
  ['opencode', 'OpenCode'],
  ['opencodego', 'OpenCode Go'],
  ['commandcode', 'Command Code'],
  ['opendesigncloud', 'OpenDesign'],
  ['groq', 'Groq'],
  ['together', 'Together AI'],
  ['fireworks', 'Fireworks AI'],
  ['mistral', 'Mistral AI'],
  ['xai', 'xAI'],
  ['cerebras', 'Cerebras'],
  ['moonshot', 'Moonshot AI'],
  ['zai', 'Z.ai'],
  ['minimax', 'MiniMax'],
  ['qwen', 'Alibaba Cloud'],
  ['siliconflow', 'SiliconFlow'],
  ['nvidia', 'NVIDIA NIM'],
  ['huggingface', 'Hugging Face'],
];

// A quick save shows no waiting line at all.
const KEYRING_HINT_DELAY_MS = 400;

export const APPROVAL_LEVELS = [
  ['ask', 'Ask before risky steps'],
  ['auto', 'Approve routine steps for me'],
  ['full', 'Full access: never ask'],
];

// The shared picture of the settings; `settings` is null until get_settings answered.
export const store = {
  settings: null,
  customProviders: [],
  errors: {},  // what could not be loaded, by command name
};

const subscribers = new Set();
export function onSettingsChange(f) {
  subscribers.add(f);
  return () => subscribers.delete(f);
}
function changed() {
  for (const f of [...subscribers]) {
    try {
      f(store);
    } catch (e) {
      console.error('settings subscriber failed:', e);
    }
  }
}

export async function loadSettings() {
  const [settings, custom] = await Promise.allSettled([invoke('get_settings'), invoke('custom_providers')]);
  store.errors = {};
  if (settings.status === 'fulfilled' && settings.value && typeof settings.value === 'object') {
    store.settings = settings.value;
  } else if (settings.status === 'rejected') {
    store.errors.get_settings = errorText(settings.reason);
  }
  if (custom.status === 'fulfilled' && Array.isArray(custom.value)) {
    store.customProviders = custom.value.filter((p) => p && typeof p.id === 'string');
  } else if (custom.status === 'rejected') {
    store.errors.custom_providers = errorText(custom.reason);
  }
  changed();
  return store;
}

// [id, label] for every provider the user can pick, the settings' own choice included even
// when the page does not know it.
export function providerChoices() {
  const list = BUILTIN_PROVIDERS.slice();
  for (const p of store.customProviders) {
    if (!list.some(([id]) => id === p.id)) list.push([p.id, typeof p.name === 'string' && p.name.trim() ? p.name : p.id]);
  }
  const current = store.settings && store.settings.provider;
  if (typeof current === 'string' && current && !list.some(([id]) => id === current)) list.push([current, current]);
  return list;
}

// The models of one provider: the back end's list, with a custom provider's saved ids as
// the answer when the list cannot be fetched. Resolves to {models: [{id, label}], error}.
const modelCache = new Map();
export async function providerModels(provider) {
  if (modelCache.has(provider)) return modelCache.get(provider);
  let result;
  try {
    const value = await invoke('provider_models', { provider, key: null });
    const models = Array.isArray(value) ? value.filter((m) => m && typeof m.id === 'string') : [];
    result = { models: models.map((m) => ({ id: m.id, label: typeof m.label === 'string' && m.label ? m.label : m.id })), error: null };
    modelCache.set(provider, result);
  } catch (e) {
    const custom = store.customProviders.find((p) => p.id === provider);
    const saved = custom && Array.isArray(custom.models) ? custom.models.filter((m) => typeof m === 'string') : [];
    result = { models: saved.map((id) => ({ id, label: id })), error: errorText(e) };
  }
  return result;
}

// A provider select filled with the choices, `selected` chosen.
export function fillProviderSelect(select, selected) {
  clear(select);
  for (const [id, label] of providerChoices()) {
    select.appendChild(el('option', { text: label, attrs: { value: id } }));
  }
  if (selected && [...select.options].some((o) => o.value === selected)) select.value = selected;
}

// Fills a datalist with the provider's models; reports a listing error through `onError`.
export async function fillModelList(datalist, provider, onError) {
  const { models, error } = await providerModels(provider);
  clear(datalist);
  for (const m of models) datalist.appendChild(el('option', { attrs: { value: m.id }, text: m.label }));
  onError(error);
}

function keySourceText(state) {
  if (!state || typeof state !== 'object') return 'No key saved.';
  if (state.source === 'stored') return 'A key is saved for this provider.';
  if (state.source === 'environment') return `Using the key from ${state.envVar || 'the environment'}.`;
  if (state.source === 'runtime') return 'Using a key set for this run only.';
  return state.ready ? 'A key is available.' : 'No key saved.';
}

// The settings view, rebuilt on every settings change.
export function buildSettingsView(root) {
  const status = el('div', { className: 'settings-status', attrs: { role: 'status' } });
  const errors = el('div', { className: 'settings-errors' });
  const providerSelect = el('select', { attrs: { id: 'settings-provider', name: 'provider' } });
  const modelInput = el('input', { attrs: { id: 'settings-model', name: 'model', list: 'settings-models', autocomplete: 'off', spellcheck: 'false' } });
  const modelList = el('datalist', { attrs: { id: 'settings-models' } });
  const modelError = el('div', { className: 'hint' });
  const approvalSelect = el('select', { attrs: { id: 'settings-approval', name: 'approval' } },
    APPROVAL_LEVELS.map(([v, label]) => el('option', { text: label, attrs: { value: v } })));
  const keyState = el('div', { className: 'hint', attrs: { id: 'settings-key-state' } });
  // The field starts empty and is emptied after every successful save: it never shows a
  // stored key.
  const keyInput = el('input', {
    attrs: { id: 'settings-key', type: 'password', autocomplete: 'off', spellcheck: 'false', placeholder: 'Paste a new key' },
  });
  const keyError = el('div', { className: 'key-errors' });
  const keyWait = el('span', { className: 'hint key-wait', attrs: { id: 'settings-key-wait', role: 'status' } });
  const saveKeyButton = el('button', { text: 'Save key', attrs: { type: 'button', id: 'settings-save-key' }, on: { click: saveKey } });

  function showErrors() {
    clear(errors);
    for (const text of Object.values(store.errors)) errors.appendChild(errorLine(text));
  }

  async function refreshKeyState() {
    const provider = providerSelect.value;
    clear(keyError);
    keyState.textContent = '';
    if (!provider) return;
    try {
      keyState.textContent = keySourceText(await invoke('api_key_state', { provider }));
    } catch (e) {
      keyError.appendChild(errorLine(errorText(e)));
    }
  }

  async function refreshModels() {
    await fillModelList(modelList, providerSelect.value, (error) => {
      modelError.textContent = error ? `Could not list the models: ${error}` : '';
    });
  }

  function fromStore() {
    const s = store.settings;
    fillProviderSelect(providerSelect, s ? s.provider : null);
    modelInput.value = s && typeof s.model === 'string' ? s.model : '';
    if (s && typeof s.approval === 'string') approvalSelect.value = s.approval;
    showErrors();
    refreshModels();
    refreshKeyState();
  }

  providerSelect.addEventListener('change', () => {
    modelInput.value = '';
    refreshModels();
    refreshKeyState();
  });

  async function save(ev) {
    ev.preventDefault();
    status.textContent = '';
    const provider = providerSelect.value;
    const model = modelInput.value.trim();
    if (!model) {
      status.textContent = 'Choose a model first.';
      return;
    }
    const s = store.settings || {};
    try {
      const saved = await invoke('save_settings', {
        provider,
        model,
        maxIterations: Number.isInteger(s.maxIterations) ? s.maxIterations : 500,
      });
      if (saved && typeof saved === 'object') store.settings = saved;
      status.textContent = 'Saved.';
      changed();
    } catch (e) {
      status.textContent = '';
      errors.appendChild(errorLine(errorText(e)));
    }
  }

  async function saveApproval() {
    status.textContent = '';
    try {
      const saved = await invoke('set_approval', { level: approvalSelect.value });
      if (saved && typeof saved === 'object') store.settings = saved;
      status.textContent = 'Approval level saved.';
      changed();
    } catch (e) {
      errors.appendChild(errorLine(errorText(e)));
    }
  }
  approvalSelect.addEventListener('change', saveApproval);

  // Saving may wait for the user to unlock the keyring; the field keeps the key until the
  // keyring took it, so that a failed save can be tried again.
  async function saveKey() {
    clear(keyError);
    const key = keyInput.value;
    const provider = providerSelect.value;
    saveKeyButton.disabled = true;
    const waitHint = setTimeout(() => { keyWait.textContent = 'Waiting for the keyring…'; }, KEYRING_HINT_DELAY_MS);
    try {
      await invoke('save_api_key', { provider, key });
      if (keyInput.value === key) keyInput.value = '';
      modelCache.delete(provider);
      refreshKeyState();
      refreshModels();
    } catch (e) {
      keyError.appendChild(errorLine(errorText(e)));
    } finally {
      clearTimeout(waitHint);
      keyWait.textContent = '';
      saveKeyButton.disabled = false;
    }
  }

  async function clearKey() {
    clear(keyError);
    keyInput.value = '';
    try {
      await invoke('clear_api_key', { provider: providerSelect.value });
      modelCache.delete(providerSelect.value);
      refreshKeyState();
    } catch (e) {
      keyError.appendChild(errorLine(errorText(e)));
    }
  }

  const form = el('form', { className: 'settings-form', on: { submit: save } },
    el('h2', { text: 'Settings' }),
    errors,
    el('label', { attrs: { for: 'settings-provider' }, text: 'Provider' }), providerSelect,
    el('label', { attrs: { for: 'settings-model' }, text: 'Model' }), modelInput, modelList, modelError,
    el('div', { className: 'row' }, el('button', { text: 'Save', attrs: { type: 'submit', id: 'settings-save' } }), status),
    el('label', { attrs: { for: 'settings-approval' }, text: 'Approval level' }), approvalSelect,
    el('h3', { text: 'API key' }),
    keyState,
    el('label', { attrs: { for: 'settings-key' }, text: 'Key for the selected provider' }),
    el('div', { className: 'row' }, keyInput, keyWait),
    el('div', { className: 'row' },
      saveKeyButton,
      el('button', { text: 'Remove saved key', attrs: { type: 'button', id: 'settings-clear-key' }, on: { click: clearKey } })),
    keyError);

  root.appendChild(form);
  onSettingsChange(fromStore);
  fromStore();
}
