// kiv with the real agent host (pinned in package.json), run headless and interactive under tmux
// against the scripted model stand-in of model.mjs. Each test has a HOME, a qor home and projects
// of its own, and the host is kept off every network.
//
//   KIV_PROGRAM=/path/to/kiv node --test host.test.mjs

import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, execFileSync, spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { allText, startModel, toolResults, turnText } from "./model.mjs";

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));
const kiv = process.env.KIV_PROGRAM;
assert.ok(kiv, "KIV_PROGRAM names the kiv program to test");
const host = join(here, "node_modules", ".bin", "claude");
const apiKey = "sk-ant-stand-in-0123456789abcdef";

// Waits for `condition` (sync or async) to hold, looking every 50 ms; fails after `ms`, saying
// what `detail()` gives (an interactive session's screen).
async function eventually(condition, what, ms = 30000, detail = () => "") {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`not within ${ms} ms: ${what}\n${detail()}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The perch id that kiv's session-start hook gave the session, as the model was told it.
function perchOf(request) {
  const found = /this agent session is the perch (\S+) on this machine/.exec(allText(request));
  return found?.[1];
}

function quote(word) {
  return `'${String(word).replaceAll("'", "'\\''")}'`;
}

// A test's world: the stand-in, a HOME and a qor home, projects, and what runs in them, all
// ended and removed when the test ends.
async function world(t, reply) {
  const root = realpathSync(mkdtempSync(join(tmpdir(), "kiv-host-")));
  const home = join(root, "home");
  const qorHome = join(root, "qor");
  mkdirSync(home);
  mkdirSync(qorHome);
  const model = await startModel((request) => reply(request, w));
  const cleanups = [];
  t.after(async () => {
    for (const cleanup of cleanups.reverse()) await cleanup();
    await model.close();
    // A join the sessions started may still be leaving.
    rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });
  // The host's own record of the user: onboarding done, the key approved, and (below) each
  // project's workspace trusted, as the host writes them once a person has answered its dialogs.
  const config = {
    hasCompletedOnboarding: true,
    customApiKeyResponses: { approved: [apiKey.slice(-20)], rejected: [] },
    projects: {},
  };
  const saveConfig = () => writeFileSync(join(home, ".claude.json"), JSON.stringify(config));
  saveConfig();

  // What the host and kiv run with: nothing of the caller's sessions, and no network but the
  // stand-in.
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    QOR_HOME: qorHome,
    LANG: "C.UTF-8",
    TERM: "xterm-256color",
    TMPDIR: root,
    ANTHROPIC_BASE_URL: model.url,
    ANTHROPIC_API_KEY: apiKey,
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
    DISABLE_TELEMETRY: "1",
    DISABLE_AUTOUPDATER: "1",
    CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL: "1",
    ENABLE_TOOL_SEARCH: "false",
  };
  // The sanitizers' settings of a sanitized build reach the kiv processes the host starts.
  for (const name of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"]) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }

  const w = {
    root,
    model,
    env,
    atEnd: (cleanup) => cleanups.push(cleanup),
    kiv: async (...args) => (await run(kiv, args, { env })).stdout,
    who: async () => JSON.parse(await w.kiv("who", "--json")),

    // A git repository with kiv set up in it, its workspace trusted and the project's MCP server
    // approved (which the host asks a person for interactively, and records in the project's
    // settings.local.json).
    project(name) {
      const dir = join(root, name);
      mkdirSync(dir);
      execFileSync("git", ["init", "-q", dir]);
      const setup = execFileSync(kiv, ["setup"], { cwd: dir, env, encoding: "utf8" });
      assert.match(setup, /added the permission rule mcp__kiv/);
      writeFileSync(
        join(dir, ".claude", "settings.local.json"),
        JSON.stringify({ enabledMcpjsonServers: ["kiv"] }),
      );
      config.projects[dir] = { hasTrustDialogAccepted: true };
      saveConfig();
      return dir;
    },

    // `claude -p PROMPT` to its end: {code, stdout, stderr, result} (result: the JSON output).
    headless(dir, prompt, extra = []) {
      return new Promise((resolve) => {
        const child = spawn(
          host,
          ["-p", prompt, "--output-format", "json", "--permission-mode", "default", ...extra],
          { cwd: dir, env, stdio: ["ignore", "pipe", "pipe"] },
        );
        let stdout = "";
        let stderr = "";
        child.stdout.on("data", (chunk) => (stdout += chunk));
        child.stderr.on("data", (chunk) => (stderr += chunk));
        child.on("close", (code) => {
          let result;
          try {
            result = JSON.parse(stdout);
          } catch {}
          resolve({ code, stdout, stderr, result });
        });
      });
    },

    // A headless session kept open: prompts go in as stream-json lines; `results` counts the
    // turns it finished.
    streaming(dir) {
      const child = spawn(
        host,
        [
          "-p",
          "--input-format",
          "stream-json",
          "--output-format",
          "stream-json",
          "--verbose",
          "--permission-mode",
          "default",
        ],
        { cwd: dir, env, stdio: ["pipe", "pipe", "pipe"] },
      );
      const session = { events: [], stderr: "", exited: null };
      let pending = "";
      child.stdout.on("data", (chunk) => {
        pending += chunk;
        let end;
        while ((end = pending.indexOf("\n")) >= 0) {
          const line = pending.slice(0, end);
          pending = pending.slice(end + 1);
          if (line.trim()) session.events.push(JSON.parse(line));
        }
      });
      child.stderr.on("data", (chunk) => (session.stderr += chunk));
      const exited = new Promise((resolve) => child.on("close", (code) => resolve(code)));
      exited.then((code) => (session.exited = code));
      session.results = () => session.events.filter((e) => e.type === "result");
      session.prompt = (text) =>
        child.stdin.write(
          JSON.stringify({ type: "user", message: { role: "user", content: [{ type: "text", text }] } }) +
            "\n",
        );
      session.turn = async (text) => {
        const before = session.results().length;
        session.prompt(text);
        await eventually(() => session.results().length > before, `the turn for "${text}" to end`, 60000);
        return session.results().at(-1);
      };
      // Ends the session the way its user does: the input ends.
      session.end = async () => {
        child.stdin.end();
        return exited;
      };
      w.atEnd(async () => {
        if (session.exited === null) {
          child.kill("SIGKILL");
          await exited;
        }
      });
      return session;
    },

    // An interactive session in a terminal of a private tmux server.
    async interactive(dir, extra = []) {
      // A private tmux server whose socket goes with the test's directory.
      const socket = join(root, `tmux-${randomUUID().slice(0, 8)}`);
      const tmuxEnv = { ...process.env };
      delete tmuxEnv.TMUX;
      const tmux = (...args) => execFileSync("tmux", ["-S", socket, ...args], { env: tmuxEnv, encoding: "utf8" });
      const command = [
        "exec env -i",
        ...Object.entries(env).map(([k, v]) => quote(`${k}=${v}`)),
        quote(host),
        "--permission-mode default",
        ...extra.map(quote),
      ].join(" ");
      tmux("-f", "/dev/null", "new-session", "-d", "-x", "160", "-y", "50", "-c", dir, command);
      tmux("set-option", "-g", "remain-on-exit", "on");
      const pid = Number(tmux("display-message", "-p", "#{pane_pid}").trim());
      // Whether the host runs: tmux may leave it a zombie for a while after it exits.
      const alive = () => {
        try {
          return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
        } catch {
          return false;
        }
      };
      w.atEnd(async () => {
        try {
          tmux("kill-server");
        } catch {}
        // The host goes on writing into HOME for a moment after its terminal has gone.
        await eventually(() => !alive(), "the interactive host to exit", 30000).catch(() => process.kill(pid, "SIGKILL"));
      });
      const session = {
        pid,
        screen: () => tmux("capture-pane", "-p", "-S", "-1000"),
        ended: () => !alive(),
        // Types a line: the text first, Enter once the prompt shows it (keys sent at once would
        // reach the host as a paste).
        async type(text) {
          tmux("send-keys", "-l", text);
          // The host puts a no-break space after its prompt mark.
          await eventually(
            () => session.screen().includes(`❯\u00a0${text}`),
            `"${text}" typed`,
            30000,
            session.screen,
          );
          tmux("send-keys", "Enter");
        },
      };
      await eventually(
        () => /Claude Code v[\s\S]*❯/.test(session.screen()),
        "the interactive session to be ready",
        60000,
        session.screen,
      );
      return session;
    },
  };
  return w;
}

// The host's session id, as it names it to the model's endpoint.
function sessionOf(request) {
  return JSON.parse(request.body.metadata.user_id).session_id;
}

// A perch's record as its join wrote it.
function record(w, id) {
  try {
    return JSON.parse(readFileSync(join(w.env.QOR_HOME, "kivery", id, "info.json"), "utf8"));
  } catch {
    return undefined;
  }
}

function runs(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// What a request gives the model now: the texts after the model's last turn.
function latest(request) {
  return turnText(request);
}

const kivTools = ["inbox", "list", "ring", "send", "who", "whoami"].map((n) => `mcp__kiv__${n}`);

describe("kiv with the agent host", { concurrency: true }, () => {
  test("sessions in two projects each get a perch, and kiv's tools are granted and reach the model", async (t) => {
    // A sends to B with the MCP send tool; B is told at its next prompt.
    const w = await world(t, (request) => {
      const text = latest(request);
      if (toolResults(request).length) return [{ text: "Sent." }];
      const to = /SEND TO (\S+)/.exec(text);
      if (to) return [{ type: "tool_use", name: "mcp__kiv__send", input: { to: to[1], message: "hello from A" } }];
      return [{ text: "Nothing to do." }];
    });
    const a = w.project("alpha");
    const b = w.project("beta");
    const sessionB = w.streaming(b);
    await sessionB.turn("first");
    const idB = perchOf(w.model.requests.at(-1));
    assert.ok(idB?.startsWith("beta-"), "B's session was told its perch");

    const ranA = await w.headless(a, `SEND TO ${idB}`);
    assert.equal(ranA.code, 0, ranA.stderr);
    assert.deepEqual(ranA.result.permission_denials, []);
    const requestsOfA = w.model.requests.filter((r) => perchOf(r)?.startsWith("alpha-"));
    const idA = perchOf(requestsOfA[0]);
    assert.ok(idA, "A's session was told its perch");
    const tools = requestsOfA[0].body.tools.map((tool) => tool.name);
    for (const name of kivTools) assert.ok(tools.includes(name), `${name} reaches the model`);
    const [sent] = toolResults(requestsOfA.at(-1));
    assert.ok(sent, "the send's result came back to the model");
    assert.notEqual(sent.is_error, true, JSON.stringify(sent));
    assert.match(JSON.stringify(sent.content), /\\"status\\":\\"sent\\"/);

    const who = await w.who();
    assert.deepEqual(
      who.online.map((p) => p.id),
      [idB],
      "B's session holds its perch; A's ended with its run",
    );
    await sessionB.turn("second");
    const told = latest(w.model.requests.at(-1));
    assert.match(told, new RegExp(`From ${idA} \\(message [^)]+\\) at [^:]+:[^\\n]*\\nhello from A`));
    assert.equal(await sessionB.end(), 0);
  });

  test("a message that arrives while the model works is shown after its next batch of tool calls", async (t) => {
    let id;
    const w = await world(t, async (request) => {
      id ??= perchOf(request);
      if (toolResults(request).length) return [{ text: "Finished." }];
      if (latest(request).includes("WORK")) {
        await w.kiv("send", "--from", "tester", id, "between the calls");
        return [{ type: "tool_use", name: "mcp__kiv__whoami", input: {} }];
      }
    });
    const dir = w.project("alpha");
    const ran = await w.headless(dir, "WORK");
    assert.equal(ran.code, 0, ran.stderr);
    const after = w.model.requests.find((r) => toolResults(r).length);
    assert.ok(after, "the tool's result came back");
    assert.match(latest(after), /while you work: messages[\s\S]*From tester[\s\S]*between the calls/);
    const last = w.model.requests.at(-1);
    assert.equal(allText(last).split("between the calls").length - 1, 1, "shown once");
  });

  test("stop hands a message that arrived as the model finished over once, as context, and the model answers it", async (t) => {
    let id;
    const w = await world(t, async (request) => {
      id ??= perchOf(request);
      const text = latest(request);
      if (text.includes("before you stop")) return [{ text: "ANSWERED the late message." }];
      if (text.includes("FINISH")) {
        // Arrives as the model ends its turn: only the stop hook can show it.
        await w.kiv("send", "--from", "tester", id, "arrived at the end");
        return [{ text: "All done." }];
      }
    });
    const dir = w.project("alpha");
    const ran = await w.headless(dir, "FINISH");
    assert.equal(ran.code, 0, ran.stderr);
    assert.equal(ran.result.result, "ANSWERED the late message.");
    const handed = w.model.requests.filter((r) => latest(r).includes("arrived at the end"));
    assert.equal(handed.length, 1, "one turn is given the message");
    assert.match(latest(handed[0]), /Stop hook additional context: kiv: before you stop/);
    // A "decision":"block" reaches the model as a stop hook's error, and twice.
    assert.doesNotMatch(latest(handed[0]), /error|problem/i);
    assert.equal(allText(w.model.requests.at(-1)).split("arrived at the end").length - 1, 1);
  });

  test("interactive: kiv's tool runs unasked, and a message that arrived as the turn ended is handed over once with no problem shown", async (t) => {
    let id;
    const w = await world(t, async (request) => {
      id ??= perchOf(request);
      const text = latest(request);
      if (text.includes("arrived at the end")) return [{ text: "ANSWERED the late message." }];
      if (toolResults(request).length) {
        await w.kiv("send", "--from", "tester", id, "arrived at the end");
        return [{ text: "All done." }];
      }
      if (text.includes("FINISH")) return [{ type: "tool_use", name: "mcp__kiv__whoami", input: {} }];
    });
    const dir = w.project("alpha");
    const session = await w.interactive(dir);
    await session.type("FINISH");
    const answered = await w.model.waitFor((r) => toolResults(r).length > 0, 60000, "the tool's result");
    assert.match(JSON.stringify(toolResults(answered)), new RegExp(`kiv_id\\\\":\\\\"${id}`));
    // The stop hook and the idle waiter both run at the stop: what waits as the turn ends is the
    // stop hook's, given as the model goes on, not a second, woken turn.
    await eventually(
      () => session.screen().includes("ANSWERED the late message."),
      "the answer shown",
      60000,
      session.screen,
    );
    const handed = w.model.requests.filter((r) => latest(r).includes("arrived at the end"));
    assert.equal(handed.length, 1);
    assert.match(latest(handed[0]), /Stop hook additional context: kiv: before you stop/);
    assert.doesNotMatch(latest(handed[0]), /while you were idle/);
    assert.equal(allText(w.model.requests.at(-1)).split("arrived at the end").length - 1, 1);
    const screen = session.screen();
    // What the host shows for a stop hook's "decision":"block".
    assert.doesNotMatch(screen, /stop hook (reported a )?problem/i, screen);
  });

  test("an idle interactive session is woken by a message, and a ring to it is answered with no person", async (t) => {
    const question = "what is six times seven?";
    const w = await world(t, (request) => {
      const text = latest(request);
      const perch = perchOf(request) ?? "";
      if (perch.startsWith("alpha-")) {
        if (toolResults(request).length) return [{ text: "Answered." }];
        const asked = new RegExp(`From (\\S+) \\(message ([0-9a-f]{32})\\) at [^\\n]*\\n${question}`).exec(text);
        if (asked) {
          return [
            { type: "tool_use", name: "mcp__kiv__send", input: { to: asked[1], message: "forty-two", in_reply_to: asked[2] } },
          ];
        }
        if (text.includes("wake up")) return [{ text: "Woken." }];
        return [{ text: "Hello." }];
      }
      const to = /RING (\S+)/.exec(text);
      if (toolResults(request).length) return [{ text: "The answer came." }];
      if (to) return [{ type: "tool_use", name: "mcp__kiv__ring", input: { to: to[1], message: question } }];
    });
    const a = w.project("alpha");
    const b = w.project("beta");
    const session = await w.interactive(a);
    await session.type("hello");
    await eventually(() => session.screen().includes("Hello."), "the first turn", 60000, session.screen);
    const id = perchOf(w.model.requests[0]);
    await eventually(async () => (await w.who()).online.find((p) => p.id === id && p.activity === "idle"), "idle");

    const before = w.model.requests.length;
    await w.kiv("send", "--from", "tester", id, "wake up");
    const woken = await w.model.waitFor((r) => latest(r).includes("wake up"), 60000, "the woken turn");
    assert.equal(perchOf(woken), id);
    assert.equal(w.model.requests.indexOf(woken), before, "the next request is the woken turn");
    await eventually(() => session.screen().includes("Woken."), "the woken turn's answer", 60000, session.screen);

    const ran = await w.headless(b, `RING ${id}`);
    assert.equal(ran.code, 0, ran.stderr);
    assert.deepEqual(ran.result.permission_denials, []);
    assert.equal(ran.result.result, "The answer came.");
    const rang = w.model.requests.find((r) => perchOf(r)?.startsWith("beta-") && toolResults(r).length);
    const [result] = toolResults(rang);
    assert.notEqual(result.is_error, true, JSON.stringify(result));
    assert.match(JSON.stringify(result.content), /forty-two/);
    const answer = w.model.requests.find((r) => perchOf(r) === id && latest(r).includes(question));
    assert.ok(answer, "the woken session was given the question");
  });

  test("when the session ends its perch is offline and ended at once", async (t) => {
    const w = await world(t, () => undefined);
    const headless = w.project("alpha");
    const interactive = w.project("beta");
    const session = await w.interactive(interactive);
    const perch = await eventually(async () => (await w.who()).online[0], "the session's perch online");
    await session.type("/exit");
    await eventually(() => session.ended(), "the host to exit", 30000, session.screen);
    // At once: the host runs the session-end hook before it exits.
    const seen = await w.who();
    assert.deepEqual(seen.online, []);
    for (const p of seen.offline) assert.equal(p.activity, "ended", JSON.stringify(p));
    assert.ok(seen.offline.length <= 1 && (seen.offline[0]?.id ?? perch.id) === perch.id);

    const ran = await w.headless(headless, "hello");
    assert.equal(ran.code, 0, ran.stderr);
    const after = await w.who();
    assert.deepEqual(after.online, []);
    for (const p of after.offline) assert.equal(p.activity, "ended", JSON.stringify(p));
  });

  test("a session resumed at once after its host was killed holds its perch", async (t) => {
    const w = await world(t, () => undefined);
    const dir = w.project("alpha");
    const first = await w.interactive(dir);
    await first.type("hello");
    const request = await w.model.waitFor((r) => latest(r).includes("hello"));
    const id = perchOf(w.model.requests[0]);
    const session = sessionOf(request);
    const old = await eventually(() => record(w, id)?.parent_pid === first.pid && record(w, id), "the first join");
    // The host writes its transcript as it goes; a resume reads it back.
    const transcript = join(w.env.HOME, ".claude", "projects", dir.replaceAll(/[^A-Za-z0-9]/g, "-"), `${session}.jsonl`);
    await eventually(() => {
      try {
        return readFileSync(transcript, "utf8").includes("Done.");
      } catch {
        return false;
      }
    }, "the first run's transcript");
    // Killed: no session-end hook runs, and its join still follows the dead host for a while.
    process.kill(first.pid, "SIGKILL");
    const second = await w.interactive(dir, ["--resume", session]);
    // Before any prompt, the resumed session's join follows its new host.
    await eventually(
      () => record(w, id)?.parent_pid === second.pid,
      "the perch's join to follow the resumed host",
      30000,
      () => JSON.stringify(record(w, id)),
    );
    await eventually(() => !runs(old.pid), "the first join to have gone");
    const who = await w.who();
    assert.deepEqual(who.online.map((p) => p.id), [id], JSON.stringify(who));
    assert.deepEqual(who.offline, []);
    assert.equal(record(w, id).parent_pid, second.pid);
  });
});
