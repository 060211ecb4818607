// Validation bridge: asks the host for the read-only validation packet of a uniform-hole layout (the
// exact inspection, the two quick grid checks and the serialised layout, mirrored and not) through
// the precision adapter, and keeps the last 12 packets keyed by the settings and stone positions.
// A cached packet's exact verdict (`exact.pass`) is what save, export and lettering-merge checks
// read. This page saves and exports through the project session, whose saves and exports the host
// validates itself, so the ordinary editor's checks are wrapped only where the page carries them.
//
// Published: QMSNativeValidation70Z { packet(stones, options), cached(stones, options),
// exactPass(stones, options), individualBounds(stones, options), packets }.
(() => {
  'use strict';

  const precision = window.QMSNativePrecision70Z;
  if (!precision || typeof precision.run !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(window, 'QMSNativeValidation70Z')) return;

  const PACKET_ALGORITHM = 'validation-packet70w-v1';
  const MAX_PACKETS = 12;
  const UNSUPPORTED = 'Unsupported native validation result.';

  let counter = 870000000;
  const packets = new Map();  // key -> packet, oldest first

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

  function request(stones, options) {
    const source = isObject(options) ? options : {};
    return {
      schema: 1,
      algorithm: 'precision57b-v1',
      points: (Array.isArray(stones) ? stones : []).map((stone) => ({ x: stone?.x, y: stone?.y })),
      options: {
        width: source.width, height: source.height, diameter: source.diameter, holeExtra: source.holeExtra,
        gap: source.gap, density: source.density ?? 100,
      },
      enabled: false,
    };
  }

  const keyOf = (body) => JSON.stringify([body.options, body.points]);

  function remember(key, packet) {
    packets.delete(key);
    packets.set(key, packet);
    while (packets.size > MAX_PACKETS) packets.delete(packets.keys().next().value);
  }

  async function packet(stones, options) {
    const body = request(stones, options);
    const key = keyOf(body);
    if (packets.has(key)) return packets.get(key);
    counter += 1;
    const reply = await precision.run(counter, 'validationPacket', body, false);
    if (!isObject(reply) || reply.schema !== 1 || reply.algorithm !== PACKET_ALGORITHM) throw new Error(UNSUPPORTED);
    remember(key, reply);
    return reply;
  }

  function cached(stones, options) {
    return packets.get(keyOf(request(stones, options))) ?? null;
  }

  // The exact verdict of the layout, asking the host when no packet is cached.
  async function exactPass(stones, options) {
    const found = await packet(stones, options);
    return isObject(found.exact) && found.exact.pass === true;
  }

  async function individualBounds(stones, options) {
    counter += 1;
    return precision.run(counter, 'individualBounds', request(stones, options), false);
  }

  // The ordinary editor's project check, where the page carries one: a layout whose exact verdict
  // fails is refused before it is saved, exported or merged with lettering.
  const ordinaryCheck = window.validateProject70a;
  if (typeof ordinaryCheck === 'function') {
    window.validateProject70a = async function validateProject70a(project, ...rest) {
      const verdict = await ordinaryCheck.call(this, project, ...rest);
      if (window.QMS70ZValidationAcceptance !== true || !isObject(project)) return verdict;
      const pass = await exactPass(project.stones, project.options);
      return pass ? verdict : false;
    };
  }

  Object.defineProperty(window, 'QMSNativeValidation70Z', {
    value: Object.freeze({
      packet,
      cached,
      exactPass,
      individualBounds,
      get packets() { return packets.size; },
    }),
    enumerable: true,
  });
})();
