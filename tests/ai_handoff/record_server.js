// Loopback HTTP server for the hook-script tests: records every request it receives into
// the folder named in CONTROL_DIR/record-dir (N.method, N.path, N.authorization,
// N.content-type, N.body, count) and answers with the status in CONTROL_DIR/status
// (default 204). Both are read at each request, so one server serves a whole suite.
// Writes its port to CONTROL_DIR/port.   Usage: node record_server.js CONTROL_DIR
// Ends by itself after 120 s so a suite that forgets it leaves nothing running.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

const [control] = process.argv.slice(2);
const readText = (file, fallback) => {
  try {
    return fs.readFileSync(file, 'utf8').trim();
  } catch {
    return fallback;
  }
};

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const dir = readText(path.join(control, 'record-dir'), control);
    const count = Number(readText(path.join(dir, 'count'), '0')) + 1;
    const put = (name, value) => fs.writeFileSync(path.join(dir, `${count}.${name}`), value);
    put('method', req.method);
    put('path', req.url);
    put('authorization', req.headers['authorization'] || '');
    put('content-type', req.headers['content-type'] || '');
    put('body', Buffer.concat(chunks));
    fs.writeFileSync(path.join(dir, 'count'), String(count));
    res.writeHead(Number(readText(path.join(control, 'status'), '204')), { 'content-length': '0' });
    res.end();
  });
});
server.listen(0, '127.0.0.1', () => {
  const portFile = path.join(control, 'port');
  fs.writeFileSync(`${portFile}.tmp`, String(server.address().port));
  fs.renameSync(`${portFile}.tmp`, portFile);
});
setTimeout(() => process.exit(0), 120000).unref();
