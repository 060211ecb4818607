// The "Divererara Portrait" dialog on START.html over the browser test host, whose package root is
// an empty folder under the scratch $XDG_DATA_HOME and whose pins are the program's placeholders:
// the resources read "missing", no download is offered (the placeholder package has no length),
// and the workspace asks for the resources instead of generating. The photo beside the settings is
// shown as the portrait is made from it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createProject, files, holdCommand, importImage, queueDialogs, recordCommands, usePageHost, withProjectPage } from './page-harness.mjs';
import { png, withOrientation, writeImage } from './test-images.mjs';

usePageHost({ scratch: 'portrait-panel' });

const INSTALL = 'Install the matching optional resource package. Existing projects remain unchanged.';
const WORKSPACE_MISSING = 'Install the verified optional resources before generating.';

// What the dialog shows: its resource note and buttons, the consent prompt and the workspace line.
const shown = (page) => page.evaluate(() => {
  const dialog = document.getElementById('customerPortraitDialogG250');
  const pick = (selector) => dialog.querySelector(selector);
  return {
    open: dialog.open,
    title: document.getElementById('customerPortraitTitleG250').textContent,
    note: pick('.kv-portrait-resources [role="status"]').textContent,
    download: !pick('.kv-portrait-download').disabled,
    import: !pick('.kv-portrait-import').disabled,
    retry: !pick('.kv-portrait-retry').hidden,
    prompt: document.getElementById('rr30-portrait-resource-prompt').open,
    message: pick('.kv-portrait-message').textContent,
    apply: !pick('.kv-portrait-apply').disabled,
  };
});

test('without a package the dialog reads missing, offers no download and the workspace waits for the resources', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const photo = writeImage(files, 'face.png', png(320, 240, (x, y) => [(x * 3) & 255, (y * 5) & 255, 120, 255]));
    await importImage(page, photo, 1);
    const sent = recordCommands(page, 'portrait_');
    const portraitJobs = recordCommands(page, 'native_project_portrait_g258');
    await page.click('#customerPortraitG250');
    await page.locator('.kv-portrait-message').filter({ hasText: WORKSPACE_MISSING }).waitFor();
    assert.deepEqual(await shown(page), {
      open: true, title: 'Divererara Portrait', note: INSTALL, download: false, import: true, retry: true, prompt: false,
      message: WORKSPACE_MISSING, apply: false,
    });
    assert.deepEqual(sent.map((call) => call.name), ['portrait_package_status']);
    // The photo of the project is shown beside the settings.
    assert.match(await page.getAttribute('.kv-portrait-photo', 'src'), /^data:image\/png;base64,/);
    const artifacts = process.env.CORV_PAGE_ARTIFACTS;
    if (artifacts) {
      mkdirSync(artifacts, { recursive: true });
      await page.locator('#customerPortraitDialogG250').screenshot({ path: path.join(artifacts, 'portrait-panel-missing.png') });
    }
    await page.click('.kv-portrait-close');
    assert.equal((await shown(page)).open, false);
    assert.deepEqual(portraitJobs, [], 'no portrait job was begun');
  });
});

// The portrait is laid out on the photo's pixels as they are stored (the host never turns a photo by
// its orientation tag), so the original shown for comparison must not be turned either.
test('a photo whose orientation tag asks to be turned is shown beside the settings as stored', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    // Off centre, so a turned photo shows differently.
    const pixels = png(400, 300, (x, y) => (x >= 40 && x < 200 && y >= 20 && y < 200 ? [230, 200, 170, 255] : [20, 30, 40, 255]));
    const shownPhoto = async () => {
      await page.click('#customerPortraitG250');
      await page.locator('.kv-portrait-message').filter({ hasText: WORKSPACE_MISSING }).waitFor();
      await page.waitForFunction(() => document.querySelector('.kv-portrait-photo').complete);
      const picture = await page.locator('.kv-portrait-photo').screenshot();
      await page.click('.kv-portrait-close');
      return picture;
    };
    await importImage(page, writeImage(files, 'upright.png', pixels), 1);
    const upright = await shownPhoto();
    await page.click('#undo');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 2 &&
      window.QMSProjectAuthorityG139.busy === false);
    await importImage(page, writeImage(files, 'turned.png', withOrientation(pixels, 6)), 3);
    assert.ok((await shownPhoto()).equals(upright), 'the turned photo is shown as stored');
  });
});

// A project file whose stored photo is damaged (no base64 payload, or one that does not decode): the
// dialog shows the placeholder, not a broken picture, and the browser is never asked to load it.
test('a stored photo that is no readable base64 data address is not handed to the picture beside the settings', async () => {
  for (const data of ['data:image/png;base64,@@@@', 'data:image/jpeg,not-base64', 'data:image/webp;base64']) {
    const file = path.join(files, 'damaged-photo.qmsproject');
    writeFileSync(file, JSON.stringify({ format: 'CorvensteadDivurarozoRurade', version: 1, name: 'Damaged photo',
      layers: [{ color: '#aa3300', hidden: false }], stones: [], source: { type: 'image', name: 'face.png', data },
      options: { width: 100, height: 100, size: 'SS10', gap: 0.6, mode: 'fill', density: 100, diameter: 2.8, holeExtra: 0.2,
        spaceX: 0, spaceY: 0 } }));
    await withProjectPage(async ({ page }) => {
      await queueDialogs({ path: file });
      await page.click('#open');
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 0 &&
        window.QMSProjectAuthorityG139.busy === false);
      await page.click('#customerPortraitG250');
      await page.locator('.kv-portrait-message').filter({ hasText: WORKSPACE_MISSING }).waitFor();
      const picture = await page.evaluate(() => {
        const photo = document.querySelector('.kv-portrait-photo');
        return { src: photo.getAttribute('src'), hidden: photo.hidden,
          placeholder: !document.querySelector('.kv-portrait-placeholder').hidden };
      });
      assert.deepEqual(picture, { src: null, hidden: true, placeholder: true }, data);
    });
  }
});

// The host reads and checks a chosen photo for a while before it answers: the workspace says the
// import runs meanwhile, and its line then goes back to what the workspace waits for, or says why
// the photo was refused.
test('Choose photograph: the workspace says the import runs until the host answers', async () => {
  const REFUSED = 'JPEG end marker missing; incomplete original refused';
  const cases = [
    { name: 'imported', refusal: null, after: WORKSPACE_MISSING, photo: true },
    { name: 'refused', refusal: REFUSED, after: REFUSED, photo: false },
  ];
  for (const { name, refusal, after, photo } of cases) {
    await withProjectPage(async ({ page }) => {
      await createProject(page);
      await page.click('#customerPortraitG250');
      const message = page.locator('.kv-portrait-message');
      await message.filter({ hasText: WORKSPACE_MISSING }).waitFor();
      const held = await holdCommand(page, 'native_project_import_image_g147', { refusal });
      await queueDialogs({ path: writeImage(files, `chosen-${name}.png`, png(64, 48, () => [90, 120, 150, 255])) });
      await page.click('.kv-portrait-choose');
      await held.arrived;
      await message.filter({ hasText: 'Importing artwork…' }).waitFor({ timeout: 5000 });
      held.release();
      await message.filter({ hasText: after }).waitFor({ timeout: 5000 });
      assert.equal(await page.locator('.kv-portrait-photo').isVisible(), photo, name);
    });
  }
});
