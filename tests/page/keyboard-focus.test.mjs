// A control pressed with the keyboard that turns itself off (or hides) while its work runs: the
// focus stays beside it, on a control the person can use (its Cancel most often), never on the page
// body, and comes back to it once it is on again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { choose, createProject, files, holdCommand, importImage, openThreeStoneProject, queueDialogs, usePageHost, waitForStatus,
  withProjectPage } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

usePageHost({ scratch: 'keyboard-focus' });

// 200 × 150: a red disc on white paper.
const artwork = () => writeImage(files, 'disc.png', png(200, 150, (x, y) =>
  ((x - 100) ** 2 + (y - 75) ** 2 < 50 ** 2 ? [200, 30, 40, 255] : [255, 255, 255, 255])));

const focused = (page) => page.evaluate(async () => {
  // Chromium moves a focus off a disabled or hidden control only when it next draws.
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  const element = document.activeElement;
  return element === null || element === document.body ? 'the page body' : `#${element.id}`;
});

const idle = (page) => page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false &&
  !document.body.hasAttribute('data-kv-busy'));

// Each case presses its control with Enter while the host holds the command the control starts.
const RUNNING = [
  {
    name: 'Import artwork…',
    control: '#artworkImport',
    command: 'native_project_import_image_g147',
    async prepare(page) {
      await createProject(page);
      await queueDialogs({ path: artwork() });
    },
    running: '#artworkImportCancel',
    done: 'Artwork imported: disc.png',
  },
  {
    name: 'Generate layout preview',
    control: '#generationPreview',
    command: 'native_project_generation_g143',
    async prepare(page) {
      await createProject(page);
      await importImage(page, artwork(), 1);
    },
    running: '#generationCancel',
    done: 'Native generation preview: apply it, or cancel to keep the project unchanged.',
  },
  {
    name: 'PNG in the export panel',
    control: '#exportPNG',
    command: 'native_project_export_g150',
    async prepare(page) {
      await openThreeStoneProject(page);
      await page.click('#export');
      await page.locator('#kv-export[open]').waitFor();
      await queueDialogs({ path: path.join(files, 'three-stones.png') });
    },
    running: '#exportCancel',
    done: 'Native PNG exported: ',
  },
];

test('a control that turns off while its work runs hands the focus to the control beside it and takes it back after', async () => {
  for (const { name, control, command, prepare, running, done } of RUNNING) {
    await withProjectPage(async ({ page }) => {
      await prepare(page);
      const hold = await holdCommand(page, command);
      await page.focus(control);
      await page.keyboard.press('Enter');
      await hold.arrived;
      assert.equal(await focused(page), running, `${name}: while it runs`);
      hold.release();
      await waitForStatus(page, done);
      await idle(page);
      assert.equal(await focused(page), control, `${name}: once it has run`);
    });
  }
});

// The second Enter of a double press, or a held Enter's repeats, reach the Cancel that took the
// focus: they are part of the first press, which they must not undo.
test('a double Enter or Space, or a held Enter, on a control that turns off leaves its work running', async () => {
  for (const { name, control, command, prepare, running, done } of RUNNING) {
    for (const press of ['double', 'double Space', 'held']) {
      await withProjectPage(async ({ page, sent }) => {
        await prepare(page);
        const hold = await holdCommand(page, command);
        await page.focus(control);
        if (press !== 'held') {
          const key = press === 'double' ? 'Enter' : ' ';
          await page.keyboard.press(key);
          await page.keyboard.press(key);
        } else {
          await page.keyboard.down('Enter');
          for (let repeat = 0; repeat < 3; repeat += 1) await page.keyboard.down('Enter');
          await page.keyboard.up('Enter');
        }
        // Work that a second press cancelled before its command went out never reaches the host.
        await Promise.race([hold.arrived, page.waitForTimeout(20000)]);
        await page.waitForTimeout(200);
        assert.equal(await focused(page), running, `${name}, ${press}: while it runs`);
        hold.release();
        await waitForStatus(page, done);
        await idle(page);
        const cancels = sent.filter((call) => call.name === 'native_filled_cancel' ||
          (call.name === command && call.args.request && call.args.request.operation === 'cancel'));
        assert.deepEqual(cancels, [], `${name}, ${press}: nothing cancelled`);
        assert.equal(await focused(page), control, `${name}, ${press}: once it has run`);
      });
    }
  }
});

test('the last Undo leaves the focus on Redo, and a key pressed there keeps it there', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    await importImage(page, artwork(), 1);
    await choose(page, '#artwork-mode', 'outline');
    await page.focus('#undo');
    for (const step of ['change', 'import artwork']) {
      await page.keyboard.press('Enter');
      await waitForStatus(page, `Undid: ${step}`);
      await idle(page);
    }
    assert.equal(await page.isDisabled('#undo'), true);
    assert.equal(await focused(page), '#redo');
    // Redo turns Undo on again: the person is on Redo by then, with one more step to redo, and stays.
    // Their press comes after a double press's second one would have (those are part of the Undo).
    await page.waitForTimeout(600);
    await page.keyboard.press('Enter');
    await waitForStatus(page, 'Redid: import artwork');
    await idle(page);
    assert.equal(await focused(page), '#redo');
  });
});

// A focused control can lose its box without a change of its own: its row or panel hidden, or no
// longer shown by the style sheets. The page notices when it next turns a control off or
// on anywhere (an edit turns dozens), and the focus goes on beside it, as it would for a control
// turned off itself. Each case hides Import artwork's box its own way, after the page has already
// seen the control shown once.
const HIDDEN_BOX = [
  { name: 'the hidden attribute on its row', hide: (control) => { control.parentElement.hidden = true; } },
  { name: 'an inline display on its row', hide: (control) => { control.parentElement.style.display = 'none'; } },
  { name: 'a data attribute the style sheets hide the artwork panel by',
    hide: () => { document.body.removeAttribute('data-kv-project'); } },
];

test('a focused control whose box goes away without a change of its own hands the focus on', async () => {
  for (const { name, hide } of HIDDEN_BOX) {
    await withProjectPage(async ({ page }) => {
      await createProject(page);
      await page.focus('#artworkImport');
      // A control of the test's own, turned off and on again where no box holds the focused one.
      const flip = () => page.evaluate(() => {
        let probe = document.getElementById('focus-probe');
        if (probe === null) {
          probe = Object.assign(document.createElement('button'), { id: 'focus-probe', type: 'button', textContent: 'Probe' });
          document.getElementById('kv-status').after(probe);
        }
        probe.disabled = !probe.disabled;
      });
      await flip();
      await flip();
      assert.equal(await focused(page), '#artworkImport', `${name}: before`);
      await page.evaluate(`(${hide})(document.getElementById('artworkImport'))`);
      await flip();
      const now = await focused(page);
      assert.ok(now !== '#artworkImport' && now !== 'the page body', `${name}: the focus is on ${now}`);
    });
  }
});

// The question's three buttons all wait while the save runs: nothing beside Save project can hold
// the focus, which comes back to it once the save has ended without saving.
test('Save project in the close question keeps the focus in the question while the save runs', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    await queueDialogs({ cancel: true });
    await page.evaluate(() => { window.KVUnsavedWork.requestClose(); });
    await page.locator('#kv-unsaved-work[open]').waitFor();
    await page.focus('#kv-unsaved-save');
    await page.keyboard.press('Enter');
    await page.locator('#kv-unsaved-error').filter({ hasText: 'Save was cancelled. Your project is still open.' }).waitFor();
    assert.equal(await focused(page), '#kv-unsaved-save');
    await page.keyboard.press('Escape');
    await page.locator('#kv-unsaved-work').waitFor({ state: 'hidden' });
  });
});

// The lettering studio's controls live in a shadow tree, whose host is no control of its own: the
// page's changes meanwhile (a panel redrawn, a control turned off elsewhere) leave the studio's
// focus where Tab put it.
test('Tab walks the lettering studio control by control while the page changes around it', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    await importImage(page, artwork(), 1);
    await page.focus('#kv-ui01-text');
    await page.keyboard.press('Enter');
    await page.locator('#ts04-layer-dialog[open] #ts-words').waitFor();
    await page.focus('#ts-words');
    const walked = [];
    for (let step = 0; step < 4; step += 1) {
      await page.keyboard.press('Tab');
      // Something else on the page turns off and on again, as the panels do while work runs.
      await page.evaluate(() => {
        const button = document.getElementById('artworkFit');
        button.disabled = !button.disabled;
        button.disabled = !button.disabled;
      });
      await page.waitForTimeout(100);
      walked.push(await page.evaluate(() => {
        let element = document.activeElement;
        while (element && element.shadowRoot && element.shadowRoot.activeElement) element = element.shadowRoot.activeElement;
        return element ? element.id : null;
      }));
    }
    assert.deepEqual(walked, ['ts-font', 'ts-layout', 'ts-mode', 'ts-size']);
  });
});
