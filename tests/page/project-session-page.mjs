// What the project session's page tests share: the page's sentences, its mirror of the host's
// session with the controls it drives, the status line waited for, the editor with every project
// command recorded, and a new project.
import { statusLine, withProjectPage as withSharedProjectPage } from './page-harness.mjs';

export const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  createdState: 'New native project · save to keep it',
  opened: 'Native-owned project opened. Private supported actions only.',
  recovered: 'The open project was recovered after the page restarted. Save it to keep your changes.',
  invalid: 'Invalid native project response.',
  unsupported: 'Unsupported native document view.',
  savedPrefix: 'Native project saved: ',
  saveCancelled: 'Save cancelled. Native project retained.',
};

export const authority = (page) => page.evaluate(() => {
  const session = window.QMSProjectAuthorityG139;
  return {
    active: session.active,
    busy: session.busy,
    status: session.status,
    document: session.document,
    documentText: session.documentText,
    dirty: window.dirty,
    state: document.getElementById('projectState').textContent,
    name: document.getElementById('projectName').value,
    undoEnabled: !document.getElementById('undo').disabled,
    redoEnabled: !document.getElementById('redo').disabled,
    saveEnabled: !document.getElementById('save').disabled,
  };
});

export async function waitForStatus(page, text) {
  await page.locator('#kv-status').filter({ hasText: text }).waitFor();
  return statusLine(page);
}

// Every session a test opens is closed again: the host keeps at most four.
// The project commands the page sends, in order.
export const withProjectPage = (body) => withSharedProjectPage(body, 'native_project_');

export async function createProject(page) {
  await page.click('#new');
  await waitForStatus(page, TEXT.created);
  return authority(page);
}
