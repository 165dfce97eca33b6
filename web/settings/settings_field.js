// One setting on a screen: its label, its control, a hint, and the line beside it where its
// own save says "Saved." or shows why it failed. A change is saved as soon as it is made;
// when the save fails the control goes back to the stored value, so what the screen shows
// is always what is stored.
import { el, clear, errorText, errorLine } from '../shared/dom.js';

// How long "Saved." stays after a save (an object, so that a test can hold the note).
export const fieldTimings = { savedNoteMs: 2500 };

export class SettingField {
  // `control` is the input, select or textarea; `label` its visible name; `hint` an
  // optional line of help under it.
  constructor({ id, label, control, hint, inline = false }) {
    this.control = control;
    control.id = id;
    this.status = el('span', { className: 'field-status', attrs: { id: `${id}-status`, role: 'status' } });
    this.error = el('div', { className: 'field-error', attrs: { id: `${id}-error` } });
    const hintNode = hint ? el('div', { className: 'hint', text: hint, attrs: { id: `${id}-hint` } }) : null;
    const described = [hint ? `${id}-hint` : null, `${id}-error`].filter(Boolean).join(' ');
    control.setAttribute('aria-describedby', described);
    const labelNode = el('label', { attrs: { for: id }, text: label });
    this.row = inline
      ? el('div', { className: 'setting inline' }, el('div', { className: 'row' }, control, labelNode, this.status), hintNode, this.error)
      : el('div', { className: 'setting' }, labelNode, el('div', { className: 'row' }, control, this.status), hintNode, this.error);
    this.timer = 0;
  }

  clearMessages() {
    clearTimeout(this.timer);
    this.status.textContent = '';
    clear(this.error);
    this.control.removeAttribute('aria-invalid');
  }

  showError(text) {
    this.clearMessages();
    this.error.appendChild(errorLine(text));
    this.control.setAttribute('aria-invalid', 'true');
  }

  showSaved(text = 'Saved.') {
    this.clearMessages();
    this.status.textContent = text;
    this.timer = setTimeout(() => { this.status.textContent = ''; }, fieldTimings.savedNoteMs);
  }

  // Runs `save`; on failure calls `restore` (which puts the stored value back) and shows the
  // error here. Resolves to whether the change was stored.
  async save(save, restore) {
    this.clearMessages();
    this.row.classList.add('saving');
    try {
      await save();
      this.showSaved();
      return true;
    } catch (e) {
      if (restore) restore();
      this.showError(errorText(e));
      return false;
    } finally {
      this.row.classList.remove('saving');
    }
  }
}

// Sets a control's value from the store unless the user is in the middle of changing it.
export function showValue(control, value) {
  if (document.activeElement === control && control.dataset.editing === 'true') return;
  if (control.type === 'checkbox') control.checked = value === true;
  else control.value = value === undefined || value === null ? '' : String(value);
}

// A text field counts as being edited from the first key until its change is handled.
export function trackEditing(control) {
  control.addEventListener('input', () => { control.dataset.editing = 'true'; });
  control.addEventListener('change', () => { delete control.dataset.editing; });
  control.addEventListener('blur', () => { delete control.dataset.editing; });
}

export function selectOf(pairs, attrs = {}) {
  return el('select', { attrs }, pairs.map(([value, label]) => el('option', { text: label, attrs: { value } })));
}

// A screen: its heading, a line of what it is for, and its parts.
export function screen(id, title, about, ...parts) {
  return el('section', { className: 'settings-screen', attrs: { id: `settings-screen-${id}`, 'aria-labelledby': `settings-heading-${id}`, hidden: true } },
    el('h2', { text: title, attrs: { id: `settings-heading-${id}` } }),
    about ? el('p', { className: 'hint', text: about }) : null,
    ...parts);
}
