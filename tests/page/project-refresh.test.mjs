// "Refresh native project" on START.html against the browser test host: a change made at the host
// behind the page's back shows after a refresh, and a certified plain project shows as certified.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, queueDialogs, statusLine, usePageHost,
  withProjectPage as withSharedProjectPage } from './page-harness.mjs';
import { png, withPadding } from './test-images.mjs';

const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  opened: 'Native-owned project opened. Private supported actions only.',
  refreshed: 'Native project refreshed from the host.',
  mismatch: 'Native project owner/session mismatch',
};

usePageHost({ scratch: 'project-refresh' });

const shown = (page) => page.evaluate(() => {
  const session = window.QMSProjectAuthorityG139;
  return {
    status: session.status,
    stones: session.active ? session.project.stones.map((stone) => [stone.x, stone.y]) : null,
    certified: session.certified,
    dirty: window.dirty,
    state: document.getElementById('projectState').textContent,
    refreshEnabled: !document.getElementById('refreshProject').disabled,
    undoEnabled: !document.getElementById('undo').disabled,
  };
});

// The project commands the page sends, in order.
const withProjectPage = (body) => withSharedProjectPage(body, 'native_project_');

const press = async (page, button) => {
  await page.evaluate(() => window.status('', 'info'));
  await page.click(button);
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
  return (await statusLine(page)).text;
};
const pageEdit = (page, edit) => page.evaluate((e) => window.QMSProjectAuthorityG139.edit(e), edit);
const refreshed = async (page) => {
  await page.evaluate(() => window.status('', 'info'));
  await page.click('#refreshProject');
  await page.locator('#kv-status').filter({ hasText: TEXT.refreshed }).waitFor();
};

// 500 stones of 16 kB each (a long source colour name): a step that changes every stone holds them
// as they were and as they became, a little over 16 MB. The host's steps hold at most 64 MB
// together, so it keeps three such steps and drops its oldest to make room for a fourth.
const heavy = Array.from({ length: 500 }, (_, k) => ({ x: 5 + (k % 25) * 5, y: 5 + Math.floor(k / 25) * 5, color: 0,
  sourceColorId: `${'c'.repeat(16000)}${k}` }));
const everyHeavy = heavy.map((_, k) => k);
const recolourHeavy = { action: 'recolor', selected: everyHeavy, hex: '#2255cc' };
const protectHeavy = { action: 'toggle_repair_protection', selected: everyHeavy };
const heavySteps = [recolourHeavy, protectHeavy, protectHeavy];

// A plain project file holding `stones`, made from the empty project the host creates, opened
// through the host's file dialog.
async function openFixture(page, name, stones, adjust = () => undefined) {
  await page.click('#new');
  await page.locator('#kv-status').filter({ hasText: TEXT.created }).waitFor();
  const root = JSON.parse(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText));
  root.stones = typeof stones === 'function' ? stones(root.options) : stones;
  adjust(root);
  const file = path.join(files, name);
  writeFileSync(file, JSON.stringify(root));
  await page.evaluate(() => { window.dirty = false; });
  await queueDialogs({ path: file });
  await page.click('#open');
  await page.locator('#kv-status').filter({ hasText: TEXT.opened }).waitFor();
  return root;
}

// An edit sent straight to the host, as another window or a host job would change the session.
const hostEdit = (page, session, expectedRevision, edit) => page.evaluate((args) => window.CorvensteadHost
  .invoke('native_project_edit_g139', args), { session, expectedRevision, jobId: 1, edit });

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

// Two windows on one session: the second takes the first's project as a page started again takes
// it back. `first` and `second`: the edits each window makes in turn, on a line of three stones.
const twoWindowLine = [{ x: 20, y: 30, color: 0 }, { x: 40, y: 30, color: 0 }, { x: 60, y: 30, color: 0 }];
async function inTwoWindows(name, first, second, body) {
  await withProjectPage(async ({ context, page }) => {
    await openFixture(page, 'two-windows.qmsproject', twoWindowLine);
    for (const edit of first) await pageEdit(page, edit);
    const { status: { session } } = await shown(page);
    const other = await context.newPage();
    try {
      await other.addInitScript((kept) => window.sessionStorage.setItem('corvenstead.projectSession', kept),
        JSON.stringify({ session }));
      await other.goto(page.url());
      await other.locator('#kv-status').filter({ hasText: 'The open project was recovered' }).waitFor();
      await other.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      assert.equal((await shown(other)).status.session, session, name);
      for (const edit of second) await pageEdit(other, edit);
      await body({ page, other });
    } finally {
      await other.close();
    }
  });
}

// After the second window made a step and undid it, the project is as the first window shows it,
// but the host's history is not: the step a redo would bring back is the second window's, which
// the first never showed. The first window's Redo then shows the session and says so instead of
// bringing back a step other than the one it named; pressed again, it brings that one back, named
// as the window that made it named it. An Undo whose step is still the one the window showed goes
// through.
test('Undo and Redo in one window after the other window made a step and undid it take only the step shown', async () => {
  const all = twoWindowLine.map((s) => [s.x, s.y]);
  const deleteFirst = { action: 'delete', selected: [0] };
  const deleteSecond = { action: 'delete', selected: [1] };
  const cases = [
    {
      name: 'Redo of the step this window undid',
      first: [deleteFirst, { action: 'undo' }], second: [deleteSecond, { action: 'undo' }], button: '#redo',
      said: 'The project changed outside this window; its latest state is now shown. Redo again to bring back its newest undone step.',
      tone: 'warning', stones: all, revision: 4,
      again: ['Redid: delete 1 stone', [[20, 30], [60, 30]]],
    },
    {
      name: 'Undo of the step this window made',
      first: [deleteFirst], second: [deleteSecond, { action: 'undo' }], button: '#undo',
      said: 'Undid: delete 1 stone', tone: 'info', stones: all, revision: 4,
    },
  ];
  for (const { name, first, second, button, said, tone, stones, revision, again = null } of cases) {
    await inTwoWindows(name, first, second, async ({ page, other }) => {
      // The project is as this window shows it; only the history differs.
      assert.deepEqual((await shown(other)).stones, (await shown(page)).stones, name);
      const text = await press(page, button);
      const after = await shown(page);
      assert.deepEqual([text, (await statusLine(page)).tone, after.stones, after.status.revision],
        [said, tone, stones, revision], name);
      if (again !== null) {
        assert.deepEqual([await press(page, button), (await shown(page)).stones], again, `${name}, pressed again`);
      }
    });
  }
});

// Each window sends the name of a step it makes with it, and the host keeps it with the step: the
// other window, once it shows the session as it is, names that step as its maker did, and so does
// a window started again, which has lost the names it kept itself. A step the host holds no name
// for (an edit sent without one) is still the last change.
test('Undo and Redo name a step as the window that made it did, in another window and after a reload', async () => {
  const hide = { action: 'layer_visibility', layer: 0, hidden: true };
  const deleteSecond = { action: 'delete', selected: [1] };
  const cases = [
    {
      name: 'the other window\'s step, after a refresh',
      first: [hide], second: [deleteSecond], refresh: true,
      presses: [['#undo', 'Undid: delete 1 stone'], ['#undo', 'Undid: hide colour'], ['#redo', 'Redid: hide colour'],
        ['#redo', 'Redid: delete 1 stone']],
    },
    {
      name: 'the other window\'s undone step, after a refresh',
      first: [hide], second: [deleteSecond, { action: 'undo' }], refresh: true,
      presses: [['#redo', 'Redid: delete 1 stone'], ['#undo', 'Undid: delete 1 stone'], ['#undo', 'Undid: hide colour']],
    },
    {
      name: 'both windows\' steps, after this window is started again',
      first: [hide], second: [deleteSecond], reload: true,
      presses: [['#undo', 'Undid: delete 1 stone'], ['#undo', 'Undid: hide colour'], ['#redo', 'Redid: hide colour']],
    },
    {
      name: 'a step sent without a name',
      first: [hide], second: [], host: [deleteSecond], reload: true,
      presses: [['#undo', 'Undid: the last change'], ['#undo', 'Undid: hide colour']],
    },
  ];
  for (const { name, first, second, host = [], refresh = false, reload = false, presses } of cases) {
    await inTwoWindows(name, first, second, async ({ page }) => {
      const { status: { session } } = await shown(page);
      for (const edit of host) await hostEdit(page, session, (await shown(page)).status.revision, edit);
      if (refresh) await refreshed(page);
      if (reload) {
        await page.reload();
        await page.locator('#kv-status').filter({ hasText: 'The open project was recovered' }).waitFor();
        await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      }
      const said = [];
      for (const [button] of presses) said.push(await press(page, button));
      assert.deepEqual(said, presses.map(([, text]) => text), name);
    });
  }
});

// A save, an export or an edit of chosen stones pressed in a window that another window has stepped
// past: the host refuses each at the revision shown, and the window shows the project as it is now,
// counts it unsaved (the file it was opened from does not hold the other window's change) and says
// that nothing was saved, written or changed, instead of the host's refusal over the old project, still
// shown saved. Pressed again, each is made of the project as it is now shown.
test('Save, an export and a delete in a window the other window stepped past show the project as it is now', async () => {
  const moved = 'The project changed outside this window; its latest state is now shown. ';
  const target = (name) => path.join(files, name);
  // The dialog stays open after the export: its Close would take the failure's line away.
  const exportCsv = async (page) => {
    if (!(await page.locator('#kv-export').evaluate((dialog) => dialog.open))) await page.click('#export');
    await page.locator('#kv-export[open]').waitFor();
    await page.click('#exportCSV');
  };
  const cases = [
    {
      name: 'Save', file: 'moved.qmsproject', act: (page) => page.click('#save'),
      said: `${moved}Nothing was saved; save again to keep it.`,
      written: (text) => JSON.parse(text).stones.map((s) => [s.x, s.y]), holds: [[20, 30], [60, 30]],
    },
    {
      name: 'CSV export', file: 'moved.csv', act: exportCsv,
      said: `${moved}Nothing was written; export again to cut it as shown.`,
      written: (text) => text.split('\r\n').slice(1).map((row) => row.split(',')[4]), holds: ['2'],
    },
    {
      name: 'Delete', act: async (page) => {
        await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0]; });
        await page.click('#deleteSelected');
      },
      said: `${moved}Nothing was changed; make the change again on the project as shown.`,
    },
  ];
  for (const { name, file = null, act, said, written, holds } of cases) {
    await inTwoWindows(name, [], [{ action: 'delete', selected: [1] }], async ({ page, other }) => {
      const before = await shown(page);
      assert.deepEqual([before.stones.length, before.dirty, before.status.revision], [3, false, 0], name);
      if (file !== null) await queueDialogs({ path: target(file) }, { path: target(file) });
      await page.evaluate(() => window.status('', 'info'));
      await act(page);
      await page.locator('#kv-status').filter({ hasText: moved }).waitFor();
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      const after = await shown(page);
      assert.deepEqual([(await statusLine(page)).text, (await statusLine(page)).tone, after.stones, after.status.revision,
        after.dirty, after.state], [said, 'error', (await shown(other)).stones, 1, true, 'Unsaved changes'], name);
      if (file === null) return;
      assert.equal(existsSync(target(file)), false, `${name}: nothing written`);
      await act(page);
      await page.waitForFunction((f) => document.getElementById('kv-status').textContent.endsWith(f), file);
      assert.deepEqual(written(readFileSync(target(file), 'utf8')), holds, name);
    });
  }
});

// Undo pressed twice at once in a window the other window stepped past: the first press finds the
// session moved on, shows it and says so; the second was pressed on the project as it was shown
// before, and taking the other window's step now would undo what the user has not seen. It sends
// nothing, and the line saying what changed stands. Pressed again, Undo takes that step.
test('a double Undo in a window the other window stepped past takes back nothing it has not shown', async () => {
  await inTwoWindows('double Undo', [{ action: 'delete', selected: [0] }], [{ action: 'delete', selected: [0] }],
    async ({ page, other }) => {
      const undone = (revision) => page.evaluate((r) => window.CorvensteadHost.invoke('native_project_read_g139',
        { session: window.QMSProjectAuthorityG139.status.session, expectedRevision: r }), revision);
      await page.evaluate(() => {
        window.status('', 'info');
        window.QMSProjectAuthorityG139.undo().catch(() => undefined);
        window.QMSProjectAuthorityG139.undo().catch(() => undefined);
      });
      await page.locator('#kv-status').filter({ hasText: 'The project changed outside this window' }).waitFor();
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      const after = await shown(page);
      assert.deepEqual([(await statusLine(page)).text, after.status.revision, after.stones, (await undone(2)).undoDepth],
        ['The project changed outside this window; its latest state is now shown. Undo again to take back its newest step.',
          2, (await shown(other)).stones, 2]);
      assert.equal(await press(page, '#undo'), 'Undid: delete 1 stone');
      assert.deepEqual((await shown(page)).stones, [[40, 30], [60, 30]]);
    });
});

// Undo's and Redo's tooltips name the step each takes next, as its report names it once taken: the
// window's own steps by its names, the other window's by the name its maker gave it, and a step the
// host holds no name for as the last change.
test('the Undo and Redo tooltips name the step each would take, in either window', async () => {
  const tips = (page) => page.evaluate(() => ['undo', 'redo'].map((id) => document.getElementById(id).title));
  const tipsBecome = (page, expected) => page.waitForFunction((want) => JSON.stringify(['undo', 'redo']
    .map((id) => document.getElementById(id).title)) === JSON.stringify(want), expected).then(() => tips(page), () => tips(page));
  await inTwoWindows('tooltips', [{ action: 'layer_visibility', layer: 0, hidden: true }], [{ action: 'delete', selected: [1] }],
    async ({ page, other }) => {
      const steps = [
        [other, null, ['Undo delete 1 stone (Ctrl+Z)', 'Nothing to redo']],
        [page, '#refreshProject', ['Undo delete 1 stone (Ctrl+Z)', 'Nothing to redo']],
        [page, '#undo', ['Undo hide colour (Ctrl+Z)', 'Redo delete 1 stone (Ctrl+Shift+Z)']],
        [page, '#undo', ['Nothing to undo', 'Redo hide colour (Ctrl+Shift+Z)']],
        [other, '#refreshProject', ['Nothing to undo', 'Redo hide colour (Ctrl+Shift+Z)']],
        [other, '#redo', ['Undo hide colour (Ctrl+Z)', 'Redo delete 1 stone (Ctrl+Shift+Z)']],
      ];
      for (const [window, button, expected] of steps) {
        if (button !== null) await press(window, button);
        assert.deepEqual(await tipsBecome(window, expected), expected, `${window === page ? 'this' : 'the other'} window, ${button}`);
      }
      // A step made without a name (a host job's) is the last change.
      const { status: { session, revision } } = await shown(other);
      await hostEdit(other, session, revision, { action: 'delete', selected: [0] });
      await press(other, '#refreshProject');
      const unnamed = ['Undo the last change (Ctrl+Z)', 'Nothing to redo'];
      assert.deepEqual(await tipsBecome(other, unnamed), unnamed);
    });
});

// Two windows on one session: a step the second makes shows in the first once that comes to the
// front (a focus or the window shown again), with Undo able to take it back under the second's name.
// A window holding a preview, or a value typed in a field and not yet taken, keeps what it shows
// until its next action; a field merely holding the focus keeps nothing.
test('a window brought to the front shows the step another window made, unless it holds a preview or typing', async () => {
  const behind = 'The project changed outside this window; its latest state is now shown.';
  const line = [{ x: 20, y: 30, color: 0 }, { x: 40, y: 30, color: 0 }, { x: 60, y: 30, color: 0 }];
  await withProjectPage(async ({ page: first, sent }) => {
    await withProjectPage(async ({ page: second }) => {
      const reads = () => sent.filter((call) => call.name === 'native_project_read_g139').length;
      const toFront = async (how) => {
        await first.evaluate((how) => {
          if (how === 'focus') window.dispatchEvent(new Event('focus'));
          else document.dispatchEvent(new Event('visibilitychange'));
        }, how);
        await first.waitForTimeout(300);
        await first.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      };
      // A step of the second window's, under the name that window gives it.
      const stepElsewhere = (session, expectedRevision, selected) => second.evaluate((args) => window.CorvensteadHost
        .invoke('native_project_edit_g139', args), { session, expectedRevision, jobId: 7, stepLabel: 'delete 1 stone',
        edit: { action: 'delete', selected } }).then((reply) => reply.revision);

      for (const how of ['focus', 'visibilitychange']) {
        await first.evaluate(() => { window.dirty = false; });
        await openFixture(first, `behind-${how}.qmsproject`, line);
        const { status: { session } } = await shown(first);
        await first.evaluate(() => window.status('', 'info'));
        // Nothing moved: coming to the front changes nothing and says nothing.
        await toFront(how);
        assert.deepEqual([(await shown(first)).dirty, (await statusLine(first)).text], [false, ''], how);

        assert.equal(await stepElsewhere(session, 0, [1]), 1);
        await toFront(how);
        const after = await shown(first);
        assert.deepEqual(after.status, { session, revision: 1 }, how);
        assert.deepEqual(after.stones, [[20, 30], [60, 30]], how);
        assert.deepEqual([after.undoEnabled, after.dirty, after.state], [true, true, 'Unsaved changes'], how);
        assert.deepEqual(await statusLine(first), { text: behind, tone: 'warning', elements: 0 }, how);
        assert.equal(await first.evaluate(() => document.getElementById('undo').title), 'Undo delete 1 stone (Ctrl+Z)', how);
        assert.equal(await press(first, '#undo'), 'Undid: delete 1 stone', how);
        assert.equal((await shown(first)).stones.length, 3, how);
      }

      // A held preview, or a value typed in a field and not yet taken, stays: nothing is read or
      // replaced, and the step shows once the window is quiet again.
      await first.evaluate(() => { window.dirty = false; });
      await openFixture(first, 'behind-held.qmsproject', line);
      const { status: { session } } = await shown(first);
      await first.click('#kv-stone-edit > summary');
      await first.selectOption('#stoneEditIntent', 'delete');
      await first.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0]; });
      await first.click('#stoneEditPreview');
      await first.locator('#kv-status').filter({ hasText: 'Native stone edit preview.' }).waitFor();
      assert.equal(await stepElsewhere(session, 0, [2]), 1);
      const readsBefore = reads();
      await toFront('focus');
      assert.equal(reads(), readsBefore);
      const held = await shown(first);
      assert.deepEqual([held.status.revision, held.stones.length], [0, 3]);
      assert.notEqual(await first.evaluate(() => window.QMSProjectAuthorityG139.stoneEditPreview), null);
      await first.click('#stoneEditCancel');
      await first.waitForFunction(() => window.QMSProjectAuthorityG139.stoneEditPreview === null);

      // A field merely holding the focus, with nothing typed, holds nothing of the user's: the step shows.
      await first.focus('#projectName');
      const taken = await first.inputValue('#projectName');
      await toFront('focus');
      assert.equal((await shown(first)).status.revision, 1, 'focused, nothing typed');
      assert.equal(await stepElsewhere(session, 1, [0]), 2);

      await first.fill('#projectName', 'Typed and not yet taken');
      const readsTyping = reads();
      await toFront('focus');
      assert.equal(reads(), readsTyping);
      assert.equal((await shown(first)).status.revision, 1);
      assert.equal(await first.inputValue('#projectName'), 'Typed and not yet taken');

      // Typing taken back to the value the page took is nothing new either.
      await first.fill('#projectName', taken);
      await toFront('focus');
      assert.equal((await shown(first)).status.revision, 2, 'typed back to the taken value');
      assert.equal(await first.evaluate(() => document.activeElement.id), 'projectName');
    });
  });
});

// Another window only renamed the project (a rename there, the linked library entry renamed, or an
// undo of a rename made here): the window brought to the front takes the new name, Undo and Redo as
// the host has them, and keeps its stage, the stones chosen and the zoom and pan it shows, instead of
// showing the whole project again. A step that changes more shows it all, as before.
test('a window brought to the front after a rename elsewhere keeps its stage, selection and view', async () => {
  const line = [{ x: 20, y: 30, color: 0 }, { x: 40, y: 30, color: 0 }, { x: 60, y: 30, color: 0 }];
  await withProjectPage(async ({ page: first }) => {
    await withProjectPage(async ({ page: second }) => {
      const elsewhere = (args) => second.evaluate((a) => window.CorvensteadHost.invoke('native_project_edit_g139', a),
        { jobId: 7, ...args }).then((reply) => reply.revision);
      const cases = [
        { name: 'renamed elsewhere', kept: true, undo: 'Undo rename project (Ctrl+Z)', step: (session, revision) =>
          elsewhere({ session, expectedRevision: revision, stepLabel: 'rename project', edit: { action: 'rename', name: 'Crest gold' } }),
        named: 'Crest gold' },
        { name: 'a rename made here undone elsewhere', kept: true, undo: 'Nothing to undo', step: async (session) => {
          await first.evaluate(() => window.QMSProjectAuthorityG139.rename('Crest silver'));
          await first.waitForFunction(() => window.QMSProjectAuthorityG139.status.revision === 1 && !window.QMSProjectAuthorityG139.busy);
          await first.evaluate(() => { window.__shownBody = window.QMSProjectAuthorityG139.project; });
          return elsewhere({ session, expectedRevision: 1, edit: { action: 'undo' } });
        }, named: 'untitled' },
        { name: 'a stone deleted as well', kept: false, step: async (session, revision) => {
          await elsewhere({ session, expectedRevision: revision, edit: { action: 'rename', name: 'Crest trimmed' } });
          return elsewhere({ session, expectedRevision: revision + 1, edit: { action: 'delete', selected: [2] } });
        }, named: 'Crest trimmed' },
      ];
      for (const { name, kept, undo, step, named } of cases) {
        await first.evaluate(() => { window.dirty = false; });
        await openFixture(first, 'renamed-elsewhere.qmsproject', line, (root) => { root.name = 'untitled'; });
        const { status: { session, revision } } = await shown(first);
        await first.evaluate(() => {
          const authority = window.QMSProjectAuthorityG139;
          authority.selection = [0, 2];
          window.KVEditorShell.runAction('zoomIn');
          window.__shownBody = authority.project;
        });
        const view = await first.evaluate(() => window.KVEditorStage.view);
        const stepped = await step(session, revision);
        await first.evaluate(() => window.dispatchEvent(new Event('focus')));
        await first.waitForFunction((r) => window.QMSProjectAuthorityG139.status.revision === r &&
          !window.QMSProjectAuthorityG139.busy, stepped);
        const after = await first.evaluate(() => {
          const authority = window.QMSProjectAuthorityG139;
          return { name: document.getElementById('projectName').value, documentName: JSON.parse(authority.documentText).name,
            selection: authority.selection, sameBody: authority.project === window.__shownBody, view: window.KVEditorStage.view,
            undo: document.getElementById('undo').title };
        });
        assert.deepEqual([after.name, after.documentName], [named, named], name);
        assert.equal((await statusLine(first)).text, 'The project changed outside this window; its latest state is now shown.', name);
        if (kept) {
          assert.deepEqual({ selection: after.selection, sameBody: after.sameBody, view: after.view, undo: after.undo },
            { selection: [0, 2], sameBody: true, view, undo }, name);
        } else {
          assert.deepEqual([after.selection, after.sameBody, (await shown(first)).stones.length], [[], false, 2], name);
        }
      }
    });
  });
});
