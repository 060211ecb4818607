// What the Text Studio page tests share: the editor with every host command it sends recorded, the
// guided studio opened, and words typed into it and read back from its draft.
import assert from 'node:assert/strict';
import { openEditor } from './page-harness.mjs';

// The host commands the page sends, with their JSON arguments; the pixels' raw bodies are not JSON.
function recordCommands(page) {
  const sent = [];
  page.on('request', (request) => {
    const { pathname } = new URL(request.url());
    if (!pathname.startsWith('/ipc/native_') || pathname === '/ipc/native_source_upload_binary') return;
    sent.push({ name: pathname.slice('/ipc/'.length), args: JSON.parse(request.postData() || 'null') });
  });
  return sent;
}

export async function withStudio(body, { beforeLoad } = {}) {
  const editor = await openEditor({ beforeLoad });
  const sent = recordCommands(editor.page);
  try {
    await body({ ...editor, sent });
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    // The host holds a few project sessions at a time: one the test began goes with its page.
    await editor.page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

// Opens the guided Text Studio with its button; the locator of the dialog.
export async function openStudio(page) {
  await page.click('#ts04-start');
  const dialog = page.locator('#ts04-dialog');
  await dialog.locator('#ts-words').waitFor();
  return dialog;
}

export const draftOf = (page) => page.evaluate(() => QMSTextStudioEntry.studio().getDraft());

export async function typeWords(dialog, page, words) {
  await dialog.locator('#ts-words').fill(words);
  await page.waitForFunction((w) => QMSTextStudioEntry.studio().getDraft().words === w, words);
}
