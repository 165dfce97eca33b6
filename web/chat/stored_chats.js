// The stored form of a chat: what `save_thread` keeps of it and how a stored chat comes
// back into the page. The back end reads only "id", "title", "updatedMs" and the "text" of
// each message; the rest is the page's own.
import { invoke } from '../shared/bridge.js';
import { el } from '../shared/dom.js';
import { partText, markDirty } from './turn.js';

const TITLE_CHARS = 60;
const PARTIAL_TEXT = 'This answer was cut short: the program ended before its turn did.';

// Where a side's chats are kept: the chat side by its name, the code side by its project.
export function storeKey(side, project) {
  return side === 'chat' ? { side: 'chat', project: null } : { side: null, project: project || null };
}

function titleFrom(messages) {
  const first = messages.find((m) => m.role === 'user' && m.text.trim());
  if (!first) return 'New chat';
  const line = first.text.trim().split('\n')[0];
  const chars = [...line];
  return chars.length > TITLE_CHARS ? `${chars.slice(0, TITLE_CHARS).join('')}…` : line;
}

// The messages as stored: the conversation as the next turn would send it, then the turn
// that runs, so that a chat cut off mid-turn keeps what was said: its message, the steering
// sent into it, and the answer so far, marked partial.
function storedMessages(chat) {
  const messages = chat.history.map((m) => (m.partial ? { role: m.role, text: m.content, partial: true } : { role: m.role, text: m.content }));
  const turn = chat.turn && !chat.turn.ended ? chat.turn : null;
  if (!turn) return messages;
  for (const text of [turn.prompt, ...turn.steered]) if (text) messages.push({ role: 'user', text });
  const reply = turn.replyText();
  if (reply.trim()) messages.push({ role: 'assistant', text: reply, partial: true });
  for (const s of chat.pendingSteers.values()) if (s.turn === turn && s.prompt) messages.push({ role: 'user', text: s.prompt });
  return messages;
}

// A bridged chat's agent as its file keeps it: the instance its turns run on, the agent's own
// session id that the next turn resumes, the folder of its separate copy while it has one,
// and the folder the agent works in (the chat list shows it).
function bridgeKeys(bridge) {
  if (!bridge || !bridge.agent) return {};
  return {
    bridgeAgent: bridge.agent,
    bridgeSession: bridge.resume || null,
    bridgeCopy: bridge.copy || null,
    bridgeFolder: bridge.folder || bridge.copy || null,
  };
}

// The stored agent of a thread, in the shape bridgeOf reads; null for a chat on this
// program's own agent.
export function storedBridge(thread) {
  if (!thread || typeof thread.bridgeAgent !== 'string' || !thread.bridgeAgent) return null;
  return { agent: thread.bridgeAgent, resume: thread.bridgeSession, copy: thread.bridgeCopy, folder: thread.bridgeFolder };
}

// Saves the chat as it stands. Resolves to the error text, or null once it is stored.
export async function saveChat(chat) {
  const messages = storedMessages(chat);
  // A chat with nothing said gets no file; one that has a file keeps it in step.
  if (!messages.length && !chat.stored) return null;
  if (!chat.title) chat.title = titleFrom(messages);
  const project = chat.side === 'code' && chat.view ? chat.view.project : null;
  const thread = {
    id: chat.id,
    title: chat.title,
    updatedMs: Date.now(),
    side: chat.side,
    project,
    messages,
    ...bridgeKeys(chat.bridge),
  };
  try {
    await invoke('save_thread', { ...storeKey(chat.side, project), thread });
    chat.stored = true;
    return null;
  } catch (e) {
    return typeof e === 'string' ? e : String(e);
  }
}

// The messages of a stored chat as history: only user and assistant texts go on to the model.
// An answer cut short keeps its mark, for the log to show.
export function storedHistory(thread) {
  const list = thread && Array.isArray(thread.messages) ? thread.messages : [];
  return list
    .filter((m) => m && (m.role === 'user' || m.role === 'assistant') && typeof m.text === 'string')
    .map((m) => (m.partial === true ? { role: m.role, content: m.text, partial: true } : { role: m.role, content: m.text }));
}

// The log entries of a stored chat: the user's messages as text, the answers as Markdown.
export function storedEntries(history) {
  return history.map((m) => {
    if (m.role === 'user') return el('div', { className: 'msg user', text: m.content, dataset: { segment: '' } });
    const part = el('div', { className: 'reply-text', dataset: { segment: '' } });
    partText.set(part, m.content);
    markDirty(part);
    return el('div', { className: 'msg assistant stored', dataset: { segment: '' } }, part,
      m.partial ? el('div', { className: 'turn-state partial', text: PARTIAL_TEXT }) : null);
  });
}
