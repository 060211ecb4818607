// What the cutting-machine dialog's page tests share: the dialog's sentences, the fixture projects
// written to the scratch folder and opened through the host's file dialog, the editor over one with
// every host command recorded, a machine adopted, the Export dialog's buttons and the package read
// back.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, openEditor, queueDialogs, recordCommands } from './page-harness.mjs';

export const TEXT = {
  opened: 'Native-owned project opened. Private supported actions only.',
  noMachine: 'No machine configured. Set one up, or explicitly export without machine verification.',
  exceeds: 'Design Exceeds Cutting Area. Fit, split, change machine or return to editing.',
  sections: ' sections. Hole sizes, colors and global positions are preserved. Review overlapping sheet origins before export.',
  packagingChanged: 'Design changed while packaging; export cancelled.',
  packing: 'Checking the sheets again and packing them into the ZIP…',
  wait: 'Wait for the current preview.',
  fitRefused: 'Safe Fit currently supports unprotected uniform-size image/sample designs. Split to preserve mixed-size, text-owned or protected edits.',
  stale: 'Template preview is stale; check again.',
  link: 'Manufacturer specification (specific model; verify material/tool limits)',
};

const OPTIONS = {
  bagPrice: 8, bagQty: 1440, bold: true, brightness: 0, colors: 1, contrast: 0, cropB: 0, cropL: 0, cropR: 0,
  cropT: 0, density: 100, detail: 65, diameter: 2.8, edge: 35, font: 'Arial', fontSize: 150, gap: 0.6,
  height: 254, holeExtra: 0.2, ignoreWhite: true, invert: false, letterSpacing: 3, minFeature: 1, mode: 'fill',
  offsetX: 0, offsetY: 0, rotation: 0, scale: 100, size: 'SS10', spaceX: 0, spaceY: 0, text: 'SHINE',
  threshold: 220, white: 245, width: 254,
};
const LAYERS = [{ color: '#ff0000', hidden: false }, { color: '#0000ff', hidden: false }, { color: '#00ff00', hidden: true }];
export const SMALL = {
  options: { width: 100, height: 80 },
  stones: [{ x: 20, y: 20, color: 0 }, { x: 40, y: 20, color: 1 }, { x: 60, y: 40, color: 0 }, { x: 70, y: 60, color: 2 }],
};

export const MACHINE = {
  version: 1,
  profile: {
    name: 'Cricut Maker — 12 × 12 mat', manufacturer: 'Cricut', model: 'Maker (original)',
    materialWidth: 304.8, materialHeight: 304.8, usableWidth: 292.1, usableHeight: 292.1, margin: 2, operation: 'mat',
  },
  units: 'mm', format: 'svg', smart: true, seamsX: null, seamsY: null,
};

let fileCounter = 0;
// A number no other scratch file of the test file has taken.
export const nextFileNumber = () => {
  fileCounter += 1;
  return fileCounter;
};
export const scratch = (name) => path.join(files, `${nextFileNumber()}-${name}`);

export async function openProject(page, fixture, extra = {}, fileName = undefined) {
  const file = fileName === undefined ? scratch('design.qmsproject') : path.join(files, fileName);
  writeFileSync(file, JSON.stringify({
    appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', layers: LAYERS, name: 'Cutter fixture',
    options: { ...OPTIONS, ...fixture.options }, palette: [], source: null, stones: fixture.stones, version: 1, ...extra,
  }));
  await openFile(page, file);
}

export async function openFile(page, file) {
  const before = await page.evaluate(() => window.QMSProjectAuthorityG139.status?.session ?? null);
  await queueDialogs({ path: file });
  await page.click('#open');
  // Every opened file gets the same status words, so the line alone can still show an earlier
  // open's: wait for the new session.
  await page.waitForFunction((previous) => {
    const status = window.QMSProjectAuthorityG139.status;
    return status !== null && status.session !== previous;
  }, before, { timeout: 180000 });
  await page.locator('#kv-status').filter({ hasText: TEXT.opened }).waitFor();
}

export async function withCutter(fixture, body, { extra, fileName } = {}) {
  const editor = await openEditor();
  const { page } = editor;
  const sent = recordCommands(page, 'native_');
  try {
    await openProject(page, fixture, extra, fileName);
    await body({ ...editor, sent });
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

export const cutterStatus = (page, text) => page.locator('#cutterStatus').filter({ hasText: text }).waitFor();
export const useMachine = (page, config = MACHINE) => page.evaluate((c) => window.QMSCutterCT01.adopt(c), config);

// Each member of a stored ZIP as its central record names it: its name and its bytes.
export function zipMembers(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const end = bytes.length - 22;
  assert.equal(view.getUint32(end, true), 0x06054b50);
  const count = view.getUint16(end + 10, true);
  let at = view.getUint32(end + 16, true);
  const members = [];
  for (let i = 0; i < count; i += 1) {
    assert.equal(view.getUint32(at, true), 0x02014b50);
    const length = view.getUint16(at + 28, true);
    const size = view.getUint32(at + 24, true);
    const local = view.getUint32(at + 42, true);
    const start = local + 30 + view.getUint16(local + 26, true) + view.getUint16(local + 28, true);
    members.push({ name: new TextDecoder().decode(bytes.subarray(at + 46, at + 46 + length)), bytes: bytes.subarray(start, start + size) });
    at += 46 + length;
  }
  return members;
}

export const zipNames = (bytes) => zipMembers(bytes).map((member) => member.name);
// The members of a stored ZIP, by name.
export const storedMembers = (bytes) => new Map(zipMembers(bytes).map((member) => [member.name, member.bytes]));
