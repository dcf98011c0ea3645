#!/usr/bin/env node
'use strict';
// Copies a package and everything it needs at run time (dependencies and
// optional dependencies, found the way Node's resolver finds them) from one
// node_modules folder to another, keeping each package's place in the tree:
//
//   collect-node-modules.js SOURCE_NODE_MODULES DEST_NODE_MODULES PACKAGE...
//
// The signaling server ships only the trees of socket.io, its Redis adapter
// and the redis client (for --redis), not the test tools installed beside
// them.
const fs = require('node:fs');
const path = require('node:path');

const [source, dest, ...roots] = process.argv.slice(2);
if (!source || !dest || !roots.length) {
  process.stderr.write('usage: collect-node-modules.js SOURCE DEST PACKAGE...\n');
  process.exit(2);
}
const top = path.resolve(source);

// The folder of `name` as required from `fromDir`: the nearest
// node_modules/name walking up, but not above `top`'s parent.
function resolvePackage(name, fromDir) {
  for (let dir = fromDir; ; dir = path.dirname(dir)) {
    const candidate = path.join(dir, 'node_modules', name);
    if (dir.startsWith(path.dirname(top)) && fs.existsSync(path.join(candidate, 'package.json'))) {
      return candidate;
    }
    if (dir === path.dirname(top) || dir === path.dirname(dir)) return null;
  }
}

const found = new Set();
const missing = [];
function visit(packageDir) {
  if (found.has(packageDir)) return;
  found.add(packageDir);
  const manifest = JSON.parse(fs.readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
  const optional = manifest.optionalDependencies || {};
  const wanted = { ...(manifest.dependencies || {}), ...optional };
  for (const name of Object.keys(wanted)) {
    const dir = resolvePackage(name, packageDir);
    if (dir) visit(dir);
    else if (!(name in optional)) missing.push(`${name} (needed by ${manifest.name})`);
  }
}
for (const name of roots) {
  const dir = path.join(top, name);
  if (!fs.existsSync(path.join(dir, 'package.json'))) missing.push(name);
  else visit(dir);
}
if (missing.length) {
  process.stderr.write(`collect-node-modules: not in ${top}: ${missing.join(', ')}\n`);
  process.exit(1);
}

for (const dir of [...found].sort()) {
  const target = path.join(dest, path.relative(top, dir));
  fs.rmSync(target, { recursive: true, force: true });
  fs.mkdirSync(path.dirname(target), { recursive: true });
  // Nested node_modules come in as packages of their own, when needed.
  fs.cpSync(dir, target, {
    recursive: true,
    filter: (src) => path.relative(dir, src).split(path.sep)[0] !== 'node_modules',
  });
}
process.stdout.write(`collect-node-modules: ${found.size} packages\n`);
