// The Text Studio's pure logic in node: the draft's normal form, sealing and recovery, layouts and
// editing with a stand-in text measurer, the effects panel, the preview scheduler under a hand-moved
// clock, and the layer context checks. The scripts run as the page runs them, in one context whose
// window holds a small font list and node's webcrypto (Debian 12's node has no global crypto).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { webcrypto, createHash } from 'node:crypto';

const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');
const SCRIPTS = ['text-draft.js', 'preview-scheduler.js', 'text-studio-live.js', 'text-studio-mount.js'];

const ascii = [];
for (let c = 32; c < 127; c += 1) ascii.push(c);
ascii.push(0xe9);
// Hebrew letters and Arabic letters and digits, which are written right to left.
for (let c = 0x5d0; c <= 0x5ea; c += 1) ascii.push(c);
for (let c = 0x621; c <= 0x64a; c += 1) ascii.push(c);
for (let c = 0x660; c <= 0x669; c += 1) ascii.push(c);
const FONTS = [
  { id: 'sansbold', family: 'Lettering sansbold', label: 'Sans Bold', weight: 700, codePoints: ascii },
  { id: 'sans', family: 'Lettering sans', label: 'Sans', codePoints: ascii },
  // A face without "Q" and "Z".
  { id: 'script', family: 'Lettering script', label: 'Script', codePoints: ascii.filter((c) => c !== 81 && c !== 90) },
];

// A fake clock: timers run only when the test moves time on.
function clock() {
  let now = 0;
  let next = 1;
  const timers = new Map();
  return {
    setTimeout(fn, delay) { const id = next++; timers.set(id, { fn, at: now + delay }); return id; },
    clearTimeout(id) { timers.delete(id); },
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
        await new Promise((r) => setImmediate(r));
      }
      now = end;
      await new Promise((r) => setImmediate(r));
    },
    pending: () => timers.size,
  };
}

function load(timers = clock()) {
  const window = { QMS65Fonts: FONTS, crypto: webcrypto };
  const context = vm.createContext({ window, TextEncoder, Date, Promise, JSON, Math, Object, Array, Set, Map, Error,
    Number, String, setTimeout: timers.setTimeout, clearTimeout: timers.clearTimeout });
  for (const file of SCRIPTS) vm.runInContext(readFileSync(path.join(assets, file), 'utf8'), context, { filename: file });
  return { window, timers };
}

const { window } = load();
const drafts = window.QMSTextDraft;
const Mount = window.QMSTextStudioMount;
const INVALID = 'Invalid or unsupported editable lettering draft.';
// Letters are 0.6 of their size wide and their size high; the ink box is centred on the origin.
const measure = (char, font, size) => ({ width: 0.6 * size, height: size, cx: 0, cy: 0 });
const plain = (value) => JSON.parse(JSON.stringify(value));
// Values made inside the scripts' context have that context's prototypes: compared as plain data.
const same = (actual, expected, message) => assert.deepEqual(plain(actual), plain(expected), message);

const letter = (id, extra = {}) => ({ id, char: 'A', font: 'sansbold', x: 500, y: 350, size: 140, rotation: 0,
  stretch: 100, color: '#7652bd', ...extra });
const effect = (n, extra = {}) => ({ id: `effect-${n}`, seed: 13 + n, color: '#7655c5', secondary: '#a65a80',
  density: 0.65, band: 65, direction: 0, bias: 0, mixed: false, visible: true, ...extra });
const draft = (extra = {}) => ({ schema: 1, words: 'AA', font: 'sansbold', layout: 'Horizontal', spacing: 20,
  curve: 50, tangent: true, letters: [letter('a'), letter('b')], shadow: false, offset: 14, shadowColor: '#334155',
  ...extra });

test('normalize fills the defaults and writes the members in order', () => {
  const normal = plain(drafts.normalize({ extra: 1, ...draft() }));
  same(Object.keys(normal), ['schema', 'words', 'font', 'layout', 'frameWidthIn', 'frameHeightIn',
    'frameLocked', 'effects', 'spacing', 'lineSpacing', 'curve', 'tangent', 'letters', 'shadow', 'offset',
    'shadowColor']);
  assert.equal(normal.frameWidthIn, 10);
  assert.equal(normal.frameHeightIn, 7);
  assert.equal(normal.frameLocked, true);
  same(normal.effects, []);
  assert.equal(normal.lineSpacing, 30);
  same(Object.keys(normal.letters[0]), ['id', 'char', 'font', 'x', 'y', 'size', 'rotation', 'stretch', 'color']);
  assert.equal(drafts.normalize(draft({ frameWidthIn: 12 })).frameHeightIn, 12 * 0.7);
  // 23.622 inches with its rounding slack is the largest height.
  assert.equal(drafts.normalize(draft({ frameWidthIn: 20, frameHeightIn: 23.622000001 })).frameHeightIn, 23.622000001);
  assert.equal(drafts.normalize(draft({ effects: [effect(1), effect(12)] })).effects.length, 2);
  assert.equal(drafts.normalize(draft({ letters: [letter('a', { char: '😀', font: 'none' })].slice(0, 0) })).letters.length, 0);
});

test('normalize refuses a draft as a whole', () => {
  const cases = [
    ['a fifth effect', { effects: [1, 2, 3, 4, 5].map((n) => effect(n)) }],
    ['two effects with one id', { effects: [effect(1), effect(1)] }],
    ['an effect id with a leading zero', { effects: [effect(1, { id: 'effect-01' })] }],
    ['an effect id of 19 characters', { effects: [effect(1, { id: 'effect-123456789012' })] }],
    ['an effect with an eleventh member', { effects: [{ ...effect(1), tint: 1 }] }],
    ['an effect without a member', { effects: [(({ bias, ...rest }) => rest)(effect(1))] }],
    ['a seed that is no integer', { effects: [effect(1, { seed: 1.5 })] }],
    ['an effect density below 0.05', { effects: [effect(1, { density: 0.04 })] }],
    ['a letter id "@all"', { letters: [letter('@all')] }],
    ['two letters with one id', { letters: [letter('a'), letter('a')] }],
    ['a letter id of 97 characters', { letters: [letter('x'.repeat(97))] }],
    ['a frame ratio of 1.7', { frameWidthIn: 10, frameHeightIn: 17 }],
    ['a frame height of 23.622000002', { frameWidthIn: 20, frameHeightIn: 23.622000002 }],
    ['a frame width below 0.563', { frameWidthIn: 0.56, frameHeightIn: 0.4 }],
    ['a letter size of 361', { letters: [letter('a', { size: 361 })] }],
    ['a stretch of 39.9', { letters: [letter('a', { stretch: 39.9 })] }],
    ['a shadow colour of five digits', { shadowColor: '#33415' }],
    ['a character the letter font lacks', { letters: [letter('a', { char: 'Q', font: 'script' })] }],
    ['two characters in one letter', { letters: [letter('a', { char: 'AB' })] }],
    ['a font the page does not have', { font: 'lorabold' }],
    ['an unknown layout', { layout: 'Spiral' }],
    ['words of 65 code units', { words: 'A'.repeat(65) }],
    ['schema 2', { schema: 2 }],
    ['65 letters', { letters: Array.from({ length: 65 }, (_, i) => letter(`l${i}`)) }],
    ['an offset of 4', { offset: 4 }],
  ];
  for (const [name, change] of cases) {
    assert.throws(() => drafts.normalize(draft(change)), { message: INVALID }, name);
  }
});

const image = 'data:image/png;base64,iVBORw0KGgo=';
const digest = (text) => createHash('sha256').update(text).digest('hex');

test('seal writes the digest of the image text; fromProject finds and checks it', async () => {
  const sealed = plain(await drafts.seal({ data: image }, draft(), { mode: 'outline', size: 'SS10' }));
  same(Object.keys(sealed), ['schema', 'kind', 'artworkSha256', 'composition', 'settings']);
  assert.equal(sealed.schema, 1);
  assert.equal(sealed.kind, 'CorvensteadTextStudio');
  assert.equal(sealed.artworkSha256, digest(image));
  assert.match(sealed.artworkSha256, /^[0-9a-f]{64}$/);
  same(sealed.settings, { mode: 'outline', size: 'SS10' });
  same(sealed.composition, plain(drafts.normalize(draft())));
  await assert.rejects(drafts.seal({ data: image }, draft({ letters: [] }), {}), { message: INVALID });
  await assert.rejects(drafts.seal({ data: 'data:image/gif;base64,R0lG' }, draft(), {}), { message: INVALID });
  await assert.rejects(drafts.seal({ data: image }, draft(), { mode: 'outline', size: 'SS8' }),
    { message: 'Unsupported lettering settings.' });

  const design = { stones: [], source: { data: image, textStudioTS07: sealed } };
  const formats = ['CorvensteadDivurarozoRurade', 'Corvenstead65Research', 'Corvenstead70Development',
    'Corvenstead70ADevelopment', 'Corvenstead70PTypography', 'Corvenstead70SRepair', 'CorvensteadDivereraraMI02'];
  for (const format of formats) {
    const recovered = plain(await drafts.fromProject({ version: 1, format, base: design }));
    same(recovered, { draft: sealed.composition, settings: sealed.settings }, format);
  }
  // Nine levels of base or project are gone down; a tenth is not.
  let nested = design;
  for (let i = 0; i < 9; i += 1) nested = i % 2 ? { base: nested } : { project: nested };
  assert.ok(await drafts.fromProject({ version: 1, format: formats[0], ...nested }));
  await assert.rejects(drafts.fromProject({ version: 1, format: formats[0], base: nested }), { message: INVALID });
  const refusals = [
    { version: 2, format: formats[0], base: design },
    { version: 1, format: 'Corvenstead71', base: design },
    { version: 1, format: formats[0], base: design, project: design },
    { version: 1, format: formats[0], base: { ...design, source: { ...design.source, textStudioTS07: { ...sealed,
      artworkSha256: sealed.artworkSha256.toUpperCase() } } } },
    { version: 1, format: formats[0], base: { ...design, source: { ...design.source, textStudioTS07: { ...sealed,
      composition: { ...sealed.composition, letters: [] } } } } },
  ];
  for (const document of refusals) await assert.rejects(drafts.fromProject(document), { message: INVALID });
  const changed = { version: 1, format: formats[2], base: { ...design, source: { ...design.source, data: image + 'AA' } } };
  await assert.rejects(drafts.fromProject(changed),
    { message: 'Lettering draft no longer matches the saved artwork. Cutting project unchanged.' });
  same(plain(await drafts.recover(design.source)).settings, { mode: 'outline', size: 'SS10' });
});

function model(words) {
  const m = Mount.createModel({ measure, now: () => 1000 });
  if (words !== undefined) assert.equal(m.setWords(words).ok, true);
  return m;
}
const close = (a, b, eps = 1e-6) => Math.abs(a - b) <= eps;

test('a new studio: LOVE in sans bold, laid out horizontally in a locked 10 × 7 inch frame', () => {
  const m = model();
  const d = m.draft;
  assert.equal(d.words, 'LOVE');
  same(d.letters.map((l) => l.char), ['L', 'O', 'V', 'E']);
  same([d.font, d.layout, d.frameWidthIn, d.frameHeightIn, d.frameLocked, d.spacing, d.lineSpacing,
    d.curve, d.tangent, d.shadow, d.offset, d.shadowColor], ['sansbold', 'Horizontal', 10, 7, true, 20, 30, 50, true,
    false, 14, '#334155']);
  assert.match(d.letters[0].id, /^glyph-[0-9a-z]+-\d+$/);
  same(m.selection, [d.letters[0].id]);
  assert.ok(d.letters.every((l) => l.color === '#7652bd' && l.stretch === 100));
});

test('layouts: fresh sizes, the layout rules, and the fit that follows every layout', () => {
  const m = model('ABCDEFGHIJ');
  const H = m.canvasHeight();
  for (const layout of drafts.LAYOUTS) {
    assert.equal(m.setLayout(layout).ok, true, layout);
    const b = m.bounds(false);
    assert.ok(b.width <= 900 + 1e-6 && b.height <= 0.86 * H + 1e-6, layout);
    assert.ok(close(b.cx, 500) && close(b.cy, H / 2), `${layout} is centred`);
    assert.ok(m.draft.letters.every((l) => l.size >= 20 && l.size <= 360), layout);
  }
  // Ten letters: 800 / 10 = 80 units each, left as they are when the row fits.
  m.setLayout('Horizontal');
  assert.ok(m.draft.letters.every((l) => close(l.size, 80)));
  assert.ok(m.draft.letters.every((l, i, all) => i === 0 || l.x > all[i - 1].x), 'a row runs left to right');
  // Three letters: min(170, 800 / 3).
  const few = model('ABC');
  assert.ok(few.draft.letters.every((l) => close(l.size, 170)));
});

// Each row and line runs in reading order: a Hebrew word from right to left, as the host letters it.
test('layouts: letters of a right-to-left word run leftwards, within a row and along a line', () => {
  const leftToRight = (m) => m.draft.letters.slice().sort((a, b) => a.x - b.x).map((l) => l.char).join('');
  const cases = [
    ['Horizontal', '\u05e9\u05dc\u05d5\u05dd', '\u05dd\u05d5\u05dc\u05e9'],
    ['Horizontal', 'AB \u05d0\u05d1 CD', 'AB\u05d1\u05d0CD'],
    ['Horizontal', '\u05d0\u05d1 AB \u05d2', '\u05d2AB\u05d1\u05d0'],
    ['Horizontal', 'LOVE', 'LOVE'],
    // Numbers run rightwards in right-to-left text, and after a right-to-left word in a
    // left-to-right row they stay with it; a row's direction comes from its first letter, not from
    // digits or signs before it; signs inside a number stay in it, others go with the row unless
    // both neighbours run the other way; brackets go with what they enclose and what comes before.
    ['Horizontal', 'AB \u05d0\u05d1 12', 'AB12\u05d1\u05d0'],
    ['Horizontal', '12 \u05d0\u05d1', '\u05d1\u05d012'],
    ['Horizontal', '1 \u05d0\u05d1 2', '2\u05d1\u05d01'],
    ['Horizontal', '\u05d0\u05d1 1.5', '1.5\u05d1\u05d0'],
    ['Horizontal', '\u05e9\u05dc\u05d5\u05dd 2027!', '!2027\u05dd\u05d5\u05dc\u05e9'],
    ['Horizontal', '\u05d0\u05d1 10% \u05d2\u05d3', '\u05d3\u05d210%\u05d1\u05d0'],
    ['Horizontal', '\u05d0\u05d1, AB.', '.AB,\u05d1\u05d0'],
    ['Horizontal', '\u05d0\u05d1(AB)CD', 'CD)AB(\u05d1\u05d0'],
    ['Horizontal', 'AB \u0645\u0631\u062d\u0628\u0627 12', 'AB12\u0627\u0628\u062d\u0631\u0645'],
    ['Horizontal', '\u0645\u0631\u062d\u0628\u0627 \u0661\u0662\u0663', '\u0661\u0662\u0663\u0627\u0628\u062d\u0631\u0645'],
    ['Upper arc', '\u05e9\u05dc\u05d5\u05dd', '\u05dd\u05d5\u05dc\u05e9'],
    ['Wave', 'AB \u05d0\u05d1', 'AB\u05d1\u05d0'],
  ];
  for (const [layout, words, drawn] of cases) {
    const m = model(words);
    assert.equal(m.setLayout(layout).ok, true);
    assert.equal(leftToRight(m), drawn, `${layout} ${words}`);
  }
  // Drawn, a bracket in right-to-left text faces the other way, so that it opens towards what it
  // encloses; in left-to-right text it is drawn as typed.
  const drawnText = (m) => {
    const drawn = [];
    let x = 0;
    const context = { save() {}, restore() {}, rotate() {}, scale() {}, translate(dx) { x = dx; },
      fillText(char) { drawn.push([x, char]); } };
    window.QMSTextStudioLive.drawLetters(context, m.draft, 1, measure);
    return drawn.sort((a, b) => a[0] - b[0]).map(([, char]) => char).join('');
  };
  const brackets = [
    ['(\u05d0\u05d1)', '(\u05d1\u05d0)'],
    ['\u05d0\u05d1(AB)CD', 'CD(AB)\u05d1\u05d0'],
    ['AB (\u05d0\u05d1) CD', 'AB(\u05d1\u05d0)CD'],
    ['\u05d0\u05d1 [1]', '[1]\u05d1\u05d0'],
    ['A(B)', 'A(B)'],
  ];
  for (const [words, drawn] of brackets) {
    const m = model(words);
    assert.equal(m.setLayout('Horizontal').ok, true);
    assert.equal(drawnText(m), drawn, words);
  }
  // Two lines: each its own row, each in its own order.
  const rows = model('\u05d0\u05d1\nAB');
  const [first, second] = [rows.draft.letters.slice(0, 2), rows.draft.letters.slice(2)];
  assert.ok(first[0].x > first[1].x && second[0].x < second[1].x);
  assert.ok(first.every((l) => l.y < second[0].y));
});

test('layouts: circular, perspective and alternating sizes before the fit', () => {
  const d = drafts.normalize(draft({ words: 'ABCD', letters: ['a', 'b', 'c', 'd'].map((id) => letter(id)),
    layout: 'Circular', curve: 50 }));
  const circular = plain(d);
  Mount.applyLayout(circular, (c, f, size) => ({ width: 0, height: 0, cx: 0, cy: 0 }));
  // With no extent the fit only centres: letter 0 stays at the top of the circle.
  assert.ok(close(circular.letters[0].x, 500) && close(circular.letters[0].y, 350 - (100 + 1.5 * 50)));
  const perspective = { ...plain(d), layout: 'Perspective' };
  Mount.applyLayout(perspective, (c, f, size) => ({ width: 0, height: 0, cx: 0, cy: 0 }));
  same(perspective.letters.map((l) => Math.round(l.size * 1000) / 1000), [160, 126.667, 93.333, 60]);
  const alternating = { ...plain(d), layout: 'Alternating size' };
  Mount.applyLayout(alternating, (c, f, size) => ({ width: 0, height: 0, cx: 0, cy: 0 }));
  same(alternating.letters.map((l) => l.size), [145, 75, 145, 75]);
});

test('typing: limits, missing characters, kept letters and the font change', () => {
  const m = model('HELLO');
  const before = m.draft;
  same(plain(m.setWords('A'.repeat(65))), { ok: false, message: 'Choose a supported font and up to 64 characters.' });
  same(m.draft, before, 'the previous design is kept');
  assert.equal(m.setWords('A'.repeat(64)).ok, true);
  assert.equal(m.draft.letters.length, 64);
  m.setWords('HELLO');
  assert.equal(m.setFont('script').ok, true);
  same(plain(m.setWords('QUIZ Q')),
    { ok: false, message: 'Font does not contain: Q Z — previous design retained.' });
  // Letters at the same place with the same character are kept.
  m.setFont('sansbold');
  const ids = m.draft.letters.map((l) => l.id);
  m.setWords('HELP');
  same(m.draft.letters.slice(0, 3).map((l) => l.id), ids.slice(0, 3));
  assert.notEqual(m.draft.letters[3].id, ids[3]);
  // Two rows at a line break: the second row lies below the first.
  m.setWords('AB\nCD');
  const [a, b, c] = m.draft.letters;
  assert.ok(close(a.y, b.y) && c.y > a.y);
  // NFC: a decomposed é is one letter.
  m.setWords('e\u0301');
  same(m.draft.letters.map((l) => l.char), ['\u00e9']);
  // The letter font changes only to a font holding its character.
  m.setWords('Q');
  same(plain(m.setLetter('font', 'script')), { ok: false, message: 'That font does not contain this letter.' });
});

test('frame: the lock keeps the ratio, a ratio outside 0.25..1.6 is ignored', () => {
  const m = model();
  assert.equal(m.setFrame('width', 20).ok, true);
  assert.ok(close(m.draft.frameHeightIn, 14));
  m.setMember('frameLocked', false);
  assert.equal(m.setFrame('height', 33).ok, false);  // above 23.622
  assert.equal(m.setFrame('height', 4).ok, false);   // ratio 0.2
  assert.equal(m.setFrame('width', 10).ok, true);     // unlocked: ratio 1.4
  assert.ok(close(m.draft.frameHeightIn, 14));
  assert.equal(m.setFrame('width', 8).ok, false);     // ratio 1.75
  assert.ok(close(m.draft.frameWidthIn, 10));
});

// A refused frame size names the limit it broke, in the unit shown, and with the proportions locked
// what the lock made of the other side; millimetre limits are rounded inwards, so a size the
// sentence allows is one the frame takes.
test('frame: a refused size tells the allowed range of the side that broke it', () => {
  const kept = ' The frame is unchanged.';
  const lockedTo = ' With the proportions locked, this';
  const cases = [
    // locked, side, inches, unit, sentence (from a 10 × 7 inch frame)
    [true, 'width', 30, 'in', 'Frame width must be between 0.563 and 23.622 in.' + kept],
    [true, 'width', 30, 'mm', 'Frame width must be between 14.31 and 599.99 mm.' + kept],
    [false, 'height', 24, 'in', 'Frame height must be between 0.394 and 23.622 in.' + kept],
    [false, 'height', 0.3, 'mm', 'Frame height must be between 10.01 and 599.99 mm.' + kept],
    [true, 'height', 0.3, 'in', `Frame width must be between 0.563 and 23.622 in.${lockedTo} height would make it 0.429 in.${kept}`],
    [true, 'width', 0.55, 'mm', `Frame width must be between 14.31 and 599.99 mm.${kept}`],
    [true, 'height', 18, 'mm', `Frame width must be between 14.31 and 599.99 mm.${lockedTo} height would make it 653.14 mm.${kept}`],
    [false, 'height', 2, 'in', 'The frame height must be 0.25 to 1.6 times its width.' + kept],
    [false, 'width', 4, 'in', 'The frame height must be 0.25 to 1.6 times its width.' + kept],
  ];
  for (const [locked, side, inches, unit, sentence] of cases) {
    const m = model();
    m.setMember('frameLocked', locked);
    const answer = m.setFrame(side, inches);
    const name = `${locked ? 'locked' : 'free'} ${side} ${inches} ${unit}`;
    assert.equal(answer.ok, false, name);
    assert.equal(Mount.frameRangeText(answer, unit), sentence, name);
    assert.deepEqual([m.draft.frameWidthIn, m.draft.frameHeightIn], [10, 7], name);
  }
  // A locked side in range whose other side would not be.
  const tall = model();
  tall.setMember('frameLocked', false);
  tall.setFrame('height', 15);  // 10 × 15
  tall.setMember('frameLocked', true);
  const tooTall = tall.setFrame('width', 16);  // the height would be 24
  assert.equal(Mount.frameRangeText(tooTall, 'in'), `Frame height must be between 0.394 and 23.622 in.${lockedTo} width would make it 24 in.${kept}`);
  assert.equal(Mount.frameRangeText(tooTall, 'mm'), `Frame height must be between 10.01 and 599.99 mm.${lockedTo} width would make it 609.60 mm.${kept}`);
  // Sizes at the rounded millimetre limits are taken.
  const edge = model();
  assert.equal(edge.setFrame('width', 14.31 / 25.4).ok, true);  // locked: 14.31 × 10.017 mm
  edge.setMember('frameLocked', false);
  assert.equal(edge.setFrame('height', 10.01 / 25.4).ok, true);
  const large = model();
  assert.equal(large.setFrame('width', 599.99 / 25.4).ok, true);
  large.setMember('frameLocked', false);
  assert.equal(large.setFrame('height', 599.99 / 25.4).ok, true);
});

test('editing: duplicate stops at 64 letters, undo keeps 100 steps, selection tools', () => {
  const m = model('A'.repeat(63));
  m.select(m.draft.letters[0].id);
  assert.equal(m.duplicate().ok, true);
  assert.equal(m.draft.letters.length, 64);
  const dup = m.draft.letters[63];
  assert.ok(close(dup.x, m.draft.letters[0].x + 35) && close(dup.y, m.draft.letters[0].y + 35));
  m.duplicate();
  assert.equal(m.draft.letters.length, 64, 'no 65th letter');
  m.select('@all');
  assert.equal(m.selection.length, 64);
  m.remove();
  assert.equal(m.draft.letters.length, 0);
  assert.equal(m.undo(), true);
  assert.equal(m.draft.letters.length, 64);

  const u = model('AB');
  for (let i = 0; i < 130; i += 1) u.setMember('offset', 5 + (i % 40));
  assert.equal(u.historyDepth, 100);
  let undone = 0;
  while (u.undo()) undone += 1;
  assert.equal(undone, 100);
  assert.equal(u.redo(), true);
  // A continuous edit is one step.
  const c = model('AB');
  const depth = c.historyDepth;
  for (const value of [10, 11, 12, 13]) c.setShape('spacing', value, 'spacing');
  assert.equal(c.historyDepth, depth + 1);
  c.alternateColors();
  same(c.draft.letters.map((l) => l.color), ['#7652bd', '#d34f91']);
  // A letter field is clamped to the letter limits.
  c.select(c.draft.letters[0].id);
  c.setLetter('size', 400);
  assert.equal(c.draft.letters[0].size, 360);
  c.setLetter('stretch', 10);
  assert.equal(c.draft.letters[0].stretch, 40);
});

// Cancelling a continuous edit takes back its own steps and nothing else: not an earlier edit of
// another name when it changed nothing, not one already ended, and it puts back the redo steps
// and the oldest undo step its first step cleared or pushed out.
const CANCELLED_EDITS = [
  { name: 'an edit that changed nothing, after another one', before: (m) => { m.moveSelection(1, 0, 'slider'); },
    edit: (m) => m.moveSelection(0, 0, 'drag'), kept: 'edit' },
  { name: 'an edit already ended', before: () => undefined,
    edit: (m) => { m.moveSelection(1, 0, 'drag'); m.endContinuous(); }, kept: 'edit' },
  { name: 'an edit of several steps after a step taken back', before: (m) => {
    m.moveSelection(1, 0);
    const taken = m.draft;
    m.undo();
    return taken;
  },
    edit: (m) => { for (const dx of [1, 2, 3]) m.moveSelection(dx, 0, 'drag'); }, kept: 'before' },
  { name: 'an edit at the undo limit', before: (m) => { for (let k = 0; k < 120; k += 1) m.moveSelection(k % 2 ? -1 : 1, 0); },
    edit: (m) => m.moveSelection(5, 5, 'drag'), kept: 'before' },
];

test('cancelling a continuous edit takes back its own steps only, and puts back what they cleared', () => {
  for (const { name, before, edit, kept } of CANCELLED_EDITS) {
    const m = model('AB');
    const taken = before(m);
    const state = () => ({ draft: m.draft, depths: [m.historyDepth, m.futureDepth] });
    const start = state();
    edit(m);
    const edited = state();
    m.cancelContinuous('drag');
    same(state(), kept === 'before' ? start : edited, name);
    // Redo then brings again the step taken back before the cancelled edit.
    if (taken !== undefined) {
      assert.equal(m.redo(), true, name);
      same(m.draft, taken, name);
    }
  }
});

test('fit buttons: width, height, frame and center; a fit leaving the letter limits is undone', () => {
  const m = model('ABC');
  const H = m.canvasHeight();
  same(plain(m.fit('width')),
    { ok: true, message: 'Lettering fitted proportionally within the frame and supported letter sizes.' });
  let b = m.bounds();
  assert.ok(close(b.width, 900) || m.draft.letters.some((l) => close(l.size, 360)));
  assert.ok(close(b.cx, 500) && close(b.cy, H / 2));
  m.fit('height');
  b = m.bounds();
  assert.ok(close(b.height, 0.9 * H) || m.draft.letters.some((l) => close(l.size, 360) || close(l.size, 20)));
  m.fit('frame');
  b = m.bounds();
  assert.ok(b.width <= 900 + 1e-6 && b.height <= 0.9 * H + 1e-6);
  m.setMember('shadow', true);
  m.moveSelection(30, 10);
  same(plain(m.fit('center')), { ok: true, message: 'Lettering centered.' });
  b = m.bounds();
  assert.ok(close(b.cx, 500) && close(b.cy, H / 2), 'centred with its shadow');

  // Two letters of size 20 far apart in a tall frame: the factor stays 1 and centring would put
  // the lower one below y 1700.
  const t = model('AB');
  t.setMember('frameLocked', false);
  t.setFrame('height', 16);
  const tall = { ...t.draft, letters: [letter('a', { size: 20, y: -1000 }), letter('b', { size: 20, y: 1700 })] };
  t.replace(tall);
  const kept = t.draft;
  same(plain(t.fit('height')), { ok: false, message: 'Cannot fit within supported letter sizes.' });
  same(t.draft, kept);
});

test('physical readout: size with the shadow and the outside warning', () => {
  const m = model('AB');
  const p = m.physical();
  const b = m.bounds();
  assert.ok(close(p.width, b.width * 10 / 1000) && close(p.shareWidth, b.width / 1000));
  assert.equal(p.outside, false);
  m.select('@all');
  m.moveSelection(900, 0);
  assert.equal(m.physical().outside, true);
});

test('effects panel: new effects, at most four, an invalid edit reverted', () => {
  const m = model('AB');
  m.addEffect();
  m.addEffect();
  same(plain(m.draft.effects), [effect(1), effect(2)]);
  assert.equal(m.draft.effects[0].seed, 14);
  assert.equal(m.draft.effects[1].seed, 15);
  m.addEffect();
  m.addEffect();
  assert.equal(m.addEffect().ok, false, 'a fifth is not offered');
  assert.equal(m.draft.effects.length, 4);
  m.removeEffect(0);
  m.addEffect();
  same(m.draft.effects.map((e) => e.id), ['effect-2', 'effect-3', 'effect-4', 'effect-1']);
  const before = m.draft;
  assert.equal(m.setEffect(0, 'band', 81).ok, false);
  assert.equal(m.setEffect(0, 'color', 'red').ok, false);
  same(m.draft, before);
  assert.equal(m.setEffect(0, 'band', 80).ok, true);
});

test('scheduler: one generation per pause, aborted and superseded runs never publish', async () => {
  const timers = clock();
  const { window: w } = load(timers);
  const states = [];
  const published = [];
  const runs = [];
  const scheduler = w.QMSTextPreviewScheduler.createPreviewScheduler((snapshot, signal, revision) => {
    let settle;
    const promise = new Promise((resolve, reject) => { settle = { resolve, reject }; });
    runs.push({ snapshot, signal, revision, ...settle });
    return promise;
  }, (result, revision) => published.push([result, revision]), (state) => states.push(state));
  assert.equal(scheduler.state(), 'off');
  scheduler.change({ n: 0 });
  await timers.advance(1000);
  assert.equal(runs.length, 0, 'nothing runs while off');
  scheduler.enable();
  assert.equal(scheduler.state(), 'waiting');
  await timers.advance(200);
  scheduler.change({ n: 1 });
  await timers.advance(200);
  scheduler.change({ n: 2 });
  await timers.advance(349);
  assert.equal(runs.length, 0);
  await timers.advance(1);
  assert.equal(runs.length, 1, 'changes within 350 ms start one generation');
  same(runs[0].snapshot, { n: 2 });
  assert.equal(scheduler.state(), 'generating');

  // A change during the generation aborts it; its late result is dropped.
  scheduler.change({ n: 3 });
  assert.equal(runs[0].signal.aborted, true);
  runs[0].resolve('late');
  await timers.advance(0);
  same(published, []);
  await timers.advance(350);
  assert.equal(runs.length, 2);
  runs[1].resolve('fresh');
  await timers.advance(0);
  same(published, [['fresh', runs[1].revision]]);
  assert.equal(scheduler.state(), 'ready');

  // A late failure of a superseded run is dropped too; a current one is the error state.
  scheduler.change({ n: 4 });
  await timers.advance(350);
  scheduler.change({ n: 5 });
  runs[2].reject(new Error('old failure'));
  await timers.advance(350);
  runs[3].reject(new Error('No holes'));
  await timers.advance(0);
  assert.equal(scheduler.state(), 'error');
  assert.equal(states.filter((s) => s === 'error').length, 1);

  scheduler.change({ n: 6 });
  scheduler.flush();
  assert.equal(runs.length, 5, 'flush starts the waiting change at once');
  scheduler.disable();
  assert.equal(scheduler.state(), 'off');
  assert.equal(runs[4].signal.aborted, true);
  scheduler.enable();
  await timers.advance(350);
  assert.equal(runs.length, 6, 'the interrupted change runs again when the preview comes back');
  scheduler.invalidate();
  assert.equal(scheduler.state(), 'idle');
  scheduler.dispose();
  assert.equal(scheduler.state(), 'closed');
  scheduler.change({ n: 7 });
  await timers.advance(1000);
  assert.equal(runs.length, 6);
  same([...new Set(states)], ['idle', 'waiting', 'generating', 'ready', 'error', 'off', 'closed']);
});

test('layer context: frame and reference limits, the saved frame, the settings', () => {
  const check = Mount.checkLayerContext;
  const frame = 'This design frame cannot be opened in Text Studio.';
  const base = { width: 254, height: 177.8, stones: [[10, 10, 1.5, '#ff0000']] };
  const ok = check(base);
  same(plain(ok.settings), { mode: 'fill', size: 'SS6' });
  assert.equal(ok.reference.length, 1);
  assert.ok(check({ ...base, width: 14.3002, height: 10 }));
  const refusals = [
    { ...base, width: 0.562 * 25.4 },
    { ...base, width: 400, height: 600.01 },
    { ...base, width: 100, height: 170 },
    { ...base, stones: Array.from({ length: 50001 }, () => [1, 1, 1, '#000000']) },
    { ...base, stones: [[1, 1, 7.5, '#000000']] },
    { ...base, stones: [[1, 1, 0, '#000000']] },
    { ...base, stones: [[1, Number.NaN, 1, '#000000']] },
    null,
  ];
  for (const context of refusals) assert.throws(() => check(context), { message: frame });
  assert.equal(check({ ...base, stones: Array.from({ length: 50000 }, () => [1, 1, 7, '#000000']) }).reference.length, 50000);
  const saved = drafts.normalize(draft({ frameWidthIn: 10, frameHeightIn: 7 }));
  assert.ok(check({ ...base, draft: saved }).draft);
  assert.throws(() => check({ ...base, height: 177.802, draft: saved }),
    { message: 'The saved lettering uses a different physical frame.' });
  for (const [mode, size] of [['outline', 'SS8'], ['contour', 'SS6'], ['fill', 'SS16']]) {
    assert.throws(() => check({ ...base, mode, size }), { message: 'Unsupported lettering settings.' });
  }
  same(plain(check({ ...base, mode: 'outline', size: 'SS10' }).settings), { mode: 'outline', size: 'SS10' });
});

// A lettering layer's frame is its design's, which may be 600 mm a side or 10 mm high: a little past
// the draft's inch limits, which stay the guided Text Studio's own.
test('a layer draft keeps its design frame past the inch limits; a guided draft does not', () => {
  const mm = (width, height) => ({ frameWidthIn: width / 25.4, frameHeightIn: height / 25.4 });
  const frames = [
    ['600 mm wide', mm(600, 400), { guided: false, layer: true }],
    ['600 mm high', mm(375, 600), { guided: false, layer: true }],
    ['10 mm high', mm(40, 10), { guided: false, layer: true }],
    ['at the inch limits', { frameWidthIn: 23.622, frameHeightIn: 0.394 * 16 }, { guided: true, layer: true }],
    ['600.002 mm wide', mm(600.002, 400), { guided: false, layer: false }],
    ['9.998 mm high', mm(40, 9.998), { guided: false, layer: false }],
  ];
  const holds = (value, options) => {
    try {
      drafts.normalize(draft(value), options);
      return true;
    } catch (failure) {
      assert.equal(failure.message, 'Invalid or unsupported editable lettering draft.');
      return false;
    }
  };
  for (const [name, frame, expected] of frames) {
    same({ guided: holds(frame), layer: holds(frame, { layer: true }) }, expected, name);
  }
  // A layer saved on a 600 mm design opens on it again.
  const saved = drafts.normalize(draft(mm(600, 400)), { layer: true });
  assert.ok(Mount.checkLayerContext({ width: 600, height: 400, stones: [], draft: saved }).draft);
  // A design whose height is exactly 1.6 times its width comes out a rounding past that in inches:
  // its layer's draft still holds, and one a little beyond the proportion still does not.
  assert.ok(holds(mm(355, 568), { layer: true }));
  assert.equal(holds(mm(355, 568.01), { layer: true }), false);
});

// The layer editor takes a design by its frame in millimetres, and the lettering it makes on it is a
// layer draft framed in inches: at each limit, just inside and just past, the two take the same
// designs, and the draft saved on one opens it again.
test('layer limits: the design frames the editor opens are those a layer draft holds, at each limit', () => {
  const frames = [
    [14.3002, 10, true], [14.3, 10, false], [40, 10, true], [40, 9.99, false], [600, 150, true], [600, 149.99, false],
    [600.01, 400, false], [600, 600, true], [375, 600, true], [375, 600.01, false], [355, 568, true], [355, 568.01, false],
    [14.3002, 22.88032, true], [14.3002, 22.9, false],
  ];
  const mm = (width, height) => ({ frameWidthIn: width / 25.4, frameHeightIn: height / 25.4 });
  for (const [width, height, opens] of frames) {
    const name = `${width} × ${height} mm`;
    let opened = true;
    try {
      Mount.checkLayerContext({ width, height, stones: [] });
    } catch (failure) {
      assert.equal(failure.message, 'This design frame cannot be opened in Text Studio.', name);
      opened = false;
    }
    assert.equal(opened, opens, name);
    assert.equal(drafts.designFrameFits(width, height), opens, name);
    if (!opens) continue;
    const saved = drafts.normalize(draft(mm(width, height)), { layer: true });
    assert.ok(Mount.checkLayerContext({ width, height, stones: [], draft: saved }).draft, name);
  }
});

test('the preview reply: palette colours, visible effect holes only, no base stone refused', () => {
  const live = window.QMSTextStudioLive;
  const reply = {
    stones: [{ x: 10, y: 20, color: 1 }, { x: 30, y: 25, color: 0 }, { x: 'x', y: 1, color: 0 }],
    palette: ['#7655c5', '#112233'],
    effectLayers: [
      { id: 'effect-1', kind: 'radial_scatter', target: 'lettering', visible: true,
        stones: [{ x: 1, y: 2, radius: 1.1, color: '#a65a80' }, { x: 3, y: 4, radius: 1.5, color: '#7655c5' }] },
      { id: 'effect-2', kind: 'radial_scatter', target: 'lettering', visible: false,
        stones: [{ x: 5, y: 6, radius: 2, color: '#a65a80' }] },
    ],
  };
  const result = live.previewResult(reply, { width: 254, height: 177.8 }, 1.1);
  same(result.base.map((s) => s.color), ['#112233', '#7655c5']);
  assert.equal(result.baseCount, 2);
  assert.equal(result.effectCount, 2, 'a hidden effect layer is not counted');
  assert.ok(close(result.bounds.width, 20 + 2.2) && close(result.bounds.height, 5 + 2.2));
  assert.equal(live.boundsText(result), 'Base hole bounds 22.20 × 7.20 mm');
  const count = (n) => n.toLocaleString();
  assert.equal(live.previewStatus({ baseCount: 1234, effectCount: 0 }),
    `Rorizedoro preview ready · ${count(1234)} base holes.`);
  assert.equal(live.previewStatus({ baseCount: 1234, effectCount: 56 }),
    `Rorizedoro preview ready · ${count(1234)} base holes · 56 effect holes.`);
  assert.throws(() => live.previewResult({ stones: [], palette: [] }, { width: 10, height: 10 }, 1.1),
    { message: 'No holes fit this lettering. Try smaller stones or a larger frame.' });
  // The frame goes to the host in millimetres to three decimals.
  assert.deepEqual([live.mm(10), live.mm(7), live.mm(0.563), live.mm(23.622)], [254, 177.8, 14.3, 599.999]);
});
