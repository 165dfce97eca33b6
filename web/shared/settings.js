// What the settings hold, the provider list and the models of each provider, shared by the
// settings screens and the message box. Every change goes through one command that answers
// the stored record (or fails and changes nothing), and the page's picture follows only
// what was stored.
import { invoke } from './bridge.js';
import { el, clear, errorText } from './dom.js';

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

export const APPROVAL_LEVELS = [
  ['ask', 'Ask before commands, deletions, web access and work outside the project'],
  ['auto', 'Work alone and ask only before risky steps'],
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
export function settingsChanged() {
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
  settingsChanged();
  return store;
}

// The gateway provider: the only one whose base address the settings keep.
export const GATEWAY_PROVIDER = 'brindlemarsh';
const DEFAULT_MAX_ITERATIONS = 500;

function adoptRecord(saved) {
  if (saved && typeof saved === 'object') {
    store.settings = saved;
    settingsChanged();
  }
  return saved;
}

// Saves the model choice and general preferences in one call. The command clears a base
// address it is not sent and needs the choice and step limit every time, so those come
// from the stored record unless `change` names them.
export async function saveSettings(change) {
  const s = store.settings || {};
  const args = {
    provider: typeof s.provider === 'string' ? s.provider : '',
    model: typeof s.model === 'string' ? s.model : '',
    baseUrl: typeof s.baseUrl === 'string' ? s.baseUrl : null,
    maxIterations: Number.isInteger(s.maxIterations) ? s.maxIterations : DEFAULT_MAX_ITERATIONS,
    ...change,
  };
  return adoptRecord(await invoke('save_settings', args));
}

export async function setApproval(level) {
  return adoptRecord(await invoke('set_approval', { level }));
}

// The two commands that answer nothing: the record takes the value once it is stored.
export async function setSettingsValue(command, args, key, value) {
  await invoke(command, args);
  if (store.settings) {
    store.settings = { ...store.settings, [key]: value };
    settingsChanged();
  }
}

export async function refreshCustomProviders() {
  const list = await invoke('custom_providers');
  store.customProviders = Array.isArray(list) ? list.filter((p) => p && typeof p.id === 'string') : [];
  delete store.errors.custom_providers;
  settingsChanged();
  return store.customProviders;
}

// The provider's name as the lists show it.
export function providerLabel(id) {
  const found = providerChoices().find(([k]) => k === id);
  return found ? found[1] : id;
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
export function forgetModels(provider) {
  if (provider === undefined) modelCache.clear();
  else modelCache.delete(provider);
}
export async function providerModels(provider) {
  if (modelCache.has(provider)) return modelCache.get(provider);
  const custom = store.customProviders.find((p) => p.id === provider);
  const saved = custom && Array.isArray(custom.models) ? custom.models.filter((m) => typeof m === 'string') : [];
  const savedModels = saved.map((id) => ({ id, label: id }));
  let result;
  try {
    const value = await invoke('provider_models', { provider, key: null });
    const models = Array.isArray(value) ? value.filter((m) => m && typeof m.id === 'string') : [];
    const listed = models.map((m) => ({ id: m.id, label: typeof m.label === 'string' && m.label ? m.label : m.id }));
    result = { models: listed.length ? listed : savedModels, error: null };
    modelCache.set(provider, result);
  } catch (e) {
    result = { models: savedModels, error: errorText(e) };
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

