// An upload by tus-js-client under node, for the interop test: uploads FILE to ENDPOINT with the
// session TOKEN, or continues UPLOAD_URL when one is given. Prints one JSON line per event. With
// KILL_AFTER set it kills itself (SIGKILL, in the middle of a PATCH) once that many bytes are sent.
// usage: node tus-node-client.mjs ENDPOINT FILE TOKEN [UPLOAD_URL] [KILL_AFTER]
import fs from "node:fs";
import * as tus from "tus-js-client";

const [endpoint, file, token, uploadUrl, killAfter] = process.argv.slice(2);
const say = (value) => process.stdout.write(JSON.stringify(value) + "\n");

const upload = new tus.Upload(fs.createReadStream(file), {
  endpoint,
  uploadUrl: uploadUrl || null,
  chunkSize: 1024 * 1024,
  retryDelays: null,
  headers: { "X-Session-Token": token, Cookie: `session_id=${token}` },
  metadata: { filename: "clip.bin", filetype: "application/octet-stream" },
  onUploadUrlAvailable: () => say({ url: upload.url }),
  onProgress: (sent) => {
    if (killAfter && sent >= Number(killAfter)) process.kill(process.pid, "SIGKILL");
  },
  onChunkComplete: (size, accepted) => say({ chunk: size, accepted }),
  onSuccess: () => say({ done: true }),
  onError: (error) => {
    say({ error: String(error) });
    process.exitCode = 1;
  },
});
upload.start();
