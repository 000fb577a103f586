// The agent script as the service's core agent: input already at its end, it stays alive for as
// long as the process that started it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import { agentScript, waitFor } from "./common.mjs";

test("the core agent (host core, device Zelvo MCP) announces itself once and outlives its closed input", async () => {
  const env = { ...process.env, OMBRIX_AGENT_HOST: "core", OMBRIX_AGENT_DEVICE_NAME: "Zelvo MCP" };
  const child = spawn(process.execPath, [agentScript], { env, stdio: ["pipe", "pipe", "pipe"] });
  child.stdin.end();
  let stderr = "";
  let stdout = "";
  let exited = null;
  child.stderr.on("data", (d) => (stderr += d));
  child.stdout.on("data", (d) => (stdout += d));
  child.on("exit", (code, signal) => (exited = { code, signal }));
  try {
    await waitFor(() => stderr.includes("\n"), 10000, "the start line");
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(exited, null, "still running");
    assert.match(stderr, /^ombrix-agent 1\.6\.2 core agent started \(device "Zelvo MCP", pid \d+\)\n$/);
    assert.equal(stdout, "");
  } finally {
    child.kill("SIGKILL");
  }
});

test("host core with another device name is a relay's child: it ends with its input", async () => {
  for (const device of ["Zelvo Agent (core)", undefined]) {
    const env = { ...process.env, OMBRIX_AGENT_HOST: "core" };
    if (device === undefined) delete env.OMBRIX_AGENT_DEVICE_NAME;
    else env.OMBRIX_AGENT_DEVICE_NAME = device;
    const child = spawn(process.execPath, [agentScript], { env, stdio: ["pipe", "pipe", "pipe"] });
    child.stdin.end();
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    const code = await new Promise((resolve) => {
      const timer = setTimeout(() => {
        child.kill("SIGKILL");
        resolve("still running");
      }, 10000);
      child.on("exit", (c) => {
        clearTimeout(timer);
        resolve(c);
      });
    });
    assert.equal(code, 0, `device ${device}`);
    assert.equal(stderr, "");
  }
});

// Gone, or only a zombie left of it (nobody may reap an orphan here).
function processGone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}

// A stand-in for the service: it starts the agent the way the supervisor does (input closed at
// once, output and error streams piped to itself), prints the agent's pid and ends, either at once
// or once the agent has announced itself.
const STARTER = `
const { spawn } = require("node:child_process");
const [agent, when] = process.argv.slice(1);
const child = spawn(process.execPath, [agent], { stdio: ["pipe", "pipe", "pipe"] });
child.stdin.end();
process.stdout.write(child.pid + "\\n");
if (when === "at-once") process.exit(0);
child.stderr.on("data", () => process.exit(0));
`;

test("the core agent ends soon after the process that started it is gone", async () => {
  const env = { ...process.env, OMBRIX_AGENT_HOST: "core", OMBRIX_AGENT_DEVICE_NAME: "Zelvo MCP" };
  // "after-start": the agent then has another parent. "at-once": its starter went before the agent
  // could even look, and nobody reads its error stream any more.
  for (const when of ["after-start", "at-once"]) {
    const starter = spawn(process.execPath, ["-e", STARTER, agentScript, when], { env, stdio: ["ignore", "pipe", "inherit"] });
    const starterEnded = new Promise((resolve) => starter.on("exit", resolve));
    let out = "";
    starter.stdout.on("data", (d) => (out += d));
    await starterEnded;
    const pid = Number(out.trim());
    assert.ok(pid > 0, `the agent's pid (${when})`);
    try {
      await waitFor(() => processGone(pid), 20000, `the agent ending (${when})`);
    } finally {
      try {
        process.kill(pid, "SIGKILL");
      } catch {}
    }
  }
});
