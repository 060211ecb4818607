// The page's twin of the host's stone-size rules (Radius70A): the two diameter tables, exact
// 0.0001 mm units, the owner records the page writes into a mixed-size model, a stone's effective
// size and the words for a mixed-size report. Every check of a layout is done by the host; the
// checker entries of the old in-page core fail at once.
//
// A classic script on the page (it defines window.Radius70A) and a CommonJS module for node.
(function install(root) {
  'use strict';

  const FOUR_PLACES = 'Mixed-size physical coordinates/settings require at most four decimal places.';
  const CALIBRATION = 'Invalid mixed-size calibration.';
  const UNKNOWN_CATALOG = 'Unknown mixed-size catalog.';
  const UNKNOWN_OWNER = 'Unknown mixed-size object owner.';
  const UNSUPPORTED_SIZE = 'Unsupported stone size.';
  const INCONSISTENT = 'Inconsistent mixed-size hole calibration.';
  const PARITY = 'Hole radius requires more than four decimal places.';
  const OUTSIDE = 'A cutting hole extends outside the design frame.';
  const VALID = 'Valid cutting geometry.';
  const CATALOG = 'nominal70s-v1';

  const freeze = Object.freeze;
  // The nominal catalog "nominal70s-v1" and the earlier table; they differ for SS16 and SS20 only.
  const nominalSizes = freeze({
    SS3: 1.4, SS4: 1.6, SS5: 1.8, SS6: 2.0, SS8: 2.4, SS10: 2.8,
    SS12: 3.1, SS16: 3.9, SS20: 4.7, SS30: 6.4, SS34: 7.2, SS40: 8.5,
  });
  const sizes = freeze({
    SS3: 1.4, SS4: 1.6, SS5: 1.8, SS6: 2.0, SS8: 2.4, SS10: 2.8,
    SS12: 3.1, SS16: 4.0, SS20: 4.8, SS30: 6.4, SS34: 7.2, SS40: 8.5,
  });

  const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const inRange = (value, low, high) => typeof value === 'number' && Number.isFinite(value) && value >= low && value <= high;

  function units(n) {
    if (typeof n !== 'number' || !Number.isFinite(n) || Number(n.toFixed(4)) !== n) throw new Error(FOUR_PLACES);
    return Math.round(n * 10000);
  }

  function owner(size, holeExtra, diameter = nominalSizes[size]) {
    if (!inRange(diameter, 0.8, 12) || !inRange(holeExtra, 0, 2)) throw new Error(CALIBRATION);
    return { size, holeExtra, diameter70s: diameter, holeDiameter70s: (units(diameter) + units(holeExtra)) / 10000 };
  }

  // Steps shared by `diameter` and `effective`: whether the nominal catalog is in force, the owner
  // record and the size name.
  function resolve(stone, model) {
    let nominal = false;
    if (isObject(model) && hasOwn(model, 'catalog70s')) {
      if (model.catalog70s !== CATALOG) throw new Error(UNKNOWN_CATALOG);
      nominal = true;
    }
    const objects = isObject(model) ? model.objects : undefined;
    if (!isObject(stone) || typeof stone.owner70a !== 'string' || !isObject(objects) || !hasOwn(objects, stone.owner70a)) {
      throw new Error(UNKNOWN_OWNER);
    }
    const record = objects[stone.owner70a];
    const own = typeof stone.size70a === 'string' && stone.size70a !== '';
    const name = own ? stone.size70a : isObject(record) ? record.size : undefined;
    if (typeof name !== 'string' || !hasOwn(sizes, name)) throw new Error(UNSUPPORTED_SIZE);
    return { nominal, record, own, name };
  }

  function diameterOf({ nominal, record, own, name }) {
    if (nominal && !own) return record.diameter70s;
    return (nominal ? nominalSizes : sizes)[name];
  }

  function diameter(stone, model) {
    return diameterOf(resolve(stone, model));
  }

  function effective(stone, model) {
    const resolved = resolve(stone, model);
    const d = diameterOf(resolved);
    const extra = isObject(resolved.record) ? resolved.record.holeExtra : undefined;
    if (!inRange(d, 0.8, 12) || !inRange(extra, 0, 2)) throw new Error(CALIBRATION);
    const hole = units(d) + units(extra);
    if (resolved.nominal && !resolved.own && units(resolved.record.holeDiameter70s) !== hole) throw new Error(INCONSISTENT);
    if (hole % 2 !== 0) throw new Error(PARITY);
    return { size: resolved.name, hole: hole / 10000, radius: hole / 20000 };
  }

  const fixed4 = (value) => (typeof value === 'number' && Number.isFinite(value) ? value.toFixed(4) : 'null');

  function explain(report) {
    if (isObject(report) && report.pass === true) return VALID;
    const first = isObject(report) && Array.isArray(report.pairs) ? report.pairs[0] : undefined;
    if (isObject(first)) {
      return `${first.stoneA} and ${first.stoneB}: center distance ${fixed4(first.distanceMM)} mm; required ` +
        `${fixed4(first.requiredMM)} mm. Hole-edge gap ${fixed4(first.edgeGapMM)} mm. Nothing was moved.`;
    }
    return OUTSIDE;
  }

  // The old in-page checker is not part of this program: each entry names itself in its refusal.
  const excluded = (name) => () => {
    throw new Error(`Reference core ${name} is excluded from this private native-only candidate.`);
  };

  const Radius70A = freeze({
    nominalSizes,
    sizes,
    units,
    owner,
    diameter,
    effective,
    explain,
    checker: excluded('checker'),
    inspect: excluded('inspect'),
    inspectAsync: excluded('inspectAsync'),
    assert: excluded('assert'),
    materials: excluded('materials'),
    svg: excluded('svg'),
  });

  if (root) {
    Object.defineProperty(root, 'Radius70A', { value: Radius70A, writable: true, enumerable: true, configurable: true });
  }
  if (typeof module === 'object' && module && typeof module.exports === 'object') module.exports = Radius70A;
})(typeof window === 'object' ? window : undefined);
