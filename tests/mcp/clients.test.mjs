// kiv mcp driven by real MCP clients: the official TypeScript SDK's client over its stdio
// transport, and the MCP Inspector's command-line mode. Each test has a qor home of its own.
//
//   KIV_PROGRAM=/path/to/kiv node --test tests/mcp/clients.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const kiv = process.env.KIV_PROGRAM;
assert.ok(kiv, "KIV_PROGRAM names the kiv program to test");

// The clients each test connected, closed before its home goes: a server may still be finishing
// a call it has answered (removing the messages it handed on), and a home removed under it could
// fail, which would skip every later cleanup and leave the server, and this program, running.
const clientsOf = new Map();

// A fresh qor home with the perches named made (a directory each: not live, so messages to them
// are queued in their spools).
function home(t, ...perches) {
  const dir = mkdtempSync(join(tmpdir(), "kiv-mcp-"));
  t.after(async () => {
    for (const client of clientsOf.get(t) ?? []) await client.close();
    clientsOf.delete(t);
    rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
  });
  for (const id of perches) mkdirSync(join(dir, "kivery", id, "inbox"), { recursive: true });
  return dir;
}

function environment(qorHome, extra = {}) {
  const env = { ...process.env, QOR_HOME: qorHome, ...extra };
  delete env.KIV;
  delete env.CLAUDE_CODE_SESSION_ID;
  for (const [k, v] of Object.entries(extra)) env[k] = v;
  return env;
}

async function connect(t, qorHome, args = [], extra = {}) {
  const transport = new StdioClientTransport({
    command: kiv,
    args: ["mcp", ...args],
    env: environment(qorHome, extra),
    stderr: "inherit",
  });
  const client = new Client({ name: "kiv-test", version: "1.0.0" });
  if (!clientsOf.has(t)) clientsOf.set(t, []);
  clientsOf.get(t).push(client);
  await client.connect(transport);
  return client;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test("initialize, the tool list, and a call of every tool", async (t) => {
  const qor = home(t, "me", "other");
  const client = await connect(t, qor, [], { KIV: "me" });
  assert.equal(client.getServerVersion().name, "kiv");
  assert.ok(client.getServerCapabilities().tools);
  assert.match(client.getInstructions(), /kiv/);

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((tool) => tool.name),
    ["send", "ring", "inbox", "list", "whoami"],
  );
  for (const tool of tools) {
    assert.match(tool.name, /^[A-Za-z0-9_.-]{1,128}$/);
    assert.ok(tool.description.length > 20, tool.name);
    assert.equal(tool.outputSchema.type, "object", tool.name);
  }

  // The client checks structuredContent against each tool's outputSchema as it takes it.
  const sent = await client.callTool({ name: "send", arguments: { to: "other", message: "hi" } });
  assert.deepEqual(sent.structuredContent, { target: "other", status: "queued", queued: true });
  assert.equal(sent.content.at(-1).text, JSON.stringify(sent.structuredContent));
  assert.equal(sent.isError, false);

  const rung = await client.callTool({ name: "ring", arguments: { to: "other", message: "?" } });
  assert.deepEqual(rung.structuredContent, { target: "other", status: "queued", reply: null });

  const listed = await client.callTool({ name: "list", arguments: {} });
  assert.deepEqual(listed.structuredContent, { online: [], offline: [] });

  const me = await client.callTool({ name: "whoami", arguments: {} });
  assert.deepEqual(me.structuredContent, { kiv_id: "me", is_live: false });

  const inbox = await client.callTool({ name: "inbox", arguments: {} });
  assert.deepEqual(inbox.structuredContent, { id: "me", messages: [] });

  const nobody = await client.callTool({ name: "send", arguments: { to: "nobody", message: "x" } });
  assert.equal(nobody.isError, true);
  assert.match(nobody.content[0].text, /No perch named nobody/);
});

test("an unknown tool and bad arguments are protocol errors", async (t) => {
  const qor = home(t, "me");
  const client = await connect(t, qor, ["--id", "me"]);
  await assert.rejects(client.callTool({ name: "nope", arguments: {} }), (e) => {
    assert.ok(e instanceof McpError);
    assert.equal(e.code, -32602);
    return true;
  });
  for (const args of [{}, { to: "me" }, { to: 1, message: "m" }, { to: "me", message: "m", x: 1 }]) {
    await assert.rejects(client.callTool({ name: "send", arguments: args }), (e) => {
      assert.equal(e.code, -32602, JSON.stringify(args));
      return true;
    });
  }
  // The server goes on.
  assert.deepEqual(await client.ping(), {});
});

test("an inbox wait is answered by a kiv send from outside", async (t) => {
  const qor = home(t, "me", "other");
  const client = await connect(t, qor, ["--id", "me"]);
  const waiting = client.callTool(
    { name: "inbox", arguments: { wait_seconds: 30 } },
    undefined,
    { timeout: 60000 },
  );
  await sleep(300);
  await client.ping(); // the server reads on while the wait runs
  await run(kiv, ["send", "me", "hello", "from", "outside"], {
    env: environment(qor, { KIV: "other" }),
  });
  const { structuredContent } = await waiting;
  assert.equal(structuredContent.messages.length, 1);
  assert.equal(structuredContent.messages[0].from, "other");
  assert.equal(structuredContent.messages[0].body, "hello from outside");
});

test("a cancelled wait ends without an answer and takes nothing", async (t) => {
  const qor = home(t, "me", "other");
  const client = await connect(t, qor, ["--id", "me"]);
  const abort = new AbortController();
  const waiting = client.callTool(
    { name: "inbox", arguments: { wait_seconds: 60 } },
    undefined,
    { signal: abort.signal, timeout: 120000 },
  );
  await sleep(300);
  abort.abort("no longer wanted");
  await assert.rejects(waiting);
  // A message sent after the cancel is left for the next reader.
  await run(kiv, ["send", "me", "later"], { env: environment(qor, { KIV: "other" }) });
  await sleep(500);
  const { structuredContent } = await client.callTool({ name: "inbox", arguments: {} });
  assert.deepEqual(
    structuredContent.messages.map((m) => m.body),
    ["later"],
  );
});

test("a wait given a progress token reports progress while it waits", async (t) => {
  const qor = home(t, "me", "other");
  const client = await connect(t, qor, ["--id", "me"]);
  const progress = [];
  const waiting = client.callTool(
    { name: "inbox", arguments: { wait_seconds: 30 } },
    undefined,
    { onprogress: (p) => progress.push(p), timeout: 60000 },
  );
  const deadline = Date.now() + 12000;
  while (progress.length === 0 && Date.now() < deadline) await sleep(100);
  assert.ok(progress.length >= 1, "a progress notification within 12 s");
  await run(kiv, ["send", "me", "done"], { env: environment(qor, { KIV: "other" }) });
  const { structuredContent } = await waiting;
  assert.equal(structuredContent.messages[0].body, "done");
  for (let i = 1; i < progress.length; ++i) assert.ok(progress[i].progress > progress[i - 1].progress);
});

test("the MCP Inspector's command line lists the tools and calls send", async (t) => {
  const qor = home(t, "me", "other");
  const inspector = join(here, "node_modules", ".bin", "mcp-inspector");
  const common = ["--cli", "-e", `QOR_HOME=${qor}`, "-e", "KIV=me", kiv, "mcp"];
  const env = environment(qor);
  const listed = await run(inspector, [...common, "--method", "tools/list"], { env });
  assert.deepEqual(
    JSON.parse(listed.stdout).tools.map((tool) => tool.name),
    ["send", "ring", "inbox", "list", "whoami"],
  );
  const called = await run(
    inspector,
    [...common, "--method", "tools/call", "--tool-name", "send",
      "--tool-arg", "to=other", "--tool-arg", "message=from the inspector"],
    { env },
  );
  assert.deepEqual(JSON.parse(called.stdout).structuredContent, {
    target: "other",
    status: "queued",
    queued: true,
  });
  const inbox = await run(kiv, ["inbox", "other", "--json"], { env: environment(qor) });
  const messages = JSON.parse(inbox.stdout).messages;
  assert.equal(messages[0].from, "me");
  assert.equal(messages[0].body, "from the inspector");
});
