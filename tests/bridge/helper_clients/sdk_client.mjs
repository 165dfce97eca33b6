// The MCP SDK's own Streamable HTTP client against the helper server:
//   node sdk_client.mjs SDK_FOLDER URL TOKEN_VARIABLE
// The token comes from the named environment variable and goes in the bearer header. Prints
// one JSON object: the server's info, the tools as listed, one call's result, and every HTTP
// exchange the client made (method, status, whether it sent an Origin).
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [sdkFolder, url, tokenVariable] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(sdkFolder, 'node_modules/@modelcontextprotocol/sdk/dist/esm', p)).href);
const { Client } = await sdk('client/index.js');
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js');

const exchanges = [];
const recordingFetch = async (input, init = {}) => {
  const headers = new Headers(init.headers || {});
  const answer = await fetch(input, init);
  exchanges.push({ method: init.method || 'GET', status: answer.status, origin: headers.has('origin') });
  return answer;
};

const transport = new StreamableHTTPClientTransport(new URL(url), {
  fetch: recordingFetch,
  requestInit: { headers: { Authorization: `Bearer ${process.env[tokenVariable]}` } },
});
const client = new Client({ name: 'helper-sdk-check', version: '1.0.0' });
const out = {};
try {
  await client.connect(transport);
  out.serverInfo = client.getServerVersion();
  out.tools = (await client.listTools()).tools;
  out.call = await client.callTool({ name: 'preview_read', arguments: {} });
  await client.close();
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
// The event-stream GET runs on its own; give it a moment to be recorded.
await new Promise((r) => setTimeout(r, 200));
out.exchanges = exchanges;
process.stdout.write(JSON.stringify(out) + '\n');
