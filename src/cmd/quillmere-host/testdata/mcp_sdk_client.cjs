// An assistant made with the protocol's own client library: over the stdio
// bridge (the program and its words after "--") and over local HTTP (URL and
// token), it lists the tools and calls each with no arguments. Prints one
// JSON line per transport: the tool count, the server's name and, per tool,
// whether the answer was a refusal and its first text.
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const { StreamableHTTPClientTransport } = require("@modelcontextprotocol/sdk/client/streamableHttp.js");

async function run(name, transport) {
  const client = new Client({ name: "sdk-test-assistant", version: "1.0.0" });
  await client.connect(transport);
  const { tools } = await client.listTools();
  const calls = {};
  for (const tool of tools) {
    const answer = await client.callTool({ name: tool.name, arguments: {} });
    calls[tool.name] = { isError: answer.isError === true, text: (answer.content[0] || {}).text || "" };
  }
  const server = client.getServerVersion();
  await client.close();
  console.log(JSON.stringify({ transport: name, server: server && server.name, tools: tools.length, calls }));
}

async function main() {
  const args = process.argv.slice(2);
  const at = args.indexOf("--");
  const [url, token] = args.slice(0, at);
  const [command, ...words] = args.slice(at + 1);
  await run("stdio", new StdioClientTransport({ command, args: words, stderr: "inherit" }));
  await run("http", new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: "Bearer " + token } },
  }));
}

main().catch((e) => {
  console.error(String(e && e.stack || e));
  process.exit(1);
});
