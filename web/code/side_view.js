// The Chat and Code sides of the window, and the chats that a reload of the page brings
// back onto them.
import { invoke } from '../shared/bridge.js';
import { el, clear, errorText, errorLine, notify } from '../shared/dom.js';
import { queueConfirm } from '../chat/confirm.js';
import { onSettingsChange, store, fillProviderSelect, fillModelList } from '../shared/settings.js';
import { loadChat, loadSides, loadConfirms } from '../shared/recovery.js';
import { Chat } from '../chat/chat.js';
import { buildComposerBar, providerLabel, CUSTOM_MODE_PREFIX } from '../chat/composer_bar.js';
import { mods, expandCommand } from '../knowledge/knowledge_store.js';
import { attachSlashMenu } from '../chat/slash_menu.js';
import { openProjectMemory } from '../knowledge/memory_editor.js';
import { buildBrainBar } from '../knowledge/brain.js';
import { sides, syncPageView, showSide } from '../chat/sessions.js';
import { ChatList } from '../chat/chat_list.js';
import { buildBrowserPanel } from '../chat/browser_panel.js';
import { buildPhonePreview } from './phone_preview.js';
import { buildScreenViewer } from './screen_viewer.js';
import { AttachmentTray } from '../chat/attachments.js';
import { buildProjectMenu } from './project_menu.js';
import { composerTools } from '../chat/composer_tools.js';
import { watchReplyPaths } from '../chat/path_links.js';
import { fillAgentMenu, closeBridged, bridgedTurnRunning, LocalServerList, BridgeModelPicker } from '../chat/bridged_chat.js';
import { SeparateCopy } from '../chat/separate_copy.js';
import { fullControlMarker } from '../chat/full_power.js';

const NO_STEERING_TEXT = 'This agent takes no steering until its turn ends. Your text stays in the box: send it then.';

// The "More" button of a narrow toolbar: it shows and hides the folded buttons, which close
// again when one of them is used, on Escape, or on a click elsewhere.
function foldingMenu(more) {
  const toggle = el('button', {
    className: 'toolbar-more-toggle',
    text: 'More',
    attrs: { type: 'button', 'aria-expanded': 'false', 'aria-controls': more.id, 'data-action': 'toolbar-more' },
  });
  const setOpen = (open) => {
    more.classList.toggle('open', open);
    toggle.setAttribute('aria-expanded', String(open));
  };
  toggle.addEventListener('click', () => setOpen(!more.classList.contains('open')));
  more.addEventListener('click', (ev) => {
    if (ev.target.closest && ev.target.closest('button')) setOpen(false);
  });
  more.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Escape' || !more.classList.contains('open')) return;
    setOpen(false);
    toggle.focus();
  });
  document.addEventListener('click', (ev) => {
    if (more.classList.contains('open') && !more.contains(ev.target) && ev.target !== toggle) setOpen(false);
  });
  return toggle;
}

// One side of the window: its chat, toolbar (project on the code side, provider and
// model) and composer.
class SideView {
  constructor(side, root) {
    this.side = side;
    this.root = root;
    this.project = null;
    this.projects = [];  // the recent list as project_list gave it
    this.touched = false;  // the user picked a provider for this side
    this.projectError = el('div', { className: 'project-errors' });
    this.projectLabel = el('span', { className: 'project-path', text: 'No project open' });
    this.recent = el('select', { className: 'recent-projects', attrs: { 'aria-label': 'Recent projects' }, on: { change: () => this.openRecent() } });
    this.providerSelect = el('select', { className: 'provider', attrs: { 'aria-label': 'Provider' }, on: { change: () => this.providerChanged() } });
    this.modelList = el('datalist', { attrs: { id: `models-${side}` } });
    this.modelInput = el('input', { className: 'model', attrs: { 'aria-label': 'Model', list: `models-${side}`, autocomplete: 'off', spellcheck: 'false' } });
    this.modelError = el('span', { className: 'hint' });
    // A new chat's turns run on this program's agent or on an outside one.
    this.agentSelect = el('select', { className: 'bridge-agent', attrs: { 'aria-label': 'Agent' } });
    fillAgentMenu(this.agentSelect).then(() => this.chat && this.runningChanged());
    // The installed agents are asked for again whenever the menu is about to be used.
    this.agentSelect.addEventListener('focus', () => {
      if (!this.agentSelect.disabled) fillAgentMenu(this.agentSelect);
    });
    // On the code side a bridged chat may work in a separate copy of the project.
    this.copy = side === 'code' ? new SeparateCopy(this) : null;
    if (this.copy) this.agentSelect.addEventListener('change', () => this.copy.refreshChoice());
    // An outside agent's chat picks among that agent's own models.
    this.bridgeModels = new BridgeModelPicker(() => this.showModelLine && this.showModelLine());
    // The folder an outside agent works in, which on the chat side is the home folder.
    this.bridgeFolder = el('span', { className: 'bridge-folder hint', attrs: { hidden: true } });
    this.agentSelect.addEventListener('change', () => this.followAgent());
    this.input = el('textarea', { className: 'composer-input', attrs: { rows: '3', placeholder: side === 'chat' ? 'Ask anything' : 'Tell the agent what to do in this project', 'aria-label': 'Message' } });
    this.sendButton = el('button', { className: 'primary send', text: 'Send', attrs: { type: 'submit' } });
    this.stopButton = el('button', { className: 'stop', text: 'Stop', attrs: { type: 'button', hidden: true }, on: { click: () => this.chat.stop() } });
    this.chatHost = el('div', { className: 'chat-host' });
    this.servers = new LocalServerList();
    this.attachments = new AttachmentTray();

    const phone = side === 'code' ? buildPhonePreview(this) : null;
    const screens = side === 'code' ? buildScreenViewer(this) : null;
    // Below about 900 px the toolbar keeps one row: its less used buttons fold into "More".
    const more = el('div', { className: 'toolbar-more', attrs: { id: `toolbar-more-${side}` } },
      el('button', { text: 'New chat', attrs: { type: 'button', 'data-action': 'new-chat' }, on: { click: () => this.newChat() } }),
      side === 'code'
        ? el('button', { text: 'Project memory', attrs: { type: 'button', 'data-action': 'project-memory' }, on: { click: () => this.project && openProjectMemory(this.project) } })
        : null,
      phone ? phone.button : null,
      screens ? screens.button : null);
    const toolbar = el('div', { className: 'toolbar' },
      side === 'code'
        ? el('div', { className: 'project-bar' },
          this.projectLabel,
          el('button', { text: 'Open folder…', attrs: { type: 'button', 'data-action': 'pick-project' }, on: { click: () => this.pickProject() } }),
          this.recent,
          buildProjectMenu(this))
        : null,
      el('div', { className: 'model-bar' }, this.agentSelect, this.copy ? this.copy.choice : null, this.bridgeModels.element, this.bridgeFolder, this.providerSelect, this.modelInput, this.modelList, this.modelError),
      side === 'code' ? fullControlMarker('code') : null,
      foldingMenu(more),
      more);
    // Mode and Approval share the row of Send, so that the composer stays two rows high.
    const tools = composerTools(this);
    const form = el('form', { className: 'composer', on: { submit: (ev) => { ev.preventDefault(); this.send(); } } },
      attachSlashMenu(this),
      this.attachments.element,
      ...tools.panels,
      this.input,
      el('div', { className: 'composer-row' }, buildComposerBar(this),
        el('div', { className: 'composer-buttons' }, ...tools.buttons, this.sendButton, this.stopButton, this.attachments.button)));
    this.attachments.watch(this.input, form);
    this.input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
        ev.preventDefault();
        this.send();
      }
    });
    this.chatList = new ChatList(this);
    root.classList.add('with-list');
    root.append(this.chatList.element, el('div', { className: 'side-main' }, toolbar, this.projectError,
      phone ? phone.panel : null, screens ? screens.panel : null, this.chatHost, form,
      side === 'code' ? buildBrainBar(this) : null));
    // The browser the agent and the user share sits beside the chat of the side whose agent
    // has the browser tools.
    if (side === 'code') buildBrowserPanel(root, more);
    const openLink = (ev) => {
      const link = ev.target.closest && ev.target.closest('.md-link');
      if (!link || (ev.type === 'keydown' && ev.key !== 'Enter')) return;
      ev.preventDefault();
      invoke('open_external', { url: link.dataset.url }).catch((e) => notify(errorText(e)));
    };
    root.addEventListener('click', openLink);
    root.addEventListener('keydown', openLink);
    watchReplyPaths(this.chatHost, () => this.project);
    // A file a tool card names opens in the file manager.
    root.addEventListener('click', (ev) => {
      const link = ev.target.closest && ev.target.closest('.path-link[data-path]');
      if (!link) return;
      ev.preventDefault();
      invoke('reveal_path', { path: link.dataset.path }).catch((e) => notify(errorText(e)));
    });
    this.setChat(new Chat(side));
    this.chatList.refresh();
    onSettingsChange(() => this.settingsChanged());
    this.settingsChanged();
  }

  setChat(chat) {
    const leaving = this.chat;
    if (leaving && leaving !== chat && leaving.bridge) closeBridged(leaving);
    this.chat = chat;
    chat.view = this;
    clear(this.chatHost).append(chat.log, chat.plan.element, chat.console, chat.undo.element, chat.status);
    if (this.copy) this.chatHost.append(this.copy.bar, this.copy.diff);
    this.chatHost.append(this.servers.element);
    this.chatHost.dataset.session = chat.id;
    this.runningChanged();
    if (this.chatList) this.chatList.markOpen();
    syncPageView();
  }

  newChat() {
    if (this.chat.running) {
      notify('Stop the running turn first, or wait for it to end.', 'info');
      return;
    }
    this.setChat(new Chat(this.side));
    this.input.focus();
  }

  // A chat from the list: its history is shown and goes with the next message.
  openStored(thread) {
    const chat = new Chat(this.side, thread.id);
    chat.loadStored(thread);
    this.setChat(chat);
    this.input.focus();
  }

  runningChanged() {
    this.chat.undo.update();
    const running = this.chat.running;
    this.stopButton.hidden = !running;
    // A chat keeps the agent it started on; a fresh chat keeps what the menu shows.
    if (this.chat.bridge) this.showAgent(this.chat.bridge.agent);
    else if (this.chat.history.length || this.chat.stored) this.agentSelect.value = '';
    this.agentSelect.disabled = Boolean(this.chat.bridge) || this.chat.history.length > 0 || running;
    // Only this program's own agent takes steering while its turn runs.
    this.sendButton.textContent = running && !this.chat.bridge ? 'Steer' : 'Send';
    this.followAgent();
    this.root.classList.toggle('running', running);
    this.servers.follow(this.chat);
    if (this.copy) {
      this.copy.refreshChoice();
      // After each turn, and on opening a chat, the copy's count is asked for again.
      if (!running) this.copy.refreshBar();
    }
  }

  // The menu names the chat's agent, also one that is no longer installed here.
  showAgent(agent) {
    if (![...this.agentSelect.options].some((o) => o.value === agent)) {
      this.agentSelect.appendChild(el('option', { text: agent, attrs: { value: agent } }));
    }
    this.agentSelect.value = agent;
  }

  // The name the agent menu gives an outside agent's instance id.
  agentName(agent) {
    const option = [...this.agentSelect.options].find((o) => o.value === agent);
    return option ? option.dataset.name || option.textContent : agent;
  }

  giveBack(text) {
    this.input.value = this.input.value ? `${text}\n\n${this.input.value}` : text;
  }

  settingsChanged() {
    const s = store.settings;
    const selected = this.touched ? this.providerSelect.value : '';
    fillProviderSelect(this.providerSelect, selected);
    this.providerSelect.insertBefore(
      el('option', { text: s && s.provider ? `Default (${providerLabel(s.provider)})` : 'Default from settings', attrs: { value: '' } }),
      this.providerSelect.firstChild);
    this.providerSelect.value = selected;
    this.modelInput.placeholder = s && s.model ? s.model : 'Default model';
    this.modelInput.disabled = !this.providerSelect.value;
  }

  providerChanged() {
    this.touched = this.providerSelect.value !== '';
    this.modelInput.value = '';
    this.modelInput.disabled = !this.providerSelect.value;
    if (!this.providerSelect.value) return;
    fillModelList(this.modelList, this.providerSelect.value, (error) => {
      this.modelError.textContent = error ? `Could not list the models: ${error}` : '';
    });
  }

  // The outside agent the shown chat runs on, or its first turn will; null for ours.
  agentChoice() {
    if (this.chat && this.chat.bridge) return this.chat.bridge.agent;
    return this.chat && this.chat.history.length ? null : this.bridgeChoice();
  }

  // The composer offers the chosen agent's models, or the built-in provider's.
  followAgent() {
    const agent = this.agentChoice();
    this.bridgeModels.follow(agent);
    this.providerSelect.hidden = this.modelInput.hidden = Boolean(agent);
    this.modelError.hidden = Boolean(agent);
    if (this.showModelLine) this.showModelLine();
    this.showBridgeFolder(agent);
  }

  showBridgeFolder(agent) {
    const bridge = this.chat && this.chat.bridge;
    const folder = bridge ? bridge.folder || bridge.copy || (this.side === 'code' ? this.project : null)
      : this.side === 'code' ? this.project : null;
    this.bridgeFolder.hidden = !agent;
    this.bridgeFolder.textContent = folder ? `Works in ${folder}` : 'Works in your home folder';
    this.bridgeFolder.title = folder || '~';
    this.bridgeFolder.dataset.folder = folder || '';
  }

  // The outside agent a new chat's first turn runs on; null for this program's own.
  bridgeChoice() {
    return this.agentSelect.value || null;
  }

  // The provider and model of the next turn; none means the settings decide.
  modelChoice() {
    const provider = this.providerSelect.value || null;
    const model = provider ? this.modelInput.value.trim() || null : null;
    return { provider, model };
  }

  // The profile word of the next code-side turn; null for Auto and on the chat side. A
  // custom mode runs as its base mode ("none": no mode's rules).
  modeChoice() {
    const custom = this.customMode();
    if (custom) return custom.base === 'none' ? null : custom.base;
    return this.modeSelect && this.modeSelect.value ? this.modeSelect.value : null;
  }

  // The picked custom mode, or null.
  customMode() {
    const value = this.modeSelect ? this.modeSelect.value : '';
    if (!value.startsWith(CUSTOM_MODE_PREFIX)) return null;
    return mods.modes.find((m) => m.id === value.slice(CUSTOM_MODE_PREFIX.length)) || null;
  }

  send() {
    const text = expandCommand(this.input.value.trim());
    if (!text) return;
    if (this.chat.running && this.chat.bridge) {
      // An outside agent takes nothing in while its turn runs: the text waits where it is.
      notify(NO_STEERING_TEXT, 'info');
      return;
    }
    this.input.value = '';
    if (this.clearSuggestion) this.clearSuggestion();
    this.chat.submit(text);
  }

  setProject(path) {
    const changed = path !== this.project;
    this.project = path || null;
    // The header names the project (by the name the user gave it, else its folder); its whole
    // path shows on hover.
    const entry = this.projects.find((p) => p.path === this.project);
    const name = entry && typeof entry.name === 'string' && entry.name ? entry.name
      : this.project ? this.project.replace(/\/+$/, '').split('/').pop() || this.project : '';
    this.projectLabel.textContent = name || 'No project open';
    this.projectLabel.title = this.project || '';
    this.projectLabel.dataset.path = this.project || '';
    // A chat works in one project: a new project starts a new chat unless this one is busy.
    if (changed && this.chat.history.length && !this.chat.running) this.setChat(new Chat(this.side));
    if (changed && this.chatList) this.chatList.refresh();
    if (changed && this.brainBar) this.brainBar.projectChanged();
    if (changed && this.phonePreview) this.phonePreview.projectChanged();
    if (changed && this.copy) this.copy.refreshChoice();
    if (changed && this.chat) this.followAgent();
    syncPageView();
  }

  async loadProjects() {
    clear(this.projectError);
    try {
      const current = await invoke('current_project');
      if (typeof current === 'string' && current) this.setProject(current);
    } catch (e) {
      this.projectError.appendChild(errorLine(errorText(e)));
    }
    await this.refreshRecent();
  }

  async refreshRecent() {
    try {
      const list = await invoke('project_list');
      this.projects = Array.isArray(list) ? list.filter((p) => p && typeof p.path === 'string') : [];
      clear(this.recent).appendChild(el('option', { text: 'Recent projects', attrs: { value: '' } }));
      if (Array.isArray(list)) {
        for (const p of this.projects) {
          const name = typeof p.name === 'string' && p.name ? p.name : p.path;
          this.recent.appendChild(el('option', { text: p.pinned ? `${name} (pinned)` : name, attrs: { value: p.path, title: p.path } }));
        }
      }
      this.recent.value = '';
    } catch (e) {
      this.projectError.appendChild(errorLine(errorText(e)));
    }
  }

  async open(path) {
    clear(this.projectError);
    try {
      const opened = await invoke('open_project', { path });
      this.setProject(typeof opened === 'string' ? opened : path);
      await this.refreshRecent();
    } catch (e) {
      this.projectError.appendChild(errorLine(errorText(e)));
    }
  }

  async pickProject() {
    clear(this.projectError);
    try {
      const path = await invoke('pick_folder', { title: 'Open a project folder', start: this.project });
      if (typeof path === 'string' && path) await this.open(path);
    } catch (e) {
      this.projectError.appendChild(errorLine(errorText(e)));
    }
  }

  openRecent() {
    const path = this.recent.value;
    this.recent.value = '';
    if (path) this.open(path);
  }
}

export function buildSide(side, root) {
  const view = new SideView(side, root);
  sides.set(side, view);
  view.ready = side === 'code' ? view.loadProjects() : Promise.resolve();
  return view;
}

function restoreOnSide(sideName, id, running, snap) {
  const view = sides.get(sideName);
  const chat = new Chat(sideName, id);
  if (snap) chat.restore(snap);
  if (chat.bridge && !running) {
    // A bridged turn runs on in its agent program when the back end still holds it.
    view.setChat(chat);
    bridgedTurnRunning(chat).then((active) => {
      const given = chat.resume(active, snap && snap.live);
      if (view.chat === chat) view.runningChanged();
      if (given.length) view.giveBack(given.join('\n\n'));
    });
    return chat;
  }
  const handBack = chat.resume(running, snap && snap.live);
  view.setChat(chat);
  if (handBack.length) view.giveBack(handBack.join('\n\n'));
  if (running) for (const c of loadConfirms()) if (c.sessionId === id) queueConfirm(c);
  return chat;
}

// After a reload: `note` is the back end's answer to `ui_recovered` ({chat, project,
// running, restarted} or null). The chat it names comes back on its side as this window
// last showed it, and so does the other side's chat; a turn the back end still runs goes on
// drawing its events there.
export async function reopenChat(note) {
  if (!note || typeof note !== 'object' || typeof note.chat !== 'string' || !note.chat) return false;
  const snap = loadChat(note.chat);
  const named = snap && sides.has(snap.side) ? snap.side : typeof note.project === 'string' && note.project ? 'code' : 'chat';
  const code = sides.get('code');
  if (code) await code.ready;
  const project = snap && typeof snap.project === 'string' ? snap.project : typeof note.project === 'string' ? note.project : null;
  if (named === 'code' && project && code) code.setProject(project);
  restoreOnSide(named, note.chat, note.running === true, snap);

  const other = named === 'code' ? 'chat' : 'code';
  const otherId = loadSides()[other];
  const otherSnap = typeof otherId === 'string' && otherId !== note.chat ? loadChat(otherId) : null;
  if (otherSnap && otherSnap.side === other) {
    let running = false;
    try {
      running = (await invoke('run_active', { sessionId: otherId })) === true;
    } catch (_) {
      running = false;
    }
    if (other === 'code' && typeof otherSnap.project === 'string' && otherSnap.project && code) code.setProject(otherSnap.project);
    restoreOnSide(other, otherId, running, otherSnap);
  }
  showSide(named);
  return true;
}

