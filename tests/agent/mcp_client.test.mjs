// An MCP client, as an agent client runs it, against `ombrix-service --mcp`.
import { test } from "node:test";
import assert from "node:assert/strict";
import { makeHome, requireFromAgent, serviceExe, startService } from "./common.mjs";

const { Client } = requireFromAgent("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = requireFromAgent("@modelcontextprotocol/sdk/client/stdio.js");

const textOf = (result) => result.content.map((c) => c.text).join("");

test("the one tool reports the service's answer, or why there is none", async () => {
  assert.ok(serviceExe, "OMBRIX_SERVICE_EXE names the executable");
  const home = makeHome();
  let service;
  const client = new Client({ name: "ombrix-test-client", version: "1.0.0" });
  try {
    await client.connect(new StdioClientTransport({ command: serviceExe, args: ["--mcp"], env: home.env }));

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ["ping_service"]);

    const down = await client.callTool({ name: "ping_service", arguments: {} });
    assert.equal(down.isError, true);
    assert.match(textOf(down), /^service unreachable at 127\.0\.0\.1:17374: ECONNREFUSED/);

    service = await startService(home);
    const up = await client.callTool({ name: "ping_service", arguments: {} });
    assert.notEqual(up.isError, true, textOf(up));
    assert.match(textOf(up), /^service online: hello\.pong ts=\d{13} \(round trip \d+ ms\)$/);

    assert.match(home.readLog(), /\[mcp\] --mcp relay: node \S+ombrix-agent\.mjs host=core\n/);
  } finally {
    await client.close().catch(() => {});
    service?.kill("SIGKILL");
    home.remove();
  }
});
