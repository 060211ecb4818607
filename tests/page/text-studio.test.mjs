// The Text Studio on START.html over the browser test host, with the host's real commands: the
// studio reached from "Create from Text", typing, the live rhinestone preview with a radial effect,
// a lettering too large for its stones, saving and opening the draft, the transparent artwork PNG,
// handing the lettering on, and the layer editor of the Text and Effects dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { usePageHost, queueDialogs, dialogLog, files, holdCommand, answerCommand } from './page-harness.mjs';
import { withStudio, openStudio, draftOf, typeWords } from './text-studio-page.mjs';

usePageHost({ scratch: 'text-studio' });

const READY = /^Rorizedoro preview ready · [\d.,\u00a0\u202f ]+ base holes\.$/;
const READY_EFFECTS = /^Rorizedoro preview ready · [\d.,\u00a0\u202f ]+ base holes · [\d.,\u00a0\u202f ]+ effect holes\.$/;

const previewStatus = (dialog) => dialog.locator('#ts-preview-status');

async function waitForPreview(dialog, pattern) {
  await previewStatus(dialog).filter({ hasText: pattern }).waitFor({ timeout: 120000 });
  return previewStatus(dialog).textContent();
}

test('Create from Text: typing, the live preview and a radial effect drawn from the host reply', async () => {
  await withStudio(async ({ page, sent }) => {
    // The button stands on the start screen with the project's own start buttons.
    assert.equal(await page.locator('#kv-start .kv-start-actions #ts04-start').textContent(), 'Create from Text');
    const dialog = await openStudio(page);
    assert.equal(await dialog.locator('#ts04-dialog-title').textContent(), 'Text Studio');
    assert.equal(await dialog.locator('#ts04-dialog-close').textContent(), 'Back to design setup');
    await typeWords(dialog, page, 'HI');
    await typeWords(dialog, page, 'LOVE');
    const draft = await draftOf(page);
    assert.deepEqual(draft.letters.map((l) => l.char), ['L', 'O', 'V', 'E']);

    const base = await waitForPreview(dialog, READY);
    assert.match(base, READY);
    assert.match(await dialog.locator('#ts-preview-bounds').textContent(), /^Base hole bounds \d+\.\d\d × \d+\.\d\d mm$/);
    const generations = sent.filter((c) => c.name === 'native_prepared_generate');
    assert.ok(generations.length >= 1);
    const last = generations.at(-1).args;
    assert.match(last.identity.projectId, /^text-preview-[0-9a-f-]{36}$/);
    assert.deepEqual(last.effects, []);
    const begun = sent.filter((c) => c.name === 'native_source_upload_begin').at(-1).args.request;
    assert.deepEqual({ width: begun.physical.width, height: begun.physical.height, gap: begun.physical.gap,
      holeExtra: begun.physical.holeExtra, diameter: begun.physical.diameter, threshold: begun.settings.threshold,
      ignoreWhite: begun.settings.ignoreWhite, mode: begun.mode },
    { width: 254, height: 177.8, gap: 0.6, holeExtra: 0.2, diameter: 2, threshold: 255, ignoreWhite: false, mode: 'fill' });

    await dialog.locator('#ts-effect-add').click();
    const withEffect = await waitForPreview(dialog, READY_EFFECTS);
    assert.match(withEffect, READY_EFFECTS);
    const effects = sent.filter((c) => c.name === 'native_prepared_generate').at(-1).args.effects;
    assert.deepEqual(effects, [{ id: 'effect-1', seed: 14, color: '#7655c5', secondary: '#a65a80', density: 0.65,
      band: 65, direction: 0, bias: 0, mixed: false, visible: true }]);
    // Every prepared source is released once its generation has answered.
    await page.waitForFunction(() => true);
    const released = sent.filter((c) => c.name === 'native_prepared_release').length;
    assert.ok(released >= 2, `released ${released}`);
    // The effect's outer colour is drawn on the preview.
    const outer = await page.evaluate(() => {
      const canvas = document.querySelector('#ts04-dialog .ts-host').shadowRoot.getElementById('ts-preview-canvas');
      const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let found = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (Math.abs(data[i] - 0xa6) < 3 && Math.abs(data[i + 1] - 0x5a) < 3 && Math.abs(data[i + 2] - 0x80) < 3) found += 1;
      }
      return found;
    });
    assert.ok(outer > 0, 'effect holes are drawn');

    // Closing pauses the preview; reopening resumes it.
    await dialog.locator('#ts04-dialog-close').click();
    assert.equal(await previewStatus(dialog).textContent(), 'Preview paused');
    await page.click('#ts04-start');
    assert.notEqual(await previewStatus(dialog).textContent(), 'Preview paused');

    // While a new project is on its way the design setup is busy. The refused hand-on leaves the
    // live preview running: it comes back to a ready preview rather than waiting for a change.
    await waitForPreview(dialog, READY_EFFECTS);
    const creating = await holdCommand(page, 'native_project_create_g142');
    await page.evaluate(() => { document.getElementById('new').click(); });
    await creating.arrived;
    await dialog.locator('#ts-continue').click();
    await dialog.locator('#ts-status').filter({ hasText: 'Design setup is busy.' }).waitFor();
    assert.equal(sent.some((c) => c.name === 'native_project_import_image_g147'), false);
    assert.match(await waitForPreview(dialog, READY_EFFECTS), READY_EFFECTS);
    creating.release();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.active && !window.QMSProjectAuthorityG139.busy);
  });
});

// The lettering's source is given the lettering's colours: the host lays out outlined lettering as
// well as filled, in each stone size, in the stone colour nearest the letters' one colour (#7652bd
// letters in #7655c5 stones, as their layer is laid), or in the colours it finds in letters of several.
test('the live preview lays out outlined and filled lettering in the letters\' colours', async () => {
  await withStudio(async ({ page }) => {
    const dialog = await openStudio(page);
    await waitForPreview(dialog, READY);
    const letterColors = async () => [...new Set((await draftOf(page)).letters.map((letter) => letter.color))];
    assert.deepEqual(await letterColors(), ['#7652bd']);
    const cases = [['SS6', 'outline'], ['SS6', 'fill'], ['SS10', 'outline'], ['SS10', 'fill'], ['alternate', 'outline']];
    for (const [size, mode] of cases) {
      const generated = page.waitForResponse('**/ipc/native_prepared_generate', { timeout: 120000 });
      if (size === 'alternate') await dialog.locator('#ts-alternate').click();
      else await dialog.locator('#ts-size').selectOption(size);
      await dialog.locator('#ts-mode').selectOption(mode);
      const reply = await (await generated).json();
      assert.match(await waitForPreview(dialog, /^(Rorizedoro preview ready|Generation error)/), READY, `${size} ${mode}`);
      if (size !== 'alternate') assert.deepEqual(reply.palette, ['#7655c5'], `${size} ${mode}`);
    }
    assert.equal((await letterColors()).length, 2);
  });
});

test('a lettering too large for its stones has no holes', async () => {
  await withStudio(async ({ page }) => {
    const dialog = await openStudio(page);
    await dialog.locator('#ts-size').selectOption('SS10');
    await dialog.locator('#ts-frame-width').fill('0.6');
    await dialog.locator('#ts-frame-width').press('Tab');
    await page.waitForFunction(() => QMSTextStudioEntry.studio().getDraft().frameWidthIn === 0.6);
    await typeWords(dialog, page, 'i');
    await waitForPreview(dialog, 'No holes fit this lettering. Try smaller stones or a larger frame.');
    assert.equal(await previewStatus(dialog).textContent(),
      'Generation error: No holes fit this lettering. Try smaller stones or a larger frame.');
  });
});

test('a refused Scatter seed is put back in its field once the user leaves it; an emptied one shows the 0 it became', async () => {
  await withStudio(async ({ page }) => {
    const dialog = await openStudio(page);
    await typeWords(dialog, page, 'HI');
    await dialog.locator('#ts-effect-add').click();
    const seed = dialog.locator('#ts-effect-1-seed');
    await seed.waitFor();
    const kept = () => page.evaluate(() => QMSTextStudioEntry.studio().getDraft().effects[0].seed);
    for (const typed of ['-1', '4294967296', '1.5']) {
      await seed.fill(typed);
      await seed.press('Tab');
      assert.equal(await kept(), 14, typed);
      assert.equal(await seed.inputValue(), '14', typed);
    }
    await seed.fill('');
    await seed.press('Tab');
    assert.equal(await kept(), 0);
    assert.equal(await seed.inputValue(), '0');
  });
});

test('a refusal stays on the status line only until the lettering changes: by new words or by Undo', async () => {
  await withStudio(async ({ page }) => {
    const dialog = await openStudio(page);
    const line = dialog.locator('#ts-status');
    const refused = 'Font does not contain: 😀 — previous design retained.';
    const refuse = async () => {
      await dialog.locator('#ts-words').fill('HI😀');
      await line.filter({ hasText: refused }).waitFor();
      assert.equal(await line.getAttribute('data-tone'), 'error');
    };
    await typeWords(dialog, page, 'HI');
    await refuse();
    // The same words again change nothing, so the refusal still stands.
    await dialog.locator('#ts-words').fill('HI');
    await page.waitForTimeout(400);
    assert.equal(await line.textContent(), refused);
    await typeWords(dialog, page, 'SUN');
    assert.equal(await line.textContent(), '');
    await refuse();
    await dialog.locator('#ts-undo').click();
    await page.waitForFunction(() => QMSTextStudioEntry.studio().getDraft().words !== 'SUN');
    assert.equal(await line.textContent(), '');
  });
});

// A drag cancelled by Escape leaves the undo and redo steps as they were before it, whatever the
// history held: a step taken back is still there to bring again, and at the step limit the drag
// is still cancelled.
const CANCELLED_DRAG_HISTORIES = [
  { name: 'after a step was taken back', steps: 2, undone: 1 },
  { name: 'with the undo steps at their limit', steps: 100, undone: 0 },
];

for (const { name, steps, undone } of CANCELLED_DRAG_HISTORIES) test(`a drag cancelled by Escape changes no undo or redo step: ${name}`, async () => {
  await withStudio(async ({ page }) => {
    const dialog = await openStudio(page);
    await typeWords(dialog, page, 'AB');
    const history = () => page.evaluate(() => {
      const { model } = QMSTextStudioEntry.studio();
      return { depths: [model.historyDepth, model.futureDepth], draft: model.draft };
    });
    const taken = await page.evaluate(({ steps, undone }) => {
      const { model } = QMSTextStudioEntry.studio();
      for (let k = 0; k < steps; k += 1) model.moveSelection(k % 2 === 0 ? 1 : -1, 0);
      const last = model.draft;
      for (let k = 0; k < undone; k += 1) model.undo();
      return last;
    }, { steps, undone });
    const before = await history();
    // The history the case is about: the steps taken back, and the limit reached where asked.
    assert.equal(before.depths[1], undone);
    assert.ok(steps < 100 || before.depths[0] === 100, JSON.stringify(before.depths));
    const [letter] = before.draft.letters;
    const point = await page.evaluate(([ux, uy]) => {
      const canvas = document.querySelector('#ts04-dialog .ts-host').shadowRoot.getElementById('ts-canvas');
      const rect = canvas.getBoundingClientRect();
      return { x: rect.left + ux * 0.8 * rect.width / canvas.width, y: rect.top + uy * 0.8 * rect.height / canvas.height };
    }, [letter.x, letter.y]);
    await page.mouse.move(point.x, point.y);
    await page.mouse.down();
    await page.mouse.move(point.x + 60, point.y + 10, { steps: 3 });
    await page.keyboard.press('Escape');
    await page.mouse.up();
    assert.deepEqual(await history(), before);
    const buttons = await dialog.locator('#ts-undo, #ts-redo').evaluateAll((all) => all.map((b) => b.disabled));
    assert.deepEqual(buttons, [before.depths[0] === 0, before.depths[1] === 0]);
    // Redo brings again what was taken back before the drag, not the drag.
    if (undone > 0) {
      await dialog.locator('#ts-redo').click();
      assert.deepEqual(await draftOf(page), taken);
    }
  });
});

// Undo and Redo can be pressed only when there is something to take back or bring again.
test('Undo and Redo are enabled only while there is a step to take back or bring again', async () => {
  await withStudio(async ({ page }) => {
    const dialog = await openStudio(page);
    const state = () => dialog.locator('#ts-undo, #ts-redo').evaluateAll((buttons) => buttons.map((b) => b.disabled));
    // Take back whatever the opening left, so the history starts empty.
    for (let presses = 0; presses < 20 && !(await state())[0]; presses += 1) await dialog.locator('#ts-undo').click();
    assert.equal((await state())[0], true, 'Undo is disabled once nothing is left to take back');
    await typeWords(dialog, page, 'SUN');
    assert.deepEqual(await state(), [false, true]);
    await dialog.locator('#ts-undo').click();
    assert.deepEqual(await state(), [true, false]);
    await dialog.locator('#ts-redo').click();
    assert.deepEqual(await state(), [false, true]);
  });
});

// A control its own press turns off (the last Undo or Redo, the effect that reaches the limit) hands
// the focus to its neighbour, as the page's controls do, instead of letting it fall out of the
// studio to the page behind the dialog; a held key's repeat is part of that press, not a press of
// the neighbour.
test('a control pressed from the keyboard into turning off leaves the focus on its neighbour', async () => {
  await withStudio(async ({ page }) => {
    const dialog = await openStudio(page);
    const state = () => dialog.locator('#ts-undo, #ts-redo').evaluateAll((buttons) => buttons.map((b) => b.disabled));
    const focused = () => page.evaluate(() => {
      const root = document.querySelector('#ts04-dialog .ts-host').shadowRoot;
      return root.activeElement ? root.activeElement.id : null;
    });
    for (let presses = 0; presses < 20 && !(await state())[0]; presses += 1) await dialog.locator('#ts-undo').click();
    await typeWords(dialog, page, 'SUN');
    await dialog.locator('#ts-undo').focus();
    await page.keyboard.down('Enter');
    await page.keyboard.down('Enter');
    await page.keyboard.up('Enter');
    assert.deepEqual(await state(), [true, false], 'the repeat brings nothing again');
    assert.equal(await focused(), 'ts-redo');
    // A click is a press of its own, not a repeat, and leaves the focus where the key does.
    await dialog.locator('#ts-redo').click();
    assert.deepEqual(await state(), [false, true]);
    assert.equal(await focused(), 'ts-undo');
    await dialog.locator('#ts-effect-add').focus();
    for (let added = 0; added < 4; added += 1) await page.keyboard.press('Enter');
    assert.equal(await dialog.locator('#ts-effect-add').isDisabled(), true);
    assert.equal((await draftOf(page)).effects.length, 4);
    assert.ok(await page.evaluate(() => {
      const root = document.querySelector('#ts04-dialog .ts-host').shadowRoot;
      return root.activeElement !== null && root.getElementById('ts-effects').contains(root.activeElement);
    }), 'the focus stays among the effects');
  });
});

// Continue with lettering turns itself off while it hands the lettering on. Pressed from the
// keyboard, a hand-on that fails leaves the studio open (or opens it again) with the focus inside
// it, where the next key reaches a control, not on the page behind the modal dialog.
const FAILED_HAND_ONS = [
  { name: 'refused at once', failure: 'Design setup is busy.',
    arrange: (page) => page.evaluate(() => { window.busy70a = true; }),
    answer: async () => undefined },
  { name: 'its question declined', failure: 'The lettering stays in Text Studio with its effects.',
    arrange: (page, dialog) => dialog.locator('#ts-effect-add').click(),
    answer: async (page) => {
      await page.locator('#kv-confirm[open]').waitFor();
      await page.keyboard.press('Escape');
    } },
  { name: 'the import refused after the studio closed for it', failure: 'Choose PNG, JPEG or WebP artwork',
    arrange: (page) => answerCommand(page, 'native_project_import_image_g147',
      { failure: 'Choose PNG, JPEG or WebP artwork' }),
    answer: async () => undefined },
];

test('a hand-on pressed from the keyboard that fails leaves the focus in the studio', async () => {
  for (const { name, failure, arrange, answer } of FAILED_HAND_ONS) {
    await withStudio(async ({ page }) => {
      const dialog = await openStudio(page);
      await arrange(page, dialog);
      await dialog.locator('#ts-continue').focus();
      await page.keyboard.press('Enter');
      await answer(page);
      await page.waitForFunction((text) => {
        const root = document.querySelector('#ts04-dialog .ts-host').shadowRoot;
        return root.getElementById('ts-status').textContent.includes(text) &&
          !root.getElementById('ts-continue').disabled;
      }, failure).catch((error) => {
        throw new Error(`${name}: ${error.message}`);
      });
      assert.ok(await page.evaluate(() => {
        const root = document.querySelector('#ts04-dialog .ts-host').shadowRoot;
        return document.getElementById('ts04-dialog').open && root.activeElement !== null;
      }), `${name}: the focus is in the open studio`);
      await page.evaluate(() => { window.busy70a = false; });
    });
  }
});

// The words box reads each line in the direction of its first letter, as the letters are laid out.
// Words typed just before the box loses the focus are the lettering's: leaving the box takes them at
// once rather than letting the words shown before come back over them.
test('words typed just before leaving the words box are kept', async () => {
  await withStudio(async ({ page }) => {
    const dialog = await openStudio(page);
    await page.evaluate(() => {
      const root = document.querySelector('#ts04-dialog .ts-host').shadowRoot;
      const words = root.getElementById('ts-words');
      words.focus();
      words.value = 'XY';
      words.dispatchEvent(new Event('input', { bubbles: true }));
      root.getElementById('ts-layout').focus();
    });
    await page.waitForFunction(() => QMSTextStudioEntry.studio().getDraft().words === 'XY', null, { timeout: 5000 });
    assert.equal(await dialog.locator('#ts-words').inputValue(), 'XY');
  });
});

// A frame size out of range is put back in its field, and the status line says the range allowed in
// the unit the frame is shown in.
test('a frame size out of range is put back with the allowed range on the status line', async () => {
  await withStudio(async ({ page }) => {
    const dialog = await openStudio(page);
    const status = dialog.locator('#ts-status');
    for (const [unit, field, value, shown, sentence] of [
      ['in', '#ts-frame-width', '30', '10', 'Frame width must be between 0.563 and 23.622 in. The frame is unchanged.'],
      ['mm', '#ts-frame-width', '5', '254.00', 'Frame width must be between 14.31 and 599.99 mm. The frame is unchanged.'],
      ['mm', '#ts-frame-height', '700', '177.80',
        'Frame width must be between 14.31 and 599.99 mm. With the proportions locked, this height would make it 1000.00 mm. The frame is unchanged.'],
    ]) {
      await dialog.locator('#ts-unit').selectOption(unit);
      await dialog.locator(field).fill(value);
      await dialog.locator(field).press('Tab');
      await status.filter({ hasText: sentence }).waitFor();
      assert.equal(await status.getAttribute('data-tone'), 'error', sentence);
      assert.equal(await dialog.locator(field).inputValue(), shown, sentence);
      const draft = await draftOf(page);
      assert.deepEqual([draft.frameWidthIn, draft.frameHeightIn], [10, 7], sentence);
    }
  });
});

// A value typed into a field and confirmed with Enter stays in the field while it has the focus;
// once the field is left it shows what the lettering took (a refused frame is put back, a letter
// size beyond the letter limits shows the size it was held to), not the value it did not take.
test('a field confirmed with Enter and then left shows the value the lettering took', async () => {
  await withStudio(async ({ page }) => {
    const dialog = await openStudio(page);
    for (const { field, value, shown, taken } of [
      { field: '#ts-frame-height', value: '23', shown: '7', taken: (draft) => draft.frameHeightIn === 7 },
      { field: '#ts-frame-width', value: '0.5', shown: '10', taken: (draft) => draft.frameWidthIn === 10 },
      { field: '#ts-letter-size', value: '500', shown: '360', taken: (draft) => draft.letters[0].size === 360 },
    ]) {
      await dialog.locator(field).fill(value);
      await dialog.locator(field).press('Enter');
      await dialog.locator(field).press('Tab');
      assert.equal(await dialog.locator(field).inputValue(), shown, field);
      assert.ok(taken(await draftOf(page)), field);
    }
  });
});

test('the words box reads right-to-left words from right to left', async () => {
  await withStudio(async ({ page }) => {
    const dialog = await openStudio(page);
    const direction = async (typed) => {
      await dialog.locator('#ts-words').fill(typed);
      return dialog.locator('#ts-words').evaluate((box) => [getComputedStyle(box).direction, getComputedStyle(box).unicodeBidi]);
    };
    assert.deepEqual(await direction('12 \u05d0\u05d1'), ['rtl', 'plaintext']);
    assert.deepEqual(await direction('LOVE \u05d0\u05d1'), ['ltr', 'plaintext']);
  });
});

test('Save text, Open lettering and Export artwork PNG', async () => {
  await withStudio(async ({ page }) => {
    const dialog = await openStudio(page);
    await typeWords(dialog, page, 'SUN');
    const saved = path.join(files, 'Corvenstead-text.kvtext');
    await queueDialogs({ path: saved });
    await dialog.locator('#ts-save').click();
    await page.locator('#kv-status').filter({ hasText: 'Export saved: ' }).waitFor();
    const shown = (await dialogLog()).shown.at(-1);
    assert.equal(shown.defaultName, 'Corvenstead-text.kvtext');
    const text = readFileSync(saved, 'utf8');
    const written = JSON.parse(text);
    assert.equal(written.words, 'SUN');
    assert.match(text, /^\{\n {2}"schema": 1,/);

    await typeWords(dialog, page, 'MOON');
    await dialog.locator('#ts-open-file').setInputFiles(saved);
    await dialog.locator('#ts-status').filter({ hasText: 'Editable text project opened.' }).waitFor();
    assert.deepEqual(await draftOf(page), written);
    // A draft above 250,000 bytes is refused before it is read.
    await dialog.locator('#ts-open-file').setInputFiles({ name: 'big.kvtext', mimeType: 'application/json',
      buffer: Buffer.alloc(250001, 32) });
    await dialog.locator('#ts-status').filter({ hasText: 'File is too large.' }).waitFor();

    const png = path.join(files, 'Corvenstead-text-artwork.png');
    await queueDialogs({ path: png });
    await dialog.locator('#ts-export').click();
    await dialog.locator('#ts-status').filter({ hasText: 'Transparent artwork exported.' }).waitFor();
    assert.equal((await dialogLog()).shown.at(-1).defaultName, 'Corvenstead-text-artwork.png');
    const bytes = readFileSync(png);
    assert.equal(bytes.subarray(1, 4).toString(), 'PNG');
    const width = bytes.readUInt32BE(16);
    const height = bytes.readUInt32BE(20);
    assert.deepEqual([width, height], [2000, Math.round(2000 * 0.7)]);
    const corner = await page.evaluate(async (data) => {
      const image = new Image();
      image.src = 'data:image/png;base64,' + data;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      let opaque = 0;
      const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) opaque += 1;
      return { alpha: pixels[3], opaque };
    }, bytes.toString('base64'));
    assert.equal(corner.alpha, 0, 'the background is transparent');
    assert.ok(corner.opaque > 0, 'the letters are drawn');
  });
});

// Font files the page cannot load (here: files whose bytes are no font) would be drawn by the canvas
// in a fallback face, so that lettering previewed and handed on would not be in the font its draft
// names. Each way a font comes into the studio is refused in words and the design kept.
const damagedFont = (page, file) => page.route(`**/assets/${file}`,
  (route) => route.fulfill({ status: 200, contentType: 'font/ttf', body: 'not a font' }));

test('a font whose file does not load is refused in words, however it is chosen, and the design kept', async () => {
  await withStudio(async ({ page }) => {
    await damagedFont(page, 'fonts65/lora.ttf');
    await damagedFont(page, 'fonts65/cinzel.ttf');
    const dialog = await openStudio(page);
    await typeWords(dialog, page, 'SUN');
    const before = await draftOf(page);
    const loraDraft = path.join(files, 'lora.kvtext');
    writeFileSync(loraDraft, JSON.stringify({ ...before, font: 'lora', letters: before.letters.map((l) => ({ ...l, font: 'lora' })) }));
    const cases = [
      { how: 'the font of the lettering', label: 'Noto Serif', choose: () => dialog.locator('#ts-font').selectOption('lora') },
      { how: 'the font of the lettering', label: 'EB Garamond Small Capitals',
        choose: () => dialog.locator('#ts-font').selectOption('cinzel') },
      { how: 'the font of one letter', label: 'Noto Serif', choose: async () => {
        await dialog.locator('#ts-letter').selectOption(before.letters[0].id);
        await dialog.locator('#ts-letter-font').selectOption('lora');
      } },
      { how: 'a draft opened from a file', label: 'Noto Serif', choose: () => dialog.locator('#ts-open-file').setInputFiles(loraDraft) },
    ];
    for (const c of cases) {
      await c.choose();
      const refusal = `Font could not be loaded: ${c.label} \u2014 previous design retained.`;
      await dialog.locator('#ts-status').filter({ hasText: refusal }).waitFor();
      const kept = await draftOf(page);
      assert.deepEqual([kept.font, kept.letters.map((l) => l.font)], [before.font, before.letters.map((l) => l.font)], c.how);
      assert.equal(await dialog.locator('#ts-font').inputValue(), before.font, c.how);
      await dialog.locator('#ts-letter').selectOption('');
    }
    // A font whose file loads is taken.
    await dialog.locator('#ts-font').selectOption('sans');
    await page.waitForFunction(() => QMSTextStudioEntry.studio().getDraft().font === 'sans');
    assert.equal(await dialog.locator('#ts-status').textContent(), '');
  });
});

// The studio's first font not loading: it says so, its live preview and its hand-over refuse the
// lettering drawn in the fallback face, and another font lets it go on.
test('a studio whose first font does not load says so and hands nothing on until another font is chosen', async () => {
  await withStudio(async ({ page }) => {
    await page.evaluate(() => {
      const host = document.createElement('div');
      document.body.append(host);
      window.__received = [];
      window.__studio = QMSTextStudioMount(host.attachShadow({ mode: 'open' }), (image, settings, draft) => {
        window.__received.push(draft.font);
        return true;
      });
      window.__studio.resume();
    });
    const studio = page.locator('body > div').last();
    const refusal = 'Font could not be loaded: Liberation Sans Bold. Choose another font.';
    await studio.locator('#ts-status').filter({ hasText: refusal }).waitFor();
    await studio.locator('#ts-continue').click();
    await studio.locator('#ts-status').filter({ hasText: refusal }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__received), []);
    await studio.locator('#ts-font').selectOption('sans');
    await page.waitForFunction(() => window.__studio.getDraft().font === 'sans');
    await studio.locator('#ts-continue').click();
    await studio.locator('#ts-status').filter({ hasText: 'Lettering sent to the native preview.' }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__received), ['sans']);
    await page.evaluate(() => window.__studio.destroy());
  }, { beforeLoad: (page) => damagedFont(page, 'LiberationSans-Bold.ttf') });
});

test('Continue with lettering hands the image, the settings and the draft to the receiver', async () => {
  await withStudio(async ({ page }) => {
    await page.evaluate(() => {
      const host = document.createElement('div');
      document.body.append(host);
      window.__received = [];
      window.__studio = QMSTextStudioMount(host.attachShadow({ mode: 'open' }), (image, settings, draft) => {
        window.__received.push({ image: image.slice(0, 22), settings, letters: draft.letters.length });
        return true;
      });
      window.__studio.resume();
      window.__host = host;
    });
    await page.locator('body > div #ts-continue').click();
    await page.locator('body > div #ts-status').filter({ hasText: 'Lettering sent to the native preview.' }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__received),
      [{ image: 'data:image/png;base64,', settings: { mode: 'fill', size: 'SS6' }, letters: 4 }]);
    assert.equal(await page.evaluate(() => window.__studio.previewState), 'off', 'the live preview paused');
    await page.evaluate(() => window.__studio.destroy());
    assert.equal(await page.evaluate(() => window.__host.shadowRoot.childElementCount), 0);
  });
});

test('the layer editor: reference stones, disabled frame, file and effects controls, one editor at a time', async () => {
  await withStudio(async ({ page }) => {
    const outcome = page.evaluate(() => {
      const stones = [];
      for (let i = 0; i < 40; i += 1) stones.push([20 + i * 5, 60, 2, '#ff0000']);
      window.__reviews = [];
      window.__opened = QMSTextStudioOpenForLayer({ width: 254, height: 177.8, stones, draft: null },
        (image, settings, draft) => {
          window.__reviews.push(draft.frameWidthIn);
          return window.__reviews.length > 1;
        });
      return window.__opened;
    });
    const dialog = page.locator('#ts04-layer-dialog');
    await dialog.locator('#ts-continue').waitFor();
    assert.equal(await dialog.locator('#ts04-layer-dialog-title').textContent(), 'Add lettering to artwork');
    assert.equal(await dialog.locator('#ts04-layer-dialog-close').textContent(), 'Back to design');
    assert.equal(await dialog.locator('#ts-continue').textContent(), 'Review text on artwork');
    assert.equal(await dialog.locator('#ts-status').textContent(),
      'Existing artwork is a read-only placement reference. Review before applying lettering.');
    for (const id of ['#ts-frame-width', '#ts-frame-height', '#ts-frame-lock', '#ts-open', '#ts-effect-add']) {
      assert.equal(await dialog.locator(id).isDisabled(), true, id);
    }
    // The reference stones are drawn at 35 % under the letters: a faint red at the row of stones.
    const reference = await page.evaluate(() => {
      const canvas = document.querySelector('#ts04-layer-dialog .ts-host').shadowRoot.getElementById('ts-canvas');
      const k = 1000 / 254 * 0.8;
      const [r, g, b] = canvas.getContext('2d').getImageData(Math.round(20 * k), Math.round(60 * k), 1, 1).data;
      return { r, g, b };
    });
    assert.ok(reference.r > 200 && reference.g < 200 && reference.g > 120, JSON.stringify(reference));

    await assert.rejects(page.evaluate(() => QMSTextStudioOpenForLayer({ width: 254, height: 177.8 }, () => true)),
      /Finish the active lettering editor first\./);

    // A review that does not apply reopens the editor; one that does closes and destroys it.
    await dialog.locator('#ts-continue').click();
    await page.waitForFunction(() => window.__reviews.length === 1 && document.getElementById('ts04-layer-dialog').open);
    await dialog.locator('#ts-continue').click();
    assert.equal(await outcome, true);
    assert.deepEqual(await page.evaluate(() => window.__reviews), [10, 10]);
    assert.equal(await page.locator('#ts04-layer-dialog').count(), 0);

    // A saved draft opens as "Edit lettering"; Back to design leaves without applying.
    const edited = page.evaluate(() => {
      const draft = QMSTextDraft.normalize({ schema: 1, words: 'OK', font: 'sans', layout: 'Wave', frameWidthIn: 10,
        frameHeightIn: 7, spacing: 10, curve: 40, tangent: false, shadow: false, offset: 14, shadowColor: '#334155',
        letters: [{ id: 'k1', char: 'O', font: 'sans', x: 400, y: 350, size: 120, rotation: 0, stretch: 100,
          color: '#123456' }, { id: 'k2', char: 'K', font: 'sans', x: 600, y: 350, size: 120, rotation: 0,
          stretch: 100, color: '#123456' }] });
      return QMSTextStudioOpenForLayer({ width: 254, height: 177.8, stones: [], draft, mode: 'outline', size: 'SS10' },
        () => true);
    });
    await dialog.locator('#ts-continue').waitFor();
    assert.equal(await dialog.locator('#ts04-layer-dialog-title').textContent(), 'Edit lettering');
    assert.deepEqual(await page.evaluate(() => QMSTextStudioEntry.layerEditor().studio.getDraft().letters
      .map((l) => l.id)), ['k1', 'k2']);
    assert.equal(await dialog.locator('#ts-mode').inputValue(), 'outline');
    await dialog.locator('#ts04-layer-dialog-close').click();
    assert.equal(await edited, false);
    assert.equal(await page.locator('#ts04-layer-dialog').count(), 0);

    // Refusals of the context, and a saved draft of another frame.
    await assert.rejects(page.evaluate(() => QMSTextStudioOpenForLayer({ width: 100, height: 170 }, () => true)),
      /This design frame cannot be opened in Text Studio\./);
    await assert.rejects(page.evaluate(() => QMSTextStudioOpenForLayer({ width: 254, height: 177.8, mode: 'outline',
      size: 'SS8' }, () => true)), /Unsupported lettering settings\./);
  });
});

// Leaving a layer editor whose lettering changed asks first (by its button or by Escape, also with
// typed words not yet taken into the draft); keeping on editing keeps the changes, discarding leaves
// without applying, and an editor left unchanged closes without a question.
test('leaving the layer editor with unapplied changes asks before it discards them', async () => {
  await withStudio(async ({ page }) => {
    const dialog = page.locator('#ts04-layer-dialog');
    const shadowWords = () => page.evaluate(() => QMSTextStudioEntry.layerEditor().studio.getDraft().words);
    const change = {
      layout: async () => {
        await dialog.locator('#ts-layout').selectOption('Wave');
        await page.waitForFunction(() => QMSTextStudioEntry.layerEditor().studio.getDraft().layout === 'Wave');
      },
      // The words go into the draft a moment after the last key: leaving at once still asks.
      typing: () => page.evaluate(() => {
        const words = document.querySelector('#ts04-layer-dialog .ts-host').shadowRoot.getElementById('ts-words');
        words.focus();
        words.value = 'AB';
        words.dispatchEvent(new Event('input', { bubbles: true }));
      }),
      none: async () => {},
    };
    const leaveBy = {
      back: () => dialog.locator('#ts04-layer-dialog-close').click(),
      escape: () => page.keyboard.press('Escape'),
    };
    for (const [edit, way, asks] of [['layout', 'back', true], ['typing', 'escape', true], ['none', 'back', false],
      ['none', 'escape', false]]) {
      const name = `${edit} then ${way}`;
      const left = page.evaluate(() => QMSTextStudioOpenForLayer({ width: 254, height: 177.8, stones: [], draft: null },
        () => true));
      await dialog.locator('#ts-continue').waitFor();
      await change[edit]();
      const before = await page.evaluate(() => JSON.stringify(QMSTextStudioEntry.layerEditor().studio.getDraft()));
      await leaveBy[way]();
      if (asks) {
        await page.locator('#kv-confirm-title').filter({ hasText: 'Discard lettering changes?' }).waitFor();
        assert.equal(await page.locator('#kv-confirm-text').textContent(), 'The changes made to this lettering have not been applied to the design. Keep editing, or discard them; the design stays as it was.', name);
        assert.equal(await page.locator('#kv-confirm-ok').textContent(), 'Discard changes', name);
        await page.click('#kv-confirm-cancel');
        await page.waitForFunction(() => !document.getElementById('kv-confirm').open);
        assert.equal(await page.evaluate(() => document.getElementById('ts04-layer-dialog')?.open), true, name);
        if (edit === 'typing') await page.waitForFunction(() => QMSTextStudioEntry.layerEditor().studio.getDraft().words === 'AB');
        else assert.equal(await page.evaluate(() => JSON.stringify(QMSTextStudioEntry.layerEditor().studio.getDraft())), before, name);
        assert.notEqual(await shadowWords(), undefined);
        await leaveBy[way]();
        await page.locator('#kv-confirm-title').filter({ hasText: 'Discard lettering changes?' }).waitFor();
        await page.click('#kv-confirm-ok');
      }
      assert.equal(await left, false, name);
      assert.equal(await page.locator('#ts04-layer-dialog').count(), 0, name);
      assert.equal(await page.evaluate(() => document.getElementById('kv-confirm').open), false, name);
    }
  });
});

// A layer's frame is the design's, anywhere from the layer limits' smallest to 600 mm a side and at
// the limit of its proportions (355 × 568 mm is 1.6 in millimetres, a rounding past it in inches): the
// editor opens on it, and the lettering it hands on (and reopens as a saved draft) carries that
// frame to within the thousandth of a millimetre the host holds it to.
test('the layer editor opens on design frames at the ends of the layer limits', async () => {
  await withStudio(async ({ page }) => {
    for (const [width, height] of [[600, 400], [400, 600], [600, 600], [40, 10], [14.3002, 10], [355, 568]]) {
      const frame = `${width} × ${height} mm`;
      const opened = page.evaluate((context) => {
        window.__handed = null;
        return QMSTextStudioOpenForLayer(context, (image, settings, draft) => {
          window.__handed = draft;
          return true;
        }).then((applied) => ({ applied }), (failure) => ({ failure: failure.message }));
      }, { width, height, stones: [], draft: null });
      const dialog = page.locator('#ts04-layer-dialog');
      await Promise.race([dialog.locator('#ts-continue').waitFor(), opened]);
      assert.equal(await page.evaluate(() => document.getElementById('ts04-layer-dialog')?.open ?? false), true,
        `${frame}: ${JSON.stringify(await Promise.race([opened, Promise.resolve(null)]))}`);
      // It starts from the layer's lettering, with nothing before it to take back: the studio's
      // first draft has another frame, which the layer editor cannot change back.
      assert.deepEqual(await dialog.locator('#ts-undo, #ts-redo').evaluateAll((all) => all.map((b) => b.disabled)),
        [true, true], frame);
      await dialog.locator('#ts-continue').click();
      assert.deepEqual(await opened, { applied: true }, frame);
      const handed = await page.evaluate(() => window.__handed);
      assert.ok(Math.abs(handed.frameWidthIn * 25.4 - width) < 0.001, `${frame}: ${handed.frameWidthIn}`);
      assert.ok(Math.abs(handed.frameHeightIn * 25.4 - height) < 0.001, `${frame}: ${handed.frameHeightIn}`);

      const reopened = page.evaluate((context) => QMSTextStudioOpenForLayer(context, () => true)
        .then((applied) => ({ applied }), (failure) => ({ failure: failure.message })),
      { width, height, stones: [], draft: handed });
      await Promise.race([dialog.locator('#ts-continue').waitFor(), reopened]);
      assert.equal(await page.evaluate(() => document.getElementById('ts04-layer-dialog')?.open ?? false), true,
        `${frame}, saved: ${JSON.stringify(await Promise.race([reopened, Promise.resolve(null)]))}`);
      await dialog.locator('#ts04-layer-dialog-close').click();
      assert.deepEqual(await reopened, { applied: false }, frame);
    }
  });
});

test('on the canvas: a press selects the letter under the pointer, a drag moves it, Escape cancels the drag', async () => {
  await withStudio(async ({ page }) => {
    const dialog = await openStudio(page);
    await typeWords(dialog, page, 'AB');
    // The client point of a canvas-unit point, and the second letter's place.
    const at = (x, y) => page.evaluate(([ux, uy]) => {
      const canvas = document.querySelector('#ts04-dialog .ts-host').shadowRoot.getElementById('ts-canvas');
      const rect = canvas.getBoundingClientRect();
      return { x: rect.left + ux * 0.8 * rect.width / canvas.width, y: rect.top + uy * 0.8 * rect.height / canvas.height };
    }, [x, y]);
    const second = async () => (await draftOf(page)).letters[1];
    const start = await second();
    const from = await at(start.x, start.y);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    const selected = await page.evaluate(() => QMSTextStudioEntry.studio().model.selection);
    assert.deepEqual(selected, [start.id]);
    const to = await at(start.x + 50, start.y + 20);
    await page.mouse.move(to.x, to.y, { steps: 4 });
    await page.mouse.up();
    const moved = await second();
    assert.ok(Math.abs(moved.x - (start.x + 50)) < 1.5 && Math.abs(moved.y - (start.y + 20)) < 1.5,
      JSON.stringify({ start, moved }));

    // A drag that Escape cancels leaves the letter where it was.
    const again = await at(moved.x, moved.y);
    await page.mouse.move(again.x, again.y);
    await page.mouse.down();
    const away = await at(moved.x - 80, moved.y);
    await page.mouse.move(away.x, away.y, { steps: 3 });
    await page.keyboard.press('Escape');
    await page.mouse.up();
    const cancelled = await second();
    assert.equal(cancelled.x, moved.x);
    assert.equal(await page.evaluate(() => document.getElementById('ts04-dialog').open), true,
      'Escape during a drag leaves the dialog open');
    // An arrow key while the drag holds the letter does not step it beneath the drag, whose next
    // move would drop that step again: Escape still leaves the letter and the history as they were.
    const depth = () => page.evaluate(() => QMSTextStudioEntry.studio().model.historyDepth);
    const steps = await depth();
    await page.mouse.move(again.x, again.y);
    await page.mouse.down();
    await page.mouse.move(away.x, away.y, { steps: 3 });
    await page.keyboard.press('ArrowRight');
    await page.mouse.move(away.x, away.y + 10, { steps: 2 });
    await page.keyboard.press('Escape');
    await page.mouse.up();
    assert.deepEqual([(await second()).x, (await second()).y], [moved.x, moved.y]);
    assert.equal(await depth(), steps);
    // Arrow keys move the selection, 10 units with Shift; each press is one undo step.
    await page.keyboard.press('Shift+ArrowRight');
    await page.keyboard.press('ArrowDown');
    const keyed = await second();
    assert.ok(Math.abs(keyed.x - (moved.x + 10)) < 1e-9 && Math.abs(keyed.y - (moved.y + 1)) < 1e-9);
    await dialog.locator('#ts-undo').click();
    assert.deepEqual([(await second()).x, (await second()).y], [keyed.x, moved.y]);
    await dialog.locator('#ts-undo').click();
    assert.equal((await second()).x, moved.x);
  });
});
