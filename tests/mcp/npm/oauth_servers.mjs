// A hosted MCP server behind OAuth, for the sign-in tests: one process, two loopback ports.
//   node oauth_servers.mjs MODE [TRAP_PORT]
// prints "ports AUTH MCP" once both listen.
//
// AUTH: an authorization server (oidc-provider) whose issuer has a path,
//   http://127.0.0.1:AUTH/oidc, with dynamic registration, PKCE, resource indicators and
//   refresh tokens that rotate. Its login and consent pages take any name and password.
// MCP: http://127.0.0.1:MCP/mcp, a streamable HTTP MCP server (tool "echo") that answers 401
//   with WWW-Authenticate: Bearer resource_metadata=... to every request whose bearer token
//   was not issued by AUTH for exactly its own address. Also on MCP:
//   /.well-known/oauth-protected-resource/mcp  its protected-resource document;
//   /.well-known/oauth-authorization-server/as  in the refusal modes, the metadata of a
//                                               doctored sign-in server "http://127.0.0.1:MCP/as";
//   /register                                   a registration endpoint that refuses;
//   POST /control/expire                        every token issued so far is refused from now on;
//   GET /control/mode?MODE                      switches to another MODE;
//   GET /control/log                            the requests both saw, one per line (AUTH's
//                                               marked "auth"), control requests left out.
//
// MODE is one of: ok, confidential (set at start only), issuer-mismatch, resource-mismatch, token-on-other-host (its token
// endpoint is http://127.0.0.2:TRAP_PORT/token), no-registration, registration-400,
// registration-not-json, registration-without-id, no-s256; and, with the real sign-in server:
//   header-scope                the refusal asks for scope "mcp", which the protected-resource
//                               document does not list, and tokens without it are refused;
//   root-metadata               the refusal names no metadata address, and only the root form
//                               /.well-known/oauth-protected-resource answers, naming the origin;
//   root-metadata-named         the same document, its root address named by the refusal;
//   path-metadata-names-origin  the path form names the origin instead of the MCP address;
//   metadata-redirected         the path form redirects to a good copy on 127.0.0.2, which is not
//                               this computer's loopback name;
//   root-issuer                 the protected-resource document names the issuer "http://127.0.0.1:MCP/",
//                               a sign-in server without a path, whose metadata (the real server's
//                               addresses under the issuer "http://127.0.0.1:MCP") only the root
//                               form /.well-known/oauth-authorization-server answers.
import { randomUUID } from "node:crypto";
import { createServer } from "node:http";
import Provider from "oidc-provider";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

let mode = process.argv[2] ?? "ok";
const trapPort = process.argv[3] ?? "9";
const log = [];

const listen = (server) =>
  new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));

const authHttp = createServer();
const mcpHttp = createServer();
const elsewhereHttp = createServer();
const authPort = await listen(authHttp);
const mcpPort = await listen(mcpHttp);
const elsewherePort = await new Promise((resolve) =>
  elsewhereHttp.listen(0, "127.0.0.2", () => resolve(elsewhereHttp.address().port)));
const issuer = `http://127.0.0.1:${authPort}/oidc`;
const origin = `http://127.0.0.1:${mcpPort}`;
const resource = `${origin}/mcp`;
const metadataUrl = `${origin}/.well-known/oauth-protected-resource/mcp`;
const rootMetadataUrl = `${origin}/.well-known/oauth-protected-resource`;
// Modes whose protected-resource document names the real sign-in server.
const realServerModes = ["ok", "confidential", "resource-mismatch", "header-scope", "root-metadata",
  "root-metadata-named", "path-metadata-names-origin", "metadata-redirected"];
const goodResourceDocument = () => ({
  resource,
  authorization_servers: [issuer],
  scopes_supported: ["mcp", "offline_access"],
});

const provider = new Provider(issuer, {
  clients: [],
  features: {
    registration: { enabled: true },
    revocation: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => resource,
      useGrantedResource: () => true,
      getResourceServerInfo: (_ctx, indicator) => {
        if (indicator !== resource) throw new Provider.errors.InvalidTarget();
        return { scope: "mcp", audience: indicator, accessTokenTTL: 3600, accessTokenFormat: "opaque" };
      },
    },
  },
  scopes: ["openid", "offline_access", "mcp"],
  // "confidential": clients must authenticate with a secret in the Authorization header.
  ...(mode === "confidential" ? { clientAuthMethods: ["client_secret_basic"] } : {}),
  pkce: { required: () => true },
  issueRefreshToken: (_ctx, client) => client.grantTypeAllowed("refresh_token"),
  // A refresh token is spent by its use: every refresh answers with a new one.
  rotateRefreshToken: () => true,
  findAccount: (_ctx, sub) => ({ accountId: sub, claims: () => ({ sub }) }),
  loadExistingGrant: async (ctx) => {
    const grantId = ctx.oidc.result?.consent?.grantId || ctx.oidc.session.grantIdFor(ctx.oidc.client.clientId);
    if (grantId) return ctx.oidc.provider.Grant.find(grantId);
    return undefined;
  },
});
provider.proxy = false;
const authCallback = provider.callback();
authHttp.on("request", (req, res) => {
  log.push(`auth ${req.method} ${req.url.split("?")[0]}`);
  if (!req.url.startsWith("/oidc")) {
    res.writeHead(404).end();
    return;
  }
  req.originalUrl = req.url;
  req.url = req.url.slice("/oidc".length) || "/";
  authCallback(req, res);
});

// Tokens seen before the last /control/expire are refused from then on.
const seen = new Set();
const expired = new Set();

async function tokenIsForUs(header) {
  const match = /^Bearer (.+)$/.exec(header ?? "");
  if (!match) return false;
  const token = await provider.AccessToken.find(match[1]);
  if (!token || token.isExpired) return false;
  if (expired.has(match[1]) || token.aud !== resource) return false;
  if (mode === "header-scope" && !(token.scope ?? "").split(" ").includes("mcp")) return false;
  seen.add(match[1]);
  return true;
}

async function doctoredMetadata() {
  const real = await (await fetch(`${issuer}/.well-known/openid-configuration`)).json();
  const doc = { ...real, issuer: `http://127.0.0.1:${mcpPort}/as` };
  if (mode === "issuer-mismatch") doc.issuer = real.issuer;
  if (mode === "token-on-other-host") doc.token_endpoint = `http://127.0.0.2:${trapPort}/token`;
  if (mode === "no-registration") delete doc.registration_endpoint;
  if (mode.startsWith("registration-"))
    doc.registration_endpoint = `http://127.0.0.1:${mcpPort}/register`;
  if (mode === "no-s256") doc.code_challenge_methods_supported = ["plain"];
  return doc;
}

const sendJson = (res, status, value) =>
  res.writeHead(status, { "content-type": "application/json" }).end(JSON.stringify(value));

elsewhereHttp.on("request", (req, res) => {
  log.push(`elsewhere ${req.method} ${req.url.split("?")[0]}`);
  sendJson(res, 200, goodResourceDocument());
});

const sessions = new Map();
mcpHttp.on("request", async (req, res) => {
  const path = req.url.split("?")[0];
  if (!path.startsWith("/control/")) log.push(`${req.method} ${path}`);
  if (path === "/control/log") return res.writeHead(200).end(log.map((line) => `${line}\n`).join(""));
  if (path === "/control/mode") {
    mode = req.url.split("?")[1] ?? "ok";
    return res.writeHead(200).end(mode);
  }
  if (path === "/control/expire") {
    for (const t of seen) expired.add(t);
    return res.writeHead(200).end("expired");
  }
  if (path === "/.well-known/oauth-protected-resource/mcp") {
    if (mode.startsWith("root-metadata")) return res.writeHead(404).end();
    if (mode === "metadata-redirected")
      return res.writeHead(302, { location: `http://127.0.0.2:${elsewherePort}/prm` }).end();
    const doc = goodResourceDocument();
    if (mode === "resource-mismatch") doc.resource = `${origin}/other`;
    if (mode === "path-metadata-names-origin") doc.resource = origin;
    if (mode === "header-scope") doc.scopes_supported = ["offline_access"];
    if (!realServerModes.includes(mode)) doc.authorization_servers = [`${origin}/as`];
    if (mode === "root-issuer") doc.authorization_servers = [`${origin}/`];
    return sendJson(res, 200, doc);
  }
  if (path === "/.well-known/oauth-authorization-server" && mode === "root-issuer") {
    const real = await (await fetch(`${issuer}/.well-known/openid-configuration`)).json();
    return sendJson(res, 200, { ...real, issuer: origin });
  }
  if (path === "/.well-known/oauth-protected-resource" && mode.startsWith("root-metadata"))
    return sendJson(res, 200, { ...goodResourceDocument(), resource: origin });
  if (path === "/.well-known/oauth-authorization-server/as" && !["ok", "confidential"].includes(mode))
    return sendJson(res, 200, await doctoredMetadata());
  if (path === "/register") {
    if (mode === "registration-not-json") return res.writeHead(400, { "content-type": "text/html" }).end("<h1>no</h1>");
    if (mode === "registration-without-id") return res.writeHead(200, { "content-type": "text/html" }).end("<h1>ok</h1>");
    return sendJson(res, 400, { error: "invalid_redirect_uri" });
  }
  if (path !== "/mcp") return res.writeHead(404).end();
  if (!(await tokenIsForUs(req.headers.authorization))) {
    const named = { "root-metadata": "", "root-metadata-named": rootMetadataUrl }[mode] ?? metadataUrl;
    res.writeHead(401, {
      "www-authenticate": `Bearer error="invalid_token"${mode === "header-scope" ? ', scope="mcp"' : ""}` +
        (named ? `, resource_metadata="${named}"` : ""),
      "content-type": "application/json",
    });
    return res.end(JSON.stringify({ error: "invalid_token" }));
  }
  const id = req.headers["mcp-session-id"];
  let transport = id ? sessions.get(id) : undefined;
  if (!transport) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (sid) => sessions.set(sid, transport),
    });
    const server = new McpServer({ name: "guarded", version: "1.0.0" });
    server.registerTool("echo", { description: "says hello" }, async () => ({
      content: [{ type: "text", text: "hello from behind the sign-in" }],
    }));
    await server.connect(transport);
  }
  await transport.handleRequest(req, res);
});

console.log(`ports ${authPort} ${mcpPort}`);
