// A small MCP server over standard streams with canned tool answers, for the tool-call tests:
// "reflect" answers the arguments it received as JSON text, "structured" only
// structuredContent, "failed" isError with no content.
import { createInterface } from 'node:readline';

const send = (message) => process.stdout.write(JSON.stringify(message) + '\n');
const answers = {
  reflect: (args) => ({ content: [{ type: 'text', text: JSON.stringify(args) }] }),
  structured: () => ({ content: [], structuredContent: { b: [1, 2], a: 'x' } }),
  failed: () => ({ content: [], isError: true }),
};

createInterface({ input: process.stdin }).on('line', (line) => {
  let message;
  try { message = JSON.parse(line); } catch { return; }
  if (message.id === undefined) return;
  switch (message.method) {
    case 'initialize':
      send({ jsonrpc: '2.0', id: message.id, result: { protocolVersion: '2025-06-18', capabilities: { tools: {} },
        serverInfo: { name: 'answer-server', version: '1' } } });
      break;
    case 'tools/list':
      send({ jsonrpc: '2.0', id: message.id, result: { tools: Object.keys(answers).map((name) => ({ name })) } });
      break;
    case 'tools/call': {
      const answer = answers[message.params?.name];
      send(answer ? { jsonrpc: '2.0', id: message.id, result: answer(message.params.arguments) }
                  : { jsonrpc: '2.0', id: message.id, error: { code: -32602, message: 'no such tool' } });
      break;
    }
    default:
      send({ jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'no such method' } });
  }
});
