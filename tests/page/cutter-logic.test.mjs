// The cutting-machine rules without a page: the machine check, saved configurations, display units,
// typed seams and the saved-machine store; and the page's own package writer (stored ZIP bytes,
// the assembly guide PDF).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { crc32 } from 'node:zlib';
import vm from 'node:vm';
import { FakeStorage, WindowStorage, loadInto, loadScripts } from './cutter-load.mjs';
import { stoneHoleRows, bodyOf } from './stone-holes.mjs';

const TEXT = {
  missing: 'Missing cutting machine.',
  names: 'Enter the machine name, manufacturer and model.',
  sizes: 'Enter positive physical measurements.',
  fit: 'Usable area and safety margins must fit the material.',
  unsupported: 'Unsupported saved cutter configuration.',
  savedSeams: 'Invalid saved seam positions; project unchanged.',
  typedSeams: 'Enter increasing seam positions in millimeters.',
  maxProfiles: 'Maximum 30 profiles.',
  storage: 'Local storage unavailable; project saves still preserve the selected machine.',
  saved: 'Machine saved on this computer. Use measurements to attach a snapshot to this project.',
  badName: 'Invalid package filename.',
  tooLarge: 'Cutting package exceeds safe desktop size; export fewer layers or sections.',
};
const KEY = 'corvenstead.cutters.ct01';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const machine = (changes = {}) => ({
  name: 'Desk cutter', manufacturer: 'Other / Custom', model: 'M1',
  materialWidth: 304.8, materialHeight: 304.8, usableWidth: 292.1, usableHeight: 292.1, margin: 2, operation: 'mat',
  ...changes,
});
const configuration = (changes = {}) => ({
  version: 1, profile: machine(), units: 'mm', format: 'svg', smart: true, seamsX: null, seamsY: null, ...changes,
});

// Stored saved-machine records that this page cannot read as a whole.
const UNREADABLE_RECORDS = (() => {
  const entry = { id: '0b7c4a52-6a37-4c59-9d0f-2f1b1e0d9a11', profile: machine({ name: 'Stored' }) };
  return [
    '{not json',
    JSON.stringify({ version: 2, profiles: [entry], defaultId: entry.id }),
    JSON.stringify({ version: 1, profiles: Array.from({ length: 31 }, (_, i) => ({ ...entry, id: `id${i}` })), defaultId: null }),
    JSON.stringify([entry]),
  ];
})();

// Values made in the scripts' own context, compared by their JSON shape.
const plain = (value) => JSON.parse(JSON.stringify(value));

function refusal(body) {
  try {
    body();
  } catch (error) {
    return error.message;
  }
  return null;
}

test('profile: the first failing rule gives its sentence; a passing profile comes back with exactly the nine keys', () => {
  const { QMSCutterCT01: cutter } = loadScripts(['cutter-ct01.js']);
  const cases = [
    [undefined, TEXT.missing],
    [null, TEXT.missing],
    ['mat', TEXT.missing],
    [machine({ name: '   ' }), TEXT.names],
    [machine({ model: '' }), TEXT.names],
    [machine({ manufacturer: 7 }), TEXT.names],
    [machine({ name: 'x'.repeat(121) }), TEXT.names],
    [machine({ name: 'tab\there' }), TEXT.names],
    [machine({ name: 'c1\u0085' }), TEXT.names],
    [machine({ name: '\u20ac'.repeat(50) }), null],  // 50 characters of three bytes each
    [machine({ materialWidth: 0 }), TEXT.sizes],
    [machine({ usableHeight: -1 }), TEXT.sizes],
    [machine({ usableWidth: Infinity }), TEXT.sizes],
    [machine({ materialHeight: '304.8' }), TEXT.sizes],
    [machine({ materialWidth: 100000, materialHeight: 100000 }), null],
    [machine({ materialWidth: 100000.0001 }), TEXT.sizes],
    [machine({ name: '  ', materialWidth: 0 }), TEXT.names],  // names are checked first
    [machine({ margin: 146.05 }), TEXT.fit],  // 2 × margin equals the smaller usable side
    [machine({ margin: -0.5 }), TEXT.fit],
    [machine({ margin: 0 }), null],
    [machine({ margin: -0 }), null],
    [machine({ usableWidth: 305 }), TEXT.fit],
    [machine({ usableWidth: 304.8 }), null],
    [machine({ operation: 'Mat' }), TEXT.fit],
    [machine({ operation: 'roll' }), null],
    [machine({ operation: 'matless' }), null],
  ];
  for (const [input, expected] of cases) {
    assert.equal(refusal(() => cutter.profile(input)), expected, JSON.stringify(input));
  }
  const clean = cutter.profile({ ...machine({ margin: -0 }), id: 'cricut-maker-12', source: 'https://example.invalid/' });
  assert.deepEqual(plain(Object.keys(clean)), ['name', 'manufacturer', 'model', 'materialWidth', 'materialHeight',
    'usableWidth', 'usableHeight', 'margin', 'operation']);
  assert.ok(Object.is(clean.margin, 0));
});

test('checked: saved configurations are refused whole, seam lists bounded and increasing', () => {
  const { QMSCutterCT01: cutter } = loadScripts(['cutter-ct01.js']);
  const sixtyFour = Array.from({ length: 64 }, (_, i) => i + 1);
  const sixtyThree = sixtyFour.slice(0, 63);
  const cases = [
    [configuration({ units: 'cm' }), TEXT.unsupported],
    [configuration({ version: 2 }), TEXT.unsupported],
    [configuration({ format: 'pdf' }), TEXT.unsupported],
    [configuration({ profile: machine({ operation: 'Mat' }) }), TEXT.fit],
    [configuration({ seamsX: sixtyFour }), TEXT.savedSeams],
    [configuration({ seamsY: [10, 10] }), TEXT.savedSeams],
    [configuration({ seamsX: [20, 10] }), TEXT.savedSeams],
    [configuration({ seamsX: [0] }), TEXT.savedSeams],
    [configuration({ seamsX: '10,20' }), TEXT.savedSeams],
    [configuration({ seamsX: sixtyThree }), null],
  ];
  for (const [input, expected] of cases) assert.equal(refusal(() => cutter.checked(input)), expected, JSON.stringify(input).slice(0, 80));
  assert.equal(cutter.checked(null), null);
  assert.equal(cutter.checked(undefined), null);
  const clean = cutter.checked(configuration({ units: 'in', smart: 'yes', seamsX: [100.5, 200], extra: 1 }));
  assert.deepEqual(plain(clean), { version: 1, profile: machine(), units: 'in', format: 'svg', smart: false, seamsX: [100.5, 200], seamsY: null });
});

test('display units: inches show and store the millimetre values a person expects; typed seams', () => {
  const { QMSCutterCT01: cutter } = loadScripts(['cutter-ct01.js']);
  const { show, toMillimetres, seams } = cutter.units;
  assert.equal(show(304.8, 'in'), 12);
  assert.equal(show(292.1, 'in'), 11.5);
  assert.equal(show(304.8, 'mm'), 304.8);
  assert.equal(show(1, 'in'), 0.03937);
  assert.equal(toMillimetres(12, 'in'), 304.8);
  assert.equal(toMillimetres(11.5, 'in'), 292.1);
  assert.equal(toMillimetres(12, 'mm'), 12);
  assert.equal(seams(''), null);
  assert.equal(seams('   '), null);
  assert.deepEqual(plain(seams('10, 20.5,300')), [10, 20.5, 300]);
  const sixtyFour = Array.from({ length: 64 }, (_, i) => String(i + 1)).join(',');
  for (const typed of ['10, -5', '10,,20', 'abc', '0', '20, 10', sixtyFour]) {
    assert.equal(refusal(() => seams(typed)), TEXT.typedSeams, typed.slice(0, 40));
  }
  assert.equal(seams(Array.from({ length: 63 }, (_, i) => String(i + 1)).join(',')).length, 63);
});

test('saved machines: UUID ids, at most 30, the default cleared with its machine, the record written back whole', () => {
  const storage = new FakeStorage();
  const { QMSCutterCT01: cutter } = loadScripts(['cutter-ct01.js'], { storage });
  const ids = [];
  for (let i = 0; i < 30; i += 1) ids.push(cutter.machines.save(machine({ name: `Cutter ${i}` })).id);
  assert.ok(ids.every((id) => UUID.test(id)));
  assert.equal(new Set(ids).size, 30);
  assert.equal(refusal(() => cutter.machines.save(machine())), TEXT.maxProfiles);
  assert.equal(refusal(() => cutter.machines.save(machine({ margin: -1 }))), TEXT.fit);
  assert.equal(JSON.parse(storage.getItem(KEY)).profiles.length, 30);

  cutter.machines.setDefault(ids[3]);
  assert.equal(JSON.parse(storage.getItem(KEY)).defaultId, ids[3]);
  assert.equal(refusal(() => cutter.machines.setDefault('nope')), 'Save/select a machine first.');
  assert.equal(refusal(() => cutter.machines.update('nope', machine())), 'Select a saved machine first.');
  cutter.machines.update(ids[3], machine({ name: 'Renamed' }));
  cutter.machines.remove(ids[3]);
  const stored = JSON.parse(storage.getItem(KEY));
  assert.equal(stored.defaultId, null);
  assert.equal(stored.profiles.length, 29);
  assert.ok(!stored.profiles.some((entry) => entry.id === ids[3]));

  storage.refuse = true;
  assert.equal(refusal(() => cutter.machines.remove(ids[4])), TEXT.storage);
  assert.equal(cutter.profiles.profiles.length, 28, 'the page keeps the change it could not store');
});

test('saved machines at start: a stored default becomes the configuration in mm; a record this page cannot read gives none', () => {
  const entry = { id: '0b7c4a52-6a37-4c59-9d0f-2f1b1e0d9a11', profile: machine({ name: 'Stored' }) };
  const good = JSON.stringify({ version: 1, profiles: [entry], defaultId: entry.id });
  const loaded = loadScripts(['cutter-ct01.js'], { storage: new FakeStorage({ [KEY]: good }) }).QMSCutterCT01;
  assert.deepEqual(plain(loaded.config), { version: 1, profile: machine({ name: 'Stored' }), units: 'mm', format: 'svg', smart: true, seamsX: null, seamsY: null });
  assert.equal(loaded.profiles.profiles.length, 1);

  for (const text of UNREADABLE_RECORDS) {
    const cutter = loadScripts(['cutter-ct01.js'], { storage: new FakeStorage({ [KEY]: text }) }).QMSCutterCT01;
    assert.equal(cutter.config, null, text.slice(0, 60));
    assert.deepEqual(plain(cutter.profiles), { version: 1, profiles: [], defaultId: null });
  }
});

// The record is shared with every copy of the page on this computer, and each change writes it
// back whole: what this page cannot read must come through that write unchanged.
test('saved machines this page cannot read survive the next change, beside the ones it can', () => {
  const good = { id: '0b7c4a52-6a37-4c59-9d0f-2f1b1e0d9a11', profile: machine({ name: 'Readable' }) };
  const foreign = [
    { id: 'c4d1c2e8-5b0e-4f57-8d11-3a8f4f6b2c01', profile: machine({ operation: 'Mat' }), note: 'newer page' },
    { id: 'c4d1c2e8-5b0e-4f57-8d11-3a8f4f6b2c02', profile: { name: 'Half written' } },
    { profile: machine({ name: 'No id' }) },
    7,
    { ...good, profile: machine({ name: 'Same id again' }) },
  ];
  const cases = [
    { label: 'default readable', defaultId: good.id, config: 'Readable' },
    { label: 'default unreadable', defaultId: foreign[0].id, config: null },
  ];
  for (const { label, defaultId, config } of cases) {
    const storage = new FakeStorage({ [KEY]: JSON.stringify({ version: 1, profiles: [good, ...foreign], defaultId }) });
    const { QMSCutterCT01: cutter } = loadScripts(['cutter-ct01.js'], { storage });
    assert.deepEqual(plain(cutter.profiles.profiles), [good], label);
    assert.equal(cutter.config ? cutter.config.profile.name : null, config, label);

    const added = cutter.machines.save(machine({ name: 'Added' })).id;
    let stored = JSON.parse(storage.getItem(KEY));
    assert.deepEqual(stored.profiles, [good, { id: added, profile: machine({ name: 'Added' }) }, ...foreign], label);
    assert.equal(stored.defaultId, defaultId, label);

    cutter.machines.setDefault(added);
    cutter.machines.remove(added);
    stored = JSON.parse(storage.getItem(KEY));
    assert.deepEqual(stored, { version: 1, profiles: [good, ...foreign], defaultId: null }, label);
  }

  // Entries kept unread still take their places: a record of more than 30 is one nobody reads. The
  // refusal says so, since the list shows fewer than 30 and nothing in it can make room.
  const fill = (readable, unreadable, sentence) => ({ readable, unreadable, sentence });
  const full = [
    fill(30, 0, TEXT.maxProfiles),
    fill(29, 1, `${TEXT.maxProfiles} One of them is a saved machine this version cannot read, kept unchanged on this computer; remove it in the version that saved it.`),
    fill(0, 30, `${TEXT.maxProfiles} 30 of them are saved machines this version cannot read, kept unchanged on this computer; remove them in the version that saved them.`),
  ];
  for (const { readable, unreadable, sentence } of full) {
    const profiles = [...Array.from({ length: readable }, (_, i) => ({ ...good, id: `id${i}` })),
      ...Array.from({ length: unreadable }, (_, i) => ({ ...foreign[0], id: `foreign${i}` }))];
    const text = JSON.stringify({ version: 1, profiles, defaultId: null });
    const storage = new FakeStorage({ [KEY]: text });
    const { QMSCutterCT01: cutter } = loadScripts(['cutter-ct01.js'], { storage });
    assert.equal(cutter.profiles.profiles.length, readable);
    assert.equal(refusal(() => cutter.machines.save(machine())), sentence);
    assert.equal(storage.getItem(KEY), text, 'nothing is written');
  }
});

// A second entry under a listed machine's id is kept unread beside it; once the listed one is
// removed, that second entry would be the first under the id at the next start and bring the
// machine back.
test('a removed machine stays removed when the record held a second entry under its id', () => {
  const id = '0b7c4a52-6a37-4c59-9d0f-2f1b1e0d9a11';
  const other = { id: 'c4d1c2e8-5b0e-4f57-8d11-3a8f4f6b2c01', profile: machine({ operation: 'Mat' }) };
  const profiles = [{ id, profile: machine({ name: 'Listed' }) }, { id, profile: machine({ name: 'Second' }) }, other];
  const storage = new FakeStorage({ [KEY]: JSON.stringify({ version: 1, profiles, defaultId: null }) });
  const first = loadScripts(['cutter-ct01.js'], { storage }).QMSCutterCT01;
  assert.deepEqual(plain(first.profiles.profiles).map((entry) => entry.profile.name), ['Listed']);
  first.machines.remove(id);
  assert.deepEqual(JSON.parse(storage.getItem(KEY)).profiles, [other], 'the entry this page cannot read stays');
  const next = loadScripts(['cutter-ct01.js'], { storage }).QMSCutterCT01;
  assert.deepEqual(plain(next.profiles.profiles), []);
});

test('a stored record this page cannot read at all is set aside under a key of its own before the first change', () => {
  const storage = new FakeStorage();
  const aside = (n) => `${KEY}.unread${n === 1 ? '' : `.${n}`}`;
  UNREADABLE_RECORDS.forEach((text, i) => {
    storage.items.set(KEY, text);
    const { QMSCutterCT01: cutter } = loadScripts(['cutter-ct01.js'], { storage });
    const id = cutter.machines.save(machine({ name: `Added ${i}` })).id;
    assert.deepEqual(JSON.parse(storage.getItem(KEY)), { version: 1, profiles: [{ id, profile: machine({ name: `Added ${i}` }) }], defaultId: null });
    assert.equal(storage.getItem(aside(i + 1)), text, 'each unreadable record keeps a key of its own');
    // Once set aside it is not copied again.
    cutter.machines.remove(id);
    assert.equal(storage.getItem(aside(i + 2)), null);
  });

  // A storage that refuses the copy refuses the change: the record stays as it was.
  const refusing = new FakeStorage({ [KEY]: UNREADABLE_RECORDS[0] });
  const { QMSCutterCT01: cutter } = loadScripts(['cutter-ct01.js'], { storage: refusing });
  refusing.refuse = true;
  assert.equal(refusal(() => cutter.machines.save(machine())), TEXT.storage);
  assert.equal(refusing.getItem(KEY), UNREADABLE_RECORDS[0]);
});

// Two windows of the program share one record: each change starts from what is stored, so that a
// window never writes its older list back over what the other saved, changed or removed.
test('saved machines of two windows on one storage: every change of either is kept', () => {
  const storage = new FakeStorage();
  const first = loadScripts(['cutter-ct01.js'], { storage }).QMSCutterCT01;
  const second = loadScripts(['cutter-ct01.js'], { storage }).QMSCutterCT01;
  const names = () => JSON.parse(storage.getItem(KEY)).profiles.map((entry) => entry.profile.name);

  const a = first.machines.save(machine({ name: 'First window' })).id;
  const b = second.machines.save(machine({ name: 'Second window' })).id;
  assert.deepEqual(names(), ['First window', 'Second window']);
  assert.deepEqual(plain(second.profiles.profiles).map((entry) => entry.id), [a, b]);

  first.machines.update(a, machine({ name: 'Renamed in the first' }));
  second.machines.setDefault(a);
  assert.deepEqual(names(), ['Renamed in the first', 'Second window']);
  assert.equal(JSON.parse(storage.getItem(KEY)).defaultId, a);

  // A machine removed in one window is not brought back by the other, nor can it be changed there.
  second.machines.remove(b);
  assert.equal(refusal(() => first.machines.update(b, machine())), 'Select a saved machine first.');
  assert.equal(refusal(() => first.machines.setDefault(b)), 'Save/select a machine first.');
  first.machines.save(machine({ name: 'Third' }));
  assert.deepEqual(names(), ['Renamed in the first', 'Third']);
  assert.equal(JSON.parse(storage.getItem(KEY)).defaultId, a, 'the default set in the other window stays');
  assert.deepEqual(plain(first.machines.reload()).profiles.map((entry) => entry.profile.name), names());

  // The limit counts what the other window saved.
  for (let i = names().length; i < 30; i += 1) second.machines.save(machine({ name: `Filled ${i}` }));
  assert.equal(refusal(() => first.machines.save(machine())), TEXT.maxProfiles);
});

// A change the storage refused is only in this page: the next change writes it back, it is not
// replaced by the stored record.
test('a change the storage refused is written with the next one', () => {
  const storage = new FakeStorage();
  const { QMSCutterCT01: cutter } = loadScripts(['cutter-ct01.js'], { storage });
  storage.refuse = true;
  assert.equal(refusal(() => cutter.machines.save(machine({ name: 'Kept here' }))), TEXT.storage);
  storage.refuse = false;
  cutter.machines.save(machine({ name: 'Next' }));
  assert.deepEqual(JSON.parse(storage.getItem(KEY)).profiles.map((entry) => entry.profile.name), ['Kept here', 'Next']);
});

// The refused change goes onto what the other window stored meanwhile, not the page's older list
// over it: what the other window saved, changed or removed in between stays as it left it.
test('a change the storage refused, written with the next one, keeps what another window changed meanwhile', () => {
  const storage = new FakeStorage();
  const first = loadScripts(['cutter-ct01.js'], { storage }).QMSCutterCT01;
  const second = loadScripts(['cutter-ct01.js'], { storage }).QMSCutterCT01;
  const names = () => JSON.parse(storage.getItem(KEY)).profiles.map((entry) => entry.profile.name);
  const gone = first.machines.save(machine({ name: 'Removed in the second' })).id;
  const renamed = first.machines.save(machine({ name: 'Before' })).id;

  storage.refuse = true;
  assert.equal(refusal(() => first.machines.save(machine({ name: 'Refused in the first' }))), TEXT.storage);
  assert.equal(refusal(() => first.machines.setDefault(renamed)), TEXT.storage);
  storage.refuse = false;
  second.machines.remove(gone);
  second.machines.update(renamed, machine({ name: 'Renamed in the second' }));
  second.machines.save(machine({ name: 'Saved in the second' }));

  first.machines.save(machine({ name: 'Next in the first' }));
  assert.deepEqual(names(), ['Renamed in the second', 'Saved in the second', 'Refused in the first', 'Next in the first']);
  assert.equal(JSON.parse(storage.getItem(KEY)).defaultId, renamed);
  assert.deepEqual(plain(second.machines.reload()).profiles.map((entry) => entry.profile.name), names());
});

// Another window changes the record after this page read it and before this page's write reaches
// the storage, which refuses that write: the change is made again on what the other window stored.
test('a write refused because another window changed the record since it was read is made again on that record', () => {
  const shared = new FakeStorage();
  const firstStorage = new WindowStorage(shared);
  const first = loadScripts(['cutter-ct01.js'], { storage: firstStorage }).QMSCutterCT01;
  const second = loadScripts(['cutter-ct01.js'], { storage: new WindowStorage(shared) }).QMSCutterCT01;
  const names = () => JSON.parse(shared.getItem(KEY)).profiles.map((entry) => entry.profile.name);
  const kept = first.machines.save(machine({ name: 'Before' })).id;

  firstStorage.beforeWrite = () => second.machines.save(machine({ name: 'Saved in between' }));
  assert.equal(first.machines.save(machine({ name: 'Saved in the first' })).message, TEXT.saved);
  assert.deepEqual(names(), ['Before', 'Saved in between', 'Saved in the first']);

  firstStorage.beforeWrite = () => second.machines.setDefault(kept);
  first.machines.update(kept, machine({ name: 'Renamed in the first' }));
  assert.deepEqual(names(), ['Renamed in the first', 'Saved in between', 'Saved in the first']);
  assert.equal(JSON.parse(shared.getItem(KEY)).defaultId, kept);

  // A record changed before every one of the page's writes: the change waits like a refused one
  // and goes with the next write, after every machine the other window saved.
  let changes = 0;
  const changeMeanwhile = () => {
    changes += 1;
    second.machines.save(machine({ name: `Meanwhile ${changes}` }));
    if (changes < 5) firstStorage.beforeWrite = changeMeanwhile;
  };
  firstStorage.beforeWrite = changeMeanwhile;
  assert.equal(refusal(() => first.machines.save(machine({ name: 'Waits' }))), TEXT.storage);
  assert.equal(changes, 5);
  first.machines.save(machine({ name: 'Next' }));
  assert.deepEqual(names().slice(3), ['Meanwhile 1', 'Meanwhile 2', 'Meanwhile 3', 'Meanwhile 4', 'Meanwhile 5', 'Waits', 'Next']);

  // The other window fills the list in between: the save is refused, not reported as made.
  firstStorage.beforeWrite = () => {
    for (let i = names().length; i < 30; i += 1) second.machines.save(machine({ name: `Filled ${i}` }));
  };
  assert.equal(refusal(() => first.machines.save(machine({ name: 'No room' }))), TEXT.maxProfiles);
  assert.equal(names().length, 30);
  assert.equal(names().includes('No room'), false);
});

// Another window removes the machine after this page read it: the change made again on that record
// has no machine to change, and is refused as for a machine not chosen, not reported as made.
test('an update or a default of a machine another window removed between read and write is refused', () => {
  const shared = new FakeStorage();
  const firstStorage = new WindowStorage(shared);
  const first = loadScripts(['cutter-ct01.js'], { storage: firstStorage }).QMSCutterCT01;
  const second = loadScripts(['cutter-ct01.js'], { storage: new WindowStorage(shared) }).QMSCutterCT01;
  const stored = () => JSON.parse(shared.getItem(KEY));
  const kept = first.machines.save(machine({ name: 'Kept' })).id;
  for (const [name, change, sentence] of [
    ['update', (id) => first.machines.update(id, machine({ name: 'Renamed' })), 'Select a saved machine first.'],
    ['default', (id) => first.machines.setDefault(id), 'Save/select a machine first.'],
  ]) {
    const gone = first.machines.save(machine({ name: `Removed before the ${name}` })).id;
    firstStorage.beforeWrite = () => second.machines.remove(gone);
    assert.equal(refusal(() => change(gone)), sentence, name);
    assert.deepEqual(stored().profiles.map((entry) => entry.id), [kept], name);
    assert.equal(stored().defaultId, null, name);
    assert.deepEqual(plain(first.machines.list()).profiles.map((entry) => entry.id), [kept], name);
  }
});

// A record this page could not read first may hold what another window changed since: the change
// is refused and kept, never written over what is stored.
test('a change while the stored record cannot be read is refused, kept, and written once it can', () => {
  const storage = new FakeStorage();
  const first = loadScripts(['cutter-ct01.js'], { storage }).QMSCutterCT01;
  const second = loadScripts(['cutter-ct01.js'], { storage }).QMSCutterCT01;
  const names = () => JSON.parse(storage.getItem(KEY)).profiles.map((entry) => entry.profile.name);
  first.machines.save(machine({ name: 'First' }));
  second.machines.save(machine({ name: 'Second' }));

  const read = storage.getItem;
  storage.getItem = () => { throw new Error('busy'); };
  assert.equal(refusal(() => first.machines.save(machine({ name: 'Unread' }))), TEXT.storage);
  storage.getItem = read;
  assert.deepEqual(names(), ['First', 'Second']);
  assert.deepEqual(plain(first.machines.reload()).profiles.map((entry) => entry.profile.name), ['First', 'Second', 'Unread']);
  first.machines.save(machine({ name: 'Next' }));
  assert.deepEqual(names(), ['First', 'Second', 'Unread', 'Next']);
});

test('presets: the three verified machines pass the check, each with an https address of its maker', () => {
  const { QMSCutterPresetsCT01: presets, QMSCutterCT01: cutter } = loadScripts(['cutter-ct01.js']);
  assert.deepEqual(plain(presets.map((p) => p.id)), ['cricut-maker-12', 'cricut-maker-24', 'brother-sdx900-12']);
  assert.deepEqual(plain(presets.map((p) => [p.usableWidth, p.usableHeight])), [[292.1, 292.1], [292.1, 596.9], [296, 298]]);
  for (const preset of presets) {
    assert.equal(cutter.profile(preset).name, preset.name);
    assert.match(preset.source, /^https:\/\/[^/]+\//);
  }
});

// ---- The package writer ----------------------------------------------------------------------------

const packer = () => loadScripts(['cutter-package-ct01.js']).QMSCutterPackageCT01;
const bytesOf = async (blob) => new Uint8Array(await blob.arrayBuffer());

test('zip: one stored member is the 111 bytes of the host writer, with the standard CRC-32', async () => {
  const zip = await bytesOf(packer().zip([['a.txt', 'abc']]));
  const view = new DataView(zip.buffer);
  assert.equal(zip.length, 111);
  assert.equal(view.getUint32(0, true), 0x04034b50);
  assert.equal(view.getUint16(4, true), 20);
  assert.equal(view.getUint32(14, true), 0x352441c2);
  assert.equal(view.getUint32(18, true), 3);
  assert.equal(view.getUint32(22, true), 3);
  assert.equal(view.getUint16(26, true), 5);
  assert.equal(new TextDecoder().decode(zip.subarray(30, 38)), 'a.txtabc');
  assert.equal(view.getUint32(38, true), 0x02014b50);
  assert.equal(view.getUint32(38 + 16, true), 0x352441c2);
  assert.equal(view.getUint32(38 + 42, true), 0);
  assert.equal(view.getUint32(89, true), 0x06054b50);
  assert.deepEqual([view.getUint16(97, true), view.getUint16(99, true), view.getUint32(101, true), view.getUint32(105, true)], [1, 1, 51, 38]);
  assert.equal((await packer().zip([]).arrayBuffer()).byteLength, 22);
  assert.equal(packer().zip([['b.bin', new Uint8Array([1, 2])]]).type, 'application/zip');
});

// Members whose lengths fall on both sides of every step width a checksum or copy might take,
// behind names of every length from 1 to 8 (so each member starts at a different alignment), in
// every form a member's data may take: text of one- to four-byte UTF-8 and a lone surrogate, bytes
// from an array, a view into the middle of another buffer, a bare buffer and a view of wider items.
// The buffers are made in the page's own realm, as the page makes them.
function archiveFixture(realm) {
  const { Uint8Array, Int16Array, DataView } = vm.runInContext('({ Uint8Array, Int16Array, DataView })', realm);
  let seed = 0x9e3779b9;
  const random = (length) => Uint8Array.from({ length }, () => {
    seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
    return seed >>> 24;
  });
  const words = 'stone\u00e9\u20ac\ud83d\ude00<circle cx="1.5"/>\n';
  const text = (length) => words.repeat(Math.ceil(length / words.length) + 1).slice(0, length);
  const members = [];
  const lengths = [0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1023, 4097];
  lengths.forEach((length, i) => {
    const name = 'abcdefgh'.slice(0, (i % 8) + 1);
    members.push([`${name}${i}.txt`, 'x'.repeat(length)]);
    members.push([`${name}${i}.bin`, random(length)]);
    members.push({ name: `${name}${i}.svg`, data: text(length) });
  });
  const wide = random(70001);
  members.push(['middle.bin', wide.subarray(3, 70000)]);
  members.push(['buffer.bin', random(129).buffer]);
  members.push(['wide.bin', new Int16Array(random(66).buffer, 2, 31)]);
  members.push(['view.bin', new DataView(random(50).buffer, 1, 45)]);
  members.push(['lone.txt', 'a\ud800b\udc00\ud83d']);
  members.push(['large.svg', text(300007)]);
  // Past a megabyte, in characters of three and four bytes and in bytes, so that a writer working
  // in pieces has to split members, and characters, at every kind of place.
  members.push(['emoji.txt', '\ud83d\ude00'.repeat(300001)]);
  members.push(['euro.txt', '\u20ac'.repeat(400001)]);
  members.push(['mixed.svg', text(900007)]);
  members.push(['large.bin', random(1100003)]);
  return members;
}

// Every member's local header, name and bytes, with the checksum zlib gives them, and its central
// record (sizes, checksum, offset and name) after all of them, then the end record's counts.
function checkArchive(zip, members) {
  const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const records = [];
  let at = 0;
  for (const member of members) {
    const [name, data] = Array.isArray(member) ? member : [member.name, member.data];
    let expected = null;
    if (typeof data === 'string') expected = encoder.encode(data);
    else if (!ArrayBuffer.isView(data)) expected = new Uint8Array(data);
    else expected = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    const crc = crc32(expected);
    assert.equal(view.getUint32(at, true), 0x04034b50, name);
    assert.equal(view.getUint32(at + 14, true), crc, name);
    assert.equal(view.getUint32(at + 18, true), expected.length, name);
    assert.equal(decoder.decode(zip.subarray(at + 30, at + 30 + name.length)), name);
    assert.ok(Buffer.from(zip.subarray(at + 30 + name.length, at + 30 + name.length + expected.length)).equals(expected), name);
    records.push({ name, crc, size: expected.length, offset: at });
    at += 30 + name.length + expected.length;
  }
  const directory = at;
  for (const { name, crc, size, offset } of records) {
    assert.equal(view.getUint32(at, true), 0x02014b50, name);
    assert.deepEqual([view.getUint32(at + 16, true), view.getUint32(at + 20, true), view.getUint32(at + 24, true)], [crc, size, size], name);
    assert.equal(view.getUint32(at + 42, true), offset, name);
    assert.equal(decoder.decode(zip.subarray(at + 46, at + 46 + name.length)), name);
    at += 46 + name.length;
  }
  assert.equal(view.getUint32(at, true), 0x06054b50);
  assert.deepEqual([view.getUint16(at + 8, true), view.getUint32(at + 12, true), view.getUint32(at + 16, true)],
    [records.length, at - directory, directory]);
  assert.equal(zip.length, at + 22);
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

test('zip: every member stored with its UTF-8 bytes and checksum, and the archive byte for byte as written so far', async () => {
  const realm = loadScripts(['cutter-package-ct01.js']);
  const members = archiveFixture(realm);
  const zip = await bytesOf(realm.QMSCutterPackageCT01.zip(members));
  checkArchive(zip, members);
  assert.equal(zip.length, 5008128);
  assert.equal(sha256(zip), 'e14185e89876605e0ac1374f72616e1c8b8b4467b93122fa8916876d72adc2e7');
});

// Texts of several megabytes one after another, so that whatever a writer keeps for a member's
// bytes is used again for later headers and members; after them small members of every form, and
// members longer than such a buffer: ASCII, text whose multi-byte characters outgrow room given
// for its length, and bytes.
test('zip: members past the writer\'s buffers, and headers written where other members were', async () => {
  const realm = loadScripts(['cutter-package-ct01.js']);
  const digits = (length, shift) => Array.from({ length: 10 }, (_, d) => String((d + shift) % 10)).join('')
    .repeat(Math.ceil(length / 10)).slice(0, length);
  const { Uint8Array } = vm.runInContext('({ Uint8Array })', realm);
  const filled = (length, value) => new Uint8Array(length).fill(value);
  const members = [];
  for (let i = 0; i < 7; i += 1) members.push([`sheet${i}.svg`, digits(1500001 + i * 7, i)]);
  for (let i = 0; i < 5; i += 1) {
    members.push([`s${i}.txt`, `${'\u00e9'.repeat(i)}${digits(i * 3, i)}`]);
    members.push([`b${i}.bin`, filled(i * 5, 0xff - i)]);
  }
  members.push(['long.svg', digits(4500003, 3)]);
  members.push(['wide.txt', `${digits(100, 1)}${'\u20ac\ud83d\ude00'.repeat(1600001)}`]);
  members.push(['long.bin', filled(4200001, 0x5a)]);
  members.push(['after.txt', digits(1000, 7)]);
  const zip = await bytesOf(realm.QMSCutterPackageCT01.zip(members));
  checkArchive(zip, members);
  assert.equal(zip.length, 30403309);
  assert.equal(sha256(zip), 'ca372d9d4fa05e601e67e657b81a1079090a60d111222866a27c1593824018d2');
});

// Members whose header and bytes end exactly where a 4 MB buffer ends, or whose last character
// would end one byte past it, and a bytes member of exactly that size: each member is whole, its
// checksum its own, and the one after it in its place.
test('zip: members that end exactly at a 4 MB buffer\'s end or a character past it', async () => {
  const realm = loadScripts(['cutter-package-ct01.js']);
  const { Uint8Array } = vm.runInContext('({ Uint8Array })', realm);
  const BUFFER = 4 * 1024 * 1024;
  // 36 bytes of header and name, then two bytes a character.
  const exact = ['ab.txt', '\u00e9'.repeat((BUFFER - 36) / 2)];
  // 35 bytes of header and name, three ASCII bytes, then three bytes a character: the last one
  // would end a byte past the buffer.
  const over = ['c.txt', `xyz${'\u20ac'.repeat((BUFFER - 35 + 1 - 3) / 3)}`];
  const bytes = ['d.bin', new Uint8Array(BUFFER).fill(0xa5)];
  const members = [exact, ['after1.txt', 'one'], over, ['after2.txt', 'two'], bytes, ['e.txt', ''], ['after3.txt', '\u00e9t\u00e9']];
  checkArchive(await bytesOf(realm.QMSCutterPackageCT01.zip(members)), members);
  checkArchive(await bytesOf(realm.QMSCutterPackageCT01.zip([over, exact, bytes])), [over, exact, bytes]);
});

test('zip: names outside the safe set and archives past the desktop bounds are refused', () => {
  const zip = packer().zip;
  for (const name of ['a b.txt', '../a.txt', 'a/b.txt', 'ä.txt', '']) assert.equal(refusal(() => zip([[name, 'x']])), TEXT.badName, name);
  // A header holds a name's length in two bytes.
  assert.equal(refusal(() => zip([['n'.repeat(65536), 'x']])), TEXT.badName);
  assert.equal(refusal(() => zip([['n'.repeat(65535), 'x']])), null);
  const many = Array.from({ length: 65536 }, (_, i) => [`m${i}`, '']);
  assert.equal(refusal(() => zip(many)), TEXT.tooLarge);
  // One member whose local part alone passes the bound, but not with its central record.
  assert.equal(refusal(() => zip([['big', new Uint8Array(55000000 - 33)]])), TEXT.tooLarge);
  assert.equal(refusal(() => zip([['big', new Uint8Array(55000000 - 33 - 49)]])), null);
  // Text is bounded by its UTF-8 bytes, three a character here, not by its length.
  assert.equal(refusal(() => zip([['big', '\u20ac'.repeat((55000000 - 33 - 49) / 3 + 1)]])), TEXT.tooLarge);
  assert.equal(refusal(() => zip([['big', 'xxx'], ['big2', '\u20ac'.repeat((55000000 - 85 - 84) / 3)]])), null);
});

// A plan with no sheets whose holes carry long labels: the coordinates file is the only large
// member of its package. A preview canvas that hands over four bytes as its PNG.
const labelledPlan = (labels, extra = {}) => ({
  version: 1, width: 100, height: 100, halo: 0.5, notice: 'Split.', tiles: [],
  profile: { name: 'Desk', usableWidth: 100, usableHeight: 100, margin: 1 },
  originalStones: labels.map((label, id) => ({ id, x: 1.5, y: 2.25, r: 1, color: '#112233', label })),
  ...extra,
});
const fourBytePreview = { toBlob: (done) => done(new Blob([new Uint8Array([0x89, 0x50, 0x4e, 0x47])])) };

// Each member of a stored archive as its local headers give it, every checksum held to zlib's.
function localMembers(zip) {
  const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  const found = new Map();
  let at = 0;
  while (view.getUint32(at, true) === 0x04034b50) {
    const size = view.getUint32(at + 18, true);
    const nameLength = view.getUint16(at + 26, true);
    const name = new TextDecoder().decode(zip.subarray(at + 30, at + 30 + nameLength));
    const data = zip.subarray(at + 30 + nameLength, at + 30 + nameLength + size);
    assert.equal(view.getUint32(at + 14, true), crc32(data), name);
    found.set(name, data);
    at += 30 + nameLength + size;
  }
  assert.equal(view.getUint32(at, true), 0x02014b50);
  return found;
}

// Labels of one- to four-byte characters past several 4 MB buffers, of lengths that put the
// buffers' ends at different places in the characters: the coordinates file is written in pieces.
test('create: a coordinates file of many megabytes is the plan as indented JSON, checksummed whole, the members after it in place', async () => {
  const realm = loadScripts(['cutter-package-ct01.js']);
  const pattern = 'x\u00e9\u20ac\ud83d\ude00';
  const label = (length) => pattern.repeat(Math.ceil(length / pattern.length)).slice(0, length);
  const plan = labelledPlan([label(1700001), 'short', label(1700003), '', label(2900007)]);
  const zip = await bytesOf(await realm.QMSCutterPackageCT01.create(plan, fourBytePreview, false));
  const members = localMembers(zip);
  assert.deepEqual([...members.keys()], ['Tile_Layout.png', 'Assembly_Guide.pdf', 'Tile_Coordinates.json', 'Cutting_Information.txt']);
  assert.ok(Buffer.from(members.get('Tile_Coordinates.json')).equals(Buffer.from(JSON.stringify(plan, null, 2))));
  assert.ok(members.get('Tile_Coordinates.json').length > 3 * 4 * 1024 * 1024);
  assert.match(new TextDecoder().decode(members.get('Cutting_Information.txt')), /^Corvenstead private cutter preview\n/);
});

// The bound counts the coordinates file's UTF-8 bytes (three a character here), not its length:
// a package of exactly 55,000,000 bytes before its end record is packed, one byte more is refused.
test('create: a package whose coordinates file takes it past the desktop bound by one byte is refused', async () => {
  const realm = loadScripts(['cutter-package-ct01.js']);
  const create = (plan) => realm.QMSCutterPackageCT01.create(plan, fourBytePreview, false);
  const empty = (await create(labelledPlan([''], { pad: '' }))).size;
  const room = 55000000 + 22 - empty;
  const euros = Math.floor(room / 3);
  const atBound = labelledPlan(['\u20ac'.repeat(euros)], { pad: 'p'.repeat(room - 3 * euros) });
  assert.equal((await create(atBound)).size, 55000022);
  const past = { ...atBound, pad: `${atBound.pad}p` };
  await assert.rejects(create(past), { message: TEXT.tooLarge });
});

// The dialog packs a plan only when the host's second plan is the kept one as JSON text; the
// comparison walks the values instead of writing them, and must decide exactly as the texts do.
test('sameJson: two values are the same exactly when their JSON texts are', async () => {
  const realm = loadScripts(['cutter-package-ct01.js']);
  // Values made in the script's own realm, as the host's parsed replies are.
  const value = (source) => vm.runInContext(`(${source})`, realm);
  const plan = (change = '') => `{ version: 1, tiles: [{ number: 1, stones: [{ id: 0, x: 1.5, r: 0.5, color: '#ff0000' }], svg: '<svg/>' },
    { number: 2, stones: [{ id: 1, x: 2.5, r: 0.5, color: '#00ff00' }${change}], svg: '<svg/>' }], originalStones: [{ id: 0 }, { id: 1 }] }`;
  const cases = [
    [plan(), plan(), true, 'the same plan'],
    [plan(), plan(", { id: 2, x: 3, r: 0.5, color: '#00ff00' }"), false, 'a sheet with one more stone'],
    [plan(), plan().replace("x: 2.5", "x: 2.50001"), false, 'a stone moved in the second sheet'],
    [plan(), plan().replace("'#00ff00'", "'#00FF00'"), false, 'a colour written in capitals'],
    [plan(), plan().replace('originalStones: [{ id: 0 }, { id: 1 }]', 'originalStones: [{ id: 0 }]'), false, 'a shorter top-level list'],
    ['{ a: 1, b: 2 }', '{ b: 2, a: 1 }', false, 'the same members in another order'],
    ['{ a: 1 }', '{ a: 1, b: 2 }', false, 'one more member'],
    ['{ a: 1 }', '{ c: 1 }', false, 'another name'],
    ['[1, 2]', '{ 0: 1, 1: 2 }', false, 'a list and an object'],
    ['{ a: 1 }', '{ a: "1" }', false, 'a number and its text'],
    ['{ a: null }', '{ a: false }', false, 'null and false'],
    ['{ a: 0 }', '{ a: -0 }', true, 'zero and negative zero write alike'],
    ['[NaN, Infinity]', '[null, null]', true, 'numbers without a JSON form are null'],
    ['{ a: 1, b: undefined }', '{ a: 1 }', true, 'a member with no value is left out'],
    ['[1, undefined]', '[1, null]', true, 'a list entry with no value is null'],
    ['{ a: { toJSON: () => 7 } }', '{ a: 7 }', true, 'toJSON writes what it returns'],
    ['{ a: new Date(0) }', '{ a: "1970-01-01T00:00:00.000Z" }', true, 'a date writes its text'],
    ['[[1, 2], { x: [3] }]', '[[1, 2], { x: [3] }]', true, 'nested lists at the top'],
    ['[[1, 2], { x: [3] }]', '[[1, 2], { x: [4] }]', false, 'nested lists that differ deep down'],
    ['"a"', '"a"', true, 'two equal texts'],
    ['null', '{}', false, 'null and an object'],
  ];
  for (const [a, b, same, label] of cases) {
    const left = value(a);
    const right = value(b);
    assert.equal(JSON.stringify(left) === JSON.stringify(right), same, `case itself: ${label}`);
    assert.equal(await realm.QMSCutterPackageCT01.sameJson(left, right), same, label);
    assert.equal(await realm.QMSCutterPackageCT01.sameJson(right, left), same, `${label}, the other way`);
  }
});

function sheet(number, row, column, stones, extra = {}) {
  return { number, row, column, originX: column * 280, originY: row * 280, width: 292.1, height: 292.1, stones, svg: '<svg/>', ...extra };
}

function plan(sheets, changes = {}) {
  return {
    version: 1,
    originalStones: [],
    profile: machine({ name: 'Cricut Maker — 12 × 12 mat' }),
    width: 600, height: 300, geometryBounds: [0, 0, 600, 300],
    geometryFits: false, canvasFits: false, nearLimit: false, fitWidth: 280, fitHeight: 140,
    tiles: sheets, seamsX: [], seamsY: [], halo: 0.25, notice: 'Split into sections.',
    ...changes,
  };
}

const pdfText = (bytes) => new TextDecoder().decode(bytes);

test('guidePDF: pages of 42 lines, the page tree, and every cross-reference offset at its object', () => {
  const sheets = Array.from({ length: 20 }, (_, i) => sheet(i + 1, 0, i, [{ id: i, x: 1, y: 1, r: 1.25, color: '#000000' }]));
  const text = pdfText(packer().guidePDF(plan(sheets)));
  assert.ok(text.startsWith('%PDF-1.4\n'));
  assert.match(text, /2 0 obj\n<< \/Type \/Pages \/Kids \[4 0 R 6 0 R\] \/Count 2 >>\nendobj\n/);
  const xref = text.slice(text.lastIndexOf('\nxref\n') + 1);
  const rows = xref.split('\n');
  assert.equal(rows[1], '0 8');
  assert.equal(rows[2], '0000000000 65535 f ');
  for (let object = 1; object <= 7; object += 1) {
    const offset = Number(rows[2 + object].slice(0, 10));
    assert.ok(text.startsWith(`${object} 0 obj\n`, offset), `object ${object}`);
    assert.match(rows[2 + object], /^\d{10} 00000 n $/);
  }
  assert.equal(Number(text.match(/startxref\n(\d+)\n%%EOF\n$/)[1]), text.lastIndexOf('\nxref\n') + 1);
  assert.match(text, /\/Size 8 \/Root 1 0 R/);
  // The first page holds 42 lines: the first line plus 41 continued with T*.
  const first = text.match(/5 0 obj\n<< \/Length (\d+) >>\nstream\n([\s\S]*?)\nendstream/);
  assert.equal(Number(first[1]), first[2].length);
  assert.equal(first[2].split('\n').length, 42);
  assert.equal((first[2].match(/T\* /g) || []).length, 41);
});

test('guidePDF: escaping, the sorted hole diameters and each colour\'s reference hole from the original stones', () => {
  const stones = [
    { id: 4, x: 5, y: 9, r: 5, color: '#ff0000' },
    { id: 7, x: 3, y: 2, r: 1.25, color: '#ff0000' },
    { id: 9, x: 1, y: 2, r: 1.25, color: '#ff0000' },
    { id: 11, x: 8, y: 1, r: 1.25, color: '#0000ff' },
  ];
  const original = [
    { id: 9, x: 101.5, y: 52, r: 1.25, color: '#ff0000' },
    { id: 7, x: 103.5, y: 52, r: 1.25, color: '#ff0000' },
  ];
  const text = pdfText(packer().guidePDF(plan([sheet(1, 1, 0, stones, { originX: 100, originY: 50 })], {
    originalStones: original,
    profile: machine({ name: 'Mat – 12 × 12 (a\\b) ✂' }),
  })));
  assert.ok(text.includes('(Machine: Mat - 12 x 12 \\(a\\\\b\\) ?) Tj'));
  assert.ok(text.includes('(Configured hole diameters \\(mm\\): 10.0000, 2.5000) Tj'));
  assert.ok(text.includes('(Design 600.0000 x 300.0000 mm | 1 sections) Tj'));
  assert.ok(text.includes('(1 / 2,1 | 100.0000, 50.0000 | 292.1000, 292.1000) Tj'));
  // Colours ascending; the blue hole has no original stone and is placed by the sheet origin.
  assert.ok(text.includes('(  #0000ff: topmost/leftmost hole global 108.0000,51.0000 mm) Tj\nT* (  #ff0000: topmost/leftmost hole global 101.5000,52.0000 mm) Tj'));
  assert.ok(/^[\x0a\x20-\x7e]*$/.test(text), 'the PDF is ASCII');
});

test('design snapshots carry the project machine under cutterCT01, and restoring one brings it back', () => {
  const context = loadScripts([], {});
  const restored = [];
  context.snapshot = () => JSON.stringify({ stones: [], name: 'S' });
  context.restore = (state) => { restored.push(state); };
  loadInto(context, 'cutter-ct01.js');
  const cutter = context.QMSCutterCT01;
  assert.equal(JSON.parse(context.snapshot()).cutterCT01, null);
  assert.equal(cutter.projectFileText('a.qmsproject', '{"stones":[]}'), '{"stones":[]}', 'no machine, no member');
  cutter.adopt(configuration({ units: 'in' }));
  const taken = context.snapshot();
  assert.equal(JSON.parse(taken).cutterCT01.units, 'in');
  cutter.adopt(configuration());
  context.restore(taken);
  assert.equal(restored.length, 1);
  assert.equal(cutter.config.units, 'in');
  // A snapshot whose machine is broken leaves the current one.
  context.restore(JSON.stringify({ cutterCT01: { version: 9 } }));
  assert.equal(cutter.config.units, 'in');
  assert.equal(plain(cutter.projectFileText('a.qms70', '{"stones":[]}')), plain(JSON.stringify({ stones: [], exportCutterCT01: cutter.config })));
  assert.equal(cutter.projectFileText('a.svg', '{"stones":[]}'), '{"stones":[]}');
});

test('request: the visible stones by their design index, mirrored on demand, with their hole radius', async () => {
  const context = loadScripts(['radius70a.js'], {});
  const body = {
    options: { width: 100, height: 80, diameter: 2.8, holeExtra: 0.2, gap: 0.6 },
    layers: [{ color: '#ff0000', hidden: false }, { color: '#00ff00', hidden: true }, { color: '#0000ff' }],
    stones: [{ x: 10, y: 5, color: 0 }, { x: 20, y: 6, color: 1 }, { x: 30, y: 7, color: 2 }],
  };
  const root = { format: 'F', stones: body.stones };
  context.QMSProjectAuthorityG139 = { active: true, project: body, document: root, documentText: '{}', fileName: 'a.qmsproject' };
  loadInto(context, 'cutter-ct01.js');
  const cutter = context.QMSCutterCT01;
  assert.equal(refusal(() => cutter.request(false)), 'Configure a cutting machine first.');
  cutter.adopt(configuration({ smart: false, seamsX: [40] }));
  assert.deepEqual(plain(cutter.request(true)), {
    profile: machine(), width: 100, height: 80, gap: 0.6, split: true, smart: false, seamsX: [40], seamsY: null,
    stones: [{ id: 0, x: 10, y: 5, r: 1.5, color: '#ff0000' }, { id: 2, x: 30, y: 7, r: 1.5, color: '#0000ff' }],
  });
  // The export's mirror box flips x across the design width.
  context.document.getElementById = (id) => (id === 'exportMirror' ? { checked: true } : null);
  assert.deepEqual(plain(cutter.request(false).stones.map((stone) => stone.x)), [90, 70]);
  context.document.getElementById = () => null;
  // A mixed-size record (here around the body) gives each stone its owner's hole from the size
  // table: without a catalogue the earlier table's diameter plus the owner's allowance, whatever hole
  // the owner stores.
  root.mixed70a = { objects: { image: { size: 'SS16', holeExtra: 0.2, holeDiameter70s: 4 },
    text: { size: 'SS8', holeExtra: 0.1, holeDiameter70s: 2.5 } } };
  body.stones[0].owner70a = 'image';
  body.stones[2].owner70a = 'text';
  assert.deepEqual(plain(cutter.request(false).stones.map((stone) => stone.r)), [2.1, 1.25]);
  // Planning needs the host bridge.
  await assert.rejects(cutter.check(false), { message: 'Native Windows cutter planning is unavailable. Existing project retained.' });
});

// A stone of a mixed-size design may carry its own size: its hole is that size's, as the host cuts it,
// not its owner's; the single-template SVG and the package are written from these radii.
test('request: a mixed-size stone with its own size gets that size\'s hole, the others their owner\'s', () => {
  const context = loadScripts(['radius70a.js'], {});
  const mixed70a = { version: 1, catalog70s: 'nominal70s-v1', objects: {
    image: { kind: 'image', size: 'SS10', diameter70s: 2.8, holeExtra: 0.2, holeDiameter70s: 3 } } };
  const body = {
    options: { width: 100, height: 80, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, spaceX: 0, spaceY: 0 },
    layers: [{ color: '#ff0000', hidden: false }],
    stones: [
      { x: 10, y: 5, color: 0, id70a: 's70a-1', owner70a: 'image', size70a: 'SS6' },
      { x: 20, y: 5, color: 0, id70a: 's70a-2', owner70a: 'image' },
      { x: 30, y: 5, color: 0, id70a: 's70a-3', owner70a: 'image', size70a: 'SS40' },
    ],
    mixed70a,
  };
  context.QMSProjectAuthorityG139 = { active: true, project: body, document: body, documentText: '{}', fileName: 'a.qmsproject' };
  loadInto(context, 'cutter-ct01.js');
  const cutter = context.QMSCutterCT01;
  cutter.adopt(configuration());
  assert.deepEqual(plain(cutter.request(false).stones.map((stone) => stone.r)), [1.1, 1.5, 4.35]);
  // A size the catalogue does not know is refused before the host is asked.
  body.stones[0].size70a = 'SS7';
  assert.equal(refusal(() => cutter.request(false)), 'Unsupported stone size.');
});

// The request's radii are the ones the host's export cuts for the same documents.
test('request: every stone of the host\'s rows gets the hole the host cuts it with', () => {
  for (const row of stoneHoleRows) {
    const context = loadScripts(['radius70a.js'], {});
    const root = structuredClone(row.document);
    const body = bodyOf(root);
    context.QMSProjectAuthorityG139 = { active: true, project: body, document: root, documentText: '{}', fileName: 'a.qmsproject' };
    loadInto(context, 'cutter-ct01.js');
    const cutter = context.QMSCutterCT01;
    cutter.adopt(configuration());
    assert.deepEqual(plain(cutter.request(false).stones.map((stone) => stone.r)), row.radii, row.name);
  }
});

// A project file may hide a layer with 1 or a text: the stage draws it hidden, so no cutter sheet
// carries its stones, while a layer whose flag is 0 is drawn and cut.
test('request: a layer hidden by any truthy flag is left out, one hidden by 0 is cut', () => {
  const context = loadScripts([], {});
  const body = {
    options: { width: 100, height: 80, diameter: 2.8, holeExtra: 0.2, gap: 0.6 },
    layers: [{ color: '#ff0000', hidden: 1 }, { color: '#00ff00', hidden: 'yes' }, { color: '#0000ff', hidden: 0 }],
    stones: [{ x: 10, y: 5, color: 0 }, { x: 20, y: 6, color: 1 }, { x: 30, y: 7, color: 2 }],
  };
  context.QMSProjectAuthorityG139 = { active: true, project: body, document: { stones: body.stones }, documentText: '{}', fileName: 'a.qmsproject' };
  loadInto(context, 'cutter-ct01.js');
  const cutter = context.QMSCutterCT01;
  cutter.adopt(configuration({ smart: false, seamsX: [40] }));
  assert.deepEqual(plain(cutter.request(false).stones.map((stone) => stone.id)), [2]);
});
