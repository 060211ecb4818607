// The Text Studio's editable lettering draft: its one normal form, the sealed copy that a design made
// from the lettering keeps in its source, and the way back from a saved design to an editable draft.
//
// The draft is also what the host reads (the Text Studio layer stage and the Scatter handoff), so
// normalize refuses a whole draft the moment one member leaves its limits, and writes the members
// in one fixed order with the defaults filled in. A font is one of the page's own fonts
// (QMS65Fonts) and every letter's character must be one its font holds.
//
// Global published here:
//   QMSTextDraft {
//     normalize(draft, { layer })    -> the normalised draft (throws the draft sentence); `layer`: the
//                                       draft of a lettering layer, whose frame is its design's
//     seal(source, draft, settings)  -> the sealed draft for source.textStudioTS07 (async: SHA-256)
//     recover(source)                -> { draft, settings } from a source's sealed draft (async)
//     fromProject(document)          -> { draft, settings } from a saved project document (async)
//     settings(value)                -> checked lettering settings ({ mode, size }, defaults fill, SS6)
//     designFrameFits(width, height) -> whether a design of width × height mm takes lettering layers
//     drawnRows(draft)               -> the letters' rows (blanks as null), each left to right as drawn
//     mirroredLetters(draft)         -> Map letter -> character drawn for it (brackets in right-to-left text)
//     fonts(), font(id), fontHas(id, char), LAYOUTS, LIMITS, DESIGN_FRAME, LAYER_FRAME, DEFAULTS, TEXT
//   }
(() => {
  'use strict';

  const root = typeof window !== 'undefined' ? window : globalThis;
  if (Object.prototype.hasOwnProperty.call(root, 'QMSTextDraft')) return;

  const TEXT = Object.freeze({
    invalid: 'Invalid or unsupported editable lettering draft.',
    changed: 'Lettering draft no longer matches the saved artwork. Cutting project unchanged.',
    settings: 'Unsupported lettering settings.',
  });

  const LAYOUTS = Object.freeze(['Horizontal', 'Vertical', 'Upper arc', 'Lower arc', 'Wave', 'Diagonal', 'Staggered',
    'Fan', 'Circular', 'Alternating size', 'Perspective', 'Playful']);

  const LIMITS = Object.freeze({
    words: 64,
    letters: 64,
    effects: 4,
    frameWidth: Object.freeze([0.563, 23.622]),
    frameHeight: Object.freeze([0.394, 23.622000001]),
    ratio: Object.freeze([0.25, 1.6]),
    spacing: Object.freeze([0, 60]),
    lineSpacing: Object.freeze([0, 100]),
    curve: Object.freeze([0, 100]),
    offset: Object.freeze([5, 50]),
    x: Object.freeze([-1000, 2000]),
    y: Object.freeze([-1000, 1700]),
    size: Object.freeze([20, 360]),
    rotation: Object.freeze([-360, 360]),
    stretch: Object.freeze([40, 200]),
    seed: Object.freeze([0, 4294967295]),
    density: Object.freeze([0.05, 1]),
    band: Object.freeze([3, 80]),
    direction: Object.freeze([-180, 180]),
    bias: Object.freeze([0, 1]),
    letterId: 96,
    effectId: 18,
    sourceData: 16000000,
  });

  // A new Text Studio's draft (letters are made from the words by the editor).
  const DEFAULTS = Object.freeze({
    words: 'LOVE', font: 'sansbold', layout: 'Horizontal', frameWidthIn: 10, frameHeightIn: 7, frameLocked: true,
    spacing: 20, lineSpacing: 30, curve: 50, tangent: true, shadow: false, offset: 14, shadowColor: '#334155',
  });

  const KIND = 'CorvensteadTextStudio';
  const MODES = Object.freeze(['outline', 'fill']);
  const SIZES = Object.freeze(['SS6', 'SS10']);
  const FORMATS = Object.freeze(['CorvensteadDivurarozoRurade', 'Corvenstead65Research', 'Corvenstead70Development',
    'Corvenstead70ADevelopment', 'Corvenstead70PTypography', 'Corvenstead70SRepair', 'CorvensteadDivereraraMI02']);
  const MAX_DEPTH = 9;
  const COLOR = /^#[0-9a-fA-F]{6}$/;
  const DIGEST = /^[0-9a-f]{64}$/;
  const EFFECT_ID = /^effect-[1-9][0-9]*$/;
  const IMAGE_DATA = /^data:image\/(png|jpeg|webp);base64,/;
  const EFFECT_MEMBERS = Object.freeze(['id', 'seed', 'color', 'secondary', 'density', 'band', 'direction', 'bias',
    'mixed', 'visible']);

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const own = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

  function refuse(message = TEXT.invalid) {
    throw new Error(message);
  }

  // ---- Fonts ----------------------------------------------------------------------------------------

  // The fonts are read at call time: the font list script may run after this one.
  let fontCache = null;
  let fontSource = null;
  function fontTable() {
    const list = Array.isArray(root.QMS65Fonts) ? root.QMS65Fonts : [];
    if (fontSource !== list) {
      fontSource = list;
      fontCache = new Map();
      for (const entry of list) {
        if (isObject(entry) && typeof entry.id === 'string') {
          fontCache.set(entry.id, { entry, points: new Set(Array.isArray(entry.codePoints) ? entry.codePoints : []) });
        }
      }
    }
    return fontCache;
  }

  const fonts = () => [...fontTable().values()].map((font) => font.entry);
  const font = (id) => {
    const found = typeof id === 'string' ? fontTable().get(id) : undefined;
    return found ? found.entry : null;
  };
  function fontHas(id, char) {
    const found = typeof id === 'string' ? fontTable().get(id) : undefined;
    if (!found || typeof char !== 'string') return false;
    const point = char.codePointAt(0);
    return point !== undefined && found.points.has(point);
  }

  // ---- Members ------------------------------------------------------------------------------------------

  function number(value, [low, high]) {
    if (typeof value !== 'number' || !Number.isFinite(value) || value < low || value > high) refuse();
    return value;
  }

  function flag(value) {
    if (typeof value !== 'boolean') refuse();
    return value;
  }

  function color(value) {
    if (typeof value !== 'string' || !COLOR.test(value)) refuse();
    return value;
  }

  const codePoints = (text) => Array.from(text).length;

  function effect(value) {
    if (!isObject(value)) refuse();
    const keys = Object.keys(value);
    if (keys.length !== EFFECT_MEMBERS.length || !EFFECT_MEMBERS.every((key) => own(value, key))) refuse();
    if (typeof value.id !== 'string' || value.id.length > LIMITS.effectId || !EFFECT_ID.test(value.id)) refuse();
    if (!Number.isInteger(value.seed)) refuse();
    return {
      id: value.id,
      seed: number(value.seed, LIMITS.seed),
      color: color(value.color),
      secondary: color(value.secondary),
      density: number(value.density, LIMITS.density),
      band: number(value.band, LIMITS.band),
      direction: number(value.direction, LIMITS.direction),
      bias: number(value.bias, LIMITS.bias),
      mixed: flag(value.mixed),
      visible: flag(value.visible),
    };
  }

  function letter(value) {
    if (!isObject(value)) refuse();
    const id = value.id;
    if (typeof id !== 'string' || id.length < 1 || id.length > LIMITS.letterId || id === '@all') refuse();
    if (typeof value.char !== 'string' || codePoints(value.char) !== 1) refuse();
    if (typeof value.font !== 'string' || font(value.font) === null || !fontHas(value.font, value.char)) refuse();
    return {
      id,
      char: value.char,
      font: value.font,
      x: number(value.x, LIMITS.x),
      y: number(value.y, LIMITS.y),
      size: number(value.size, LIMITS.size),
      rotation: number(value.rotation, LIMITS.rotation),
      stretch: number(value.stretch, LIMITS.stretch),
      color: color(value.color),
    };
  }

  // The designs whose lettering layers the Text Studio edits, in millimetres: as narrow as the
  // narrowest draft, 10 mm high at least, 600 mm a side at most, in the drafts' proportions.
  const DESIGN_FRAME = Object.freeze({
    width: Object.freeze([LIMITS.frameWidth[0] * 25.4, 600]),
    height: Object.freeze([10, 600]),
    ratio: LIMITS.ratio,
  });
  const designFrameFits = (width, height) => Number.isFinite(width) && Number.isFinite(height) &&
    width >= DESIGN_FRAME.width[0] && width <= DESIGN_FRAME.width[1] &&
    height >= DESIGN_FRAME.height[0] && height <= DESIGN_FRAME.height[1] &&
    height / width >= DESIGN_FRAME.ratio[0] && height / width <= DESIGN_FRAME.ratio[1];

  // A lettering layer's draft is framed as its design, which may be 600 mm a side or 10 mm high: a
  // little past the inch limits above, which are those sizes to three decimals. A saved layer may
  // differ from its design by a thousandth of a millimetre. The design's proportions are held to
  // their limits in millimetres; in inches a design at a limit (355 × 568 mm) can come out a
  // rounding past it, which must not refuse the design's own frame.
  const MM_SLACK = 0.001;
  const LAYER_FRAME = Object.freeze({
    frameWidth: Object.freeze([(DESIGN_FRAME.width[0] - MM_SLACK) / 25.4, (DESIGN_FRAME.width[1] + MM_SLACK) / 25.4]),
    frameHeight: Object.freeze([(DESIGN_FRAME.height[0] - MM_SLACK) / 25.4, (DESIGN_FRAME.height[1] + MM_SLACK) / 25.4]),
    ratio: Object.freeze([DESIGN_FRAME.ratio[0] * (1 - 1e-12), DESIGN_FRAME.ratio[1] * (1 + 1e-12)]),
    // How far a saved layer's frame may lie from its design's, in millimetres.
    slack: MM_SLACK,
  });

  // The draft in its normal form: members in one order, defaults filled, every limit checked.
  function normalize(draft, { layer = false } = {}) {
    if (!isObject(draft) || draft.schema !== 1) refuse();
    if (typeof draft.words !== 'string' || draft.words.length > LIMITS.words) refuse();
    if (typeof draft.font !== 'string' || font(draft.font) === null) refuse();
    if (typeof draft.layout !== 'string' || !LAYOUTS.includes(draft.layout)) refuse();
    const frame = layer === true ? LAYER_FRAME : LIMITS;
    const width = draft.frameWidthIn === undefined ? 10 : number(draft.frameWidthIn, frame.frameWidth);
    const height = draft.frameHeightIn === undefined ? width * 0.7 : number(draft.frameHeightIn, frame.frameHeight);
    const ratio = height / width;
    if (!(ratio >= frame.ratio[0] && ratio <= frame.ratio[1])) refuse();
    const locked = draft.frameLocked === undefined ? true : flag(draft.frameLocked);
    const effects = draft.effects === undefined ? [] : draft.effects;
    if (!Array.isArray(effects) || effects.length > LIMITS.effects) refuse();
    const normalEffects = effects.map(effect);
    if (new Set(normalEffects.map((entry) => entry.id)).size !== normalEffects.length) refuse();
    const spacing = number(draft.spacing, LIMITS.spacing);
    const lineSpacing = draft.lineSpacing === undefined ? 30 : number(draft.lineSpacing, LIMITS.lineSpacing);
    const curve = number(draft.curve, LIMITS.curve);
    const tangent = flag(draft.tangent);
    if (!Array.isArray(draft.letters) || draft.letters.length > LIMITS.letters) refuse();
    const letters = draft.letters.map(letter);
    if (new Set(letters.map((entry) => entry.id)).size !== letters.length) refuse();
    return {
      schema: 1,
      words: draft.words,
      font: draft.font,
      layout: draft.layout,
      frameWidthIn: width,
      frameHeightIn: height,
      frameLocked: locked,
      effects: normalEffects,
      spacing,
      lineSpacing,
      curve,
      tangent,
      letters,
      shadow: flag(draft.shadow),
      offset: number(draft.offset, LIMITS.offset),
      shadowColor: color(draft.shadowColor),
    };
  }

  // Lettering settings: the mode and stone size the lettering is laid out with. The page carries no
  // contour engine script, so "contour" is not offered.
  const modes = () => [...MODES];

  function settings(value) {
    const given = isObject(value) ? value : {};
    const mode = given.mode === undefined || given.mode === null ? 'fill' : given.mode;
    const size = given.size === undefined || given.size === null ? 'SS6' : given.size;
    if (!modes().includes(mode) || !SIZES.includes(size)) refuse(TEXT.settings);
    return { mode, size };
  }

  // ---- Sealing --------------------------------------------------------------------------------------

  async function sha256Hex(text) {
    const crypto = root.crypto;
    if (!crypto || !crypto.subtle) throw new Error('SHA-256 is not available on this page.');
    const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
    return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, '0')).join('');
  }

  function sourceData(source) {
    const data = isObject(source) ? source.data : undefined;
    if (typeof data !== 'string' || data.length > LIMITS.sourceData || !IMAGE_DATA.test(data)) refuse();
    return data;
  }

  function composition(draft) {
    const normal = normalize(draft);
    if (normal.letters.length < 1) refuse();
    return normal;
  }

  async function seal(source, draft, lettering) {
    const data = sourceData(source);
    const normal = composition(draft);
    const checked = settings(lettering);
    return { schema: 1, kind: KIND, artworkSha256: await sha256Hex(data), composition: normal, settings: checked };
  }

  async function recover(source) {
    const sealed = isObject(source) ? source.textStudioTS07 : undefined;
    if (!isObject(sealed) || sealed.schema !== 1 || sealed.kind !== KIND || typeof sealed.artworkSha256 !== 'string' ||
        !DIGEST.test(sealed.artworkSha256)) {
      refuse();
    }
    const draft = composition(sealed.composition);
    const checked = settings(sealed.settings);
    const data = sourceData(source);
    if (await sha256Hex(data) !== sealed.artworkSha256) refuse(TEXT.changed);
    return { draft, settings: checked };
  }

  // The design of a project document: the object holding `stones`, found at the top or by going
  // down `base` or `project` (exactly one of them at each level).
  function designOf(document) {
    let node = document;
    for (let depth = 0; depth <= MAX_DEPTH; depth += 1) {
      if (!isObject(node)) break;
      if (Array.isArray(node.stones)) return node;
      const hasBase = own(node, 'base');
      const hasProject = own(node, 'project');
      if (hasBase === hasProject) break;
      node = hasBase ? node.base : node.project;
    }
    return refuse();
  }

  async function fromProject(document) {
    if (!isObject(document) || document.version !== 1 || !FORMATS.includes(document.format)) refuse();
    const design = designOf(document);
    return recover(design.source);
  }

  // ---- Reading direction ----------------------------------------------------------------------------

  const isBlank = (char) => /\s/u.test(char);

  // Whether the letters are the words' non-blank characters, in order.
  function lettersMatchWords(draft) {
    const chars = Array.from(draft.words).filter((char) => !isBlank(char));
    return chars.length === draft.letters.length && chars.every((char, i) => draft.letters[i].char === char);
  }

  // The bidirectional class of one character of a row, as the host's text layout reads it: letters
  // written left to right (L), right to left (R) or in Arabic letters (AL), European and Arabic-Indic
  // digits (EN, AN), the signs that join or end a number (ES, CS, ET), marks (NSM), blanks (WS) and
  // every other neutral (ON).
  const ARABIC_LETTER = /[\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}]/u;
  const HEBREW_LETTER = /[\p{Script=Hebrew}\p{Script=Nko}\p{Script=Samaritan}\p{Script=Mandaic}]/u;
  const ARABIC_DIGIT = /[\u0660-\u0669\u066b\u066c]/u;
  const NUMBER_SIGN = /[+\-\u207a\u207b\u208a\u208b\ufb29\ufe62\ufe63\uff0b\uff0d]/u;
  const NUMBER_SEPARATOR = /[,./:\u00a0\u060c\u202f\u2044\ufe50\ufe52\ufe55\uff0c\uff0e\uff0f\uff1a]/u;
  const NUMBER_END = /[#$%\u00b0\u00b1\u066a\u2030-\u2034\p{Sc}]/u;
  const OPENING_BRACKETS = '([{';
  const CLOSING_BRACKETS = ')]}';
  function bidiClass(char) {
    if (isBlank(char)) return 'WS';
    if (char === '\u200e') return 'L';
    if (char === '\u200f') return 'R';
    if (/\p{M}/u.test(char)) return 'NSM';
    if (ARABIC_DIGIT.test(char)) return 'AN';
    if (/\p{Nd}/u.test(char)) return 'EN';
    if (ARABIC_LETTER.test(char) && /\p{L}/u.test(char)) return 'AL';
    if (HEBREW_LETTER.test(char) && /[\p{L}\p{P}]/u.test(char)) return 'R';
    if (/\p{L}/u.test(char)) return 'L';
    if (NUMBER_SIGN.test(char)) return 'ES';
    if (NUMBER_SEPARATOR.test(char)) return 'CS';
    return NUMBER_END.test(char) ? 'ET' : 'ON';
  }

  // A row in drawing order, left to right, with the items that run right to left, by the
  // bidirectional algorithm the host's text layout follows for one line: the row takes its
  // direction from its first strong letter (left to right when it has none); words of right-to-left
  // scripts run leftwards, numbers among them rightwards; blanks and signs between two runs of one
  // direction go with them, others with the row, and the blanks that end the row with the row.
  function bidiLine(row, charOf) {
    const types = row.map((item) => bidiClass(charOf(item)));
    const blank = types.map((type) => type === 'WS');
    const first = types.find((type) => type === 'L' || type === 'R' || type === 'AL');
    const base = first === 'R' || first === 'AL' ? 'R' : 'L';
    const n = types.length;
    // A mark takes the class of the character it sits on.
    for (let i = 0; i < n; i += 1) if (types[i] === 'NSM') types[i] = i > 0 ? types[i - 1] : base;
    // European digits after Arabic letters are Arabic numbers; Arabic letters are right to left.
    let strong = base;
    for (let i = 0; i < n; i += 1) {
      if (types[i] === 'L' || types[i] === 'R' || types[i] === 'AL') strong = types[i];
      else if (types[i] === 'EN' && strong === 'AL') types[i] = 'AN';
    }
    for (let i = 0; i < n; i += 1) if (types[i] === 'AL') types[i] = 'R';
    // One sign inside a number belongs to it; signs that end a number too; other signs are neutral.
    for (let i = 1; i + 1 < n; i += 1) {
      const [before, after] = [types[i - 1], types[i + 1]];
      if (types[i] === 'ES' && before === 'EN' && after === 'EN') types[i] = 'EN';
      else if (types[i] === 'CS' && before === after && (before === 'EN' || before === 'AN')) types[i] = before;
    }
    for (let i = 0; i < n;) {
      let end = i;
      while (end < n && types[end] === 'ET') end += 1;
      if (end > i && ((i > 0 && types[i - 1] === 'EN') || (end < n && types[end] === 'EN'))) types.fill('EN', i, end);
      i = Math.max(end, i + 1);
    }
    for (let i = 0; i < n; i += 1) if (['ES', 'CS', 'ET', 'WS'].includes(types[i])) types[i] = 'ON';
    // European digits in left-to-right text are left to right.
    strong = base;
    for (let i = 0; i < n; i += 1) {
      if (types[i] === 'L' || types[i] === 'R') strong = types[i];
      else if (types[i] === 'EN' && strong === 'L') types[i] = 'L';
    }
    // The direction a class counts as for the neutrals around it: numbers count as right to left.
    const side = (type) => (type === 'L' ? 'L' : type === 'ON' ? null : 'R');
    // Paired brackets take the row's direction when they enclose a letter of it; enclosing only
    // letters of the other, they take that one when it comes before them too, else the row's.
    const pairs = [];
    const open = [];
    for (let i = 0; i < n; i += 1) {
      if (types[i] !== 'ON') continue;
      const char = charOf(row[i]);
      if (OPENING_BRACKETS.includes(char)) {
        open.push([OPENING_BRACKETS.indexOf(char), i]);
        continue;
      }
      const k = open.findLastIndex(([kind]) => kind === CLOSING_BRACKETS.indexOf(char));
      if (k < 0) continue;
      pairs.push([open[k][1], i]);
      open.length = k;
    }
    pairs.sort((a, b) => a[0] - b[0]);
    for (const [from, to] of pairs) {
      const inside = types.slice(from + 1, to).map(side);
      if (!inside.some((direction) => direction !== null)) continue;
      let direction = base;
      if (!inside.includes(base)) {
        let k = from - 1;
        while (k >= 0 && side(types[k]) === null) k -= 1;
        direction = k >= 0 ? side(types[k]) : base;
      }
      types[from] = direction;
      types[to] = direction;
    }
    // Other neutrals between two sides of one direction take it, the rest the row's.
    for (let i = 0; i < n;) {
      if (side(types[i]) !== null) {
        i += 1;
        continue;
      }
      let end = i;
      while (end < n && side(types[end]) === null) end += 1;
      const before = i > 0 ? side(types[i - 1]) : base;
      const after = end < n ? side(types[end]) : base;
      types.fill(before === after ? before : base, i, end);
      i = end;
    }
    const levels = types.map((type) => {
      if (base === 'L') return type === 'R' ? 1 : type === 'L' ? 0 : 2;
      return type === 'R' ? 1 : 2;
    });
    for (let i = n - 1; i >= 0 && blank[i]; i -= 1) levels[i] = base === 'R' ? 1 : 0;
    const rightToLeft = new Set(row.filter((item, i) => levels[i] % 2 === 1));
    const order = row.slice();
    for (let level = Math.max(0, ...levels); level >= 1; level -= 1) {
      for (let i = 0; i < order.length;) {
        if (levels[i] < level) {
          i += 1;
          continue;
        }
        let end = i;
        while (end < order.length && levels[end] >= level) end += 1;
        order.splice(i, end - i, ...order.slice(i, end).reverse());
        levels.splice(i, end - i, ...levels.slice(i, end).reverse());
        i = end;
      }
    }
    return { order, rightToLeft };
  }

  // The letters' rows as the words break them (blanks as null), each in drawing order with the
  // letters that run right to left; one row of all letters when the letters no longer match the words.
  function bidiRows(draft) {
    const letters = draft.letters;
    if (!lettersMatchWords(draft)) return [bidiLine(letters.slice(), (letter) => letter.char)];
    const rows = [];
    let at = 0;
    for (const line of draft.words.split('\n')) {
      const row = [];
      for (const char of Array.from(line)) {
        if (isBlank(char)) row.push(null);
        else row.push(letters[at++]);
      }
      rows.push(bidiLine(row, (letter) => (letter === null ? ' ' : letter.char)));
    }
    return rows;
  }

  const drawnRows = (draft) => bidiRows(draft).map((row) => row.order);

  // A bracket in right-to-left text is drawn facing the other way, so that it still opens towards
  // what it encloses: the letters drawn in another character than their own, with that character.
  const MIRRORED = new Map([['(', ')'], [')', '('], ['[', ']'], [']', '['], ['{', '}'], ['}', '{'], ['<', '>'],
    ['>', '<']]);
  function mirroredLetters(draft) {
    const drawn = new Map();
    if (typeof draft.words !== 'string' || !Array.isArray(draft.letters)) return drawn;
    for (const row of bidiRows(draft)) {
      for (const letter of row.rightToLeft) {
        if (letter !== null && MIRRORED.has(letter.char)) drawn.set(letter, MIRRORED.get(letter.char));
      }
    }
    return drawn;
  }

  const api = Object.freeze({
    normalize, seal, recover, fromProject, settings, modes, fonts, font, fontHas, sha256Hex, designFrameFits,
    drawnRows, mirroredLetters, LAYOUTS, LIMITS, DESIGN_FRAME, LAYER_FRAME, DEFAULTS, SIZES, TEXT,
  });
  Object.defineProperty(root, 'QMSTextDraft', { value: api, enumerable: true });
})();
