// The page's shared holder of browser locks (held-locks.js) with node alone, over a stand-in lock
// manager shared by two pages: a lock asked for and let go before it came must not stay held by a
// page that no longer wants it, and a wait given up leaves the key free to be asked for again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const source = readFileSync(new URL('../../web/assets/held-locks.js', import.meta.url), 'utf8');

function holderFor(locks, prefix = 'corvenstead.test.') {
  const window = {};
  new Function('window', source)(window);
  return window.KVHeldLocks.heldLocks(locks, prefix);
}

// Exclusive locks shared by the pages of one browser, granted in the order asked.
function lockManager() {
  const held = new Map();     // name -> page
  const waiting = new Map();  // name -> grants
  const requests = [];
  const free = (name) => {
    held.delete(name);
    const next = (waiting.get(name) ?? []).shift();
    if (next) next();
  };
  return {
    held,
    requests,
    forPage: (page) => ({
      request(name, options, callback) {
        requests.push({ page, name });
        return new Promise((resolve, reject) => {
          const grant = () => {
            held.set(name, page);
            Promise.resolve(callback({ name })).then((value) => { free(name); resolve(value); }, reject);
          };
          if (!held.has(name)) return grant();
          const queue = waiting.get(name) ?? [];
          waiting.set(name, queue);
          queue.push(grant);
          options.signal?.addEventListener('abort', () => {
            if (queue.includes(grant)) queue.splice(queue.indexOf(grant), 1);
            reject(new DOMException('aborted', 'AbortError'));
          });
        });
      },
    }),
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

test('a held lock is the page\'s until it lets it go, and one let go on its way is given back at once', async () => {
  const locks = lockManager();
  const first = holderFor(locks.forPage('first'));
  const second = holderFor(locks.forPage('second'));

  assert.equal(await first.hold(7), true);
  assert.equal(await first.hold(7), true);
  assert.equal(locks.requests.length, 1, 'a key already held is not asked for again');
  assert.equal(locks.held.get('corvenstead.test.7'), 'first');

  // The second page waits; it lets go before the lock comes, so it keeps it no longer than a moment.
  let secondGot = null;
  second.hold(7).then((got) => { secondGot = got; });
  second.letGo(7);
  first.letGo(7);
  await settle();
  assert.equal(secondGot, true);
  assert.equal(locks.held.has('corvenstead.test.7'), false);
  assert.equal(await first.hold(7), true);
  assert.equal(locks.held.get('corvenstead.test.7'), 'first');

  // A wait given up resolves false, and the key can be asked for again.
  const giveUp = new AbortController();
  const waited = second.hold(7, giveUp.signal);
  giveUp.abort();
  assert.equal(await waited, false);
  const asked = second.hold(7);
  first.letGo(7);
  assert.equal(await asked, true);
  assert.equal(locks.held.get('corvenstead.test.7'), 'second');
});

test('without a lock manager every key counts as held and letting go does nothing', async () => {
  const holder = holderFor(null);
  assert.equal(await holder.hold(1), true);
  holder.letGo(1);
  holder.letGo(2);
});
