// Opens START.html in Debian's Chromium against the browser test host, with the host's init script
// (flags and bridge) installed first, and records everything a clean page must not produce: page
// errors, console errors and content security policy violations.
import { chromium } from 'playwright-core';

export const productName = 'Corvenstead Studio Zovudavodi Vazarive Virazazir';

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox'],
  });
}

// Runs before the page's own scripts, so a violation during parsing is caught too.
const violationRecorder = `
  window.__kvViolations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__kvViolations.push({ directive: event.effectiveDirective, blocked: event.blockedURI,
      sample: event.sample });
  }, true);
`;

// Chromium logs every non-2xx fetch answer as a console error. The command channel answers a
// failure with 400 and its text, which the page handles; the browser also asks for a favicon that
// the page does not have. Neither is a fault of the page.
function isExpectedConsoleError(message) {
  const url = message.location().url || '';
  return /^Failed to load resource: /.test(message.text()) &&
    (/\/ipc\/[^/]+$/.test(new URL(url, 'http://x/').pathname) || url.endsWith('/favicon.ico'));
}

export async function openEditor(browser, host, { viewport = { width: 1440, height: 960 }, beforeLoad } = {}) {
  const context = await browser.newContext({ viewport });
  const init = await (await fetch(host.base + '__host/init.js')).text();
  await context.addInitScript({ content: init });
  await context.addInitScript({ content: violationRecorder });
  const page = await context.newPage();
  const pageErrors = [];
  const consoleErrors = [];
  const failedAssets = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error' && !isExpectedConsoleError(message)) consoleErrors.push(message.text());
  });
  page.on('response', (response) => {
    if (response.status() >= 400 && !new URL(response.url()).pathname.startsWith('/ipc/')) {
      failedAssets.push(`${response.status()} ${response.url()}`);
    }
  });
  if (beforeLoad) await beforeLoad(page);
  const response = await page.goto(host.base + 'START.html');
  // The shell has run once its first status text is on the line.
  await page.waitForFunction(() => typeof window.KVEditorShell === 'object' && window.KVGuided102 !== undefined);
  return {
    context,
    page,
    response,
    async problems() {
      const violations = await page.evaluate(() => window.__kvViolations);
      return { pageErrors, consoleErrors, failedAssets, violations };
    },
  };
}

export function statusLine(page) {
  return page.evaluate(() => {
    const line = document.getElementById('kv-status');
    return { text: line.textContent, tone: line.dataset.tone, elements: line.childElementCount };
  });
}

// Routes one command to a reply decided by the test: a JSON value with 200, or a failure text
// with 400, as the host's channel answers.
export async function answerCommand(page, name, reply) {
  await page.route(`**/ipc/${name}`, (route) => route.fulfill({
    status: reply.failure !== undefined ? 400 : 200,
    contentType: 'application/json',
    body: JSON.stringify(reply.failure !== undefined ? reply.failure : reply.value),
  }));
}
