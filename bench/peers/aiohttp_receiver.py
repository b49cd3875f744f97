#!/usr/bin/python3
"""Streaming multipart/form-data receiver (aiohttp), a peer of the upload benchmark.

POST /upload stores every part named "file" in the target directory, reading the part in pieces
of 1 MiB and writing each piece before the next is read. GET /ready answers once the server runs.
"""
import argparse
import os

from aiohttp import web

PIECE = 1024 * 1024


async def upload(request):
    reader = await request.multipart()
    stored = []
    for _ in range(1_000_000):
        part = await reader.next()
        if part is None:
            break
        if part.name != "file":
            await part.release()
            continue
        base = os.path.basename(part.filename or "unknown") or "unknown"
        path = os.path.join(request.app["dir"], base)
        n = 0
        while os.path.exists(path) and n < 100_000:
            n += 1
            path = os.path.join(request.app["dir"], f"{base}_{n}")
        size = 0
        with open(path, "wb") as out:
            for _ in range(1 << 40):  # a part ends long before
                piece = await part.read_chunk(PIECE)
                if not piece:
                    break
                out.write(piece)
                size += len(piece)
        stored.append({"name": os.path.basename(path), "size": size})
    if not stored:
        return web.json_response({"error": "No files provided"}, status=400)
    return web.json_response({"stored": stored})


async def ready(_request):
    return web.Response(text="ok")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    app = web.Application()
    app["dir"] = args.dir
    app.router.add_post("/upload", upload)
    app.router.add_get("/ready", ready)
    web.run_app(app, host="127.0.0.1", port=args.port, access_log=None, print=None)


if __name__ == "__main__":
    main()
