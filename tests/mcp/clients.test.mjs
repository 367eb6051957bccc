// kiv mcp driven by real MCP clients: the official TypeScript SDK's client over its stdio
// transport, and the MCP Inspector's command-line mode. Each test has a qor home of its own.
//
//   KIV_PROGRAM=/path/to/kiv node --test tests/mcp/clients.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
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

// What each test leaves running (its clients, the joins its sessions started), ended before its
// home goes: a server may still be finishing a call it has answered (removing the messages it
// handed on), and a home removed under it could fail, which would skip every later cleanup and
// leave the server, and this program, running.
const cleanupsOf = new Map();
function atEnd(t, cleanup) {
  if (!cleanupsOf.has(t)) cleanupsOf.set(t, []);
  cleanupsOf.get(t).push(cleanup);
}

// A fresh qor home with the perches named made (a directory each: not live, so messages to them
// are queued in their spools).
function home(t, ...perches) {
  const dir = mkdtempSync(join(tmpdir(), "kiv-mcp-"));
  t.after(async () => {
    for (const cleanup of cleanupsOf.get(t) ?? []) await cleanup();
    cleanupsOf.delete(t);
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

async function connect(t, qorHome, args = [], extra = {}, command = kiv, first = ["mcp"]) {
  const transport = new StdioClientTransport({
    command,
    args: [...first, ...args],
    env: environment(qorHome, extra),
    stderr: "inherit",
  });
  const client = new Client({ name: "kiv-test", version: "1.0.0" });
  atEnd(t, () => client.close());
  await client.connect(transport);
  return client;
}

// Runs a hook's command line as the agent host does: through the shell, the event as JSON on its
// standard input. Resolves when its standard output closes, so a hook whose child kept it open
// would hold this up as it would hold up the host.
function runHook(command, event, env) {
  return new Promise((resolve, reject) => {
    const child = spawn("sh", ["-c", command], { env, stdio: ["pipe", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (chunk) => (out += chunk));
    child.on("error", reject);
    child.on("close", (code) => (code === 0 ? resolve(out) : reject(new Error(`exit ${code}`))));
    child.stdin.end(JSON.stringify(event));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test("initialize, the tool list, and a call of every tool", async (t) => {
  const qor = home(t, "me", "other", "third");
  const client = await connect(t, qor, [], { KIV: "me" });
  assert.equal(client.getServerVersion().name, "kiv");
  assert.ok(client.getServerCapabilities().tools);
  assert.match(client.getInstructions(), /kiv/);

  const { tools } = await client.listTools();
  assert.deepEqual(
    tools.map((tool) => tool.name),
    ["send", "ring", "inbox", "list", "who", "whoami"],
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

  // A perch whose session said what it does and one whose session never did (nulls).
  for (const id of ["other", "third"]) writeFileSync(join(qor, "kivery", id, "ready"), "");
  writeFileSync(join(qor, "kivery", "other", ".activity"), "idle 2026-05-01T12:00:00.123Z\n");
  const who = await client.callTool({ name: "who", arguments: {} });
  assert.deepEqual(who.structuredContent, {
    online: [
      { id: "other", activity: "idle", since: "2026-05-01T12:00:00.123Z" },
      { id: "third", activity: null, since: null },
    ],
    offline: [],
  });

  const me = await client.callTool({ name: "whoami", arguments: {} });
  assert.deepEqual(me.structuredContent, { kiv_id: "me", is_live: false });

  const inbox = await client.callTool({ name: "inbox", arguments: {} });
  assert.deepEqual(inbox.structuredContent, { id: "me", messages: [] });

  const nobody = await client.callTool({ name: "send", arguments: { to: "nobody", message: "x" } });
  assert.equal(nobody.isError, true);
  assert.match(nobody.content[0].text, /No perch named nobody/);
});

test("an unknown tool is a protocol error, bad arguments a tool error the model reads", async (t) => {
  const qor = home(t, "me");
  const client = await connect(t, qor, ["--id", "me"]);
  await assert.rejects(client.callTool({ name: "nope", arguments: {} }), (e) => {
    assert.ok(e instanceof McpError);
    assert.equal(e.code, -32602);
    return true;
  });
  for (const args of [{}, { to: "me" }, { to: 1, message: "m" }, { to: "me", message: "m", x: 1 }]) {
    const refused = await client.callTool({ name: "send", arguments: args });
    assert.equal(refused.isError, true, JSON.stringify(args));
    assert.match(refused.content[0].text, /input schema/);
  }
  // null for an argument that is not required is no argument.
  const sent = await client.callTool({
    name: "send",
    arguments: { to: "me", message: "m", in_reply_to: null },
  });
  assert.equal(sent.structuredContent.status, "queued");
  // The server goes on.
  assert.deepEqual(await client.ping(), {});
});

test("an unanswered ring at its default time ends before the client gives up on it", async (t) => {
  const qor = home(t, "me");
  const env = environment(qor);
  const other = spawn(kiv, ["join", "other"], { env, stdio: ["ignore", "ignore", "inherit"] });
  atEnd(t, () => run(kiv, ["stop", "other"], { env }).catch(() => {}));
  const client = await connect(t, qor, ["--id", "me"]);
  const deadline = Date.now() + 10000;
  for (;;) {
    const listed = await client.callTool({ name: "list", arguments: {} });
    if (listed.structuredContent.online.some((p) => p.id === "other")) break;
    assert.ok(Date.now() < deadline, "other went live within 10 s");
    await sleep(50);
  }
  // No timeout_seconds, against the 60 s request timeout that this client and the clients built
  // on it give every request: the ring's own outcome comes first, with time to spare.
  const began = Date.now();
  const rung = await client.callTool(
    { name: "ring", arguments: { to: "other", message: "?" } },
    undefined,
    { timeout: 60000 },
  );
  assert.ok(Date.now() - began < 58000, `the ring took ${Date.now() - began} ms`);
  assert.equal(rung.structuredContent.status, "no_reply");
  assert.match(rung.content.at(-2).text, /waits in your inbox/);
  assert.equal(other.exitCode, null, "the join runs on");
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
    ["send", "ring", "inbox", "list", "who", "whoami"],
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

test("two sessions set up in two projects find each other and talk through their tools", async (t) => {
  const qor = home(t);
  const sessions = [];
  for (const name of ["north", "south"]) {
    const project = join(qor, "projects", name);
    mkdirSync(project, { recursive: true });
    await run(kiv, ["setup", project], { env: environment(qor) });
    const hooks = JSON.parse(readFileSync(join(project, ".claude", "settings.json"))).hooks;
    const server = JSON.parse(readFileSync(join(project, ".mcp.json"))).mcpServers.kiv;

    // The host starts the session: its SessionStart hook joins a perch for it.
    const session = randomUUID();
    const envFile = join(qor, `${name}.env`);
    const hookEnv = environment(qor, { CLAUDE_ENV_FILE: envFile });
    const event = (hook_event_name, extra = {}) => ({
      session_id: session,
      transcript_path: join(project, "transcript.jsonl"),
      cwd: project,
      hook_event_name,
      ...extra,
    });
    const startEvent = event("SessionStart", { source: "startup" });
    const started = JSON.parse(
      await runHook(hooks.SessionStart[0].hooks[0].command, startEvent, hookEnv),
    );
    assert.equal(started.hookSpecificOutput.hookEventName, "SessionStart");

    // Then its MCP server, which knows the session by the host's variable alone.
    const client = await connect(
      t, qor, server.args.slice(1), { CLAUDE_CODE_SESSION_ID: session },
      server.command, server.args.slice(0, 1),
    );
    const id = (await client.callTool({ name: "whoami", arguments: {} })).structuredContent.kiv_id;
    atEnd(t, () => run(kiv, ["stop", id], { env: environment(qor) }));
    assert.match(id, new RegExp(`^${name}`));
    assert.ok(started.hookSpecificOutput.additionalContext.includes(id));
    assert.ok(readFileSync(envFile, "utf8").includes(id));

    // The hook started the join detached: wait until it is ready.
    const deadline = Date.now() + 10000;
    for (;;) {
      const me = await client.callTool({ name: "whoami", arguments: {} });
      if (me.structuredContent.is_live) break;
      assert.ok(Date.now() < deadline, `${id} went live within 10 s`);
      await sleep(50);
    }
    const prompt = (text) => runHook(
      hooks.UserPromptSubmit[0].hooks[0].command,
      event("UserPromptSubmit", { prompt: text }),
      hookEnv,
    );
    sessions.push({ id, client, prompt });
  }
  const [north, south] = sessions;

  const listed = await south.client.callTool({ name: "list", arguments: {} });
  assert.deepEqual(
    listed.structuredContent.online.map((p) => p.id).sort(),
    [north.id, south.id].sort(),
  );

  // North asks; south takes the question from its inbox and answers with send.
  const question = "what is six times seven?";
  const ringing = north.client.callTool(
    { name: "ring", arguments: { to: south.id, message: question, timeout_seconds: 30 } },
    undefined,
    { timeout: 60000 },
  );
  const asked = await south.client.callTool(
    { name: "inbox", arguments: { wait_seconds: 30 } },
    undefined,
    { timeout: 60000 },
  );
  assert.deepEqual(
    asked.structuredContent.messages.map((m) => [m.from, m.body]),
    [[north.id, question]],
  );
  const answer = { to: north.id, message: "42" };
  const answered = await south.client.callTool({ name: "send", arguments: answer });
  assert.equal(answered.structuredContent.status, "sent");
  assert.deepEqual((await ringing).structuredContent, {
    target: south.id,
    status: "sent_and_replied",
    reply: "42",
  });

  // A message nobody asked for reaches the model with its next prompt, once.
  const aside = { to: north.id, message: "by the way" };
  await south.client.callTool({ name: "send", arguments: aside });
  const deadline = Date.now() + 10000;
  let shown = "";
  while (!shown && Date.now() < deadline) {
    shown = await north.prompt("go on");
    if (!shown) await sleep(50);
  }
  assert.ok(JSON.parse(shown).hookSpecificOutput.additionalContext.includes("by the way"));
  assert.equal(await north.prompt("and on"), "");
});
