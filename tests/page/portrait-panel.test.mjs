// The "Divererara Portrait" dialog on START.html over the browser test host, whose package root is
// an empty folder under the scratch $XDG_DATA_HOME and whose pins are the program's placeholders:
// the resources read "missing", no download is offered (the placeholder package has no length),
// and the workspace asks for the resources instead of generating.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { createProject, files, importImage, recordCommands, usePageHost, withProjectPage } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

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
