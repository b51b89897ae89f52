// Baseline for bench_url: parses and serialises every URL of the list in argv[2] with
// Node's URL class and prints {"ns_per_url": N}, the best of several timed rounds after a
// warm-up, so that the JIT has settled.
'use strict';
const fs = require('fs');

const urls = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const rounds = Number(process.argv[3] || 20);
let sink = 0;

function round(times) {
  const start = process.hrtime.bigint();
  for (let t = 0; t < times; t++) {
    for (let i = 0; i < urls.length; i++) {
      sink += new URL(urls[i]).href.length;
    }
  }
  return Number(process.hrtime.bigint() - start) / (times * urls.length);
}

round(200); // warm-up
let best = Infinity;
for (let r = 0; r < rounds; r++) best = Math.min(best, round(50));
if (sink === 0) throw new Error('nothing parsed');
process.stdout.write(JSON.stringify({ ns_per_url: best, urls: urls.length }) + '\n');
