// What the stage shows about a layer and a stone, as one rule for every page script: a layer is
// hidden when its `hidden` flag is truthy, and a stone wears the protection ring when one of its
// protection flags is truthy. Project files from outside carry these flags as 1 or "yes" as well
// as true; a tool, export, drop or repair that read them differently from the stage would act on
// stones the user cannot see, or move stones the user sees protected. The host reads them the same
// way.
//
// Published: KVStoneRules { truthy, layerHidden(layer), protectionFlagged(stone), PROTECTION_FLAGS }.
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

  Object.defineProperty(window, 'KVStoneRules', {
    value: Object.freeze({ truthy, layerHidden, protectionFlagged, PROTECTION_FLAGS }),
    writable: false,
    enumerable: true,
    configurable: false,
  });
})();
