// What the stone view's benchmarks share: a project of 50,000 SS5 stones in eight colours, opened
// through the start screen's Open with every stone selected.
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { withBenchPage } from './bench-harness.mjs';

export const STONES = 50000;
const PITCH = 2.35;  // mm between centres: SS5 holes of 2 mm and a gap of 0.3 mm

// A square block of stones on a grid, each colour in a diagonal stripe.
function writeProject(folder) {
  const colors = ['#e5e7eb', '#111111', '#d62828', '#ff69b4', '#7655c5', '#287b91', '#2563eb', '#d4af37'];
  const columns = Math.ceil(Math.sqrt(STONES));
  const rows = Math.ceil(STONES / columns);
  const stones = Array.from({ length: STONES }, (_, i) => {
    const column = i % columns;
    const row = Math.floor(i / columns);
    return { x: 2 + (column + 0.5) * PITCH, y: 2 + (row + 0.5) * PITCH, color: (column * 7 + row * 3) % colors.length };
  });
  const file = path.join(folder, 'large.qmsproject');
  writeFileSync(file, JSON.stringify({ appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', name: 'Large',
    layers: colors.map((color) => ({ color, hidden: false })), palette: [], source: null, version: 1,
    options: { width: Math.ceil(columns * PITCH + 4), height: Math.ceil(rows * PITCH + 4), size: 'SS5', gap: 0.3,
      mode: 'fill', density: 100, diameter: 1.8, holeExtra: 0.2, spaceX: 0, spaceY: 0 },
    stones }));
  return file;
}

// Runs `body(page)` with the project open in a 1440 × 960 window and all of it selected, on a test
// host and a browser of its own; the project's folder is removed afterwards.
export async function withLargeSelection(prefix, body) {
  const folder = mkdtempSync(path.join(os.tmpdir(), prefix));
  try {
    await withBenchPage({}, async (page, host) => {
      const file = writeProject(folder);
      await page.waitForFunction(() => typeof window.KVEditorShell === 'object' && window.KVGuided102 !== undefined &&
        window.QMSProfessionalHost41 && !window.QMSProfessionalHost41.startupPending);
      await fetch(host.base + '__host/dialogs', { method: 'POST', body: JSON.stringify({ answers: [{ path: file }] }) });
      await page.click('#kv-start-open');
      await page.locator('#kv-status').filter({ hasText: 'Native-owned project opened.' }).waitFor({ timeout: 60000 });
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      await page.locator('#kv-stage canvas').first().focus();
      await page.keyboard.press('Control+a');
      await page.waitForFunction((count) => window.QMSProjectAuthorityG139.selection.length === count, STONES);
      await body(page);
    });
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}
