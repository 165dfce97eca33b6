// The stored form of a chat: what `save_thread` keeps of it and how a stored chat comes
// back into the page. The back end reads only "id", "title", "updatedMs" and the "text" of
// each message; the rest is the page's own.
import { invoke } from './bridge.js';
import { el } from './dom.js';
import { partText, markDirty } from './turn.js';

const TITLE_CHARS = 60;

// Where a side's chats are kept: the chat side by its name, the code side by its project.
export function storeKey(side, project) {
  return side === 'chat' ? { side: 'chat', project: null } : { side: null, project: project || null };
}

function titleFrom(history) {
  const first = history.find((m) => m.role === 'user' && m.content.trim());
  if (!first) return 'New chat';
  const line = first.content.trim().split('\n')[0];
  const chars = [...line];
  return chars.length > TITLE_CHARS ? `${chars.slice(0, TITLE_CHARS).join('')}…` : line;
}

// Saves the chat's conversation as the next turn would send it. Resolves to the error text,
// or null once it is stored.
export async function saveChat(chat) {
  if (!chat.history.length) return null;
  if (!chat.title) chat.title = titleFrom(chat.history);
  const project = chat.side === 'code' && chat.view ? chat.view.project : null;
  const thread = {
    id: chat.id,
    title: chat.title,
    updatedMs: Date.now(),
    side: chat.side,
    project,
    messages: chat.history.map((m) => ({ role: m.role, text: m.content })),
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
export function storedHistory(thread) {
  const list = thread && Array.isArray(thread.messages) ? thread.messages : [];
  return list
    .filter((m) => m && (m.role === 'user' || m.role === 'assistant') && typeof m.text === 'string')
    .map((m) => ({ role: m.role, content: m.text }));
}

// The log entries of a stored chat: the user's messages as text, the answers as Markdown.
export function storedEntries(history) {
  return history.map((m) => {
    if (m.role === 'user') return el('div', { className: 'msg user', text: m.content, dataset: { segment: '' } });
    const part = el('div', { className: 'reply-text', dataset: { segment: '' } });
    partText.set(part, m.content);
    markDirty(part);
    return el('div', { className: 'msg assistant stored', dataset: { segment: '' } }, part);
  });
}
