// A scripted ACP agent on the protocol's own library: it serves one client over its standard
// streams and plays the scenario file named by ACP_SCENARIO. Everything it receives and the
// answers to its own requests go to the log file named by ACP_LOG, one JSON line each.
//
// Scenario (JSON, every member optional):
//   "initialize": the initialize result            (default {"protocolVersion": 1})
//   "load":  {"replay": [update...], "error": {code, message}} or {"replay": [...]} (a result)
//   "new":   {"result": {...}} or {"error": {code, message}}; a missing sessionId is filled in
//   "settings": {"session/set_mode": {"error": ...}, ...}  answers to setting requests ({})
//   "authenticate", "logout": {"result": {...}} or {"error": {code, message}} (default {})
//   "prompt": the steps of every turn, in order:
//       {"update": {...}}                         a session/update for the turn's session
//       {"permission": {"toolCall": ..., "options": [...]}}  asks the client; the answer logged
//       {"request": {"method": m, "params": p}}   any other request of ours; the reply logged
//       {"raw": text}                             a line of our own on standard output
//       {"exit": code}                            ends the process in the middle of the turn
//       {"stop": reason}                          ends the turn (default "end_turn")
import { appendFileSync } from "node:fs";
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const require = createRequire(process.env.ACP_NPM + "/package.json");
const acp = await import(pathToFileURL(require.resolve("@agentclientprotocol/sdk")).href);
const scenario = JSON.parse(readFileSync(process.env.ACP_SCENARIO, "utf8"));

function log(entry) {
  if (process.env.ACP_LOG) appendFileSync(process.env.ACP_LOG, JSON.stringify(entry) + "\n");
}

async function replyOrThrow(planned, fallback) {
  if (planned && planned.error) throw new acp.RequestError(planned.error.code, planned.error.message);
  return planned && planned.result !== undefined ? planned.result : fallback;
}

let sessionCounter = 0;
const app = acp.agent({ name: "scripted" });
app.onRequest(acp.methods.agent.initialize, (ctx) => {
  log({ in: "initialize", params: ctx.params });
  return scenario.initialize ?? { protocolVersion: 1 };
});
app.onRequest(acp.methods.agent.session.new, (ctx) => {
  log({ in: "session/new", params: ctx.params });
  const planned = scenario.new ?? {};
  if (planned.error) throw new acp.RequestError(planned.error.code, planned.error.message);
  const result = { ...(planned.result ?? {}) };
  if (!("sessionId" in result)) result.sessionId = `scripted-${process.pid}-${++sessionCounter}`;
  return result;
});
app.onRequest(acp.methods.agent.session.load, async (ctx) => {
  log({ in: "session/load", params: ctx.params });
  const planned = scenario.load ?? {};
  for (const update of planned.replay ?? [])
    await ctx.client.notify("session/update", { sessionId: ctx.params.sessionId, update });
  if (planned.error) throw new acp.RequestError(planned.error.code, planned.error.message);
  return {};
});
for (const method of [acp.methods.agent.session.setMode, acp.methods.agent.session.setConfigOption]) {
  app.onRequest(method, (ctx) => {
    log({ in: method, params: ctx.params });
    return replyOrThrow((scenario.settings ?? {})[method], {});
  });
}
for (const method of [acp.methods.agent.authenticate, acp.methods.agent.logout]) {
  app.onRequest(method, (ctx) => {
    log({ in: method, params: ctx.params });
    return replyOrThrow(scenario[method], {});
  });
}
app.onNotification(acp.methods.agent.session.cancel, (ctx) => log({ in: "session/cancel", params: ctx.params }));
app.onRequest(acp.methods.agent.session.prompt, async (ctx) => {
  log({ in: "session/prompt", params: ctx.params });
  const sessionId = ctx.params.sessionId;
  let stopReason = "end_turn";
  for (const step of scenario.prompt ?? []) {
    if (step.update) await ctx.client.notify("session/update", { sessionId, update: step.update });
    if (step.permission) {
      const answer = await ctx.client.request("session/request_permission", { sessionId, ...step.permission });
      log({ permission: answer });
    }
    if (step.request) {
      try {
        log({ reply: await ctx.client.request(step.request.method, step.request.params) });
      } catch (error) {
        log({ error: { code: error.code, message: error.message } });
      }
    }
    if (step.raw !== undefined) process.stdout.write(step.raw + "\n");
    if (step.exit !== undefined) process.exit(step.exit);
    if (step.stop) stopReason = step.stop;
  }
  return { stopReason };
});

log({ pid: process.pid });
const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
