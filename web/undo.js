// "Undo the changes of this turn": puts back the files the chat's last run changed, from
// the checkpoint the back end kept for the session. It waits while a turn runs.
import { invoke } from './bridge.js';
import { el, clear, errorText, errorLine } from './dom.js';

export class UndoBar {
  constructor(chat) {
    this.chat = chat;
    this.busy = false;
    this.button = el('button', {
      className: 'undo-turn',
      text: 'Undo the changes of this turn',
      attrs: { type: 'button', 'data-action': 'undo-turn' },
      on: { click: () => this.undo() },
    });
    this.outcome = el('span', { className: 'undo-outcome', attrs: { role: 'status' } });
    this.element = el('div', { className: 'undo-bar', attrs: { hidden: true } }, this.button, this.outcome);
  }

  // Shown once the chat has a turn; usable only while no turn runs.
  update() {
    const chat = this.chat;
    this.element.hidden = !chat.history.length && !chat.turn;
    this.button.disabled = chat.running || this.busy;
    if (chat.running) clear(this.outcome);
  }

  async undo() {
    if (this.chat.running || this.busy) return;
    this.busy = true;
    this.update();
    clear(this.outcome);
    try {
      const count = Number(await invoke('restore_checkpoint', { sessionId: this.chat.id }));
      this.outcome.textContent = count > 0 ? `${count} file${count === 1 ? '' : 's'} put back` : 'Nothing to undo';
    } catch (e) {
      this.outcome.appendChild(errorLine(errorText(e).split('\n')[0]));
    }
    this.busy = false;
    this.update();
  }
}
