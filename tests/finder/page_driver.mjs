// Drives Debian's chromium for the finder page's tests: one command per
// line on standard input, as JSON, and one answer per line on standard
// output, {"ok": true, "value": ...} or {"ok": false, "error": "..."}. The
// tests themselves stay in C++, beside the devices they start and stop.
import { chromium } from 'playwright-core';
import readline from 'node:readline';

let browser = null;
let page = null;
const sent = []; // the commands the page sent, as it sent them

async function launch({ url, width = 1360, height = 820 }) {
  // As root and on a machine without a way out: no sandbox, no background
  // traffic of its own. Playwright gives it a fresh profile.
  browser = await chromium.launch({
    executablePath: process.env.KEL_CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
  page = await browser.newPage({ viewport: { width, height } });
  page.on('pageerror', (error) => process.stderr.write(`page error: ${error.message}\n`));
  page.on('console', (message) => process.stderr.write(`page console: ${message.text()}\n`));
  await page.route('**/api/command', async (route) => {
    sent.push(route.request().postDataJSON());
    await route.continue();
  });
  const response = await page.goto(url);
  return { status: response.status(), url: page.url() };
}

const ops = {
  launch,
  // The text of every element the selector finds.
  texts: async ({ selector }) => page.locator(selector).allTextContents(),
  click: async ({ selector }) => page.locator(selector).first().click(),
  press: async ({ selector, key }) => page.locator(selector).first().press(key),
  fill: async ({ selector, value }) => page.locator(selector).first().fill(value),
  // Until some element the selector finds holds `text`; its text.
  waitText: async ({ selector, text, timeout = 15000 }) => {
    const found = page.locator(selector).filter({ hasText: text }).first();
    await found.waitFor({ timeout });
    return found.textContent();
  },
  // Until the selector finds `count` elements.
  waitCount: async ({ selector, count, timeout = 15000 }) => {
    await page.waitForFunction(([s, n]) => document.querySelectorAll(s).length === n, [selector, count],
                               { timeout, polling: 100 });
    return count;
  },
  visible: async ({ selector }) => page.locator(selector).first().isVisible(),
  value: async ({ selector }) => page.locator(selector).first().inputValue(),
  attribute: async ({ selector, name }) => page.locator(selector).first().getAttribute(name),
  screenshot: async ({ path: file }) => { await page.screenshot({ path: file, fullPage: true }); return file; },
  // What the page's own script may read of the cookies (nothing, if they are HttpOnly).
  scriptCookies: async () => page.evaluate(() => document.cookie),
  // The commands the page has sent so far.
  sent: async () => sent,
  // From now on the program's state shows these boards as attached by USB
  // (no board can be attached to the machine the tests run on); what the
  // page sends still goes to the program.
  showBoards: async ({ boards }) => {
    await page.route('**/api/state', async (route) => {
      const response = await route.fetch();
      const state = await response.json();
      state.usb = { error: '', problems: [], boards };
      await route.fulfill({ response, json: state });
    });
    return boards.length;
  },
  select: async ({ selector, value }) => page.locator(selector).first().selectOption(value),
  close: async () => { await browser?.close(); browser = null; },
};

const lines = readline.createInterface({ input: process.stdin });
for await (const line of lines) {
  let answer;
  try {
    const command = JSON.parse(line);
    const op = ops[command.op];
    if (!op) throw new Error(`no such command: ${command.op}`);
    answer = { ok: true, value: (await op(command)) ?? null };
  } catch (error) {
    answer = { ok: false, error: String(error.message || error).split('\n')[0] };
  }
  process.stdout.write(`${JSON.stringify(answer)}\n`);
}
await browser?.close();
