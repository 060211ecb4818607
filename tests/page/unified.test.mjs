// The Text and Effects dialog on START.html against the browser test host and its real studio
// commands: the entry buttons, a Scatter layer around generated artwork previewed, cancelled,
// applied and then hidden, recoloured and removed through the layer actions; standalone lettering
// dragged and nudged into place and created as a new session, its spacing, offsets and effect fields
// refused or put back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { host, lineWhileHeld, queueDialogs, statusLine, usePageHost,
  withProjectPage } from './page-harness.mjs';
import { png } from './test-images.mjs';
import { TEXT, LONG, artwork, session, waitForRevision, waitForStatus, listenForApplied, appliedEvents,
  studioLetteringInReview, previewRequests, openedProject } from './unified-page.mjs';

usePageHost({ scratch: 'unified' });

const READY = /^[\d,.\u00a0\u202f ]+ visible holes\. Review and apply\.$/;

// The dialog's status once a preview is ready (or the failure it shows instead, which fails the test).
async function waitForReady(page) {
  await page.waitForFunction(() => {
    const line = document.getElementById('rr06-status');
    return line && (line.dataset.tone === 'success' || line.dataset.tone === 'error');
  }, null, LONG);
  const shown = await page.evaluate(() => ({ text: document.getElementById('rr06-status').textContent,
    tone: document.getElementById('rr06-status').dataset.tone, apply: !document.getElementById('rr06-apply').disabled }));
  assert.equal(shown.tone, 'success', shown.text);
  assert.equal(shown.apply, true);
  return shown.text;
}

// A new project with the test artwork imported and a layout generated from it and applied: revision 2.
async function generatedProject(page) {
  await page.click('#new');
  await waitForStatus(page, TEXT.created);
  await queueDialogs({ path: artwork() });
  await page.click('#artworkImport');
  await page.locator('#kv-status').filter({ hasText: 'Artwork imported: ' }).waitFor(LONG);
  await waitForRevision(page, 1);
  await page.click('#generationPreview');
  await page.locator('#generationApply:not([disabled])').waitFor(LONG);
  await page.click('#generationApply');
  await waitForStatus(page, TEXT.generated);
  return waitForRevision(page, 2);
}

test('Effects on generated artwork: a Scatter preview, Cancel preview, Apply, then hide, recolour and remove the layer', async () => {
  await withProjectPage(async ({ page, sent }) => {
    assert.equal(await page.evaluate(() => document.body.classList.contains('kv-rr06-unified')), true);
    const buttons = await page.evaluate(() => [...document.querySelectorAll('.kv-toolbar #rr06-effects, .kv-toolbar #kv-ui01-text')]
      .map((button) => ({ id: button.id, text: button.textContent, title: button.title })));
    assert.deepEqual(buttons.map((b) => b.id), ['rr06-effects', 'kv-ui01-text']);
    assert.deepEqual(buttons[0], { id: 'rr06-effects', text: 'Effects', title: 'Add a Scatter effect to this design' });

    const { status: { session: id } } = await generatedProject(page);
    await listenForApplied(page);
    await page.click('#rr06-effects');
    await page.locator('#rr06-dialog[open]').waitFor();
    assert.equal(await page.inputValue('#rr06-kind'), 'scatter');
    assert.equal(await page.textContent('#rr06-title'), 'Add effect to design');
    assert.equal(await page.textContent('#rr06-apply'), 'Add Effect');
    // The gallery shows the eighteen preset images in the catalogue's order, and they load.
    const catalog = sent.find((call) => call.name === 'native_unified_catalog');
    assert.ok(catalog, 'the catalogue was fetched');
    await page.waitForFunction(() => [...document.querySelectorAll('#rr06-gallery img')].every((img) => img.complete));
    const tiles = await page.evaluate(() => [...document.querySelectorAll('#rr06-gallery img')]
      .map((img) => ({ src: new URL(img.src).pathname, alt: img.alt, width: img.naturalWidth })));
    assert.deepEqual(tiles.map((t) => t.src), Array.from({ length: 18 }, (_, i) => `/assets/rr07-presets/${String(i).padStart(2, '0')}.png`));
    assert.ok(tiles.every((t) => t.width > 0));
    assert.equal(tiles[0].alt, 'Soft Halo');

    assert.match(await waitForReady(page), READY);
    const [first] = previewRequests(sent);
    assert.deepEqual(first.binding, { session: id, revision: 2 });
    assert.equal(first.intent.action, 'scatter');
    assert.equal(first.intent.settings.target, 'artwork');
    assert.equal('placement' in first.intent.settings, false);
    assert.ok(Number.isSafeInteger(first.token) && first.token > Date.now() * 1000 - 1e9);

    await page.click('#rr06-cancel-preview');
    assert.equal(await page.textContent('#rr06-status'), TEXT.canceled);
    assert.equal(await page.isDisabled('#rr06-apply'), true);
    assert.ok(sent.some((call) => call.name === 'native_unified_cancel' && call.args.token === first.token));

    await page.click('#rr06-refresh');
    assert.match(await waitForReady(page), READY);
    await page.click('#rr06-apply');
    const applied = await waitForRevision(page, 3);
    assert.equal(await page.locator('#rr06-dialog[open]').count(), 0);
    assert.deepEqual(await appliedEvents(page), [{ session: id, revision: 3 }]);
    // The apply goes with the name of its step, which the host keeps for the other windows.
    assert.equal(sent.filter((call) => call.name === 'native_unified_apply').at(-1).args.stepLabel, 'add effect');
    const read = await page.evaluate((sessionId) => window.CorvensteadHost.invoke('native_project_read_g139',
      { session: sessionId, expectedRevision: null }), id);
    assert.equal(read.undoLabel, 'add effect');
    const [layer] = applied.document.compositionRR06.layers;
    assert.equal(layer.recipe.kind, 'scatter');

    // The layer actions, each previewed and applied.
    const action = async (button, revision) => {
      await page.click('#rr06-effects');
      await page.locator('#rr06-dialog[open]').waitFor();
      await page.selectOption('#rr06-layer', layer.id);
      assert.equal(await page.textContent('#rr06-status'), TEXT.editExisting);
      assert.equal(await page.textContent('#rr06-title'), 'Edit effect');
      await button();
      await waitForReady(page);
      await page.click('#rr06-apply');
      return waitForRevision(page, revision);
    };
    let now = await action(async () => {
      await page.fill('#rr06-layer-color', '#d62828');
      await page.click('#rr06-recolor');
    }, 4);
    assert.ok(now.document.base.layers.some((row) => row.color === '#d62828'));
    now = await action(() => page.click('#rr06-visibility'), 5);
    assert.equal(now.document.compositionRR06.layers[0].visible, false);
    now = await action(() => page.click('#rr06-remove'), 6);
    assert.deepEqual(now.document.compositionRR06.layers, []);
    const intents = previewRequests(sent).map((request) => request.intent)
      .filter((intent) => ['recolor', 'visibility', 'remove'].includes(intent.action));
    assert.deepEqual(intents, [{ action: 'recolor', layer: layer.id, color: '#d62828' },
      { action: 'visibility', layer: layer.id, visible: false }, { action: 'remove', layer: layer.id }]);
    assert.equal((await appliedEvents(page)).length, 4);

    // Undo and Redo name each change by what it did to the layer.
    let revision = 6;
    for (const [button, said] of [['#undo', 'Undid: remove layer'], ['#undo', 'Undid: hide layer'],
      ['#undo', 'Undid: recolour layer'], ['#undo', 'Undid: add effect'], ['#redo', 'Redid: add effect']]) {
      await page.click(button);
      revision += 1;
      await waitForRevision(page, revision);
      assert.equal((await statusLine(page)).text, said);
    }
  });
});

// Screen position of a design point on the dialog's canvas, in page pixels.
async function canvasPoint(page, frame, stones, x, y) {
  return page.evaluate(({ frame, stones, x, y }) => {
    const canvas = document.getElementById('rr06-canvas');
    const view = window.QMSUnifiedDialogRR07.logic.fitView(frame, stones, canvas.width, canvas.height);
    const box = canvas.getBoundingClientRect();
    return { x: box.left + (view.originX + x * view.scale) * box.width / canvas.width,
      y: box.top + (view.originY + y * view.scale) * box.height / canvas.height };
  }, { frame, stones, x, y });
}

const onGrid = (value) => Math.abs(value * 10000 - Math.round(value * 10000)) < 1e-6;

test('standalone lettering: the default frame, a drag on the 0.0001 mm grid, arrow keys, and Create design', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await listenForApplied(page);
    const replies = [];
    page.on('response', async (response) => {
      if (new URL(response.url()).pathname === '/ipc/native_unified_preview' && response.status() === 200) {
        replies.push(await response.json());
      }
    });
    // Effects without a project: the dialog opens read-only.
    await page.click('#rr06-effects');
    await page.locator('#rr06-dialog[open]').waitFor();
    assert.equal(await page.textContent('#rr06-title'), 'Open design for composition editing');
    assert.equal(await page.textContent('#rr06-status'),
      'Save your current design, then reopen the saved project to add text or effects.');
    assert.equal(await page.isDisabled('#rr06-apply'), true);
    await page.click('#rr06-close');
    assert.equal(await page.locator('#rr06-dialog[open]').count(), 0);
    assert.ok(!sent.some((call) => call.name === 'native_unified_preview'));

    await page.click('#kv-ui01-text');
    await page.locator('#rr06-dialog[open]').waitFor();
    assert.equal(await page.textContent('#rr06-title'), 'Create rhinestone text');
    assert.equal(await page.textContent('#rr06-apply'), 'Create design');
    assert.equal(await page.inputValue('#rr06-kind'), 'text');
    assert.deepEqual([await page.inputValue('#rr06-frame-width'), await page.inputValue('#rr06-frame-height')], ['254', '177.8']);
    assert.equal(await page.textContent('#rr06-physical'), '254.00 \u00d7 177.80 mm design area');
    assert.match(await waitForReady(page), READY);
    const [first] = previewRequests(sent);
    assert.equal(first.binding, null);
    assert.deepEqual([first.width, first.height, first.intent.position, first.intent.settings.text], [254, 177.8, null, 'SHINE']);

    // The default lettering fills the width: 5 mm to the right takes it past the frame, which the host
    // reports, and Apply stays off.
    await page.focus('#rr06-canvas');
    await page.keyboard.press('Shift+ArrowRight');
    await page.waitForFunction(() => document.getElementById('rr06-status').dataset.tone === 'error', null, LONG);
    assert.match(await page.textContent('#rr06-status'), /^Lettering extends outside the design area\./);
    assert.equal(await page.isDisabled('#rr06-apply'), true);

    // Smaller lettering, so that it has room to move.
    await page.fill('#rr06-text', 'HI');
    await page.fill('#rr06-height', '30');
    assert.match(await waitForReady(page), READY);
    assert.deepEqual([previewRequests(sent).at(-1).intent.settings.text, previewRequests(sent).at(-1).intent.settings.height], ['HI', 30]);

    // Drag the lettering by its middle: the stones of the reply to the last request.
    const { token, intent: { settings: before } } = previewRequests(sent).at(-1);
    while (!replies.some((reply) => reply.token === token)) await page.waitForTimeout(20);
    const { preview } = replies.find((reply) => reply.token === token);
    const mine = preview.stones.filter((stone) => stone[4] === preview.pendingLayer);
    assert.ok(mine.length > 0);
    const middle = mine[Math.floor(mine.length / 2)];
    const from = await canvasPoint(page, preview.frame, preview.stones, middle[0], middle[1]);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + 10, from.y + 4, { steps: 3 });
    assert.equal(await page.textContent('#rr06-status'), 'Release to check the new position.');
    await page.mouse.move(from.x + 33, from.y + 17, { steps: 5 });
    await page.mouse.up();
    await waitForReady(page);
    const dragged = previewRequests(sent).at(-1);
    assert.equal(dragged.intent.position, null);
    const { x, y } = dragged.intent.settings;
    assert.ok(onGrid(x) && onGrid(y), `${x}, ${y}`);
    assert.ok(x > before.x && y > before.y, 'moved right and down');

    // Arrow keys move it 1 mm, with Shift 5 mm.
    await page.focus('#rr06-canvas');
    await page.keyboard.press('ArrowRight');
    await waitForReady(page);
    const nudged = previewRequests(sent).at(-1).intent.settings;
    assert.ok(Math.abs(nudged.x - (x + 1)) < 1e-9 && nudged.y === y, JSON.stringify(nudged));
    await page.keyboard.press('Shift+ArrowDown');
    await waitForReady(page);
    const shifted = previewRequests(sent).at(-1).intent.settings;
    assert.ok(Math.abs(shifted.y - (y + 5)) < 1e-9 && shifted.x === nudged.x, JSON.stringify(shifted));

    await page.click('#rr06-apply');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.active && !window.QMSProjectAuthorityG139.busy, null, LONG);
    const made = await session(page);
    assert.equal(made.status.revision, 0);
    assert.equal(await page.locator('#rr06-dialog[open]').count(), 0);
    // A new project has no earlier state, so the status line promises no Undo.
    assert.deepEqual(await statusLine(page), { text: TEXT.standaloneCreated, tone: 'success', elements: 0 });
    assert.equal(await page.isDisabled('#undo'), true);
    assert.deepEqual(await appliedEvents(page), [made.status]);
    assert.equal(made.document.compositionRR06.layers[0].recipe.kind, 'text');
  });
});

// An emptied size field is sent as none, for which the host makes the design 254 mm that way: the
// dialog draws the design area it will get from the moment the field is emptied.
test('standalone lettering with an emptied size field: the design area drawn is the one the host makes', async () => {
  await withProjectPage(async ({ page }) => {
    await page.click('#kv-ui01-text');
    await page.locator('#rr06-dialog[open]').waitFor();
    await waitForReady(page);
    for (const [width, height, shown] of [['100', '', '100.00 \u00d7 254.00'], ['', '', '254.00 \u00d7 254.00']]) {
      await page.fill('#rr06-frame-width', width);
      await page.fill('#rr06-frame-height', height);
      assert.equal(await page.textContent('#rr06-physical'), `${shown} mm design area`, 'while the preview is prepared');
      await waitForReady(page);
      assert.equal(await page.textContent('#rr06-physical'), `${shown} mm design area`, 'once it is ready');
    }
  });
});

// One entry into a numeric field of the dialog, typed and left with Tab or an arrow press on the stage:
// the field then shows `shown`, the last preview asked for used it, and the status line holds the
// host's `refusal` with Apply off, or a ready preview (matching `ready` where one is given).
async function enterNumber(page, sent, { id, key, ready = READY }, { typed, press, shown, refusal }) {
  const label = `${key} ${press ?? `typed ${JSON.stringify(typed)}`}`;
  const before = previewRequests(sent).length;
  if (press) {
    await page.focus('#rr06-canvas');
    await page.keyboard.press(press);
  } else {
    await page.fill(id, typed);
    await page.press(id, 'Tab');
  }
  if (refusal === null) {
    const status = await waitForReady(page);
    if (ready) assert.match(status, ready, label);
  } else {
    await page.waitForFunction((text) => document.getElementById('rr06-status').textContent === text, refusal, LONG);
    assert.equal(await page.isDisabled('#rr06-apply'), true, label);
  }
  assert.equal(await page.inputValue(id), shown, label);
  const asked = previewRequests(sent).slice(before);
  assert.ok(asked.length > 0, label);
  assert.equal(asked.at(-1).intent.settings[key], Number(shown), label);
}

// The spacing fields carry the host's limits. One left empty or holding no number gets back the last
// spacing it held within them, which the preview uses, instead of a silent 0 the field does not show;
// one out of range is the host's to refuse, and the field keeps what was typed.
test('letter and word spacing: the host\'s limits, an emptied field back to its last spacing, out of range refused by the host', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await page.click('#kv-ui01-text');
    await page.locator('#rr06-dialog[open]').waitFor();
    await waitForReady(page);
    const bounds = (id) => page.$eval(id, (input) => [input.min, input.max]);
    assert.deepEqual(await bounds('#rr06-tracking'), ['-2', '20']);
    assert.deepEqual(await bounds('#rr06-word-spacing'), ['-2', '40']);
    const refused = 'Check the lettering, frame, position, height and spacing.';
    const fields = [
      { id: '#rr06-tracking', key: 'tracking', kept: '1.5', beyond: '20.5' },
      { id: '#rr06-word-spacing', key: 'wordSpacing', kept: '2', beyond: '40.5' },
    ];
    for (const { id, key, kept, beyond } of fields) {
      const cases = [
        { typed: kept, shown: kept, refusal: null },
        { typed: '', shown: kept, refusal: null },
        { typed: beyond, shown: beyond, refusal: refused },
        { typed: '', shown: kept, refusal: null },
      ];
      for (const entry of cases) await enterNumber(page, sent, { id, key }, entry);
    }
  });
});

// The offsets follow the spacing fields' rule, within the host's reach of the frame's width or
// height either way: one left empty gets back the last offset it held, also one the lettering was
// moved to, instead of a silent 0 the field does not show; one beyond the frame is the host's to refuse.
test('offsets: an emptied field back to its last offset, also one moved to, beyond the frame refused by the host', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await page.click('#kv-ui01-text');
    await page.locator('#rr06-dialog[open]').waitFor();
    await waitForReady(page);
    // Smaller lettering, so that it has room to move.
    await page.fill('#rr06-text', 'HI');
    await page.fill('#rr06-height', '30');
    await waitForReady(page);
    const refused = 'Check the letter height and position against the design area.';
    // The frame is 254 by 177.8 mm: 200 is beyond its height but within its width.
    const fields = [
      { id: '#rr06-x', key: 'x', kept: '5', beyond: '300', arrow: 'ArrowRight', moved: '6' },
      { id: '#rr06-y', key: 'y', kept: '-4', beyond: '200', arrow: 'ArrowDown', moved: '-3' },
    ];
    for (const { id, key, kept, beyond, arrow, moved } of fields) {
      const cases = [
        { typed: kept, shown: kept, refusal: null },
        { typed: '', shown: kept, refusal: null },
        { typed: beyond, shown: beyond, refusal: refused },
        { typed: '', shown: kept, refusal: null },
        { press: arrow, shown: moved, refusal: null },
        { typed: '', shown: moved, refusal: null },
      ];
      for (const entry of cases) await enterNumber(page, sent, { id, key }, entry);
    }
  });
});

// The Scatter's custom angle and strength and the lettering's extra clearance follow the same rule
// within their own limits: emptied, each gets back the last value it held (at first its default),
// which the preview uses; one out of range is the host's to refuse, and the field keeps it.
test('angle, strength and extra clearance: an emptied field back to its last value, out of range refused by the host', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await generatedProject(page);
    await page.click('#rr06-effects');
    await page.locator('#rr06-dialog[open]').waitFor();
    await waitForReady(page);
    await page.selectOption('#rr06-placement', 'custom');
    await waitForReady(page);
    const scatter = 'Use a Scatter angle between \u2212360 and 360 degrees and strength between 0 and 1.';
    const fields = [
      { id: '#rr06-angle', key: 'angle', first: '0', kept: '45', beyond: '400', refused: scatter },
      { id: '#rr06-strength', key: 'strength', first: '0.85', kept: '0.5', beyond: '1.5', refused: scatter },
      { id: '#rr06-clearance', key: 'extraClearance', first: '1', kept: '2', beyond: '6',
        refused: 'Choose extra clearance between 0 and 5 mm.', lettering: true },
    ];
    for (const { id, key, first, kept, beyond, refused, lettering } of fields) {
      if (lettering) {
        await page.selectOption('#rr06-kind', 'text');
        await waitForReady(page);
        await page.selectOption('#rr06-overlap', 'clear');
        await waitForReady(page);
      }
      const cases = [
        { typed: '', shown: first, refusal: null },
        { typed: kept, shown: kept, refusal: null },
        { typed: '', shown: kept, refusal: null },
        { typed: beyond, shown: beyond, refusal: refused },
        { typed: '', shown: kept, refusal: null },
      ];
      for (const entry of cases) await enterNumber(page, sent, { id, key, ready: null }, entry);
    }
  });
});

// The host letters up to four lines, each ended by a line feed: the text box keeps the line breaks
// typed into it, sends them, and shows them again when the layer is edited later.
test('lettering of several lines: typed with line breaks, previewed, created, and edited again as typed', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await page.click('#kv-ui01-text');
    await page.locator('#rr06-dialog[open]').waitFor();
    await waitForReady(page);
    const cases = [
      { typed: 'A\nB\nC\nD\nE', refused: 'Check the lettering, frame, position, height and spacing.' },
      { typed: 'SHINE\nON' },
    ];
    for (const c of cases) {
      await page.fill('#rr06-text', c.typed);
      if (c.refused) {
        await page.waitForFunction(() => ['success', 'error'].includes(document.getElementById('rr06-status').dataset.tone), null, LONG);
        assert.deepEqual([await page.textContent('#rr06-status'), await page.isDisabled('#rr06-apply')], [c.refused, true]);
      } else {
        assert.match(await waitForReady(page), READY);
      }
      assert.equal(previewRequests(sent).at(-1).intent.settings.text, c.typed);
    }

    await page.click('#rr06-apply');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.active && !window.QMSProjectAuthorityG139.busy, null, LONG);
    const [layer] = (await session(page)).document.compositionRR06.layers;
    assert.equal(layer.recipe.settings.text, 'SHINE\nON');

    await page.evaluate((id) => window.QMSUnifiedDialogRR07.open('text', id), layer.id);
    await page.locator('#rr06-dialog[open]').waitFor();
    assert.equal(await page.inputValue('#rr06-text'), 'SHINE\nON');
    await page.fill('#rr06-tracking', '1');
    await waitForReady(page);
    assert.equal(previewRequests(sent).at(-1).intent.settings.text, 'SHINE\nON');
    // Each line of the box reads in the direction of its first letter, as the host lays it out.
    const direction = async (typed) => {
      await page.fill('#rr06-text', typed);
      return page.evaluate(() => {
        const style = getComputedStyle(document.getElementById('rr06-text'));
        return [style.direction, style.unicodeBidi];
      });
    };
    assert.deepEqual(await direction('12 \u05d0\u05d1'), ['rtl', 'plaintext']);
    assert.deepEqual(await direction('AB \u05d0\u05d1'), ['ltr', 'plaintext']);
    await page.click('#rr06-close');
  });
});

test('adoption: a design the page generated becomes a session through the host, and a second call returns it', async () => {
  // The host's default options, from a project created and closed again beside the page.
  const call = async (name, args) => (await fetch(host.base + 'ipc/' + name, { method: 'POST', body: JSON.stringify(args) })).json();
  const made = await call('native_project_create_g142', { request: {} });
  const { options } = JSON.parse(made.documentText);
  await call('native_project_close_g139', { session: made.session, expectedRevision: made.revision });
  await withProjectPage(async ({ page, sent }) => {
    const adopted = await page.evaluate(async (options) => {
      window.source = { kind: 'image', data: 'data:image/png;base64,AAAA' };
      window.stones = [{ x: 10, y: 10, color: 0 }, { x: 20, y: 10, color: 0 }];
      window.layers = [{ color: '#7655c5', hidden: false }];
      window.options = options;
      window.projectName = 'Guided';
      const first = await window.QMSProjectAuthorityG139.adoptGuidedArtwork();
      const again = await window.QMSProjectAuthorityG139.adoptGuidedArtwork();
      return { first, again, project: window.QMSProjectAuthorityG139.project };
    }, options);
    assert.equal(adopted.first.revision, 0);
    assert.deepEqual(adopted.again, adopted.first);
    assert.deepEqual([adopted.project.name, adopted.project.stones.length], ['Guided', 2]);
    const calls = sent.filter((entry) => entry.name === 'native_unified_adopt_generated');
    assert.equal(calls.length, 1);
    assert.equal(JSON.parse(calls[0].args.documentText).format, 'Corvenstead70Development');
  });
});

// A project at its colour limit: four colours of a cap of four. The host makes no such project from
// the page (a new design's cap is 8), so the project the page opens is forged; its previews fail on
// the host, which does not matter here: the tint is chosen before any request.
const cappedDocument = () => ({
  format: 'Corvenstead70ADevelopment', version: 1, typography: { objects: [], excluded: [] },
  integration: { color: { mode: 'legacy', cap: 4 } },
  base: { name: 'Four colours', options: { width: 120, height: 90, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100,
    spaceX: 0, spaceY: 0 },
  layers: [{ color: '#aa0000', hidden: true }, { color: '#00aa00', hidden: false }, { color: '#0000aa', hidden: false },
    { color: '#aaaa00', hidden: false }],
  stones: [{ x: 20, y: 20, color: 0 }, { x: 30, y: 20, color: 1 }, { x: 40, y: 20, color: 2 }, { x: 50, y: 20, color: 3 }] },
});

test('a project at its colour limit: a new effect takes a design colour until the tint is touched; the rail takes the Effects button', async () => {
  await withProjectPage(async ({ page }) => {
    await page.route('**/ipc/native_project_create_g142', (route) => route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ schema: 1, algorithm: 'project-authority-g138-v1', session: 987654, revision: 0, projectionRevision: 0,
        documentText: JSON.stringify(cappedDocument()), undoDepth: 0, redoDepth: 0, canUndo: false, canRedo: false,
        legacyGridCertified: false }) }));
    await page.route('**/ipc/native_project_close_g139', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: 'null' }));
    await page.click('#new');
    await waitForStatus(page, TEXT.created);
    const view = await page.evaluate(() => window.QMSProjectAuthorityG139.unifiedProject);
    assert.deepEqual([view.colorCap, view.colorCount, view.artwork], [4, 4, true]);
    await page.click('#rr06-effects');
    await page.locator('#rr06-dialog[open]').waitFor();
    const tint = () => page.evaluate(() => ({ ticked: document.getElementById('rr06-use-color').checked,
      color: document.getElementById('rr06-effect-color').value, note: document.getElementById('rr06-tint-note').textContent }));
    assert.deepEqual(await tint(), { ticked: true, color: '#00aa00', note: 'Using a design color to fit this project\'s color limit.' });
    // Artwork is the one target: its name stands as a caption.
    assert.equal(await page.isVisible('#rr06-target'), false);
    assert.equal(await page.textContent('#rr06-target-caption'), 'Artwork');
    await page.uncheck('#rr06-use-color');
    await page.selectOption('#rr06-preset', 'bold_halo');
    assert.deepEqual(await tint(), { ticked: false, color: '#00aa00', note: '' });
    await page.click('#rr06-close');

    // A rail, once the editor has one, takes the Effects button, and again after it is rebuilt.
    const inRail = () => page.evaluate(() => document.getElementById('rr06-effects')?.parentElement?.id ?? null);
    await page.evaluate(() => {
      const rail = document.createElement('nav');
      rail.id = 'kv-ui01-rail';
      document.body.append(rail);
    });
    await page.waitForFunction(() => document.getElementById('rr06-effects')?.parentElement?.id === 'kv-ui01-rail');
    await page.evaluate(() => {
      document.getElementById('kv-ui01-rail').remove();
      const rail = document.createElement('nav');
      rail.id = 'kv-ui01-rail';
      document.body.append(rail);
    });
    await page.waitForFunction(() => document.getElementById('rr06-effects')?.parentElement?.id === 'kv-ui01-rail');
    assert.equal(await inRail(), 'kv-ui01-rail');
  });
});

test('a Scatter seed outside 0 to 4294967295 or not whole is refused in words before any request; the largest is sent', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openedProject(page);
    await page.click('#rr06-effects');
    await page.locator('#rr06-dialog[open]').waitFor();
    assert.match(await waitForReady(page), READY);
    const seeds = () => previewRequests(sent).map((request) => request.intent.settings.seed);
    const before = seeds().length;
    for (const typed of ['-1', '4294967296', '1.5', '1e300']) {
      await page.fill('#rr06-seed', typed);
      await page.waitForFunction(() => document.getElementById('rr06-status').dataset.tone === 'error', null, LONG);
      assert.equal(await page.textContent('#rr06-status'), 'Enter a seed from 0 to 4294967295.', typed);
      assert.equal(await page.isDisabled('#rr06-apply'), true);
    }
    await page.waitForTimeout(400);
    assert.equal(seeds().length, before, 'no request carries a refused seed');
    await page.fill('#rr06-seed', '4294967295');
    assert.match(await waitForReady(page), READY);
    assert.equal(seeds().at(-1), 4294967295);
  });
});

// The design moves on under the open dialog (another script renames it): Apply is refused on the
// page, and since every further click would meet the same refusal, Apply goes off. Refresh, as the
// refusal asks, previews the design as it is now, which then applies.
test('Effects on a design changed since its preview: Apply is refused once and goes off; Refresh previews it anew', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openedProject(page);
    await page.click('#rr06-effects');
    await page.locator('#rr06-dialog[open]').waitFor();
    assert.match(await waitForReady(page), READY);
    const { token } = previewRequests(sent).at(-1);
    await page.evaluate(() => window.QMSProjectAuthorityG139.rename('Renamed meanwhile'));
    await waitForRevision(page, 1);
    await page.click('#rr06-apply');
    await page.waitForFunction(() => document.getElementById('rr06-status').dataset.tone === 'error', null, LONG);
    assert.equal(await page.textContent('#rr06-status'), 'The active design changed. Refresh the preview.');
    assert.equal(await page.isDisabled('#rr06-apply'), true);
    assert.ok(!sent.some((call) => call.name === 'native_unified_apply'));
    // The host lets the preview go, which no Apply can use any more.
    for (let waited = 0; !sent.some((call) => call.name === 'native_unified_cancel' && call.args.token === token) && waited < 5000;
      waited += 20) await page.waitForTimeout(20);
    assert.ok(sent.some((call) => call.name === 'native_unified_cancel' && call.args.token === token));

    await page.click('#rr06-refresh');
    assert.match(await waitForReady(page), READY);
    assert.equal(previewRequests(sent).at(-1).binding.revision, 1);
    await page.click('#rr06-apply');
    const applied = await waitForRevision(page, 2);
    assert.equal(applied.document.compositionRR06.layers[0].recipe.kind, 'scatter');
    assert.equal(await page.locator('#rr06-dialog[open]').count(), 0);
  });
});

// Another window (here an edit sent straight to the host) renames the project while an apply's preview
// is ready: the host refuses the apply at the revision shown, and the page shows the project as it is
// now and says nothing was applied, instead of the host's refusal over the old project. So do the
// Effects dialog and the review of Text Studio lettering.
test('an apply into a project another window stepped on shows the project as it is now and says nothing was applied', async () => {
  const said = 'The project changed outside this window; its latest state is now shown. Nothing was applied; ' +
    'preview it again on the project as shown.';
  const cases = [
    { name: 'Effects', apply: '#rr06-apply', line: '#rr06-status',
      ready: async (page) => {
        await openedProject(page);
        await page.click('#rr06-effects');
        await page.locator('#rr06-dialog[open]').waitFor();
        assert.match(await waitForReady(page), READY);
      } },
    { name: 'Text Studio lettering', apply: '#rr06-review-apply', line: '#rr06-review-note', ready: studioLetteringInReview },
  ];
  for (const { name, apply, line, ready } of cases) {
    await withProjectPage(async ({ page }) => {
      await ready(page);
      const { status } = await session(page);
      const renamed = await page.evaluate((args) => window.CorvensteadHost.invoke('native_project_edit_g139', args),
        { session: status.session, expectedRevision: status.revision, jobId: 1, edit: { action: 'rename', name: 'Renamed elsewhere' } });
      await page.click(apply);
      await page.waitForFunction((id) => document.querySelector(id).dataset.tone === 'error', line, LONG);
      assert.equal(await page.textContent(line), said, name);
      const shown = await waitForRevision(page, renamed.revision);
      assert.deepEqual([shown.document.name ?? shown.document.base?.name ?? shown.document.project?.name,
        (shown.document.compositionRR06?.layers ?? []).length, await page.isDisabled(apply)],
      ['Renamed elsewhere', 0, true], name);
    });
  }
});

// The host writes an effect's stones into the project, which on a large one takes seconds: from the
// press of Apply until its answer the page's line says so. The answer's report takes its place; a
// refusal is the dialog's to show, and the line no longer says the apply is under way.
test('Effects being applied say so on the status line until the host answers', async () => {
  await withProjectPage(async ({ page }) => {
    await openedProject(page);
    const refused = 'Refresh the current preview before applying.';
    const cases = [
      { refusal: refused, answer: { text: '', tone: 'info' }, dialog: refused },
      { refusal: null, answer: { text: 'Text and Effects applied. Undo restores the previous project.', tone: 'success' },
        dialog: null },
    ];
    for (const { refusal, answer, dialog } of cases) {
      await page.click('#rr06-effects');
      await page.locator('#rr06-dialog[open]').waitFor();
      await waitForReady(page);
      const line = await lineWhileHeld(page, 'native_unified_apply', () => page.click('#rr06-apply'),
        { refusal, answer: answer.text });
      assert.deepEqual(line, { waiting: { text: 'Applying text and effects…', tone: 'info', elements: 0 },
        answered: { ...answer, elements: 0 } }, String(refusal));
      if (dialog !== null) {
        assert.equal(await page.textContent('#rr06-status'), dialog);
        await page.keyboard.press('Escape');
        await page.locator('#rr06-dialog[open]').waitFor({ state: 'detached' });
      }
    }
    await waitForRevision(page, 1);
  });
});

// Generating the artwork again lays out a new image only; the effect's stones would be left behind
// while the layer list still names them, so the host keeps the project and says why as the job
// begins, before any image is generated.
test('Effects applied to artwork: generating the artwork again is refused and the effect keeps its stones', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await generatedProject(page);
    await page.click('#rr06-effects');
    await page.locator('#rr06-dialog[open]').waitFor();
    await waitForReady(page);
    await page.click('#rr06-apply');
    const applied = await waitForRevision(page, 3);
    const effectStones = (document) => document.base.stones.filter((stone) => stone.layerRR06 !== undefined).length;
    assert.ok(effectStones(applied.document) > 0);

    await page.click('#generationPreview');
    await page.waitForFunction(() => document.getElementById('kv-status').dataset.tone === 'error' &&
      window.QMSProjectAuthorityG139.busy === false, null, LONG);
    assert.equal((await statusLine(page)).text,
      'Image regeneration cannot keep Text and Effects layers; remove them first. Project retained.');
    assert.equal(await page.isDisabled('#generationApply'), true);
    const imageOperations = sent.filter((call) => call.name === 'native_project_image_g160')
      .map((call) => call.args.request.operation);
    assert.ok(imageOperations.length > 0, 'the image road was asked');
    assert.ok(!imageOperations.includes('generate'), 'refused before the generation');
    const kept = await session(page);
    assert.equal(kept.status.revision, 3);
    assert.equal(effectStones(kept.document), effectStones(applied.document));
    assert.deepEqual(kept.document.compositionRR06, applied.document.compositionRR06);
  });
});

// The host expects the review raster's shorter side to be round(1000 × shorter / longer), multiplied
// first. For these frames dividing first lands just below the half pixel and rounds one pixel short.
// On the stage the lettering dialog's lettering moves as a whole; lettering of Text and Effects and
// of Text Studio is a layer of the composition whose place is set where it was made. Its stones
// chosen, the arrow keys and a drag say what can be done with it instead of asking for stones of a
// single lettering, which they are; nothing is sent and the project stays as it was.
test('the stage\'s arrow keys and a drag on Text and Effects or Text Studio lettering say where it is moved', async () => {
  const cases = [
    {
      name: 'Text and Effects lettering',
      kind: 'text',
      said: 'This lettering was made in Text and Effects and moves there: click Effects, choose its layer, ' +
        'then drag the lettering or press the arrow keys.',
      make: async (page) => {
        await page.click('#kv-ui01-text');
        await page.locator('#rr06-dialog[open]').waitFor();
        await waitForReady(page);
        await page.click('#rr06-apply');
        await page.waitForFunction(() => window.QMSProjectAuthorityG139.active && !window.QMSProjectAuthorityG139.busy, null, LONG);
        return 0;
      },
      // As said: Effects, its layer, an arrow key on the dialog's canvas, and Apply moves it 1 mm.
      follow: async (page, sent, layer) => {
        await page.locator('#rr06-dialog[open]').waitFor();
        await page.selectOption('#rr06-layer', layer.id);
        await page.focus('#rr06-canvas');
        await page.keyboard.press('ArrowRight');
        await waitForReady(page);
        const { intent } = previewRequests(sent).at(-1);
        assert.deepEqual([intent.action, intent.layer], ['text', layer.id]);
        assert.ok(Math.abs(intent.settings.x - (layer.recipe.settings.x + 1)) < 1e-9, JSON.stringify(intent.settings));
        await page.click('#rr06-apply');
        const moved = await waitForRevision(page, 1);
        assert.equal(moved.document.compositionRR06.layers[0].recipe.settings.x, intent.settings.x);
      },
    },
    {
      name: 'Text Studio lettering',
      kind: 'studio_text',
      said: 'This lettering was drawn in Text Studio, which sets its place; it does not move here. ' +
        'Click Effects, choose its layer and click Edit in Text Studio to move it there, or hide or remove it.',
      make: async (page) => {
        await studioLetteringInReview(page);
        await page.click('#rr06-review-apply');
        await waitForRevision(page, 1);
        await page.waitForFunction(() => document.getElementById('ts04-layer-dialog') === null, null, LONG);
        return 1;
      },
      // As said: Effects and its layer offer hiding and removing it, and Text Studio to move it.
      follow: async (page, sent, layer) => {
        await page.locator('#rr06-dialog[open]').waitFor();
        await page.selectOption('#rr06-layer', layer.id);
        assert.equal(await page.isVisible('#rr06-visibility'), true);
        assert.equal(await page.isVisible('#rr06-remove'), true);
        await page.click('#rr06-studio-edit');
        const editor = page.locator('#ts04-layer-dialog[open]');
        await editor.locator('#ts-continue').waitFor(LONG);
        assert.equal(await editor.locator('#ts04-layer-dialog-title').textContent(), 'Edit lettering');
        await editor.locator('#ts04-layer-dialog-close').click();
      },
    },
  ];
  for (const { name, kind, said, make, follow } of cases) {
    await withProjectPage(async ({ page, sent }) => {
      const revision = await make(page);
      const { document: applied } = await session(page);
      const [layer] = applied.compositionRR06.layers;
      assert.equal(layer.recipe.kind, kind, name);
      await page.evaluate((id) => window.QMSProjectAuthorityG139.selectUnifiedLayer(id), layer.id);
      const chosen = await page.evaluate(() => window.KVEditorStage.selection);
      assert.ok(chosen.length > 0, name);
      await page.waitForFunction(() => window.KVEditorStage.view.width > 0);
      const before = sent.length;
      await page.evaluate(() => window.status('', 'info'));
      await page.keyboard.press('ArrowRight');
      await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
        !window.QMSProjectAuthorityG139.busy, null, LONG);
      assert.deepEqual(await statusLine(page), { text: said, tone: 'error', elements: 0 }, `${name}: an arrow key`);
      // A drag from one of its stones says the same.
      const stone = await page.evaluate((index) => window.QMSProjectAuthorityG139.project.stones[index], chosen[0]);
      const box = await page.locator('#kv-stage-canvas').boundingBox();
      const at = await page.evaluate(([x, y]) => window.KVEditorStage.toScreen(x, y), [stone.x, stone.y]);
      await page.evaluate(() => window.status('', 'info'));
      await page.mouse.move(box.x + at.x, box.y + at.y);
      await page.mouse.down();
      await page.mouse.move(box.x + at.x + 30, box.y + at.y, { steps: 5 });
      await page.mouse.up();
      await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
        !window.QMSProjectAuthorityG139.busy, null, LONG);
      assert.deepEqual(await statusLine(page), { text: said, tone: 'error', elements: 0 }, `${name}: a drag`);
      assert.deepEqual(sent.slice(before).map((call) => call.name).filter((called) => called.startsWith('native_project_')), [], name);
      assert.equal((await session(page)).status.revision, revision, name);
      await page.click('#rr06-effects');
      await follow(page, sent, layer);
    });
  }
});
