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
// checkExportPalette(root, body),
// mixedHoleReader(model), shownHoleReader(model, fallback), shownStoneReader(model, fallback),
// gapFloor(hole), stonePitch(options), heldMoveReason(body, indices, dx, dy, zoom),
// withinSnapReach(body, dx, dy, zoom) }: a reader gives the hole radius (the stone reader: the disc
// radius) of each stone it is handed.
// It touches no document, so it can load anywhere before its first call.
(() => {
  'use strict';

  const PROTECTION_FLAGS = Object.freeze(['locked', 'protected', 'repairLocked', 'repairProtected']);
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

  // JSON truthiness: absent, null, false, 0 and the empty text are false; everything else,
  // not-a-number, empty arrays and objects included, is true.
  const truthy = (value) => value !== undefined && value !== null && value !== false && value !== 0 && value !== '';

  const layerHidden = (layer) => isObject(layer) && truthy(layer.hidden);

  // The flags of PROTECTION_FLAGS read by name, one after another: the stage asks this of every
  // stone of a design each time the project changes, and reading them through the list of names
  // (a closure per stone, or a loop over it) costs several times the test itself.
  const protectionFlagged = (stone) => isObject(stone) && (truthy(stone.locked) || truthy(stone.protected) ||
    truthy(stone.repairLocked) || truthy(stone.repairProtected));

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

  // The colours every export of the host takes, checked before it looks at a mixed-size design:
  // one to eight layers, or up to 48 naming at most eight colours when the design holds the
  // lettering studio's sizes, each layer an object with a "#RRGGBB" colour, and at most 50,000
  // stones. Throws the host's sentence where it refuses, so that a cutting file the page makes is
  // refused as every export of the host is. A layer's hidden flag is not checked here: whatever a
  // file holds there, the stage draws the layer by layerHidden and the cutting file takes it so.
  const MAX_EXPORT_STONES = 50000;
  const EXPORT_COLOURS = 8;
  const SIZED_EXPORT_LAYERS = 48;
  const EXPORT_LAYER_COLOUR = /^#[0-9A-Fa-f]{6}$/;
  const checkExportPalette = (root, body) => {
    const record = mixedRecord(root, body);
    const layers = isObject(body) ? body.layers : undefined;
    const stones = isObject(body) && Array.isArray(body.stones) ? body.stones : [];
    const sized = record !== null && isObject(record.objects) &&
      Object.keys(record.objects).some((key) => studioSizeOwner(key, record));
    let limit = EXPORT_COLOURS;
    if (sized) {
      const named = new Set((Array.isArray(layers) ? layers : [])
        .filter((layer) => isObject(layer) && typeof layer.color === 'string').map((layer) => layer.color));
      if (named.size > EXPORT_COLOURS) throw new Error('Native export exceeds the supported color budget');
      limit = SIZED_EXPORT_LAYERS;
    }
    const wellFormed = (layer) => isObject(layer) && typeof layer.color === 'string' &&
      EXPORT_LAYER_COLOUR.test(layer.color);
    if (stones.length > MAX_EXPORT_STONES || !Array.isArray(layers) || layers.length === 0 || layers.length > limit ||
        !layers.every(wellFormed)) {
      throw new Error('Invalid native export palette/layout');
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

  // What a view reads of a mixed-size stone: `read` of the stone itself; where the catalogue refuses
  // the stone's own size (a throw, or null), of its owner; where it refuses that too, `fallback`
  // (refusing the layout is the host's check, the view only has to draw something).
  const ownElseOwners = (read, stone, fallback) => {
    const tried = (record) => {
      try {
        return read(record);
      } catch (_) {
        return null;
      }
    };
    return tried(stone) ?? (isObject(stone) && typeof stone.owner70a === 'string' ? tried({ owner70a: stone.owner70a }) : null) ??
      fallback;
  };

  // The hole radius a view draws or pairs a mixed-size stone with: the cut one.
  const shownHoleRadius = (stone, model, fallback) => ownElseOwners((record) => mixedHoleRadius(record, model), stone, fallback);

  // The radius a view draws a mixed-size stone's disc with: half its size's diameter as the size
  // catalogue reads it (no range checks).
  const shownStoneRadius = (stone, model, fallback) => {
    const rules = window.Radius70A;
    if (!rules || typeof rules.diameter !== 'function') return fallback;
    return ownElseOwners((record) => {
      const diameter = rules.diameter(record, model);
      return Number.isFinite(diameter) && diameter > 0 ? diameter / 2 : null;
    }, stone, fallback);
  };

  // One of the readings above for every stone of one record. The catalogue reads only a stone's
  // owner and its own size, so stones that agree on both share one reading: a design at the stone
  // limit holds 50,000 stones of a handful of sizes, and the cutter and the views read them all.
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
  const shownStoneReader = (model, fallback) => memoised((stone) => shownStoneRadius(stone, model, fallback));

  const optionsOf = (body) => (isObject(body) && isObject(body.options) ? body.options : {});
  const stonesOf = (body) => (isObject(body) && Array.isArray(body.stones) ? body.stones : []);
  const placed = (stone) => isObject(stone) && Number.isFinite(stone.x) && Number.isFinite(stone.y);

  // How far the stones at `indices` of a design of one stone size, moved by `from` (mm), go along
  // the way (dx, dy) mm from there, as a share from 0 to 1 of it, before a hole leaves the design
  // frame, by the host's own test of a drop: a hole may reach past an edge by half the 0.0001 mm
  // grid and a billionth of a millimetre. Infinity when no hole leaves it, and for stones without a
  // position; a way of no length asks about the place `from` alone.
  const FRAME_SLACK = 0.00005 + 0.000000001;
  const wayToFrame = (body, indices, from, dx, dy) => {
    const { width, height, diameter, holeExtra } = optionsOf(body);
    if (![width, height, diameter, from.dx, from.dy, dx, dy].every(Number.isFinite)) return Infinity;
    const r = (diameter + (Number.isFinite(holeExtra) ? holeExtra : 0)) / 2;
    const stones = stonesOf(body);
    // The share of the way at which a coordinate at `at` moving by `by` passes `low` or `high`.
    const leaves = (at, by, low, high) => {
      if (at < low || at > high) return 0;
      if (at + by < low) return (low - at) / -by;
      if (at + by > high) return (high - at) / by;
      return Infinity;
    };
    let first = Infinity;
    for (const index of indices) {
      const stone = stones[index];
      if (!placed(stone)) continue;
      first = Math.min(first, leaves(stone.x + from.dx, dx, r - FRAME_SLACK, (width - r) + FRAME_SLACK),
        leaves(stone.y + from.dy, dy, r - FRAME_SLACK, (height - r) + FRAME_SLACK));
    }
    return first;
  };

  // The least distance between two stone centres of a design of one stone size, as the host lays
  // and checks them: the gap raised to its least for the hole (a tenth of it, at least 0.508 mm, up
  // to the hundredth), spread by the density. A gap or density left out is read as the host reads it.
  // The least gap the host lets a hole of `hole` mm across keep: a tenth of the hole, at least
  // 0.508 mm, rounded up to the hundredth (a billionth below it is not rounded up).
  const gapFloor = (hole) => Math.ceil((Math.max(0.1 * hole, 0.508) - 0.000000001) * 100) / 100;
  const stonePitch = (options) => {
    const hole = options.diameter + (Number.isFinite(options.holeExtra) ? options.holeExtra : 0);
    const least = gapFloor(hole);
    const gap = Number.isFinite(options.gap) ? Math.max(options.gap, least) : least;
    const density = options.density === undefined ? 100 : options.density;
    return (gap + hole) / Math.sqrt(density / 100);
  };

  // How far the stones at `indices`, moved by `from`, go along the way (dx, dy) mm, as a share from 0
  // to 1 of it, before a hole comes closer than the pitch to a stone that stays, which the host's
  // drop refuses; Infinity when none does. With `landing`, only where the way ends counts (1 when a
  // hole is closer than the pitch there): a drop jumps, and the host judges the place alone. A
  // centre exactly one pitch away is clear; the billionth keeps a sum's rounding from blocking it.
  // A stone already closer than the pitch where the way starts (a layout imported so, or laid again
  // at a larger stone) is in the way only when the way comes nearer to it: a way away from it, or
  // along it, eases the overlap, and the host takes the place it leads to once that is a pitch away.
  // The stones that stay are looked up in cells one pitch wide around the way, so a large selection
  // does not compare every pair.
  const wayToNeighbour = (body, indices, from, dx, dy, landing = false) => {
    const options = optionsOf(body);
    const stones = stonesOf(body);
    if (![options.diameter, from.dx, from.dy, dx, dy].every(Number.isFinite)) return Infinity;
    const pitch = stonePitch(options);
    if (!(pitch > 0) || !Number.isFinite(pitch)) return Infinity;
    const moved = new Set(indices);
    const cells = new Map();
    const cellKey = (cx, cy) => `${cx},${cy}`;
    stones.forEach((stone, index) => {
      if (moved.has(index) || !placed(stone)) return;
      const key = cellKey(Math.floor(stone.x / pitch), Math.floor(stone.y / pitch));
      const cell = cells.get(key);
      if (cell) cell.push(stone);
      else cells.set(key, [stone]);
    });
    const reach = (pitch - 0.000000001) ** 2;
    const way = dx * dx + dy * dy;
    // The share of the way at which a centre at (x, y) comes closer than the pitch to `other`: the
    // first root of |other - (x, y) - s (dx, dy)|² = reach within the way.
    const closes = (x, y, other) => {
      const ox = other.x - x;
      const oy = other.y - y;
      const rest = ox * ox + oy * oy - reach;
      if (rest < 0 && !(ox * dx + oy * dy > 0)) return Infinity;
      if (landing) return (ox - dx) ** 2 + (oy - dy) ** 2 < reach ? 1 : Infinity;
      if (rest < 0) return 0;
      if (way === 0) return Infinity;
      const along = (ox * dx + oy * dy) / way;
      const room = along * along - rest / way;
      if (!(room > 0)) return Infinity;
      const enter = along - Math.sqrt(room);
      return enter >= 0 && enter < 1 ? enter : Infinity;
    };
    let first = Infinity;
    for (const index of indices) {
      const stone = stones[index];
      if (!placed(stone)) continue;
      const [x, y] = [stone.x + from.dx, stone.y + from.dy];
      const [x0, x1] = [Math.floor(Math.min(x, x + dx) / pitch), Math.floor(Math.max(x, x + dx) / pitch)];
      const [y0, y1] = [Math.floor(Math.min(y, y + dy) / pitch), Math.floor(Math.max(y, y + dy) / pitch)];
      for (let i = x0 - 1; i <= x1 + 1; i += 1) {
        for (let j = y0 - 1; j <= y1 + 1; j += 1) {
          const cell = cells.get(cellKey(i, j));
          if (cell) for (const other of cell) first = Math.min(first, closes(x, y, other));
        }
      }
    }
    return first;
  };

  // How far from where it was let go the host looks for a place for a stone, the same reach that
  // puts a generated stone back in its slot: 8 screen pixels at `zoom` pixels a millimetre, held
  // between a quarter and half of the stone. NaN when the design or the zoom gives none.
  const snapReach = (body, zoom) => {
    const { diameter } = optionsOf(body);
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
    const stones = stonesOf(body);
    if (indices.length === 0) return false;
    return withinSnapReach(body, dx, dy, zoom) && indices.every((index) => {
      const stone = stones[index];
      return isObject(stone) && Number.isFinite(stone.homeX) && Number.isFinite(stone.homeY) &&
        stone.x === stone.homeX && stone.y === stone.homeY;
    });
  };

  // Why stones the host left where they were, asked to move by (dx, dy) mm at `zoom`, stayed: 'frame'
  // when a hole would leave the frame, 'neighbour' when a hole would come too close to a stone that
  // stays, 'slot' when generated stones in their slots were let go within the reach that puts them
  // back, else null. The reason is what stops the stones first on their way, so that presses kept
  // and added up one way go on hearing the same one:
  // - stones in their slots, let go within the slot's reach: the frame's edge or a stone met first
  //   along the press's way as far as the whole reach (the frame's edge on a tie), since pressing on
  //   reaches that before it leaves the slot; else the slot, which pressing on leaves;
  // - any other stones: the frame's edge at the place asked, then a stone there (not one they
  //   already stood too close to and were asked away from). The frame's edge comes first: a stone
  //   against it stays whatever else holds it.
  const STAY = Object.freeze({ dx: 0, dy: 0 });
  const heldMoveReason = (body, indices, dx, dy, zoom) => {
    if (heldInSlot(body, indices, dx, dy, zoom)) {
      const length = Math.hypot(dx, dy);
      const scale = length > 0 ? snapReach(body, zoom) / length : 0;
      const [wx, wy] = [dx * scale, dy * scale];
      const frame = wayToFrame(body, indices, STAY, wx, wy);
      const neighbour = wayToNeighbour(body, indices, STAY, wx, wy);
      if (frame === Infinity && neighbour === Infinity) return 'slot';
      return frame <= neighbour ? 'frame' : 'neighbour';
    }
    const asked = { dx, dy };
    if (wayToFrame(body, indices, asked, 0, 0) !== Infinity) return 'frame';
    if (wayToNeighbour(body, indices, STAY, dx, dy, true) !== Infinity) return 'neighbour';
    return null;
  };

  Object.defineProperty(window, 'KVStoneRules', {
    value: Object.freeze({
      truthy, layerHidden, protectionFlagged, PROTECTION_FLAGS, mixedRecord, checkMixedTextObjects,
      checkMixedExportInput, checkExportPalette, mixedHoleReader, shownHoleReader, shownStoneReader, gapFloor,
      stonePitch, heldMoveReason, withinSnapReach,
    }),
    writable: false,
    enumerable: true,
    configurable: false,
  });
})();
