// What the stage shows about a layer and a stone, as one rule for every page script: a layer is
// hidden when its `hidden` flag is truthy, and a stone wears the protection ring when one of its
// protection flags is truthy. Project files from outside carry these flags as 1 or "yes" as well
// as true; a tool, export, drop or repair that read them differently from the stage would act on
// stones the user cannot see, or move stones the user sees protected. The host reads them the same
// way.
//
// A stone of a mixed-size design resized to a size of its own is cut with that size's hole, not its
// owner's; a view that drew or paired it by its owner's hole would show another cut than the one
// made.
//
// Published: KVStoneRules { truthy, layerHidden(layer), protectionFlagged(stone), PROTECTION_FLAGS,
// ownSizeHoleRadius(stone, model) }.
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

  // The hole radius of a stone carrying a size of its own, by the page's twin of the host's stone-size
  // rules; null for a stone without one, and where the rules refuse the size or are not on the page
  // (the view then keeps the owner's hole: refusing the layout is the host's check).
  const ownSizeHoleRadius = (stone, model) => {
    if (!isObject(stone) || typeof stone.size70a !== 'string' || stone.size70a === '') return null;
    const rules = window.Radius70A;
    if (!rules || typeof rules.effective !== 'function') return null;
    try {
      return rules.effective(stone, model).radius;
    } catch (_) {
      return null;
    }
  };

  Object.defineProperty(window, 'KVStoneRules', {
    value: Object.freeze({ truthy, layerHidden, protectionFlagged, PROTECTION_FLAGS, ownSizeHoleRadius }),
    writable: false,
    enumerable: true,
    configurable: false,
  });
})();
