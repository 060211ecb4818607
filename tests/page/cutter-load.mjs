// Loads the cutting-machine scripts into a bare context (no page, no host) so that their rules can
// be tested with node alone: a fake local storage and the platform's own crypto, text and Blob.
import vm from 'node:vm';
import { readFileSync } from 'node:fs';
import { webcrypto } from 'node:crypto';

const ASSETS = new URL('../../web/assets/', import.meta.url);

export class FakeStorage {
  constructor(entries = {}) {
    this.items = new Map(Object.entries(entries));
    this.refuse = false;
  }

  getItem(key) {
    return this.items.has(key) ? this.items.get(key) : null;
  }

  setItem(key, value) {
    if (this.refuse) throw new Error('QuotaExceededError');
    this.items.set(key, String(value));
  }
}

// One window's view of a storage shared with other windows, as the program's shared storage is: a
// value set is taken only while the item still holds what this window last read or wrote of it, and
// is otherwise refused as InvalidModificationError. `beforeWrite`, when set, runs once just before
// this window's next write reaches the storage: another window's change between read and write.
export class WindowStorage {
  constructor(shared) {
    this.shared = shared;
    this.readAs = new Map();
    this.beforeWrite = null;
  }

  getItem(key) {
    const value = this.shared.getItem(key);
    this.readAs.set(key, value);
    return value;
  }

  setItem(key, value) {
    const meanwhile = this.beforeWrite;
    this.beforeWrite = null;
    if (meanwhile) meanwhile();
    if (this.readAs.has(key) && this.readAs.get(key) !== this.shared.getItem(key)) {
      throw Object.assign(new Error('The stored item changed since it was read'), { name: 'InvalidModificationError' });
    }
    this.shared.setItem(key, value);
    this.readAs.set(key, String(value));
  }
}

export function loadScripts(names, { storage = new FakeStorage() } = {}) {
  const context = {
    localStorage: storage,
    crypto: webcrypto,
    TextEncoder,
    TextDecoder,
    Blob,
    document: { getElementById: () => null, addEventListener: () => undefined },
    // The shell's turn for the page, which the package takes between sheets of a long build.
    KVEditorShell: { yieldToPage: () => new Promise((resolve) => setTimeout(resolve, 0)) },
  };
  context.window = context;
  vm.createContext(context);
  // The page's shared reading of hidden layers and protection flags comes before every script.
  for (const name of ['stone-rules.js', ...names]) loadInto(context, name);
  return context;
}

// One more script into a context made by loadScripts, after the test set up its globals.
export function loadInto(context, name) {
  vm.runInContext(readFileSync(new URL(name, ASSETS), 'utf8'), context, { filename: name });
}
