// Cutting-machine dialog: the user describes or picks the machine a template is cut on, checks the
// open design against it through the host's cutter plan, previews a split (or a fitted) design and
// exports either one verified template SVG or the page's own split package. The SVG and share
// buttons of the export panel come here first, so that no cutting SVG leaves the page unverified
// unless the user asks for exactly that.
//
// The machine rules (`profile`, `checked`), the saved machines and the units work without the
// dialog; everything that plans needs the host's bridge.
//
// Published: QMSCutterCT01 { profile, checked, config, plan, profiles, check, previewFit, applyFit,
// request, open, adopt, exportPackage, exportUnverified, projectFileText, machines, units };
// QMSCutterPresetsCT01 (the verified machines).
(() => {
  'use strict';

  if (Object.prototype.hasOwnProperty.call(window, 'QMSCutterCT01')) return;

  const STORAGE_KEY = 'corvenstead.cutters.ct01';
  const MAX_PROFILES = 30;
  const MAX_SEAMS = 63;
  const MAX_UNDO_STEPS = 25;
  const MAX_TEXT = 120;
  const MAX_SIZE = 100000;
  const OPERATIONS = Object.freeze(['mat', 'matless', 'roll']);
  const PROFILE_KEYS = Object.freeze(['name', 'manufacturer', 'model', 'materialWidth', 'materialHeight',
    'usableWidth', 'usableHeight', 'margin', 'operation']);
  const SIZE_KEYS = Object.freeze(['materialWidth', 'materialHeight', 'usableWidth', 'usableHeight']);
  const PROJECT_EXTENSIONS = Object.freeze(['.qmsproject', '.qms65', '.qms70', '.qms70a', '.qms70p', '.qms70s']);
  const MACHINE_MEMBER = 'exportCutterCT01';  // where a project's document and file hold its machine

  const TEXT = Object.freeze({
    missing: 'Missing cutting machine.',
    names: 'Enter the machine name, manufacturer and model.',
    sizes: 'Enter positive physical measurements.',
    fit: 'Usable area and safety margins must fit the material.',
    unsupported: 'Unsupported saved cutter configuration.',
    savedSeams: 'Invalid saved seam positions; project unchanged.',
    typedSeams: 'Enter increasing seam positions in millimeters.',
    maxProfiles: 'Maximum 30 profiles.',
    machineSaved: 'Machine saved on this computer. Use measurements to attach a snapshot to this project.',
    selectSaved: 'Select a saved machine first.',
    machineUpdated: 'Saved machine updated. This project retains its snapshot until you choose Use these measurements.',
    selectDefault: 'Save/select a machine first.',
    defaultSaved: 'Default saved for future sessions. Existing project snapshot is unchanged.',
    machineRemoved: 'Saved machine removed. Project measurements retained.',
    storageFailed: 'Local storage unavailable; project saves still preserve the selected machine.',
    savedUnread: 'Some saved machines could not be read; they are kept unchanged on this computer.',
    // Why the list is full when it shows fewer than 30: the rest are entries of another copy of
    // the page, which only that copy can change or remove.
    unreadFill: (count) => `${count === 1 ? 'One of them is a saved machine' : `${count} of them are saved machines`} this version cannot read, kept unchanged on this computer; remove ${count === 1 ? 'it' : 'them'} in the version that saved ${count === 1 ? 'it' : 'them'}.`,
    snapshotSaved: 'Project machine snapshot saved in this design. Artwork and hole sizes are unchanged.',
    projectGone: 'The project closed before its machine was recorded; nothing was changed.',
    // While the host makes the machine a step of the project's history: it sends the whole layout
    // back, seconds for a large one.
    choosing: 'Choosing the cutting machine…',
    noConfig: 'Configure a cutting machine first.',
    noBridge: 'Native Windows cutter planning is unavailable. Existing project retained.',
    noProject: 'Create or open a project first.',
    wait: 'Wait for the current preview.',
    waitClose: 'Wait for the preview to finish.',
    checking: 'Checking every full hole and its spacing…',
    changed: 'Design or machine changed; check again.',
    splitting: 'Splitting the design into sheets for the package…',
    packing: 'Checking the sheets again and packing them into the ZIP…',
    checkingExport: (name) => `Checking every hole against ${name}…`,
    sections: ' sections. Hole sizes, colors and global positions are preserved. Review overlapping sheet origins before export.',
    canvasTooBig: 'Holes fit, but the SVG canvas exceeds the cutting area. Split or safely regenerate; do not scale the SVG.',
    exceedsCheck: 'Design Exceeds Cutting Area. Make my design fit, split into templates, change machine or return to editing.',
    fitRefused: 'Safe Fit currently supports unprotected uniform-size image/sample designs. Split to preserve mixed-size, text-owned or protected edits.',
    alreadyFits: 'The design already fits.',
    regenerating: 'Regenerating artwork at a smaller area; hole size is unchanged…',
    noHoles: 'No holes fit the smaller artwork. Original retained.',
    stillTooBig: 'Regenerated artwork does not fit; split instead.',
    notRestored: 'Original state could not be restored exactly; preview refused.',
    previewStale: 'Preview is stale; regenerate it.',
    previewOpen: 'Finish or cancel the native preview first.',
    busy: 'Finish the current operation first.',
    exportPreviewOpen: 'Finish or cancel the current native preview before exporting.',
    fitApplied: 'Fitted artwork applied. Undo restores the original. Recheck before export.',
    // While Apply sets the fitted size and regenerates the artwork again: seconds for a large design.
    fitApplying: 'Applying the fitted preview…',
    templateStale: 'Template preview is stale; check again.',
    templateChanged: 'Template validation changed; preview again.',
    packagingChanged: 'Design changed while packaging; export cancelled.',
    noMachineConfigured: 'No machine configured. Set one up, or explicitly export without machine verification.',
    exportChanged: 'Design changed; export cancelled.',
    exceedsExport: 'Design Exceeds Cutting Area. Fit, split, change machine or return to editing.',
    singleChanged: 'Safe single-template export changed; check again.',
    unavailable: 'Cutter verification unavailable.',
    failed: 'Cutter operation failed.',
    localChange: 'The canvas contains an unsupported local change. Refresh the native project before continuing.',
    shareTitle: 'Corvenstead rhinestone template',
    specLink: 'Manufacturer specification (specific model; verify material/tool limits)',
  });

  // Each maker's own page for the model the preset was measured on.
  const PRESETS = Object.freeze([
    Object.freeze({
      id: 'cricut-maker-12', name: 'Cricut Maker — 12 × 12 mat', manufacturer: 'Cricut', model: 'Maker (original)',
      materialWidth: 304.8, materialHeight: 304.8, usableWidth: 292.1, usableHeight: 292.1, margin: 2, operation: 'mat',
      source: 'https://cricut.com/en-us/cutting-machines/cricut-maker/cricut-maker',
    }),
    Object.freeze({
      id: 'cricut-maker-24', name: 'Cricut Maker — 12 × 24 mat', manufacturer: 'Cricut', model: 'Maker (original)',
      materialWidth: 304.8, materialHeight: 609.6, usableWidth: 292.1, usableHeight: 596.9, margin: 2, operation: 'mat',
      source: 'https://cricut.com/en-us/cutting-machines/cricut-maker/cricut-maker',
    }),
    Object.freeze({
      id: 'brother-sdx900-12', name: 'Brother SDX900 — 12 × 12 mat', manufacturer: 'Brother', model: 'ScanNCut DX SDX900',
      materialWidth: 305, materialHeight: 305, usableWidth: 296, usableHeight: 298, margin: 2, operation: 'mat',
      source: 'https://www.brother-usa.com/products/sdx900',
    }),
  ]);

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const failure = (text) => new Error(text);
  const copyJson = (value) => (value === null || value === undefined ? null : JSON.parse(JSON.stringify(value)));

  // ---- The machine rules --------------------------------------------------------------------------

  // U+0000–U+001F and U+007F–U+009F.
  const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

  function profile(p) {
    if (!isObject(p)) throw failure(TEXT.missing);
    const clean = {};
    for (const key of PROFILE_KEYS) clean[key] = p[key];
    for (const key of ['name', 'manufacturer', 'model']) {
      const text = clean[key];
      if (typeof text !== 'string' || text.trim() === '' || [...text].length > MAX_TEXT || CONTROL.test(text)) {
        throw failure(TEXT.names);
      }
    }
    for (const key of SIZE_KEYS) {
      const value = clean[key];
      if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0 || value > MAX_SIZE) throw failure(TEXT.sizes);
    }
    const margin = clean.margin;
    const fits = typeof margin === 'number' && Number.isFinite(margin) && margin >= 0 &&
      2 * margin < Math.min(clean.usableWidth, clean.usableHeight) &&
      clean.usableWidth <= clean.materialWidth && clean.usableHeight <= clean.materialHeight &&
      OPERATIONS.includes(clean.operation);
    if (!fits) throw failure(TEXT.fit);
    // A negative zero margin is a zero margin.
    if (Object.is(clean.margin, -0)) clean.margin = 0;
    return clean;
  }

  function savedSeams(list) {
    if (list === null || list === undefined) return null;
    if (!Array.isArray(list) || list.length > MAX_SEAMS) throw failure(TEXT.savedSeams);
    let before = 0;
    for (const value of list) {
      if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0 || value <= before) throw failure(TEXT.savedSeams);
      before = value;
    }
    return [...list];
  }

  function checked(c) {
    if (c === null || c === undefined) return null;
    if (!isObject(c) || c.version !== 1 || (c.units !== 'mm' && c.units !== 'in') || c.format !== 'svg') {
      throw failure(TEXT.unsupported);
    }
    const clean = profile(c.profile);
    return {
      version: 1,
      profile: clean,
      units: c.units,
      format: 'svg',
      smart: c.smart === true,
      seamsX: savedSeams(c.seamsX),
      seamsY: savedSeams(c.seamsY),
    };
  }

  // ---- Display units ---------------------------------------------------------------------------------

  const factor = (units) => (units === 'in' ? 25.4 : 1);

  // A stored millimetre length as the dialog shows it.
  function show(mm, units) {
    return Number((mm / factor(units)).toFixed(6));
  }

  // A typed length in millimetres. Inches go through 254 / 10 so that a whole number of inches
  // lands on the millimetre value a person would write (12 in → 304.8, not 304.79999999999995).
  function toMillimetres(value, units) {
    return units === 'in' ? (value * 254) / 10 : value;
  }

  // Seam positions are typed in millimetres whatever the display units; blank means automatic.
  function seams(text) {
    const trimmed = String(text ?? '').trim();
    if (trimmed === '') return null;
    const parts = trimmed.split(',');
    if (parts.length > MAX_SEAMS) throw failure(TEXT.typedSeams);
    let before = 0;
    return parts.map((part) => {
      const piece = part.trim();
      const value = piece === '' ? NaN : Number(piece);
      if (!Number.isFinite(value) || value <= 0 || value <= before) throw failure(TEXT.typedSeams);
      before = value;
      return value;
    });
  }

  // ---- Saved machines -------------------------------------------------------------------------------

  function storage() {
    try {
      return window.localStorage || null;
    } catch (_) {
      return null;
    }
  }

  function emptyRecord() {
    return { version: 1, profiles: [], defaultId: null };
  }

  // What this page could not read of the stored record. The record is shared with other copies of
  // the page (an older or a newer one may have written it), and every change writes it back whole:
  // an entry this page cannot read goes back as it was, and a record it cannot read at all is
  // copied to a key of its own before the first write replaces it.
  let unread = { entries: [], defaultId: null, text: null };
  // Whether the user still has to hear that some saved machines could not be read.
  let unreadUntold = false;

  // Whether the last readRecord read the storage.
  let recordRead = false;
  // Whether the user has heard, or hears with the next opening of the dialog, that the storage
  // refused to read the record (the program's shared storage does when its file is damaged) since
  // it last read it.
  let refusalTold = false;

  // The stored record as this page can use it; what it cannot read is kept in `unread`. A storage
  // that cannot be read at all gives `kept`, and `unread` stays as it was.
  function readRecord(kept = emptyRecord()) {
    recordRead = false;
    let text = null;
    try {
      const store = storage();
      if (!store) return kept;
      text = store.getItem(STORAGE_KEY);
    } catch (_) {
      // The machines stored there are not lost, only out of this page's reach.
      if (!refusalTold) unreadUntold = true;
      refusalTold = true;
      return kept;
    }
    recordRead = true;
    refusalTold = false;
    unread = { entries: [], defaultId: null, text: null };
    if (typeof text !== 'string') return emptyRecord();
    let stored = null;
    try {
      stored = JSON.parse(text);
    } catch (_) {
      stored = null;
    }
    if (!isObject(stored) || stored.version !== 1 || !Array.isArray(stored.profiles) ||
        stored.profiles.length > MAX_PROFILES) {
      unread.text = text;
      return emptyRecord();
    }
    const profiles = [];
    for (const entry of stored.profiles) {
      try {
        if (!isObject(entry) || typeof entry.id !== 'string' || entry.id === '' ||
            profiles.some((known) => known.id === entry.id)) throw failure('entry');
        profiles.push({ id: entry.id, profile: profile(entry.profile) });
      } catch (_) {
        unread.entries.push(copyJson(entry));
      }
    }
    const named = (id) => (entry) => isObject(entry) && entry.id === id;
    const defaultId = profiles.some(named(stored.defaultId)) ? stored.defaultId : null;
    if (defaultId === null && unread.entries.some(named(stored.defaultId))) unread.defaultId = stored.defaultId;
    return { version: 1, profiles, defaultId };
  }

  const unreadText = () => JSON.stringify([unread.entries, unread.text]);
  const nothingUnread = unreadText();

  let record = readRecord();
  if (unreadText() !== nothingUnread) unreadUntold = true;
  // The changes the storage refused since the last write it took, oldest first: each is made again
  // on the stored record before the next change, and goes with the next write. Each does nothing
  // when made twice, or when the machine it is about is gone.
  let refused = [];

  // Another window of the program shares the record and may have changed it since this page read
  // it: every change starts from the stored record, so that it never writes back an older list over
  // the machines saved, changed or removed there, and a refused change goes onto what is stored now.
  function refresh() {
    const before = unreadText();
    record = readRecord(record);
    for (const change of refused) change();
    const now = unreadText();
    if (now !== before && now !== nothingUnread) unreadUntold = true;
  }

  // How often a change is made again on a record that other windows keep changing between this
  // page's read and its write, before the change waits like a refused one.
  const WRITE_ATTEMPTS = 5;

  // Makes `change` on the page's record and stores the record; `id` as for writeRecord. Called right
  // after refresh: a record it could not read may hold what another window changed since, which
  // this page's record written over it would undo, so the change then waits like a refused one. A
  // write the storage refuses because another window changed the record after this page read it
  // is made again at once on what that window stored.
  function changeRecord(change, id = null) {
    change();
    refused.push(change);
    for (let attempt = 1; ; attempt += 1) {
      if (!recordRead) throw storageRefusal(id);
      try {
        writeRecord(id);
        return;
      } catch (error) {
        if (!error.moved || attempt === WRITE_ATTEMPTS) throw error;
      }
      refresh();
    }
  }

  // A record this page could not read keeps its text under the first free key beside the record's.
  function setAsideUnread(store) {
    if (unread.text === null) return;
    for (let n = 1; n <= MAX_PROFILES; n += 1) {
      const key = `${STORAGE_KEY}.unread${n === 1 ? '' : `.${n}`}`;
      const there = store.getItem(key);
      if (there === null) store.setItem(key, unread.text);
      if (there === null || there === unread.text) {
        unread.text = null;
        return;
      }
    }
    // Every key beside the record is taken: the record stays as it is rather than be lost.
    throw failure('full');
  }

  // `id`: the entry the change was about, which the refusal carries so that the dialog can still
  // select the entry the page keeps. `moved`: the storage refused the write because the stored
  // value changed after this page read it (the program's shared storage does).
  function storageRefusal(id, moved = false) {
    const refusal = failure(TEXT.storageFailed);
    refusal.id = id;
    refusal.moved = moved;
    return refusal;
  }

  function writeRecord(id = null) {
    try {
      const store = storage();
      if (!store) throw failure('none');
      setAsideUnread(store);
      store.setItem(STORAGE_KEY, JSON.stringify({
        version: 1,
        profiles: [...record.profiles, ...unread.entries],
        defaultId: record.defaultId ?? unread.defaultId,
      }));
      refused = [];
    } catch (error) {
      throw storageRefusal(id, isObject(error) && error.name === 'InvalidModificationError');
    }
  }

  function newId() {
    if (window.crypto && typeof window.crypto.randomUUID === 'function') return window.crypto.randomUUID();
    const bytes = new Uint8Array(16);
    window.crypto.getRandomValues(bytes);
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }

  const findEntry = (id) => record.profiles.find((entry) => entry.id === id) || null;

  const machines = Object.freeze({
    list: () => copyJson(record),
    reload() {
      refresh();
      return copyJson(record);
    },
    // Each change is kept in this page even when the storage refuses it; the refusal is reported.
    save(p) {
      const clean = profile(p);
      refresh();
      // The entries kept unread count too: a record of more than 30 is one nobody can read.
      if (record.profiles.length + unread.entries.length >= MAX_PROFILES) {
        const hidden = unread.entries.length;
        throw failure(hidden === 0 ? TEXT.maxProfiles : `${TEXT.maxProfiles} ${TEXT.unreadFill(hidden)}`);
      }
      const id = newId();
      changeRecord(() => {
        // Made again after another window filled the list, it would make a record nobody can read.
        if (findEntry(id) === null && record.profiles.length + unread.entries.length < MAX_PROFILES) {
          record.profiles.push({ id, profile: copyJson(clean) });
        }
      }, id);
      // Another window filled the list between this page's read and its write.
      if (findEntry(id) === null) throw failure(TEXT.maxProfiles);
      return { id, message: TEXT.machineSaved };
    },
    update(id, p) {
      refresh();
      if (findEntry(id) === null) throw failure(TEXT.selectSaved);
      const clean = profile(p);
      changeRecord(() => {
        const entry = findEntry(id);
        if (entry !== null) entry.profile = copyJson(clean);
      }, id);
      // Another window removed the machine between this page's read and its write.
      if (findEntry(id) === null) throw failure(TEXT.selectSaved);
      return { id, message: TEXT.machineUpdated };
    },
    setDefault(id) {
      refresh();
      if (findEntry(id) === null) throw failure(TEXT.selectDefault);
      changeRecord(() => {
        if (findEntry(id) === null) return;
        record.defaultId = id;
        unread.defaultId = null;
      }, id);
      if (findEntry(id) === null) throw failure(TEXT.selectDefault);
      return { id, message: TEXT.defaultSaved };
    },
    remove(id) {
      refresh();
      if (findEntry(id) === null) throw failure(TEXT.selectSaved);
      changeRecord(() => {
        record.profiles = record.profiles.filter((entry) => entry.id !== id);
        // A second entry under the same id, kept unread beside the listed one, would be the first
        // under it at the next start and bring the removed machine back.
        unread.entries = unread.entries.filter((entry) => !(isObject(entry) && entry.id === id));
        if (record.defaultId === id) record.defaultId = null;
      });
      return { id, message: TEXT.machineRemoved };
    },
  });

  // ---- The current configuration, plan and preview ---------------------------------------------------

  function configFor(p, units = 'mm') {
    return { version: 1, profile: profile(p), units, format: 'svg', smart: true, seamsX: null, seamsY: null };
  }

  let config = null;
  {
    const chosen = record.defaultId === null ? null : findEntry(record.defaultId);
    if (chosen !== null) config = configFor(chosen.profile);
  }
  let plan = null;          // the last plan, kept with the signature it was made at
  let fit = null;           // the fitted preview: { state, plan, width, height }
  let madeAt = null;        // the design signature of plan and fit
  let epoch = 0;            // moves on with every change that makes replies in flight stale
  let busy = false;

  function discard() {
    plan = null;
    fit = null;
    madeAt = null;
    epoch += 1;
    reflect();
  }

  const sameConfig = (a, b) => JSON.stringify(a) === JSON.stringify(b);

  // The project session, when one is open and takes edits: the machine is then a step of its
  // history, which undo takes back and redo brings again.
  function historyRoad() {
    const session = authority();
    return session && session.active && typeof session.edit === 'function' ? session : null;
  }

  // Adopts a configuration for the project; resolves true when it differed from the current one.
  // Without a project session it is taken at once (before the first await).
  async function adopt(next) {
    const clean = checked(next);
    if (sameConfig(clean, config)) return false;
    const session = historyRoad();
    if (session === null) {
      config = clean;
      if (typeof window.markDirty === 'function') window.markDirty();
      discard();
      return true;
    }
    // The snapshot that shows the step brings the machine in (the project mirror's listener below),
    // and the step marks the project unsaved as every step does. The dialog and the page's line say
    // it is under way; the page's line takes the host's answer or refusal, the dialog what follows.
    say(TEXT.choosing, 'info');
    try {
      await session.edit({ action: 'cutting_machine', configuration: clean }, { latest: true, working: TEXT.choosing });
    } finally {
      if (form.status && form.status.textContent === TEXT.choosing) say('', 'info');
    }
    // A document that held this machine already made no step; the page takes it all the same.
    if (!sameConfig(clean, config) && sameConfig(documentMachine(session).config, clean)) {
      config = clean;
      discard();
    }
    // False when the project went away before its turn came.
    return sameConfig(clean, config);
  }

  // ---- The design --------------------------------------------------------------------------------------

  const authority = () => (isObject(window.QMSProjectAuthorityG139) ? window.QMSProjectAuthorityG139 : null);

  function design() {
    const session = authority();
    const body = session && session.active ? session.project : null;
    if (!isObject(body) || !Array.isArray(body.stones)) throw failure(TEXT.noProject);
    return { body, text: session.documentText, fileName: session.fileName };
  }

  let mirrorOverride = null;  // the export's own mirror choice while an intercepted export runs

  function mirrored() {
    if (mirrorOverride !== null) return mirrorOverride;
    const box = document.getElementById('exportMirror');
    return box !== null && box.checked === true;
  }

  // The design signature: the document's JSON text, the mirror setting and the configuration, the
  // same exactly when their JSON texts together are. Written as one JSON text it copied the whole
  // document and looked at every character of it for escaping, tens of milliseconds on a large
  // design at each check; the document's text is kept as it is and compared as a string instead
  // (the text a session still holds is the very same string, found equal at once).
  function signature() {
    const session = authority();
    const text = session && session.active ? session.documentText : null;
    const isText = typeof text === 'string';
    return Object.freeze({
      isText,
      text: isText ? text : JSON.stringify([text]),
      rest: JSON.stringify([mirrored(), config]),
    });
  }

  const sameSignature = (a, b) => a !== null && b !== null && a.isText === b.isText && a.rest === b.rest && a.text === b.text;

  // The mixed-size record of the design, found as the host finds it; a fitted candidate body is
  // read as if it stood in the open document.
  function mixedRecord(body) {
    const session = authority();
    return window.KVStoneRules.mixedRecord(session ? session.document : null, body);
  }

  // Each stone's hole radius: in a uniform layout the stone diameter plus the hole allowance; a
  // mixed-size stone's the one the host cuts it with, and a stone the size catalogue refuses is
  // refused here too, in its sentence, before any sheet is planned.
  function holeReader(body, mixed) {
    if (mixed !== null) {
      if (!window.Radius70A) throw failure(TEXT.unavailable);
      return window.KVStoneRules.mixedHoleReader(mixed);
    }
    const options = isObject(body.options) ? body.options : {};
    const radius = (Number(options.diameter) + Number(options.holeExtra)) * 0.5;
    return () => radius;
  }

  function request(split = false, chosen = config) {
    if (chosen === null) throw failure(TEXT.noConfig);
    return requestFor(design().body, split, chosen);
  }

  // A finite number's shortest decimal as an integer and a scale: value = digits / 10^scale.
  function decimalOf(value) {
    const [mantissa, exponent = '0'] = String(value).toLowerCase().split('e');
    const [whole, fraction = ''] = mantissa.split('.');
    const scale = fraction.length - Number(exponent);
    const digits = BigInt(whole + fraction);
    return scale < 0 ? { digits: digits * 10n ** BigInt(-scale), scale: 0 } : { digits, scale };
  }

  // a − b of the decimals the page holds, done on their digits: a mirrored x of 254 − 156.7617 is
  // 97.2383, not the binary difference 97.23830000000001, whose noise can push a pair standing
  // exactly at the spacing limit over it in the host's exact check.
  function decimalDifference(a, b) {
    if (!Number.isFinite(a) || !Number.isFinite(b)) return a - b;
    const p = decimalOf(a);
    const q = decimalOf(b);
    const scale = Math.max(p.scale, q.scale);
    const difference = p.digits * 10n ** BigInt(scale - p.scale) - q.digits * 10n ** BigInt(scale - q.scale);
    const negative = difference < 0n;
    const text = (negative ? -difference : difference).toString().padStart(scale + 1, '0');
    const split = text.length - scale;
    return Number(`${negative ? '-' : ''}${text.slice(0, split)}${scale > 0 ? `.${text.slice(split)}` : ''}`);
  }

  // The plan request of one design body: the open project, or a fitted candidate; `chosen` is the
  // machine configuration it is checked against (the project's, unless an export names another).
  function requestFor(body, split, chosen = config) {
    const holeOf = holeReader(body, mixedRecord(body));
    const options = isObject(body.options) ? body.options : {};
    const layers = Array.isArray(body.layers) ? body.layers : [];
    const width = Number(options.width);
    const flip = mirrored();
    const stones = [];
    body.stones.forEach((stone, index) => {
      if (!isObject(stone)) return;
      const layer = layers[stone.color];
      if (!isObject(layer) || window.KVStoneRules.layerHidden(layer)) return;
      stones.push({
        id: index,
        x: flip ? decimalDifference(width, stone.x) : stone.x,
        y: stone.y,
        r: holeOf(stone),
        color: String(layer.color),
      });
    });
    const built = {
      profile: { ...chosen.profile },
      width,
      height: Number(options.height),
      gap: Number(options.gap ?? 0),
      stones,
      split: split === true,
      smart: chosen.smart,
      seamsX: chosen.seamsX === null ? null : [...chosen.seamsX],
      seamsY: chosen.seamsY === null ? null : [...chosen.seamsY],
    };
    return built;
  }

  async function callPlan(built) {
    const host = window.CorvensteadHost;
    if (!host || typeof host.invoke !== 'function') throw failure(TEXT.noBridge);
    const reply = await host.invoke('native_cutter_plan', { request: built });
    if (!isObject(reply) || !Array.isArray(reply.tiles) || !Array.isArray(reply.originalStones) ||
        typeof reply.canvasFits !== 'boolean' || typeof reply.geometryFits !== 'boolean') {
      throw failure(TEXT.unavailable);
    }
    return reply;
  }

  // The canvas shows a preview or a drag, not the project the file would be cut from; the other
  // export buttons refuse the same way, by the same rule of the session's.
  function refuseOverShownPreview() {
    const session = authority();
    if (session && session.drawsUncommitted === true) throw failure(TEXT.exportPreviewOpen);
  }

  // Pending edits first; then every check of the editor that is switched on may refuse.
  async function preExportChecks() {
    if (typeof window.flush === 'function') await window.flush();
    const session = authority();
    // A save waiting for its file dialog is no change of the project's: the export waits for it.
    if (session && session.saving === true) throw failure(TEXT.busy);
    if (session && session.busy) throw failure(TEXT.localChange);
    refuseOverShownPreview();
    if (typeof window.validateExport === 'function') await window.validateExport();
    // The host's exports refuse a palette, and a mixed-size design whose text objects, owners or
    // spacing, they cannot take; a cutting file made here from the same design is refused with the
    // same sentence.
    if (session && session.active && window.KVStoneRules) {
      window.KVStoneRules.checkExportPalette(session.document, session.project);
      window.KVStoneRules.checkMixedExportInput(session.document, session.project);
    }
  }

  // The save command refuses a proposed name holding a control character or one of / \ : * ? " < > |,
  // or longer than 180 bytes, before its dialog opens; a project file may be named with any of them,
  // and its cutting files would then never be saved. Such characters become "_", and the stem is cut
  // at a whole character to leave room for the longest ending, "-Split.zip".
  const PROPOSED_NAME_BYTES = 180;
  const LONGEST_ENDING = '-Split.zip';

  function proposableStem(base) {
    const replaced = base.replace(/[\u0000-\u001f\u007f-\u009f/\\:*?"<>|]/g, '_');
    const room = PROPOSED_NAME_BYTES - LONGEST_ENDING.length;
    const encoder = new TextEncoder();
    let kept = '';
    let bytes = 0;
    for (const character of replaced) {
      bytes += encoder.encode(character).length;
      if (bytes > room) break;
      kept += character;
    }
    return kept;
  }

  function stem() {
    const name = (() => {
      try {
        return design().fileName || '';
      } catch (_) {
        return '';
      }
    })();
    const base = proposableStem(name.replace(/\.[^./\\]*$/, ''));
    return base === '' ? 'Corvenstead-native' : base;
  }

  // ---- The dialog -------------------------------------------------------------------------------------

  const byId = (id) => document.getElementById(id);
  const dialog = byId('kv-cutter');
  const field = (id) => (dialog ? byId(id) : null);
  const form = {
    preset: field('cutterPreset'),
    saved: field('cutterSaved'),
    name: field('cutterName'),
    manufacturer: field('cutterManufacturer'),
    model: field('cutterModel'),
    materialWidth: field('cutterMaterialWidth'),
    materialHeight: field('cutterMaterialHeight'),
    usableWidth: field('cutterUsableWidth'),
    usableHeight: field('cutterUsableHeight'),
    margin: field('cutterMargin'),
    operation: field('cutterOperation'),
    units: field('cutterUnits'),
    smart: field('cutterSmart'),
    seamsX: field('cutterSeamsX'),
    seamsY: field('cutterSeamsY'),
    perColour: field('cutterPerColour'),
    link: field('cutterSpecLink'),
    status: field('cutterStatus'),
    canvas: field('cutterPreview'),
  };
  const LENGTH_FIELDS = ['materialWidth', 'materialHeight', 'usableWidth', 'usableHeight', 'margin'];
  let shownUnits = 'mm';
  // The exact millimetres behind each length the form shows, with the text shown for it. A length
  // shown rounded (2 mm is 0.07874 in) is only an approximation of its value: read back, or carried
  // through a change of units, it would move the machine's measurement although nobody typed in it.
  // A field whose text is still the one shown keeps its exact value; only typed text is converted.
  const exactLengths = new Map();

  function showLength(key, mm) {
    const input = form[key];
    if (!input) return;
    if (Number.isFinite(mm)) {
      input.value = String(show(mm, shownUnits));
      exactLengths.set(key, { text: input.value, mm });
    } else {
      input.value = '';
      exactLengths.delete(key);
    }
  }

  // The form's length in millimetres: the exact value while the field shows it, else the typed text.
  function formLength(key, units) {
    const input = form[key];
    if (!input) return NaN;
    const kept = exactLengths.get(key);
    if (kept && kept.text === input.value) return kept.mm;
    const text = input.value.trim();
    return toMillimetres(text === '' ? NaN : Number(text), units);
  }

  function say(text, tone = 'info') {
    if (form.status) {
      form.status.textContent = text;
      form.status.dataset.tone = tone;
    }
  }

  // A split preview of the design as it is now, which the package is made of.
  const splitShown = () => plan !== null && plan.tiles.length > 0 && sameSignature(madeAt, signature());

  // A machine the form shows, complete enough to split for: Split and the package both take it as
  // the project's machine, so neither waits for "Use these measurements for project".
  function formHoldsMachine() {
    if (!dialog || !dialog.open) return false;
    try {
      checked(formConfig());
      return true;
    } catch (_) {
      return false;
    }
  }

  function reflect() {
    if (!dialog) return;
    const machine = config !== null || formHoldsMachine();
    const packageButton = byId('cutterPackage');
    // Without a split preview the package makes one itself; it needs only a machine and a project.
    if (packageButton) {
      const session = authority();
      packageButton.disabled = !machine || !session || !session.active;
    }
    const packageNote = byId('cutterPackageNote');
    if (packageNote) packageNote.hidden = !machine || splitShown();
    const applyButton = byId('cutterApply');
    if (applyButton) applyButton.disabled = fit === null;
  }

  function showLink(address) {
    if (!form.link) return;
    if (typeof address === 'string' && /^https:\/\//.test(address)) {
      form.link.href = address;
      form.link.textContent = TEXT.specLink;
      form.link.hidden = false;
    } else {
      form.link.removeAttribute('href');
      form.link.textContent = '';
      form.link.hidden = true;
    }
  }

  function fillForm(p, units, options = {}) {
    if (!dialog) return;
    shownUnits = units === 'in' ? 'in' : 'mm';
    if (form.units) form.units.value = shownUnits;
    for (const key of ['name', 'manufacturer', 'model', 'operation']) {
      if (form[key] && p && typeof p[key] === 'string') form[key].value = p[key];
    }
    // A saved or opened machine may name a maker the list does not offer: it joins the list, so
    // that the form shows (and keeps) the machine as it is.
    const maker = form.manufacturer;
    if (maker && maker.tagName === 'SELECT' && p && typeof p.manufacturer === 'string' && p.manufacturer !== '' &&
        maker.value !== p.manufacturer) {
      const option = document.createElement('option');
      option.value = p.manufacturer;
      option.textContent = p.manufacturer;
      maker.append(option);
      maker.value = p.manufacturer;
    }
    for (const key of LENGTH_FIELDS) showLength(key, p ? p[key] : NaN);
    if (options.smart !== undefined && form.smart) form.smart.checked = options.smart === true;
    if (options.seamsX !== undefined && form.seamsX) form.seamsX.value = Array.isArray(options.seamsX) ? options.seamsX.join(', ') : '';
    if (options.seamsY !== undefined && form.seamsY) form.seamsY.value = Array.isArray(options.seamsY) ? options.seamsY.join(', ') : '';
  }

  function formProfile() {
    const p = {};
    for (const key of ['name', 'manufacturer', 'model', 'operation']) p[key] = form[key] ? form[key].value : '';
    for (const key of LENGTH_FIELDS) p[key] = formLength(key, shownUnits);
    return profile(p);
  }

  function formConfig() {
    return {
      version: 1,
      profile: formProfile(),
      units: shownUnits,
      format: 'svg',
      smart: form.smart ? form.smart.checked === true : true,
      seamsX: seams(form.seamsX ? form.seamsX.value : ''),
      seamsY: seams(form.seamsY ? form.seamsY.value : ''),
    };
  }

  function fillSaved() {
    if (!form.saved) return;
    const chosen = form.saved.value;
    form.saved.replaceChildren();
    const none = document.createElement('option');
    none.value = '';
    none.textContent = record.profiles.length === 0 ? 'No saved machines' : 'Saved machines…';
    form.saved.append(none);
    for (const entry of record.profiles) {
      const option = document.createElement('option');
      option.value = entry.id;
      option.textContent = entry.id === record.defaultId ? `${entry.profile.name} (default)` : entry.profile.name;
      form.saved.append(option);
    }
    if (findEntry(chosen) !== null) form.saved.value = chosen;
  }

  function fillPresets() {
    if (!form.preset) return;
    form.preset.replaceChildren();
    const none = document.createElement('option');
    none.value = '';
    none.textContent = 'Verified machines…';
    form.preset.append(none);
    for (const preset of PRESETS) {
      const option = document.createElement('option');
      option.value = preset.id;
      option.textContent = preset.name;
      form.preset.append(option);
    }
  }

  // ---- The preview drawing --------------------------------------------------------------------------

  function draw(shown) {
    const canvas = form.canvas;
    if (!canvas || typeof canvas.getContext !== 'function') return;
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    ctx.setLineDash([]);
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, 900, 420);
    if (!shown || !(shown.width > 0) || !(shown.height > 0)) return;
    const z = Math.min((900 - 30) / shown.width, (420 - 30) / shown.height);
    const at = (value) => 15 + value * z;
    ctx.strokeStyle = '#555';
    ctx.lineWidth = 1;
    ctx.strokeRect(15, 15, shown.width * z, shown.height * z);
    for (const stone of shown.originalStones) {
      ctx.beginPath();
      ctx.fillStyle = String(stone.color);
      ctx.arc(at(stone.x), at(stone.y), Math.max(0, stone.r * z), 0, Math.PI * 2);
      ctx.fill();
    }
    ctx.strokeStyle = '#c33753';
    ctx.setLineDash([4, 3]);
    for (const x of Array.isArray(shown.seamsX) ? shown.seamsX : []) {
      ctx.beginPath();
      ctx.moveTo(at(x), at(0));
      ctx.lineTo(at(x), at(shown.height));
      ctx.stroke();
    }
    for (const y of Array.isArray(shown.seamsY) ? shown.seamsY : []) {
      ctx.beginPath();
      ctx.moveTo(at(0), at(y));
      ctx.lineTo(at(shown.width), at(y));
      ctx.stroke();
    }
    ctx.setLineDash([]);
    ctx.fillStyle = '#88223d';
    ctx.font = '12px sans-serif';
    const margin = shown.profile ? Number(shown.profile.margin) : 0;
    const halo = Number(shown.halo) || 0;
    for (const sheet of shown.tiles) {
      ctx.fillText(String(sheet.number), at(sheet.originX + halo + margin + 2 / z), at(sheet.originY + halo + margin + 14 / z));
    }
  }

  // ---- Actions ------------------------------------------------------------------------------------------

  // The host bridge rejects with the failure sentence itself, the page's own checks with an Error.
  const failureText = (error, fallback = TEXT.failed) => (error && typeof error.message === 'string' && error.message !== ''
    ? error.message : typeof error === 'string' && error !== '' ? error : fallback);

  // One dialog action at a time; its failure is shown in red in the dialog's status line.
  async function action(body) {
    if (busy) {
      say(TEXT.wait, 'error');
      throw failure(TEXT.wait);
    }
    busy = true;
    if (dialog) dialog.toggleAttribute('data-busy', true);
    try {
      return await body();
    } catch (error) {
      say(failureText(error), 'error');
      throw error;
    } finally {
      busy = false;
      if (dialog) dialog.toggleAttribute('data-busy', false);
      reflect();
    }
  }

  // The form becomes the project's configuration when the dialog is showing it.
  async function adoptForm() {
    if (!dialog || !dialog.open) return;
    await adopt(formConfig());
  }

  function stoneCount() {
    return design().body.stones.length;
  }

  function check(split = false) {
    return action(async () => {
      if (typeof window.flush === 'function') await window.flush();
      // The plan would be made of the project under a preview the stage holds for Apply, not of the
      // stones shown, and a package exported from it would cut what nobody looked at.
      const session = authority();
      if (session && session.showsPreview === true) throw failure(TEXT.previewOpen);
      await adoptForm();
      const at = signature();
      const started = epoch;
      say(TEXT.checking, 'info');
      const reply = await callPlan(request(split));
      if (epoch !== started || !sameSignature(signature(), at)) throw failure(TEXT.changed);
      plan = reply;
      fit = null;
      madeAt = at;
      draw(reply);
      if (split) {
        say(`${reply.tiles.length}${TEXT.sections}`, 'warning');
      } else if (reply.canvasFits && reply.geometryFits) {
        const near = reply.nearLimit === true;
        say(`Geometry fits ${reply.profile.name}${near ? ' — near cutting limits' : ''}. ${stoneCount()} total stones; visible holes checked.`,
          near ? 'warning' : 'success');
      } else if (reply.geometryFits) {
        say(TEXT.canvasTooBig, 'error');
      } else {
        say(TEXT.exceedsCheck, 'error');
      }
      return copyJson(reply);
    });
  }

  // The fitted preview regenerates the artwork through the project session's owned generation at
  // the fitted size. Only a design the generation made from imported artwork, with one hole size and
  // nothing a regeneration would lose (protected, repair-locked or text-owned stones, text objects),
  // may be fitted.
  const PROTECTING_KEYS = ['locked', 'protected', 'repairLocked', 'repairProtected', 'textOwned', 'textOwner', 'text65'];
  const PER_STONE_SIZE_KEYS = ['radius', 'size70a', 'owner70a'];
  const TEXT_KEYS = ['texts', 'textObjects', 'typography', 'typography65', 'type65', 'config70'];

  function generationRoad(session) {
    return isObject(session) && ['edit', 'undo', 'previewGeneration', 'cancelGeneration', 'applyGeneration',
      'generationLayout'].every((name) => typeof session[name] === 'function');
  }

  function fitAllowed(body, session) {
    if (!generationRoad(session)) return false;
    const source = isObject(body.source) ? body.source : null;
    if (source === null || typeof source.data !== 'string' || !source.data.startsWith('data:image/')) return false;
    if (mixedRecord(body) !== null) return false;
    const root = session.document;
    for (const holder of [body, isObject(root) ? root : {}]) {
      for (const key of TEXT_KEYS) {
        const value = holder[key];
        if (Array.isArray(value) ? value.length > 0 : value !== undefined && value !== null) return false;
      }
    }
    return body.stones.every((stone) => !isObject(stone) ||
      (PROTECTING_KEYS.every((key) => !stone[key]) && PER_STONE_SIZE_KEYS.every((key) => stone[key] === undefined)));
  }

  // The regeneration keeps the design's colours: it uses the project's saved colour settings, as the
  // generate button does, so that the Colours section stays as the user left it; a design whose
  // artwork has no colour settings is regenerated in its one layer's colour.
  function generationChoice(body) {
    const source = isObject(body.source) ? body.source : null;
    if (source !== null && isObject(source.colorSettings)) return { configured: true, quiet: true };
    const layers = Array.isArray(body.layers) ? body.layers : [];
    const single = layers.length === 1 && isObject(layers[0]) && /^#[0-9a-fA-F]{6}$/.test(String(layers[0].color));
    return single ? { color: layers[0].color, quiet: true } : { configured: true, quiet: true };
  }

  // Sets the design size by host edits. The host changes layout settings only of a project without
  // stones, so the layout is removed first: the regeneration replaces it anyway, which the preview
  // says ("Manual layout edits may be replaced"), and protected stones never get here.
  // `done.changes` counts the edits that changed the project as they happen, so that a failing step
  // still knows what to undo. `trial`: edits the preview takes back before it says what it found,
  // of which the page's line says nothing.
  async function resize(session, width, height, done, trial = false) {
    const counted = (changed) => {
      if (changed === null || changed === undefined) return;
      done.changes += 1;
      done.revision = changed.revision;
    };
    const project = session.project;
    if (isObject(project) && Array.isArray(project.stones) && project.stones.length > 0) {
      counted(await session.edit({ action: 'delete', selected: project.stones.map((_, index) => index) }, { trial }));
    }
    for (const [field, value] of [['width', width], ['height', height]]) {
      counted(await session.edit({ action: 'artwork_setting', intent: { setting: 'number', field, value } }, { trial }));
    }
  }

  // Undoes exactly the edits `resize` made: each undo only while the project is still at the
  // revision the previous step left, so that no other change is ever undone in their place. The
  // undos are the dialog's to report, a refusal too: the page's line never spoke of the edits.
  async function undoChanges(session, done) {
    while (done.changes > 0) {
      const status = session.status;
      if (status === null || status.revision !== done.revision) throw failure(TEXT.notRestored);
      const undone = await session.undo({ trial: true });
      if (undone === null || undone === undefined) throw failure(TEXT.notRestored);
      done.changes -= 1;
      done.undone += 1;
      done.revision = undone.revision;
    }
  }

  // Whether the project is as it was before the trial edits: the same document and history.
  const restoredTo = (session, original) => session.documentText === original.text &&
    session.history !== null && session.history.undo === original.undo && session.history.redo === 0;

  // The page's line, while the dialog's edits change the project the stage shows (the fitted
  // preview's trial, an Apply), says what the dialog says runs; it stood in place of `earlier`
  // ({ text, tone }), which it gives back once the project is as it was: the preview and its
  // refusals are the dialog's to say, and the earlier line still speaks of the same project. Left
  // changed, the project is said to be so. An Apply that took ends with its own report.
  function pageLineDuring(text) {
    const line = document.getElementById('kv-status');
    if (line === null || typeof window.status !== 'function') return () => undefined;
    const earlier = { text: line.textContent, tone: line.dataset.tone || 'info' };
    window.status(text, 'info');
    return (restored) => {
      if (line.textContent !== text) return;
      if (restored) window.status(earlier.text, earlier.tone);
      else window.status(TEXT.notRestored, 'error');
    };
  }

  // The undone trial edits now stand on the host's redo history; Redo must not replay them.
  function setAsideUndone(session, done) {
    if (done.undone > 0 && typeof session.setAsideRedo === 'function') session.setAsideRedo(done.undone);
    done.undone = 0;
  }

  // The candidate as a design body: the fitted options with the regenerated stones and palette.
  function candidateBody(options, layout) {
    return {
      options: copyJson(options),
      layers: layout.palette.map((color) => ({ color, hidden: false })),
      stones: layout.stones,
    };
  }

  function previewFit() {
    return action(async () => {
      if (typeof window.flush === 'function') await window.flush();
      await adoptForm();
      const { body } = design();
      const session = authority();
      // The trial resize and regeneration would let go of any preview the stage holds for Apply,
      // and fit the project under it rather than what the stage shows.
      if (session && session.showsPreview === true) throw failure(TEXT.previewOpen);
      if (!fitAllowed(body, session)) throw failure(TEXT.fitRefused);
      const at = signature();
      const started = epoch;
      const first = await callPlan(request(false));
      const options = isObject(body.options) ? body.options : {};
      if (first.fitWidth === options.width && first.fitHeight === options.height) {
        say(TEXT.alreadyFits, 'success');
        return null;
      }
      // The host keeps 25 undo steps: edits that would push the oldest ones out could not be taken
      // back without losing them.
      const edits = (body.stones.length > 0 ? 1 : 0) + 2;
      if (session.history.undo + edits > MAX_UNDO_STEPS) throw failure(TEXT.notRestored);
      // The trial edits clear the redo history, which could not be brought back.
      if (session.history.redo > 0) throw failure(TEXT.notRestored);
      say(TEXT.regenerating, 'info');
      const giveLineBack = pageLineDuring(TEXT.regenerating);
      const original = { text: session.documentText, undo: session.history.undo, dirty: window.dirty };
      const choice = generationChoice(body);
      const done = { changes: 0, undone: 0, revision: null };
      let candidate = null;
      let fitted = null;
      let refusal = null;
      try {
        await resize(session, first.fitWidth, first.fitHeight, done, true);
        const fittedOptions = copyJson(session.project.options);
        await session.previewGeneration(choice);
        const layout = session.generationLayout();
        if (layout === null || layout.stones.length === 0) {
          refusal = TEXT.noHoles;
        } else {
          const shaped = candidateBody(fittedOptions, layout);
          fitted = await callPlan(requestFor(shaped, false));
          if (!(fitted.canvasFits && fitted.geometryFits)) refusal = TEXT.stillTooBig;
          else candidate = { options: fittedOptions, layout, choice };
        }
      } finally {
        await session.cancelGeneration({ quiet: true }).catch(() => undefined);
        try {
          await undoChanges(session, done);
        } finally {
          setAsideUndone(session, done);
          window.dirty = original.dirty;
          giveLineBack(restoredTo(session, original));
        }
      }
      if (!restoredTo(session, original) || !sameSignature(signature(), at)) throw failure(TEXT.notRestored);
      if (refusal !== null) throw failure(refusal);
      if (epoch !== started) throw failure(TEXT.changed);
      fit = { candidate, plan: fitted, width: first.fitWidth, height: first.fitHeight };
      plan = fitted;
      madeAt = at;
      draw(fitted);
      say(`Preview ${first.fitWidth.toFixed(2)} × ${first.fitHeight.toFixed(2)} mm. Artwork regenerated; hole diameter unchanged. Manual layout edits may be replaced. Apply explicitly, then review and export.`, 'warning');
      return copyJson(fitted);
    });
  }

  // The candidate becomes the project: the fitted size and the regenerated layout, committed by the
  // host. The layout is generated again at that size and must be the previewed one, or nothing stays.
  function applyFit() {
    return action(async () => {
      if (fit === null || !sameSignature(madeAt, signature())) throw failure(TEXT.previewStale);
      const session = authority();
      if (!generationRoad(session)) throw failure(TEXT.previewStale);
      const { candidate } = fit;
      const done = { changes: 0, undone: 0, revision: null };
      const original = { text: session.documentText, undo: session.history.undo };
      let applied = false;
      say(TEXT.fitApplying, 'info');
      const giveLineBack = pageLineDuring(TEXT.fitApplying);
      try {
        await resize(session, fit.width, fit.height, done);
        await session.previewGeneration(candidate.choice);
        const layout = session.generationLayout();
        if (layout === null || JSON.stringify(layout) !== JSON.stringify(candidate.layout)) throw failure(TEXT.previewStale);
        await session.applyGeneration();
        applied = true;
      } finally {
        if (!applied) {
          await session.cancelGeneration({ quiet: true }).catch(() => undefined);
          await undoChanges(session, done).catch(() => undefined);
          setAsideUndone(session, done);
          giveLineBack(restoredTo(session, original));
        }
      }
      discard();
      say(TEXT.fitApplied, 'success');
      if (typeof window.status === 'function') window.status(TEXT.fitApplied, 'success');
      return true;
    });
  }

  async function save(name, content, type) {
    const adapter = window.KVFileAdapter;
    if (!adapter || typeof adapter.download !== 'function') throw failure(TEXT.unavailable);
    const result = await adapter.download(name, content, type);
    if (result && typeof result.error === 'string') throw failure(result.error);
    return result && result.saved ? result.path : null;
  }

  function exportPackage() {
    return action(async () => {
      // Before the split it may make first, which would plan the project under the preview.
      refuseOverShownPreview();
      if (!splitShown()) {
        // The package is made of split sheets: without a current split preview, it splits first
        // and shows the sheets it packs.
        if (typeof window.flush === 'function') await window.flush();
        await adoptForm();
        const at = signature();
        say(TEXT.splitting, 'info');
        const split = await callPlan(request(true));
        if (!sameSignature(signature(), at)) throw failure(TEXT.changed);
        plan = split;
        fit = null;
        madeAt = at;
        draw(split);
        if (split.tiles.length === 0) throw failure(TEXT.templateStale);
      }
      const kept = plan;
      // Checking again and packing take seconds on a large design; without a word of their own the
      // dialog would go on showing the split's result all the while.
      say(TEXT.packing, 'info');
      await preExportChecks();
      const at = signature();
      if (!sameSignature(at, madeAt)) throw failure(TEXT.templateStale);
      const again = await callPlan(request(true));
      const packer = window.QMSCutterPackageCT01;
      if (!packer) throw failure(TEXT.unavailable);
      if (!(await packer.sameJson(again, kept))) throw failure(TEXT.templateChanged);
      if (!sameSignature(signature(), at)) throw failure(TEXT.packagingChanged);
      const archive = await packer.create(kept, form.canvas, form.perColour ? form.perColour.checked : false);
      // The archive is of the design as it stands at this check. The page may still take turns
      // before its bytes leave (an earlier save holding the file queue, the desktop bridge reading
      // the Blob): an edit made then comes after the save, as one made once it has answered.
      if (!sameSignature(signature(), at)) throw failure(TEXT.packagingChanged);
      const path = await save(`${stem()}-Split.zip`, archive, 'application/zip');
      if (path !== null) say(`Export saved: ${path}`, 'success');
      // A save the person cancelled leaves the dialog saying what it split, as Split does, not
      // that it is still splitting.
      else say(`${kept.tiles.length}${TEXT.sections}`, 'warning');
      return path;
    });
  }

  // The ordinary SVG export, once, without coming back here.
  async function exportUnverified() {
    if (busy) throw failure(TEXT.wait);
    close(true);
    const session = authority();
    if (!session || !session.active) throw failure(TEXT.noProject);
    return session.exportLayout('svg', { mirror: mirrored() });
  }

  // The export panel's SVG and share buttons.
  // The configuration of a machine the export panel lists ({ profile, smart, seamsX, seamsY }).
  function machineConfig(machine) {
    if (!isObject(machine) || !isObject(machine.profile)) return null;
    return checked({ version: 1, profile: machine.profile, units: 'mm', format: 'svg', smart: machine.smart !== false,
      seamsX: Array.isArray(machine.seamsX) ? machine.seamsX : null,
      seamsY: Array.isArray(machine.seamsY) ? machine.seamsY : null });
  }

  // `machine`: the machine chosen in the export panel, which the check uses; without one, the
  // project's. `progress(text)` reports at once what is being done, where the user is looking.
  async function interceptSVG({ share = false, mirror = false, machine = null, progress = null } = {}) {
    if (busy) throw failure(TEXT.wait);
    const chosen = machine !== null ? machineConfig(machine) : config;
    // The export ends in the dialog, which says why; the page's line says the same, in place of an
    // earlier export's report that would read as if this one had written its file.
    const refuse = (text, shown = null) => {
      if (window.KVExportPanel && typeof window.KVExportPanel.close === 'function') window.KVExportPanel.close();
      open(text, 'error', shown);
      if (typeof window.status === 'function') window.status(text, 'error');
    };
    if (chosen === null) {
      refuse(TEXT.noMachineConfigured);
      return null;
    }
    if (typeof progress === 'function') progress(TEXT.checkingExport(chosen.profile.name));
    busy = true;
    mirrorOverride = mirror === true;
    try {
      await preExportChecks();
      const at = signature();
      const whole = await callPlan(request(false, chosen));
      if (!sameSignature(signature(), at)) throw failure(TEXT.exportChanged);
      if (!(whole.canvasFits && whole.geometryFits)) {
        // The dialog shows this machine and its check; a plan of it stands only while the project's
        // machine is the same one.
        const own = JSON.stringify(chosen) === JSON.stringify(config);
        plan = own ? whole : null;
        fit = null;
        madeAt = own ? at : null;
        refuse(TEXT.exceedsExport, chosen);
        draw(whole);
        return null;
      }
      const single = request(true, chosen);
      single.seamsX = null;
      single.seamsY = null;
      const sheets = await callPlan(single);
      if (!sameSignature(signature(), at)) throw failure(TEXT.exportChanged);
      if (sheets.tiles.length !== 1 || typeof sheets.tiles[0].svg !== 'string') throw failure(TEXT.singleChanged);
      const name = `${stem()}.svg`;
      const svg = sheets.tiles[0].svg;
      if (share && typeof navigator.share === 'function' && typeof navigator.canShare === 'function' && typeof File === 'function') {
        const file = new File([svg], name, { type: 'image/svg+xml' });
        if (navigator.canShare({ files: [file] })) {
          await navigator.share({ files: [file], title: TEXT.shareTitle });
          return name;
        }
      }
      return await save(name, svg, 'image/svg+xml');
    } catch (error) {
      refuse(failureText(error, TEXT.unavailable), chosen);
      return null;
    } finally {
      busy = false;
      mirrorOverride = null;
    }
  }

  // ---- Opening and closing --------------------------------------------------------------------------

  // `shown`: a configuration the form shows instead of the project's (the export's machine).
  function open(text, tone = 'info', shown = null) {
    if (!dialog) throw failure(TEXT.unavailable);
    // The list shows what the other windows saved meanwhile too.
    refresh();
    fillPresets();
    fillSaved();
    const filled = shown !== null ? shown : config;
    if (filled !== null) fillForm(filled.profile, filled.units, filled);
    if (plan !== null && sameSignature(madeAt, signature())) draw(plan);
    else draw(null);
    const said = typeof text === 'string' ? text : '';
    if (unreadUntold) {
      // Said once, with the first opening of the dialog: the machines are not in the list.
      unreadUntold = false;
      say(said === '' ? TEXT.savedUnread : `${said} ${TEXT.savedUnread}`, said === '' ? 'warning' : tone);
    } else {
      say(said, tone);
    }
    if (!dialog.open) dialog.showModal();
    reflect();
    return true;
  }

  function close(force = false) {
    if (!dialog || !dialog.open) return true;
    if (busy && !force) {
      say(TEXT.waitClose, 'error');
      return false;
    }
    dialog.close();
    return true;
  }

  // ---- Controls ---------------------------------------------------------------------------------------

  const run = (body) => (window.safe ? window.safe(body) : body);
  const quiet = (promise) => Promise.resolve(promise).catch(() => undefined);

  function bind(id, handler) {
    const button = dialog ? byId(id) : null;
    if (button) button.addEventListener('click', () => quiet(handler()));
  }

  function machineStep(body) {
    const select = (id) => {
      if (typeof id === 'string' && form.saved) form.saved.value = findEntry(id) ? id : '';
    };
    try {
      const result = body();
      fillSaved();
      select(result && result.id);
      say(result.message, 'success');
    } catch (error) {
      fillSaved();
      // A machine kept in this page although the storage refused it stays the selected one.
      select(error && error.id);
      say(failureText(error), 'error');
    }
  }

  if (dialog) {
    // While an action runs the dialog takes no input at all.
    for (const type of ['click', 'change', 'input', 'keydown']) {
      dialog.addEventListener(type, (event) => {
        if (!busy) return;
        event.preventDefault();
        event.stopImmediatePropagation();
        if (type === 'click' && event.target && event.target.id === 'cutterClose') say(TEXT.waitClose, 'error');
      }, true);
    }
    dialog.addEventListener('cancel', (event) => {
      if (busy) {
        event.preventDefault();
        say(TEXT.waitClose, 'error');
      }
    });
    // Any edit of the machine form makes the plan and preview stale.
    dialog.addEventListener('input', (event) => {
      if (event.target && event.target.closest && event.target.closest('.kv-cutter-form')) discard();
    });
    if (form.units) {
      form.units.addEventListener('change', () => {
        const before = shownUnits;
        const lengths = LENGTH_FIELDS.map((key) => [key, formLength(key, before)]);
        shownUnits = form.units.value === 'in' ? 'in' : 'mm';
        // A field whose text is not a length keeps that text for the person to mend.
        for (const [key, mm] of lengths) if (Number.isFinite(mm)) showLength(key, mm);
        discard();
      });
    }
    if (form.preset) {
      form.preset.addEventListener('change', () => {
        const preset = PRESETS.find((entry) => entry.id === form.preset.value);
        if (!preset) return;
        fillForm(preset, shownUnits);
        showLink(preset.source);
        discard();
      });
    }
    if (form.saved) {
      form.saved.addEventListener('change', () => {
        const entry = findEntry(form.saved.value);
        if (entry) {
          fillForm(entry.profile, shownUnits);
          showLink(null);
          discard();
        }
      });
    }
    for (const input of [form.name, form.manufacturer, form.model, form.operation]) {
      if (input) input.addEventListener('change', () => showLink(null));
    }
    bind('cutterUse', () => action(async () => {
      const chosen = checked(formConfig());
      await adopt(chosen);
      // The project went away while the host answered its step: no project holds the machine.
      if (!sameConfig(chosen, config)) throw failure(TEXT.projectGone);
      say(TEXT.snapshotSaved, 'success');
    }));
    bind('cutterSaveNew', () => machineStep(() => machines.save(formProfile())));
    bind('cutterUpdate', () => machineStep(() => machines.update(form.saved ? form.saved.value : '', formProfile())));
    bind('cutterDefault', () => machineStep(() => machines.setDefault(form.saved ? form.saved.value : '')));
    bind('cutterRemove', () => machineStep(() => machines.remove(form.saved ? form.saved.value : '')));
    bind('cutterCheck', () => check(false));
    bind('cutterSplit', () => check(true));
    bind('cutterFit', previewFit);
    bind('cutterApply', applyFit);
    bind('cutterPackage', exportPackage);
    bind('cutterUnverified', run(exportUnverified));
    bind('cutterClose', () => close());
  }

  const holdsMachine = (node) => isObject(node) && Object.prototype.hasOwnProperty.call(node, MACHINE_MEMBER);

  // The machine the project session's document holds: `present` false when it holds none; `config`
  // null for one this page cannot read, with the reason in `error`. The root holds it; a plain
  // project switched to mixed stones (or wrapped for a stone edit) is kept whole, machine and all,
  // on the way to the new document's body, and its machine is the project's until one is chosen
  // since (which the root then holds): the one nearest the root.
  function documentMachine(session) {
    const nodes = session && Array.isArray(session.nodesToBody) ? session.nodesToBody : [];
    const holder = nodes.find(holdsMachine) ?? null;
    if (holder === null) return { present: false, config: null, error: null, text: null };
    const text = JSON.stringify(holder[MACHINE_MEMBER]);
    try {
      return { present: true, config: checked(holder[MACHINE_MEMBER]), error: null, text };
    } catch (error) {
      return { present: true, config: null, error, text };
    }
  }

  // A project opened from a file brings its machine with it. A machine chosen later is a step of
  // the project's history, held in its document: an undo or redo that moves it there moves the
  // page's machine with it.
  let seenSession = null;
  let seenMachine = null;   // the text of the machine the document held when last seen, null for none
  let startMachine = null;  // the project's machine while its document holds none
  document.addEventListener('kv:project-mirror', (event) => {
    const detail = event.detail;
    const session = detail && Number.isSafeInteger(detail.session) ? detail.session : null;
    const held = authority();
    const root = held ? held.document : null;
    const machine = documentMachine(held);
    if (session === seenSession) {
      if (session === null || machine.text === seenMachine) return;
      seenMachine = machine.text;
      const next = machine.present ? machine.config : startMachine;
      if (sameConfig(next, config)) return;
      config = next;
      discard();
      return;
    }
    seenSession = session;
    seenMachine = machine.text;
    discard();
    if (session === null || !isObject(root)) return;
    // A project file or library entry brings its own machine (one without has no machine
    // configured); a project made on the page (New, a studio design) holds the page's machine in its
    // document from its creation. A file opened with unsaved changes keeps the machine the page has
    // until one is chosen for it. Every project's document holds the machine chosen for it, which a
    // page started again over it takes back.
    const opened = held.origin === 'file' && window.dirty !== true;
    startMachine = opened ? null : config;
    // The earlier project's machine is not this project's: kept, it would be checked against and
    // written over the file's own on the next save. Without one, the save leaves the file's as it
    // stands.
    if (machine.present || opened) config = machine.config;
    if (opened && machine.error !== null) {
      // Said after the open's own status, which would otherwise cover it at once.
      if (typeof held.notice === 'function') held.notice(failureText(machine.error));
      else if (typeof window.status === 'function') window.status(failureText(machine.error), 'warning');
    }
    discard();
  });

  // A project file the page writes carries the machine the project was checked against: its writer
  // passes the file's text through here. Without a machine the file stays as it is (a missing
  // member means no machine, as the host's save does it).
  function withConfiguration(name, content) {
    const lower = String(name).toLowerCase();
    if (!PROJECT_EXTENSIONS.some((extension) => lower.endsWith(extension)) || typeof content !== 'string') return content;
    if (config === null) return content;
    try {
      const root = JSON.parse(content);
      if (!isObject(root)) return content;
      root[MACHINE_MEMBER] = copyJson(config);
      return JSON.stringify(root);
    } catch (_) {
      return content;
    }
  }

  // The page's design snapshots carry the project's machine, and restoring one brings it back.
  // Both globals are wrapped only when the page has them.
  function withSnapshotMember(taken) {
    if (isObject(taken)) return { ...taken, cutterCT01: copyJson(config) };
    if (typeof taken !== 'string') return taken;
    try {
      const root = JSON.parse(taken);
      if (!isObject(root)) return taken;
      root.cutterCT01 = copyJson(config);
      return JSON.stringify(root);
    } catch (_) {
      return taken;
    }
  }

  if (typeof window.snapshot === 'function') {
    const previous = window.snapshot;
    window.snapshot = function snapshot(...args) {
      return withSnapshotMember(previous.apply(this, args));
    };
  }
  if (typeof window.restore === 'function') {
    const previous = window.restore;
    window.restore = function restore(state, ...rest) {
      const result = previous.call(this, state, ...rest);
      let root = state;
      if (typeof state === 'string') {
        try {
          root = JSON.parse(state);
        } catch (_) {
          root = null;
        }
      }
      if (isObject(root) && 'cutterCT01' in root) {
        try {
          config = checked(root.cutterCT01);
        } catch (_) {
          // A snapshot's broken machine leaves the current one in place.
        }
      }
      discard();
      return result;
    };
  }

  // The tile package's machine list: the project's machine when it has one, the machines saved on
  // this computer, then the verified ones.
  function tileMachines() {
    const list = [];
    const smart = config === null ? true : config.smart;
    if (config !== null) {
      list.push({ id: 'project', name: `Project machine: ${config.profile.name}`, profile: { ...config.profile },
        smart: config.smart, seamsX: config.seamsX === null ? null : [...config.seamsX],
        seamsY: config.seamsY === null ? null : [...config.seamsY] });
    }
    // Saved machines are known apart from the presets and the project's machine whatever ids the
    // stored record gives them.
    for (const entry of record.profiles) {
      list.push({ id: `saved:${entry.id}`, name: `Saved machine: ${entry.profile.name}`, profile: { ...entry.profile },
        smart, seamsX: null, seamsY: null });
    }
    for (const preset of PRESETS) {
      const clean = {};
      for (const key of PROFILE_KEYS) clean[key] = preset[key];
      list.push({ id: preset.id, name: preset.name, profile: clean, smart, seamsX: null, seamsY: null });
    }
    return list;
  }

  const panel = window.KVExportPanel;
  if (isObject(panel)) {
    panel.interceptSVG = interceptSVG;
    panel.machines = tileMachines;
  }
  const exportCutter = byId('exportCutter');
  if (exportCutter && dialog) {
    // The button sits beside the Export dialog's machine list, whose choice every export there
    // uses: the form shows that machine, and a plan of the project's own machine is let go when
    // the list has chosen another (its package would not be of the machine shown).
    exportCutter.addEventListener('click', () => {
      const exporter = window.KVExportPanel;
      const machine = exporter && typeof exporter.chosenMachine === 'function' ? exporter.chosenMachine() : null;
      if (exporter && typeof exporter.close === 'function') exporter.close();
      let shown = null;
      try {
        shown = machine !== null ? machineConfig(machine) : null;
      } catch (_) {
        shown = null;
      }
      // The units only say how the form shows lengths: the project's choice stays, and a machine
      // that differs from the project's in nothing else keeps its split.
      if (shown !== null && config !== null) shown = { ...shown, units: config.units };
      if (shown !== null && JSON.stringify(shown) === JSON.stringify(config)) shown = null;
      if (shown !== null) discard();
      open('', 'info', shown);
    });
  }
  if (window.KVEditorShell && typeof window.KVEditorShell.bindAction === 'function' && dialog) {
    window.KVEditorShell.bindAction('cutter', () => open());
  }

  Object.defineProperty(window, 'QMSCutterPresetsCT01', { value: PRESETS, writable: true, enumerable: true, configurable: true });
  Object.defineProperty(window, 'QMSCutterCT01', {
    value: Object.freeze({
      profile,
      checked,
      get config() { return copyJson(config); },
      get plan() { return copyJson(plan); },
      get profiles() { return copyJson(record); },
      get busy() { return busy; },
      check,
      previewFit,
      applyFit,
      request,
      open,
      close,
      adopt,
      exportPackage,
      exportUnverified,
      projectFileText: withConfiguration,
      machines,
      units: Object.freeze({ show, toMillimetres, seams }),
    }),
    writable: true,
    enumerable: true,
    configurable: true,
  });
})();
