// Benchmark of a small edit on a large design, from the user's key or click to the redrawn stone
// view: a project of 50,000 SS5 stones in eight colours, fitted in a 1440 × 960 window, the last
// three stones of the design selected. The edits: Delete (the key) and its Undo (Ctrl+Z); a
// recolour of the three to another colour of the design (the stage's Recolor button) and its Undo;
// a nudge (a drag of the last stone by one pitch along the short last row, into the room there)
// and its Undo. Each is timed from the event's own time stamp to the end of the animation frame
// that drew the new mirror, with a one-pixel read-back so the canvas has really drawn it. The
// host's share is the round trip of the commands sent after the event, as the page's resource
// timing saw them; the page's share is the rest: reading the reply, rebuilding the stage's drawing
// model, the panels, painting, and the wait for the frame. The anchor, in the same page: reading
// the open project's document text (JSON.parse), which the page must do for every reply. Goal: the
// page's share of each edit within 6 × the anchor (testing every stone's protection flags through
// a closure per stone and repainting every stone after each edit took about 8 ×). The first round
// warms the engine and is not counted. Needs the built test host.
// Run: node stage-edit.bench.mjs [rounds]
import os from 'node:os';
import { STONES, withLargeSelection } from './large-selection.mjs';
import { median } from './bench-harness.mjs';

const rounds = Number(process.argv[2] ?? 7);
const READS = 5;
const GOAL = 6;

await withLargeSelection('corv-stage-edit-', async (page) => {
  const CHOSEN = [STONES - 3, STONES - 2, STONES - 1];
  const PITCH = 2.35;  // mm between the stones of a row

  // The time stamp of the last key, click or release, and the end of the frame drawn after each
  // new mirror; the command round trips are read from the page's resource timing.
  await page.evaluate(() => {
    const stage = window.KVEditorStage;
    const context = stage.canvas.getContext('2d');
    const marks = { started: 0, drawn: 0 };
    window.benchEdit = marks;
    for (const type of ['keydown', 'click', 'pointerup']) {
      document.addEventListener(type, (event) => { marks.started = event.timeStamp; }, true);
    }
    // Added after the stage's own listener, so this frame callback runs after the stage's redraw.
    document.addEventListener('kv:project-mirror', () => {
      requestAnimationFrame(() => {
        context.getImageData(0, 0, 1, 1);
        marks.drawn = performance.now();
      });
    });
    performance.setResourceTimingBufferSize(100000);
  });

  // The anchor: reading the document text of the open project, as the page must for every reply.
  const reads = (count) => page.evaluate((count) => {
    const text = JSON.stringify(window.QMSProjectAuthorityG139.project);
    const started = performance.now();
    for (let i = 0; i < count; i += 1) JSON.parse(text);
    return (performance.now() - started) / count;
  }, count);

  const choose = (chosen = CHOSEN) => page.evaluate((chosen) => {
    const stage = window.KVEditorStage;
    stage.fit();
    stage.select(chosen);
    stage.drawNow();
    // The keys go to the stage, not to a control clicked before.
    stage.canvas.focus();
  }, chosen);

  // Runs `act` (a user's key or click) and waits for its edit to be drawn.
  async function timed(name, act) {
    const before = await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision);
    await page.evaluate(() => {
      performance.clearResourceTimings();
      window.benchEdit.drawn = 0;
    });
    await act();
    await page.waitForFunction((before) => window.QMSProjectAuthorityG139.busy === false &&
      window.QMSProjectAuthorityG139.status.revision !== before && window.benchEdit.drawn > 0, before).catch(async (failure) => {
      throw new Error(`${name}: no edit drawn (${await page.locator('#kv-status').textContent()}): ${failure.message}`);
    });
    return page.evaluate(() => {
      const { started, drawn } = window.benchEdit;
      const calls = performance.getEntriesByType('resource')
        .filter((entry) => entry.name.includes('/ipc/native_project_') && entry.startTime >= started);
      const host = calls.reduce((sum, entry) => sum + (entry.responseEnd - entry.startTime), 0);
      return { total: drawn - started, host };
    });
  }

  const canvas = await page.locator('#kv-stage canvas').first().boundingBox();
  // Where the last stone is on the screen, and the zoom.
  const middle = async () => {
    const point = await page.evaluate((index) => {
      const stone = window.QMSProjectAuthorityG139.project.stones[index];
      return { ...window.KVEditorStage.toScreen(stone.x, stone.y), zoom: window.KVEditorStage.zoom };
    }, STONES - 1);
    return { x: canvas.x + point.x, y: canvas.y + point.y, zoom: point.zoom };
  };
  await page.locator('#kv-stage-recolor-color').fill('#d62828');

  const EDITS = [
    { name: 'Delete', act: () => page.keyboard.press('Delete') },
    { name: 'Undo of the delete', act: () => page.keyboard.press('Control+z') },
    { name: 'recolour', act: () => page.click('#kv-stage-recolor') },
    { name: 'Undo of the recolour', act: () => page.keyboard.press('Control+z') },
    { name: 'nudge (drag)', chosen: [STONES - 1], act: async () => {
      const { x, y, zoom } = await middle();
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + PITCH * zoom, y, { steps: 4 });
      await page.mouse.up();
    } },
    { name: 'Undo of the nudge', act: () => page.keyboard.press('Control+z') },
  ];

  const load = os.loadavg()[0];
  const results = EDITS.map(() => []);
  const anchors = [];
  for (let round = 0; round <= rounds; round += 1) {
    await choose();
    const anchor = await reads(READS);
    const measured = [];
    for (const edit of EDITS) {
      // Each edit acts on the same three stones, chosen again after an Undo cleared them.
      if (!edit.name.startsWith('Undo')) await choose(edit.chosen);
      measured.push(await timed(edit.name, edit.act));
    }
    if (round > 0) {
      anchors.push(anchor);
      measured.forEach((m, i) => results[i].push({ ...m, ratio: (m.total - m.host) / anchor }));
    }
  }
  const back = await page.evaluate(() => window.QMSProjectAuthorityG139.project.stones.length);
  if (back !== STONES) throw new Error(`the undos left ${back} stones`);
  console.log(`stage-edit: ${STONES} stones, 3 selected, ${rounds} rounds, load ${load.toFixed(2)} → ${os.loadavg()[0].toFixed(2)}`);
  console.log(`  reading the document   ${median(anchors).toFixed(2)} ms (median, anchor)`);
  EDITS.forEach((edit, i) => {
    const rows = results[i];
    const total = median(rows.map((r) => r.total));
    const hostShare = median(rows.map((r) => r.host));
    const ratios = rows.map((r) => r.ratio);
    console.log(`  ${edit.name}`);
    console.log(`    key to screen        ${total.toFixed(1)} ms (median); host's round trip ${hostShare.toFixed(1)} ms`);
    console.log(`    page's share         ${median(rows.map((r) => r.total - r.host)).toFixed(1)} ms; ratio ${median(ratios).toFixed(2)} (median of rounds: ${ratios.map((r) => r.toFixed(1)).join(', ')}); goal ≤ ${GOAL}`);
  });
});
