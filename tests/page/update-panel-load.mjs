// Runs the updater bridge and the update panel with node alone: a small stand-in for the studio
// page's document (the menu bar, the workspace, the project buttons, dialogs that open and close),
// a scripted host (recorded calls, replies the test decides and when, a progress emitter) and a
// clock the test moves by hand, so that the panel's waits run without real time passing.
import { readFileSync } from 'node:fs';

const ASSETS = new URL('../../web/assets/', import.meta.url);

// ---- Events --------------------------------------------------------------------------------------------

export class FakeEvent {
  constructor(type, init = {}) {
    this.type = type;
    this.bubbles = Boolean(init.bubbles);
    this.detail = init.detail;
    this.key = init.key;
    this.ctrlKey = Boolean(init.ctrlKey);
    this.metaKey = Boolean(init.metaKey);
    this.altKey = Boolean(init.altKey);
    this.shiftKey = Boolean(init.shiftKey);
    this.defaultPrevented = false;
    this.stopped = false;
    this.stoppedNow = false;
    this.target = null;
    this.currentTarget = null;
  }

  preventDefault() { this.defaultPrevented = true; }
  stopPropagation() { this.stopped = true; }
  stopImmediatePropagation() { this.stopped = true; this.stoppedNow = true; }
}

export class FakeCustomEvent extends FakeEvent {}

class Listeners {
  constructor() { this.byType = new Map(); }

  addEventListener(type, listener, options) {
    const capture = options === true || Boolean(options && options.capture);
    if (!this.byType.has(type)) this.byType.set(type, []);
    const list = this.byType.get(type);
    if (!list.some((entry) => entry.listener === listener && entry.capture === capture)) list.push({ listener, capture });
  }

  removeEventListener(type, listener, options) {
    const capture = options === true || Boolean(options && options.capture);
    const list = this.byType.get(type);
    if (list) this.byType.set(type, list.filter((entry) => !(entry.listener === listener && entry.capture === capture)));
  }

  // Calls this target's listeners of one phase ('capture', 'target' or 'bubble').
  fire(event, phase, self) {
    for (const entry of [...(this.byType.get(event.type) || [])]) {
      if (phase === 'capture' && !entry.capture) continue;
      if (phase === 'bubble' && entry.capture) continue;
      event.currentTarget = self;
      entry.listener.call(self, event);
      if (event.stoppedNow) return;
    }
  }
}

// Capture from the window down, the target, then bubbling back up when the event bubbles.
function dispatch(target, event) {
  event.target = target;
  const path = [];
  for (let node = target.parentElement; node; node = node.parentElement) path.push(node);
  const document = target.ownerDocument ?? target;
  if (target !== document && target.isConnected) path.push(document);
  if (target !== document.defaultView && document.defaultView) path.push(document.defaultView);
  for (const node of [...path].reverse()) {
    node.listeners.fire(event, 'capture', node);
    if (event.stopped) return !event.defaultPrevented;
  }
  target.listeners.fire(event, 'target', target);
  if (event.bubbles) {
    for (const node of path) {
      if (event.stopped) break;
      node.listeners.fire(event, 'bubble', node);
    }
  }
  return !event.defaultPrevented;
}

// ---- Selectors: compound parts (tag, #id, .class, [name], [name="value"]), lists and descendants ---------

function parseCompound(text) {
  const compound = { tag: null, id: null, classes: [], attributes: [] };
  const pattern = /^([a-zA-Z][\w-]*)|#([\w-]+)|\.([\w-]+)|\[([\w-]+)(?:="([^"]*)")?\]/g;
  let rest = text;
  for (const match of text.matchAll(pattern)) {
    if (match[1]) compound.tag = match[1].toUpperCase();
    else if (match[2]) compound.id = match[2];
    else if (match[3]) compound.classes.push(match[3]);
    else compound.attributes.push({ name: match[4], value: match[5] });
    rest = rest.replace(match[0], '');
  }
  if (rest !== '') throw new Error(`selector part not understood: ${text}`);
  return compound;
}

function parseSelector(selector) {
  return selector.split(',').map((group) => group.trim().split(/\s+/).map(parseCompound));
}

function matchesCompound(element, compound) {
  if (compound.tag && element.tagName !== compound.tag) return false;
  if (compound.id && element.id !== compound.id) return false;
  const classes = element.className.split(/\s+/);
  if (!compound.classes.every((name) => classes.includes(name))) return false;
  return compound.attributes.every(({ name, value }) =>
    element.hasAttribute(name) && (value === undefined || element.getAttribute(name) === value));
}

function matchesChain(element, chain) {
  if (!matchesCompound(element, chain[chain.length - 1])) return false;
  let index = chain.length - 2;
  for (let node = element.parentElement; node && index >= 0; node = node.parentElement) {
    if (matchesCompound(node, chain[index])) index -= 1;
  }
  return index < 0;
}

// ---- Elements ------------------------------------------------------------------------------------------

const BOOLEAN_ATTRIBUTES = ['hidden', 'disabled', 'open'];
const kebab = (name) => name.replace(/[A-Z]/g, (letter) => '-' + letter.toLowerCase());

export class FakeElement {
  constructor(document, tag) {
    this.ownerDocument = document;
    this.tagName = tag.toUpperCase();
    this.attributes = new Map();
    this.children = [];
    this.parentElement = null;
    this.ownText = '';
    this.listeners = new Listeners();
    this.checked = false;
    this.value = '';
    this.dataset = new Proxy({}, {
      get: (_, name) => (typeof name === 'string' ? this.getAttribute('data-' + kebab(name)) ?? undefined : undefined),
      set: (_, name, value) => { this.setAttribute('data-' + kebab(name), value); return true; },
    });
  }

  getAttribute(name) { return this.attributes.has(name) ? this.attributes.get(name) : null; }
  setAttribute(name, value) { this.attributes.set(name, String(value)); }
  removeAttribute(name) { this.attributes.delete(name); }
  hasAttribute(name) { return this.attributes.has(name); }
  toggleAttribute(name, force) {
    const on = force === undefined ? !this.hasAttribute(name) : Boolean(force);
    if (on) this.setAttribute(name, '');
    else this.removeAttribute(name);
    return on;
  }

  get id() { return this.getAttribute('id') ?? ''; }
  set id(value) { this.setAttribute('id', value); }
  get className() { return this.getAttribute('class') ?? ''; }
  set className(value) { this.setAttribute('class', value); }

  get textContent() { return this.ownText + this.children.map((child) => child.textContent).join(''); }
  set textContent(value) {
    for (const child of this.children) child.parentElement = null;
    this.children = [];
    this.ownText = String(value);
  }

  get firstChild() { return this.children[0] ?? null; }
  get lastChild() { return this.children[this.children.length - 1] ?? null; }
  get isConnected() {
    let node = this;
    while (node.parentElement) node = node.parentElement;
    return node === this.ownerDocument.documentElement;
  }

  append(...nodes) {
    for (const node of nodes) {
      node.remove();
      node.parentElement = this;
      this.children.push(node);
    }
  }

  after(node) {
    node.remove();
    const siblings = this.parentElement.children;
    node.parentElement = this.parentElement;
    siblings.splice(siblings.indexOf(this) + 1, 0, node);
  }

  remove() {
    if (!this.parentElement) return;
    const siblings = this.parentElement.children;
    siblings.splice(siblings.indexOf(this), 1);
    this.parentElement = null;
  }

  contains(node) {
    for (let at = node; at; at = at.parentElement) if (at === this) return true;
    return false;
  }

  *descendants() {
    for (const child of this.children) {
      yield child;
      yield* child.descendants();
    }
  }

  querySelectorAll(selector) {
    const chains = parseSelector(selector);
    return [...this.descendants()].filter((element) => chains.some((chain) => matchesChain(element, chain)));
  }

  querySelector(selector) { return this.querySelectorAll(selector)[0] ?? null; }
  matches(selector) { return parseSelector(selector).some((chain) => matchesChain(this, chain)); }
  closest(selector) {
    for (let node = this; node; node = node.parentElement) if (node.matches(selector)) return node;
    return null;
  }

  addEventListener(type, listener, options) { this.listeners.addEventListener(type, listener, options); }
  removeEventListener(type, listener, options) { this.listeners.removeEventListener(type, listener, options); }
  dispatchEvent(event) { return dispatch(this, event); }

  focus() { this.ownerDocument.activeElement = this; }
  click() {
    if (this.disabled) return;
    this.dispatchEvent(new FakeEvent('click', { bubbles: true }));
  }

  showModal() { this.open = true; }
  close() {
    if (!this.open) return;
    this.open = false;
    this.dispatchEvent(new FakeEvent('close'));
  }

  // Escape on an open dialog: its cancel event, and the close unless that was prevented.
  pressEscape() {
    if (!this.open) return;
    if (this.dispatchEvent(new FakeEvent('cancel'))) this.close();
  }
}

for (const name of BOOLEAN_ATTRIBUTES) {
  Object.defineProperty(FakeElement.prototype, name, {
    get() { return this.hasAttribute(name); },
    set(value) { this.toggleAttribute(name, Boolean(value)); },
  });
}

export class FakeDocument {
  constructor(window) {
    this.defaultView = window;
    this.listeners = new Listeners();
    this.documentElement = new FakeElement(this, 'html');
    this.body = new FakeElement(this, 'body');
    this.documentElement.append(this.body);
    this.activeElement = this.body;
    this.parentElement = null;
  }

  get isConnected() { return true; }
  createElement(tag) { return new FakeElement(this, tag); }
  getElementById(id) { return this.documentElement.querySelector('#' + id); }
  querySelector(selector) { return this.documentElement.querySelector(selector); }
  querySelectorAll(selector) { return this.documentElement.querySelectorAll(selector); }
  addEventListener(type, listener, options) { this.listeners.addEventListener(type, listener, options); }
  removeEventListener(type, listener, options) { this.listeners.removeEventListener(type, listener, options); }
  dispatchEvent(event) { return dispatch(this, event); }
}

// The studio page as far as the panel and the gate read it.
function buildStudio(document) {
  const element = (tag, attributes = {}, text) => {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
    if (text !== undefined) node.textContent = text;
    return node;
  };
  const menu = (name, entries) => {
    const details = element('details', { class: 'kv-menu' });
    const items = element('div', { class: 'kv-menu-items', role: 'menu' });
    for (const entry of entries) items.append(entry);
    details.append(element('summary', {}, name), items);
    return details;
  };
  const entry = (action, text, extra = {}) => element('button', { type: 'button', role: 'menuitem', 'data-kv-action': action, ...extra }, text);
  const menubar = element('nav', { class: 'kv-menubar' });
  menubar.append(
    menu('File', [entry('new', 'New native project'), entry('open', 'Project workspace…'), entry('save', 'Save project')]),
    menu('Settings', []),
    menu('Help', [entry('unavailable', 'Software updates are not available yet', { disabled: '' })]),
  );
  const header = element('header', { class: 'kv-topbar' });
  header.append(menubar);
  const toolbar = element('div', { class: 'kv-toolbar' });
  for (const [id, text] of [['new', 'New'], ['open', 'Open'], ['save', 'Save']]) toolbar.append(element('button', { type: 'button', id }, text));
  const workspace = element('main', { id: 'workspace', class: 'workspace' });
  for (const [id, text] of [['kv-start-new', 'New project'], ['kv-start-open', 'Open project…']]) {
    workspace.append(element('button', { type: 'button', id }, text));
  }
  // The guided start's first-run dialog, open as it would be on a first start.
  const guide = element('dialog', { id: 'guide70v', open: '' });
  document.body.className = 'kv-ui';
  document.body.append(header, toolbar, workspace, guide);
}

// ---- The clock ------------------------------------------------------------------------------------------

// Lets every promise chain that can move on do so.
export const settle = async () => {
  for (let i = 0; i < 3; i += 1) await new Promise((resolve) => setImmediate(resolve));
};

export class FakeClock {
  constructor() {
    this.now = 0;
    this.timers = new Map();
    this.nextId = 1;
    this.setTimeout = (run, ms = 0) => {
      const id = this.nextId++;
      this.timers.set(id, { at: this.now + Math.max(0, Number(ms) || 0), run });
      return id;
    };
    this.clearTimeout = (id) => { this.timers.delete(id); };
  }

  // Moves time on by `ms`, running each timer at its instant.
  async advance(ms) {
    const end = this.now + ms;
    for (;;) {
      await settle();
      let due = null;
      for (const [id, timer] of this.timers) {
        if (timer.at <= end && (due === null || timer.at < due[1].at)) due = [id, timer];
      }
      if (due === null) break;
      this.timers.delete(due[0]);
      this.now = due[1].at;
      due[1].run();
    }
    this.now = end;
    await settle();
  }
}

// ---- The scripted host ----------------------------------------------------------------------------

// Commands answer from `replies` (a value, or a function of the arguments that returns or throws);
// a command without an entry waits until the test answers it with `answer` or `fail`.
export class ScriptedHost {
  constructor(replies = {}) {
    this.replies = { ...replies };
    this.calls = [];
    this.waiting = [];
    this.handlers = new Map();
    this.invoke = (name, args) => {
      // As the channel carries them: plain JSON of this realm.
      args = args === undefined ? undefined : JSON.parse(JSON.stringify(args));
      this.calls.push({ name, args });
      if (Object.prototype.hasOwnProperty.call(this.replies, name)) {
        const reply = this.replies[name];
        return Promise.resolve().then(() => (typeof reply === 'function' ? reply(args) : reply));
      }
      return new Promise((resolve, reject) => this.waiting.push({ name, args, resolve, reject }));
    };
    this.listen = (event, handler) => {
      if (!this.handlers.has(event)) this.handlers.set(event, new Set());
      this.handlers.get(event).add(handler);
      return Promise.resolve(() => this.handlers.get(event).delete(handler));
    };
  }

  names() { return this.calls.map((entry) => entry.name); }

  take(name) {
    const index = this.waiting.findIndex((entry) => entry.name === name);
    if (index < 0) throw new Error(`no ${name} call is waiting`);
    return this.waiting.splice(index, 1)[0];
  }

  async answer(name, value) {
    this.take(name).resolve(value);
    await settle();
  }

  async fail(name, failure) {
    this.take(name).reject(failure);
    await settle();
  }

  // The host's progress event, delivered as the page's bridge delivers it.
  emit(payload, event = 'corvenstead-update-progress41') {
    let id = 0;
    for (const handler of [...(this.handlers.get(event) || [])]) handler({ event, id: ++id, payload });
  }
}

export class FakeStorage {
  constructor(entries = {}) {
    this.items = new Map(Object.entries(entries));
    this.refuse = false;
  }

  getItem(key) {
    if (this.refuse) throw new Error('SecurityError');
    return this.items.has(key) ? this.items.get(key) : null;
  }

  setItem(key, value) {
    if (this.refuse) throw new Error('QuotaExceededError');
    this.items.set(key, String(value));
  }
}

// ---- The page -------------------------------------------------------------------------------------------

// Loads both scripts into a fresh page. `host` null: a page without the host's bridge.
// `unsaved`: the answer of KVUnsavedWork.askToLeave (a function of the title and note), absent for a
// page without the file adapter.
export function loadUpdatePage({ host = new ScriptedHost(), storage = new FakeStorage(), unsaved, confirm } = {}) {
  const clock = new FakeClock();
  const windowListeners = new Listeners();
  const statusLine = [];
  const uiStates = [];
  const context = {
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    localStorage: storage,
    CustomEvent: FakeCustomEvent,
    Event: FakeEvent,
    Element: FakeElement,
    status: (text, tone) => statusLine.push({ text, tone }),
    listeners: windowListeners,
    addEventListener: (type, listener, options) => windowListeners.addEventListener(type, listener, options),
    removeEventListener: (type, listener, options) => windowListeners.removeEventListener(type, listener, options),
  };
  context.window = context;
  context.dispatchEvent = (event) => dispatch(context, event);
  // The shell's shared helpers the panel takes, as editor-shell.js publishes them (it runs first on
  // the studio page); each cut is recorded.
  const cuts = [];
  context.KVEditorShell = Object.freeze({
    element: (tag, attributes = {}, text) => {
      const node = context.document.createElement(tag);
      for (const [name, value] of Object.entries(attributes)) {
        if (name === 'className') node.className = value;
        else node.setAttribute(name, value);
      }
      if (text !== undefined) node.textContent = text;
      return node;
    },
    firstCharacters: (value, limit) => {
      cuts.push({ value, limit });
      const text = String(value);
      return text.length <= limit ? text : Array.from(text).slice(0, limit).join('');
    },
    giveFocusBack: (dialog, opener) => {
      if (dialog.open || !opener || typeof opener.focus !== 'function') return;
      const focused = opener.ownerDocument.activeElement;
      if (focused && focused !== opener.ownerDocument.body && !dialog.contains(focused)) return;
      opener.focus();
    },
    holdOpenWhile: (dialog, blocked) => {
      dialog.addEventListener('cancel', (event) => {
        if (blocked()) event.preventDefault();
      });
    },
  });
  if (host) context.CorvensteadHost = host;
  if (unsaved) context.KVUnsavedWork = { askToLeave: async (title, note) => unsaved(title, note) };
  if (confirm) context.confirmAction = async (title, text, label) => confirm(title, text, label);
  const document = new FakeDocument(context);
  context.document = document;
  buildStudio(document);
  document.addEventListener('corvenstead:update-ui-state', (event) => uiStates.push(JSON.parse(JSON.stringify(event.detail))));
  // In this realm, with the page's globals as parameters: a vm context would route every global
  // lookup of the scripts (Math, Number, window) through its interceptors and slow them tenfold.
  for (const name of ['professional-host41.js', 'corvenstead-updates-v40.js']) {
    const source = readFileSync(new URL(name, ASSETS), 'utf8') + `\n//# sourceURL=${name}`;
    new Function('window', 'document', 'CustomEvent', 'Event', 'MutationObserver', source)(
      context, document, FakeCustomEvent, FakeEvent, undefined);
  }
  const byId = (id) => document.getElementById(id);
  return {
    window: context,
    document,
    host,
    storage,
    clock,
    statusLine,
    uiStates,
    cuts,
    byId,
    text: (id) => byId(id).textContent,
    // What the update dialog shows.
    shown() {
      const visible = (id) => !byId(id).hidden;
      return {
        open: byId('kv-update-dialog').open,
        title: byId('kv-update-state-title').textContent,
        body: byId('kv-update-state-body').textContent,
        install: visible('kv-update-install') && !byId('kv-update-install').disabled,
        retry: visible('kv-update-retry-download'),
        restart: visible('kv-update-restart') ? byId('kv-update-restart').textContent : null,
        indicator: visible('kv-update-indicator') ? byId('kv-update-indicator').textContent : null,
      };
    },
    status: () => byId('kv-update-dialog').dataset.status,
    pending: () => context.QMSProfessionalHost41.startupPending,
  };
}
