// A headless Chromium for the C++ tests, driven over HTTP on 127.0.0.1: each POST / carries one
// JSON command and gets one JSON reply ({"error"} with status 500 when the command fails).
//   node driver.mjs <node_modules dir> <chromium path>
// The first line on standard output is "browser driver listening on 127.0.0.1:PORT".
//
// Commands ({"op": ...}):
//   open {url, width, height}          -> {page}      a new page in a fresh context
//   eval {page, expr}                  -> {value}     the value of a JavaScript expression
//   waitFor {page, expr, timeoutMs}    -> {value}     waits until the expression is truthy
//   click {page, selector} / fill {page, selector, value} / press {page, key}
//   type {page, text}                  keys typed into the focused element
//   screenshot {page, path}            a PNG of the page
//   close {page} / quit
import http from 'node:http';
import { createRequire } from 'node:module';

const [modules, chromium] = process.argv.slice(2);
const require = createRequire(`${modules}/`);
const { chromium: browserType } = require('playwright-core');

const browser = await browserType.launch({
  executablePath: chromium,
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--disable-quic'],
});

const pages = new Map();
let next = 0;
const page = (id) => {
  const p = pages.get(id);
  if (!p) throw new Error(`no page ${id}`);
  return p;
};

const ops = {
  async open({ url, width = 1280, height = 800 }) {
    const context = await browser.newContext({ viewport: { width, height } });
    const p = await context.newPage();
    const id = `p${++next}`;
    p.on('console', (m) => process.stderr.write(`[${id} console] ${m.text()}\n`));
    p.on('pageerror', (e) => process.stderr.write(`[${id} error] ${e.message}\n`));
    pages.set(id, p);
    await p.goto(url);
    return { page: id };
  },
  async eval({ page: id, expr }) {
    return { value: await page(id).evaluate(expr) ?? null };
  },
  async waitFor({ page: id, expr, timeoutMs = 20000 }) {
    const handle = await page(id).waitForFunction(expr, null, { timeout: timeoutMs, polling: 100 });
    return { value: await handle.jsonValue() ?? null };
  },
  async click({ page: id, selector }) {
    await page(id).click(selector, { timeout: 10000 });
    return {};
  },
  async fill({ page: id, selector, value }) {
    await page(id).fill(selector, value, { timeout: 10000 });
    return {};
  },
  async press({ page: id, key }) {
    await page(id).keyboard.press(key);
    return {};
  },
  async type({ page: id, text }) {
    await page(id).keyboard.type(text, { delay: 20 });
    return {};
  },
  async screenshot({ page: id, path }) {
    await page(id).screenshot({ path });
    return {};
  },
  async close({ page: id }) {
    await page(id).context().close();
    pages.delete(id);
    return {};
  },
  async quit() {
    setTimeout(async () => { await browser.close(); process.exit(0); }, 10);
    return {};
  },
};

const server = http.createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => { body += chunk; });
  req.on('end', async () => {
    let status = 200;
    let reply;
    try {
      const command = JSON.parse(body);
      const op = ops[command.op];
      if (!op) throw new Error(`unknown op ${command.op}`);
      reply = await op(command);
    } catch (e) {
      status = 500;
      reply = { error: String(e && e.message ? e.message : e) };
    }
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(reply));
  });
});
server.listen(0, '127.0.0.1', () => {
  console.log(`browser driver listening on 127.0.0.1:${server.address().port}`);
});
const stop = async () => { await browser.close().catch(() => {}); process.exit(0); };
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
