// The style bridge: the host's style plans and style rank on the lettering bridges' shared pattern.
// The host has no text shaper, so plans come in feedback rounds: the host answers the metric keys
// it still lacks, the page measures them on a small canvas and calls again with every metric
// gathered so far. The rank takes its logarithms from the page's own Math.log: "probes" answers
// the numbers, "rank" receives their logarithms.
//
// Published (only when the host bridge and the shared pattern exist): QMSNativeStyle70Z
// { plans(specs, options, region), rank(candidates), cancel(), activeJobs, receipts }, and
// QMS69 { supports(fontId, text) } unless the page already has one.
(() => {
  'use strict';

  const host = window.CorvensteadHost;
  const shared = window.QMSNativeLetteringBridge;
  if (!host || typeof host.invoke !== 'function' || !shared) return;
  if (Object.prototype.hasOwnProperty.call(window, 'QMSNativeStyle70Z')) return;

  const PLAN_ALGORITHM = 'style69-plans-v1';
  const RANK_ALGORITHM = 'style69-rank-v1';
  const MAX_ROUNDS = 8;
  const MAX_METRICS = 512;
  const MAX_PLANS = 8;
  const PAGE_COUNTERS = ['revision', 'type65Revision', 'fit67Revision', 'sourceSelectionSequence'];
  const PHYSICAL_KEYS = ['width', 'height', 'diameter', 'holeExtra', 'gap', 'density'];

  const PLANS_UNAVAILABLE = 'Native font-fit planning is unavailable. Existing layout is retained.';
  const RANK_UNAVAILABLE = 'Native style ranking is unavailable. Existing layout is retained.';
  const PROPOSAL_MISMATCH = 'Native layout proposal contract mismatch';
  const METRIC_LIMITS = 'Native font-metric request exceeds supported limits';
  const NO_SPACING = 'This browser cannot apply text spacing safely. Use supported Chrome or Edge.';
  const TOO_MANY_ROUNDS = 'Native font-fit planning exceeded its bounded feedback rounds; committed project retained.';
  const MATH_MISMATCH = 'Native standard-math argument contract mismatch';
  const RESULT_MISMATCH = 'Native style result contract mismatch';

  const bridge = shared.create({
    base: 6000000000000,
    timeoutText: 'Native style ranking timed out; committed project retained.',
    identityText: 'Native style ranking identity mismatch',
    pageState: [...PAGE_COUNTERS, 'fit70Breadth'],
    snapshot: true,
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const nativeBackend = () => isObject(window.QMSNativeFilled70X) && window.QMSNativeFilled70X.backend === 'native';
  const fonts = () => (Array.isArray(window.QMS65Fonts) ? window.QMS65Fonts : []);

  function abortError() {
    const shell = window.KVEditorShell;
    if (isObject(shell) && typeof shell.abortError === 'function') return shell.abortError('Generation cancelled.');
    const error = new Error('Generation cancelled.');
    error.name = 'AbortError';
    return error;
  }

  // The page state a planning or ranking run started from, read where the page has it.
  function capture() {
    const taken = { epoch: bridge.epoch, breadth: window.fit70Breadth };
    for (const name of PAGE_COUNTERS) taken[name] = window[name];
    taken.fingerprint = typeof window.fit67Fingerprint === 'function' ? window.fit67Fingerprint() : undefined;
    return taken;
  }

  function recheck(taken) {
    const current = capture();
    if (!Object.keys(taken).every((key) => Object.is(taken[key], current[key]))) throw abortError();
  }

  // A font supports a text when it lists no code points or every character other than line feed,
  // carriage return and tab is among them.
  function supports(fontId, text) {
    const font = fonts().find((entry) => isObject(entry) && entry.id === fontId);
    if (!font) return false;
    if (!Array.isArray(font.codePoints) || font.codePoints.length === 0) return true;
    const points = new Set(font.codePoints);
    for (const ch of String(text)) {
      if (ch === '\n' || ch === '\r' || ch === '\t') continue;
      if (!points.has(ch.codePointAt(0))) return false;
    }
    return true;
  }

  // The weight (400 when the font has none), the size in pixels and the family in double quotes.
  function fontCSS(key) {
    const font = fonts().find((entry) => isObject(entry) && entry.id === key.font) || {};
    return `${font.weight || 400} ${key.size}px "${font.family || key.font}"`;
  }

  function measuringContext() {
    const canvas = typeof OffscreenCanvas === 'function' ? new OffscreenCanvas(2, 2) : document.createElement('canvas');
    canvas.width = 2;
    canvas.height = 2;
    return canvas.getContext('2d');
  }

  // The key goes back exactly as received, so that it compares equal on the host.
  function measure(key) {
    const context = measuringContext();
    context.font = fontCSS(key);
    context.textBaseline = key.baseline;
    context.textAlign = key.align;
    if ('letterSpacing' in context) {
      context.letterSpacing = `${key.spacing}px`;
    } else if (key.spacing !== 0) {
      throw new Error(NO_SPACING);
    }
    const m = context.measureText(key.text);
    return {
      key,
      width: m.width,
      left: m.actualBoundingBoxLeft,
      right: m.actualBoundingBoxRight,
      ascent: m.actualBoundingBoxAscent,
      descent: m.actualBoundingBoxDescent,
    };
  }

  function checkPlans(plans, specCount) {
    if (!Array.isArray(plans) || plans.length > MAX_PLANS) throw new Error(PROPOSAL_MISMATCH);
    const ids = new Set();
    for (const plan of plans) {
      if (!isObject(plan) || ids.has(plan.id) || !Array.isArray(plan.specs) || plan.specs.length !== specCount) {
        throw new Error(PROPOSAL_MISMATCH);
      }
      ids.add(plan.id);
    }
  }

  async function fit67Plans(specs, options, region) {
    if (!nativeBackend()) throw new Error(PLANS_UNAVAILABLE);
    const taken = capture();
    const labels = {};
    for (const font of fonts()) if (isObject(font)) labels[font.id] = font.label;
    const title = Array.isArray(specs) && isObject(specs[0]) ? specs[0].text : '';
    const physical = {};
    for (const key of PHYSICAL_KEYS) physical[key] = isObject(options) ? options[key] : undefined;
    const metrics = [];
    const request = {
      schema: 1,
      algorithm: PLAN_ALGORITHM,
      specs,
      physical,
      region,
      breadth: window.fit70Breadth === 'full' ? 'full' : 'compact',
      labels,
      supportedFonts: fonts().filter((font) => isObject(font) && supports(font.id, title)).map((font) => font.id),
      metrics,
    };
    for (let round = 0; round < MAX_ROUNDS; round += 1) {
      const reply = await bridge.call({
        command: 'native_style_plan',
        jobId: bridge.nextJobId(),
        request: { ...request, metrics: [...metrics] },
        algorithm: PLAN_ALGORITHM,
        receipt: (answer, elapsedMS) => ({ operation: 'plans', round, nativeOnly: true, ready: isObject(answer.result) && answer.result.ready === true, elapsedMS }),
      });
      recheck(taken);
      const result = isObject(reply.result) ? reply.result : {};
      if (result.ready === true) {
        checkPlans(result.plans, request.specs.length);
        recheck(taken);
        return result.plans;
      }
      if (!Array.isArray(result.needs) || result.needs.length === 0 ||
          metrics.length + result.needs.length > MAX_METRICS) {
        throw new Error(METRIC_LIMITS);
      }
      for (const key of result.needs) {
        recheck(taken);
        metrics.push(measure(key));
      }
    }
    throw new Error(TOO_MANY_ROUNDS);
  }

  function reducedCandidate(candidate) {
    const source = isObject(candidate) ? candidate : {};
    return {
      id: source.id,
      styleTier: source.styleTier,
      accepted: source.accepted,
      changes: Array.isArray(source.changes)
        ? source.changes.map((change) => ({ property: isObject(change) ? change.property : undefined }))
        : source.changes,
      assessments: Array.isArray(source.assessments)
        ? source.assessments.map((a) => (isObject(a) ? { ink: a.ink, lines: a.lines, state: a.state } : a))
        : source.assessments,
    };
  }

  function checkRanked(result, candidates) {
    if (!isObject(result) || !Array.isArray(result.hierarchies) || result.hierarchies.length !== candidates.length ||
        !Array.isArray(result.rankedIds)) {
      throw new Error(RESULT_MISMATCH);
    }
    const known = new Map(candidates.map((candidate) => [candidate.id, candidate]));
    const rows = new Set();
    for (const row of result.hierarchies) {
      if (!isObject(row) || rows.has(row.id) || !known.has(row.id)) throw new Error(RESULT_MISMATCH);
      rows.add(row.id);
    }
    const ranked = new Set();
    for (const id of result.rankedIds) {
      if (ranked.has(id) || !known.has(id) || known.get(id).accepted !== true) throw new Error(RESULT_MISMATCH);
      ranked.add(id);
    }
  }

  async function style69Rank(candidates) {
    if (!nativeBackend()) throw new Error(RANK_UNAVAILABLE);
    const taken = capture();
    const list = Array.isArray(candidates) ? candidates : [];
    const hadBusy = window.fit67Busy;
    if ('fit67Busy' in window) window.fit67Busy = true;
    try {
      const reduced = list.map(reducedCandidate);
      const ask = async (operation, logs) => {
        const request = { schema: 1, algorithm: RANK_ALGORITHM, candidates: reduced, operation };
        if (logs) request.logs = logs;
        const reply = await bridge.call({
          command: 'native_style_rank',
          jobId: bridge.nextJobId(),
          request,
          algorithm: RANK_ALGORITHM,
          receipt: (answer, elapsedMS) => ({ operation, nativeOnly: true, elapsedMS }),
        });
        recheck(taken);
        return reply.result;
      };
      const probes = await ask('probes');
      const args = isObject(probes) ? probes.logArguments : undefined;
      if (!Array.isArray(args) || args.length !== list.length ||
          !args.every((w) => w === null || (typeof w === 'number' && Number.isFinite(w) && w > 0))) {
        throw new Error(MATH_MISMATCH);
      }
      const ranked = await ask('rank', args.map((w) => (w === null ? null : Math.log(w))));
      checkRanked(ranked, list);
      const byId = new Map(list.map((candidate) => [candidate.id, candidate]));
      for (const row of ranked.hierarchies) byId.get(row.id).hierarchy69 = row.hierarchy;
      return ranked.rankedIds.map((id) => byId.get(id));
    } finally {
      if ('fit67Busy' in window && Object.is(taken.fit67Revision, window.fit67Revision)) window.fit67Busy = hadBusy;
    }
  }

  if (!Object.prototype.hasOwnProperty.call(window, 'QMS69')) {
    Object.defineProperty(window, 'QMS69', { value: Object.freeze({ supports }), enumerable: true });
  }

  Object.defineProperty(window, 'QMSNativeStyle70Z', {
    value: Object.freeze({
      plans: fit67Plans,
      rank: style69Rank,
      cancel: bridge.cancel,
      get activeJobs() { return bridge.activeJobs; },
      get receipts() { return bridge.receipts; },
    }),
    enumerable: true,
  });
})();
