// A standard-stream MCP server that misbehaves on purpose, one way per mode (the first
// argument). It answers initialize and tools/list properly; the fault comes with tools/call.
//   die        writes three lines to stderr and exits with status 3
//   silent     never answers
//   huge       answers with one line of 20 MiB
//   bad_utf8   sends a line that is not UTF-8, then the answer
//   null_error answers with "error": null beside the result
//   string_id  answers first with the id as a string, then with the id as a number
//   grandchild starts a grandchild that keeps stdout open, then answers
//   requests   asks the client "ping", "roots/list" and "sampling/createMessage" (ids "abc",
//              7 and null) and answers the call with the three replies once they are in
//   exit_now   exits with status 1 right after writing to stderr, before any answer
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

const mode = process.argv[2] ?? "";
const send = (message) => process.stdout.write(JSON.stringify(message) + "\n");
const answer = (id, result) => send({ jsonrpc: "2.0", id, result });

if (mode === "exit_now") {
  process.stderr.write("starting\nsecret value is s3cr3t-token\nfatal: no config\n");
  process.exit(1);
}

let callId = null;
const replies = [];
const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  const message = JSON.parse(line);
  if (message.method === undefined) {
    replies.push(message);
    if (replies.length === 3) answer(callId, { content: [{ type: "text", text: JSON.stringify(replies) }] });
    return;
  }
  if (message.method === "initialize")
    return answer(message.id, { protocolVersion: "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "fault", version: "1" } });
  if (message.method === "tools/list")
    return answer(message.id, { tools: [{ name: "go", inputSchema: { type: "object" } }] });
  if (message.method !== "tools/call") return;
  const id = message.id;
  switch (mode) {
    case "die":
      process.stderr.write("working\n  first problem  \n\nsecond problem\nlast words\n", () => process.exit(3));
      return;
    case "silent":
      return;
    case "huge":
      process.stdout.write('{"jsonrpc":"2.0","id":' + id + ',"result":{"text":"' + "x".repeat(20 << 20) + '"}}\n');
      return;
    case "bad_utf8":
      process.stdout.write(Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]));
      return answer(id, { ok: true });
    case "null_error":
      return send({ jsonrpc: "2.0", id, error: null, result: { ok: true } });
    case "string_id":
      answer(String(id), { wrong: true });
      return answer(id, { right: true });
    case "grandchild": {
      spawn("sleep", ["1000"], { stdio: ["ignore", "inherit", "inherit"] }).unref();
      return answer(id, { ok: true });
    }
    case "requests":
      callId = id;
      send({ jsonrpc: "2.0", id: "abc", method: "ping" });
      send({ jsonrpc: "2.0", id: 7, method: "roots/list" });
      send({ jsonrpc: "2.0", id: null, method: "sampling/createMessage", params: {} });
      return;
  }
});
