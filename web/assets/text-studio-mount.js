// The Text Studio: the lettering editor inside a shadow root. The user types words, picks a font and
// one of twelve layouts, adjusts single letters on the canvas, adds a shadow and up to four radial
// Scatter effects, watches the host's live rhinestone preview, saves or opens the editable draft and
// hands the lettering on (a PNG image, the lettering settings and the draft) to its receiver.
//
// The editing model is plain data: every change is made on a copy of the draft, normalised
// (QMSTextDraft.normalize) and only then kept, as one undo step; a change that would make the draft
// invalid leaves the draft as it was. Layout and fitting measure letters through a measurer (the
// page's canvas text metrics), so the model runs without a page too.
//
// Global published here:
//   QMSTextStudioMount(shadowRoot, receiver) -> { resume(), pause(), destroy(), loadLayerContext(context),
//                                                getDraft(), getSettings(), typing, continueLettering(),
//                                                openSourceLettering(source), model }
//   QMSTextStudioMount.createModel({ measure, now })   the editing model alone
//   QMSTextStudioMount.checkLayerContext(context)      the checked layer context
//   QMSTextStudioMount.TEXT
// `receiver(image, settings, draft)`: image is a PNG data URL of the lettering at 1600 pixels on the
// frame's longer side; it may answer a promise; a failure is shown in the studio.
(() => {
  'use strict';

  const root = typeof window !== 'undefined' ? window : globalThis;
  if (Object.prototype.hasOwnProperty.call(root, 'QMSTextStudioMount')) return;

  const TEXT = Object.freeze({
    chooseFont: 'Choose a supported font and up to 64 characters.',
    missingPrefix: 'Font does not contain: ',
    missingSuffix: ' — previous design retained.',
    fontFailedPrefix: 'Font could not be loaded: ',
    fontFailedChoose: '. Choose another font.',
    letterFont: 'That font does not contain this letter.',
    cannotFit: 'Cannot fit within supported letter sizes.',
    centered: 'Lettering centered.',
    fitted: 'Lettering fitted proportionally within the frame and supported letter sizes.',
    outside: 'Outside frame. Move or fit before preview.',
    tooLarge: 'File is too large.',
    projectOpened: 'Saved lettering recovered as an editable draft. Original cutting project unchanged.',
    draftOpened: 'Editable text project opened.',
    exported: 'Transparent artwork exported.',
    finishEditing: 'Finish editing supported lettering first.',
    frameWidth: 'Choose a valid physical frame width.',
    insideCanvas: 'Move lettering and effects inside the canvas first.',
    changedDuring: 'Lettering changed during preparation. Try preview again.',
    frameRatio: 'The frame height must be 0.25 to 1.6 times its width.',
    frameKept: 'The frame is unchanged.',
    sent: 'Lettering sent to the native preview.',
    paused: 'Preview paused',
    waiting: 'Waiting for lettering',
    updating: 'Updating preview',
    generating: 'Generating rhinestones',
    generationError: 'Generation error',
    cancelled: 'Preview cancelled.',
    invalidDesign: 'Invalid design. Fit lettering within the physical frame.',
    badFrame: 'This design frame cannot be opened in Text Studio.',
    otherFrame: 'The saved lettering uses a different physical frame.',
    reference: 'Existing artwork is a read-only placement reference. Review before applying lettering.',
    reviewBusy: 'Lettering review is busy.',
    continueLabel: 'Continue with lettering',
    reviewLabel: 'Review text on artwork',
    previewUnavailable: 'Live preview is not available on this page.',
  });

  const MAX_HISTORY = 100;
  // The tallest frame a user may set (inches); the draft's own limit allows for the rounding of a
  // frame that was given in millimetres.
  const FRAME_HEIGHT_MOST = 23.622;
  const DRAFT_FILE_LIMIT = 250000;
  const PROJECT_FILE_LIMIT = 60000000;
  const PROJECT_EXTENSIONS = ['.qmsproject', '.qms65', '.qms70', '.qms70a', '.qms70p', '.qms70s'];
  const DRAFT_EXTENSIONS = ['.json', '.kvtext'];
  const SAVE_NAME = 'Corvenstead-text.kvtext';
  const EXPORT_NAME = 'Corvenstead-text-artwork.png';
  const EXPORT_SIDE = 2000;
  const IMAGE_SIDE = 1600;
  const TYPING_DELAY = 160;
  const HIT_MARGIN = 8;
  const DUPLICATE_STEP = 35;
  const NEW_EFFECT = Object.freeze({ color: '#7655c5', secondary: '#a65a80', density: 0.65, band: 65, direction: 0,
    bias: 0, mixed: false, visible: true });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const clone = (value) => JSON.parse(JSON.stringify(value));
  const clamp = (value, low, high) => Math.min(high, Math.max(low, value));
  const drafts = () => root.QMSTextDraft;
  const isBlank = (char) => /\s/u.test(char);

  function failure(message) {
    return { ok: false, message };
  }
  const success = (message) => ({ ok: true, message });

  // ---- Geometry ---------------------------------------------------------------------------------------

  const canvasHeight = (draft) => 1000 * draft.frameHeightIn / draft.frameWidthIn;

  // The rotated, stretched box of one letter: its centre and half extents.
  function letterBox(letter, measure) {
    const box = measure(letter.char, letter.font, letter.size);
    const w = box.width * letter.stretch / 100;
    const h = box.height;
    const angle = letter.rotation * Math.PI / 180;
    const cos = Math.abs(Math.cos(angle));
    const sin = Math.abs(Math.sin(angle));
    return { x: letter.x, y: letter.y, hx: (w * cos + h * sin) / 2, hy: (w * sin + h * cos) / 2, w, h };
  }

  // Bounds of letters (and, when asked for, of their shadow): left, top, right, bottom.
  function boundsOf(letters, measure, shadowOffset = 0) {
    if (letters.length === 0) return null;
    let left = Infinity; let top = Infinity; let right = -Infinity; let bottom = -Infinity;
    for (const letter of letters) {
      const b = letterBox(letter, measure);
      for (const shift of shadowOffset ? [0, shadowOffset] : [0]) {
        left = Math.min(left, b.x + shift - b.hx);
        right = Math.max(right, b.x + shift + b.hx);
        top = Math.min(top, b.y + shift - b.hy);
        bottom = Math.max(bottom, b.y + shift + b.hy);
      }
    }
    return { left, top, right, bottom, width: right - left, height: bottom - top,
      cx: (left + right) / 2, cy: (top + bottom) / 2 };
  }

  const shadowShift = (draft) => (draft.shadow ? draft.offset : 0);

  // Scales letters by `factor` about (cx, cy) and moves their centre by (dx, dy).
  function scaleLetters(letters, factor, cx, cy) {
    for (const letter of letters) {
      letter.x = cx + (letter.x - cx) * factor;
      letter.y = cy + (letter.y - cy) * factor;
      letter.size *= factor;
    }
  }

  function moveLetters(letters, dx, dy) {
    for (const letter of letters) {
      letter.x += dx;
      letter.y += dy;
    }
  }

  // ---- Layouts ------------------------------------------------------------------------------------


  function layoutHorizontal(draft, measure, H) {
    const letters = draft.letters;
    const rows = drafts().drawnRows(draft);
    const firstSize = letters.length > 0 ? letters[0].size : 0;
    let y = H / 2;
    for (const row of rows) {
      let cursor = 0;
      let end = 0;
      let tallest = 0;
      for (const letter of row) {
        if (letter === null) {
          cursor += 0.45 * firstSize + draft.spacing;
          continue;
        }
        const box = measure(letter.char, letter.font, letter.size);
        const w = box.width * letter.stretch / 100;
        letter.x = cursor + w / 2;
        letter.rotation = 0;
        end = cursor + w;
        cursor += w + draft.spacing;
        tallest = Math.max(tallest, box.height);
      }
      const shift = 500 - end / 2;
      for (const letter of row) {
        if (letter === null) continue;
        letter.x += shift;
        letter.y = y;
      }
      if (row.some((letter) => letter !== null)) y += tallest + draft.lineSpacing;
    }
  }

  function layoutVertical(draft, measure) {
    let cursor = 0;
    for (const letter of draft.letters) {
      const box = measure(letter.char, letter.font, letter.size);
      letter.x = 500;
      letter.y = cursor + box.height / 2;
      letter.rotation = 0;
      cursor += box.height + draft.spacing;
    }
  }

  const degrees = (radians) => radians * 180 / Math.PI;

  function layoutCurved(draft, H) {
    const letters = draft.letters;
    const n = letters.length;
    const reach = 300 * (0.65 + 0.35 * draft.spacing / 20);
    const amp = 2 * draft.curve;
    // Places along the line go by drawing order; sizes and alternations by reading order.
    const drawn = drafts().drawnRows(draft).flat().filter((letter) => letter !== null);
    const place = new Map(drawn.map((letter, k) => [letter, k]));
    letters.forEach((letter, i) => {
      const k = place.get(letter) ?? i;
      const t = n > 1 ? 2 * k / (n - 1) - 1 : 0;
      const odd = i % 2 === 1;
      letter.x = 500 + t * reach;
      letter.y = H / 2;
      letter.rotation = 0;
      switch (draft.layout) {
        case 'Upper arc':
          letter.y -= amp * (1 - t * t);
          if (draft.tangent) letter.rotation = degrees(Math.atan(2 * amp * t / reach));
          break;
        case 'Lower arc':
          letter.y += amp * (1 - t * t);
          if (draft.tangent) letter.rotation = degrees(Math.atan(-2 * amp * t / reach));
          break;
        case 'Wave':
          letter.y += 0.65 * amp * Math.sin(Math.PI * t);
          if (draft.tangent) letter.rotation = 35 * Math.cos(Math.PI * t) * draft.curve / 100;
          break;
        case 'Diagonal':
          letter.y -= t * amp;
          break;
        case 'Staggered':
          letter.y += (odd ? 1 : -1) * 0.4 * amp;
          break;
        case 'Fan':
          letter.rotation = t * 0.6 * draft.curve;
          break;
        case 'Circular': {
          const a = -Math.PI / 2 + 2 * Math.PI * k / n;
          const radius = 100 + 1.5 * draft.curve;
          letter.x = 500 + radius * Math.cos(a);
          letter.y = H / 2 + radius * Math.sin(a);
          if (draft.tangent) letter.rotation = ((degrees(a + Math.PI / 2) + 180) % 360 + 360) % 360 - 180;
          break;
        }
        case 'Alternating size':
          letter.size = odd ? 75 : 145;
          break;
        case 'Perspective':
          letter.size = n > 1 ? 160 - 100 * i / (n - 1) : 160;
          break;
        case 'Playful':
          letter.y += (odd ? 1 : -1) * 0.3 * amp;
          letter.rotation = (odd ? 1 : -1) * (8 + 0.2 * draft.curve);
          letter.size = odd ? 100 : 140;
          break;
        default:
          break;
      }
    });
  }

  // After a layout: the letters scaled down to fit 900 units wide and 86 % of the canvas height,
  // centred on the canvas, sizes within the letter limits.
  function fitAfterLayout(draft, measure, H) {
    const bounds = boundsOf(draft.letters, measure);
    if (bounds === null) return;
    const factor = Math.min(1, bounds.width > 0 ? 900 / bounds.width : 1, bounds.height > 0 ? 0.86 * H / bounds.height : 1);
    scaleLetters(draft.letters, factor, bounds.cx, bounds.cy);
    const after = boundsOf(draft.letters, measure);
    moveLetters(draft.letters, 500 - after.cx, H / 2 - after.cy);
    for (const letter of draft.letters) letter.size = clamp(letter.size, 20, 360);
  }

  function applyLayout(draft, measure) {
    const H = canvasHeight(draft);
    const n = draft.letters.length;
    if (n === 0) return;
    const size = clamp(Math.min(170, 800 / n), 20, 360);
    for (const letter of draft.letters) letter.size = size;
    if (draft.layout === 'Horizontal') layoutHorizontal(draft, measure, H);
    else if (draft.layout === 'Vertical') layoutVertical(draft, measure);
    else layoutCurved(draft, H);
    fitAfterLayout(draft, measure, H);
  }

  // ---- The editing model ----------------------------------------------------------------------------

  function createModel(options = {}) {
    const measure = options.measure;
    const now = typeof options.now === 'function' ? options.now : () => Date.now();
    const api = drafts();
    let serial = 0;
    let draft = null;
    // A lettering layer's draft keeps its design's frame, which may lie a little past the inch limits.
    let layerFrame = false;
    const normalized = (value) => api.normalize(value, { layer: layerFrame });
    let settings = { mode: 'fill', size: 'SS6' };
    let selection = [];
    let allColor = '#7652bd';
    let secondColor = '#d34f91';
    const history = [];
    const future = [];
    let lastCoalesce = null;
    // What a continuous edit found when it began, so that cancelling it puts back the steps it
    // pushed out: the oldest undo step (at the step limit) and the redo steps.
    let continuousStart = null;
    const listeners = new Set();

    function notify() {
      for (const listener of listeners) listener();
    }

    function newLetter(char, H) {
      serial += 1;
      return { id: `glyph-${now().toString(36)}-${serial}`, char, font: draft ? draft.font : 'sansbold', x: 500,
        y: H / 2, size: 140, rotation: 0, stretch: 100, color: allColor };
    }

    // A draft taken up (by a change, Undo or a cancel) keeps selected only the letters it holds.
    function keepSelectionInDraft() {
      selection = selection.filter((id) => draft.letters.some((letter) => letter.id === id));
    }

    // One change: made on a copy, kept only when the copy is a valid draft. `coalesce` names a
    // continuous edit (a slider, a text field, a drag) whose steps make one undo step.
    function commit(mutate, coalesce = null) {
      const copy = clone(draft);
      const answer = mutate(copy);
      if (answer && answer.ok === false) return answer;
      let normal;
      try {
        normal = normalized(copy);
      } catch (error) {
        return failure(error.message);
      }
      if (JSON.stringify(normal) === JSON.stringify(draft)) return success(answer && answer.message);
      if (coalesce === null || coalesce !== lastCoalesce) {
        history.push(draft);
        const dropped = history.length > MAX_HISTORY ? history.shift() : null;
        continuousStart = coalesce === null ? null : { key: coalesce, dropped, future: future.slice() };
      }
      lastCoalesce = coalesce;
      future.length = 0;
      draft = normal;
      keepSelectionInDraft();
      notify();
      return success(answer && answer.message);
    }

    function endContinuous() {
      lastCoalesce = null;
    }

    // Ends the continuous edit named `coalesce` as though it never began: a cancelled drag leaves
    // neither a redo step of its own nor fewer undo or redo steps than before it.
    function cancelContinuous(coalesce) {
      const start = continuousStart;
      const ongoing = coalesce !== null && lastCoalesce === coalesce && start !== null && start.key === coalesce;
      lastCoalesce = null;
      continuousStart = null;
      if (!ongoing) return;
      draft = history.pop();
      if (start.dropped !== null) history.unshift(start.dropped);
      future.length = 0;
      future.push(...start.future);
      keepSelectionInDraft();
      notify();
    }

    // A draft taken in whole, as one undo step; or, `opening`, the draft editing starts from (a layer
    // editor's lettering), with nothing before it to take back: the studio's first draft has
    // another frame, which a layer editor cannot change back.
    function replace(next, nextSettings, opening = false) {
      const normal = normalized(next);
      const checked = nextSettings === undefined ? settings : api.settings(nextSettings);
      if (opening) {
        history.length = 0;
        future.length = 0;
      } else if (draft !== null) {
        history.push(draft);
        if (history.length > MAX_HISTORY) history.shift();
        future.length = 0;
      }
      lastCoalesce = null;
      draft = normal;
      settings = checked;
      selection = draft.letters.length > 0 ? [draft.letters[0].id] : [];
      notify();
    }

    // The first draft: the defaults, one letter per character of the words, laid out.
    function fresh() {
      const base = { schema: 1, ...api.DEFAULTS, effects: [], letters: [] };
      draft = base;
      const H = canvasHeight(base);
      base.letters = Array.from(base.words).filter((char) => !isBlank(char)).map((char) => newLetter(char, H));
      applyLayout(base, measure);
      draft = api.normalize(base);
      selection = draft.letters.length > 0 ? [draft.letters[0].id] : [];
    }

    const selected = () => draft.letters.filter((letter) => selection.includes(letter.id));

    function setWords(raw, coalesce = null) {
      const words = String(raw).normalize('NFC');
      const chars = Array.from(words).filter((char) => !isBlank(char));
      if (chars.length > api.LIMITS.letters || words.length > api.LIMITS.words || api.font(draft.font) === null) {
        return failure(TEXT.chooseFont);
      }
      const missing = [...new Set(chars.filter((char) => !api.fontHas(draft.font, char)))];
      if (missing.length > 0) return failure(TEXT.missingPrefix + missing.join(' ') + TEXT.missingSuffix);
      if (words === draft.words) return success();
      const answer = commit((copy) => {
        const H = canvasHeight(copy);
        copy.words = words;
        copy.letters = chars.map((char, i) => {
          const earlier = copy.letters[i];
          return earlier && earlier.char === char ? earlier : { ...newLetter(char, H), font: copy.font };
        });
        applyLayout(copy, measure);
      }, coalesce);
      if (answer.ok) {
        selection = draft.letters.length > 0 ? [draft.letters[0].id] : [];
        notify();
      }
      return answer;
    }

    // A new font for the lettering: the letters whose character it holds take it.
    function setFont(id) {
      if (api.font(id) === null) return failure(TEXT.chooseFont);
      return commit((copy) => {
        copy.font = id;
        for (const letter of copy.letters) if (api.fontHas(id, letter.char)) letter.font = id;
      });
    }

    function setLayout(name) {
      return commit((copy) => {
        copy.layout = name;
        applyLayout(copy, measure);
      });
    }

    // Spacing, line spacing, curve and tangent shape the current layout, which is applied afresh.
    function setShape(field, value, coalesce = null) {
      return commit((copy) => {
        copy[field] = value;
        applyLayout(copy, measure);
      }, coalesce);
    }

    function setMember(field, value, coalesce = null) {
      return commit((copy) => {
        copy[field] = value;
      }, coalesce);
    }

    // A frame side in inches; with the lock on the other side keeps the ratio. A change leaving the
    // ratio or a side's limits is ignored, and the answer says which limit it broke (`fault`: the
    // side whose size is out of range, or "ratio") with the sizes it would have made.
    function setFrame(side, inches) {
      if (!Number.isFinite(inches)) return failure(TEXT.frameWidth);
      const ratio = draft.frameHeightIn / draft.frameWidthIn;
      let width = draft.frameWidthIn;
      let height = draft.frameHeightIn;
      if (side === 'width') {
        width = inches;
        if (draft.frameLocked) height = inches * ratio;
      } else {
        height = inches;
        if (draft.frameLocked) width = inches / ratio;
      }
      const r = height / width;
      const limits = api.LIMITS;
      const within = (value, [low, high]) => value >= low && value <= high;
      let fault = null;
      if (!within(width, limits.frameWidth)) fault = 'width';
      else if (!within(height, [limits.frameHeight[0], FRAME_HEIGHT_MOST])) fault = 'height';
      else if (!within(r, limits.ratio)) fault = 'ratio';
      if (fault !== null) return { ok: false, ignored: true, fault, side, width, height };
      return commit((copy) => {
        copy.frameWidthIn = width;
        copy.frameHeightIn = height;
      });
    }

    const LETTER_LIMITS = { x: 'x', y: 'y', size: 'size', rotation: 'rotation', stretch: 'stretch' };

    // A field of the selected letters: numbers within the letter limits; x and y move the selection
    // by the change of its first letter.
    function setLetter(field, value, coalesce = null) {
      if (selection.length === 0) return success();
      if (field === 'font') {
        const targets = selected();
        if (!targets.every((letter) => api.fontHas(value, letter.char))) return failure(TEXT.letterFont);
      }
      return commit((copy) => {
        const targets = copy.letters.filter((letter) => selection.includes(letter.id));
        if (LETTER_LIMITS[field]) {
          const [low, high] = api.LIMITS[LETTER_LIMITS[field]];
          const v = clamp(Number(value), low, high);
          if (!Number.isFinite(v)) return failure(TEXT.finishEditing);
          if (field === 'x' || field === 'y') {
            const delta = v - targets[0][field];
            for (const letter of targets) letter[field] += delta;
          } else {
            for (const letter of targets) letter[field] = v;
          }
        } else {
          for (const letter of targets) letter[field] = value;
        }
        return undefined;
      }, coalesce);
    }

    function select(id, additive = false) {
      if (id === '@all') selection = draft.letters.map((letter) => letter.id);
      else if (id === null) selection = [];
      else if (additive) selection = selection.includes(id) ? selection.filter((s) => s !== id) : [...selection, id];
      else selection = [id];
      notify();
    }

    function duplicate() {
      const sources = selected();
      if (sources.length === 0 || draft.letters.length >= api.LIMITS.letters) return success();
      const copies = [];
      const answer = commit((copy) => {
        for (const letter of sources) {
          if (copy.letters.length >= api.LIMITS.letters) break;
          serial += 1;
          const twin = { ...letter, id: `glyph-${now().toString(36)}-${serial}`, x: letter.x + DUPLICATE_STEP,
            y: letter.y + DUPLICATE_STEP };
          twin.x = clamp(twin.x, -1000, 2000);
          twin.y = clamp(twin.y, -1000, 1700);
          copy.letters.push(twin);
          copies.push(twin.id);
        }
      });
      if (answer.ok && copies.length > 0) {
        selection = copies;
        notify();
      }
      return answer;
    }

    function remove() {
      const gone = new Set(selection);
      return commit((copy) => {
        copy.letters = copy.letters.filter((letter) => !gone.has(letter.id));
      });
    }

    function alternateColors(first = allColor, second = secondColor) {
      allColor = first;
      secondColor = second;
      return commit((copy) => {
        copy.letters.forEach((letter, i) => {
          letter.color = i % 2 === 0 ? first : second;
        });
      });
    }

    function moveSelection(dx, dy, coalesce = null) {
      return commit((copy) => {
        moveLetters(copy.letters.filter((letter) => selection.includes(letter.id)), dx, dy);
      }, coalesce);
    }

    // The selection of `base` scaled about `pivot` (sizes kept within 20..360) or turned about it.
    function transformFrom(base, kind, amount, pivot, coalesce) {
      return commit((copy) => {
        copy.letters = clone(base.letters).filter((letter) => copy.letters.some((l) => l.id === letter.id));
        const targets = copy.letters.filter((letter) => selection.includes(letter.id));
        if (kind === 'move') {
          moveLetters(targets, amount.dx, amount.dy);
        } else if (kind === 'scale') {
          const sizes = targets.map((letter) => letter.size);
          const low = Math.max(...sizes.map((s) => 20 / s));
          const high = Math.min(...sizes.map((s) => 360 / s));
          scaleLetters(targets, clamp(amount, low, high), pivot.x, pivot.y);
        } else if (kind === 'rotate') {
          const cos = Math.cos(amount * Math.PI / 180);
          const sin = Math.sin(amount * Math.PI / 180);
          for (const letter of targets) {
            const dx = letter.x - pivot.x;
            const dy = letter.y - pivot.y;
            letter.x = pivot.x + dx * cos - dy * sin;
            letter.y = pivot.y + dx * sin + dy * cos;
            letter.rotation = ((letter.rotation + amount + 180) % 360 + 360) % 360 - 180;
          }
        }
      }, coalesce);
    }

    // The fit buttons: "width", "height", "frame" or "center".
    function fit(kind) {
      const H = canvasHeight(draft);
      const before = draft;
      const answer = commit((copy) => {
        const shift = shadowShift(copy);
        const bounds = boundsOf(copy.letters, measure, shift);
        if (bounds === null) return undefined;
        let factor = 1;
        if (kind === 'width') factor = 900 / bounds.width;
        else if (kind === 'height') factor = 0.9 * H / bounds.height;
        else if (kind === 'frame') factor = Math.min(900 / bounds.width, 0.9 * H / bounds.height);
        if (!Number.isFinite(factor) || factor <= 0) factor = 1;
        const sizes = copy.letters.map((letter) => letter.size);
        factor = clamp(factor, Math.max(...sizes.map((s) => 20 / s)), Math.min(...sizes.map((s) => 360 / s)));
        scaleLetters(copy.letters, factor, bounds.cx, bounds.cy);
        copy.offset = clamp(copy.offset * factor, 5, 50);
        const after = boundsOf(copy.letters, measure, shadowShift(copy));
        moveLetters(copy.letters, 500 - after.cx, H / 2 - after.cy);
        return undefined;
      });
      if (!answer.ok) {
        draft = before;
        return failure(TEXT.cannotFit);
      }
      return success(kind === 'center' ? TEXT.centered : TEXT.fitted);
    }

    function addEffect() {
      if (draft.effects.length >= api.LIMITS.effects) return failure(null);
      const used = new Set(draft.effects.map((effect) => effect.id));
      let n = 1;
      while (used.has(`effect-${n}`)) n += 1;
      return commit((copy) => {
        copy.effects.push({ id: `effect-${n}`, seed: 13 + n, ...NEW_EFFECT });
      });
    }

    function setEffect(index, field, value, coalesce = null) {
      return commit((copy) => {
        if (!copy.effects[index]) return failure(null);
        copy.effects[index][field] = value;
        return undefined;
      }, coalesce);
    }

    function removeEffect(index) {
      return commit((copy) => {
        copy.effects.splice(index, 1);
      });
    }

    function undo() {
      if (history.length === 0) return false;
      future.push(draft);
      draft = history.pop();
      lastCoalesce = null;
      keepSelectionInDraft();
      notify();
      return true;
    }

    function redo() {
      if (future.length === 0) return false;
      history.push(draft);
      draft = future.pop();
      lastCoalesce = null;
      notify();
      return true;
    }

    // The topmost letter under a canvas point, its box widened by 8 units.
    function letterAt(x, y) {
      for (let i = draft.letters.length - 1; i >= 0; i -= 1) {
        const b = letterBox(draft.letters[i], measure);
        if (Math.abs(x - b.x) <= b.hx + HIT_MARGIN && Math.abs(y - b.y) <= b.hy + HIT_MARGIN) return draft.letters[i].id;
      }
      return null;
    }

    const bounds = (withShadow = true) => boundsOf(draft.letters, measure, withShadow ? shadowShift(draft) : 0);

    // Lettering size in inches (with its shadow), its share of the frame, and whether it leaves the canvas.
    function physical() {
      const b = bounds(true);
      const H = canvasHeight(draft);
      if (b === null) return { width: 0, height: 0, shareWidth: 0, shareHeight: 0, outside: false, empty: true };
      const inches = draft.frameWidthIn / 1000;
      const eps = 1e-6;
      return { width: b.width * inches, height: b.height * inches, shareWidth: b.width / 1000, shareHeight: b.height / H,
        outside: b.left < -eps || b.top < -eps || b.right > 1000 + eps || b.bottom > H + eps, empty: false };
    }

    // The layout applied again with the measurer's current metrics, as no undo step (the fonts of
    // the first draft arrived).
    function reflow() {
      const copy = clone(draft);
      applyLayout(copy, measure);
      try {
        draft = normalized(copy);
      } catch (_) {
        return;
      }
      notify();
    }

    function setSettings(next) {
      settings = api.settings(next);
      notify();
    }

    fresh();

    return {
      get draft() { return clone(draft); },
      get settings() { return { ...settings }; },
      get selection() { return selection.slice(); },
      get allColor() { return allColor; },
      set allColor(value) { allColor = value; },
      get secondColor() { return secondColor; },
      set secondColor(value) { secondColor = value; },
      get historyDepth() { return history.length; },
      get futureDepth() { return future.length; },
      canvasHeight: () => canvasHeight(draft),
      measure,
      normalized,
      // From now on the draft is a lettering layer's, framed as its design.
      holdLayerFrame() { layerFrame = true; },
      frameLimits: () => (layerFrame ? api.LAYER_FRAME : api.LIMITS),
      replace, setWords, setFont, setLayout, setShape, setMember, setFrame, setLetter, select, duplicate, remove,
      alternateColors, moveSelection, transformFrom, fit, addEffect, setEffect, removeEffect, undo, redo, letterAt,
      bounds, physical, setSettings, endContinuous, cancelContinuous, reflow, letterBox: (letter) => letterBox(letter, measure),
      onChange(listener) { listeners.add(listener); return () => listeners.delete(listener); },
    };
  }

  // ---- The layer context ------------------------------------------------------------------------------

  // The frame (mm), the reference stones [x, y, radius, colour] and the saved lettering of a layer.
  function checkLayerContext(context) {
    const api = drafts();
    const bad = () => { throw new Error(TEXT.badFrame); };
    if (!isObject(context)) bad();
    const { width, height } = context;
    if (typeof width !== 'number' || typeof height !== 'number' || !api.designFrameFits(width, height)) bad();
    const stones = context.stones === undefined || context.stones === null ? [] : context.stones;
    if (!Array.isArray(stones) || stones.length > 50000) bad();
    const reference = stones.map((stone) => {
      if (!Array.isArray(stone) || stone.length < 4) bad();
      const [x, y, r, color] = stone;
      if (![x, y, r].every((v) => typeof v === 'number' && Number.isFinite(v)) || !(r > 0) || r > 7 ||
          typeof color !== 'string') {
        bad();
      }
      return { x, y, r, color };
    });
    const settings = api.settings({ mode: context.mode, size: context.size });
    let draft = null;
    if (context.draft !== undefined && context.draft !== null) {
      draft = api.normalize(context.draft, { layer: true });
      const slack = api.LAYER_FRAME.slack;
      if (Math.abs(draft.frameWidthIn * 25.4 - width) > slack || Math.abs(draft.frameHeightIn * 25.4 - height) > slack) {
        throw new Error(TEXT.otherFrame);
      }
    }
    return { width, height, reference, settings, draft, title: context.title };
  }

  // ---- The page -----------------------------------------------------------------------------------------

  function el(tag, attributes = {}, text) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
      if (name === 'className') node.className = value;
      else if (value === true) node.setAttribute(name, '');
      else if (value !== false && value !== null && value !== undefined) node.setAttribute(name, String(value));
    }
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function labelled(text, control) {
    const label = el('label', { className: 'ts-field' });
    label.append(el('span', { className: 'ts-label' }, text), control);
    return label;
  }

  const extensionOf = (name) => {
    const dot = String(name).lastIndexOf('.');
    return dot < 0 ? '' : String(name).slice(dot).toLowerCase();
  };

  // What a refused frame size is told: the range of the side that broke it, in the unit the frame is
  // shown in. Millimetres are rounded inwards, so that every size the sentence allows is taken.
  function frameRangeText(answer, unit) {
    if (answer.fault === 'ratio') return `${TEXT.frameRatio} ${TEXT.frameKept}`;
    const limits = drafts().LIMITS;
    const [low, high] = answer.fault === 'width' ? limits.frameWidth : [limits.frameHeight[0], FRAME_HEIGHT_MOST];
    const mm = unit === 'mm';
    const shown = (inches, round) => (mm ? (round(inches * 25.4 * 100) / 100).toFixed(2) : String(Math.round(inches * 1000) / 1000));
    const label = answer.fault === 'width' ? 'Frame width' : 'Frame height';
    let text = `${label} must be between ${shown(low, Math.ceil)} and ${shown(high, Math.floor)} ${mm ? 'mm' : 'in'}.`;
    if (answer.fault !== answer.side) {
      text += ` With the proportions locked, this ${answer.side} would make it ${shown(answer[answer.fault], Math.round)} ${mm ? 'mm' : 'in'}.`;
    }
    return `${text} ${TEXT.frameKept}`;
  }

  function mount(shadowRoot, receiver) {
    const api = drafts();
    const live = root.QMSTextStudioLive;
    const measure = live.measurer();
    const model = createModel({ measure });
    const byId = (id) => shadowRoot.getElementById(id);
    const cleanups = [];
    let layer = null;           // the checked layer context, when the studio edits a layer
    let destroyed = false;
    let handing = false;
    let previewResult = null;
    let typingTimer = null;
    let drag = null;

    // ---- Building the panel ----
    const sheet = el('link', { rel: 'stylesheet', href: 'assets/text-studio.css' });
    const studio = el('div', { className: 'ts-studio' });
    shadowRoot.append(sheet, studio);

    const words = el('textarea', { id: 'ts-words', rows: 2, maxlength: 200, spellcheck: 'false', dir: 'auto' });
    const fontSelect = el('select', { id: 'ts-font' });
    for (const entry of api.fonts()) fontSelect.append(el('option', { value: entry.id }, entry.label));
    const layoutSelect = el('select', { id: 'ts-layout' });
    for (const name of api.LAYOUTS) layoutSelect.append(el('option', { value: name }, name));
    const modeSelect = el('select', { id: 'ts-mode' });
    for (const [value, label] of [['fill', 'Fill'], ['outline', 'Outline']]) {
      if (api.modes().includes(value)) modeSelect.append(el('option', { value }, label));
    }
    const sizeSelect = el('select', { id: 'ts-size' });
    for (const value of api.SIZES) sizeSelect.append(el('option', { value }, value));
    const top = el('div', { className: 'ts-row' });
    top.append(labelled('Words', words), labelled('Font', fontSelect), labelled('Layout', layoutSelect),
      labelled('Style', modeSelect), labelled('Stone size', sizeSelect));

    const frameWidth = el('input', { id: 'ts-frame-width', type: 'number', step: 'any' });
    const frameHeight = el('input', { id: 'ts-frame-height', type: 'number', step: 'any' });
    const unitSelect = el('select', { id: 'ts-unit' });
    unitSelect.append(el('option', { value: 'in' }, 'in'), el('option', { value: 'mm' }, 'mm'));
    const frameLock = el('input', { id: 'ts-frame-lock', type: 'checkbox' });
    const frameRow = el('div', { className: 'ts-row ts-frame' });
    frameRow.append(labelled('Frame width', frameWidth), labelled('Frame height', frameHeight),
      labelled('Unit', unitSelect), labelled('Lock proportions', frameLock));

    const canvas = el('canvas', { id: 'ts-canvas', className: 'ts-canvas', width: 800, height: 560, tabindex: 0,
      'aria-label': 'Lettering canvas' });
    const physicalLine = el('p', { id: 'ts-physical', className: 'ts-physical' });

    const numberField = (id, min, max, step = 'any') => el('input', { id, type: 'number', min, max, step });
    const slider = (id, min, max, step = 1) => el('input', { id, type: 'range', min, max, step });
    const letterSelect = el('select', { id: 'ts-letter' });
    const letterX = numberField('ts-letter-x', -1000, 2000);
    const letterY = numberField('ts-letter-y', -1000, 1700);
    const letterSize = numberField('ts-letter-size', 20, 360);
    const letterRotation = numberField('ts-letter-rotation', -360, 360);
    const letterStretch = numberField('ts-letter-stretch', 40, 200);
    const letterColor = el('input', { id: 'ts-letter-color', type: 'color' });
    const letterFont = el('select', { id: 'ts-letter-font' });
    for (const entry of api.fonts()) letterFont.append(el('option', { value: entry.id }, entry.label));
    const button = (id, text, extra = {}) => el('button', { id, type: 'button', ...extra }, text);
    const letterPanel = el('div', { className: 'ts-panel' });
    const letterButtons = el('div', { className: 'ts-buttons' });
    letterButtons.append(button('ts-duplicate', 'Duplicate'), button('ts-delete', 'Delete'),
      button('ts-select-all', 'Select all'), button('ts-deselect', 'Deselect'),
      button('ts-alternate', 'Alternate colors'));
    const allColor = el('input', { id: 'ts-all-color', type: 'color', value: model.allColor });
    const secondColor = el('input', { id: 'ts-second-color', type: 'color', value: model.secondColor });
    letterPanel.append(el('h3', {}, 'Letters'), labelled('Letter', letterSelect), labelled('X', letterX),
      labelled('Y', letterY), labelled('Size', letterSize), labelled('Rotation', letterRotation),
      labelled('Stretch %', letterStretch), labelled('Color', letterColor), labelled('Letter font', letterFont),
      letterButtons, labelled('All letters', allColor), labelled('Second color', secondColor));

    const spacing = slider('ts-spacing', 0, 60);
    const lineSpacing = slider('ts-line-spacing', 0, 100);
    const curve = slider('ts-curve', 0, 100);
    const tangent = el('input', { id: 'ts-tangent', type: 'checkbox' });
    const shadow = el('input', { id: 'ts-shadow', type: 'checkbox' });
    const offset = slider('ts-offset', 5, 50);
    const shadowColor = el('input', { id: 'ts-shadow-color', type: 'color' });
    const shapePanel = el('div', { className: 'ts-panel' });
    const fitButtons = el('div', { className: 'ts-buttons' });
    fitButtons.append(button('ts-fit-width', 'Fit width'), button('ts-fit-height', 'Fit height'),
      button('ts-fit-frame', 'Fit frame'), button('ts-fit-center', 'Center'));
    const historyButtons = el('div', { className: 'ts-buttons' });
    historyButtons.append(button('ts-undo', 'Undo'), button('ts-redo', 'Redo'));
    shapePanel.append(el('h3', {}, 'Layout'), labelled('Spacing', spacing), labelled('Line spacing', lineSpacing),
      labelled('Curve', curve), labelled('Follow curve', tangent), labelled('Shadow', shadow),
      labelled('Shadow offset', offset), labelled('Shadow color', shadowColor), fitButtons, historyButtons);

    const effectsPanel = el('div', { className: 'ts-panel', id: 'ts-effects' });
    const effectList = el('div', { className: 'ts-effect-list', id: 'ts-effect-list' });
    const addEffect = button('ts-effect-add', 'Add Scatter effect');
    effectsPanel.append(el('h3', {}, 'Scatter effects'), effectList, addEffect);

    const previewCanvas = el('canvas', { id: 'ts-preview-canvas', className: 'ts-preview-canvas', width: 420,
      height: 300 });
    const background = el('select', { id: 'ts-preview-background' });
    background.append(el('option', { value: '#ffffff' }, 'White'), el('option', { value: '#000000' }, 'Black'),
      el('option', { value: 'custom' }, 'Chosen color'));
    const backgroundColor = el('input', { id: 'ts-preview-color', type: 'color', value: '#f1e7d0' });
    const previewStatus = el('p', { id: 'ts-preview-status', className: 'ts-preview-status', role: 'status' });
    const previewBounds = el('p', { id: 'ts-preview-bounds', className: 'ts-preview-bounds' });
    const previewPanel = el('div', { className: 'ts-panel ts-preview' });
    previewPanel.append(el('h3', {}, 'Rhinestone preview'), previewCanvas, labelled('Background', background),
      backgroundColor, previewStatus, previewBounds);

    const fileInput = el('input', { id: 'ts-open-file', type: 'file', className: 'ts-file-input',
      accept: [...DRAFT_EXTENSIONS, ...PROJECT_EXTENSIONS].join(',') });
    const saveButton = button('ts-save', 'Save text');
    const openButton = button('ts-open', 'Open lettering');
    const exportButton = button('ts-export', 'Export artwork PNG');
    const continueButton = button('ts-continue', TEXT.continueLabel, { className: 'ts-primary' });
    const fileRow = el('div', { className: 'ts-buttons ts-files' });
    fileRow.append(saveButton, openButton, fileInput, exportButton, continueButton);
    const statusLine = el('p', { id: 'ts-status', className: 'ts-status', role: 'status', 'aria-live': 'polite' });

    const main = el('div', { className: 'ts-main' });
    const stage = el('div', { className: 'ts-stage' });
    stage.append(canvas, physicalLine);
    const side = el('div', { className: 'ts-side' });
    side.append(letterPanel, shapePanel, effectsPanel);
    main.append(stage, side, previewPanel);
    studio.append(top, frameRow, main, fileRow, statusLine);

    function say(text, tone = 'info') {
      statusLine.textContent = text === undefined || text === null ? '' : String(text);
      statusLine.dataset.tone = tone;
    }

    function on(target, type, handler, options) {
      const wrapped = (event) => {
        try {
          const result = handler(event);
          if (result && typeof result.then === 'function') {
            result.catch((error) => say(error && error.message ? error.message : String(error), 'error'));
          }
        } catch (error) {
          say(error && error.message ? error.message : String(error), 'error');
        }
      };
      target.addEventListener(type, wrapped, options);
      cleanups.push(() => target.removeEventListener(type, wrapped, options));
    }

    function report(answer) {
      if (!answer) return answer;
      if (answer.ok === false && answer.message) say(answer.message, 'error');
      else if (answer.ok && answer.message) say(answer.message, 'success');
      return answer;
    }

    // ---- Fonts ----
    // The canvas draws a font whose file did not load (missing or damaged) in a fallback face, and
    // says nothing: lettering laid out meanwhile would be measured, previewed and handed on in a face
    // other than the one its draft names. So a font is used only once its file has loaded; the ids
    // that failed are answered, to be refused in words.
    const loadedFonts = new Set();
    async function ensureFonts(ids) {
      const faces = typeof document !== 'undefined' ? document.fonts : null;
      const known = [...new Set(ids)].filter((id) => api.font(id) !== null);
      if (!faces || typeof faces.load !== 'function') return [];
      const failed = [];
      await Promise.all(known.filter((id) => !loadedFonts.has(id)).map((id) => faces.load(live.fontString(id, 100)).then(
        (loaded) => (loaded.length > 0 ? loadedFonts.add(id) : failed.push(id)), () => failed.push(id))));
      return known.filter((id) => failed.includes(id));
    }
    const draftFonts = (draft) => draft.letters.map((letter) => letter.font).concat(draft.font);
    const fontsFailed = (failed, ending) => TEXT.fontFailedPrefix + failed.map((id) => api.font(id).label).join(', ') + ending;
    // The fonts of a draft loaded; else the sentence that refuses what would draw it.
    async function draftFontRefusal(draft, ending) {
      const failed = await ensureFonts(draftFonts(draft));
      return failed.length === 0 ? null : fontsFailed(failed, ending);
    }

    // ---- Drawing ----
    const view = { scale: 0.8 };
    function drawCanvas() {
      const draft = model.draft;
      const H = model.canvasHeight();
      canvas.width = 800;
      canvas.height = Math.round(H * view.scale);
      const context = canvas.getContext('2d');
      context.setTransform(1, 0, 0, 1, 0, 0);
      context.clearRect(0, 0, canvas.width, canvas.height);
      context.fillStyle = '#fbfaf7';
      context.fillRect(0, 0, canvas.width, canvas.height);
      if (layer !== null) {
        const k = 1000 / layer.width * view.scale;
        context.globalAlpha = 0.35;
        for (const stone of layer.reference) {
          context.fillStyle = stone.color;
          context.beginPath();
          context.arc(stone.x * k, stone.y * k, Math.max(0.5, stone.r * k), 0, Math.PI * 2);
          context.fill();
        }
        context.globalAlpha = 1;
      }
      live.drawLetters(context, draft, view.scale, measure);
      const chosen = new Set(model.selection);
      context.strokeStyle = '#2f7fd1';
      context.lineWidth = 1;
      for (const letter of draft.letters) {
        if (!chosen.has(letter.id)) continue;
        const b = model.letterBox(letter);
        context.strokeRect((b.x - b.hx) * view.scale, (b.y - b.hy) * view.scale, 2 * b.hx * view.scale,
          2 * b.hy * view.scale);
      }
      const handles = selectionHandles();
      if (handles) {
        context.fillStyle = '#2f7fd1';
        context.fillRect(handles.resize.x * view.scale - 5, handles.resize.y * view.scale - 5, 10, 10);
        context.beginPath();
        context.arc(handles.rotate.x * view.scale, handles.rotate.y * view.scale, 6, 0, Math.PI * 2);
        context.fill();
      }
    }

    function selectionBounds() {
      const draft = model.draft;
      const chosen = draft.letters.filter((letter) => model.selection.includes(letter.id));
      if (chosen.length === 0) return null;
      let left = Infinity; let topEdge = Infinity; let right = -Infinity; let bottom = -Infinity;
      for (const letter of chosen) {
        const b = model.letterBox(letter);
        left = Math.min(left, b.x - b.hx); right = Math.max(right, b.x + b.hx);
        topEdge = Math.min(topEdge, b.y - b.hy); bottom = Math.max(bottom, b.y + b.hy);
      }
      return { left, top: topEdge, right, bottom, cx: (left + right) / 2, cy: (topEdge + bottom) / 2 };
    }

    function selectionHandles() {
      const b = selectionBounds();
      if (b === null) return null;
      return { resize: { x: b.right, y: b.bottom }, rotate: { x: b.cx, y: b.top - 24 }, pivot: { x: b.cx, y: b.cy } };
    }

    function unitValue(inches) {
      return unitSelect.value === 'mm' ? (inches * 25.4).toFixed(2) : String(Math.round(inches * 1000) / 1000);
    }

    function drawPhysical() {
      const p = model.physical();
      if (p.outside) {
        physicalLine.textContent = TEXT.outside;
        physicalLine.dataset.tone = 'warning';
        return;
      }
      physicalLine.dataset.tone = 'info';
      const unit = unitSelect.value === 'mm' ? 'mm' : 'in';
      const w = unit === 'mm' ? (p.width * 25.4).toFixed(2) : p.width.toFixed(2);
      const h = unit === 'mm' ? (p.height * 25.4).toFixed(2) : p.height.toFixed(2);
      physicalLine.textContent = `Lettering ${w} × ${h} ${unit} · ${Math.round(p.shareWidth * 100)}% of the frame width, ` +
        `${Math.round(p.shareHeight * 100)}% of its height`;
    }

    function fillControls() {
      const draft = model.draft;
      const settings = model.settings;
      const focused = shadowRoot.activeElement;
      if (focused !== words) words.value = draft.words;
      // A press with nothing to take back or bring again would do nothing and say nothing.
      byId('ts-undo').disabled = model.historyDepth === 0;
      byId('ts-redo').disabled = model.futureDepth === 0;
      fontSelect.value = draft.font;
      layoutSelect.value = draft.layout;
      modeSelect.value = settings.mode;
      sizeSelect.value = settings.size;
      if (shadowRoot.activeElement !== frameWidth) frameWidth.value = unitValue(draft.frameWidthIn);
      if (shadowRoot.activeElement !== frameHeight) frameHeight.value = unitValue(draft.frameHeightIn);
      frameLock.checked = draft.frameLocked;
      spacing.value = String(draft.spacing);
      lineSpacing.value = String(draft.lineSpacing);
      curve.value = String(draft.curve);
      tangent.checked = draft.tangent;
      shadow.checked = draft.shadow;
      offset.value = String(draft.offset);
      shadowColor.value = draft.shadowColor.toLowerCase();
      const chosen = draft.letters.filter((letter) => model.selection.includes(letter.id));
      letterSelect.replaceChildren(el('option', { value: '' }, 'None'), el('option', { value: '@all' }, 'All letters'),
        ...draft.letters.map((letter, i) => el('option', { value: letter.id }, `${i + 1}: ${letter.char}`)));
      letterSelect.value = chosen.length === 0 ? '' : chosen.length === draft.letters.length && chosen.length > 1
        ? '@all' : chosen[0].id;
      const first = chosen[0];
      for (const control of [letterX, letterY, letterSize, letterRotation, letterStretch, letterColor, letterFont]) {
        control.disabled = !first;
      }
      if (first) {
        const round = (v) => String(Math.round(v * 100) / 100);
        if (shadowRoot.activeElement !== letterX) letterX.value = round(first.x);
        if (shadowRoot.activeElement !== letterY) letterY.value = round(first.y);
        if (shadowRoot.activeElement !== letterSize) letterSize.value = round(first.size);
        if (shadowRoot.activeElement !== letterRotation) letterRotation.value = round(first.rotation);
        if (shadowRoot.activeElement !== letterStretch) letterStretch.value = round(first.stretch);
        letterColor.value = first.color.toLowerCase();
        letterFont.value = first.font;
      }
      fillEffects(draft);
      const p = model.physical();
      exportButton.disabled = p.outside;
      addEffect.disabled = layer !== null || draft.effects.length >= api.LIMITS.effects;
      for (const control of [frameWidth, frameHeight, unitSelect, frameLock, openButton, fileInput]) {
        control.disabled = layer !== null;
      }
      // A control turned off here while it held the focus (the last Undo, the effect that reached
      // the limit) hands the focus on beside it: it would fall out to the page behind the dialog.
      const shell = window.KVEditorShell;
      if (focused !== null && focused.matches(':disabled') && shell && typeof shell.keepFocusBeside === 'function') {
        shell.keepFocusBeside(focused);
      }
    }

    const EFFECT_FIELDS = [
      ['seed', 'Seed', 'number', 0, 4294967295, 1], ['color', 'Inner color', 'color'],
      ['secondary', 'Outer color', 'color'], ['density', 'Density', 'range', 0.05, 1, 0.01],
      ['band', 'Reach (mm)', 'range', 3, 80, 1], ['direction', 'Direction', 'range', -180, 180, 1],
      ['bias', 'Direction strength', 'range', 0, 1, 0.01], ['mixed', 'Mixed sizes', 'checkbox'],
      ['visible', 'Visible', 'checkbox'],
    ];

    function fillEffects(draft) {
      const focused = shadowRoot.activeElement;
      if (focused && effectList.contains(focused) && effectList.childElementCount === draft.effects.length) return;
      effectList.replaceChildren();
      draft.effects.forEach((effect, index) => {
        const box = el('fieldset', { className: 'ts-effect', 'data-effect': effect.id });
        box.append(el('legend', {}, `Scatter ${index + 1}`));
        for (const [field, label, type, min, max, step] of EFFECT_FIELDS) {
          const input = el('input', { type, min, max, step, 'data-field': field,
            id: `ts-effect-${index + 1}-${field}`, disabled: layer !== null });
          if (type === 'checkbox') input.checked = effect[field];
          else input.value = String(effect[field]);
          const apply = () => {
            const value = type === 'checkbox' ? input.checked : type === 'color' ? input.value : Number(input.value);
            const answer = model.setEffect(index, field, value, `effect-${index}-${field}`);
            if (!answer.ok) {
              report(answer);
              refresh();
            }
          };
          input.addEventListener(type === 'checkbox' || type === 'color' ? 'change' : 'input', apply);
          // The list is not rebuilt while the user types in it, so a refused value would stay in
          // its field with the draft's own value in force; once the field is left it shows that value.
          if (type === 'number') {
            input.addEventListener('change', () => {
              const effect = model.draft.effects[index];
              if (effect && input.value !== String(effect[field])) input.value = String(effect[field]);
            });
          }
          box.append(labelled(label, input));
        }
        const removeButton = el('button', { type: 'button', 'data-remove': effect.id, disabled: layer !== null },
          'Remove');
        removeButton.addEventListener('click', () => model.removeEffect(index));
        box.append(removeButton);
        effectList.append(box);
      });
    }

    // ---- The live preview ----
    const liveOn = live.available();
    function previewText(state, detail) {
      if (state === 'off') return TEXT.paused;
      if (state === 'idle') return TEXT.waiting;
      if (state === 'waiting') return TEXT.updating;
      if (state === 'generating') return TEXT.generating;
      if (state === 'ready') return live.previewStatus(detail);
      if (state === 'error') {
        if (detail && detail.name === 'AbortError') return TEXT.cancelled;
        return `${TEXT.generationError}: ${detail && detail.message ? detail.message : String(detail)}`;
      }
      return '';
    }

    function previewBackground() {
      return background.value === 'custom' ? backgroundColor.value : background.value;
    }

    function drawPreviewCanvas() {
      live.drawPreview(previewCanvas, previewResult, previewBackground(), layer !== null ? layer.reference : null);
      previewBounds.textContent = previewResult ? live.boundsText(previewResult) : '';
    }

    const scheduler = root.QMSTextPreviewScheduler.createPreviewScheduler(
      async (snapshot, signal) => {
        const refusal = await draftFontRefusal(snapshot.draft, TEXT.fontFailedChoose);
        if (refusal !== null) throw new Error(refusal);
        return live.generate(snapshot, signal);
      },
      (result) => {
        previewResult = result;
        drawPreviewCanvas();
      },
      (state, detail) => {
        previewStatus.textContent = previewText(state, detail);
        previewStatus.dataset.state = state;
        if (state === 'error') {
          previewResult = null;
          drawPreviewCanvas();
        }
      });
    if (!liveOn) previewStatus.textContent = TEXT.previewUnavailable;

    function schedulePreview() {
      if (!liveOn) return;
      const p = model.physical();
      if (p.outside || p.empty) {
        scheduler.invalidate();
        if (scheduler.state() !== 'off') previewStatus.textContent = TEXT.invalidDesign;
        return;
      }
      scheduler.change({ draft: model.draft, settings: model.settings, measure });
    }

    let lastDraftText = '';
    function refresh() {
      if (destroyed) return;
      fillControls();
      drawCanvas();
      drawPhysical();
      const text = JSON.stringify([model.draft, model.settings]);
      if (text !== lastDraftText) {
        // A refusal tells of the design it retained; once the lettering has changed it no longer
        // does, and would read as though the change shown had been refused.
        if (lastDraftText !== '' && statusLine.dataset.tone === 'error') say('');
        lastDraftText = text;
        schedulePreview();
      }
    }
    cleanups.push(model.onChange(refresh));

    // ---- Controls ----
    // The words as typed so far, taken into the draft. Read before the fonts load: a refresh meanwhile
    // puts the draft's words back into a box that has lost the focus.
    async function takeWords() {
      clearTimeout(typingTimer);
      typingTimer = null;
      const typed = words.value;
      const failed = await ensureFonts([model.draft.font]);
      if (destroyed) return;
      if (failed.length > 0) say(fontsFailed(failed, TEXT.missingSuffix), 'error');
      else report(model.setWords(typed, 'words'));
    }
    on(words, 'input', () => {
      clearTimeout(typingTimer);
      typingTimer = setTimeout(takeWords, TYPING_DELAY);
    });
    // Leaving the box takes what was typed at once; waiting would let the refresh below put the
    // earlier words back over the last keystrokes.
    on(words, 'blur', async () => {
      if (typingTimer !== null) await takeWords();
      model.endContinuous();
      refresh();
    });
    on(fontSelect, 'change', async () => {
      const failed = await ensureFonts([fontSelect.value]);
      if (failed.length > 0) {
        say(fontsFailed(failed, TEXT.missingSuffix), 'error');
        refresh();
      } else if (report(model.setFont(fontSelect.value)).ok === false) refresh();
    });
    on(layoutSelect, 'change', () => report(model.setLayout(layoutSelect.value)));
    on(modeSelect, 'change', () => model.setSettings({ mode: modeSelect.value, size: sizeSelect.value }));
    on(sizeSelect, 'change', () => model.setSettings({ mode: modeSelect.value, size: sizeSelect.value }));
    const frameChange = (sideName, input) => () => {
      const value = Number(input.value);
      const inches = unitSelect.value === 'mm' ? value / 25.4 : value;
      const answer = model.setFrame(sideName, inches);
      if (answer.ok) return;
      if (answer.ignored) say(frameRangeText(answer, unitSelect.value === 'mm' ? 'mm' : 'in'), 'error');
      refresh();
    };
    on(frameWidth, 'change', frameChange('width', frameWidth));
    on(frameHeight, 'change', frameChange('height', frameHeight));
    on(unitSelect, 'change', () => refresh());
    on(frameLock, 'change', () => model.setMember('frameLocked', frameLock.checked));
    for (const [input, field] of [[spacing, 'spacing'], [lineSpacing, 'lineSpacing'], [curve, 'curve']]) {
      on(input, 'input', () => report(model.setShape(field, Number(input.value), field)));
      on(input, 'change', () => model.endContinuous());
    }
    on(tangent, 'change', () => report(model.setShape('tangent', tangent.checked)));
    on(shadow, 'change', () => report(model.setMember('shadow', shadow.checked)));
    on(offset, 'input', () => report(model.setMember('offset', Number(offset.value), 'offset')));
    on(shadowColor, 'change', () => report(model.setMember('shadowColor', shadowColor.value)));
    on(letterSelect, 'change', () => model.select(letterSelect.value === '' ? null : letterSelect.value));
    for (const [input, field] of [[letterX, 'x'], [letterY, 'y'], [letterSize, 'size'], [letterRotation, 'rotation'],
      [letterStretch, 'stretch']]) {
      on(input, 'input', () => {
        if (input.value !== '') report(model.setLetter(field, Number(input.value), `letter-${field}`));
      });
      on(input, 'change', () => { model.endContinuous(); refresh(); });
    }
    // A field keeps what is typed into it while it has the focus, also once Enter has confirmed a
    // value the lettering did not take as typed (a refused frame, a letter held to its limits):
    // left, it shows what the lettering holds.
    for (const input of [frameWidth, frameHeight, letterX, letterY, letterSize, letterRotation, letterStretch]) {
      on(input, 'blur', () => refresh());
    }
    on(letterColor, 'change', () => report(model.setLetter('color', letterColor.value)));
    on(letterFont, 'change', async () => {
      const failed = await ensureFonts([letterFont.value]);
      if (failed.length > 0) {
        say(fontsFailed(failed, TEXT.missingSuffix), 'error');
        refresh();
      } else if (report(model.setLetter('font', letterFont.value)).ok === false) refresh();
    });
    on(byId('ts-duplicate'), 'click', () => report(model.duplicate()));
    on(byId('ts-delete'), 'click', () => report(model.remove()));
    on(byId('ts-select-all'), 'click', () => model.select('@all'));
    on(byId('ts-deselect'), 'click', () => model.select(null));
    on(allColor, 'change', () => { model.allColor = allColor.value; });
    on(secondColor, 'change', () => { model.secondColor = secondColor.value; });
    on(byId('ts-alternate'), 'click', () => report(model.alternateColors(allColor.value, secondColor.value)));
    for (const kind of ['width', 'height', 'frame', 'center']) {
      on(byId(`ts-fit-${kind}`), 'click', () => { report(model.fit(kind)); refresh(); });
    }
    on(byId('ts-undo'), 'click', () => model.undo());
    on(byId('ts-redo'), 'click', () => model.redo());
    on(addEffect, 'click', () => {
      if (layer === null) report(model.addEffect());
    });
    on(background, 'change', drawPreviewCanvas);
    on(backgroundColor, 'change', drawPreviewCanvas);

    // ---- Canvas gestures ----
    function canvasPoint(event) {
      const rect = canvas.getBoundingClientRect();
      const sx = rect.width > 0 ? canvas.width / rect.width : 1;
      const sy = rect.height > 0 ? canvas.height / rect.height : 1;
      return { x: (event.clientX - rect.left) * sx / view.scale, y: (event.clientY - rect.top) * sy / view.scale };
    }

    let gesture = 0;
    on(canvas, 'pointerdown', (event) => {
      const point = canvasPoint(event);
      const handles = selectionHandles();
      const near = (p) => Math.hypot(point.x - p.x, point.y - p.y) <= 10 / view.scale;
      let kind = null;
      if (handles && near(handles.resize)) kind = 'scale';
      else if (handles && near(handles.rotate)) kind = 'rotate';
      else {
        const hit = model.letterAt(point.x, point.y);
        if (hit === null) {
          model.select(null);
          return;
        }
        if (!model.selection.includes(hit) || event.shiftKey) model.select(hit, event.shiftKey);
        kind = 'move';
      }
      gesture += 1;
      drag = { kind, start: point, base: model.draft, key: `drag-${gesture}`,
        pivot: handles ? handles.pivot : point, moved: false };
      if (canvas.setPointerCapture && event.pointerId !== undefined) {
        try { canvas.setPointerCapture(event.pointerId); } catch (_) { /* a synthetic pointer has no capture */ }
      }
      canvas.focus();
    });
    on(canvas, 'pointermove', (event) => {
      if (drag === null) return;
      const point = canvasPoint(event);
      let amount;
      if (drag.kind === 'move') amount = { dx: point.x - drag.start.x, dy: point.y - drag.start.y };
      else if (drag.kind === 'scale') {
        const from = Math.hypot(drag.start.x - drag.pivot.x, drag.start.y - drag.pivot.y);
        amount = from > 0 ? Math.hypot(point.x - drag.pivot.x, point.y - drag.pivot.y) / from : 1;
      } else {
        const a0 = Math.atan2(drag.start.y - drag.pivot.y, drag.start.x - drag.pivot.x);
        const a1 = Math.atan2(point.y - drag.pivot.y, point.x - drag.pivot.x);
        amount = (a1 - a0) * 180 / Math.PI;
        if (event.shiftKey) amount = Math.round(amount / 15) * 15;
      }
      drag.moved = true;
      model.transformFrom(drag.base, drag.kind, amount, drag.pivot, drag.key);
    });
    const endDrag = () => {
      if (drag === null) return;
      drag = null;
      model.endContinuous();
    };
    on(canvas, 'pointerup', endDrag);
    on(canvas, 'pointercancel', endDrag);
    on(canvas, 'keydown', (event) => {
      if (event.key === 'Escape' && drag !== null) {
        const { key } = drag;
        drag = null;
        model.cancelContinuous(key);
        event.preventDefault();
        return;
      }
      if ((event.ctrlKey || event.metaKey) && (event.key === 'a' || event.key === 'A')) {
        model.select('@all');
        event.preventDefault();
        return;
      }
      const steps = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
      const step = steps[event.key];
      // While a drag holds the letters a step would go beneath it: the drag's next move starts
      // again from where it began, and its Escape would keep the step.
      if (step && drag !== null) {
        event.preventDefault();
        return;
      }
      if (step) {
        const k = event.shiftKey ? 10 : 1;
        report(model.moveSelection(step[0] * k, step[1] * k, 'keys'));
        event.preventDefault();
      }
    });
    on(canvas, 'keyup', (event) => {
      // The steps of held arrow keys make one undo step; a drag's own steps are not theirs to end.
      if (event.key.startsWith('Arrow') && drag === null) model.endContinuous();
    });

    // ---- Files ----
    const files = () => root.KVFileAdapter;
    on(saveButton, 'click', async () => {
      const text = JSON.stringify(model.draft, null, 2);
      const adapter = files();
      if (!adapter) throw new Error(TEXT.finishEditing);
      await adapter.download(SAVE_NAME, text, 'application/json');
    });
    on(openButton, 'click', () => {
      if (layer !== null) return;
      fileInput.value = '';
      fileInput.click();
    });
    on(fileInput, 'change', async () => {
      const file = fileInput.files && fileInput.files[0];
      if (!file || layer !== null) return;
      await openFile(file);
      fileInput.value = '';
    });

    async function openFile(file) {
      const extension = extensionOf(file.name);
      const project = PROJECT_EXTENSIONS.includes(extension);
      if (file.size > (project ? PROJECT_FILE_LIMIT : DRAFT_FILE_LIMIT)) {
        say(TEXT.tooLarge, 'error');
        return;
      }
      let parsed;
      try {
        parsed = JSON.parse(await file.text());
      } catch (_) {
        say(api.TEXT.invalid, 'error');
        return;
      }
      if (project || (isObject(parsed) && parsed.version === 1 && parsed.schema === undefined)) {
        await takeRecovered(await api.fromProject(parsed).catch((error) => error));
        return;
      }
      let draft;
      try {
        draft = api.normalize(parsed);
      } catch (error) {
        say(error.message, 'error');
        return;
      }
      const refusal = await draftFontRefusal(draft, TEXT.missingSuffix);
      if (refusal !== null) {
        say(refusal, 'error');
        return;
      }
      model.replace(draft);
      say(TEXT.draftOpened, 'success');
    }

    // A draft recovered from a project (or the failure that refused it) becomes the studio's, as one
    // undo step.
    async function takeRecovered(recovered) {
      if (recovered instanceof Error) {
        say(recovered.message, 'error');
        return false;
      }
      const refusal = await draftFontRefusal(recovered.draft, TEXT.missingSuffix);
      if (destroyed) return false;
      if (refusal !== null) {
        say(refusal, 'error');
        return false;
      }
      model.replace(recovered.draft, recovered.settings);
      say(TEXT.projectOpened, 'success');
      return true;
    }

    // The lettering sealed into an artwork source, brought back for editing, unless the studio
    // holds that very lettering already (the source was made from it); resolves false when the
    // source gives none back (the failure is on the status line).
    async function openSourceLettering(source) {
      if (layer !== null) return false;
      const recovered = await api.recover(source).catch((error) => error);
      const same = !(recovered instanceof Error) &&
        JSON.stringify([recovered.draft, recovered.settings]) === JSON.stringify([model.draft, model.settings]);
      return same || takeRecovered(recovered);
    }

    function exportCheck() {
      let draft;
      try {
        draft = model.normalized(model.draft);
      } catch (_) {
        return TEXT.finishEditing;
      }
      if (draft.letters.length === 0) return TEXT.finishEditing;
      const [narrowest, widest] = model.frameLimits().frameWidth;
      if (!(draft.frameWidthIn >= narrowest && draft.frameWidthIn <= widest)) return TEXT.frameWidth;
      if (model.physical().outside) return TEXT.insideCanvas;
      return null;
    }

    on(exportButton, 'click', async () => {
      const refusal = exportCheck() ?? await draftFontRefusal(model.draft, TEXT.fontFailedChoose);
      if (refusal !== null) {
        say(refusal, 'error');
        return;
      }
      const canvasOut = live.letteringCanvas(model.draft, EXPORT_SIDE, measure);
      const blob = await new Promise((resolve) => canvasOut.toBlob(resolve, 'image/png'));
      const bytes = new Uint8Array(await blob.arrayBuffer());
      const adapter = files();
      if (!adapter) throw new Error(TEXT.finishEditing);
      const result = await adapter.download(EXPORT_NAME, bytes, 'image/png');
      if (result && result.saved) say(TEXT.exported, 'success');
    });

    // ---- Handing on ----
    async function continueLettering() {
      if (handing) {
        say(TEXT.reviewBusy, 'error');
        return false;
      }
      const refusal = exportCheck();
      if (refusal !== null) {
        say(refusal, 'error');
        return false;
      }
      handing = true;
      // Turned off under the focus (a press from the keyboard), the button would drop the focus to
      // the page behind the dialog, where no key reaches anything; a failed hand-on leaves the
      // studio open (or opens it again), and the keys must work in it.
      const held = shadowRoot.activeElement === continueButton;
      continueButton.disabled = true;
      const shell = window.KVEditorShell;
      if (held && shell && typeof shell.keepFocusBeside === 'function') shell.keepFocusBeside(continueButton);
      try {
        const draft = model.normalized(model.draft);
        const settings = model.settings;
        const before = JSON.stringify([draft, settings]);
        const fontRefusal = await draftFontRefusal(draft, TEXT.fontFailedChoose);
        if (fontRefusal !== null) {
          say(fontRefusal, 'error');
          return false;
        }
        const image = live.letteringPNG(draft, IMAGE_SIDE, measure);
        if (JSON.stringify([model.draft, model.settings]) !== before) {
          say(TEXT.changedDuring, 'error');
          return false;
        }
        scheduler.disable();
        let answer;
        try {
          answer = await receiver(image, settings, draft);
        } catch (error) {
          say(error && error.message ? error.message : String(error), 'error');
          // The paused preview had nothing waiting, so enabling alone would leave it idle beside
          // the last result; it starts again as on reopening.
          if (!destroyed) resumePreview();
          return false;
        }
        if (!destroyed) say(TEXT.sent, 'success');
        return answer;
      } finally {
        handing = false;
        if (!destroyed) continueButton.disabled = false;
      }
    }
    on(continueButton, 'click', () => continueLettering());

    // ---- Lifecycle ----
    function loadLayerContext(context) {
      const checked = checkLayerContext(context);
      layer = checked;
      const inches = { width: checked.width / 25.4, height: checked.height / 25.4 };
      let draft = checked.draft;
      model.holdLayerFrame();
      if (draft === null) {
        const base = model.draft;
        base.frameWidthIn = inches.width;
        base.frameHeightIn = inches.height;
        base.effects = [];
        draft = base;
        const H = canvasHeight(draft);
        draft.letters.forEach((letter) => { letter.y = clamp(letter.y, 0, H); });
        applyLayout(draft, measure);
      }
      try {
        model.replace(draft, checked.settings, true);
      } catch (error) {
        // A frame the draft cannot hold (a ratio at its limit that the inches round past) has no lettering.
        if (checked.draft === null) throw new Error(TEXT.badFrame);
        throw error;
      }
      continueButton.textContent = TEXT.reviewLabel;
      say(TEXT.reference, 'info');
      refresh();
      draftFontRefusal(model.draft, TEXT.fontFailedChoose).then((refusal) => {
        if (destroyed) return;
        if (refusal !== null) say(refusal, 'error');
        refresh();
      }, () => undefined);
      return true;
    }

    function resumePreview() {
      if (liveOn) scheduler.enable();
      lastDraftText = '';
      refresh();
    }

    // Let the fonts of the first draft load, then lay it out again with their real metrics.
    ensureFonts([model.draft.font]).then((failed) => {
      if (destroyed) return;
      if (failed.length > 0) say(fontsFailed(failed, TEXT.fontFailedChoose), 'error');
      if (model.historyDepth === 0 && layer === null) model.reflow();
      refresh();
    });

    refresh();

    return {
      resume() {
        if (!destroyed) resumePreview();
      },
      pause() {
        if (!destroyed) scheduler.disable();
      },
      destroy() {
        if (destroyed) return;
        destroyed = true;
        clearTimeout(typingTimer);
        scheduler.dispose();
        for (const cleanup of cleanups.splice(0)) cleanup();
        studio.remove();
        sheet.remove();
      },
      loadLayerContext,
      getDraft: () => model.draft,
      getSettings: () => model.settings,
      // Typed words that are not in the draft yet (they are taken a moment after the last key).
      get typing() { return typingTimer !== null; },
      continueLettering,
      openFile,
      openSourceLettering,
      model,
      get previewState() { return scheduler.state(); },
    };
  }

  mount.createModel = createModel;
  mount.checkLayerContext = checkLayerContext;
  mount.frameRangeText = frameRangeText;
  mount.applyLayout = applyLayout;
  mount.boundsOf = boundsOf;
  mount.TEXT = TEXT;
  Object.defineProperty(root, 'QMSTextStudioMount', { value: Object.freeze(mount), enumerable: true });
})();
