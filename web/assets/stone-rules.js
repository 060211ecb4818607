// What the stage shows about a layer and a stone, as one rule for every page script: a layer is
// hidden when its `hidden` flag is truthy, and a stone wears the protection ring when one of its
// protection flags is truthy. Project files from outside carry these flags as 1 or "yes" as well
// as true; a tool, export, drop or repair that read them differently from the stage would act on
// stones the user cannot see, or move stones the user sees protected. The host reads them the same
// way.
//
// A stone of a mixed-size design is cut with the hole the size catalogue gives it, from the record
// the host finds; a view or a check that read another record or another hole would show another cut
// than the one made.
//
// Published: KVStoneRules { truthy, layerHidden(layer), protectionFlagged(stone), PROTECTION_FLAGS,
// mixedRecord(root, body), checkMixedTextObjects(root, body), checkMixedExportInput(root, body),
// mixedHoleReader(model), shownHoleReader(model, fallback), stonePitch(options),
// heldMoveReason(body, indices, dx, dy, zoom), withinSnapReach(body, dx, dy, zoom) }: a reader gives
// the hole radius of each stone it is handed.
// It touches no document, so it can load anywhere before its first call.
(() => {
  'use strict';

  const PROTECTION_FLAGS = Object.freeze(['locked', 'protected', 'repairLocked', 'repairProtected']);
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

  // JSON truthiness: absent, null, false, 0 and the empty text are false; everything else,
  // not-a-number, empty arrays and objects included, is true.
  const truthy = (value) => value !== undefined && value !== null && value !== false && value !== 0 && value !== '';

  const layerHidden = (layer) => isObject(layer) && truthy(layer.hidden);

  // A plain loop: the stage asks this of every stone of a design each time the project changes,
  // and a closure per stone costs several times the test itself.
  const protectionFlagged = (stone) => {
    if (!isObject(stone)) return false;
    for (let i = 0; i < PROTECTION_FLAGS.length; i += 1) {
      if (truthy(stone[PROTECTION_FLAGS[i]])) return true;
    }
    return false;
  };

  // The mixed-size record of a design as the host reads it: every level from the document root down
  // to the body (through "project", else "base"), root first, and in each level "mixed" then
  // "mixed70a"; the last object found stands. Where two different records stand the host refuses to
  // export, and its save check reads this one. A body that is not in the document (a fitted
  // candidate) is its own last level. Null for a uniform layout.
  const MAX_LEVELS = 16;
  const levelsOf = (root, body) => {
    const levels = [];
    let node = root;
    for (let depth = 0; depth <= MAX_LEVELS && isObject(node); depth += 1) {
      levels.push(node);
      if (node === body || Array.isArray(node.stones)) break;
      node = isObject(node.project) ? node.project : node.base;
    }
    if (isObject(body) && levels[levels.length - 1] !== body) levels.push(body);
    return levels;
  };
  const mixedRecord = (root, body) => {
    let record = null;
    for (const level of levelsOf(root, body)) {
      if (isObject(level.mixed)) record = level.mixed;
      if (isObject(level.mixed70a)) record = level.mixed70a;
    }
    return record;
  };

  // The text objects of a mixed-size design as the host's exports take them, every level root
  // first: each "typography" with no excluded stones and at most twelve objects, each object with
  // an id of text that no other level or object repeats. Throws the host's sentence where it
  // refuses, so that a cutting file the page makes is refused as every export of the host is.
  const MAX_TEXT_OBJECTS = 12;
  const checkMixedTextObjects = (root, body) => {
    if (mixedRecord(root, body) === null) return;
    const ids = new Set();
    for (const level of levelsOf(root, body)) {
      if (!Object.prototype.hasOwnProperty.call(level, 'typography')) continue;
      const typography = level.typography;
      if (!isObject(typography) || !Array.isArray(typography.excluded) || typography.excluded.length !== 0) {
        throw new Error('Mixed export exclusions remain guarded');
      }
      if (!Array.isArray(typography.objects) || typography.objects.length > MAX_TEXT_OBJECTS) {
        throw new Error('Invalid mixed text objects');
      }
      for (const object of typography.objects) {
        if (!isObject(object) || typeof object.id !== 'string') throw new Error('Missing mixed text identity');
        if (ids.has(object.id)) throw new Error('Duplicate mixed text identity');
        ids.add(object.id);
      }
    }
  };

  // The owners a mixed-size design may name: the artwork ("image"), a text object ("t65-" and its
  // letters, digits and hyphens), or one of the lettering studio's sizes, whose record must hold
  // what the studio writes for it in the nominal catalogue: a record edited to another hole would
  // otherwise be cut as if the studio had made it.
  const STUDIO_SIZES = Object.freeze({
    'rr06-SS6': { size: 'SS6', diameter: 2.0, holeExtra: 0.2, holeRadius: 1.1 },
    'rr06-SS8': { size: 'SS8', diameter: 2.4, holeExtra: 0.2, holeRadius: 1.3 },
    'rr06-SS10': { size: 'SS10', diameter: 2.8, holeExtra: 0.2, holeRadius: 1.5 },
    'rr06-SS16': { size: 'SS16', diameter: 3.9, holeExtra: 0.1, holeRadius: 2.0 },
  });
  const studioSizeOwner = (key, record) => {
    const row = Object.prototype.hasOwnProperty.call(STUDIO_SIZES, key) ? STUDIO_SIZES[key] : null;
    if (row === null || record.catalog70s !== 'nominal70s-v1') return false;
    const owner = record.objects[key];
    return isObject(owner) && owner.kind === 'image' && owner.size === row.size && owner.diameter70s === row.diameter &&
      owner.holeExtra === row.holeExtra && owner.holeDiameter70s === 2 * row.holeRadius;
  };
  const ownerIdentity = (key, record) => key === 'image' || /^t65-[A-Za-z0-9-]+$/.test(key) || studioSizeOwner(key, record);

  // The owners and settings a mixed-size design is exported with, as the host's exports take them:
  // a record of version 1 whose owners are an object of at most thirteen, cut at full density with
  // no extra spacing on either axis (a setting the body does not hold is the new project's: 100 and
  // 0), each owner one the design may name and of a size the catalogue reads, in the order of their
  // keys. Throws the host's sentence where it refuses, text objects first as the host reads them.
  const MAX_MIXED_OWNERS = 13;
  const EXPORT_SETTINGS = Object.freeze([['density', 100], ['spaceX', 0], ['spaceY', 0]]);
  const checkMixedExportInput = (root, body) => {
    const record = mixedRecord(root, body);
    if (record === null) return;
    checkMixedTextObjects(root, body);
    if (!isObject(record.objects)) throw new Error('Missing retained mixed owners');
    const options = isObject(body) && isObject(body.options) ? body.options : {};
    const setting = (name, fallback) => (Object.prototype.hasOwnProperty.call(options, name) ? options[name] : fallback);
    const accepted = record.version === 1 && Object.keys(record.objects).length <= MAX_MIXED_OWNERS &&
      EXPORT_SETTINGS.every(([name, value]) => setting(name, value) === value);
    if (!accepted) {
      throw new Error('Retained mixed export requires its accepted owner model, full density and zero axis spacing');
    }
    for (const key of Object.keys(record.objects).sort()) {
      if (!ownerIdentity(key, record)) throw new Error('Invalid retained mixed owner identity');
      mixedHoleRadius({ owner70a: key }, record);
    }
  };

  // A stone's cutting-hole radius in a mixed-size design, as the host cuts it: its own size's hole
  // when it carries one, else its owner's, both read through the size catalogue (without a
  // "catalog70s" the earlier table and the owner's allowance, never its stored hole). Throws the
  // catalogue's sentence where it refuses the stone, and when the rules are not on the page.
  const mixedHoleRadius = (stone, model) => {
    const rules = window.Radius70A;
    if (!rules || typeof rules.effective !== 'function') throw new Error('Stone size rules are unavailable.');
    return rules.effective(stone, model).radius;
  };

  // The radius a view draws or pairs a mixed-size stone with: the cut one; where the catalogue refuses
  // the stone's own size, its owner's; where it refuses that too, `fallback` (refusing the layout is
  // the host's check, the view only has to draw something).
  const shownHoleRadius = (stone, model, fallback) => {
    try {
      return mixedHoleRadius(stone, model);
    } catch (_) {
      // fall through to the owner's hole
    }
    if (isObject(stone) && typeof stone.owner70a === 'string') {
      try {
        return mixedHoleRadius({ owner70a: stone.owner70a }, model);
      } catch (_) {
        // the owner is refused as well
      }
    }
    return fallback;
  };

  // One of the two above for every stone of one record. The catalogue reads only a stone's owner and
  // its own size, so stones that agree on both share one reading: a design at the stone limit holds
  // 50,000 stones of a handful of sizes, and the cutter and the views read them all.
  const memoised = (read) => {
    const byOwner = new Map();
    return (stone) => {
      if (!isObject(stone)) return read(stone);
      // A size that is not text is no size of the stone's own, whatever it is.
      const size = typeof stone.size70a === 'string' ? stone.size70a : undefined;
      let bySize = byOwner.get(stone.owner70a);
      if (bySize === undefined) {
        bySize = new Map();
        byOwner.set(stone.owner70a, bySize);
      }
      let entry = bySize.get(size);
      if (entry === undefined) {
        try {
          entry = { radius: read(stone) };
        } catch (error) {
          entry = { error };
        }
        bySize.set(size, entry);
      }
      if (entry.error !== undefined) throw entry.error;
      return entry.radius;
    };
  };
  const mixedHoleReader = (model) => memoised((stone) => mixedHoleRadius(stone, model));
  const shownHoleReader = (model, fallback) => memoised((stone) => shownHoleRadius(stone, model, fallback));

  // Whether moving the stones at `indices` of a design of one stone size by (dx, dy) mm takes a hole
  // out of the design frame, by the host's own test of a drop: a hole may reach past an edge by half
  // the 0.0001 mm grid and a billionth of a millimetre. Stones without a position do not count.
  const FRAME_SLACK = 0.00005 + 0.000000001;
  const movedOutOfFrame = (body, indices, dx, dy) => {
    const options = isObject(body) && isObject(body.options) ? body.options : {};
    const stones = isObject(body) && Array.isArray(body.stones) ? body.stones : [];
    const { width, height, diameter } = options;
    const extra = Number.isFinite(options.holeExtra) ? options.holeExtra : 0;
    if (![width, height, diameter, dx, dy].every(Number.isFinite)) return false;
    const r = (diameter + extra) / 2;
    return indices.some((index) => {
      const stone = stones[index];
      if (!isObject(stone) || !Number.isFinite(stone.x) || !Number.isFinite(stone.y)) return false;
      const x = stone.x + dx;
      const y = stone.y + dy;
      return !(x >= r - FRAME_SLACK && y >= r - FRAME_SLACK && x <= (width - r) + FRAME_SLACK && y <= (height - r) + FRAME_SLACK);
    });
  };

  // The least distance between two stone centres of a design of one stone size, as the host lays
  // and checks them: the gap raised to its least for the hole (a tenth of it, at least 0.508 mm, up
  // to the hundredth), spread by the density. A gap or density left out is read as the host reads it.
  const stonePitch = (options) => {
    const hole = options.diameter + (Number.isFinite(options.holeExtra) ? options.holeExtra : 0);
    const least = Math.ceil((Math.max(0.1 * hole, 0.508) - 0.000000001) * 100) / 100;
    const gap = Number.isFinite(options.gap) ? Math.max(options.gap, least) : least;
    const density = options.density === undefined ? 100 : options.density;
    return (gap + hole) / Math.sqrt(density / 100);
  };

  // Whether moving the stones at `indices` by (dx, dy) mm brings a hole closer than the pitch to a
  // stone that stays, which the host's drop refuses. The stones that stay are looked up in cells one
  // pitch wide, so a large selection does not compare every pair.
  const movedOntoNeighbour = (body, indices, dx, dy) => {
    const options = isObject(body) && isObject(body.options) ? body.options : {};
    const stones = isObject(body) && Array.isArray(body.stones) ? body.stones : [];
    if (!Number.isFinite(options.diameter) || !Number.isFinite(dx) || !Number.isFinite(dy)) return false;
    const pitch = stonePitch(options);
    if (!(pitch > 0) || !Number.isFinite(pitch)) return false;
    const moved = new Set(indices);
    const cells = new Map();
    const cellKey = (cx, cy) => `${cx},${cy}`;
    stones.forEach((stone, index) => {
      if (moved.has(index) || !isObject(stone) || !Number.isFinite(stone.x) || !Number.isFinite(stone.y)) return;
      const key = cellKey(Math.floor(stone.x / pitch), Math.floor(stone.y / pitch));
      const cell = cells.get(key);
      if (cell) cell.push(stone);
      else cells.set(key, [stone]);
    });
    // A centre exactly one pitch away is clear; the billionth keeps a sum's rounding from blocking it.
    const reach = (pitch - 0.000000001) ** 2;
    return indices.some((index) => {
      const stone = stones[index];
      if (!isObject(stone) || !Number.isFinite(stone.x) || !Number.isFinite(stone.y)) return false;
      const x = stone.x + dx;
      const y = stone.y + dy;
      const cx = Math.floor(x / pitch);
      const cy = Math.floor(y / pitch);
      for (let i = cx - 1; i <= cx + 1; i += 1) {
        for (let j = cy - 1; j <= cy + 1; j += 1) {
          const cell = cells.get(cellKey(i, j));
          if (cell && cell.some((other) => (other.x - x) ** 2 + (other.y - y) ** 2 < reach)) return true;
        }
      }
      return false;
    });
  };

  // How far from where it was let go the host looks for a place for a stone, the same reach that
  // puts a generated stone back in its slot: 8 screen pixels at `zoom` pixels a millimetre, held
  // between a quarter and half of the stone. NaN when the design or the zoom gives none.
  const snapReach = (body, zoom) => {
    const diameter = isObject(body) && isObject(body.options) ? body.options.diameter : undefined;
    if (![diameter, zoom].every(Number.isFinite)) return NaN;
    return Math.max(0.25 * diameter, Math.min(0.5 * diameter, 8 / Math.max(zoom, 0.15)));
  };

  // Whether a drop by (dx, dy) mm at `zoom` lands within that reach of where the stones were, so
  // that where they were is among the places the host may put them.
  const withinSnapReach = (body, dx, dy, zoom) => Number.isFinite(dx) && Number.isFinite(dy) &&
    Math.hypot(dx, dy) <= snapReach(body, zoom) + 1e-9;

  // Generated stones still in their slots (at homeX, homeY) that a drop by (dx, dy) mm leaves within
  // the reach that puts them back there.
  const heldInSlot = (body, indices, dx, dy, zoom) => {
    const stones = isObject(body) && Array.isArray(body.stones) ? body.stones : [];
    if (indices.length === 0) return false;
    return withinSnapReach(body, dx, dy, zoom) && indices.every((index) => {
      const stone = stones[index];
      return isObject(stone) && Number.isFinite(stone.homeX) && Number.isFinite(stone.homeY) &&
        stone.x === stone.homeX && stone.y === stone.homeY;
    });
  };

  // Why stones the host left where they were, asked to move by (dx, dy) mm at `zoom`, stayed: 'frame'
  // when a hole would leave the frame, 'slot' when generated stones in their slots were let go within
  // the reach that puts them back, 'neighbour' when a hole would come too close to a stone that
  // stays, else null. The frame's edge comes first: a stone against it stays whatever else holds it.
  const heldMoveReason = (body, indices, dx, dy, zoom) => {
    if (movedOutOfFrame(body, indices, dx, dy)) return 'frame';
    if (heldInSlot(body, indices, dx, dy, zoom)) return 'slot';
    if (movedOntoNeighbour(body, indices, dx, dy)) return 'neighbour';
    return null;
  };

  Object.defineProperty(window, 'KVStoneRules', {
    value: Object.freeze({
      truthy, layerHidden, protectionFlagged, PROTECTION_FLAGS, mixedRecord, checkMixedTextObjects,
      checkMixedExportInput, mixedHoleReader, shownHoleReader, stonePitch, heldMoveReason, withinSnapReach,
    }),
    writable: false,
    enumerable: true,
    configurable: false,
  });
})();
