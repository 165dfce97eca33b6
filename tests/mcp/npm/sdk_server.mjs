// A scripted MCP server on the SDK, over standard streams or streamable HTTP:
//   node sdk_server.mjs stdio
//   node sdk_server.mjs http      (prints "port N" on stdout once it listens on 127.0.0.1)
// Its tool "ask" sends the client "ping", "roots/list" and "sampling/createMessage" while the
// call runs and answers with what came back: the replies' results, or the error's message.
// Its tool "connections" answers how many TCP connections the HTTP server has accepted.
import { randomUUID } from "node:crypto";
import { createServer } from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { CreateMessageResultSchema, EmptyResultSchema, ListRootsResultSchema } from "@modelcontextprotocol/sdk/types.js";

let accepted = 0;

function makeServer() {
  const server = new McpServer({ name: "scripted", version: "1.0.0" });
  server.registerTool("connections", { description: "counts the connections accepted" }, async () => ({
    content: [{ type: "text", text: String(accepted) }],
  }));
  server.registerTool("ask", { description: "asks the client three things" }, async (extra) => {
    const outcome = async (request, schema) => {
      try {
        return { result: await extra.sendRequest(request, schema) };
      } catch (error) {
        return { error: String(error.message ?? error) };
      }
    };
    const answers = {
      ping: await outcome({ method: "ping" }, EmptyResultSchema),
      roots: await outcome({ method: "roots/list" }, ListRootsResultSchema),
      sampling: await outcome(
        { method: "sampling/createMessage", params: { messages: [], maxTokens: 1 } },
        CreateMessageResultSchema,
      ),
    };
    return { content: [{ type: "text", text: JSON.stringify(answers) }] };
  });
  return server;
}

if (process.argv[2] === "http") {
  const sessions = new Map();
  const http = createServer(async (req, res) => {
    const id = req.headers["mcp-session-id"];
    let transport = id ? sessions.get(id) : undefined;
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res);
  });
  http.on("connection", () => ++accepted);
  http.listen(0, "127.0.0.1", () => console.log(`port ${http.address().port}`));
} else {
  await makeServer().connect(new StdioServerTransport());
}
