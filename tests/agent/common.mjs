// Helpers for the agent script's tests: a private home for the service and its start.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

// The SDK is installed beside the agent script (npm ci in agent/).
export const agentDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../agent");
export const agentScript = path.join(agentDir, "ombrix-agent.mjs");
export const requireFromAgent = createRequire(path.join(agentDir, "package.json"));

export const serviceExe = process.env.OMBRIX_SERVICE_EXE;

export function makeHome() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "ombrix-agent-test-"));
  for (const sub of ["appdata", "localappdata", "tmp", "home", "xdg-config", "xdg-data", "xdg-runtime"])
    fs.mkdirSync(path.join(root, sub));
  fs.chmodSync(path.join(root, "xdg-runtime"), 0o700);
  const env = { ...process.env };
  for (const k of ["DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "OMBRIX_RESPAWN",
                   "OMBRIX_AGENT_SCRIPT", "OMBRIX_AGENT_HOST", "OMBRIX_AGENT_DEVICE_NAME"])
    delete env[k];
  Object.assign(env, {
    APPDATA: path.join(root, "appdata"),
    LOCALAPPDATA: path.join(root, "localappdata"),
    HOME: path.join(root, "home"),
    XDG_CONFIG_HOME: path.join(root, "xdg-config"),
    XDG_DATA_HOME: path.join(root, "xdg-data"),
    XDG_RUNTIME_DIR: path.join(root, "xdg-runtime"),
    TMPDIR: path.join(root, "tmp"),
    QT_QPA_PLATFORM: "offscreen",
    OMBRIX_AGENT_CORE: "0",
  });
  const logPath = path.join(root, "appdata", "ombrix", "service", "service.log");
  return {
    root,
    env,
    readLog: () => (fs.existsSync(logPath) ? fs.readFileSync(logPath, "utf8") : ""),
    remove: () => fs.rmSync(root, { recursive: true, force: true }),
  };
}

export async function waitFor(predicate, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (predicate()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Starts the resident service in `home` and waits until it listens.
export async function startService(home) {
  const child = spawn(serviceExe, [], { env: home.env, stdio: ["ignore", "ignore", "inherit"] });
  try {
    await waitFor(() => home.readLog().includes("listening on 127.0.0.1:17374"), 20000, "the service to listen");
  } catch (err) {
    child.kill("SIGKILL");
    throw err;
  }
  return child;
}
