// The export panel and the session layer's export calls on START.html: which command and request
// each button sends, the job ids, the replies shown, Cancel, and the refusals before any command.
// The export replies are forged here; the host's own export commands have their tests beside them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openEditor, recordCommands, statusLine, usePageHost } from './page-harness.mjs';

usePageHost({ scratch: 'export-panel' });

const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  noMachine: 'Choose a cutting machine first.',
  cancelled: 'Native export cancelled.',
  tilesCancelled: 'Native tile export cancelled.',
  localChange: 'The canvas contains an unsupported local change. Refresh the native project before continuing.',
  noProject: 'Create or open a project first.',
  needsProject: 'Open or create a native project before using this export. Existing design is unchanged.',
};

async function waitForStatus(page, text) {
  await page.locator('#kv-status').filter({ hasText: text }).waitFor();
  return statusLine(page);
}

// A project page whose export commands answer through `reply(name, request)`; each request the
// page sends is kept in `requests`. A reply may be a promise the test settles later.
async function withExportPage(body) {
  const editor = await openEditor();
  const { page } = editor;
  const requests = [];
  const pending = new Map();
  for (const name of ['native_project_export_g150', 'native_project_tiles_g151']) {
    await page.route(`**/ipc/${name}`, async (route) => {
      const args = JSON.parse(route.request().postData());
      requests.push({ name, request: args.request });
      const reply = await new Promise((resolve) => pending.set(args.request.jobId, resolve));
      await route.fulfill({
        status: reply.failure !== undefined ? 400 : 200,
        contentType: 'application/json',
        body: JSON.stringify(reply.failure !== undefined ? reply.failure : reply.value),
      });
    });
  }
  const answer = async (jobId, reply) => {
    while (!pending.has(jobId)) await new Promise((resolve) => setTimeout(resolve, 5));
    pending.get(jobId)(reply);
    pending.delete(jobId);
  };
  const sent = recordCommands(page, 'native_');
  try {
    // The panel on its own: its mapping of SVG and share and an empty machine list. The
    // cutting-machine dialog that takes over both has its tests in cutter-dialog.test.mjs.
    await page.evaluate(() => {
      window.KVExportPanel.interceptSVG = null;
      window.KVExportPanel.machines = null;
    });
    await page.click('#new');
    await waitForStatus(page, TEXT.created);
    const status = await page.evaluate(() => window.QMSProjectAuthorityG139.status);
    await body({ ...editor, requests, answer, sent, status });
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

const written = (page) => page.evaluate(() => {
  window.__written = [];
  document.addEventListener('corvenstead:practice-file-written', (event) => window.__written.push(event.detail));
});

test('each export button sends its format with the session, revision and a new job id', async () => {
  await withExportPage(async ({ page, requests, answer, status }) => {
    await written(page);
    await page.click('#export');
    assert.equal(await page.locator('#kv-export').evaluate((dialog) => dialog.open), true);
    const buttons = [
      ['#exportSVG', 'svg', 'Native SVG exported: '],
      ['#exportShare', 'svg', 'Native SVG exported: '],
      ['#exportPNG', 'png', 'Native PNG exported: '],
      ['#exportCSV', 'csv', 'Native CSV exported: '],
      ['#exportTestCard', 'calibration', 'Native CALIBRATION exported: '],
      ['#exportGroups', 'groups', 'Native GROUPS exported: '],
    ];
    let jobId = 939000000;
    for (const [button, format, prefix] of buttons) {
      jobId += 1;
      await page.click(button);
      await answer(jobId, { value: `/tmp/out/${format}-${jobId}` });
      assert.equal((await waitForStatus(page, prefix + `/tmp/out/${format}-${jobId}`)).tone, 'success');
      assert.deepEqual(requests.at(-1), {
        name: 'native_project_export_g150',
        request: { session: status.session, revision: status.revision, format, mirror: false, jobId },
      });
    }
    const events = await page.evaluate(() => window.__written);
    assert.deepEqual(events.map((event) => event.kind), ['svg', 'svg', 'png', 'csv', 'calibration', 'groups']);
    assert.deepEqual(events[0], { kind: 'svg', session: status.session, revision: status.revision });
  });
});

test('the mirror box goes with the export, and a closed save dialog is a cancelled export', async () => {
  await withExportPage(async ({ page, requests, answer }) => {
    await written(page);
    await page.click('#export');
    await page.check('#exportMirror');
    await page.click('#exportPNG');
    await answer(939000001, { value: null });
    assert.deepEqual(await waitForStatus(page, TEXT.cancelled), { text: TEXT.cancelled, tone: 'info', elements: 0 });
    assert.equal(requests[0].request.mirror, true);
    assert.deepEqual(await page.evaluate(() => window.__written), []);
  });
});

test('Cancel sends the running job id and ends as cancelled; a host failure is shown as text', async () => {
  await withExportPage(async ({ page, answer, sent }) => {
    await page.click('#export');
    await page.click('#exportCSV');
    await page.locator('#exportCancel:not([disabled])').waitFor();
    // Nothing leads out of the dialog while the file is written: its Cancel must stay in reach.
    assert.equal(await page.locator('#exportClose').isDisabled(), true);
    assert.equal(await page.locator('#exportCutter').isDisabled(), true);
    // Not Escape either, which Chromium lets a page refuse only once in a row.
    await page.evaluate(() => {
      window.exportCloses = 0;
      document.getElementById('kv-export').addEventListener('close', () => { window.exportCloses += 1; });
    });
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await page.click('#exportCancel');
    assert.equal(await page.evaluate(() => window.exportCloses), 0, 'the panel stayed open');
    await answer(939000001, { failure: 'Native cutting export cancelled' });
    assert.deepEqual(await waitForStatus(page, TEXT.cancelled), { text: TEXT.cancelled, tone: 'info', elements: 0 });
    assert.deepEqual(sent.find((command) => command.name === 'native_filled_cancel'),
      { name: 'native_filled_cancel', args: { jobId: 939000001 } });
    assert.equal(await page.locator('#exportCancel').isDisabled(), true);
    assert.equal(await page.locator('#exportClose').isDisabled(), false);
    assert.equal(await page.locator('#exportCutter').isDisabled(), false);

    await page.click('#exportCSV');
    await answer(939000002, { failure: 'Native export rejected <b>' });
    const shown = await waitForStatus(page, 'Native export rejected <b>');
    assert.deepEqual(shown, { text: 'Native export rejected <b>', tone: 'error', elements: 0 });
  });
});

test('a Cancel that reaches the host before it has listed the job is asked again until the job is found', async () => {
  await withExportPage(async ({ page, answer, sent }) => {
    // The host lists a job once it has read the session: the first ask finds nothing.
    const found = [false, false, true];
    await page.route('**/ipc/native_filled_cancel', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify(found.shift() ?? true),
    }));
    await page.click('#export');
    await page.click('#exportPNG');
    await page.locator('#exportCancel:not([disabled])').waitFor();
    const asked = await page.evaluate(() => window.QMSProjectAuthorityG139.cancelExport());
    assert.equal(asked, true);
    assert.deepEqual(sent.filter((command) => command.name === 'native_filled_cancel').map((command) => command.args),
      [{ jobId: 939000001 }, { jobId: 939000001 }, { jobId: 939000001 }]);
    await answer(939000001, { failure: 'Native PNG cancelled' });
    await waitForStatus(page, TEXT.cancelled);

    // Once the export has ended, a Cancel still on its way stops asking.
    found.push(...Array(200).fill(false));
    await page.click('#exportCSV');
    await page.locator('#exportCancel:not([disabled])').waitFor();
    const late = page.evaluate(() => window.QMSProjectAuthorityG139.cancelExport());
    await answer(939000002, { value: '/tmp/out/late.csv' });
    assert.equal(await late, false);
    await waitForStatus(page, 'Native CSV exported: /tmp/out/late.csv');
    await page.unroute('**/ipc/native_filled_cancel');
  });
});

test('an export waiting for an edit on its way holds the panel: a second export is refused, and Cancel stops it unsent', async () => {
  await withExportPage(async ({ page, requests, answer }) => {
    // Renames stay on their way until the test lets them through.
    let release = () => undefined;
    await page.route('**/ipc/native_project_edit_g139', async (route) => {
      await new Promise((resolve) => { release = resolve; });
      await route.continue();
    });
    const renameHeld = async (name) => {
      await page.evaluate((text) => { window.__renamed = window.QMSProjectAuthorityG139.rename(text); }, name);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === true);
    };
    const letThrough = async () => {
      release();
      await page.evaluate(() => window.__renamed);
    };
    try {
      await page.click('#export');
      await renameHeld('Pending');
      await page.click('#exportCSV');
      await page.waitForTimeout(50);
      assert.deepEqual(await page.evaluate(() => ({
        exporting: window.QMSProjectAuthorityG139.exporting,
        csv: document.getElementById('exportCSV').disabled,
        tiles: document.getElementById('exportTiles').disabled,
        cancel: document.getElementById('exportCancel').disabled,
      })), { exporting: true, csv: true, tiles: true, cancel: false });
      const second = await page.evaluate(() => window.KVExportPanel.run('png').then(() => 'ran', (e) => e.message));
      assert.equal(second, 'Finish the current operation first.');
      await letThrough();
      const revision = await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision);
      await answer(939000002, { value: '/tmp/out/one.csv' });
      await waitForStatus(page, 'Native CSV exported: /tmp/out/one.csv');
      assert.deepEqual(requests.map(({ name, request }) => [name, request.format, request.revision, request.jobId]),
        [['native_project_export_g150', 'csv', revision, 939000002]]);

      // Cancel while the edit is still on its way: nothing is sent, and the export ends as cancelled.
      await renameHeld('Pending again');
      await page.click('#exportPNG');
      await page.locator('#exportCancel:not([disabled])').waitFor({ timeout: 2000 });
      await page.click('#exportCancel');
      await letThrough();
      assert.deepEqual(await waitForStatus(page, TEXT.cancelled), { text: TEXT.cancelled, tone: 'info', elements: 0 });
      assert.equal(requests.length, 1);
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.exporting), false);
      assert.equal(await page.locator('#exportPNG').isDisabled(), false);
    } finally {
      release();
      await page.unroute('**/ipc/native_project_edit_g139');
    }
  });
});

test('an edit asked for while an export is at the host is refused, and the export is written', async () => {
  await withExportPage(async ({ page, answer, sent }) => {
    await page.click('#export');
    await page.click('#exportPNG');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.exporting);
    const edits = await page.evaluate(() => {
      const session = window.QMSProjectAuthorityG139;
      const outcome = (run) => Promise.resolve().then(run).then(() => 'ran', (e) => e.message);
      return Promise.all([
        outcome(() => session.rename('During the export')),
        outcome(() => session.edit({ action: 'undo' }, { latest: true })),
      ]);
    });
    assert.deepEqual(edits, ['Finish the current operation first.', 'Finish the current operation first.']);
    // A name typed meanwhile is refused the same way, and the field shows the name the project keeps.
    const kept = await page.inputValue('#projectName');
    await page.evaluate(() => {
      const field = document.getElementById('projectName');
      field.value = 'Typed during the export';
      field.dispatchEvent(new Event('change'));
    });
    await waitForStatus(page, 'Finish the current operation first.');
    await page.waitForFunction((name) => document.getElementById('projectName').value === name, kept, { timeout: 2000 });
    await answer(939000001, { value: '/tmp/out/held.png' });
    assert.equal((await waitForStatus(page, 'Native PNG exported: /tmp/out/held.png')).tone, 'success');
    assert.equal(sent.filter((command) => command.name === 'native_project_edit_g139').length, 0);
    // Once the export has ended, edits go through again.
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.rename('After the export').then(() => 'ran')), 'ran');
  });
});

test('tiles need a cutting machine, and send the chosen machine with the panel boxes', async () => {
  await withExportPage(async ({ page, requests, answer, status }) => {
    await page.click('#export');
    await page.click('#exportTiles');
    await waitForStatus(page, TEXT.noMachine);
    assert.equal(requests.length, 0);

    const profile = { name: 'Bench cutter', width: 300, height: 300 };
    await page.evaluate((machine) => {
      window.KVExportPanel.machines = () => [{ name: 'Other', profile: { name: 'Other' } }, machine];
    }, { name: 'Bench cutter', profile, smart: false, seamsX: [100, 200], seamsY: null });
    await page.click('#exportClose');
    await page.click('#export');
    await page.selectOption('#tileMachine', { label: 'Bench cutter' });
    await page.check('#separateTileColors');
    await page.click('#exportTiles');
    await answer(939000001, { value: '/tmp/out/tiles.zip' });
    await waitForStatus(page, 'Native tiled ZIP exported: /tmp/out/tiles.zip');
    assert.deepEqual(requests[0], {
      name: 'native_project_tiles_g151',
      request: {
        session: status.session,
        revision: status.revision,
        mirror: false,
        choices: { profile, smart: false, separateColors: true, seamsX: [100, 200], seamsY: null },
        jobId: 939000001,
      },
    });

    await page.click('#exportTiles');
    await answer(939000002, { value: null });
    await waitForStatus(page, TEXT.tilesCancelled);
  });
});

test('an operation still on its way is a local change; without a project nothing is sent', async () => {
  await withExportPage(async ({ page, requests }) => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/ipc/native_project_read_g139', async (route) => {
      await held;
      await route.continue();
    });
    await page.evaluate(() => { window.__refresh = window.QMSProjectAuthorityG139.refresh(); });
    await page.click('#export');
    await page.click('#exportSVG');
    await waitForStatus(page, TEXT.localChange);
    release();
    await page.evaluate(() => window.__refresh);
    assert.equal(requests.length, 0);

    await page.click('#exportClose');
    await page.evaluate(() => window.QMSProjectAuthorityG139.close());
    const refusals = await page.evaluate(async () => {
      const texts = [];
      for (const kind of ['svg', 'groups', 'calibration']) {
        try {
          await window.KVExportPanel.run(kind);
        } catch (failure) {
          texts.push(failure.message);
        }
      }
      return texts;
    });
    assert.deepEqual(refusals, [TEXT.noProject, TEXT.needsProject, TEXT.needsProject]);
    assert.equal(await page.locator('#export').isDisabled(), true);
    assert.equal(requests.length, 0);
  });
});

// The pixels of a side are counted as the host counts them, millimetres to inches and then to
// pixels: counted the other way, 526.161 mm would be a pixel narrower and 445.643 mm a pixel wider,
// enough to pass a design the host refuses and to refuse one it renders.
test('the 36-megapixel check counts the pixels as the host does', async () => {
  await withExportPage(async ({ page, requests, answer }) => {
    const size = async (width, height, revision) => {
      await page.evaluate((w) => window.KVSourceFrame.applySetting('width', w), width);
      await page.evaluate((h) => window.KVSourceFrame.applySetting('height', h), height);
      await page.waitForFunction((r) => window.QMSProjectAuthorityG139.status?.revision === r
        && !window.QMSProjectAuthorityG139.busy, revision);
      const options = await page.evaluate(() => window.QMSProjectAuthorityG139.project.options);
      assert.deepEqual([options.width, options.height], [width, height]);
    };
    // 6215 × 5793 pixels at the host: 36,003,495, over the limit, and said as more than 36 (rounded
    // to the nearest tenth it would read 36.0, as if it fitted).
    await size(526.161, 490.5, 2);
    await page.click('#export');
    await page.click('#exportPNG');
    const text = 'A PNG at 300 ppi holds at most 36 megapixels; this 526.161 × 490.5 mm design needs 36.1. At these '
      + 'proportions it fits up to 526.1 × 490.4 mm: make the design smaller, or export SVG.';
    assert.deepEqual(await waitForStatus(page, text), { text, tone: 'error', elements: 0 });
    assert.equal(requests.length, 0);

    // 5263 × 6839 pixels at the host: 35,993,657, within the limit, so the host is asked.
    await page.click('#exportClose');
    await size(445.643, 579, 4);
    await page.click('#export');
    await page.click('#exportPNG');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.exporting === true);
    assert.deepEqual(requests.map((r) => r.request.format), ['png']);
    await answer(requests[0].request.jobId, { value: null });
    await waitForStatus(page, TEXT.cancelled);
  });
});

test('a PNG larger than 36 megapixels at 300 ppi is refused with the size that fits, before any command', async () => {
  await withExportPage(async ({ page, requests, answer }) => {
    for (const field of ['width', 'height']) {
      await page.evaluate((f) => window.KVSourceFrame.applySetting(f, 600), field);
    }
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 2 && !window.QMSProjectAuthorityG139.busy);
    await page.click('#export');
    await page.click('#exportPNG');
    const text = 'A PNG at 300 ppi holds at most 36 megapixels; this 600 × 600 mm design needs 50.3. At these proportions it '
      + 'fits up to 507.9 × 507.9 mm: make the design smaller, or export SVG.';
    assert.deepEqual(await waitForStatus(page, text), { text, tone: 'error', elements: 0 });
    assert.equal(requests.length, 0);

    // 508 × 300 mm at 300 ppi is 6000 × 3543 pixels: within the limit, so the host is asked.
    await page.click('#exportClose');
    await page.evaluate(() => window.KVSourceFrame.applySetting('width', 508));
    await page.evaluate(() => window.KVSourceFrame.applySetting('height', 300));
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 4 && !window.QMSProjectAuthorityG139.busy);
    await page.click('#export');
    await page.click('#exportPNG');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.exporting === true);
    assert.deepEqual(requests.map((r) => r.request.format), ['png']);
    await answer(requests[0].request.jobId, { value: null });
    await waitForStatus(page, TEXT.cancelled);
  });
});

// Two clicks in one go (a double click that reaches the page before the buttons turn off): the
// second one finds the export already under way and is dropped without a word.
test('a second press of an export button while its export starts is ignored without a refusal', async () => {
  await withExportPage(async ({ page, requests, answer }) => {
    await page.evaluate(() => {
      window.KVExportPanel.machines = () => [{ name: 'Bench cutter', profile: { name: 'Bench cutter', width: 300, height: 300 } }];
      window.__tones = [];
      new MutationObserver(() => window.__tones.push(document.getElementById('kv-status').dataset.tone))
        .observe(document.getElementById('kv-status'), { attributes: true, childList: true, characterData: true, subtree: true });
    });
    await page.click('#export');
    const cases = [
      { button: 'exportTiles', exported: 'Native tiled ZIP exported: /tmp/out/twice' },
      { button: 'exportPNG', exported: 'Native PNG exported: /tmp/out/twice' },
      { button: 'exportCSV', exported: 'Native CSV exported: /tmp/out/twice' },
    ];
    for (const [index, { button, exported }] of cases.entries()) {
      await page.evaluate((id) => {
        window.__tones = [];
        const control = document.getElementById(id);
        control.click();
        control.click();
      }, button);
      await answer(939000001 + index, { value: `/tmp/out/twice${index}` });
      await waitForStatus(page, `${exported}${index}`);
      await page.waitForTimeout(100);
      assert.equal(requests.length, index + 1, button);
      assert.equal((await page.evaluate(() => window.__tones)).includes('error'), false, button);
    }
  });
});
