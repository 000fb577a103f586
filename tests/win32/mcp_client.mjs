// An MCP client as an agent client runs one, for the Windows program's tests: node.exe runs it
// under Wine (node.exe cannot write to the Unix pipes of the test runner, so the client is a
// Windows program too). It starts `PROGRAM --mcp`, initializes, lists the tools and calls
// ping_service, and writes what it saw as JSON to RESULT_FILE.
//   node.exe mcp_client.mjs PROGRAM AGENT_DIR RESULT_FILE
// AGENT_DIR is the agent folder whose locked packages hold the MCP SDK.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";

const [program, agentDir, resultFile] = process.argv.slice(2);
const require = createRequire(path.join(agentDir, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

const result = {};
const client = new Client({ name: "ombrix-windows-test-client", version: "1.0.0" });
try {
  await client.connect(new StdioClientTransport({ command: program, args: ["--mcp"], env: process.env }));
  result.server = client.getServerVersion();
  result.tools = (await client.listTools()).tools.map((t) => t.name);
  const answer = await client.callTool({ name: "ping_service", arguments: {} });
  result.isError = answer.isError ?? false;
  result.text = answer.content.map((c) => c.text).join("");
} catch (err) {
  result.error = String(err?.stack ?? err);
} finally {
  await client.close().catch(() => {});
}
fs.writeFileSync(resultFile, JSON.stringify(result));
process.exit(result.error ? 1 : 0);
