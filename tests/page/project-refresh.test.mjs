// "Refresh native project" on START.html against the browser test host: a change made at the host
// behind the page's back shows after a refresh, and a certified plain project shows as certified.
// Steps made in other windows are in project-refresh-windows.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, queueDialogs, statusLine, usePageHost } from './page-harness.mjs';
import { png, withPadding } from './test-images.mjs';
import { TEXT, shown, withProjectPage, press, pageEdit, refreshed, openFixture, hostEdit } from './project-refresh-page.mjs';

usePageHost({ scratch: 'project-refresh' });

// 500 stones of 16 kB each (a long source colour name): a step that changes every stone holds them
// as they were and as they became, a little over 16 MB. The host's steps hold at most 64 MB
// together, so it keeps three such steps and drops its oldest to make room for a fourth.
const heavy = Array.from({ length: 500 }, (_, k) => ({ x: 5 + (k % 25) * 5, y: 5 + Math.floor(k / 25) * 5, color: 0,
  sourceColorId: `${'c'.repeat(16000)}${k}` }));
const everyHeavy = heavy.map((_, k) => k);
const recolourHeavy = { action: 'recolor', selected: everyHeavy, hex: '#2255cc' };
const protectHeavy = { action: 'toggle_repair_protection', selected: everyHeavy };
const heavySteps = [recolourHeavy, protectHeavy, protectHeavy];

test('Refresh reads the session at its current revision and shows what the host changed', async () => {
  await withProjectPage(async ({ page, sent }) => {
    assert.equal((await shown(page)).refreshEnabled, false);
    await openFixture(page, 'three.qmsproject', [{ x: 20, y: 30, color: 0 }, { x: 40, y: 30, color: 0 }, { x: 60, y: 30, color: 0 }]);
    const before = await shown(page);
    assert.deepEqual([before.stones, before.refreshEnabled], [[[20, 30], [40, 30], [60, 30]], true]);
    const { session } = before.status;
    assert.equal(before.dirty, false);

    // A read that finds the project as shown leaves it saved.
    await page.click('#refreshProject');
    await page.locator('#kv-status').filter({ hasText: TEXT.refreshed }).waitFor();
    assert.deepEqual(await shown(page), before);

    const added = await hostEdit(page, session, 0, { action: 'delete', selected: [1] });
    assert.equal(added.revision, 1);
    assert.equal((await shown(page)).stones.length, 3, 'the page does not know yet');

    await page.evaluate(() => window.status('', 'info'));
    await page.click('#refreshProject');
    await page.locator('#kv-status').filter({ hasText: TEXT.refreshed }).waitFor();
    const after = await shown(page);
    assert.deepEqual(after.status, { session, revision: 1 });
    assert.deepEqual(after.stones, JSON.parse(added.documentText).stones.map((stone) => [stone.x, stone.y]));
    assert.deepEqual(after.stones, [[20, 30], [60, 30]]);
    assert.equal(after.undoEnabled, true);
    // The file it was opened from does not hold the host's change.
    assert.deepEqual([after.dirty, after.state], [true, 'Unsaved changes']);
    assert.deepEqual(sent.filter((call) => call.name === 'native_project_read_g139').map((call) => call.args),
      [{ session, expectedRevision: null }, { session, expectedRevision: null }]);
  });
});

test('a refused refresh keeps the shown project', async () => {
  await withProjectPage(async ({ page }) => {
    await page.click('#new');
    await page.locator('#kv-status').filter({ hasText: TEXT.created }).waitFor();
    const before = await shown(page);
    // Another session id in the reply is not this project's.
    await page.route('**/ipc/native_project_read_g139', async (route) => {
      const response = await route.fetch();
      const reply = await response.json();
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ...reply, session: reply.session + 1 }) });
    });
    await page.click('#refreshProject');
    await page.locator('#kv-status').filter({ hasText: 'Invalid native project response.' }).waitFor();
    assert.deepEqual(await shown(page), before);
    assert.equal((await statusLine(page)).tone, 'error');
  });
});

test('a certified legacy file shows as certified once refreshed', async () => {
  await withProjectPage(async ({ page }) => {
    // Two stones on the first row of the older studio's hexagonal fill grid.
    const round4 = (mm) => Math.round(mm * 10000) / 10000;
    const onGrid = (options) => {
      const hole = options.diameter + options.holeExtra;
      const pitch = hole + options.gap;
      return [0, 1].map((column) => ({ x: round4(hole / 2 + column * pitch), y: round4(hole / 2), color: 0 }));
    };
    const root = await openFixture(page, 'legacy.qmsproject', onGrid, (document) => {
      document.appVersion = '1.2.0';
    });
    assert.deepEqual([root.format, root.version], ['CorvensteadDivurarozoRurade', 1]);
    const { status: { session } } = await shown(page);
    const reply = await page.evaluate((s) => window.CorvensteadHost
      .invoke('native_project_read_g139', { session: s, expectedRevision: null }), session);
    assert.equal(reply.legacyGridCertified, true);
    await page.click('#refreshProject');
    await page.locator('#kv-status').filter({ hasText: TEXT.refreshed }).waitFor();
    assert.equal((await shown(page)).certified, true);
    // An empty project has nothing to certify.
    await page.click('#new');
    await page.locator('#kv-status').filter({ hasText: TEXT.created }).waitFor();
    assert.equal((await shown(page)).certified, false);
  });
});

// After a refresh that brings in steps made on the host, Undo and Redo name the host's steps as
// "the last change" and the page's own steps by their names, each in its place in the history.
test('Undo and Redo name the right steps after a refresh brings in host steps', async () => {
  const line = [{ x: 20, y: 30, color: 0 }, { x: 40, y: 30, color: 0 }, { x: 60, y: 30, color: 0 },
    { x: 80, y: 30, color: 0 }];
  const lineSteps = [{ action: 'delete', selected: [3] }, { action: 'layer_visibility', layer: 0, hidden: true }];
  const recolourHeavyAgain = { ...recolourHeavy, hex: '#aa3300' };
  // Colour shown and hidden in turn after the two steps of lineSteps: 26 steps of the page's, the
  // last one hiding the colour.
  const fullHistory = Array.from({ length: 24 }, (_, k) => ({ action: 'layer_visibility', layer: 0, hidden: k % 2 === 1 }));
  const cases = [
    {
      name: 'the host made a step on top of the page\'s',
      host: [{ action: 'delete', selected: [0] }],
      presses: [['#undo', 'Undid: the last change'], ['#undo', 'Undid: hide colour'], ['#undo', 'Undid: delete 1 stone'],
        ['#redo', 'Redid: delete 1 stone'], ['#redo', 'Redid: hide colour'], ['#redo', 'Redid: the last change']],
    },
    {
      name: 'the host undid the page\'s last step',
      host: [{ action: 'undo' }],
      presses: [['#undo', 'Undid: delete 1 stone'], ['#redo', 'Redid: delete 1 stone'], ['#redo', 'Redid: hide colour']],
    },
    {
      name: 'the host redid a step the page had undone',
      before: [{ action: 'undo' }],
      host: [{ action: 'redo' }],
      presses: [['#undo', 'Undid: hide colour'], ['#undo', 'Undid: delete 1 stone']],
    },
    {
      name: 'the host made a step in place of one the page had undone',
      before: [{ action: 'undo' }],
      host: [{ action: 'delete', selected: [0] }],
      presses: [['#undo', 'Undid: the last change'], ['#undo', 'Undid: delete 1 stone']],
    },
    {
      name: 'the host undid a step and made another',
      host: [{ action: 'undo' }, { action: 'delete', selected: [0] }],
      presses: [['#undo', 'Undid: the last change'], ['#undo', 'Undid: delete 1 stone']],
    },
    // The host keeps 25 steps and drops its oldest to make room for a new one.
    {
      name: 'the host made a step on a full history',
      before: fullHistory,
      host: [{ action: 'delete', selected: [0] }],
      presses: [['#undo', 'Undid: the last change'], ['#undo', 'Undid: hide colour'], ['#undo', 'Undid: show colour']],
    },
    {
      name: 'the host undid a step of a full history',
      before: fullHistory,
      host: [{ action: 'undo' }],
      presses: [['#undo', 'Undid: show colour'], ['#redo', 'Redid: show colour'], ['#redo', 'Redid: hide colour']],
    },
    {
      name: 'the host made two steps on a full history',
      before: fullHistory,
      host: [{ action: 'delete', selected: [0] }, { action: 'delete', selected: [0] }],
      presses: [['#undo', 'Undid: the last change'], ['#undo', 'Undid: the last change']],
    },
    {
      name: 'the host made a step on a history full by size',
      stones: heavy,
      base: heavySteps,
      host: [recolourHeavyAgain],
      presses: [['#undo', 'Undid: the last change'], ['#undo', 'Undid: release 500 stones from repair protection'],
        ['#undo', 'Undid: protect 500 stones from repair']],
    },
    {
      name: 'the host made two steps on a history full by size',
      stones: heavy,
      base: heavySteps,
      host: [recolourHeavyAgain, protectHeavy],
      presses: [['#undo', 'Undid: the last change'], ['#undo', 'Undid: the last change']],
    },
  ];
  for (const { name, stones = line, base = lineSteps, before = [], host, presses } of cases) {
    await withProjectPage(async ({ page }) => {
      await openFixture(page, 'four.qmsproject', stones);
      const { status: { session } } = await shown(page);
      for (const edit of [...base, ...before]) await pageEdit(page, edit);
      let revision = base.length + before.length;
      for (const edit of host) {
        revision = (await hostEdit(page, session, revision, edit)).revision;
      }
      await refreshed(page);
      const said = [];
      for (const [button] of presses) said.push([button, await press(page, button)]);
      assert.deepEqual(said, presses, name);
    });
  }
});

// An artwork import notes its step before the page has read the snapshot that shows it, and the
// page can only guess the history's figures then: the host may have dropped its oldest steps for
// room. Another window that undoes the import before the page reads the session again must not
// leave Undo and Redo naming steps that are gone: the figures come from the import's own answer.
test('Undo and Redo name the right steps after another window undid an import that filled the history', async () => {
  await withProjectPage(async ({ page }) => {
    await openFixture(page, 'heavy.qmsproject', heavy);
    const { status: { session } } = await shown(page);
    // Three steps of 16 MB and one of 8 MB (the deleted stones as they were); the import's 8.7 MB of
    // encoded artwork passes 64 MB, so the host drops the oldest step for it.
    const steps = [...heavySteps, { action: 'delete', selected: everyHeavy }];
    for (const edit of steps) await pageEdit(page, edit);
    const imported = steps.length + 1;
    // The other window's undo comes as soon as the import is in, before the page reads anything.
    let undone = false;
    const undoImport = async () => {
      if (undone) return;
      undone = true;
      await hostEdit(page, session, imported, { action: 'undo' });
    };
    await page.route('**/ipc/native_project_read_g139', async (route) => {
      await undoImport();
      await route.continue();
    });
    const file = path.join(files, 'padded.png');
    writeFileSync(file, withPadding(png(40, 30, () => [20, 90, 200, 255]), 6500000));
    await queueDialogs({ path: file });
    await page.click('#artworkImport');
    await page.locator('#kv-status').filter({ hasText: 'Artwork imported: ' }).waitFor();
    await undoImport();
    await refreshed(page);
    await page.unroute('**/ipc/native_project_read_g139');
    assert.equal((await shown(page)).status.revision, imported + 1);
    const presses = [['#undo', 'Undid: delete 500 stones'], ['#redo', 'Redid: delete 500 stones'],
      ['#redo', 'Redid: import artwork']];
    const said = [];
    for (const [button] of presses) said.push([button, await press(page, button)]);
    assert.deepEqual(said, presses);
  });
});

// Undo and Redo pressed after another window (or a host job) stepped the session on, before any
// refresh: the page reads the session and shows it as it is now. Where that leaves the project as
// the page showed it, the step goes through; otherwise the page says why it took none, since the
// step the host would take back is one the user has not seen. The host's refusal never stands.
test('Undo and Redo after a step made elsewhere show the project as it is now and say what they did', async () => {
  const line = [{ x: 20, y: 30, color: 0 }, { x: 40, y: 30, color: 0 }, { x: 60, y: 30, color: 0 }];
  const deleteFirst = { action: 'delete', selected: [0] };
  const elsewhere = (then) => `The project changed outside this window; its latest state is now shown. ${then}`;
  const cases = [
    {
      name: 'another window made a step on top of the page\'s',
      page: [deleteFirst], host: [deleteFirst], press: '#undo',
      said: elsewhere('Undo again to take back its newest step.'), tone: 'warning', stones: [[60, 30]], revision: 2,
      then: ['Undid: the last change', [[40, 30], [60, 30]]],
    },
    {
      name: 'another window undid the page\'s only step',
      page: [deleteFirst], host: [{ action: 'undo' }], press: '#undo',
      said: elsewhere('Nothing is left to undo.'), tone: 'warning', stones: line.map((s) => [s.x, s.y]), revision: 2,
    },
    {
      name: 'another window undid the page\'s step and made it again',
      page: [deleteFirst], host: [{ action: 'undo' }, { action: 'redo' }], press: '#undo',
      said: 'Undid: delete 1 stone', tone: 'info', stones: line.map((s) => [s.x, s.y]), revision: 4,
    },
    {
      name: 'another window made a step where the page\'s undone one was',
      page: [deleteFirst, { action: 'undo' }], host: [{ action: 'delete', selected: [2] }], press: '#redo',
      said: elsewhere('Nothing is left to redo.'), tone: 'warning', stones: [[20, 30], [40, 30]], revision: 3,
    },
    {
      name: 'another window undid and redid a step below the page\'s undone one',
      page: [deleteFirst, deleteFirst, { action: 'undo' }], host: [{ action: 'undo' }, { action: 'redo' }], press: '#redo',
      said: 'Redid: delete 1 stone', tone: 'info', stones: [[60, 30]], revision: 6,
    },
  ];
  for (const { name, page: steps, host, press: button, said, tone, stones, revision, then = null } of cases) {
    await withProjectPage(async ({ page }) => {
      await openFixture(page, 'three.qmsproject', line);
      const { status: { session } } = await shown(page);
      for (const edit of steps) await pageEdit(page, edit);
      let at = steps.length;
      for (const edit of host) at = (await hostEdit(page, session, at, edit)).revision;
      const text = await press(page, button);
      const after = await shown(page);
      assert.deepEqual([text, (await statusLine(page)).tone, after.stones, after.status.revision],
        [said, tone, stones, revision], name);
      if (then !== null) {
        const [again, left] = then;
        assert.deepEqual([await press(page, button), (await shown(page)).stones], [again, left], `${name}, pressed again`);
      }
    });
  }
});

// A rename or a machine chosen for the project after another window stepped the session on means
// the project as it is now: the page reads the session, shows it, and makes the step there, which
// Undo then takes back by its name, instead of the host's revision refusal standing in the dialog.
test('a rename or a machine chosen after a step made elsewhere is made on the project as it is now', async () => {
  const line = [{ x: 20, y: 30, color: 0 }, { x: 40, y: 30, color: 0 }, { x: 60, y: 30, color: 0 }];
  const machine = { version: 1, units: 'mm', format: 'svg', smart: true, seamsX: null, seamsY: null, profile: {
    name: 'Desk cutter', manufacturer: 'Maker', model: 'One', materialWidth: 300, materialHeight: 300,
    usableWidth: 290, usableHeight: 290, margin: 2, operation: 'mat' } };
  const cases = [
    {
      name: 'a rename',
      make: (page) => page.evaluate(() => window.QMSProjectAuthorityG139.rename('Renamed elsewhere')),
      undid: 'Undid: rename',
    },
    {
      name: 'a machine from the cutting-machine dialog',
      make: async (page) => {
        await page.evaluate(() => window.QMSCutterCT01.open());
        await page.selectOption('#cutterPreset', 'brother-sdx900-12');
        await page.click('#cutterUse');
        await page.waitForFunction(() => window.QMSCutterCT01.busy !== true &&
          document.getElementById('cutterStatus').textContent !== '');
        assert.equal(await page.textContent('#cutterStatus'),
          'Project machine snapshot saved in this design. Artwork and hole sizes are unchanged.');
        await page.click('#cutterClose');
      },
      undid: 'Undid: choose cutting machine',
    },
    {
      name: 'a machine adopted by a script',
      make: async (page) => assert.equal(await page.evaluate((c) => window.QMSCutterCT01.adopt(c), machine), true),
      undid: 'Undid: choose cutting machine',
    },
  ];
  const project = (page) => page.evaluate(() => ({
    name: window.QMSProjectAuthorityG139.document.name ?? null,
    machine: window.QMSCutterCT01.config?.profile?.name ?? null,
    held: window.QMSProjectAuthorityG139.document.exportCutterCT01?.profile?.name ?? null,
  }));
  for (const { name, make, undid } of cases) {
    await withProjectPage(async ({ page }) => {
      await openFixture(page, 'three.qmsproject', line);
      const { status: { session } } = await shown(page);
      const opened = await project(page);
      await hostEdit(page, session, 0, { action: 'delete', selected: [0] });
      await make(page);
      const after = await shown(page);
      assert.deepEqual([after.stones, after.status.revision, after.dirty], [[[40, 30], [60, 30]], 2, true], name);
      const made = await project(page);
      assert.notDeepEqual(made, opened, name);
      assert.equal(made.machine, made.held, name);
      assert.deepEqual([await press(page, '#undo'), await project(page), (await shown(page)).stones],
        [undid, opened, [[40, 30], [60, 30]]], name);
    });
  }
});
