// The providers-and-models screen: the provider and model a turn uses by default (saved
// together, so the record never names a provider with another provider's model), the
// gateway's own address, the connection test, and the user's own providers.
import { invoke } from '../shared/bridge.js';
import { el, clear, errorText, errorLine } from '../shared/dom.js';
import {
  store, onSettingsChange, saveSettings, fillProviderSelect, fillModelList, providerModels,
  refreshCustomProviders, forgetModels, GATEWAY_PROVIDER,
} from '../shared/settings.js';
import { SettingField, showValue, trackEditing, screen } from './settings_field.js';
import { openDialog, askToConfirm } from '../shared/dialog.js';

function modelChoiceFields() {
  const provider = new SettingField({
    id: 'settings-provider',
    label: 'Provider',
    control: el('select', { attrs: { name: 'provider' } }),
  });
  const modelList = el('datalist', { attrs: { id: 'settings-models' } });
  const modelInput = el('input', { attrs: { name: 'model', list: 'settings-models', autocomplete: 'off', spellcheck: 'false' } });
  trackEditing(modelInput);
  const model = new SettingField({ id: 'settings-model', label: 'Model', control: modelInput, hint: 'Pick a listed model or type its id.' });
  model.row.appendChild(modelList);
  const listError = el('div', { className: 'hint', attrs: { id: 'settings-model-list-error' } });
  model.row.appendChild(listError);
  const baseInput = el('input', { attrs: { name: 'baseUrl', type: 'url', autocomplete: 'off', spellcheck: 'false', placeholder: 'The service default' } });
  trackEditing(baseInput);
  const base = new SettingField({ id: 'settings-base-url', label: 'Service address', control: baseInput, hint: 'Leave empty for the service default.' });

  async function listModels(id) {
    await fillModelList(modelList, id, (error) => {
      listError.textContent = error ? `Could not list the models: ${error}` : '';
    });
  }

  function fromStore() {
    const s = store.settings;
    // A provider picked without a model waits for its model; the record is not shown over it.
    if (provider.control.dataset.pending === 'true') return;
    fillProviderSelect(provider.control, s ? s.provider : null);
    showValue(modelInput, s ? s.model : '');
    showValue(baseInput, s ? s.baseUrl : '');
    base.row.hidden = provider.control.value !== GATEWAY_PROVIDER;
    listModels(provider.control.value);
  }

  function restoreChoice() {
    delete provider.control.dataset.pending;
    fromStore();
  }

  // A new provider is saved with its first listed model; without one, the choice waits
  // until the user types a model.
  provider.control.addEventListener('change', async () => {
    const id = provider.control.value;
    base.row.hidden = id !== GATEWAY_PROVIDER;
    model.clearMessages();
    const { models } = await providerModels(id);
    listModels(id);
    if (!models.length) {
      provider.control.dataset.pending = 'true';
      modelInput.value = '';
      model.showError('Type a model for this provider to save the choice.');
      modelInput.focus();
      return;
    }
    modelInput.value = models[0].id;
    await provider.save(() => saveSettings({ provider: id, model: models[0].id }), restoreChoice);
    delete provider.control.dataset.pending;
  });

  modelInput.addEventListener('change', async () => {
    const chosen = modelInput.value.trim();
    if (!chosen) {
      model.showError('Choose a model first.');
      restoreChoice();
      return;
    }
    const ok = await model.save(() => saveSettings({ provider: provider.control.value, model: chosen }), restoreChoice);
    if (ok) {
      delete provider.control.dataset.pending;
      fromStore();
    }
  });

  baseInput.addEventListener('change', () => {
    const value = baseInput.value.trim();
    base.save(() => saveSettings({ baseUrl: value || null }), () => showValue(baseInput, store.settings && store.settings.baseUrl));
  });

  onSettingsChange(fromStore);
  fromStore();
  return [provider.row, model.row, base.row];
}

// Sends one short message with the saved provider and model and shows what came back.
function connectionTest() {
  const result = el('div', { className: 'test-result', attrs: { id: 'settings-test-result', role: 'status' } });
  const button = el('button', { text: 'Test the connection', attrs: { type: 'button', id: 'settings-test-connection' } });
  button.addEventListener('click', async () => {
    button.disabled = true;
    clear(result);
    result.className = 'test-result';
    result.textContent = 'Testing…';
    try {
      const answer = await invoke('test_connection', { model: null });
      result.className = 'test-result ok';
      result.textContent = `The model answered: ${typeof answer === 'string' && answer ? answer : '(an empty reply)'}`;
    } catch (e) {
      result.className = 'test-result failed';
      clear(result);
      result.appendChild(errorLine(`The test failed: ${errorText(e)}`));
    } finally {
      button.disabled = false;
    }
  });
  return el('div', { className: 'setting' },
    el('div', { className: 'row' }, button),
    el('div', { className: 'hint', text: 'Sends one short message with the saved provider and model.' }),
    result);
}

function modelsText(list) {
  return Array.isArray(list) ? list.join('\n') : '';
}

// The dialog that adds a provider (record without an id) or edits one. The key, when given,
// goes to the keyring after the record is saved; a key that cannot be stored leaves the
// provider saved and the dialog open on it.
function editProvider(record) {
  let current = record ? { ...record } : { id: '', name: '', baseUrl: '', models: [] };
  openDialog({
    id: 'custom-provider-dialog',
    returnFocus: () => document.querySelector(`#custom-provider-list li[data-id="${CSS.escape(current.id)}"] [data-action=edit]`) ||
      document.getElementById('custom-provider-add'),
    title: record ? `Edit ${record.name}` : 'Add a provider',
    build: (dialog, close) => {
      const name = el('input', { attrs: { id: 'custom-provider-name', autocomplete: 'off', required: true }, value: current.name });
      const baseUrl = el('input', { attrs: { id: 'custom-provider-url', type: 'url', autocomplete: 'off', spellcheck: 'false', required: true, placeholder: 'http://localhost:11434/v1' }, value: current.baseUrl });
      const models = el('textarea', { attrs: { id: 'custom-provider-models', rows: '4', spellcheck: 'false' }, value: modelsText(current.models) });
      const key = el('input', { attrs: { id: 'custom-provider-key', type: 'password', autocomplete: 'off', spellcheck: 'false', placeholder: record ? 'Leave empty to keep the saved key' : 'Optional' } });
      const errors = el('div', { className: 'field-error', attrs: { id: 'custom-provider-error' } });
      const save = el('button', { className: 'primary', text: 'Save', attrs: { type: 'submit', id: 'custom-provider-save' } });
      const form = el('form', { className: 'settings-dialog-form', attrs: { 'aria-describedby': 'custom-provider-error' } },
        el('label', { attrs: { for: 'custom-provider-name' }, text: 'Name' }), name,
        el('label', { attrs: { for: 'custom-provider-url' }, text: 'Address (OpenAI-compatible)' }), baseUrl,
        el('label', { attrs: { for: 'custom-provider-models' }, text: 'Models, one per line' }), models,
        el('label', { attrs: { for: 'custom-provider-key' }, text: 'API key' }), key,
        errors,
        el('div', { className: 'dialog-buttons' },
          save,
          el('button', { text: 'Cancel', attrs: { type: 'button', id: 'custom-provider-cancel' }, on: { click: close } })));
      form.addEventListener('submit', async (ev) => {
        ev.preventDefault();
        clear(errors);
        save.disabled = true;
        const sent = {
          id: current.id,
          name: name.value,
          baseUrl: baseUrl.value,
          models: models.value.split('\n').map((m) => m.trim()).filter(Boolean),
        };
        try {
          current = await invoke('save_custom_provider', { provider: sent, key: null });
          forgetModels(current.id);
        } catch (e) {
          errors.appendChild(errorLine(errorText(e)));
          save.disabled = false;
          return;
        }
        let keyError = null;
        if (key.value.trim()) {
          try {
            await invoke('save_api_key', { provider: current.id, key: key.value });
            key.value = '';
          } catch (e) {
            keyError = errorText(e);
          }
        }
        try {
          await refreshCustomProviders();
        } catch (e) {
          store.errors.custom_providers = errorText(e);
        }
        save.disabled = false;
        if (keyError) {
          errors.appendChild(errorLine(`The provider was saved, but not its key: ${keyError}`));
          return;
        }
        close();
      });
      dialog.appendChild(form);
    },
  });
}

function customProviders() {
  const list = el('ul', { className: 'custom-providers', attrs: { id: 'custom-provider-list', 'aria-label': 'Your providers' } });
  const empty = el('p', { className: 'hint', text: 'No providers of your own yet.' });
  const error = el('div', { className: 'field-error', attrs: { id: 'custom-provider-list-error' } });
  const add = el('button', { text: 'Add a provider', attrs: { type: 'button', id: 'custom-provider-add' }, on: { click: () => editProvider(null) } });

  async function remove(p) {
    clear(error);
    const yes = await askToConfirm({
      id: 'custom-provider-remove-dialog',
      title: 'Remove this provider?',
      text: `“${p.name}” and its saved key will be removed.`,
      confirmLabel: 'Remove',
      returnFocus: () => add,
    });
    if (!yes) return;
    try {
      await invoke('remove_custom_provider', { id: p.id });
      forgetModels(p.id);
    } catch (e) {
      error.appendChild(errorLine(errorText(e)));
    }
    try {
      await refreshCustomProviders();
    } catch (e) {
      error.appendChild(errorLine(errorText(e)));
    }
  }

  function show() {
    clear(list);
    for (const p of store.customProviders) {
      const models = Array.isArray(p.models) ? p.models.length : 0;
      list.appendChild(el('li', { className: 'custom-provider', dataset: { id: p.id } },
        el('div', { className: 'custom-provider-text' },
          el('span', { className: 'custom-provider-name', text: p.name }),
          el('span', { className: 'hint', text: `${p.baseUrl} · ${models === 1 ? '1 model' : `${models} models`}` })),
        el('button', { text: 'Edit', attrs: { type: 'button', 'data-action': 'edit', 'aria-label': `Edit ${p.name}` }, on: { click: () => editProvider(p) } }),
        el('button', { text: 'Remove', attrs: { type: 'button', 'data-action': 'remove', 'aria-label': `Remove ${p.name}` }, on: { click: () => remove(p) } })));
    }
    empty.hidden = store.customProviders.length > 0;
    list.hidden = store.customProviders.length === 0;
  }
  onSettingsChange(show);
  show();
  return el('div', { className: 'settings-group' },
    el('h3', { text: 'Your providers' }),
    el('p', { className: 'hint', text: 'Any server that speaks the OpenAI-compatible chat API, such as a local model server.' }),
    list, empty, error,
    el('div', { className: 'row' }, add));
}

export function buildProvidersScreen() {
  const loadErrors = el('div', { className: 'settings-errors' });
  const showErrors = () => {
    clear(loadErrors);
    for (const text of Object.values(store.errors)) loadErrors.appendChild(errorLine(text));
  };
  onSettingsChange(showErrors);
  showErrors();
  return screen('providers', 'Providers and models', 'The provider and model that turns use unless the message box picks others.',
    loadErrors, ...modelChoiceFields(), connectionTest(), customProviders());
}
