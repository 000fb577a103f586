#!/usr/bin/env node
// Agent script of the Zelvo MCP service.
//
// Run by `ombrix-service --mcp` for an agent client, it is an MCP server on its standard streams
// with one tool, `ping_service`, that checks that the local service answers on 127.0.0.1:17374,
// and it ends when the client closes its standard input.
//
// Run by the service itself as its core agent (OMBRIX_AGENT_HOST "core" with the device name
// "Zelvo MCP"), its standard input ends before a single byte came: then it announces itself on
// standard error and stays alive for as long as the service that started it runs, ending within a
// second or two once that service is gone (a quit, a crash, a watchdog respawn, a second instance
// that gave up). The relay passes the host "core" too when the agent client sets none, but with
// the device name "Zelvo Agent (core)"; and a client always speaks first. So a relay whose client
// goes away, or never came, just ends.
import net from "node:net";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";

const SERVICE_HOST = "127.0.0.1";
const SERVICE_PORT = 17374;
const VERSION = "1.6.2";
const CORE_DEVICE_NAME = "Zelvo MCP"; // what the service gives its core agent
const PING_TIMEOUT_MS = 3000;
const MAX_REPLY_BYTES = 1024 * 1024;

const PARENT_CHECK_MS = 1000;

// Taken first of all, as early as the process can: the process that started us.
const startedBy = process.ppid;

const host = process.env.OMBRIX_AGENT_HOST ?? "";
const deviceName = process.env.OMBRIX_AGENT_DEVICE_NAME ?? "";

// Sends one hello.ping envelope line and waits for the hello.pong that answers it.
// Resolves to { ok: true, ts, rttMs } or { ok: false, error }; never rejects, never hangs.
function pingService(timeoutMs = PING_TIMEOUT_MS) {
  return new Promise((resolve) => {
    const id = `mcp_${Date.now()}_${process.pid}`;
    const started = Date.now();
    let buffer = "";
    let done = false;
    const socket = net.connect({ host: SERVICE_HOST, port: SERVICE_PORT });
    const finish = (result) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      socket.destroy();
      resolve(result);
    };
    const timer = setTimeout(
      () => finish({ ok: false, error: `no hello.pong within ${timeoutMs} ms` }),
      timeoutMs,
    );
    socket.setEncoding("utf8");
    socket.on("connect", () => {
      socket.write(JSON.stringify({ v: 1, type: "hello.ping", id }) + "\n");
    });
    socket.on("data", (chunk) => {
      buffer += chunk;
      let nl;
      while ((nl = buffer.indexOf("\n")) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        let env;
        try {
          env = JSON.parse(line);
        } catch {
          continue;
        }
        if (env && env.type === "hello.pong" && env.replyTo === id) {
          const ts = typeof env.data?.ts === "number" ? env.data.ts : env.ts;
          finish({ ok: true, ts, rttMs: Date.now() - started });
          return;
        }
      }
      if (buffer.length > MAX_REPLY_BYTES) finish({ ok: false, error: "reply line too long" });
    });
    socket.on("error", (err) => finish({ ok: false, error: err.code ? `${err.code}: ${err.message}` : err.message }));
    socket.on("close", () => finish({ ok: false, error: "connection closed before hello.pong" }));
  });
}

function processRuns(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === "EPERM";
  }
}

// The core agent ends with its service. A service that has gone leaves us with another parent
// (on Linux) or none at all; one that went before we could even look leaves our error stream
// without a reader, so the first line we write fails.
function endWithService() {
  const serviceGone = () => process.ppid !== startedBy || !processRuns(startedBy);
  process.stderr.on("error", () => process.exit(0));
  if (serviceGone()) process.exit(0);
  // This timer also keeps the process alive: nothing comes on standard input.
  setInterval(() => {
    if (serviceGone()) process.exit(0);
  }, PARENT_CHECK_MS);
}

function runCore() {
  endWithService();
  process.stderr.write(`ombrix-agent ${VERSION} core agent started (device "${deviceName}", pid ${process.pid})\n`);
}

async function main() {
  const server = new McpServer({ name: "ombrix-agent", version: VERSION });
  server.registerTool(
    "ping_service",
    {
      title: "Ping the Zelvo MCP service",
      description:
        "Checks that the local Zelvo MCP service answers on 127.0.0.1:17374 (sends hello.ping, waits for hello.pong).",
      inputSchema: {},
    },
    async () => {
      const r = await pingService();
      if (r.ok) {
        return {
          content: [{ type: "text", text: `service online: hello.pong ts=${r.ts} (round trip ${r.rttMs} ms)` }],
        };
      }
      return {
        isError: true,
        content: [{ type: "text", text: `service unreachable at ${SERVICE_HOST}:${SERVICE_PORT}: ${r.error}` }],
      };
    },
  );
  const isCoreAgent = host === "core" && deviceName === CORE_DEVICE_NAME;
  let sawInput = false;
  process.stdin.on("data", () => (sawInput = true));
  process.stdin.on("end", () => {
    if (isCoreAgent && !sawInput) runCore();
    // Otherwise the client has gone; with nothing left to do the process ends.
  });
  await server.connect(new StdioServerTransport());
}

main().catch((err) => {
  process.stderr.write(`ombrix-agent: ${err?.stack ?? err}\n`);
  process.exit(1);
});
