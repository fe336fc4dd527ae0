#!/usr/bin/python3
"""Loopback stand-in of the Vantor service, for tests and local trials.

Binds 127.0.0.1 on a free port (or --port), prints "PORT <n>" on stdout and
exits by itself after --lifetime seconds.

Service side:
  GET  /desktop/authorize             the hosted sign-in page: approves at once
                                      and redirects (302) to
                                      <callback_scheme>://auth-callback?code=..&state=..
                                      with a single-use code bound to the challenge
  POST /api/v1/auth/desktop/exchange  code + PKCE S256 verifier -> token pair
  POST /api/v1/auth/refresh           rotates the pair (the old refresh token dies)
  POST /api/v1/auth/logout            revokes a refresh token
  POST /api/v1/feedback               bearer; {"ok": true}
  POST /api/v1/transcript/refine      bearer; {"text": <configured "refined", else the text sent>}
  POST /api/v1/transcript/transcribe  bearer; audio/wav; {"text": <configured transcript>}
  GET  /api/v1/transcript/realtime    bearer; WebSocket upgrade to the realtime relay:
                                      "ready", binary audio frames, "commit" ->
                                      "pending_transcript", "ack" -> "transcript_confirmed"
A bearer request with an unknown or expired access token is answered 401 with
auth_action "refresh"; an unknown refresh token 401 with auth_action "sign_in".

Control side:
  POST /_control/config   {"access_ttl": s, "refresh_ttl": s, "transcript": text,
                           "refined": text or null (null: refine echoes the text)}
  POST /_control/script   list of behaviours, used once each, in order, by the
                          first request whose path contains "path" (all when absent):
                            status + error {code, message, auth_action} or body
                            delay (seconds before answering), drop (close without answer),
                            hold_until (a file: answers once it exists, at most a minute on)
  POST /_control/reset    forgets script, log and tokens
  GET  /_log              the requests seen: method, path, query, headers (in
                          order, as sent), body (text) and body_b64
  GET  /_state            the tokens issued: {"access": [...], "refresh": [...]}
  POST /_control/relay    list of relay session scripts, used once each, in order,
                          by the next sessions (an empty script is the plain exchange):
                            ready: "ok" | "other_id" | "not_json" | "none" | {"error": code|null,
                                   "request_id": "own"|"other"}; ready_delay (s)
                            pings_before_ready: n
                            after_frames: n, then during_audio: "pings:<k>" | "text" |
                                   "binary" | "oversize" | "drop" | {"error": code, "request_id": ...}
                            frame_delay (s, the relay reads each audio frame this late)
                            on_commit: "transcript" | "other_id" | "blank" | "huge" | "none" |
                                   "drop" | "binary" | {"error": code, "request_id": ...};
                                   transcript_delay (s); transcript (text, else the configured one)
                            on_ack: "confirm" | "none" | "other_id"
  GET  /_relay_log        one entry a session: request_id, headers (in order), frames
                          (sizes in bytes), audio_b64 (all audio), controls (texts received
                          in order), outcome
With --tls-cert/--tls-key the relay is also served over TLS on a second port;
the first line then reads "PORT <n> TLS <m>".
"""
import argparse
import asyncio
import ssl
import base64
import hashlib
import json
import os
import secrets
import sys
import time
import urllib.parse

from aiohttp import web

STATE = {
    "config": {"access_ttl": 900, "refresh_ttl": 2592000, "transcript": "hello from the cloud",
               "refined": None},
    "script": [],
    "log": [],
    "codes": {},    # code -> {"challenge", "used"}
    "access": {},   # token -> expiry (time.time())
    "refresh": {},  # token -> alive
    "issued": {"access": [], "refresh": []},
    "relay": [],
    "relay_log": [],
}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def error(status, code, message, action=None):
    e = {"code": code, "message": message}
    if action is not None:
        e["auth_action"] = action
    return web.json_response({"error": e}, status=status)


def take_behaviour(path):
    for i, b in enumerate(STATE["script"]):
        if "path" not in b or b["path"] in path:
            return STATE["script"].pop(i)
    return None


def issue_pair():
    cfg = STATE["config"]
    access, refresh = "at-" + secrets.token_urlsafe(24), "rt-" + secrets.token_urlsafe(24)
    STATE["access"][access] = time.time() + cfg["access_ttl"]
    STATE["refresh"][refresh] = True
    STATE["issued"]["access"].append(access)
    STATE["issued"]["refresh"].append(refresh)
    return {
        "access_token": access,
        "access_token_expires_in_seconds": cfg["access_ttl"],
        "refresh_token": refresh,
        "refresh_token_expires_in_seconds": cfg["refresh_ttl"],
        "token_type": "Bearer",
    }


def bearer_ok(request):
    auth = request.headers.get("authorization", "")
    if not auth.startswith("Bearer "):
        return False
    expiry = STATE["access"].get(auth[len("Bearer "):])
    return expiry is not None and expiry > time.time()


async def json_body(body):
    try:
        return json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None


async def serve(request, body):
    path = request.path
    if request.method == "GET" and path == "/desktop/authorize":
        q = request.query
        if q.get("code_challenge_method") != "S256" or not q.get("code_challenge") or not q.get("state"):
            return web.Response(status=400, text="bad authorize request")
        code = "code-" + secrets.token_urlsafe(16)
        STATE["codes"][code] = {"challenge": q["code_challenge"], "used": False}
        scheme = q.get("callback_scheme", "vantor-beta")
        location = "%s://auth-callback?%s" % (scheme, urllib.parse.urlencode({"code": code, "state": q["state"]}))
        return web.Response(status=302, headers={"Location": location})
    if request.method != "POST":
        return error(404, "not_found", "No such endpoint.")
    data = await json_body(body) if request.content_type == "application/json" else None
    if path == "/api/v1/auth/desktop/exchange":
        if not isinstance(data, dict):
            return error(400, "invalid_request", "The request body is not valid.")
        entry = STATE["codes"].get(data.get("desktop_auth_code"))
        verifier = data.get("code_verifier")
        if entry is None or entry["used"] or not isinstance(verifier, str):
            return error(400, "invalid_request", "This sign-in link has already been used or is unknown.")
        entry["used"] = True
        if b64url(hashlib.sha256(verifier.encode("ascii", "replace")).digest()) != entry["challenge"]:
            return error(400, "invalid_request", "The sign-in could not be verified.")
        return web.json_response(issue_pair())
    if path == "/api/v1/auth/refresh":
        token = data.get("refresh_token") if isinstance(data, dict) else None
        if not STATE["refresh"].get(token):
            return error(401, "auth_required", "Your session has ended. Sign in again.", "sign_in")
        STATE["refresh"][token] = False
        return web.json_response(issue_pair())
    if path == "/api/v1/auth/logout":
        token = data.get("refresh_token") if isinstance(data, dict) else None
        if token in STATE["refresh"]:
            STATE["refresh"][token] = False
        return web.json_response({"ok": True})
    if path in ("/api/v1/feedback", "/api/v1/transcript/refine", "/api/v1/transcript/transcribe"):
        if not bearer_ok(request):
            return error(401, "auth_required", "Your access has expired.", "refresh")
        if path == "/api/v1/feedback":
            return web.json_response({"ok": True})
        if path == "/api/v1/transcript/refine":
            text = data.get("text") if isinstance(data, dict) else None
            if STATE["config"].get("refined") is not None:
                text = STATE["config"]["refined"]
            return web.json_response({"text": text if isinstance(text, str) else ""})
        return web.json_response({"text": STATE["config"]["transcript"]})
    return error(404, "not_found", "No such endpoint.")


def relay_error(spec, rid):
    e = {"type": "error"}
    if spec.get("error") is not None:
        e["code"] = spec["error"]
    e["request_id"] = rid if spec.get("request_id", "own") == "own" else "someone-else"
    return json.dumps(e)


async def relay(request):
    if not bearer_ok(request):
        return error(401, "auth_required", "Your access has expired.", "refresh")
    script = STATE["relay"].pop(0) if STATE["relay"] else {}
    rid = request.headers.get("x-request-id", "")
    entry = {"request_id": rid,
             "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
             "frames": [], "controls": [], "outcome": "open"}
    STATE["relay_log"].append(entry)
    audio = bytearray()
    ws = web.WebSocketResponse(autoping=True, max_msg_size=16 * 1024 * 1024)
    await ws.prepare(request)

    async def send(what):
        if what == "drop":
            entry["outcome"] = "dropped"
            request.transport.close()
            return False
        if isinstance(what, dict):
            await ws.send_str(relay_error(what, rid))
        elif what == "text":
            await ws.send_str(json.dumps({"type": "note", "request_id": rid}))
        elif what == "binary":
            await ws.send_bytes(b"\x00\x01")
        elif what == "oversize":
            await ws.send_str(json.dumps({"type": "note", "pad": "x" * 104097}))
        elif what.startswith("pings:"):
            for _ in range(int(what.split(":")[1])):
                await ws.ping()
        return True

    try:
        for _ in range(int(script.get("pings_before_ready", 0))):
            await ws.ping()
        if script.get("ready_delay"):
            await asyncio.sleep(float(script["ready_delay"]))
        ready = script.get("ready", "ok")
        if ready == "ok":
            await ws.send_str(json.dumps({"type": "ready", "request_id": rid}))
        elif ready == "other_id":
            await ws.send_str(json.dumps({"type": "ready", "request_id": "someone-else"}))
        elif ready == "not_json":
            await ws.send_str("ready!")
        elif isinstance(ready, dict):
            await ws.send_str(relay_error(ready, rid))
        async for msg in ws:
            if msg.type == web.WSMsgType.BINARY:
                if script.get("frame_delay"):
                    await asyncio.sleep(float(script["frame_delay"]))
                entry["frames"].append(len(msg.data))
                audio.extend(msg.data)
                entry["audio_b64"] = base64.b64encode(bytes(audio)).decode()
                if "during_audio" in script and len(entry["frames"]) == int(script.get("after_frames", 1)):
                    if not await send(script["during_audio"]):
                        return ws
                continue
            if msg.type != web.WSMsgType.TEXT:
                continue
            entry["controls"].append(msg.data)
            kind = (json.loads(msg.data) or {}).get("type")
            if kind == "cancel":
                entry["outcome"] = "cancelled"
                break
            if kind == "commit":
                async def answer_commit():
                    if script.get("transcript_delay"):
                        await asyncio.sleep(float(script["transcript_delay"]))
                    what = script.get("on_commit", "transcript")
                    text = script.get("transcript", STATE["config"]["transcript"])
                    if what == "transcript":
                        await ws.send_str(json.dumps({"type": "pending_transcript", "request_id": rid, "text": text}))
                    elif what == "other_id":
                        await ws.send_str(json.dumps({"type": "pending_transcript", "request_id": "x", "text": text}))
                    elif what == "blank":
                        await ws.send_str(json.dumps({"type": "pending_transcript", "request_id": rid,
                                                      "text": " \n "}))
                    elif what == "huge":
                        await ws.send_str(json.dumps({"type": "pending_transcript", "request_id": rid,
                                                      "text": "y" * 100001}))
                    elif what != "none":
                        return await send(what)
                    return True
                if script.get("transcript_delay"):
                    # A late answer must not keep the relay from reading what
                    # the client sends meanwhile (its "cancel").
                    async def late():
                        try:
                            await answer_commit()
                        except (ConnectionResetError, RuntimeError):
                            pass
                    asyncio.ensure_future(late())
                elif not await answer_commit():
                    return ws
            if kind == "ack":
                entry["outcome"] = "acknowledged"
                what = script.get("on_ack", "confirm")
                if what == "confirm":
                    await ws.send_str(json.dumps({"type": "transcript_confirmed", "request_id": rid}))
                elif what == "other_id":
                    await ws.send_str(json.dumps({"type": "transcript_confirmed", "request_id": "x"}))
    except (ConnectionResetError, asyncio.CancelledError):
        pass
    if entry["outcome"] == "open":
        entry["outcome"] = "closed"
    return ws


@web.middleware
async def logged(request, handler):
    if request.path.startswith("/_"):
        return await handler(request)
    body = await request.read()
    STATE["log"].append({
        "method": request.method,
        "path": request.path,
        "query": request.query_string,
        "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
        "body": body.decode("utf-8", "replace"),
        "body_b64": base64.b64encode(body).decode(),
    })
    behaviour = take_behaviour(request.path)
    if behaviour:
        if behaviour.get("delay"):
            await asyncio.sleep(float(behaviour["delay"]))
        if behaviour.get("hold_until"):
            for _ in range(1200):
                if os.path.exists(behaviour["hold_until"]):
                    break
                await asyncio.sleep(0.05)
        if behaviour.get("drop"):
            request.transport.close()
            raise asyncio.CancelledError()
        if "status" in behaviour:
            if "error" in behaviour:
                e = behaviour["error"]
                return error(behaviour["status"], e.get("code"), e.get("message", ""), e.get("auth_action"))
            raw = behaviour.get("body", "")
            text = raw if isinstance(raw, str) else json.dumps(raw)
            return web.Response(status=behaviour["status"], text=text, content_type="application/json",
                                headers=behaviour.get("headers", {}))
    if request.path == "/api/v1/transcript/realtime":
        return await handler(request)
    return await serve(request, body)


async def control(request):
    what = request.match_info["what"]
    data = await request.json() if request.can_read_body else None
    if what == "config":
        STATE["config"].update(data or {})
    elif what == "script":
        STATE["script"].extend(data or [])
    elif what == "relay":
        STATE["relay"].extend(data or [])
    elif what == "reset":
        STATE["script"].clear()
        STATE["log"].clear()
        STATE["relay"].clear()
        STATE["relay_log"].clear()
        for k in ("codes", "access", "refresh"):
            STATE[k].clear()
        STATE["issued"] = {"access": [], "refresh": []}
    else:
        return web.Response(status=404)
    return web.json_response({"ok": True})


async def show_log(request):
    return web.json_response(STATE["log"])


async def show_state(request):
    return web.json_response(STATE["issued"])


async def show_relay_log(request):
    return web.json_response(STATE["relay_log"])


async def main(args):
    app = web.Application(middlewares=[logged], client_max_size=64 * 1024 * 1024)
    app.router.add_post("/_control/{what}", control)
    app.router.add_get("/_log", show_log)
    app.router.add_get("/_state", show_state)
    app.router.add_get("/_relay_log", show_relay_log)
    app.router.add_get("/api/v1/transcript/realtime", relay)

    async def any_route(request):
        return await serve(request, await request.read())

    app.router.add_route("*", "/{tail:.*}", any_route)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", args.port)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    if args.tls_cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.tls_cert, args.tls_key)
        tls_site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=ctx)
        await tls_site.start()
        print("PORT %d TLS %d" % (port, tls_site._server.sockets[0].getsockname()[1]), flush=True)
    else:
        print("PORT %d" % port, flush=True)
    await asyncio.sleep(args.lifetime)
    await runner.cleanup()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--lifetime", type=float, default=60)
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    asyncio.run(main(p.parse_args()))
    sys.exit(0)
