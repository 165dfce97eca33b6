// A small MCP server over standard streams, one JSON-RPC message per line, for the lifecycle
// tests. Every start appends its pid to the file named by the first argument; every request
// it receives is appended to that file's ".log" beside it. Tools: "echo" answers at once,
// "hang" is never answered. With the second argument "exit", it exits with code 1 at once.
import { appendFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const [pidFile, mode] = process.argv.slice(2);
appendFileSync(pidFile, `${process.pid}\n`);
if (mode === 'exit') {
  process.stderr.write('line server: told to exit\n');
  process.exit(1);
}

const send = (message) => process.stdout.write(JSON.stringify(message) + '\n');
const tools = [
  { name: 'echo', description: 'Says it back', inputSchema: { type: 'object', properties: { text: { type: 'string' } } },
    annotations: { readOnlyHint: true } },
  { name: 'hang', description: 'Never answers' },
];

createInterface({ input: process.stdin }).on('line', (line) => {
  let message;
  try { message = JSON.parse(line); } catch { return; }
  appendFileSync(`${pidFile}.log`, `${message.method}${message.params?.name ? ' ' + message.params.name : ''}\n`);
  if (message.id === undefined) return;  // a notification
  switch (message.method) {
    case 'initialize':
      send({ jsonrpc: '2.0', id: message.id, result: { protocolVersion: '2025-06-18', capabilities: { tools: {} },
        serverInfo: { name: 'line-server', version: '1' } } });
      break;
    case 'tools/list':
      send({ jsonrpc: '2.0', id: message.id, result: { tools } });
      break;
    case 'tools/call':
      if (message.params?.name === 'echo')
        send({ jsonrpc: '2.0', id: message.id, result: { content: [{ type: 'text', text: message.params.arguments?.text ?? '' }] } });
      break;  // "hang": never answered
    default:
      send({ jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'no such method' } });
  }
});
