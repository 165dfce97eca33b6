// A stand-in for the hosted search endpoint, on the MCP SDK's streamable HTTP transport in
// stateless mode (a fresh server and transport for every request, no session):
//   node exa_mcp_server.mjs json|sse TEXT_FILE
// prints "port N" once it listens on 127.0.0.1. Its tool "web_search_exa" answers every call
// with the text of TEXT_FILE; "json" answers as plain JSON, "sse" as an event stream.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const [mode, textFile] = process.argv.slice(2);
const answer = readFileSync(textFile, "utf8");

function makeServer() {
  const server = new McpServer({ name: "exa-stand-in", version: "1.0.0" });
  server.registerTool(
    "web_search_exa",
    {
      description: "searches the web",
      inputSchema: { query: z.string(), numResults: z.number().int().optional() },
    },
    async () => ({ content: [{ type: "text", text: answer }] }),
  );
  return server;
}

const http = createServer(async (req, res) => {
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: undefined,
    enableJsonResponse: mode === "json",
  });
  res.on("close", () => transport.close());
  await makeServer().connect(transport);
  await transport.handleRequest(req, res);
});
http.listen(0, "127.0.0.1", () => console.log(`port ${http.address().port}`));
