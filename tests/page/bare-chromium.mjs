// Debian's Chromium driven over its own protocol pipe with only the page and script domains, for
// benchmarks of what a page sends to the host. Playwright turns on the network domain for every page
// and, asking for no size limit, gets each request body copied into its protocol events: a page that
// uploads megabytes then spends most of its time handing its bodies to the test tool. Here nothing
// watches the network, so a page's timings are its own and the host's.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export async function launchBareChromium() {
  const profile = mkdtempSync(path.join(tmpdir(), 'corv-bare-chromium-'));
  const child = spawn(process.env.CHROMIUM || '/usr/bin/chromium',
    ['--headless', '--no-sandbox', '--no-first-run', '--remote-debugging-pipe', `--user-data-dir=${profile}`, 'about:blank'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const [toBrowser, fromBrowser] = [child.stdio[3], child.stdio[4]];
  const waiting = new Map();
  let nextId = 1;
  let pending = Buffer.alloc(0);
  fromBrowser.on('data', (data) => {
    pending = Buffer.concat([pending, data]);
    for (let end = pending.indexOf(0); end >= 0; end = pending.indexOf(0)) {
      const message = JSON.parse(pending.subarray(0, end).toString('utf8'));
      pending = pending.subarray(end + 1);
      const call = message.id !== undefined && waiting.get(message.id);
      if (!call) continue;
      waiting.delete(message.id);
      if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
      else call.resolve(message.result);
    }
  });
  const send = (method, params = {}, sessionId = undefined) => new Promise((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, { resolve, reject, method });
    toBrowser.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
  });

  return {
    send,
    // A page at `url` with `initScript` run before its own scripts. `evaluate(fn, arg)` runs `fn(arg)`
    // in the page and answers its (awaited) value.
    async openPage(url, initScript) {
      const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
      const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
      await send('Page.enable', {}, sessionId);
      if (initScript) await send('Page.addScriptToEvaluateOnNewDocument', { source: initScript }, sessionId);
      await send('Page.navigate', { url }, sessionId);
      const evaluate = async (fn, arg) => {
        const { result, exceptionDetails } = await send('Runtime.evaluate', {
          expression: `(${fn})(${JSON.stringify(arg ?? null)})`, awaitPromise: true, returnByValue: true,
        }, sessionId);
        if (exceptionDetails) {
          throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
        }
        return result.value;
      };
      return {
        sessionId,
        evaluate,
        async waitFor(fn, timeout = 60000) {
          const until = Date.now() + timeout;
          for (;;) {
            const value = await evaluate(fn).catch(() => undefined);
            if (value) return value;
            if (Date.now() > until) throw new Error(`waited ${timeout} ms for ${fn}`);
            await new Promise((resolve) => setTimeout(resolve, 50));
          }
        },
      };
    },
    async close() {
      await send('Browser.close').catch(() => undefined);
      const killer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(killer);
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
