// Oracle for the differential test: parses every case of the JSON array in argv[2] with
// Node's URL class and writes the results, in order, as a JSON array to stdout.
// A case is {input, base?, username?, password?}; username/password are applied through
// the URL's setters after parsing and the resulting href is reported as "after".
'use strict';
const fs = require('fs');

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const results = cases.map((c) => {
  let u;
  try {
    u = c.base === undefined ? new URL(c.input) : new URL(c.input, c.base);
  } catch (e) {
    return { ok: false };
  }
  const r = {
    ok: true,
    href: u.href,
    origin: u.origin,
    protocol: u.protocol,
    username: u.username,
    password: u.password,
    host: u.host,
    hostname: u.hostname,
    port: u.port,
    pathname: u.pathname,
    search: u.search,
    hash: u.hash,
  };
  if (c.username !== undefined || c.password !== undefined) {
    if (c.username !== undefined) u.username = c.username;
    if (c.password !== undefined) u.password = c.password;
    r.after = u.href;
  }
  return r;
});
process.stdout.write(JSON.stringify(results));
