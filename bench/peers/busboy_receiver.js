// Streaming multipart/form-data receiver (busboy), a peer of the upload benchmark.
// POST /upload stores every part named "file" in the target directory; GET /ready answers once
// the server runs. Usage: node busboy_receiver.js PORT DIR
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const busboy = require('busboy');

const port = Number(process.argv[2]);
const dir = process.argv[3];

function freePath(base) {
  let candidate = path.join(dir, base);
  for (let n = 1; fs.existsSync(candidate) && n < 100000; n++) candidate = path.join(dir, `${base}_${n}`);
  return candidate;
}

function upload(req, res) {
  let bb;
  try {
    bb = busboy({ headers: req.headers });
  } catch (e) {
    res.writeHead(400, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ error: String(e.message) }));
    return;
  }
  const stored = [];
  const writes = [];
  let failed = null;
  bb.on('file', (name, file, info) => {
    if (name !== 'file') {
      file.resume();
      return;
    }
    const target = freePath(path.basename(info.filename || 'unknown') || 'unknown');
    const out = fs.createWriteStream(target);
    let size = 0;
    file.on('data', (d) => { size += d.length; });
    writes.push(new Promise((resolve) => {
      out.on('finish', () => { stored.push({ name: path.basename(target), size }); resolve(); });
      out.on('error', (e) => { failed = e; resolve(); });
    }));
    file.pipe(out);
  });
  bb.on('error', (e) => { failed = e; });
  bb.on('close', () => {
    Promise.all(writes).then(() => {
      const ok = !failed && stored.length > 0;
      res.writeHead(ok ? 200 : 400, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(ok ? { stored } : { error: String(failed || 'No files provided') }));
    });
  });
  req.pipe(bb);
}

const server = http.createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/upload') return upload(req, res);
  if (req.method === 'GET' && req.url === '/ready') {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    return res.end('ok');
  }
  res.writeHead(404);
  res.end();
});
server.keepAliveTimeout = 75000;
server.requestTimeout = 0;
server.listen(port, '127.0.0.1');
