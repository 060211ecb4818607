// The lettering dialog of a retained mixed project: the user types lettering, chooses its font, letter
// size, stone size, hole allowance, place, colour, alignment, spacing and turn, and either adds it as a
// new text object or rebuilds the text object chosen in the text-object list. "Preview lettering"
// runs the session layer's owned lettering job (the host lays the stones; the stage draws them),
// "Apply lettering" commits the preview as one undoable change, "Discard lettering" cancels it, also
// while the job is still on its way.
//
// Before anything is sent the page checks the font and the text: the font must be one of the twelve
// the host supports, and every character (line feeds aside) must be in the host's coverage row for
// that font and in the shipped font file's own character map, since a character the file lacks would
// be drawn in a fallback face and the raster would no longer be the font the lettering names. Such a
// text gets the host's own sentence for text it does not cover. The host stays the judge of the rest;
// its refusals are shown as text.
//
// Published: KVGlyphDialog { covers(font, text), params(), refresh() }.
(() => {
  'use strict';

  const shell = window.KVEditorShell;
  if (!shell || Object.prototype.hasOwnProperty.call(window, 'KVGlyphDialog')) return;
  const { byId, element, isObject } = shell;

  const UNSUPPORTED = 'Native fresh text currently supports up to four bounded lines of supported Latin lettering';
  const NO_PROJECT = 'Create or open a project first.';
  const CHOOSE_TEXT = 'Choose a text object first.';
  const NOT_MIXED = 'Lettering goes into a mixed project: use “Preview native mixed activation” and apply it first.';
  const STALE = 'The project changed since this preview. Preview it again.';
  const CHANGED = 'Settings changed. Preview again.';
  const RETAINED_FORMAT = 'Corvenstead70ADevelopment';
  const STONE_SIZES = ['SS3', 'SS4', 'SS5', 'SS6', 'SS8', 'SS10', 'SS12', 'SS16', 'SS20', 'SS30', 'SS34', 'SS40'];
  const ALIGNMENTS = [['left', 'Left'], ['center', 'Centre'], ['right', 'Right']];
  // New lettering starts as a name under the design: at half the frame's width and this share of its height.
  const DEFAULTS = Object.freeze({ text: 'NAME', font: 'sansbold', em: 24, size: 'SS6', extra: 0.2, color: '#22aa44',
    align: 'center', spacing: 0, rotation: 0, heightShare: 0.82 });
  // The host lays at most this many UTF-16 code units, which is what a text field's length counts.
  const MAX_TEXT = 100;

  // The host's coverage table: what each font may be used for when the host lays lettering. Every
  // font covers 20-7E, C0-D6 and D8-F6 (hexadecimal, inclusive); the rest is each font's own.
  const COMMON = '20-7E C0-D6 D8-F6';
  const SANS = 'F8-17F 192 1FA-1FF 218-21B';
  const LORA = 'F8-137 139-17F 18F 192 1A0-1A1 1AF-1B0 1B7 1CD-1CE 1D3-1D4 1E4-1E9 1EE-1EF 1FE-1FF 218-21B 21E-21F 237';
  const COVERAGE_ROWS = Object.freeze({
    sans: SANS,
    sansbold: SANS,
    barlowcondensed: 'F8-113 116-12B 12D-131 133-137 139-13E 140-148 14A-14D 14F-17E 18F 192 1A0-1A1 1AF-1B0 1CD-1CE 1D4 1E5 ' +
      '1E7 1E9 1EF 1FF 218-21B 21F 228-229 237',
    bebasneue: 'F8-17E 192 1FC-1FF 218-21B 237',
    lora: LORA,
    lorabold: LORA,
    cormorantgaramond: 'F8-17F 18F 192 197 1A0-1A1 1AF-1B0 1CD-1DC 1E2-1E3 1E6-1EB 1F8-21B 232-233 237 244',
    cinzel: 'F8-107 10A-113 116-11B 11E-123 126-127 12A-12B 12E-133 136-137 139-148 14A-14D 150-15B 15E-167 16A-16B 16E-17E ' +
      '192 218-21B',
    breeserif: 'F8-17F 192 1FA-1FF 218-21B 237',
    pacifico: 'F8-131 134-17E 18F 192 1A0-1A1 1AF-1B0 1C4-1CC 1E6-1E7 1EA-1EB 1FA-21B 22A-22D 230-233 237',
    greatvibes: 'F8-148 14A-17E 180-181 186-18A 18E-194 196-1A1 1A4-1A5 1A9 1AC-1B9 1C0-1C7 1C9-1CA 1CC-1F0 1F4-1F5 1F8-21B ' +
      '21E-220 222-223 226-233 237 23A-23E 241-24F',
    dancingscript: 'F8-17E 18F 192 1A0-1A1 1AF-1B0 1C4-1CC 1E6-1E7 1EA-1EB 1FA-21B 22A-22D 230-233 237',
  });

  const coverage = new Map();
  function coverageOf(font) {
    if (!Object.prototype.hasOwnProperty.call(COVERAGE_ROWS, font)) return null;
    if (!coverage.has(font)) {
      const points = new Set();
      for (const range of `${COMMON} ${COVERAGE_ROWS[font]}`.split(' ')) {
        const [first, last = first] = range.split('-').map((hex) => parseInt(hex, 16));
        for (let point = first; point <= last; point += 1) points.add(point);
      }
      coverage.set(font, points);
    }
    return coverage.get(font);
  }

  const catalogue = () => (Array.isArray(window.QMS65Fonts) ? window.QMS65Fonts : []);

  // True when the host supports the font and both the host's row and the font file cover every
  // character of the text but line feeds.
  function covers(font, text) {
    const row = coverageOf(font);
    const entry = catalogue().find((candidate) => candidate.id === font);
    if (row === null || entry === undefined) return false;
    const drawn = new Set(entry.codePoints);
    for (const char of String(text)) {
      if (char === '\n') continue;
      const point = char.codePointAt(0);
      if (!row.has(point) || !drawn.has(point)) return false;
    }
    return true;
  }

  const authority = () => (isObject(window.QMSProjectAuthorityG139) ? window.QMSProjectAuthorityG139 : null);
  const c = {};

  function numberOf(input) {
    const value = input.value.trim() === '' ? NaN : Number(input.value);
    if (!Number.isFinite(value)) throw new Error(UNSUPPORTED);
    return value;
  }

  // The eleven lettering settings as the host reads them. The text goes composed (NFC): a letter
  // typed as a base letter and a combining mark is the one character the fonts draw.
  function params() {
    const font = c.font.value;
    const text = c.text.value.normalize('NFC');
    if (!covers(font, text)) throw new Error(UNSUPPORTED);
    return { text, size: c.size.value, extra: numberOf(c.extra), em: numberOf(c.em), x: numberOf(c.x), y: numberOf(c.y),
      color: c.color.value, font, align: c.align.value, spacing: numberOf(c.spacing), rotation: numberOf(c.rotation) };
  }

  // The text object the rebuild target names: the one chosen in the text-object list.
  function chosenObject() {
    const list = byId('nativeTextObject');
    const session = authority();
    const root = session !== null ? session.document : null;
    const objects = isObject(root) && isObject(root.typography) && Array.isArray(root.typography.objects) ? root.typography.objects : [];
    return list && list.value !== '' ? objects.find((object) => isObject(object) && object.id === list.value) ?? null : null;
  }

  // The settings of the chosen text object shown in the fields, so that a rebuild starts from what it is.
  // The fields follow the object when the object itself changes (a recolour, an undo, a redo), or the
  // next rebuild would quietly bring back the settings it had before.
  let shownObject = null;
  function showChosen() {
    const object = chosenObject();
    if (c.target.value !== 'rebuild' || object === null) return;
    shownObject = JSON.stringify(object);
    const set = (input, value) => {
      if (value !== undefined && value !== null) input.value = String(value);
    };
    set(c.text, object.text);
    if (catalogue().some((font) => font.id === object.font)) set(c.font, object.font);
    set(c.em, object.size);
    set(c.x, object.x);
    set(c.y, object.y);
    if (typeof object.color === 'string' && /^#[0-9a-fA-F]{6}$/.test(object.color)) set(c.color, object.color.toLowerCase());
    if (ALIGNMENTS.some(([value]) => value === object.align)) set(c.align, object.align);
    set(c.spacing, object.spacing);
    set(c.rotation, object.rotation);
    const owners = isObject(authority().document.mixed) && isObject(authority().document.mixed.objects)
      ? authority().document.mixed.objects : {};
    const owner = isObject(owners[object.id]) ? owners[object.id] : {};
    const stone = object.stoneSize70a || owner.size;
    if (STONE_SIZES.includes(stone)) set(c.size, stone);
    set(c.extra, object.holeExtra70a ?? owner.holeExtra);
  }

  // A newly opened project places new lettering by its own frame, on the 0.0001 mm grid.
  let placedFor = null;
  function placeInFrame() {
    const session = authority();
    const status = session !== null ? session.status : null;
    if (status === null || placedFor === status.session) return;
    placedFor = status.session;
    const options = isObject(session.project) && isObject(session.project.options) ? session.project.options : {};
    const onGrid = (mm) => String(Math.round(mm * 10000) / 10000);
    if (Number.isFinite(options.width)) c.x.value = onGrid(options.width / 2);
    if (Number.isFinite(options.height)) c.y.value = onGrid(options.height * DEFAULTS.heightShare);
  }

  // Whether the open project can take lettering at all: the host lays it only into a mixed project,
  // which an ordinary one becomes through the mixed activation.
  function takesLettering(session) {
    const root = session.document;
    return isObject(root) && root.format === RETAINED_FORMAT && isObject(root.base) && isObject(root.mixed) &&
      isObject(root.mixed.objects);
  }

  // The held lettering preview, when the held owned preview is one.
  function heldLettering() {
    const session = authority();
    const held = session !== null ? session.generationPreview : null;
    return held !== null && held.kind === 'glyph' ? held : null;
  }

  // The latest preview of this dialog while it is on its way, with whether Discard was pressed for
  // it: the session queues a job behind its other work, so Discard can come before the session holds
  // the job, and such a preview is discarded when it arrives.
  let previewing = null;

  // The fields a preview was asked with, while it is held or on its way. A field changed after it
  // lets the preview go: Apply would otherwise commit lettering other than the one the fields show,
  // with nothing to say so.
  let previewedWith = null;
  let changedSince = false;
  const fieldsNow = () => JSON.stringify([c.target.value, byId('nativeTextObject')?.value ?? '', c.text.value, c.font.value,
    c.em.value, c.size.value, c.extra.value, c.x.value, c.y.value, c.color.value, c.align.value, c.spacing.value,
    c.rotation.value]);

  async function settingsChanged() {
    if (previewedWith === null || fieldsNow() === previewedWith) return;
    previewedWith = null;
    const session = authority();
    if (session === null) return;
    const onItsWay = previewing !== null;
    if (onItsWay) previewing.discarded = true;
    // A preview being applied is past changing; the apply reports itself.
    const dropped = heldLettering() !== null && await session.cancelGeneration({ quiet: true });
    if (!onItsWay && !dropped) return;
    changedSince = true;
    window.status(CHANGED, 'info');
    refresh();
  }

  function refresh() {
    if (!c.box) return;
    const session = authority();
    const active = session !== null && session.active;
    c.box.hidden = !active;
    if (!active) return;
    placeInFrame();
    const chosen = chosenObject();
    if (c.target.value === 'rebuild' && chosen !== null && JSON.stringify(chosen) !== shownObject) showChosen();
    const held = heldLettering();
    c.rebuildChoice.disabled = chosen === null && c.target.value !== 'rebuild';
    c.apply.disabled = held === null || held.canApply !== true;
    c.cancel.disabled = held === null && previewing === null;
    if (held !== null) {
      // The lettering's own stones first: the preview holds every stone of the design.
      const stones = held.lettering === null ? shell.stonesText(held.stones)
        : `${shell.countText(held.lettering)} lettering ${held.lettering === 1 ? 'stone' : 'stones'} · ` +
          `${shell.countText(held.stones)} in the design`;
      c.note.textContent = held.warning === null ? stones : `${stones} · ${held.warning}`;
      c.note.dataset.tone = held.canApply ? 'info' : 'warning';
    } else if (session.staleGeneration === 'glyph') {
      // The preview this dialog made was let go when the project changed under it (an undo, say).
      c.note.textContent = STALE;
      c.note.dataset.tone = 'warning';
    } else if (changedSince) {
      c.note.textContent = CHANGED;
      c.note.dataset.tone = 'warning';
    } else {
      c.note.textContent = takesLettering(session) ? '' : NOT_MIXED;
      c.note.dataset.tone = 'info';
    }
  }

  async function preview() {
    const session = authority();
    if (session === null || !session.active) throw new Error(NO_PROJECT);
    let id = null;
    if (c.target.value === 'rebuild') {
      const object = chosenObject();
      if (object === null) throw new Error(CHOOSE_TEXT);
      id = object.id;
    }
    const settings = params();
    previewedWith = fieldsNow();
    changedSince = false;
    const mine = { discarded: false };
    previewing = mine;
    refresh();
    try {
      const summary = await session.previewGlyph(settings, id);
      if (!mine.discarded) return summary;
      await session.cancelGeneration();
      return null;
    } finally {
      if (previewing === mine) previewing = null;
      refresh();
    }
  }

  async function discard() {
    const session = authority();
    if (session === null) throw new Error(NO_PROJECT);
    if (previewing !== null) previewing.discarded = true;
    return run('cancelGeneration');
  }

  async function run(action) {
    const session = authority();
    if (session === null) throw new Error(NO_PROJECT);
    try {
      return await session[action]();
    } finally {
      refresh();
    }
  }

  function build() {
    const workspace = byId('workspace');
    if (!workspace) return;
    const holder = byId('kv-artwork') || workspace;
    const make = element;
    c.box = make('details', { id: 'kv-lettering', className: 'kv-artwork-section' });
    const field = (id, label, input) => {
      const row = make('div', { className: 'kv-artwork-actions' });
      row.append(make('label', { for: id }, label), input);
      return row;
    };
    const numeric = (id, value, step, extra = {}) => make('input', { id, type: 'number', value: String(value), step, ...extra });
    c.target = make('select', { id: 'letteringTarget' });
    c.target.append(make('option', { value: 'new' }, 'New lettering'));
    c.rebuildChoice = make('option', { value: 'rebuild' }, 'Rebuild the chosen text object');
    c.target.append(c.rebuildChoice);
    c.text = make('textarea', { id: 'letteringText', rows: '3', spellcheck: 'false', maxlength: String(MAX_TEXT) });
    c.text.value = DEFAULTS.text;
    c.font = make('select', { id: 'letteringFont' });
    for (const font of catalogue()) c.font.append(make('option', { value: font.id }, font.label));
    c.font.value = DEFAULTS.font;
    c.em = numeric('letteringEm', DEFAULTS.em, '0.5', { min: '1', max: '250' });
    c.size = make('select', { id: 'letteringStone' });
    for (const size of STONE_SIZES) c.size.append(make('option', { value: size }, size));
    c.size.value = DEFAULTS.size;
    c.extra = numeric('letteringExtra', DEFAULTS.extra, '0.05', { min: '0', max: '2' });
    c.x = numeric('letteringX', 0, '0.5');
    c.y = numeric('letteringY', 0, '0.5');
    c.color = make('input', { id: 'letteringColor', type: 'color', value: DEFAULTS.color });
    c.align = make('select', { id: 'letteringAlign' });
    for (const [value, label] of ALIGNMENTS) c.align.append(make('option', { value }, label));
    c.align.value = DEFAULTS.align;
    c.spacing = numeric('letteringSpacing', DEFAULTS.spacing, '0.1', { min: '-5', max: '20' });
    c.rotation = numeric('letteringRotation', DEFAULTS.rotation, '1', { min: '-180', max: '180' });
    c.preview = make('button', { type: 'button', id: 'letteringPreview', className: 'kv-primary' }, 'Preview lettering');
    c.apply = make('button', { type: 'button', id: 'letteringApply' }, 'Apply lettering');
    c.cancel = make('button', { type: 'button', id: 'letteringCancel' }, 'Discard lettering');
    c.note = make('p', { id: 'lettering-note', className: 'kv-artwork-note', role: 'status' });
    const actions = make('div', { className: 'kv-artwork-actions' });
    actions.append(c.preview, c.apply, c.cancel);
    c.box.append(make('summary', { className: 'kv-artwork-heading' }, 'Lettering'),
      field('letteringTarget', 'Lettering', c.target), field('letteringText', 'Text', c.text),
      field('letteringFont', 'Font', c.font), field('letteringEm', 'Letter size (mm)', c.em),
      field('letteringStone', 'Stone size', c.size), field('letteringExtra', 'Extra hole (mm)', c.extra),
      field('letteringX', 'X (mm)', c.x), field('letteringY', 'Y (mm)', c.y), field('letteringColor', 'Colour', c.color),
      field('letteringAlign', 'Alignment', c.align), field('letteringSpacing', 'Letter spacing (mm)', c.spacing),
      field('letteringRotation', 'Rotation (degrees)', c.rotation), actions, c.note);
    holder.append(c.box);
    c.preview.addEventListener('click', window.safe(preview));
    c.apply.addEventListener('click', window.safe(() => run('applyGeneration')));
    c.cancel.addEventListener('click', window.safe(discard));
    c.target.addEventListener('change', () => {
      showChosen();
      refresh();
    });
    const list = byId('nativeTextObject');
    if (list) list.addEventListener('change', showChosen);
    for (const target of [c.box, list]) {
      if (!target) continue;
      for (const type of ['input', 'change']) target.addEventListener(type, window.safe(settingsChanged));
    }
    document.addEventListener('kv:project-mirror', refresh);
    document.addEventListener('kv:owned-preview', refresh);
    refresh();
  }

  // The text-object list is built when the document has been parsed; this section goes after it.
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', build, { once: true });
  else build();

  window.KVGlyphDialog = Object.freeze({ covers, params, refresh });
})();
