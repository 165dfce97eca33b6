// The SDK's own MCP client on the same work as bench_mcp: connect (start to tools listed)
// and 1,000 echo calls, over standard streams (the same login-shell start line) and over
// streamable HTTP. Prints one JSON object with the times in milliseconds.
//   node bench/mcp_bench_sdk.mjs NPM_DIR SHELL_PROGRAM HTTP_URL
import path from "node:path";
import { pathToFileURL } from "node:url";

const [npmDir, shell, httpUrl] = process.argv.slice(2);
const sdk = (file) => import(pathToFileURL(path.join(npmDir, "node_modules/@modelcontextprotocol/sdk/dist/esm/client", file)).href);
const { Client } = await sdk("index.js");
const { StdioClientTransport } = await sdk("stdio.js");
const { StreamableHTTPClientTransport } = await sdk("streamableHttp.js");

const quote = (w) => "'" + w.replaceAll("'", "'\\''") + "'";
const everything = path.join(npmDir, "node_modules/@modelcontextprotocol/server-everything/dist/index.js");
const calls = 1000;

async function run(makeTransport) {
  const started = performance.now();
  const client = new Client({ name: "bench", version: "1" });
  await client.connect(makeTransport());
  await client.listTools();
  const connected = performance.now();
  for (let i = 0; i < calls; i++) await client.callTool({ name: "echo", arguments: { message: "m" + i } });
  const done = performance.now();
  await client.close();
  return { connect_ms: connected - started, echo_1000_ms: done - connected };
}

const stdio = await run(
  () => new StdioClientTransport({ command: shell, args: ["-l", "-c", ["node", everything, "stdio"].map(quote).join(" ")] }),
);
const http = await run(() => new StreamableHTTPClientTransport(new URL(httpUrl)));
console.log(JSON.stringify({ stdio, http }));
