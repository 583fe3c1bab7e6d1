// Writes a large, deterministic ES module (about 700 KB, as big as the largest script of a
// full web application build) and a small entry page into OUT_DIR, for the bundle benchmark.
//
// usage: node make-large-script.mjs OUT_DIR
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const out = process.argv[2];
mkdirSync(out, { recursive: true });

let seed = 0x2545f491;
const next = () => {
  seed ^= seed << 13;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  return (seed >>> 0) / 0x100000000;
};
const pick = (list) => list[Math.floor(next() * list.length)];
const words = ['thing', 'list', 'planner', 'today', 'note', 'goal', 'agent', 'sync', 'cursor', 'item', 'date',
  'title', 'status', 'owner', 'remote', 'local', 'cache', 'query', 'index', 'event', 'record', 'view'];
const ident = () => pick(words) + pick(words).replace(/^./, (c) => c.toUpperCase()) + Math.floor(next() * 1000);

const parts = [];
let size = 0;
for (let i = 0; size < 700_000; i++) {
  const a = ident(), b = ident(), c = ident();
  const body = `function ${a}(${b},${c}){const r=${b}.filter(x=>x.${pick(words)}!==${c});` +
    `if(r.length>${Math.floor(next() * 50)})return r.map(x=>({...x,${pick(words)}:"${ident()}"}));` +
    `return ${b}.reduce((s,x)=>s+(x.${pick(words)}|0),${i})}export{${a} as f${i}};\n`;
  parts.push(body);
  size += body.length;
}
writeFileSync(path.join(out, 'large.js'), parts.join(''));
writeFileSync(path.join(out, 'index.html'), '<!DOCTYPE html>\n<html><body><script type="module" src="/large.js"></script></body></html>\n');
