// Builds the embedded web bundle into one folder (host-dist): the entry page with its hashed
// module script, the migration target page with its fixed-name script, and the two build
// records /manifest.json and /metafile.json.
//
// Usage: node web/build.mjs OUT_DIR [/BUNDLE/PATH=FILE ...]
// Each further argument copies a file of the source tree into the bundle unchanged (the
// prompt hook script that the application also installs is served from the same file).
import { build } from 'esbuild';
import { copyFile, mkdir, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const src = path.join(here, 'src');
const out = process.argv[2];
const copies = process.argv.slice(3).map((arg) => {
  const eq = arg.indexOf('=');
  const bundlePath = arg.slice(0, eq);
  if (eq < 0 || !/^(\/[A-Za-z0-9._-]+)+$/.test(bundlePath) || bundlePath.split('/').some((p) => p === '.' || p === '..')) {
    console.error(`not a /BUNDLE/PATH=FILE argument: ${arg}`);
    process.exit(2);
  }
  return { bundlePath, file: arg.slice(eq + 1) };
});
if (!out) {
  console.error('usage: node web/build.mjs OUT_DIR [/BUNDLE/PATH=FILE ...]');
  process.exit(2);
}

const common = {
  bundle: true,
  format: 'esm',
  target: ['es2020'],
  minify: true,
  legalComments: 'none',
  charset: 'utf8',
  metafile: true,
  logLevel: 'warning',
  absWorkingDir: here,
};

// Start from an empty folder so that a file removed from the sources leaves the bundle too.
await rm(out, { recursive: true, force: true });
await mkdir(out, { recursive: true });

const app = await build({
  ...common,
  entryPoints: { entry: path.join(src, 'main.js') },
  outdir: out,
  splitting: true,
  entryNames: '[name]-[hash]',
  chunkNames: 'chunk-[hash]',
  assetNames: 'asset-[hash]',
});
// The migration target page loads its script as a classic script.
const migration = await build({
  ...common,
  format: 'iife',
  entryPoints: { 'migration-target': path.join(src, 'migration-target.js') },
  outdir: out,
  entryNames: '[name]',
});

const toBundlePath = (file) => '/' + path.relative(out, path.resolve(here, file)).split(path.sep).join('/');
const entryOutput = Object.entries(app.metafile.outputs).find(([, o]) => o.entryPoint !== undefined);
const entry = toBundlePath(entryOutput[0]);
const entryCss = entryOutput[1].cssBundle ? toBundlePath(entryOutput[1].cssBundle) : null;

let index = await readFile(path.join(src, 'index.html'), 'utf8');
index = index.replace('%ENTRY%', entry);
if (entryCss) index = index.replace('</head>', `<link rel="stylesheet" href="${entryCss}">\n</head>`);
await writeFile(path.join(out, 'index.html'), index);
await writeFile(path.join(out, 'migration-target.html'), await readFile(path.join(src, 'migration-target.html')));

// Output keys are written as bundle paths so that the record does not depend on where the
// build tree lies.
const outputs = {};
for (const [file, output] of Object.entries({ ...app.metafile.outputs, ...migration.metafile.outputs })) {
  const record = { ...output };
  if (record.cssBundle) record.cssBundle = toBundlePath(record.cssBundle);
  outputs[toBundlePath(file)] = record;
}
const metafile = { inputs: { ...app.metafile.inputs, ...migration.metafile.inputs }, outputs };
await writeFile(path.join(out, 'metafile.json'), JSON.stringify(metafile));

for (const { bundlePath, file } of copies) {
  const target = path.join(out, ...bundlePath.split('/').filter(Boolean));
  await mkdir(path.dirname(target), { recursive: true });
  await copyFile(file, target);
}

async function walk(dir) {
  const found = [];
  for (const item of await readdir(dir, { withFileTypes: true })) {
    const full = path.join(dir, item.name);
    if (item.isDirectory()) found.push(...(await walk(full)));
    else if (item.isFile()) found.push(full);
  }
  return found;
}

const records = new Set(['/manifest.json', '/metafile.json']);
const files = [];
for (const full of await walk(out)) {
  const bundlePath = '/' + path.relative(out, full).split(path.sep).join('/');
  if (records.has(bundlePath)) continue;
  files.push({ path: bundlePath, bytes: (await stat(full)).size });
}
files.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
const manifest = {
  schemaVersion: 1,
  fixture: false,
  qualified: false,
  entry,
  files,
  totalBytes: files.reduce((sum, f) => sum + f.bytes, 0),
};
await writeFile(path.join(out, 'manifest.json'), JSON.stringify(manifest, null, 2) + '\n');
