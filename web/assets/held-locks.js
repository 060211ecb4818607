// Browser locks a page takes and holds until it is told to let them go. Tabs of one browser share
// what the host keeps for them (project sessions, drop contexts), and a page that holds a lock named
// after a thing tells every other page that the thing is its own; the browser lets a page's locks
// go with the page, so a page lost in a reload or a crash leaves nothing held.
//
// Published: KVHeldLocks.heldLocks(locks, prefix) -> { hold(key, signal), letGo(key) }
//   `locks`: the browser's lock manager, or null where the browser offers none;
//   `hold(key, signal)` asks for the lock named `prefix + key` and resolves true once it is held,
//     false when it cannot be had (`signal` aborted the wait, or the browser refused). A key already
//     held or asked for, or any key without a lock manager, resolves true at once.
//   `letGo(key)` gives the lock back, also one still on its way.
// It touches no document, so it can load anywhere before its first call.
(() => {
  'use strict';

  function heldLocks(locks, prefix) {
    const held = new Map();  // key -> its lock's release, or null until the lock is granted

    function hold(key, signal) {
      if (locks === null || held.has(key)) return Promise.resolve(true);
      held.set(key, null);
      return new Promise((granted) => {
        const options = signal ? { signal } : {};
        locks.request(prefix + key, options, () => new Promise((release) => {
          // Let go while the lock was on its way: given back at once.
          if (!held.has(key)) release();
          else held.set(key, release);
          granted(true);
        })).catch(() => {
          held.delete(key);
          granted(false);
        });
      });
    }

    function letGo(key) {
      const release = held.get(key);
      held.delete(key);
      if (typeof release === 'function') release();
    }

    return Object.freeze({ hold, letGo });
  }

  Object.defineProperty(window, 'KVHeldLocks', {
    value: Object.freeze({ heldLocks }),
    writable: false,
    enumerable: true,
    configurable: false,
  });
})();
