// Evaluates a PAC file with pac-resolver (on QuickJS), as a PAC-reading
// program would: node evaluate.js PACFILE URL... prints one JSON object
// mapping each URL to what FindProxyForURL returned. NODE_PATH names the
// node_modules folder scripts/lib.sh installed.
const fs = require('fs');
const { getQuickJS } = require('quickjs-emscripten');
const { createPacResolver } = require('pac-resolver');

(async () => {
  const [pacFile, ...urls] = process.argv.slice(2);
  const qjs = await getQuickJS();
  const find = createPacResolver(qjs, fs.readFileSync(pacFile, 'utf8'));
  const out = {};
  for (const url of urls) out[url] = await find(url);
  process.stdout.write(JSON.stringify(out));
})().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
