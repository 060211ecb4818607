// The Smart Repair codec (QMSNativeSmartRepairCodec70Z): pure functions the repair bridge uses to
// describe the page's stones to the host and to bring a returned proposal back onto them.
//
// A proposal from the host is never trusted as a design: every restored stone is the page's own stone
// with at most its "x" and "y" replaced, so colours, sizes, protection and any member the host does
// not know survive untouched, and a reply that does not account for every moved stone is refused
// before the panel can preview it.
(function install(root, factory) {
  'use strict';
  const codec = factory();
  if (typeof module === 'object' && module && module.exports) module.exports = codec;
  if (root) root.QMSNativeSmartRepairCodec70Z = codec;
})(typeof window !== 'undefined' ? window : (typeof globalThis !== 'undefined' ? globalThis : null), () => {
  'use strict';

  const MAX_STONES = 50000;
  const REFINEMENT = '3-gap-refinement-review';
  const REDISTRIBUTIONS = Object.freeze(['redistribute-r15-v1', 'redistribute-r16-v1']);

  const TEXT = Object.freeze({
    incomplete: 'Native Smart Repair returned an incomplete proposal.',
    count: 'Redistribution changed the stone count.',
    validation: 'Native Smart Repair returned invalid validation metadata.',
    stone: 'Native Smart Repair returned an invalid stone.',
    addition: 'Native Smart Repair returned an invalid addition.',
    changedInvalid: 'Native Smart Repair changed an invalid position.',
    position: 'Native Smart Repair returned an invalid position.',
    moves: 'Native Smart Repair returned inconsistent move identities.',
    omitted: 'Native Smart Repair omitted a changed position.',
    coordinate: 'Unsupported Smart Repair coordinate type. Your design is unchanged.',
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const isFinite = (value) => typeof value === 'number' && Number.isFinite(value);
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function identities(stones) {
    return stones.map((stone) => {
      const rest = {};
      for (const key of Object.keys(stone)) {
        if (key !== 'x' && key !== 'y') rest[key] = stone[key];
      }
      return JSON.stringify(rest);
    });
  }

  function coordinateKind(value) {
    if (value === undefined) return 'undefined';
    if (value === null) return 'null';
    if (typeof value === 'number') {
      if (Number.isNaN(value)) return 'nan';
      if (value === Infinity) return 'positive-infinity';
      if (value === -Infinity) return 'negative-infinity';
      return 'finite';
    }
    if (typeof value === 'string') return 'string';
    if (typeof value === 'boolean') return 'boolean';
    throw new Error(TEXT.coordinate);
  }

  function coordinateKinds(stones) {
    return stones.map((stone) => [coordinateKind(stone.x), coordinateKind(stone.y)]);
  }

  function checkShape(result, originalCount) {
    const known = isObject(result) && (result.version === REFINEMENT || REDISTRIBUTIONS.includes(result.version));
    if (!known || !Array.isArray(result.stones) || result.stones.length < originalCount ||
        result.stones.length > MAX_STONES || !Array.isArray(result.moves) || !Array.isArray(result.additions) ||
        result.additions.length !== result.stones.length - originalCount) {
      throw new Error(TEXT.incomplete);
    }
    if (REDISTRIBUTIONS.includes(result.version)) {
      const removals = result.removals;
      if (result.stones.length !== originalCount || result.additions.length !== 0 ||
          (removals !== undefined && !(Array.isArray(removals) && removals.length === 0))) {
        throw new Error(TEXT.count);
      }
    }
  }

  function reduceValidation(validation) {
    if (!isObject(validation) || typeof validation.valid !== 'boolean' ||
        (validation.reason !== undefined && typeof validation.reason !== 'string')) {
      throw new Error(TEXT.validation);
    }
    const reduced = { valid: validation.valid };
    if (validation.reason !== undefined) reduced.reason = validation.reason;
    return reduced;
  }

  // Returns the restored stones and the set of indices whose position the host changed.
  function restoreStones(returned, original) {
    const changed = new Set();
    const stones = returned.map((stone, index) => {
      if (!isObject(stone)) throw new Error(TEXT.stone);
      if (index >= original.length) {
        if (!isFinite(stone.x) || !isFinite(stone.y)) throw new Error(TEXT.addition);
        return stone;
      }
      const mine = original[index];
      const restored = copy(mine);
      if (!isFinite(mine.x) || !isFinite(mine.y)) {
        if (JSON.stringify({ x: stone.x, y: stone.y }) !== JSON.stringify({ x: mine.x, y: mine.y })) {
          throw new Error(TEXT.changedInvalid);
        }
        return restored;
      }
      if (!isFinite(stone.x) || !isFinite(stone.y)) throw new Error(TEXT.position);
      restored.x = stone.x;
      restored.y = stone.y;
      if (stone.x !== mine.x || stone.y !== mine.y) changed.add(index);
      return restored;
    });
    return { stones, changed };
  }

  function restoreMoves(moves, original, stones, changed) {
    const seen = new Set();
    return moves.map((move) => {
      const id = isObject(move) ? move.id : undefined;
      if (!Number.isInteger(id) || id < 0 || id >= original.length || seen.has(id) || !changed.has(id) ||
          !isFinite(move.displacement) || move.displacement < 0) {
        throw new Error(TEXT.moves);
      }
      seen.add(id);
      return { ...move, from: copy(original[id]), to: copy(stones[id]) };
    });
  }

  function restoreProposal(result, original) {
    checkShape(result, original.length);
    const proposal = copy(result);
    if (proposal.applicationValidation !== undefined) {
      proposal.applicationValidation = reduceValidation(proposal.applicationValidation);
    }
    const { stones, changed } = restoreStones(proposal.stones, original);
    proposal.stones = stones;
    proposal.moves = restoreMoves(proposal.moves, original, stones, changed);
    if (proposal.moves.length < changed.size) throw new Error(TEXT.omitted);
    proposal.additions = stones.slice(original.length);
    return proposal;
  }

  return Object.freeze({ schema: 1, identities, restoreProposal, coordinateKinds });
});
