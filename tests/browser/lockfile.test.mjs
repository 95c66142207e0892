// The tests run on the Node that Debian 12 ships (18.19 and later), so no package in the
// committed lock file may declare that it needs a newer one: npm would install it all the same,
// and it would fail only once started.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import semver from 'semver';

const debianNode = '18.19.0';

// Whether a package's engines field admits Node at version. Old packages give engines as a list
// of strings such as "node >= 0.8"; engines other than node (bare, npm) play no part.
function admitsNode(engines, version) {
  const ranges = Array.isArray(engines)
    ? engines.filter((e) => /^node\b/.test(e)).map((e) => e.replace(/^node\s*/, ''))
    : [engines?.node].filter((r) => r !== undefined);
  return ranges.every((range) => semver.satisfies(version, range));
}

test('the check reads the engines fields the way npm writes them', () => {
  for (const [engines, admitted] of [
    [undefined, true],
    [{ bare: '>=1.20.0' }, true],
    [{ node: '>=18' }, true],
    [{ node: '>= 10.17.0' }, true],
    [{ node: '6.* || 8.* || >= 10.*' }, true],
    [{ node: '*' }, true],
    [{ node: '^18.18.0 || ^20.9.0 || >=21.1.0' }, true],
    [{ node: '>=20' }, false],
    [{ node: '>=18.20 <19 || >=20' }, false],
    [{ node: '^20.9.0 || >=22' }, false],
    [{ node: '>= 18.19.1' }, false],
    [['node >= 0.8'], true],
    [['node >= 20', 'npm >= 3'], false],
  ]) {
    assert.equal(admitsNode(engines, debianNode), admitted, JSON.stringify(engines));
  }
});

test(`every package in package-lock.json runs on Node ${debianNode}`, () => {
  const lock = JSON.parse(readFileSync(new URL('package-lock.json', import.meta.url), 'utf8'));
  assert.ok(lock.packages && Object.keys(lock.packages).length > 1, 'a lock file with its packages listed');
  const excluded = Object.entries(lock.packages)
    .filter(([, p]) => !admitsNode(p.engines, debianNode))
    .map(([name, p]) => `${name.replace(/^node_modules\//, '')}@${p.version}: node ${JSON.stringify(p.engines)}`);
  assert.deepEqual(excluded, []);
});
