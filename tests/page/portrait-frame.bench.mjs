// Benchmark of the portrait job's frame step in the page: between the host's begin reply and the
// generate request, QMSProjectAuthorityG139.previewPortrait frames the project's photo with the
// begin reply's options into the design raster (the source-frame renderer), draws that onto a white
// 640 × 640 canvas, reads its pixels back, keeps red, green and blue (1,228,800 bytes) and sends
// them as the base64 of 19 chunks of 65,536 bytes. The page runs START.html on a stand-in bridge
// that answers in the page itself (no channel, no host), so the span from the begin reply to the
// generate request is the frame step and nothing else. The photo is a 1600 × 1200 JPEG, decoded
// once (the session keeps the decoded photo between previews). Each round frames the photo under
// a framing not seen before (the horizontal offset moves by 0.01 %), which is the whole step, and
// then previews again under the same framing, which sends the frame the session kept. The anchor,
// in the same page: one btoa of the same 1,228,800 bytes as one binary string. Goal: the whole step
// within 3 × the anchor. The first round warms the engine and is not counted. Needs the built test
// host (it serves the page).
// Run: node portrait-frame.bench.mjs [rounds]
import os from 'node:os';
import { launchBrowser, startTestHost } from './page-harness.mjs';
import { median } from './bench-harness.mjs';

const rounds = Number(process.argv[2] ?? 9);
// The stand-in bridge: a project with a photo, and a portrait job that records when its begin was
// answered and when generate was asked for, then stops the run.
const bridge = `
(() => {
  const bench = { begun: 0, generated: 0, chunks: [], photo: null, offsetX: 0 };
  window.__portraitBench = bench;
  const body = () => ({ format: 'CorvensteadDivurarozoRurade', version: 1, name: 'Bench', layers: [],
    options: { width: 254, height: 254, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, size: 'SS10' },
    source: { type: 'image', data: bench.photo, name: 'photo.jpg' }, stones: [] });
  const options = { width: 254, height: 254, size: 'SS10', diameter: 2.8, holeExtra: 0.2, cropL: 0, cropR: 0, cropT: 0,
    cropB: 0, scale: 100, rotation: 0, offsetX: 0, offsetY: 0 };
  let job = 0;
  function invoke(name, args) {
    if (name === 'native_project_create_g142') {
      return Promise.resolve({ schema: 1, algorithm: 'project-authority-g138-v1', session: 5, revision: 1, projectionRevision: 1,
        documentText: JSON.stringify(body()), undoDepth: 0, redoDepth: 0 });
    }
    if (name === 'native_project_portrait_g258') {
      const request = args.request;
      if (request.operation === 'begin') {
        job += 1;
        bench.chunks = [];
        bench.begun = performance.now();
        return Promise.resolve({ schema: 1, algorithm: 'owned-portrait-g258-v1', job, session: request.session,
          revision: request.revision, options: { ...options, offsetX: bench.offsetX }, bytes: 1228800, width: 640, height: 640 });
      }
      if (request.operation === 'chunk') {
        bench.chunks.push(request.chunk);
        return Promise.resolve(true);
      }
      if (request.operation === 'generate') {
        bench.generated = performance.now();
        return Promise.reject('bench stop');
      }
      return Promise.resolve(true);
    }
    return Promise.reject('Command ' + name + ' not found');
  }
  const listen = () => Promise.resolve(() => undefined);
  Object.defineProperty(window, 'CorvensteadHost', { value: Object.freeze({ invoke, listen, unlisten() {} }) });
})();
`;

const host = await startTestHost();
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1440, height: 960 } });
  await context.addInitScript({ content: bridge });
  const page = await context.newPage();
  await page.goto(host.base + 'START.html');
  await page.waitForFunction(() => typeof window.QMSProjectAuthorityG139 === 'object' && typeof window.KVSourceFrame === 'object');
  const load = os.loadavg()[0];
  const measuredRuns = await page.evaluate(async ({ rounds }) => {
    const bench = window.__portraitBench;
    // A photo-like 1600 × 1200 image: gradients under seeded noise, as a JPEG.
    const source = document.createElement('canvas');
    source.width = 1600;
    source.height = 1200;
    const context = source.getContext('2d');
    const gradient = context.createLinearGradient(0, 0, 1600, 1200);
    gradient.addColorStop(0, '#2b1d14');
    gradient.addColorStop(0.5, '#d9a47c');
    gradient.addColorStop(1, '#f4efe9');
    context.fillStyle = gradient;
    context.fillRect(0, 0, 1600, 1200);
    const noise = context.getImageData(0, 0, 1600, 1200);
    let seed = 17;
    for (let i = 0; i < noise.data.length; i += 4) {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      const n = (seed >> 16) % 41 - 20;
      noise.data[i] += n;
      noise.data[i + 1] += n;
      noise.data[i + 2] += n;
    }
    context.putImageData(noise, 0, 0);
    bench.photo = source.toDataURL('image/jpeg', 0.9);
    const session = window.QMSProjectAuthorityG139;
    await session.newProject();
    const frameStep = async (lift) => {
      const failure = await session.previewPortrait('SS10', 'people', lift).then(() => null, (error) => error);
      if (failure !== 'bench stop') throw new Error(`unexpected end: ${String(failure && failure.message || failure)}`);
      if (bench.chunks.length !== 19) throw new Error(`${bench.chunks.length} chunks`);
      return bench.generated - bench.begun;
    };
    const out = [];
    for (let round = 0; round <= rounds; round += 1) {
      bench.offsetX = round * 0.01;
      const measured = await frameStep(round % 100);
      const sent = bench.chunks.join('');
      const kept = await frameStep((round + 1) % 100);
      if (bench.chunks.join('') !== sent) throw new Error('the kept frame differs');
      // The same bytes as one binary string, made outside the timing.
      const binary = bench.chunks.map((chunk) => atob(chunk)).join('');
      if (binary.length !== 1228800) throw new Error(`${binary.length} bytes`);
      const started = performance.now();
      const text = btoa(binary);
      const anchor = performance.now() - started;
      if (text.length !== 1638400) throw new Error('anchor length');
      if (round > 0) out.push({ measured, kept, anchor });
    }
    // Where the whole step's time goes, each part alone on the same photo and framing, on two
    // canvases made once as the session keeps them: the renderer's framing of the photo into the
    // 1000-pixel design raster, the scaled drawing onto the white 640 × 640 canvas, reading its
    // pixels back, and the base64 of the 19 chunks.
    const image = new Image();
    image.src = bench.photo;
    await image.decode();
    const options = { width: 254, height: 254, cropL: 0, cropR: 0, cropT: 0, cropB: 0, scale: 100, rotation: 0,
      offsetX: 0, offsetY: 0 };
    const parts = { render: [], draw: [], readBack: [], base64: [] };
    const rgb = new Uint8Array(1228800);
    const designCanvas = document.createElement('canvas');
    const frame = document.createElement('canvas');
    frame.width = 640;
    frame.height = 640;
    const frameContext = frame.getContext('2d', { willReadFrequently: true });
    for (let round = 0; round <= rounds; round += 1) {
      let started = performance.now();
      const design = window.KVSourceFrame.render(image, { ...options, offsetX: round * 0.01 }, designCanvas);
      design.getContext('2d').getImageData(0, 0, 1, 1);
      const render = performance.now() - started;
      started = performance.now();
      frameContext.fillStyle = '#ffffff';
      frameContext.fillRect(0, 0, 640, 640);
      frameContext.imageSmoothingQuality = 'low';
      frameContext.drawImage(design, 0, 0, 640, 640);
      frameContext.getImageData(0, 0, 1, 1);
      const draw = performance.now() - started;
      started = performance.now();
      frameContext.getImageData(0, 0, 640, 640);
      const readBack = performance.now() - started;
      started = performance.now();
      for (let offset = 0; offset < rgb.length; offset += 65536) {
        const piece = rgb.subarray(offset, offset + 65536);
        if (typeof piece.toBase64 === 'function') piece.toBase64();
      }
      const base64 = performance.now() - started;
      if (round > 0) {
        parts.render.push(render);
        parts.draw.push(draw);
        parts.readBack.push(readBack);
        parts.base64.push(base64);
      }
    }
    return { out, parts };
  }, { rounds });
  const { out: results, parts } = measuredRuns;
  const measured = median(results.map((r) => r.measured));
  const anchor = median(results.map((r) => r.anchor));
  const ratios = results.map((r) => r.measured / r.anchor);
  console.log(`portrait-frame: 1600 × 1200 photo, 19 chunks, ${rounds} rounds, load ${load.toFixed(2)} → ${os.loadavg()[0].toFixed(2)}`);
  console.log(`  frame step     ${measured.toFixed(2)} ms (median, a framing not seen before)`);
  console.log(`  kept frame     ${median(results.map((r) => r.kept)).toFixed(2)} ms (median, the same framing again)`);
  console.log(`  one btoa       ${anchor.toFixed(2)} ms (median, anchor)`);
  console.log(`  ratio          ${median(ratios).toFixed(3)} (median of rounds: ${ratios.map((r) => r.toFixed(2)).join(', ')}); goal ≤ 3`);
  const shares = Object.entries(parts).map(([name, values]) => `${name} ${median(values).toFixed(2)} ms (${(median(values) / anchor).toFixed(2)}×)`);
  console.log(`  parts alone    ${shares.join(', ')}`);
  await context.close();
} finally {
  await browser.close();
  await host.stop();
}
