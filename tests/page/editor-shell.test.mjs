// The editor shell on START.html: clean load under both policies, the status line, the
// confirmation dialog, the failure wrapper, the page objects other scripts rely on, and the project
// buttons against the real host and forged host replies.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { answerCommand, openEditor, productName, statusLine, usePageHost } from './page-harness.mjs';
import { shellHelper } from './shell-stand-in.mjs';

const artifacts = process.env.CORV_PAGE_ARTIFACTS || path.join(process.cwd(), 'test-results');
const CREATED = 'Native empty project created. Artwork/generation integration remains guarded.';
const INVALID_REPLY = 'Invalid native project response.';
const BUSY_OPENING = 'Finish the current operation before opening project workspace.';

usePageHost();

async function withEditor(body, options) {
  const editor = await openEditor(options);
  try {
    await body(editor);
  } finally {
    await editor.context.close();
  }
}

test('the editor page loads clean under both policies and offers the shell others rely on', async () => {
  await withEditor(async ({ page, response, problems }) => {
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), productName);
    await page.locator('#kv-start-new:enabled').waitFor();

    const shell = await page.evaluate(() => {
      const ids = ['new', 'open', 'save', 'undo', 'redo', 'deleteSelected', 'export', 'projectName', 'projectState'];
      const menus = [...document.querySelectorAll('.kv-menubar details.kv-menu')];
      return {
        bodyClass: document.body.classList.contains('kv-ui'),
        workspace: document.querySelectorAll('.workspace').length,
        missing: ids.filter((id) => !document.getElementById(id)),
        menus: menus.map((menu) => menu.querySelector('summary').textContent),
        menuLists: menus.every((menu) => menu.querySelector('.kv-menu-items') !== null),
        fileActions: [...menus[0].querySelectorAll('[data-kv-action]')].map((item) => item.dataset.kvAction),
        // The update panel replaces the placeholder with its entries.
        helpPlaceholder: menus.at(-1).querySelectorAll('[data-kv-action="unavailable"]').length,
        globals: ['status', 'confirmAction', 'safe', 'markDirty', 'flush', 'cancelGeometryTasks']
          .filter((name) => typeof window[name] !== 'function'),
        version: window.QMS.VERSION,
        busy: window.busy70a,
        dirty: window.dirty,
        // Nothing to save, undo or export before a project is open.
        disabled: ['save', 'undo', 'redo', 'deleteSelected', 'export'].filter((id) => document.getElementById(id).disabled),
        enabled: ['new', 'open'].filter((id) => !document.getElementById(id).disabled),
      };
    });
    assert.deepEqual(shell, {
      bodyClass: true,
      workspace: 1,
      missing: [],
      menus: ['File', 'Edit', 'View', 'Settings', 'Help'],
      menuLists: true,
      fileActions: ['new', 'open', 'save', 'export', 'cutter'],
      helpPlaceholder: 0,
      globals: [],
      version: '1.0.17',
      busy: false,
      dirty: false,
      disabled: ['save', 'undo', 'redo', 'deleteSelected', 'export'],
      enabled: ['new', 'open'],
    });

    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'editor-shell.png') });
    assert.deepEqual(await problems(), { pageErrors: [], consoleErrors: [], failedAssets: [], violations: [] });

    // The recorder is live: markup the policies refuse is reported.
    await page.evaluate(() => {
      const sheet = document.createElement('style');
      sheet.textContent = 'body { color: red; }';
      document.head.append(sheet);
    });
    await page.waitForFunction(() => window.__kvViolations.length > 0);
    const { violations } = await problems();
    assert.equal(violations[0].directive, 'style-src-elem');
  });
});

test('the shell shares invoke, byId and isObject with the other page scripts', async () => {
  await withEditor(async ({ page }) => {
    const shared = await page.evaluate(async () => {
      const { invoke, byId, isObject } = KVEditorShell;
      return {
        objects: [{}, Object.create(null), [], null, undefined, 'x', 1].map(isObject),
        found: byId('kv-status') === document.getElementById('kv-status'),
        missing: byId('kv-no-such-element'),
        // A reply and a failure come back from the host as they are.
        reply: await invoke('native_project_create_g142', { request: {} }).then(async ({ session, revision }) => {
          await invoke('native_project_close_g139', { session, expectedRevision: revision });
          return typeof session;
        }),
        failure: await invoke('kv_no_such_command', {}).then(() => 'answered', (text) => text),
      };
    });
    assert.deepEqual(shared, {
      objects: [true, true, false, false, false, false, false],
      found: true,
      missing: null,
      reply: 'number',
      failure: 'Command kv_no_such_command not found',
    });
  });
});

test('a text body holds the text\'s UTF-8 bytes: a Blob where the bridge sends Blobs as they are, else the bytes', async () => {
  await withEditor(async ({ page }) => {
    const bodies = await page.evaluate(async () => {
      const texts = ['', '{"name":"plain"}', 'Caf\u00e9 \u2713 \u{1F48E}', 'a lone \ud800 half', 'two\r\nlines\n'];
      return Promise.all(texts.map(async (text) => {
        const body = KVEditorShell.textBody(text);
        const bytes = new Uint8Array(await new Response(body).arrayBuffer());
        return { blob: body instanceof Blob, same: bytes.join() === new TextEncoder().encode(text).join() };
      }));
    });
    assert.deepEqual(bodies, Array(5).fill({ blob: true, same: true }));
  });
  // A bridge that reads a Blob back into bytes (the desktop view's), and no bridge at all.
  const text = 'Caf\u00e9 \u{1F48E}';
  for (const host of [{ sendsBlobs: false }, {}, undefined]) {
    const body = shellHelper('textBody', { window: { CorvensteadHost: host } })(text);
    assert.ok(body instanceof Uint8Array, JSON.stringify(host));
    assert.deepEqual([...body], [...new TextEncoder().encode(text)]);
  }
});

test('the status line shows text only, in the tone asked for', async () => {
  await withEditor(async ({ page }) => {
    const cases = [
      { text: 'x', tone: 'error', shown: 'error' },
      { text: 'Project saved.', tone: 'success', shown: 'success' },
      { text: 'Check the size.', tone: 'warning', shown: 'warning' },
      { text: 'Working…', tone: 'info', shown: 'info' },
      { text: 'No tone given', tone: undefined, shown: 'info' },
      { text: 'Unknown tone', tone: 'shout', shown: 'info' },
      { text: '<b>x</b><img src=x>', tone: 'error', shown: 'error' },
    ];
    for (const { text, tone, shown } of cases) {
      await page.evaluate(([t, k]) => window.status(t, k), [text, tone]);
      assert.deepEqual(await statusLine(page), { text, tone: shown, elements: 0 }, `${text} / ${tone}`);
    }
    const colours = await page.evaluate(() => {
      const line = document.getElementById('kv-status');
      const probe = document.createElement('span');
      document.body.append(probe);
      const resolve = (variable) => {
        probe.style.color = `var(${variable})`;
        return getComputedStyle(probe).color;
      };
      const result = { line: getComputedStyle(line).color, error: resolve('--kv-error'), info: resolve('--kv-info') };
      probe.remove();
      return result;
    });
    assert.equal(colours.line, colours.error);
    assert.notEqual(colours.error, colours.info);
  });
});

test('confirmAction answers true on its button and false on Cancel and on Escape', async () => {
  await withEditor(async ({ page }) => {
    const ask = (title, text, label) => page.evaluate(([a, b, c]) => {
      window.__answers = window.__answers || [];
      window.confirmAction(a, b, c).then((answer) => window.__answers.push(answer));
    }, [title, text, label]);
    const dialog = page.locator('#kv-confirm');
    const ways = [
      { answer: (p) => p.click('#kv-confirm-ok'), expected: true },
      { answer: (p) => p.click('#kv-confirm-cancel'), expected: false },
      { answer: (p) => p.keyboard.press('Escape'), expected: false },
    ];
    for (const [index, { answer, expected }] of ways.entries()) {
      await ask('Replace <i>design</i>?', 'The current layout is replaced.', 'Replace');
      await dialog.waitFor({ state: 'visible' });
      assert.equal(await page.textContent('#kv-confirm-title'), 'Replace <i>design</i>?');
      assert.equal(await page.textContent('#kv-confirm-text'), 'The current layout is replaced.');
      assert.equal(await page.textContent('#kv-confirm-ok'), 'Replace');
      await answer(page);
      await page.waitForFunction((n) => window.__answers.length === n, index + 1);
      assert.equal(await page.evaluate(() => window.__answers.at(-1)), expected);
      assert.equal(await page.evaluate(() => document.getElementById('kv-confirm').open), false);
    }

    // Two questions at once: one dialog, asked in turn, each with its own answer.
    await page.evaluate(() => {
      window.__answers = [];
      window.confirmAction('First?', 'One', 'Yes').then((a) => window.__answers.push(['first', a]));
      window.confirmAction('Second?', 'Two').then((a) => window.__answers.push(['second', a]));
    });
    await dialog.waitFor({ state: 'visible' });
    assert.equal(await page.textContent('#kv-confirm-title'), 'First?');
    await page.click('#kv-confirm-ok');
    await page.waitForFunction(() => document.getElementById('kv-confirm-title').textContent === 'Second?' &&
      document.getElementById('kv-confirm').open);
    assert.equal(await page.textContent('#kv-confirm-ok'), 'OK');
    await page.click('#kv-confirm-cancel');
    await page.waitForFunction(() => window.__answers.length === 2);
    assert.deepEqual(await page.evaluate(() => window.__answers), [['first', true], ['second', false]]);
  });
});

test('safe reports a failure on the status line and keeps quiet about a cancelled generation', async () => {
  await withEditor(async ({ page }) => {
    const expected = [
      { name: 'thrown error', text: 'Handler failed.', tone: 'error' },
      { name: 'host rejection text', text: '<i>Command x not found</i>', tone: 'error' },
      { name: 'async throw', text: 'Later.', tone: 'error' },
      { name: 'thrown nothing', text: 'The operation could not complete. Please try again.', tone: 'error' },
      { name: 'cancelled generation', text: 'before', tone: 'info' },
      { name: 'rejected abort', text: 'before', tone: 'info' },
      { name: 'success', text: 'before', tone: 'info', value: 42 },
    ];
    const outcomes = await page.evaluate(async () => {
      const handlers = {
        'thrown error': () => { throw new Error('Handler failed.'); },
        'host rejection text': () => Promise.reject('<i>Command x not found</i>'),
        'async throw': async () => { throw new Error('Later.'); },
        'thrown nothing': () => { throw null; },
        'cancelled generation': () => { throw KVEditorShell.abortError(); },
        'rejected abort': () => Promise.reject(KVEditorShell.abortError()),
        'success': () => 42,
      };
      const results = [];
      for (const [name, handler] of Object.entries(handlers)) {
        window.status('before', 'info');
        const value = await safe(handler)();
        const line = document.getElementById('kv-status');
        results.push({ name, text: line.textContent, tone: line.dataset.tone, value });
      }
      return results;
    });
    assert.deepEqual(outcomes, expected.map((c) => ({ value: undefined, ...c })));

    // A failing click handler of a real button reports through the same line.
    await page.evaluate(() => {
      const button = document.createElement('button');
      button.id = 'kv-test-failing';
      button.textContent = 'Fail';
      button.addEventListener('click', safe(() => { throw new Error('The button failed.'); }));
      document.querySelector('.kv-toolbar').append(button);
    });
    await page.click('#kv-test-failing');
    assert.deepEqual(await statusLine(page), { text: 'The button failed.', tone: 'error', elements: 0 });

    const abort = await page.evaluate(() => {
      const error = KVEditorShell.abortError();
      return { name: error.name, message: error.message, isError: error instanceof Error,
        recognised: KVEditorShell.isAbortError(error), plain: KVEditorShell.isAbortError(new Error('x')) };
    });
    assert.deepEqual(abort, { name: 'AbortError', message: 'Generation cancelled.', isError: true, recognised: true, plain: false });

    // A turn for the page lets work already queued (a timer, a pending reply) run before the caller goes on.
    const turn = await page.evaluate(async () => {
      const order = [];
      setTimeout(() => order.push('queued timer'), 0);
      Promise.resolve().then(() => order.push('pending reply'));
      await KVEditorShell.yieldToPage();
      order.push('after the turn');
      return order;
    });
    assert.deepEqual(turn, ['pending reply', 'queued timer', 'after the turn']);

    // A bridge's step joins a chain of globals ahead of what was there; the last to join runs first,
    // and the chain's head answers with the caller's `this` and arguments.
    const chain = await page.evaluate(() => {
      const order = [];
      window.kvTestChain = function head(...args) { order.push('head'); return { self: this === window.kvTestOwner, args }; };
      const joined = [KVEditorShell.runFirst('kvTestChain', () => order.push('first bridge')),
        KVEditorShell.runFirst('kvTestChain', () => order.push('second bridge')),
        KVEditorShell.runFirst('kvTestNoChain', () => order.push('never'))];
      window.kvTestOwner = { call: window.kvTestChain };
      const answer = window.kvTestOwner.call('why', 2);
      return { joined, order, answer, name: window.kvTestChain.name, unjoined: 'kvTestNoChain' in window };
    });
    assert.deepEqual(chain, {
      joined: [true, true, false],
      order: ['second bridge', 'first bridge', 'head'],
      answer: { self: true, args: ['why', 2] },
      name: 'kvTestChain',
      unjoined: false,
    });

    // A host job's cancel sent on the way out is not waited for, and a refusal of it goes unheard.
    const cancels = [];
    await page.route('**/ipc/native_filled_cancel', (route) => {
      const { jobId } = JSON.parse(route.request().postData());
      cancels.push(jobId);
      return route.fulfill({ status: jobId === 2 ? 400 : 200, contentType: 'application/json',
        body: JSON.stringify(jobId === 2 ? 'No such job.' : true) });
    });
    const quiet = await page.evaluate(async () => {
      const unheard = [];
      const hear = (event) => unheard.push(String(event.reason));
      window.addEventListener('unhandledrejection', hear);
      const answers = [KVEditorShell.cancelJobQuietly(1), KVEditorShell.cancelJobQuietly(2)];
      await new Promise((resolve) => setTimeout(resolve, 300));
      window.removeEventListener('unhandledrejection', hear);
      return { answers, unheard };
    });
    await page.unroute('**/ipc/native_filled_cancel');
    assert.deepEqual(quiet, { answers: [undefined, undefined], unheard: [] });
    assert.deepEqual(cancels.sort(), [1, 2]);

    // While a job runs, a press on its stage reaches none of the stage's own handlers.
    const presses = await page.evaluate(() => {
      const stage = document.createElement('div');
      const child = document.createElement('span');
      stage.append(child);
      document.body.append(stage);
      let busy = false;
      const reached = [];
      stage.addEventListener('pointerdown', () => reached.push('stage'));
      child.addEventListener('pointerdown', () => reached.push('stone'));
      KVEditorShell.ignorePressesWhile(stage, () => busy);
      const press = (running) => {
        busy = running;
        reached.length = 0;
        const event = new PointerEvent('pointerdown', { bubbles: true, cancelable: true });
        child.dispatchEvent(event);
        return { running, reached: [...reached], prevented: event.defaultPrevented };
      };
      const seen = [press(false), press(true), press(false)];
      stage.remove();
      return seen;
    });
    assert.deepEqual(presses, [
      { running: false, reached: ['stone', 'stage'], prevented: false },
      { running: true, reached: [], prevented: true },
      { running: false, reached: ['stone', 'stage'], prevented: false },
    ]);
  });
});

test('the guided, generation and filled-bridge objects read idle and refuse a guided import', async () => {
  await withEditor(async ({ page }) => {
    const objects = await page.evaluate(async () => {
      const settle = (promise) => promise.then((value) => ({ value }),
        (failure) => ({ failure: failure instanceof Error ? failure.message : failure }));
      // Readers must not be able to flip the idle state by accident.
      try { KVGuided102.state.importing = true; } catch (_) { /* frozen */ }
      try { QMS70V.state.running = true; } catch (_) { /* frozen */ }
      return {
        guided: { ...KVGuided102.state },
        running: QMS70V.state.running,
        mode: QMS70V.mode('advanced'),
        imported: await settle(KVGuided102.importLibraryArtwork(new File([new Uint8Array(8)], 'a.png', { type: 'image/png' }))),
        backend: QMSNativeFilled70X.backend,
      };
    });
    assert.deepEqual(objects, {
      guided: { visible: false, hasArtworkPreview: false, importing: false, hasNewPendingFile: false },
      running: false,
      mode: undefined,
      imported: { failure: 'Finish the current operation before using a design.' },
      backend: 'native',
    });
  });
});

test('dirty, wrapped globals and flush behave as the bridges expect', async () => {
  await withEditor(async ({ page }) => {
    await answerCommand(page, 'native_project_create_g142', { failure: 'no project today' });
    const seen = await page.evaluate(async () => {
      const calls = [];
      const marker = () => document.getElementById('kv-project').hasAttribute('data-dirty');
      const before = { dirty: dirty, marked: marker() };
      // Bridges wrap by assignment and call the function they replaced.
      const previousMark = markDirty;
      markDirty = function wrappedMark() { calls.push('mark'); return previousMark(); };
      const previousCancel = cancelGeometryTasks;
      cancelGeometryTasks = function wrappedCancel() { calls.push('cancel'); return previousCancel(); };
      markDirty();
      const afterMark = { dirty: dirty, marked: marker() };
      dirty = false; // the library panel clears it after a save
      const cleared = { dirty: window.dirty, marked: marker() };
      dirty = true;

      // New with unsaved work asks first; answering no leaves everything as it is.
      document.getElementById('new').click();
      await new Promise((resolve) => setTimeout(resolve, 50));
      const asked = document.getElementById('kv-confirm-title').textContent;
      document.getElementById('kv-confirm-cancel').click();
      await new Promise((resolve) => setTimeout(resolve, 50));
      const callsAfterNo = [...calls];
      // Answering yes goes on, through the wrapped cancel chain, to the host.
      document.getElementById('new').click();
      await new Promise((resolve) => setTimeout(resolve, 50));
      document.getElementById('kv-confirm-ok').click();

      // flush waits for every tracked edit, however it ends.
      const order = [];
      let finish;
      KVEditorShell.trackEdit(new Promise((resolve) => { finish = resolve; }).then(() => order.push('edit')));
      KVEditorShell.trackEdit(Promise.reject(new Error('edit failed')).catch(() => order.push('failed edit')));
      const flushed = flush().then(() => order.push('flushed'));
      setTimeout(() => finish(), 30);
      await flushed;
      return { before, afterMark, cleared, asked, callsAfterNo, callsAfterYes: [...calls], order };
    });
    assert.deepEqual(seen, {
      before: { dirty: false, marked: false },
      afterMark: { dirty: true, marked: true },
      cleared: { dirty: false, marked: false },
      asked: 'Create a native project?',
      callsAfterNo: ['mark'],
      callsAfterYes: ['mark', 'cancel'],
      order: ['failed edit', 'edit', 'flushed'],
    });
    await page.locator('#kv-status').filter({ hasText: 'no project today' }).waitFor();
    assert.deepEqual(await statusLine(page), { text: 'no project today', tone: 'error', elements: 0 });
  });
});

test('New shows the host\'s own answer, from the button and from the File menu', async () => {
  // A fresh page for each trigger: once a project is open, a second New first asks to replace it.
  for (const trigger of ['button', 'menu']) {
    await withEditor(async ({ page }) => {
      const answered = page.waitForResponse('**/ipc/native_project_create_g142');
      if (trigger === 'button') {
        await page.click('#new');
      } else {
        await page.click('.kv-menubar summary:text-is("File")');
        await page.click('.kv-menu-items [data-kv-action="new"]');
        assert.equal(await page.evaluate(() => document.querySelector('details.kv-menu').open), false);
      }
      const response = await answered;
      assert.equal(JSON.parse(response.request().postData()).request !== undefined, true);
      if (response.status() === 200) {
        // The session layer takes the new project over and says so.
        await page.locator('#kv-status').filter({ hasText: CREATED }).waitFor();
      } else {
        const answer = await response.json();
        await page.locator('#kv-status').filter({ hasText: answer }).waitFor();
        assert.deepEqual(await statusLine(page), { text: answer, tone: 'error', elements: 0 }, trigger);
      }
      assert.equal(await page.evaluate(() => window.busy70a), false);
    });
  }
});

test('a host failure holding markup is shown as text', async () => {
  await withEditor(async ({ page }) => {
    await answerCommand(page, 'native_project_create_g142', { failure: '<b>x</b>' });
    await page.click('#new');
    await page.locator('#kv-status').filter({ hasText: '<b>x</b>' }).waitFor();
    assert.deepEqual(await statusLine(page), { text: '<b>x</b>', tone: 'error', elements: 0 });
  });
});

test('a session the host opens anyway is closed again and reported as a failure', async () => {
  await withEditor(async ({ page }) => {
    const closes = [];
    await answerCommand(page, 'native_project_create_g142', { value: { schema: 1, session: 7, revision: 0 } });
    await page.route('**/ipc/native_project_close_g139', (route) => {
      closes.push(JSON.parse(route.request().postData()));
      return route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
    });
    await page.click('#new');
    await page.locator('#kv-status').filter({ hasText: INVALID_REPLY }).waitFor();
    assert.deepEqual(closes, [{ session: 7, expectedRevision: 0 }]);
    assert.equal((await statusLine(page)).tone, 'error');
  });
});

test('while New waits for the host, the page is busy and a second New is refused', async () => {
  await withEditor(async ({ page }) => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let requests = 0;
    await page.route('**/ipc/native_project_create_g142', async (route) => {
      requests += 1;
      await held;
      await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify('host said no') });
    });
    await page.click('#new');
    await page.waitForFunction(() => window.busy70a === true && document.body.hasAttribute('data-kv-busy'));
    await page.click('#new');
    assert.deepEqual(await statusLine(page), { text: BUSY_OPENING, tone: 'error', elements: 0 });
    release();
    await page.locator('#kv-status').filter({ hasText: 'host said no' }).waitFor();
    assert.equal(requests, 1);
    assert.deepEqual(await page.evaluate(() => [window.busy70a, document.body.hasAttribute('data-kv-busy')]), [false, false]);
  });
});

test('Open: a cancelled pick changes nothing; a picked file goes to the host with its grant', async () => {
  const cases = [
    { name: 'cancelled', pick: { value: null }, status: { text: 'Open cancelled — working design unchanged.', tone: 'info' }, opens: [] },
    // The grant was never handed out by this host, so whatever the host has, its answer is a failure.
    { name: 'picked', pick: { value: { grant: 12, name: 'ring.qms70', path: '/tmp/ring.qms70' } },
      status: { fromHost: true, tone: 'error' }, opens: [{ grant: 12 }] },
    { name: 'pick refused', pick: { failure: 'Main application window unavailable' },
      status: { text: 'Main application window unavailable', tone: 'error' }, opens: [] },
  ];
  await withEditor(async ({ page }) => {
    for (const { name, pick, status, opens } of cases) {
      const picks = [];
      const sent = [];
      await page.route('**/ipc/pick_file', (route) => {
        picks.push(JSON.parse(route.request().postData()));
        return route.fulfill({ status: pick.failure ? 400 : 200, contentType: 'application/json',
          body: JSON.stringify(pick.failure ?? pick.value) });
      });
      const watch = (request) => {
        if (request.url().endsWith('/ipc/native_project_open_g139')) sent.push(JSON.parse(request.postData()));
      };
      page.on('request', watch);
      const opened = status.fromHost ? page.waitForResponse('**/ipc/native_project_open_g139') : null;
      await page.evaluate(() => window.status('', 'info'));
      await page.click('#open');
      let text = status.text;
      if (opened) {
        const response = await opened;
        assert.notEqual(response.status(), 200, name);
        text = await response.json();
      }
      assert.equal(typeof text, 'string', name);
      await page.locator('#kv-status').filter({ hasText: text }).waitFor();
      assert.deepEqual(await statusLine(page), { text, tone: status.tone, elements: 0 }, name);
      page.off('request', watch);
      assert.deepEqual(picks, [{ kind: 'project' }], name);
      assert.deepEqual(sent, opens, name);
      await page.unrouteAll();
    }
  });
});

// Where the keyboard is in the menu bar: the open menus, and the focused entry's label (without its
// accelerator) or, for a menu's own button, "menu " and the menu's name.
function menuFocus() {
  const focused = document.activeElement;
  const open = [...document.querySelectorAll('details.kv-menu')].filter((menu) => menu.open)
    .map((menu) => menu.querySelector('summary').textContent);
  if (focused && focused.matches('details.kv-menu > summary')) return { open, focus: `menu ${focused.textContent}` };
  const label = focused ? [...focused.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE)
    .map((node) => node.textContent).join('').trim() : '';
  return { open, focus: label };
}

test('the menus work from the keyboard: arrows move among the entries that can be chosen, Escape and Tab leave', async () => {
  await withEditor(async ({ page }) => {
    // No project is open: Save project, Export… and every Edit entry but Select all stones are off.
    const steps = [
      ['Enter', ['File'], 'New native project'],
      ['ArrowDown', ['File'], 'Project workspace…'],
      ['ArrowDown', ['File'], 'Design Library…'],
      ['End', ['File'], 'Cutting machine…'],
      ['ArrowDown', ['File'], 'New native project'],
      ['ArrowUp', ['File'], 'Cutting machine…'],
      ['ArrowUp', ['File'], 'Save Copy to My Library…'],
      ['Home', ['File'], 'New native project'],
      ['ArrowRight', ['Edit'], 'Select all stones'],
      ['ArrowDown', ['Edit'], 'Select all stones'],
      ['ArrowUp', ['Edit'], 'Select all stones'],
      ['ArrowLeft', ['File'], 'New native project'],
      ['ArrowLeft', ['Help'], 'Check for Updates…'],
      ['Escape', [], 'menu Help'],
      ['ArrowUp', ['Help'], 'About Corvenstead Studio…'],
      ['Shift+Tab', [], 'menu Settings'],
      ['ArrowRight', [], 'menu Help'],
      ['ArrowRight', [], 'menu File'],
      ['ArrowLeft', [], 'menu Help'],
      ['ArrowLeft', [], 'menu Settings'],
      [' ', ['Settings'], 'Updates…'],
      ['Escape', [], 'menu Settings'],
      ['ArrowDown', ['Settings'], 'Updates…'],
      ['Tab', [], 'menu Help'],
      ['ArrowLeft', [], 'menu Settings'],
      ['ArrowLeft', [], 'menu View'],
      ['ArrowDown', ['View'], 'Zoom in'],
      ['End', ['View'], 'Fit the design in the view'],
      ['Shift+Tab', [], 'menu Edit'],
    ];
    await page.focus('.kv-menubar summary:text-is("File")');
    for (const [key, open, focus] of steps) {
      await page.keyboard.press(key);
      assert.deepEqual(await page.evaluate(menuFocus), { open, focus }, key);
    }
    // Enter on the button of an open menu closes it, as a click on it does.
    await page.click('.kv-menubar summary:text-is("Edit")');
    await page.keyboard.press('Enter');
    assert.deepEqual(await page.evaluate(menuFocus), { open: [], focus: 'menu Edit' }, 'Enter on a menu opened by a click');

    // Enter and Space choose the focused entry once, as a click does; the menu closes and its
    // button keeps the focus.
    await page.evaluate(() => {
      window.chosenEntries = [];
      document.querySelector('.kv-menubar').addEventListener('click', (event) => {
        const entry = event.target.closest('.kv-menu-items button');
        if (entry) window.chosenEntries.push(entry.dataset.kvAction);
      });
    });
    const choices = [
      [['ArrowDown', 'Enter'], ['zoomIn']],
      [['ArrowDown', 'ArrowDown', ' '], ['zoomOut']],
      [['Enter', 'End', 'Enter'], ['fit']],
    ];
    for (const [keys, chosen] of choices) {
      await page.focus('.kv-menubar summary:text-is("View")');
      await page.evaluate(() => { window.chosenEntries = []; });
      for (const key of keys) await page.keyboard.press(key);
      assert.deepEqual({ chosen: await page.evaluate(() => window.chosenEntries), ...(await page.evaluate(menuFocus)) },
        { chosen, open: [], focus: 'menu View' }, keys.join(' '));
    }

    // A shortcut pressed on an entry closes the menu as a choice does: the focus the hidden entry
    // loses goes to the menu's button, not to the page. (A bare character is the open menu's own, to
    // find an entry by, so the shortcuts reached from a menu are those with Ctrl.)
    for (const [menu, key] of [['View', 'Control+a'], ['Edit', 'Control+a']]) {
      await page.focus(`.kv-menubar summary:text-is("${menu}")`);
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press(key);
      assert.deepEqual(await page.evaluate(menuFocus), { open: [], focus: `menu ${menu}` }, key);
    }
  });
});

// A letter typed in an open menu goes to the next entry that can be chosen and starts with it, as in
// desktop menus; entries that are off are passed over, and a letter no entry starts with stays put.
test('a letter typed in an open menu goes to the next entry that can be chosen starting with it', async () => {
  await withEditor(async ({ page }) => {
    // No project is open: Save project and Export… are off, and so is every Edit entry but Select all stones.
    const steps = [
      ['Enter', ['File'], 'New native project'],
      ['p', ['File'], 'Project workspace…'],
      // Save project is off: the letter goes on to the next entry that starts with it, and each
      // press to the one after, wrapping past the one that is off.
      ['s', ['File'], 'Save to My Library…'],
      ['s', ['File'], 'Save Copy to My Library…'],
      ['s', ['File'], 'Save to My Library…'],
      ['e', ['File'], 'Save to My Library…'],
      ['c', ['File'], 'Cutting machine…'],
      ['Shift+N', ['File'], 'New native project'],
      ['q', ['File'], 'New native project'],
      ['d', ['File'], 'Design Library…'],
      ['ArrowRight', ['Edit'], 'Select all stones'],
      ['u', ['Edit'], 'Select all stones'],
      ['d', ['Edit'], 'Select all stones'],
      ['ArrowRight', ['View'], 'Zoom in'],
      ['z', ['View'], 'Zoom out'],
      ['Z', ['View'], 'Zoom in'],
      ['f', ['View'], 'Fit the design in the view'],
      ['Escape', [], 'menu View'],
      // The button of a closed menu leaves letters alone.
      ['z', [], 'menu View'],
    ];
    await page.focus('.kv-menubar summary:text-is("File")');
    for (const [key, open, focus] of steps) {
      await page.keyboard.press(key);
      assert.deepEqual(await page.evaluate(menuFocus), { open, focus }, key);
    }
    // A menu opened by a click keeps the focus on its button: a letter goes to the first entry with it.
    await page.click('.kv-menubar summary:text-is("View")');
    await page.keyboard.press('f');
    assert.deepEqual(await page.evaluate(menuFocus), { open: ['View'], focus: 'Fit the design in the view' });
  });
});

test('menus open one at a time and close on Escape, on a click outside and on a choice', async () => {
  await withEditor(async ({ page }) => {
    // Waits until the open menus are the expected ones; on time-out the assertion shows the last state.
    const openMenus = async (expected) => {
      const read = (names) => {
        const open = [...document.querySelectorAll('details.kv-menu')]
          .filter((menu) => menu.open).map((menu) => menu.querySelector('summary').textContent);
        return names === undefined ? open : JSON.stringify(open) === JSON.stringify(names);
      };
      await page.waitForFunction(read, expected, { timeout: 5000 }).catch(() => undefined);
      assert.deepEqual(await page.evaluate(read), expected);
    };
    await page.click('.kv-menubar summary:text-is("File")');
    await openMenus(['File']);
    await page.click('.kv-menubar summary:text-is("Help")');
    await openMenus(['Help']);
    await page.keyboard.press('Escape');
    await openMenus([]);
    await page.click('.kv-menubar summary:text-is("Settings")');
    await openMenus(['Settings']);
    await page.mouse.click(700, 500);
    await openMenus([]);
    // Opening a second menu closes the first at once, not a task later when its toggle event comes.
    const sameTask = await page.evaluate(() => {
      const summaries = [...document.querySelectorAll('.kv-menubar details.kv-menu > summary')];
      summaries[0].click();
      summaries.at(-1).click();
      return [...document.querySelectorAll('details.kv-menu')].filter((menu) => menu.open)
        .map((menu) => menu.querySelector('summary').textContent);
    });
    assert.deepEqual(sameTask, ['Help']);
    await page.keyboard.press('Escape');
    await openMenus([]);
    // A disabled entry does nothing; the project entries stay off until a project is open.
    await page.click('.kv-menubar summary:text-is("File")');
    await openMenus(['File']);
    assert.equal(await page.isDisabled('.kv-menu-items [data-kv-action="save"]'), true);
  });
});
