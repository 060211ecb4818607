// The text objects of a retained mixed project on START.html against the browser test host: the
// list shows each text on one line, recolouring and removing go through the project edit with the
// session layer's job ids, undo reports the step by its name, and a refusal of the host is shown.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { writeFileSync } from 'node:fs';
import { files, host, queueDialogs, createProject, statusLine, usePageHost, waitForRevision, withProjectPage } from './page-harness.mjs';

const OPENED = 'Native-owned project opened. Private supported actions only.';
const EDIT = 'native_project_edit_g139';
const PHYSICAL = '[100,80,2.4,0.2,0.6,100,0,0]';
// A line break and 40 characters in all.
const LONG_TEXT = `${'A'.repeat(20)}\n${'B'.repeat(19)}`;

usePageHost({ scratch: 'text-object-list' });

// A retained mixed project: ten SS10 image stones in a row and, with `lettering`, two text objects of
// three SS8 stones each made under the project's settings (nominal catalog).
function letteringProject({ lettering = true, physical = PHYSICAL, second = 'Two' } = {}) {
  const stones = [];
  for (let i = 0; i < 10; i += 1) {
    stones.push({ x: 5 + 5 * i, y: 10, color: 0, owner70a: 'image', id70a: `s70a-${i + 1}` });
  }
  const texts = lettering ? [['t65-one', 1, 40], ['t65-two', 2, 60]] : [];
  let number = 10;
  for (const [id, layer, y] of texts) {
    for (let k = 0; k < 3; k += 1) {
      number += 1;
      stones.push({ x: 10 + 6 * k, y, color: layer, text65: id, owner70a: id, id70a: `s70a-${number}`, textOrdinal65: k,
        textTotal65: 3, textPhysical65: physical, homeX: 10 + 6 * k, homeY: y, anchorId: `g-${id}:${k}` });
    }
  }
  const owner = { kind: 'text', size: 'SS8', holeExtra: 0.2, diameter70s: 2.4, holeDiameter70s: 2.6 };
  return {
    format: 'Corvenstead70ADevelopment',
    version: 1,
    integration: { color: { mode: 'legacy', cap: 8 } },
    mixed: {
      version: 1,
      catalog70s: 'nominal70s-v1',
      objects: {
        image: { kind: 'image', size: 'SS10', diameter70s: 2.8, holeExtra: 0.2, holeDiameter70s: 3.0 },
        ...(lettering ? { 't65-one': owner, 't65-two': owner } : {}),
      },
    },
    base: {
      format: 'CorvensteadDivurarozoRurade',
      version: 1,
      name: 'Lettering',
      options: { width: 100, height: 80, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, spaceX: 0, spaceY: 0, mode: 'fill' },
      layers: [{ color: '#112233', hidden: false }, { color: '#445566', hidden: false }, { color: '#abcdef', hidden: false }],
      stones,
    },
    typography: {
      objects: lettering ? [{ id: 't65-one', text: LONG_TEXT, color: '#445566' }, { id: 't65-two', text: second, color: '#abcdef' }] : [],
      excluded: [],
    },
  };
}

let fileCounter = 0;
async function openProject(page, project) {
  fileCounter += 1;
  const file = path.join(files, `lettering-${fileCounter}.qms70a`);
  writeFileSync(file, JSON.stringify(project));
  await queueDialogs({ path: file });
  await page.click('#open');
  await page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
  await page.click('#kv-stone-edit > summary');
}

const controls = (page) => page.evaluate(() => {
  const box = document.getElementById('kv-text-objects');
  const ids = ['nativeTextObject', 'nativeTextColor', 'nativeTextRecolor', 'nativeTextRemove'];
  return {
    hidden: box.hidden,
    disabled: ids.map((id) => document.getElementById(id).disabled),
    options: [...document.getElementById('nativeTextObject').options].map((option) => [option.value, option.textContent]),
    color: document.getElementById('nativeTextColor').value,
  };
});

const documentOf = (page) => page.evaluate(() => JSON.parse(window.QMSProjectAuthorityG139.documentText));

test('the list is hidden without a project and off without lettering', async () => {
  await withProjectPage(async ({ page }) => {
    assert.equal((await controls(page)).hidden, true);
    await createProject(page);
    const plain = await controls(page);
    assert.equal(plain.hidden, false);
    assert.deepEqual(plain.disabled, [true, true, true, true], 'a project without a mixed model');
  });
  await withProjectPage(async ({ page }) => {
    await openProject(page, letteringProject({ lettering: false }));
    const bare = await controls(page);
    assert.deepEqual(bare.options, []);
    assert.deepEqual(bare.disabled, [true, true, true, true], 'a mixed project without text objects');
  });
});

test('a text beyond the basic plane is cut in whole characters', async () => {
  await withProjectPage(async ({ page }) => {
    // The 35th character is an emoji: two UTF-16 units, of which a cut by units keeps one.
    await openProject(page, letteringProject({ second: `${'C'.repeat(34)}\u{1F600}\u{1F601}` }));
    const shown = await controls(page);
    assert.deepEqual(shown.options[1], ['t65-two', `${'C'.repeat(34)}\u{1F600}`]);
  });
});

test('recolour and remove are project edits of action "text"; undo names the step', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openProject(page, letteringProject());
    const shown = await controls(page);
    assert.deepEqual(shown.options, [['t65-one', `${'A'.repeat(20)} ${'B'.repeat(14)}`], ['t65-two', 'Two']]);
    assert.equal(shown.options[0][1].length, 35);
    assert.deepEqual(shown.disabled, [false, false, false, false]);
    assert.equal(shown.color, '#22aa44');
    const opened = await page.evaluate(() => window.QMSProjectAuthorityG139.documentText);

    await page.click('#nativeTextRecolor');
    await waitForRevision(page, 1);
    const recolor = sent.filter((call) => call.name === EDIT).at(-1).args;
    assert.deepEqual(recolor.edit, { action: 'text', intent: { operation: 'recolor', id: 't65-one', hex: '#22aa44' } });
    assert.equal(recolor.expectedRevision, 0);
    assert.ok(recolor.jobId > 939000000 && recolor.jobId < 940000000);
    const recolored = await documentOf(page);
    assert.equal(recolored.typography.objects[0].color, '#22aa44');
    assert.ok(recolored.base.layers.some((layer) => layer.color === '#22aa44'));

    await page.click('#undo');
    await waitForRevision(page, 2);
    assert.equal((await statusLine(page)).text, 'Undid: recolour text');
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText), opened);

    await page.selectOption('#nativeTextObject', 't65-two');
    await page.click('#nativeTextRemove');
    await waitForRevision(page, 3);
    const remove = sent.filter((call) => call.name === EDIT).at(-1).args;
    assert.deepEqual(remove.edit, { action: 'text', intent: { operation: 'remove', id: 't65-two' } });
    assert.equal(remove.jobId, recolor.jobId + 2, 'recolour, undo, remove');
    const removed = await documentOf(page);
    assert.deepEqual(removed.typography.objects.map((object) => object.id), ['t65-one']);
    assert.equal(removed.base.stones.filter((stone) => stone.text65 === 't65-two').length, 0);
    assert.ok(removed.mixed.objects['t65-two'], 'the removed text keeps its owner record');
    assert.deepEqual((await controls(page)).options.map(([id]) => id), ['t65-one']);
  }, EDIT);
});

// A recolour that changed nothing says so; the next edit that does change the project must not
// leave that sentence standing.
test('each recolour and removal says what it did, after one that changed nothing', async () => {
  await withProjectPage(async ({ page }) => {
    await openProject(page, letteringProject());
    await page.fill('#nativeTextColor', '#445566');
    await page.click('#nativeTextRecolor');
    await page.locator('#kv-status').filter({ hasText: 'No change was needed; the project is unchanged.' }).waitFor();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);

    await page.selectOption('#nativeTextObject', 't65-two');
    await page.fill('#nativeTextColor', '#0055ff');
    await page.click('#nativeTextRecolor');
    await waitForRevision(page, 1);
    assert.deepEqual(await statusLine(page),
      { text: 'Native text recolored. Undo restores the previous project.', tone: 'success', elements: 0 });

    await page.click('#nativeTextRemove');
    await waitForRevision(page, 2);
    assert.deepEqual(await statusLine(page),
      { text: 'Native text object removed. Undo restores the previous project.', tone: 'success', elements: 0 });
  });
});

// On a large project the host works for seconds: the line says the edit is under way while its
// answer is held back, and the answer's own line (success, no change or refusal) takes its place.
test('a recolour or removal says it is under way until the host answers', async () => {
  await withProjectPage(async ({ page }) => {
    await openProject(page, letteringProject({ physical: '[100,80,2.4,0.25,0.6,100,0,0]' }));
    // Recolouring stones made under other settings is refused; removing them is not.
    const cases = [
      { button: '#nativeTextRecolor', working: 'Recoloring native text…',
        answer: { text: 'This text needs native glyph regeneration; existing artwork retained', tone: 'error' } },
      { button: '#nativeTextRemove', working: 'Removing native text object…',
        answer: { text: 'Native text object removed. Undo restores the previous project.', tone: 'success' } },
    ];
    for (const { button, working, answer } of cases) {
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      let arrived;
      const reached = new Promise((resolve) => { arrived = resolve; });
      await page.route(`**/ipc/${EDIT}`, async (route) => {
        arrived();
        await held;
        await route.continue();
      });
      await page.click(button);
      await reached;
      // Let the answer go even when the line is wrong, or the page would wait for it past the test.
      const waiting = await statusLine(page).finally(release);
      assert.deepEqual(waiting, { text: working, tone: 'info', elements: 0 }, button);
      await page.locator('#kv-status').filter({ hasText: answer.text }).waitFor();
      assert.equal((await statusLine(page)).tone, answer.tone, button);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      await page.unroute(`**/ipc/${EDIT}`);
    }
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision), 1);
  });
});

test('a refusal of the host is shown and changes nothing', async () => {
  await withProjectPage(async ({ page }) => {
    // Stones made under other settings cannot simply be recoloured.
    await openProject(page, letteringProject({ physical: '[100,80,2.4,0.25,0.6,100,0,0]' }));
    await page.click('#nativeTextRecolor');
    await page.locator('#kv-status').filter({ hasText: 'This text needs native glyph regeneration; existing artwork retained' })
      .waitFor();
    assert.equal((await statusLine(page)).tone, 'error');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision), 0);
  });
});

test('the edit command over /ipc: the colour is stored in lower case; a misspelt operation is refused', async () => {
  await withProjectPage(async ({ page }) => {
    await openProject(page, letteringProject());
    const session = await page.evaluate(() => window.QMSProjectAuthorityG139.status.session);
    const post = async (jobId, intent) => {
      const response = await fetch(`${host.base}ipc/${EDIT}`, { method: 'POST',
        body: JSON.stringify({ session, expectedRevision: 0, jobId, edit: { action: 'text', intent } }) });
      return { status: response.status, value: JSON.parse(await response.text()) };
    };
    const misspelt = await post(939500001, { operation: 'recolour', id: 't65-one', hex: '#22AA44' });
    assert.equal(misspelt.status, 400);
    assert.equal(misspelt.value, `invalid args \`edit\` for command \`${EDIT}\`: unknown variant \`recolour\`, ` +
      'expected `recolor` or `remove`');
    const recolored = await post(939500002, { operation: 'recolor', id: 't65-one', hex: '#22AA44' });
    assert.equal(recolored.status, 200, JSON.stringify(recolored.value));
    assert.equal(recolored.value.jobId, 939500002);
    assert.equal(recolored.value.revision, 1);
    assert.equal(JSON.parse(recolored.value.documentText).typography.objects[0].color, '#22aa44');
    // The page catches up with the host's revision, so the session closes at the end.
    await page.evaluate(() => window.QMSProjectAuthorityG139.refresh());
    await waitForRevision(page, 1);
  });
});

// Each recolour of a text leaves its old colour behind with no stones, until the eighth colour
// refuses a new one. "Remove unused colours" takes the empty colours out as one step (undo brings
// them back), and the next recolour then finds room.
test('remove the colours recolours left empty, and the next recolour works', async () => {
  const EIGHT = 'Text would exceed the eight-color limit. Choose an existing design color or explicitly remove unused layers first.';
  await withProjectPage(async ({ page, sent }) => {
    await openProject(page, letteringProject());
    const removeButton = () => page.evaluate(() => ({
      disabled: document.getElementById('kv-stage-remove-unused').disabled,
      count: window.QMSProjectAuthorityG139.unusedColourCount,
    }));
    assert.deepEqual(await removeButton(), { disabled: true, count: 0 }, 'every colour holds stones');
    assert.equal(await page.evaluate(() => window.KVEditorGuide.reasonFor('kv-stage-remove-unused')),
      'Every colour of the design holds stones.');

    // Three colours at first: five new ones fill the eight, the sixth and seventh are refused.
    const recolours = ['#000001', '#000002', '#000003', '#000004', '#000005'];
    for (const [i, hex] of recolours.entries()) {
      await page.fill('#nativeTextColor', hex);
      await page.click('#nativeTextRecolor');
      await waitForRevision(page, i + 1);
    }
    assert.equal((await documentOf(page)).base.layers.length, 8);
    assert.deepEqual(await removeButton(), { disabled: false, count: 5 });
    for (const hex of ['#000006', '#000007']) {
      await page.fill('#nativeTextColor', hex);
      await page.click('#nativeTextRecolor');
      await page.locator('#kv-status').filter({ hasText: EIGHT }).waitFor();
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision), 5);
      // The refusal goes on to name the button that does what it asks.
      assert.deepEqual(await statusLine(page), { text: `${EIGHT} “Remove unused colours” beside the colour picker takes ` +
        'out the 5 unused colours.', tone: 'error', elements: 0 });
    }
    const full = await page.evaluate(() => window.QMSProjectAuthorityG139.documentText);

    await page.click('#kv-stage-remove-unused');
    await waitForRevision(page, 6);
    assert.deepEqual(sent.filter((call) => call.name === EDIT).at(-1).args.edit,
      { action: 'remove_layers', layers: [1, 3, 4, 5, 6] });
    assert.deepEqual(await statusLine(page),
      { text: 'Removed 5 unused colours. Undo brings them back.', tone: 'success', elements: 0 });
    const removed = await documentOf(page);
    assert.deepEqual(removed.base.layers.map((layer) => layer.color), ['#112233', '#abcdef', '#000005']);
    const layerOf = (stone) => (stone.text65 === undefined ? 0 : stone.text65 === 't65-one' ? 2 : 1);
    assert.deepEqual(removed.base.stones.map((stone) => stone.color), removed.base.stones.map(layerOf));
    assert.deepEqual(await removeButton(), { disabled: true, count: 0 });

    await page.click('#undo');
    await waitForRevision(page, 7);
    assert.equal((await statusLine(page)).text, 'Undid: remove 5 unused colours');
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText), full);
    await page.click('#redo');
    await waitForRevision(page, 8);

    await page.fill('#nativeTextColor', '#000006');
    await page.click('#nativeTextRecolor');
    await waitForRevision(page, 9);
    const recolored = await documentOf(page);
    assert.equal(recolored.typography.objects[0].color, '#000006');
    assert.deepEqual(recolored.base.layers.map((layer) => layer.color), ['#112233', '#abcdef', '#000005', '#000006']);
  }, EDIT);
});

// Eight colours that all hold stones: the refusal stands alone, as there is nothing to remove.
test('a ninth colour refused while every colour holds stones: the refusal names no button', async () => {
  const EIGHT = 'Text would exceed the eight-color limit. Choose an existing design color or explicitly remove unused layers first.';
  const project = letteringProject();
  for (let layer = 3; layer < 8; layer += 1) {
    project.base.layers.push({ color: `#0000a${layer}`, hidden: false });
    project.base.stones[layer].color = layer;
  }
  await withProjectPage(async ({ page }) => {
    await openProject(page, project);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.unusedColourCount), 0);
    await page.fill('#nativeTextColor', '#000001');
    await page.click('#nativeTextRecolor');
    await page.locator('#kv-status').filter({ hasText: EIGHT }).waitFor();
    assert.deepEqual(await statusLine(page), { text: EIGHT, tone: 'error', elements: 0 });
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision), 0);
  }, EDIT);
});
