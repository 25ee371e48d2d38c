#!/usr/bin/python3
"""Development host for the launcher: the game's site, a host's sign-up server and a download site.

Runs on loopback only. Started by the launcher's end-to-end tests and by tools/run-demo.

- Site: GET /address/<id> answers the sealed address record of the one server this host runs.
- Sign-up server (TCP): one request of 306 bytes, one sealed answer of 1057 bytes; kind 1 signs
  a device up with the invite's token, kind 3 answers the download links.
- Download site: GET /builds/<version>/manifest.json?<sas> and GET /files/<sha256>?<sas>.
- Control (for tests): GET /control/<what>?<args>, see CONTROL below.

Its cryptography is Debian's python3-cryptography, not the engine's, so each side checks the
other. The two labels must be the launcher's own; they are passed on the command line.

On start it prints one JSON line on standard output: site address, invite, ports.
"""

import argparse
import hashlib
import http.server
import json
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

RECORD_SALT = b"mivok tunnels 4"
REQUEST_SIZE = 306
ANSWER_SIZE = 1057
PLAIN_SIZE = 1028

DEMO_GAME = """#!/bin/sh
# The demo build's game: writes what it was started with, then stays a moment as a game would
# (the launcher checks that the game is still running right after starting it).
out="$PWD/demo-game.out"
{
  echo "Casmir demo build $(cat version.txt)"
  echo "started in $PWD"
  echo "arguments: $*"
  while [ $# -gt 0 ]; do
    if [ "$1" = "--device-file" ]; then
      echo "device file: $2"
      sed -e 's/"device_key":"[0-9a-f]*",//' "$2" | sed -e 's/^/  /'
    fi
    shift
  done
} > "$out.tmp"
mv "$out.tmp" "$out"
sleep 3
"""


def demo_files(version):
    """The demo builds: build 2 changes one file, adds one and drops one of build 1."""
    level1 = bytes((i * 7 + 3) % 251 for i in range(300000))
    files = {
        "bin/casmir-demo": DEMO_GAME.encode(),
        "data/readme.txt": b"Every Path Ends in Casmir: demo build for the launcher's development host.\n",
        "version.txt": version.encode() + b"\n",
        "data/levels/level1.dat": level1,
        "data/old.txt": b"only in build 1\n",
        "data/empty.bin": b"",
    }
    if version != "1":
        files["data/levels/level1.dat"] = level1[:1000] + b"changed" + level1[1007:]
        files["data/levels/level2.dat"] = bytes((i * 13) % 256 for i in range(150000))
        del files["data/old.txt"]
    return files


class Build:
    def __init__(self, version, files, unserved=None):
        self.version = version
        self.blobs = {}
        entries = []
        for path, data in sorted(files.items()):
            digest = hashlib.sha256(data).hexdigest()
            self.blobs[digest] = data
            entries.append({"path": path, "sha256": digest, "bytes": len(data)})
        # Files listed with a size whose bytes the host never serves (a digest of nothing real).
        for path, size in sorted((unserved or {}).items()):
            entries.append({"path": path, "sha256": hashlib.sha256(path.encode()).hexdigest(), "bytes": size})
        self.manifest = json.dumps({"version": version, "exe": "bin/casmir-demo", "files": entries}, indent=1).encode()


class Host:
    def __init__(self, args):
        self.lock = threading.Lock()
        self.label_id = args.address_label.encode()
        self.label_sign = args.sign_in_label.encode()
        assert len(self.label_id) == 18 and len(self.label_sign) == 20
        self.server_secret = X25519PrivateKey.generate()
        self.server_key = self.server_secret.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        self.token = os.urandom(16)
        self.builds = {v: Build(v, demo_files(v)) for v in ("1", "2")}
        self.version = "1"
        self.devices = {}  # public key bytes -> name
        self.token_used_by = None
        self.sas_serial = 0
        self.valid_sas = set()
        self.exchange_mode = "normal"
        self.address_mode = "normal"
        self.lapse_pending = 0
        self.version_after_lapse = None
        self.corrupt_pending = 0
        self.unpublished = False
        self.manifest_padding = 0
        self.file_requests = []
        self.exchanges = []
        self.http_port = 0
        self.tcp_port = 0
        self.url_host = "127.0.0.1"

    # ---- keys ----
    def address_id(self):
        return hashlib.sha256(self.label_id + self.server_key).digest()[:16].hex()

    def record_key(self):
        return HKDF(algorithm=hashes.SHA256(), length=32, salt=RECORD_SALT, info=RECORD_SALT).derive(self.server_key)

    def exchange_keys(self, ephemeral_public):
        peer = X25519PublicKey.from_public_bytes(ephemeral_public)
        shared = self.server_secret.exchange(peer)
        okm = HKDF(algorithm=hashes.SHA256(), length=64, salt=ephemeral_public + self.server_key,
                   info=self.label_sign).derive(shared)
        return okm[:32], okm[32:]

    def invite(self, port=None):
        port = self.tcp_port if port is None else port
        return (b"\x01" + self.server_key + self.token + port.to_bytes(2, "big") + self.url_host.encode()).hex()

    def new_sas(self):
        self.sas_serial += 1
        sas = "sv=%d&sig=%s" % (self.sas_serial, os.urandom(8).hex())
        self.valid_sas.add(sas)
        return sas

    # ---- address record ----
    def address_record(self):
        now = int(time.time())
        record = {"host": self.url_host, "port": self.tcp_port, "at": now, "online": True}
        if self.address_mode == "offline":
            record["online"] = False
        elif self.address_mode == "stale":
            record["at"] = now - 46801
        elif self.address_mode == "odd_online":
            record["online"] = "yes"
        nonce = os.urandom(12)
        return b"\x01" + nonce + AESGCM(self.record_key()).encrypt(nonce, json.dumps(record).encode(), b"\x01")

    # ---- exchange ----
    def answer(self, answer_key, status, text):
        text = text.encode()
        plain = bytes([status, 0]) + len(text).to_bytes(2, "little") + text
        plain += bytes(PLAIN_SIZE - len(plain))
        nonce = os.urandom(12)
        return b"\x01" + nonce + AESGCM(answer_key).encrypt(nonce, plain, b"\x01")

    def handle_request(self, request):
        """The sealed answer for one request, or None when the request does not open."""
        if len(request) != REQUEST_SIZE or request[0] != 1:
            return None
        ephemeral_public = request[1:33]
        request_key, answer_key = self.exchange_keys(ephemeral_public)
        try:
            body = AESGCM(request_key).decrypt(request[33:45], request[45:306], request[:1])
        except InvalidTag:
            return None
        kind, name_len, host_len = body[0], body[1], body[2]
        name = body[4:4 + name_len].decode(errors="replace")
        public = body[116:181]
        r, s = int.from_bytes(body[181:213], "big"), int.from_bytes(body[213:245], "big")
        digest = hashlib.sha256(self.label_sign + ephemeral_public + self.server_key + body[:181]).digest()
        try:
            key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), public)
            key.verify(utils.encode_dss_signature(r, s), digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
        except (InvalidSignature, ValueError):
            return self.answer(answer_key, 1, "the request's signature does not check")
        with self.lock:
            self.exchanges.append({"kind": kind, "name": name, "host": body[36:36 + host_len].decode(errors="replace")})
            if self.exchange_mode == "refuse":
                return self.answer(answer_key, 2, "the host closed sign-ups")
            if kind == 1:
                if body[100:116] != self.token:
                    return self.answer(answer_key, 3, "that invite is not for this server")
                if self.token_used_by not in (None, public):
                    return self.answer(answer_key, 3, "that invite was used already")
                self.token_used_by = public
                self.devices[public] = name
                return self.answer(answer_key, 0, "welcome, %s" % name)
            if kind == 3:
                if public not in self.devices:
                    return self.answer(answer_key, 4, "this PC is not signed up here")
                url = "http://%s:%d" % (self.url_host, self.http_port)
                return self.answer(answer_key, 0, "version %s\nurl %s\nsas %s\n" % (self.version, url, self.new_sas()))
            return self.answer(answer_key, 5, "unknown request")


HOST = None


class ExchangeHandler(socketserver.BaseRequestHandler):
    def handle(self):
        mode = HOST.exchange_mode
        conn = self.request
        if mode == "close":
            return
        conn.settimeout(10)
        data = b""
        try:
            while len(data) < REQUEST_SIZE:
                chunk = conn.recv(REQUEST_SIZE - len(data))
                if not chunk:
                    return
                data += chunk
        except OSError:
            return
        if mode == "silent":
            time.sleep(5)
            return
        answer = HOST.handle_request(data)
        if answer is None:
            return
        if mode == "hangup":
            conn.sendall(answer[:500])
            return
        if mode == "wrong_key":
            answer = answer[:600] + bytes([answer[600] ^ 1]) + answer[601:]
        conn.sendall(answer)


class SiteHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", kind="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        query = url.query
        if parts[0] == "control":
            return self.control(parts[1] if len(parts) > 1 else "", urllib.parse.parse_qs(query))
        if parts[0] == "address" and len(parts) == 2:
            if HOST.address_mode == "missing" or parts[1] != HOST.address_id():
                return self.reply(404)
            return self.reply(200, HOST.address_record())
        with HOST.lock:
            sas_ok = query in HOST.valid_sas
            if parts[0] == "files" and len(parts) == 2:
                HOST.file_requests.append(parts[1])
                if HOST.lapse_pending > 0:
                    HOST.lapse_pending -= 1
                    HOST.valid_sas.discard(query)
                    if HOST.version_after_lapse:
                        HOST.version = HOST.version_after_lapse
                        HOST.version_after_lapse = None
                    return self.reply(403)
        if not sas_ok:
            return self.reply(403)
        if parts[0] == "builds" and len(parts) == 3 and parts[2] == "manifest.json":
            build = HOST.builds.get(parts[1])
            if build is None or HOST.unpublished:
                return self.reply(404)
            return self.reply(200, build.manifest + b" " * HOST.manifest_padding, "application/json")
        if parts[0] == "files" and len(parts) == 2:
            for build in HOST.builds.values():
                data = build.blobs.get(parts[1])
                if data is not None:
                    with HOST.lock:
                        if HOST.corrupt_pending > 0 and len(data) > 0:
                            HOST.corrupt_pending -= 1
                            data = bytes([data[0] ^ 0xFF]) + data[1:]
                    return self.reply(200, data)
        return self.reply(404)

    def control(self, what, args):
        def arg(name, default=""):
            return args.get(name, [default])[0]

        with HOST.lock:
            if what == "version":
                HOST.version = arg("v", "1")
            elif what == "exchange":
                HOST.exchange_mode = arg("mode", "normal")
            elif what == "address":
                HOST.address_mode = arg("mode", "normal")
            elif what == "lapse":
                HOST.lapse_pending = int(arg("count", "1"))
                HOST.version_after_lapse = arg("then_version") or None
            elif what == "huge":
                # Build 3: build 1 and "data/huge.bin" of the given size, never served; a launcher
                # that finds a file of that size in place hashes it for as long as a test needs.
                HOST.builds["3"] = Build("3", demo_files("1"), {"data/huge.bin": int(arg("bytes", "0"))})
            elif what == "reshape":
                # Build 4: build 1 with data/old.txt a folder that holds one file, so that between
                # builds 1 and 4 a folder takes a file's place and a file a folder's.
                files = demo_files("1")
                del files["data/old.txt"]
                files["data/old.txt/inside.txt"] = b"a folder now\n"
                HOST.builds["4"] = Build("4", files)
            elif what == "quotes":
                # Build 5: build 1 and three files whose names are all double quotes, each of
                # which the game folder's record writes escaped, at twice its length.
                files = demo_files("1")
                for i in range(3):
                    files["data/" + '"' * 250 + "/" + '"' * (248 - i) + str(i)] = b"quoted %d\n" % i
                HOST.builds["5"] = Build("5", files)
            elif what == "corrupt":
                HOST.corrupt_pending = int(arg("count", "1"))
            elif what == "unpublish":
                HOST.unpublished = arg("on", "1") == "1"
            elif what == "pad":
                # Blanks after each file list, still valid JSON: a list as large as a test needs.
                HOST.manifest_padding = int(arg("bytes", "0"))
            elif what == "reset":
                HOST.token_used_by = None
                HOST.devices = {}
            elif what == "log":
                body = json.dumps({"files": HOST.file_requests, "exchanges": HOST.exchanges}).encode()
                HOST.file_requests = []
                HOST.exchanges = []
                return self.reply(200, body, "application/json")
            elif what == "sha":
                build = HOST.builds[arg("v", HOST.version)]
                return self.reply(200, json.dumps({p["path"]: p["sha256"] for p in json.loads(build.manifest)["files"]}).encode())
            else:
                return self.reply(404)
        return self.reply(200, b"ok\n")


class ThreadingTcp(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


class ThreadingHttp(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    global HOST
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address-label", required=True, help="the launcher's 18-byte address-id label")
    parser.add_argument("--sign-in-label", required=True, help="the launcher's 20-byte sign-in label")
    parser.add_argument("--ipv6", action="store_true",
                        help="listen on ::1 and name it as [::1] in the invite, the record and the links")
    args = parser.parse_args()
    HOST = Host(args)
    family, address = (socket.AF_INET6, "::1") if args.ipv6 else (socket.AF_INET, "127.0.0.1")
    HOST.url_host = "[::1]" if args.ipv6 else "127.0.0.1"
    ThreadingTcp.address_family = family
    ThreadingHttp.address_family = family
    tcp = ThreadingTcp((address, 0), ExchangeHandler)
    site = ThreadingHttp((address, 0), SiteHandler)
    HOST.tcp_port = tcp.server_address[1]
    HOST.http_port = site.server_address[1]
    # A port on which nothing listens, for invites that name an unreachable server.
    probe = socket.socket(family)
    probe.bind((address, 0))
    closed_port = probe.getsockname()[1]
    probe.close()
    for server in (tcp, site):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({
        "site": "http://%s:%d" % (HOST.url_host, HOST.http_port),
        "invite": HOST.invite(),
        "invite_closed_port": HOST.invite(closed_port),
        "tcp_port": HOST.tcp_port,
        "address_id": HOST.address_id(),
    }), flush=True)
    # Ends when the parent closes standard input (or on a signal).
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
