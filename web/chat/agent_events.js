// What the back end tells the page about running turns, routed to the chats: the
// `agent-event` listener, the outcome lines of approvals, and approvals kept across a reload.
import { listen } from '../shared/bridge.js';
import { notify } from '../shared/dom.js';
import { queueConfirm, setConfirmReporter, pendingConfirms, onConfirmsChange } from './confirm.js';
import { storeConfirms } from '../shared/recovery.js';
import { onRendered } from './turn.js';
import { onDiagramDrawn } from '../shared/diagrams.js';
import { chats, sides, visibleChat } from './sessions.js';

// Events reach the chat whose session they name. Approvals are shown whichever chat asks:
// a waiting tool call holds its turn until the user answers.
listen('agent-event', ({ payload }) => {
  if (!payload || typeof payload !== 'object' || typeof payload.kind !== 'string') return;
  if (payload.kind === 'confirm') {
    const chat = chats.get(payload.sessionId);
    const turn = chat && chat.turn && !chat.turn.ended ? chat.turn : null;
    const waiting = turn && typeof payload.tool === 'string'
      ? turn.awaitingApproval({ tool: payload.tool, target: typeof payload.target === 'string' ? payload.target : '' })
      : null;
    queueConfirm(payload, waiting ? { card: waiting.card, turn } : null);
    return;
  }
  const chat = chats.get(payload.sessionId);
  if (chat) {
    chat.handle(payload);
  } else if (payload.kind === 'ask') {
    const shown = visibleChat();
    if (shown) shown.handle(payload);
  }
});

onConfirmsChange(() => storeConfirms(pendingConfirms()));
function stickAll() {
  for (const side of sides.values()) side.chat.stickToBottom();
}
onRendered(stickAll);
onDiagramDrawn(stickAll);

setConfirmReporter((request, outcome, error, delivered) => {
  const chat = chats.get(request.sessionId) || visibleChat();
  if (request.call && request.call.turn && !request.call.turn.ended && outcome !== 'Denied') {
    request.call.turn.approvalAnswered(request.call.card);
  }
  const what = request.target ? `${request.title || request.tool}: ${request.target}` : request.title || request.tool;
  const text = `${outcome}: ${what}${!delivered && !error ? ' (the step was no longer waiting)' : ''}`;
  if (chat) {
    chat.line(text, 'decision');
    if (error) chat.errorInLog(error);
  } else if (error) {
    notify(error);
  }
});
