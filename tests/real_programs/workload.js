// Node's run. V8 keeps its JS heap to itself, but Buffers, zlib, crypto and
// the worker threads' set-up go through malloc, so those are the parts here
// that the preload sees; the object work keeps the collector busy beside them.
'use strict';
const crypto = require('crypto');
const zlib = require('zlib');
const { Worker, isMainThread, parentPort, workerData } = require('worker_threads');

function lcg(seed) {
  let s = seed >>> 0;
  return (n) => {
    s = (Math.imul(s, 1103515245) + 12345) >>> 0;
    return (s >>> 8) % n;
  };
}

const sha = (x) => crypto.createHash('sha256').update(x).digest('hex').slice(0, 16);

function buffers(seed, rounds) {
  const rnd = lcg(seed);
  const h = crypto.createHash('sha256');
  for (let i = 0; i < rounds; i++) {
    const b = Buffer.alloc(1 + rnd(65536));
    for (let j = 0; j < b.length; j += 64) b[j] = rnd(256);
    const z = zlib.deflateSync(Buffer.concat([b, b.subarray(0, rnd(b.length))]));
    h.update(zlib.inflateSync(z));
    h.update(String(z.length));
  }
  return h.digest('hex').slice(0, 16);
}

if (!isMainThread) {
  parentPort.postMessage(buffers(workerData.seed, workerData.rounds));
} else {
  const scale = Number(process.argv[2] || 1);
  const rnd = lcg(42);
  const word = () => Array.from({ length: 1 + rnd(12) }, () => String.fromCharCode(97 + rnd(26))).join('');

  const map = new Map();
  for (let i = 0; i < 50000 * scale; i++) {
    const k = word();
    map.set(k, (map.get(k) || []).concat([i]));
    if (i % 4 === 0) map.delete(word());
  }
  const keys = [...map.keys()].sort();
  console.log('map', keys.length, sha(keys.join(',')));

  const docs = Array.from({ length: 5000 * scale }, (_, i) => ({
    id: i, w: word(), tags: Array.from({ length: rnd(10) }, word), n: { x: rnd(1000) / 7 },
  }));
  let blob = JSON.stringify(docs);
  for (let r = 0; r < 3; r++) blob = JSON.stringify(JSON.parse(blob));
  console.log('json', blob.length, sha(blob));

  docs.sort((a, b) => a.n.x - b.n.x || (a.w < b.w ? -1 : a.w > b.w ? 1 : a.id - b.id));
  console.log('sort', sha(docs.map((d) => d.id).join(',')));

  console.log('buffers', buffers(7, 300 * scale));

  const jobs = [1, 2, 3].map((seed) => new Promise((resolve, reject) => {
    const w = new Worker(__filename, { workerData: { seed, rounds: 200 * scale } });
    w.on('message', resolve);
    w.on('error', reject);
  }));
  Promise.all(jobs).then((r) => console.log('workers', r.join(' ')));
}
