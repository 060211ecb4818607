// The Text Studio's lettering handed on over the browser test host, with the host's real commands:
// "Create from Text" on the start screen and on projects made from lettering (opened for editing
// again, after an undo, after a refused recovery, laid out), the layout style, stone size and design
// size a hand-over sets, refusals while busy and over the import's limit, the guided receiver, and a
// saved project's sealed draft.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { usePageHost, queueDialogs, files, answerCommand, waitForRevision, statusLine, createProject,
  sessionMirror } from './page-harness.mjs';
import { withStudio, openStudio, draftOf, typeWords } from './text-studio-page.mjs';

usePageHost({ scratch: 'text-studio-handover' });

// Hands the studio's lettering over and declines the question about the project's artwork: the
// question and its button as the user reads them, and the artwork kept.
async function declineReplacingArtwork(page, dialog, status) {
  await dialog.locator('#ts-continue').click();
  await page.locator('#kv-confirm-title').filter({ hasText: 'Replace current artwork?' }).waitFor();
  assert.equal(await page.locator('#kv-confirm-text').textContent(),
    'Replace the artwork or preview with this lettering? Your editable lettering stays in Text Studio.');
  assert.equal(await page.locator('#kv-confirm-ok').textContent(), 'Replace artwork');
  await page.click('#kv-confirm-cancel');
  await status.filter({ hasText: 'Existing artwork retained.' }).waitFor();
}

// The lettering becomes the artwork of the open project through the project's own import, as a
// picked image would: from the start screen a new project is made for it; a project that has
// artwork asks first and keeps it when the user declines; a failed import opens the studio again.
test('Create from Text on the start screen: the lettering is imported as the artwork of a new project', async () => {
  await withStudio(async ({ page, sent }) => {
    const dialog = await openStudio(page);
    const status = dialog.locator('#ts-status');
    await typeWords(dialog, page, 'HI');
    // Unsaved work asks before a new project replaces it; keeping it keeps the lettering in the studio.
    await page.evaluate(() => { window.dirty = true; });
    await dialog.locator('#ts-continue').click();
    await page.locator('#kv-confirm-title').filter({ hasText: 'Create a native project?' }).waitFor();
    await page.click('#kv-confirm-cancel');
    await status.filter({ hasText: 'No project was created; the lettering stays in Text Studio.' }).waitFor();
    assert.equal(await page.evaluate(() => document.getElementById('ts04-dialog').open), true);
    assert.equal(sent.some((c) => c.name === 'native_project_create_g142'), false);
    await page.evaluate(() => { window.dirty = false; });

    await dialog.locator('#ts-continue').click();
    await page.locator('#kv-status').filter({ hasText: 'Artwork imported: Text Studio lettering' }).waitFor();
    const first = await waitForRevision(page, 2);
    assert.equal(await page.evaluate(() => document.getElementById('ts04-dialog').open), false);
    const names = sent.map((c) => c.name).filter((name) => name.startsWith('native_project_'));
    assert.deepEqual(names.slice(0, 2), ['native_project_create_g142', 'native_project_import_image_g147']);
    assert.equal(first.project.source.type, 'image');
    // The lettering image at 1600 pixels on the longer side of the 10 × 7 inch frame.
    assert.deepEqual([first.project.source.nativeOriginal147.width, first.project.source.nativeOriginal147.height],
      [1600, 1120]);
    assert.match(first.project.source.data, /^data:image\/png;base64,/);
    await page.waitForFunction(() => document.querySelector('#ts04-dialog .ts-host').shadowRoot
      .getElementById('ts-status').textContent === 'Lettering sent to the native preview.');

    // The project now has artwork: replacing it is asked first, and declining keeps it.
    // With a project open the buttons lead to the Text and Effects layer editor; the studio itself
    // (what they open on a page without that dialog) still hands its lettering to the project.
    await page.evaluate(() => { QMSTextStudioEntry.open(); });
    await typeWords(dialog, page, 'NO');
    const imports = () => sent.filter((c) => c.name === 'native_project_import_image_g147').length;
    await declineReplacingArtwork(page, dialog, status);
    assert.equal(imports(), 1);
    assert.equal(await page.evaluate(() => document.getElementById('ts04-dialog').open), true);
    const kept = await waitForRevision(page, 2);
    assert.equal(kept.project.source.data, first.project.source.data);

    // An import the host refuses opens the studio again with the host's sentence, which the page's
    // line behind it says too: its "Importing artwork…" would speak of an import that has ended.
    await answerCommand(page, 'native_project_import_image_g147', { failure: 'Native image import worker failed' });
    await dialog.locator('#ts-continue').click();
    await page.click('#kv-confirm-ok');
    await status.filter({ hasText: 'Native image import worker failed' }).waitFor();
    assert.equal(await page.evaluate(() => document.getElementById('ts04-dialog').open), true);
    assert.deepEqual(await statusLine(page), { text: 'Native image import worker failed', tone: 'error', elements: 0 });
    await page.unroute('**/ipc/native_project_import_image_g147');

    // Agreeing replaces the artwork with the new lettering, one revision on: the settings are the project's already.
    await dialog.locator('#ts-continue').click();
    await page.click('#kv-confirm-ok');
    const replaced = await waitForRevision(page, 3);
    assert.notEqual(replaced.project.source.data, first.project.source.data);
    assert.equal((await statusLine(page)).text, 'Artwork imported: Text Studio lettering');
    assert.equal(await page.evaluate(() => document.getElementById('ts04-dialog').open), false);
  });
});

// A project's layout has the lettering's stones only, so lettering with a Scatter effect is handed
// over only after the user is told the effect stays behind: declining keeps the lettering and its
// effect in the studio and imports nothing; agreeing imports the lettering with the draft sealed whole.
test('lettering with an effect asks before its effects are left out of the project', async () => {
  await withStudio(async ({ page, sent }) => {
    const dialog = await openStudio(page);
    const status = dialog.locator('#ts-status');
    await typeWords(dialog, page, 'STAR');
    await dialog.locator('#ts-effect-add').click();
    await page.waitForFunction(() => QMSTextStudioEntry.studio().getDraft().effects.length === 1);
    const imports = () => sent.filter((c) => c.name === 'native_project_import_image_g147').length;

    await dialog.locator('#ts-continue').click();
    await page.locator('#kv-confirm-title').filter({ hasText: 'Hand over without effects?' }).waitFor();
    assert.equal(await page.locator('#kv-confirm-text').textContent(),
      'This lettering has Scatter effects, which are not carried into the project: its layout will have the '
      + 'lettering\'s stones only. The effects stay in the lettering\'s editable draft; Save text keeps them.');
    assert.equal(await page.locator('#kv-confirm-ok').textContent(), 'Hand over without effects');
    await page.click('#kv-confirm-cancel');
    await status.filter({ hasText: 'The lettering stays in Text Studio with its effects.' }).waitFor();
    assert.equal(await page.evaluate(() => document.getElementById('ts04-dialog').open), true);
    assert.equal(imports(), 0);
    assert.equal((await draftOf(page)).effects.length, 1);

    await dialog.locator('#ts-continue').click();
    await page.locator('#kv-confirm-title').filter({ hasText: 'Hand over without effects?' }).waitFor();
    await page.click('#kv-confirm-ok');
    await page.locator('#kv-status').filter({ hasText: 'Artwork imported: Text Studio lettering' }).waitFor();
    const imported = await waitForRevision(page, 2);
    assert.equal(imports(), 1);
    assert.equal(imported.project.source.textStudioTS07.composition.effects.length, 1);
  });
});

// Artwork drawn in the page and imported the way the library hands a design over.
async function importOtherArtwork(page) {
  await page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 40;
    canvas.height = 30;
    const context = canvas.getContext('2d');
    context.fillStyle = '#aa3300';
    context.fillRect(5, 5, 30, 20);
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
    await window.KVSourceFrame.importArtworkBytes(new Uint8Array(await blob.arrayBuffer()), 'Other artwork');
  });
}

// The effects question is about the project as shown when the hand-over began: one that another
// part of the page opens, or gives artwork, while the question waits was never asked about, and its
// artwork would be replaced with nothing said. The lettering stays in the studio, the artwork is
// kept, and the next hand-over asks about that artwork.
for (const { name, before, meanwhile, revision } of [
  { name: 'a project opened on the start screen', before: async () => {}, revision: 1,
    meanwhile: async (page) => {
      await page.evaluate(() => window.QMSProjectAuthorityG139.newProject());
      await importOtherArtwork(page);
    } },
  { name: 'artwork imported into the open project', revision: 1,
    before: async (page) => { await createProject(page); }, meanwhile: importOtherArtwork },
]) {
  test(`${name} while the effects question waits keeps its artwork`, async () => {
    await withStudio(async ({ page, sent }) => {
      await before(page);
      const dialog = page.locator('#ts04-dialog');
      await page.evaluate(() => { QMSTextStudioEntry.open(); });
      await dialog.locator('#ts-words').waitFor();
      const status = dialog.locator('#ts-status');
      // The panel names its effects with the word the hand-over question uses.
      assert.equal(await dialog.locator('#ts-effects h3').textContent(), 'Scatter effects');
      await typeWords(dialog, page, 'STAR');
      await dialog.locator('#ts-effect-add').click();
      await page.waitForFunction(() => QMSTextStudioEntry.studio().getDraft().effects.length === 1);
      await dialog.locator('#ts-continue').click();
      await page.locator('#kv-confirm-title').filter({ hasText: 'Hand over without effects?' }).waitFor();
      await meanwhile(page);
      const other = await waitForRevision(page, revision);
      const imports = () => sent.filter((c) => c.name === 'native_project_import_image_g147').length;
      assert.equal(imports(), 1);
      await page.click('#kv-confirm-ok');
      await status.filter({ hasText:
        'The project changed while the lettering was on its way. The lettering stays in Text Studio.' }).waitFor();
      assert.equal(await page.evaluate(() => document.getElementById('ts04-dialog').open), true);
      assert.equal(imports(), 1);
      const kept = await sessionMirror(page);
      assert.deepEqual(kept.status, other.status);
      assert.equal(kept.project.source.data, other.project.source.data);

      await declineReplacingArtwork(page, dialog, status);
      assert.equal(imports(), 1);
    });
  });
}

// Hands "GLOW" in outline SS10 lettering over from the studio: the dialog and the draft it held.
async function handOverGlow(page) {
  const dialog = await openStudio(page);
  await typeWords(dialog, page, 'GLOW');
  await dialog.locator('#ts-mode').selectOption('outline');
  await dialog.locator('#ts-size').selectOption('SS10');
  const lettering = await draftOf(page);
  await dialog.locator('#ts-continue').click();
  return { dialog, lettering };
}

// The lettering's editable draft goes into the project with its artwork, sealed over the image, so
// the saved project gives the lettering back to the Text Studio; the draft is part of the import's
// one step, so Undo takes both back.
test('a project made by Create from Text gives its lettering back to the Text Studio', async () => {
  await withStudio(async ({ page }) => {
    const { dialog, lettering } = await handOverGlow(page);
    await page.locator('#kv-status').filter({ hasText: 'Artwork imported: Text Studio lettering' }).waitFor();
    const imported = await waitForRevision(page, 2);
    const sealed = imported.project.source.textStudioTS07;
    assert.deepEqual({ schema: sealed.schema, kind: sealed.kind, words: sealed.composition.words, settings: sealed.settings },
      { schema: 1, kind: 'CorvensteadTextStudio', words: 'GLOW', settings: { mode: 'outline', size: 'SS10' } });
    assert.equal(sealed.artworkSha256, await page.evaluate((data) => QMSTextDraft.sha256Hex(data), imported.project.source.data));

    const saved = path.join(files, 'lettering.qmsproject');
    await queueDialogs({ path: saved });
    await page.evaluate(() => window.QMSProjectAuthorityG139.save());
    // Another lettering meanwhile; the saved project brings the first one back.
    await page.evaluate(() => { QMSTextStudioEntry.open(); });
    await typeWords(dialog, page, 'DUSK');
    await dialog.locator('#ts-open-file').setInputFiles(saved);
    await dialog.locator('#ts-status').filter({ hasText:
      'Saved lettering recovered as an editable draft. Original cutting project unchanged.' }).waitFor();
    assert.deepEqual(await draftOf(page), lettering);
    assert.deepEqual(await page.evaluate(() => QMSTextStudioEntry.studio().getSettings()), { mode: 'outline', size: 'SS10' });
    await page.evaluate(() => { QMSTextStudioEntry.close(); });

    // The lettering's settings went in as a change of their own, undone first; the next Undo takes
    // the artwork and its draft together.
    await page.evaluate(() => window.QMSProjectAuthorityG139.undo());
    const settingsUndone = await waitForRevision(page, 3);
    assert.equal(settingsUndone.project.source.data, imported.project.source.data);
    await page.evaluate(() => window.QMSProjectAuthorityG139.undo());
    const undone = await waitForRevision(page, 4);
    assert.equal(undone.project.source ?? null, null);
  });
});

// A project whose artwork is Text Studio lettering opens that lettering in the studio again from
// "Create from Text", not the layer editor for new lettering; opened again on the same project, the
// studio keeps the edits made since. (A project of other artwork opens the layer editor.)
test('Create from Text on a project made from lettering opens that lettering for editing', async () => {
  await withStudio(async ({ page }) => {
    const { dialog, lettering } = await handOverGlow(page);
    await waitForRevision(page, 2);
    // Other lettering in the studio meanwhile, never handed over.
    await page.evaluate(() => { QMSTextStudioEntry.open(); });
    await typeWords(dialog, page, 'DUSK');
    await dialog.locator('#ts-mode').selectOption('fill');
    await page.evaluate(() => { QMSTextStudioEntry.close(); });

    await page.click('#ts04-toolbar');
    await dialog.locator('#ts-status').filter({ hasText:
      'Saved lettering recovered as an editable draft. Original cutting project unchanged.' }).waitFor();
    assert.deepEqual(await draftOf(page), lettering);
    assert.deepEqual(await page.evaluate(() => QMSTextStudioEntry.studio().getSettings()), { mode: 'outline', size: 'SS10' });
    assert.equal(await page.locator('#ts04-layer-dialog').count(), 0);
    assert.equal((await sessionMirror(page)).status.revision, 2);

    await typeWords(dialog, page, 'GLOWS');
    await page.evaluate(() => { QMSTextStudioEntry.close(); });
    await page.click('#ts04-toolbar');
    await page.waitForFunction(() => document.getElementById('ts04-dialog').open);
    assert.equal((await draftOf(page)).words, 'GLOWS');
    await page.evaluate(() => { QMSTextStudioEntry.close(); });
    // The host holds few sessions at once: this one would take a place from the next page.
    await page.evaluate(() => window.QMSProjectAuthorityG139.close());
  });
});

// Lettering brought back, edited and handed over replaces the project's artwork; an Undo takes the
// project back to the lettering it had, and Create from Text then opens on that lettering, not on
// the one handed over, which the project no longer holds.
test('Create from Text after the replacing lettering was undone opens the project\'s lettering again', async () => {
  await withStudio(async ({ page }) => {
    const { dialog, lettering } = await handOverGlow(page);
    await waitForRevision(page, 2);
    await page.click('#ts04-toolbar');
    await page.waitForFunction(() => document.getElementById('ts04-dialog').open);
    assert.deepEqual(await draftOf(page), lettering);
    await typeWords(dialog, page, 'DAWN');
    await dialog.locator('#ts-continue').click();
    await page.locator('#kv-confirm-title').filter({ hasText: 'Replace current artwork?' }).waitFor();
    await page.click('#kv-confirm-ok');
    const replaced = await waitForRevision(page, 3);
    assert.equal(replaced.project.source.textStudioTS07.composition.words, 'DAWN');

    await page.evaluate(() => window.QMSProjectAuthorityG139.undo());
    const undone = await waitForRevision(page, 4);
    assert.equal(undone.project.source.textStudioTS07.composition.words, 'GLOW');
    await page.click('#ts04-toolbar');
    await dialog.locator('#ts-status').filter({ hasText:
      'Saved lettering recovered as an editable draft. Original cutting project unchanged.' }).waitFor();
    assert.deepEqual(await draftOf(page), lettering);
    await page.evaluate(() => { QMSTextStudioEntry.close(); });
  });
});

// A recovery the project's lettering refuses is tried again on the next Create from Text, not
// marked as brought back: the second click says the refusal again, and once the artwork matches
// its seal the lettering comes back.
test('Create from Text tries a refused recovery of the project\'s lettering again', async () => {
  await withStudio(async ({ page }) => {
    const { dialog, lettering } = await handOverGlow(page);
    await waitForRevision(page, 2);
    const status = dialog.locator('#ts-status');
    // The page's copy of the artwork no longer matches its seal (the host's project is untouched).
    const data = await page.evaluate(() => {
      const source = window.QMSProjectAuthorityG139.project.source;
      const kept = source.data;
      source.data += 'AAAA';
      return kept;
    });
    for (let click = 0; click < 2; click += 1) {
      await page.evaluate(() => { QMSTextStudioEntry.open(); });
      await typeWords(dialog, page, 'DUSK');
      await page.evaluate(() => { QMSTextStudioEntry.close(); });
      await page.click('#ts04-toolbar');
      await status.filter({ hasText: 'Lettering draft no longer matches the saved artwork. Cutting project unchanged.' })
        .waitFor();
      assert.equal((await draftOf(page)).words, 'DUSK');
      await page.evaluate(() => { QMSTextStudioEntry.close(); });
    }
    await page.evaluate((kept) => { window.QMSProjectAuthorityG139.project.source.data = kept; }, data);
    await page.click('#ts04-toolbar');
    await status.filter({ hasText: 'Saved lettering recovered as an editable draft. Original cutting project unchanged.' })
      .waitFor();
    assert.deepEqual(await draftOf(page), lettering);
    await page.evaluate(() => { QMSTextStudioEntry.close(); });
    await page.evaluate(() => window.QMSProjectAuthorityG139.close());
  });
});

// Once the lettering's project holds stones its artwork can no longer be replaced, so lettering
// edited in the studio could never go back into it: Create from Text adds lettering to the layout,
// as on a project of other artwork.
test('Create from Text on a laid-out project made from lettering opens the layer editor', async () => {
  await withStudio(async ({ page }) => {
    await handOverGlow(page);
    await waitForRevision(page, 2);
    await page.evaluate(() => window.QMSProjectAuthorityG139.edit({ action: 'add', x: 40, y: 40, color: 0, zoom: 1 }));
    await waitForRevision(page, 3);
    await page.click('#ts04-toolbar');
    const editor = page.locator('#ts04-layer-dialog');
    await editor.locator('#ts-continue').waitFor({ timeout: 120000 });
    assert.equal(await editor.locator('#ts04-layer-dialog-title').textContent(), 'Add lettering to artwork');
    assert.equal(await page.evaluate(() => document.getElementById('ts04-dialog').open), false);
    assert.equal(await page.evaluate(() => QMSTextStudioEntry.projectLettering()), false);
  });
});

// A laid-out project takes no artwork: lettering handed to one (from the studio itself, as a page
// without the layer editor opens it, or after another window laid the project out) replaces the
// design with a new one made from the lettering once the user agrees, as New would, asking over
// unsaved changes too. Declining either question keeps the project, its stones and the lettering.
test('lettering handed to a laid-out project begins a new design from it once the user agrees', async () => {
  await withStudio(async ({ page, sent }) => {
    const { dialog } = await handOverGlow(page);
    const status = dialog.locator('#ts-status');
    await waitForRevision(page, 2);
    await page.evaluate(() => window.QMSProjectAuthorityG139.edit({ action: 'add', x: 40, y: 40, color: 0, zoom: 1 }));
    const laid = await waitForRevision(page, 3);
    await page.evaluate(() => { QMSTextStudioEntry.open(); });
    await typeWords(dialog, page, 'NEW');
    await declineReplacingArtwork(page, dialog, status);
    assert.deepEqual(await sessionMirror(page), laid);

    await typeWords(dialog, page, 'NEWER');
    await page.evaluate(() => { window.dirty = true; });
    await dialog.locator('#ts-continue').click();
    await page.locator('#kv-confirm-title').filter({ hasText: 'Replace current artwork?' }).waitFor();
    await page.click('#kv-confirm-ok');
    await page.locator('#kv-confirm-title').filter({ hasText: 'Start a new design?' }).waitFor();
    await page.click('#kv-confirm-cancel');
    await status.filter({ hasText: 'Existing artwork retained.' }).waitFor();
    assert.deepEqual(await sessionMirror(page), laid);
    assert.equal(await page.evaluate(() => document.getElementById('ts04-dialog').open), true);

    await page.evaluate(() => { window.dirty = false; });
    await dialog.locator('#ts-continue').click();
    await page.locator('#kv-confirm-title').filter({ hasText: 'Replace current artwork?' }).waitFor();
    await page.click('#kv-confirm-ok');
    await page.waitForFunction((old) => {
      const session = window.QMSProjectAuthorityG139;
      return session.busy === false && session.status !== null && session.status.session !== old &&
        session.project?.source?.textStudioTS07?.composition.words === 'NEWER';
    }, laid.status.session);
    const made = await sessionMirror(page);
    assert.equal(made.project.stones.length, 0);
    assert.equal(await page.evaluate(() => document.getElementById('ts04-dialog').open), false);
    assert.ok(sent.some((c) => c.name === 'native_project_close_g139' && c.args.session === laid.status.session));
  });
});

// The lettering's settings become the project's layout style and stone size, and its frame the
// project's design size (the lettering is laid at the physical size the studio showed), in a change
// of their own right after the import's: one Undo takes them back and leaves the lettering. Settings
// the project already has (a new project lays out in fill at SS10 on 254 × 254 mm) are not sent again.
test('lettering handed to a project sets its layout style, stone size and design size', async () => {
  // The frame in millimetres to the thousandth, as the studio's preview lays it.
  const mm = (inches) => Math.round(inches * 25.4 * 1000) / 1000;
  const cases = [
    { name: 'outline at SS10', mode: 'outline', size: 'SS10', frame: [10, 7], edits: 1 },
    { name: 'fill at SS6', mode: 'fill', size: 'SS6', frame: [10, 10], edits: 1 },
    { name: 'the project\'s own', mode: 'fill', size: 'SS10', frame: [10, 10], edits: 0 },
    { name: 'a frame of its own', mode: 'fill', size: 'SS10', frame: [5.5, 3.25], edits: 1 },
  ];
  await withStudio(async ({ page, sent }) => {
    const dialog = await openStudio(page);
    await typeWords(dialog, page, 'GLOW');
    await dialog.locator('#ts-frame-lock').uncheck();
    const studioStatus = () => page.evaluate(() => document.querySelector('#ts04-dialog .ts-host').shadowRoot
      .getElementById('ts-status').textContent);
    for (const c of cases) {
      await page.evaluate(() => {
        QMSTextStudioEntry.open();
        document.querySelector('#ts04-dialog .ts-host').shadowRoot.getElementById('ts-status').textContent = '';
      });
      await dialog.locator('#ts-mode').selectOption(c.mode);
      await dialog.locator('#ts-size').selectOption(c.size);
      // Height first: each step keeps the frame's proportions within the studio's limits.
      for (const [side, inches] of [['height', c.frame[1]], ['width', c.frame[0]]]) {
        await dialog.locator(`#ts-frame-${side}`).fill(String(inches));
        await dialog.locator(`#ts-frame-${side}`).press('Enter');
      }
      const draft = await draftOf(page);
      assert.deepEqual([draft.frameWidthIn, draft.frameHeightIn], c.frame, c.name);
      sent.length = 0;
      await dialog.locator('#ts-continue').click();
      await page.waitForFunction(() => document.querySelector('#ts04-dialog .ts-host').shadowRoot
        .getElementById('ts-status').textContent !== '');
      assert.equal(await studioStatus(), 'Lettering sent to the native preview.', c.name);
      const handed = await waitForRevision(page, 1 + c.edits);
      const options = (o) => page.evaluate((given) => window.KVSourceFrame.effectiveOptions(given), o);
      const { mode, size, width, height } = await options(handed.project.options);
      assert.deepEqual({ mode, size, width, height, sealed: handed.project.source.textStudioTS07.settings },
        { mode: c.mode, size: c.size, width: mm(c.frame[0]), height: mm(c.frame[1]),
          sealed: { mode: c.mode, size: c.size } }, c.name);
      assert.equal(sent.filter((call) => call.name === 'native_project_edit_g139').length, c.edits, c.name);
      if (c.edits === 1) {
        await page.evaluate(() => window.QMSProjectAuthorityG139.undo());
        const undone = await waitForRevision(page, 3);
        const kept = await options(undone.project.options);
        assert.deepEqual({ mode: kept.mode, size: kept.size, width: kept.width, height: kept.height },
          { mode: 'fill', size: 'SS10', width: 254, height: 254 }, c.name);
        assert.equal(undone.project.source.data, handed.project.source.data, c.name);
      }
      await page.evaluate(() => window.QMSProjectAuthorityG139.close());
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.active);
    }
  });
});

// The lettering's settings are one edit after the import's, which the host answers with the whole
// project: while it writes them, the page's line says so, and the import's report comes back with
// its answer; refused, the warning says what became of them.
test('the lettering\'s settings say they are under way, then the import\'s report stands again', async () => {
  const WORKING = 'Applying the lettering\'s layout style, stone size and design size…';
  const IMPORTED = 'Artwork imported: Text Studio lettering';
  const cases = [
    { name: 'taken', refusal: null, after: { text: IMPORTED, tone: 'success' } },
    { name: 'refused', refusal: 'Refused for the test.',
      after: { text: 'The lettering\'s layout style, stone size and design size could not be applied: Refused for the test.',
        tone: 'warning' } },
  ];
  await withStudio(async ({ page }) => {
    const dialog = await openStudio(page);
    await typeWords(dialog, page, 'GLOW');
    for (const example of cases) {
      let release;
      const gate = new Promise((resolve) => { release = resolve; });
      let arrived;
      const arrival = new Promise((resolve) => { arrived = resolve; });
      await page.route('**/ipc/native_project_edit_g139', async (route) => {
        const { edit } = JSON.parse(route.request().postData());
        if (edit.action !== 'artwork_settings') return route.continue();
        arrived();
        await gate;
        if (example.refusal === null) return route.continue();
        return route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify(example.refusal) });
      });
      await page.evaluate(() => QMSTextStudioEntry.open());
      await dialog.locator('#ts-mode').selectOption('outline');
      await dialog.locator('#ts-continue').click();
      // The line is said before the edit is sent. Read, the edit goes on, so that a failure here
      // does not hold the page's close behind it.
      await arrival;
      const during = (await statusLine(page)).text;
      release();
      assert.equal(during, WORKING, example.name);
      await page.waitForFunction((working) => document.getElementById('kv-status').textContent !== working &&
        !window.QMSProjectAuthorityG139.busy, WORKING);
      const { text, tone } = await statusLine(page);
      assert.deepEqual({ text, tone }, example.after, example.name);
      await page.unroute('**/ipc/native_project_edit_g139');
      await page.evaluate(() => window.QMSProjectAuthorityG139.close());
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.active);
    }
  });
});

// A layout previewed over the lettering but not applied is work the new lettering would land in the
// middle of: the hand-over is refused, and the preview and the artwork stay as they were.
test('lettering handed over while a previewed layout waits is refused as busy', async () => {
  await withStudio(async ({ page, sent }) => {
    const dialog = await openStudio(page);
    await typeWords(dialog, page, 'HI');
    await dialog.locator('#ts-continue').click();
    await page.locator('#kv-status').filter({ hasText: 'Artwork imported: Text Studio lettering' }).waitFor();
    const imported = await waitForRevision(page, 2);
    await page.click('#generationPreview');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null ||
      document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
    assert.notEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview), null,
      (await statusLine(page)).text);

    await page.evaluate(() => { QMSTextStudioEntry.open(); });
    await typeWords(dialog, page, 'NO');
    await dialog.locator('#ts-continue').click();
    await dialog.locator('#ts-status').filter({ hasText: 'Design setup is busy.' }).waitFor();
    assert.equal(await page.evaluate(() => document.getElementById('ts04-dialog').open), true);
    assert.equal(sent.filter((c) => c.name === 'native_project_import_image_g147').length, 1);
    assert.notEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview), null);
    const kept = await waitForRevision(page, 2);
    assert.equal(kept.project.source.data, imported.project.source.data);
    // The held preview would keep the project for the next page that starts.
    await page.evaluate(async () => {
      await window.QMSProjectAuthorityG139.cancelGeneration();
      await window.QMSProjectAuthorityG139.close();
    });
  });
});

// On the start screen the lettering's project is made for it: when the import then takes nothing,
// that project goes again, and the studio opens once more over the start screen.
test('a hand-over on the start screen that takes nothing leaves no project behind', async () => {
  const cases = [
    { name: 'refused by the host', failure: 'Native image import worker failed', shown: 'Native image import worker failed' },
    { name: 'cancelled', failure: 'Native artwork import cancelled',
      shown: 'No project was created; the lettering stays in Text Studio.' },
  ];
  await withStudio(async ({ page, sent }) => {
    const dialog = await openStudio(page);
    const status = dialog.locator('#ts-status');
    await typeWords(dialog, page, 'HI');
    for (const c of cases) {
      sent.length = 0;
      await answerCommand(page, 'native_project_import_image_g147', { failure: c.failure });
      await dialog.locator('#ts-continue').click();
      await status.filter({ hasText: c.shown }).waitFor();
      await page.unroute('**/ipc/native_project_import_image_g147');
      assert.equal(await page.evaluate(() => document.getElementById('ts04-dialog').open), true, c.name);
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.active);
      assert.equal(await page.evaluate(() => document.body.hasAttribute('data-kv-project')), false, c.name);
      assert.equal(await page.isVisible('#kv-start'), true, c.name);
      assert.deepEqual(sent.map((call) => call.name).filter((name) => name.startsWith('native_project_')),
        ['native_project_create_g142', 'native_project_import_image_g147', 'native_project_close_g139'], c.name);
    }
    assert.equal(await page.evaluate(() => window.dirty), false);
  });
});

// Bytes the page made are held by the host once granted, until the next pick replaces them: an
// image larger than the import takes is refused before it is handed over, one at the limit is not,
// whether the page holds them as a typed array or as the ArrayBuffer a host reply brings.
test('page-made artwork over the import\'s limit is refused before the host is given it', async () => {
  const limit = 11999900;
  const cases = [
    { name: 'one byte over the limit', size: limit + 1, granted: false,
      failure: 'This image is 11,999,901 bytes; artwork files can be at most 11,999,900 bytes' },
    { name: 'at the limit', size: limit, granted: true, failure: null },
    // A host reply of raw bytes (a library's stored artwork) comes as an ArrayBuffer.
    { name: 'raw bytes one byte over the limit', size: limit + 1, raw: true, granted: false,
      failure: 'This image is 11,999,901 bytes; artwork files can be at most 11,999,900 bytes' },
    { name: 'raw bytes at the limit', size: limit, raw: true, granted: true, failure: null },
  ];
  await withStudio(async ({ page }) => {
    await createProject(page);
    let grants = 0;
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/ipc/grant_page_file') grants += 1;
    });
    for (const c of cases) {
      grants = 0;
      const failure = await page.evaluate(({ size, raw }) => window.KVSourceFrame
        .importArtworkBytes(raw ? new ArrayBuffer(size) : new Uint8Array(size), 'large')
        .then(() => null, (error) => window.KVEditorShell.failureText(error)), c);
      assert.equal(grants > 0, c.granted, c.name);
      if (c.failure !== null) assert.equal(failure, c.failure, c.name);
      else assert.notEqual(failure, null, c.name);  // zeros are no image: the host refuses them itself
      await page.waitForFunction(() => !window.KVSourceFrame.importing);
    }
  });
});

// Lettering larger than the import takes is refused before the user is asked to replace artwork or
// a new project begins for it: agreeing could not help.
test('lettering over the import\'s limit is refused before anything is asked', async () => {
  const cases = [
    { name: 'from the start screen over unsaved work', artwork: false },
    { name: 'over a project with artwork', artwork: true },
  ];
  for (const example of cases) {
    await withStudio(async ({ page, sent }) => {
      if (example.artwork) {
        await createProject(page);
        await page.evaluate(async () => {
          const canvas = document.createElement('canvas');
          canvas.width = 4;
          canvas.height = 3;
          const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
          await window.KVSourceFrame.importArtworkBytes(new Uint8Array(await blob.arrayBuffer()), 'small.png');
        });
        await waitForRevision(page, 1);
      }
      let grants = 0;
      page.on('request', (request) => {
        if (new URL(request.url()).pathname === '/ipc/grant_page_file') grants += 1;
      });
      const before = sent.length;
      await page.evaluate(() => { window.dirty = true; });
      const failure = await page.evaluate(() => {
        const bytes = new Uint8Array(12000000);
        bytes.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
        let binary = '';
        for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        const received = window.QMSTextStudioReceive(`data:image/png;base64,${btoa(binary)}`, {}, null)
          .then(() => null, (error) => window.KVEditorShell.failureText(error));
        // A question would hold the hand-over: it is answered "Cancel" and told apart.
        const asked = new Promise((resolve) => {
          const look = () => {
            const dialog = document.getElementById('kv-confirm');
            if (dialog?.open) {
              document.getElementById('kv-confirm-cancel').click();
              resolve('asked');
            } else requestAnimationFrame(look);
          };
          look();
        });
        return Promise.race([received, asked]);
      });
      assert.deepEqual({ failure, grants, sent: sent.slice(before).map((call) => call.name).filter((name) => name !== 'native_project_read_g139') },
        { failure: 'This image is 12,000,000 bytes; artwork files can be at most 11,999,900 bytes', grants: 0, sent: [] },
        example.name);
    });
  }
});

test('the guided receiver with a design setup: replacing its artwork is asked first', async () => {
  await withStudio(async ({ page }) => {
    await page.evaluate(() => {
      window.__imports = [];
      window.__failImport = false;
      window.KVGuided102 = {
        state: { visible: true, hasArtworkPreview: true, importing: false },
        async importTextStudioArtwork(image, settings, draft) {
          if (window.__failImport) throw new Error('The design setup could not take the lettering.');
          window.__imports.push({ png: image.startsWith('data:image/png;base64,'), settings, words: draft.words });
        },
      };
    });
    const dialog = await openStudio(page);
    const status = dialog.locator('#ts-status');
    await declineReplacingArtwork(page, dialog, status);
    assert.deepEqual(await page.evaluate(() => window.__imports), []);

    // A failed hand-over reopens the Text Studio with the importer's sentence.
    await page.evaluate(() => { window.__failImport = true; });
    await dialog.locator('#ts-continue').click();
    await page.click('#kv-confirm-ok');
    await status.filter({ hasText: 'The design setup could not take the lettering.' }).waitFor();
    assert.equal(await page.evaluate(() => document.getElementById('ts04-dialog').open), true);

    await page.evaluate(() => { window.__failImport = false; });
    await dialog.locator('#ts-continue').click();
    await page.click('#kv-confirm-ok');
    await page.waitForFunction(() => window.__imports.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__imports),
      [{ png: true, settings: { mode: 'fill', size: 'SS6' }, words: 'LOVE' }]);
    assert.equal(await page.evaluate(() => document.getElementById('ts04-dialog').open), false);
    await page.waitForFunction(() => document.querySelector('#ts04-dialog .ts-host').shadowRoot
      .getElementById('ts-status').textContent === 'Lettering sent to the native preview.');
  });
});

test('a saved project with a sealed draft opens as an editable draft; a changed artwork is refused', async () => {
  await withStudio(async ({ page }) => {
    const dialog = await openStudio(page);
    await typeWords(dialog, page, 'STAR');
    const project = await page.evaluate(async () => {
      const draft = QMSTextStudioEntry.studio().getDraft();
      const data = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==';
      const sealed = await QMSTextDraft.seal({ data }, draft, { mode: 'outline', size: 'SS10' });
      return { version: 1, format: 'Corvenstead70Development', base: { stones: [], source: { data,
        textStudioTS07: sealed } } };
    });
    await typeWords(dialog, page, 'MOON');
    const file = (name, document) => ({ name, mimeType: 'application/octet-stream',
      buffer: Buffer.from(JSON.stringify(document)) });
    await dialog.locator('#ts-open-file').setInputFiles(file('design.qms70', project));
    await dialog.locator('#ts-status').filter({ hasText:
      'Saved lettering recovered as an editable draft. Original cutting project unchanged.' }).waitFor();
    assert.equal((await draftOf(page)).words, 'STAR');
    assert.deepEqual(await page.evaluate(() => QMSTextStudioEntry.studio().getSettings()), { mode: 'outline', size: 'SS10' });
    assert.equal(await dialog.locator('#ts-size').inputValue(), 'SS10');

    const changed = structuredClone(project);
    changed.base.source.data += 'AAAA';
    await dialog.locator('#ts-open-file').setInputFiles(file('changed.qms70', changed));
    await dialog.locator('#ts-status').filter({ hasText:
      'Lettering draft no longer matches the saved artwork. Cutting project unchanged.' }).waitFor();
    assert.equal((await draftOf(page)).words, 'STAR');
  });
});
