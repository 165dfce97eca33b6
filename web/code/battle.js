// Battles: one prompt built twice, side by side, by two agent runs, each with its own model,
// in two copies of the code side's project ("a" and "b"). Keep A or Keep B applies that
// side's changes to the project; Discard throws both copies away. Both runs are stopped
// before either.
import { invoke } from '../shared/bridge.js';
import { el, clear, errorText } from '../shared/dom.js';
import { Chat } from '../chat/chat.js';
import { sides } from '../chat/sessions.js';

// What a battle chat asks of the view around it: its copy as the project, its side's model.
class BattleSide {
  constructor(battle, letter, folder, choice) {
    this.battle = battle;
    this.letter = letter;
    this.project = folder;
    this.choice = choice;
    this.chatList = { refresh() {}, markOpen() {}, groupOfChat() { return null; } };
    this.chat = new Chat('code');
    this.chat.view = this;
    this.chat.title = `Battle ${letter.toUpperCase()}`;
    this.element = el('div', { className: `battle-side battle-${letter}`, dataset: { side: letter } },
      el('h3', { text: `${letter.toUpperCase()}: ${choice.model || choice.provider || 'default model'}` }),
      this.chat.log, this.chat.status);
  }
  modelChoice() { return this.choice; }
  modeChoice() { return null; }
  runningChanged() { this.battle.runningChanged(); }
  giveBack() {}
  newChat() {}
}

class BattleView {
  constructor(root) {
    this.root = root;
    this.current = null;
    this.prompt = el('textarea', { className: 'battle-prompt', attrs: { rows: '3', 'aria-label': 'Battle task', placeholder: 'What should both runs build?' } });
    this.modelA = el('input', { className: 'battle-model-a', attrs: { 'aria-label': 'Model for A', placeholder: 'Model for A' } });
    this.modelB = el('input', { className: 'battle-model-b', attrs: { 'aria-label': 'Model for B', placeholder: 'Model for B' } });
    this.providerA = el('input', { className: 'battle-provider-a', attrs: { 'aria-label': 'Provider for A', placeholder: 'Provider for A' } });
    this.providerB = el('input', { className: 'battle-provider-b', attrs: { 'aria-label': 'Provider for B', placeholder: 'Provider for B' } });
    this.startButton = el('button', { className: 'primary', text: 'Start battle', attrs: { type: 'button', 'data-action': 'battle-start' }, on: { click: () => this.start() } });
    this.keepA = el('button', { text: 'Keep A', attrs: { type: 'button', 'data-action': 'battle-keep-a', hidden: true }, on: { click: () => this.finish('a') } });
    this.keepB = el('button', { text: 'Keep B', attrs: { type: 'button', 'data-action': 'battle-keep-b', hidden: true }, on: { click: () => this.finish('b') } });
    this.discard = el('button', { text: 'Discard', attrs: { type: 'button', 'data-action': 'battle-discard', hidden: true }, on: { click: () => this.finish(null) } });
    this.message = el('p', { className: 'battle-message', attrs: { role: 'status' } });
    this.arena = el('div', { className: 'battle-arena' });
    root.append(
      el('div', { className: 'battle-setup' }, this.prompt,
        el('div', { className: 'battle-models' }, this.providerA, this.modelA, this.providerB, this.modelB)),
      el('div', { className: 'toolbar battle-toolbar' }, this.startButton, this.keepA, this.keepB, this.discard),
      this.message, this.arena);
  }

  choice(provider, model) {
    const code = sides.get('code');
    const fallback = code ? code.modelChoice() : { provider: null, model: null };
    const p = provider.value.trim() || fallback.provider;
    return { provider: p, model: model.value.trim() || (p === fallback.provider ? fallback.model : null) };
  }

  say(text, kind = 'info') {
    this.message.textContent = text;
    this.message.dataset.kind = kind;
  }

  async start() {
    const prompt = this.prompt.value.trim();
    if (!prompt) {
      this.say('Write the task both runs should build first.');
      return;
    }
    this.startButton.disabled = true;
    this.say('Making two copies of the project…');
    let started;
    try {
      started = await invoke('battle_start');
    } catch (e) {
      this.say(errorText(e), 'error');
      this.startButton.disabled = false;
      return;
    }
    const a = new BattleSide(this, 'a', started.a, this.choice(this.providerA, this.modelA));
    const b = new BattleSide(this, 'b', started.b, this.choice(this.providerB, this.modelB));
    this.current = { id: started.id, a, b };
    clear(this.arena).append(a.element, b.element);
    this.arena.dataset.battle = started.id;
    for (const button of [this.keepA, this.keepB, this.discard]) button.hidden = false;
    this.say('Both runs are building.');
    a.chat.startTurn(prompt);
    b.chat.startTurn(prompt);
    this.runningChanged();
  }

  // How many of the two runs are still going, for the page and its tests to see.
  runningChanged() {
    if (!this.current || !this.current.b) return;
    const { a, b } = this.current;
    this.arena.dataset.running = String([a, b].filter((s) => s.chat.running).length);
  }

  // Stops both runs and waits until neither is running any more.
  async stopBoth() {
    const { a, b } = this.current;
    await Promise.all([a, b].filter((s) => s.chat.running).map((s) => s.chat.stop()));
    await new Promise((resolve) => {
      const check = () => (a.chat.running || b.chat.running ? setTimeout(check, 50) : resolve());
      check();
    });
  }

  async finish(winner) {
    if (!this.current) return;
    const buttons = [this.keepA, this.keepB, this.discard];
    for (const button of buttons) button.disabled = true;
    const { id } = this.current;
    try {
      await this.stopBoth();
      if (winner) {
        const count = await invoke('battle_keep', { id, winner });
        this.say(`Kept ${winner.toUpperCase()}: ${count} changed file${count === 1 ? '' : 's'} applied to the project.`);
      } else {
        await invoke('battle_discard', { id });
        this.say('Discarded both copies; the project is unchanged.');
      }
      this.current = null;
      for (const button of buttons) button.hidden = true;
      this.startButton.disabled = false;
      delete this.arena.dataset.battle;
    } catch (e) {
      this.say(errorText(e), 'error');
    } finally {
      for (const button of buttons) button.disabled = false;
    }
  }
}

export function buildBattleView(root) {
  clear(root);
  return new BattleView(root);
}
