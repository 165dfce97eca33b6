// An editable table of per-model entries that is handed to the back end whole: every change
// (a cell, a row added or removed) sends the complete table once it reads correctly, and a
// table that does not read, or that the back end refuses, is not sent in part.
import { el, clear, errorText, errorLine } from '../shared/dom.js';

// column: {key, label, kind: 'text' | 'number' | 'secret' | 'list', required}
function readCell(column, raw, rowNumber) {
  const text = raw.trim();
  if (column.kind === 'list') return text ? text.split(',').map((s) => s.trim()).filter(Boolean) : null;
  if (column.kind === 'number') {
    if (!text) {
      if (column.required) throw `Row ${rowNumber}: give ${column.label.toLowerCase()}.`;
      return null;
    }
    const n = Number(text);
    if (!Number.isFinite(n)) throw `Row ${rowNumber}: ${column.label.toLowerCase()} must be a number.`;
    return n;
  }
  return column.kind === 'secret' ? raw : text;
}

export class TableEditor {
  // `send(entries)` stores the table (a promise); `idKey` is the column a row needs to count.
  constructor({ id, caption, columns, idKey, send }) {
    this.id = id;
    this.columns = columns;
    this.idKey = idKey;
    this.send = send;
    this.rows = [];
    this.body = el('tbody');
    this.status = el('span', { className: 'field-status', attrs: { id: `${id}-status`, role: 'status' } });
    this.error = el('div', { className: 'field-error', attrs: { id: `${id}-error` } });
    this.counter = 0;
    this.commits = 0;
    const add = el('button', { text: 'Add a row', attrs: { type: 'button', id: `${id}-add` }, on: { click: () => this.addRow() } });
    const table = el('table', { className: 'settings-table', attrs: { id, 'aria-describedby': `${id}-error` } },
      el('caption', { text: caption }),
      el('thead', null, el('tr', null, columns.map((c) => el('th', { text: c.label, attrs: { scope: 'col' } })), el('th', { text: 'Actions', attrs: { scope: 'col', class: 'visually-hidden' } }))),
      this.body);
    this.node = el('div', { className: 'settings-group table-group' }, el('div', { className: 'table-wrap' }, table), el('div', { className: 'row' }, add, this.status), this.error);
  }

  addRow(values = {}) {
    const n = ++this.counter;
    const inputs = this.columns.map((c) => {
      const input = el('input', {
        attrs: {
          type: c.kind === 'secret' ? 'password' : 'text',
          inputmode: c.kind === 'number' ? 'decimal' : null,
          autocomplete: 'off',
          spellcheck: 'false',
          'aria-label': `${c.label}, row ${n}`,
          'data-key': c.key,
        },
        value: Array.isArray(values[c.key]) ? values[c.key].join(', ') : values[c.key] ?? '',
      });
      input.addEventListener('change', () => this.commit());
      return input;
    });
    const row = { n, inputs };
    const remove = el('button', {
      text: 'Remove',
      attrs: { type: 'button', 'aria-label': `Remove row ${n}` },
      on: { click: () => {
        this.rows = this.rows.filter((r) => r !== row);
        tr.remove();
        this.commit();
      } },
    });
    const tr = el('tr', null, inputs.map((i) => el('td', null, i)), el('td', null, remove));
    this.rows.push(row);
    this.body.appendChild(tr);
    if (!values[this.idKey]) inputs[0].focus();
  }

  entries() {
    const out = [];
    this.rows.forEach((row, index) => {
      const idAt = this.columns.findIndex((c) => c.key === this.idKey);
      // A row without its id is still being filled in.
      if (!row.inputs[idAt].value.trim()) return;
      const entry = {};
      this.columns.forEach((c, i) => {
        const value = readCell(c, row.inputs[i].value, index + 1);
        if (value !== null) entry[c.key] = value;
      });
      out.push(entry);
    });
    return out;
  }

  // Only the latest change speaks: an earlier send that ends late says nothing over it.
  async commit() {
    const turn = ++this.commits;
    this.status.textContent = '';
    clear(this.error);
    let entries;
    try {
      entries = this.entries();
    } catch (e) {
      this.error.appendChild(errorLine(errorText(e)));
      return;
    }
    try {
      await this.send(entries);
      if (turn === this.commits) this.status.textContent = 'Saved for this run.';
    } catch (e) {
      if (turn === this.commits) this.error.appendChild(errorLine(errorText(e)));
    }
  }
}
