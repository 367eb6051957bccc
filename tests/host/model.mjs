// A scripted stand-in for the model on 127.0.0.1, speaking the Messages API as the agent host
// calls it (streamed as server-sent events, or whole when the request does not ask for a stream).
// Each test gives it a reply function; every request it receives is recorded, so that a test can
// look at what reached the model. Any other endpoint gets an empty JSON object and is logged.
//
// As a program (bench/host_wake.sh): `node model.mjs LOG` listens on a free port, prints it, and
// appends one JSON line per model request to LOG ({"at": milliseconds since the epoch, "text":
// what it gives the model now}); it answers every request with a short text.

import { createServer } from "node:http";
import { appendFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

// Every text of a message's content, tool results' texts included, in order.
export function texts(message) {
  if (typeof message.content === "string") return [message.content];
  const out = [];
  for (const block of message.content ?? []) {
    if (block.type === "text") out.push(block.text);
    if (block.type === "tool_result") {
      if (typeof block.content === "string") out.push(block.content);
      else for (const inner of block.content ?? []) if (inner.type === "text") out.push(inner.text);
    }
  }
  return out;
}

// What the request gives the model now: the texts of every message after the model's last turn
// (the host sends a hook's context as messages of their own beside the user's).
export function turnText(request) {
  const messages = request.body.messages ?? [];
  let i = messages.length;
  while (i > 0 && messages[i - 1].role !== "assistant") --i;
  return messages.slice(i).flatMap(texts).join("\n");
}

// Every text the request carries: its system prompt and each message's texts.
export function allText(request) {
  const system = request.body.system;
  const parts = typeof system === "string" ? [system] : (system ?? []).map((b) => b.text ?? "");
  for (const m of request.body.messages ?? []) parts.push(...texts(m));
  return parts.join("\n");
}

// The tool_result blocks given to the model now (after its last turn).
export function toolResults(request) {
  const messages = request.body.messages ?? [];
  const results = [];
  for (let i = messages.length - 1; i >= 0 && messages[i].role !== "assistant"; --i) {
    if (typeof messages[i].content === "string") continue;
    results.unshift(...messages[i].content.filter((b) => b.type === "tool_result"));
  }
  return results;
}

let toolCounter = 0;

function contentOf(blocks) {
  return blocks.map((b) =>
    b.type === "tool_use"
      ? { type: "tool_use", id: b.id ?? `toolu_stand_in_${++toolCounter}`, name: b.name, input: b.input ?? {} }
      : { type: "text", text: b.text },
  );
}

function message(body, content) {
  const stop = content.some((b) => b.type === "tool_use") ? "tool_use" : "end_turn";
  return {
    id: `msg_stand_in_${++toolCounter}`,
    type: "message",
    role: "assistant",
    model: body.model ?? "stand-in",
    content,
    stop_reason: stop,
    stop_sequence: null,
    usage: { input_tokens: 1, output_tokens: 1 },
  };
}

function writeStream(res, body, content) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  const event = (type, data) => res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  const whole = message(body, content);
  event("message_start", { message: { ...whole, content: [], stop_reason: null } });
  content.forEach((block, index) => {
    if (block.type === "tool_use") {
      event("content_block_start", { index, content_block: { ...block, input: {} } });
      event("content_block_delta", {
        index,
        delta: { type: "input_json_delta", partial_json: JSON.stringify(block.input) },
      });
    } else {
      event("content_block_start", { index, content_block: { type: "text", text: "" } });
      event("content_block_delta", { index, delta: { type: "text_delta", text: block.text } });
    }
    event("content_block_stop", { index });
  });
  event("message_delta", {
    delta: { stop_reason: whole.stop_reason, stop_sequence: null },
    usage: { output_tokens: 1 },
  });
  event("message_stop", {});
  res.end();
}

// Starts the stand-in. `reply(request)` gives the reply's blocks ({text} or {type: "tool_use",
// name, input}) for a model request ({body, at}); undefined or nothing gives a short text.
// Returns {port, url, requests, others, waitFor(predicate, ms), close()}.
export async function startModel(reply = () => undefined, onRequest = () => {}) {
  const requests = [];
  const others = [];
  const waiters = new Set();
  const server = createServer((req, res) => {
    let raw = "";
    req.on("data", (chunk) => (raw += chunk));
    req.on("end", async () => {
      const path = req.url.split("?")[0];
      if (req.method !== "POST" || !/\/v1\/messages$/.test(path)) {
        others.push({ method: req.method, url: req.url, at: Date.now() });
        res.writeHead(200, { "content-type": "application/json" });
        res.end(path.endsWith("/count_tokens") ? '{"input_tokens":1}' : "{}");
        return;
      }
      let body;
      try {
        body = JSON.parse(raw);
      } catch {
        res.writeHead(400).end();
        return;
      }
      const request = { body, at: Date.now() };
      requests.push(request);
      onRequest(request);
      for (const w of waiters) w();
      let blocks;
      try {
        blocks = await reply(request);
      } catch (error) {
        blocks = [{ type: "text", text: `stand-in failed: ${error}` }];
      }
      const content = contentOf(blocks?.length ? blocks : [{ type: "text", text: "Done." }]);
      if (body.stream) writeStream(res, body, content);
      else {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify(message(body, content)));
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    requests,
    others,
    // Resolves with the first request for which `predicate` holds (looking at those received
    // already, then at each new one); rejects after `ms`.
    waitFor(predicate, ms = 60000, what = "a model request") {
      return new Promise((resolve, reject) => {
        const look = () => {
          const found = requests.find(predicate);
          if (!found) return false;
          waiters.delete(look);
          clearTimeout(timer);
          resolve(found);
          return true;
        };
        const timer = setTimeout(() => {
          waiters.delete(look);
          reject(new Error(`no ${what} reached the stand-in within ${ms} ms`));
        }, ms);
        if (!look()) waiters.add(look);
      });
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const log = process.argv[2];
  const model = await startModel(undefined, (request) =>
    appendFileSync(log, JSON.stringify({ at: request.at, text: turnText(request) }) + "\n"),
  );
  console.log(model.port);
}
