// What the refresh page tests share: the page's sentences, what the page shows of the session, the
// editor with every project command recorded, presses waited for until the page is idle, edits
// made on the page or straight at the host, and a plain project file opened through the host's
// file dialog.
import path from 'node:path';
import { writeFileSync } from 'node:fs';
import { files, queueDialogs, statusLine, withProjectPage as withSharedProjectPage } from './page-harness.mjs';

export const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  opened: 'Native-owned project opened. Private supported actions only.',
  refreshed: 'Native project refreshed from the host.',
  mismatch: 'Native project owner/session mismatch',
};

export const shown = (page) => page.evaluate(() => {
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
export const withProjectPage = (body) => withSharedProjectPage(body, 'native_project_');

export const press = async (page, button) => {
  await page.evaluate(() => window.status('', 'info'));
  await page.click(button);
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
  return (await statusLine(page)).text;
};
export const pageEdit = (page, edit) => page.evaluate((e) => window.QMSProjectAuthorityG139.edit(e), edit);
export const refreshed = async (page) => {
  await page.evaluate(() => window.status('', 'info'));
  await page.click('#refreshProject');
  await page.locator('#kv-status').filter({ hasText: TEXT.refreshed }).waitFor();
};

// A plain project file holding `stones`, made from the empty project the host creates, opened
// through the host's file dialog.
export async function openFixture(page, name, stones, adjust = () => undefined) {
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
export const hostEdit = (page, session, expectedRevision, edit) => page.evaluate((args) => window.CorvensteadHost
  .invoke('native_project_edit_g139', args), { session, expectedRevision, jobId: 1, edit });
