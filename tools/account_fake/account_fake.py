#!/usr/bin/python3
"""A fake account service for the store client's tests, on loopback only.

It serves the sign-in endpoints (pushed authorization request, device authorization, token
endpoint with the authorization-code, device-code and device grants), the authorize page that a
test reads in place of a browser, and one protected resource (any other path under /v1/).

Every DPoP proof is checked here with Debian's python3-cryptography, independently of the
engine's own code: ES256 signature over the JWK in the header, "typ", "alg", "htm", "htu" (the
address without query and fragment), "iat" against this service's clock, "jti" never seen
before, "ath" of the access token on resource requests, the nonce when nonces are required,
and the key's RFC 7638 thumbprint against the "dpop_jkt" the sign-in announced.

Control (for tests): GET /control/<what>?<args>
  reset                         forget everything
  config?nonce=1&expires_in=N&interval=N|none&device_expires_in=N&clock=S
  script?endpoint=E&items=a,b   queue answers for E (par, device_authorization, token, resource):
                                503 | pending | slow_down | denied | expired | nonce | nonce401 | ok
                                | raw.<base64url body> (status 200) | status.<code>.<error>
                                | big.<bytes> (a sign-in answer padded to that size)
  approve?user_code=U           the user approved the device flow
  register?device_id=D&jkt=T    a device bound to a key thumbprint, for the device grant
  revoke?device_id=D            the device grant is refused from now on
  log                           {"proofs": [...], "failures": [...], "requests": [...]}
  failures                      {"failures": [...]}: proofs and requests that broke a rule
  proofs                        the claims of every checked proof, one JSON line each
  last_request                  {"method", "path", "headers", "body"} of the last request
  files?dir=D                   serve GET /files/<path> from the folder D (catalogs, signatures, packs)
  file_mode?path=P&mode=M       how /files/P answers from now on: cut.<bytes> (the full Content-Length,
                                then only that many bytes and a closed connection) | stall.<bytes> (that
                                many bytes, then silence until the client leaves) | status.<code> | ok

Every request for /files/ is logged like the others (see log), so a test can tell that nothing was sent.

On start it prints one JSON line: {"base": ..., "port": ...}.
"""

import argparse
import base64
import hashlib
import http.server
import json
import secrets
import socket
import ssl
import sys
import threading
import time
import urllib.parse

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def thumbprint(jwk):
    canonical = json.dumps({"crv": jwk["crv"], "kty": jwk["kty"], "x": jwk["x"], "y": jwk["y"]},
                           separators=(",", ":"), sort_keys=True)
    return b64url(hashlib.sha256(canonical.encode()).digest())


def htu_of(url):
    for i, c in enumerate(url):
        if c in "?#":
            return url[:i]
    return url


class ProofError(Exception):
    pass


class State:
    def __init__(self, base):
        self.base = base
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.config = {"nonce": "0", "expires_in": "3600", "interval": "1", "device_expires_in": "600",
                       "clock": "0"}
        self.scripts = {}
        self.pars = {}      # request_uri -> par record
        self.codes = {}     # code -> par record
        self.devices = {}   # device_code -> device-flow record
        self.users = {}     # user_code -> device-flow record
        self.bound = {}     # device_id -> {"jkt", "revoked"}
        self.tokens = {}    # access token -> {"device_id", "jkt", "expires"}
        self.jtis = set()
        self.nonce = "n-" + secrets.token_urlsafe(12)
        self.proofs = []
        self.failures = []
        self.requests = []
        self.device_count = 0
        self.files_dir = None
        self.file_modes = {}

    def now(self):
        return time.time() + float(self.config["clock"])

    def next_scripted(self, endpoint):
        queue = self.scripts.get(endpoint)
        return queue.pop(0) if queue else None

    def verify_proof(self, proof, method, url, token=None, jkt=None):
        """Checks one proof; returns the key's thumbprint."""
        if not proof:
            raise ProofError("no DPoP header")
        parts = proof.split(".")
        if len(parts) != 3:
            raise ProofError("not a compact JWS")
        try:
            header = json.loads(b64url_decode(parts[0]))
            claims = json.loads(b64url_decode(parts[1]))
            signature = b64url_decode(parts[2])
        except Exception as e:
            raise ProofError("undecodable: %s" % e)
        if header.get("typ") != "dpop+jwt" or header.get("alg") != "ES256":
            raise ProofError("typ or alg")
        jwk = header.get("jwk") or {}
        if jwk.get("kty") != "EC" or jwk.get("crv") != "P-256" or set(jwk) != {"kty", "crv", "x", "y"}:
            raise ProofError("jwk")
        x = int.from_bytes(b64url_decode(jwk["x"]), "big")
        y = int.from_bytes(b64url_decode(jwk["y"]), "big")
        key = ec.EllipticCurvePublicNumbers(x, y, ec.SECP256R1()).public_key()
        if len(signature) != 64:
            raise ProofError("signature length")
        der = encode_dss_signature(int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big"))
        try:
            key.verify(der, (parts[0] + "." + parts[1]).encode(), ec.ECDSA(hashes.SHA256()))
        except InvalidSignature:
            raise ProofError("bad signature")
        if claims.get("htm") != method:
            raise ProofError("htm %r" % claims.get("htm"))
        if claims.get("htu") != htu_of(url):
            raise ProofError("htu %r for %r" % (claims.get("htu"), url))
        iat = claims.get("iat")
        if not isinstance(iat, int) or abs(self.now() - iat) > 60:
            raise ProofError("iat")
        jti = claims.get("jti")
        if not isinstance(jti, str) or len(jti) != 22 or jti in self.jtis:
            raise ProofError("jti")
        self.jtis.add(jti)
        allowed = {"jti", "htm", "htu", "iat", "nonce", "ath"}
        if not set(claims) <= allowed:
            raise ProofError("members %r" % sorted(claims))
        if token is not None:
            if claims.get("ath") != b64url(hashlib.sha256(token.encode()).digest()):
                raise ProofError("ath")
        elif "ath" in claims:
            raise ProofError("ath without a token")
        proof_jkt = thumbprint(jwk)
        if jkt is not None and proof_jkt != jkt:
            raise ProofError("key is not the bound one")
        self.proofs.append({"header": header, "claims": claims, "jkt": proof_jkt, "url": url})
        return proof_jkt, claims

    def nonce_ok(self, claims):
        return self.config["nonce"] != "1" or claims.get("nonce") == self.nonce

    def issue_token(self, device_id, jkt):
        token = "at-" + secrets.token_urlsafe(24)
        self.tokens[token] = {"device_id": device_id, "jkt": jkt,
                              "expires": self.now() + int(self.config["expires_in"])}
        return token


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def handle_any(self, method):
        s = self.state
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        args = dict(urllib.parse.parse_qsl(url.query))
        if method == "GET" and url.path.startswith("/files/"):
            # Served outside the lock: a stalled answer must not hold up the other requests.
            with s.lock:
                s.requests.append({"method": method, "path": self.path,
                                   "headers": [[k, v] for k, v in self.headers.items()], "body": ""})
                mode = s.file_modes.get(url.path[len("/files/"):], "ok")
                folder = s.files_dir
            self.serve_file(folder, urllib.parse.unquote(url.path[len("/files/"):]), mode)
            return
        if url.path.startswith("/control/"):
            with s.lock:
                result = self.control(url.path[len("/control/"):], args)
                self.answer(200, result if isinstance(result, bytes) else json.dumps(result).encode())
            return
        with s.lock:
            s.requests.append({"method": method, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                               "body": raw.decode("utf-8", "replace")})
            try:
                body = json.loads(raw) if raw else {}
            except ValueError:
                self.answer(400, {"error": "invalid_request"})
                return
            full = s.base + self.path
            if method == "POST" and url.path == "/v1/oauth/par":
                self.par(body)
            elif method == "POST" and url.path == "/v1/oauth/device_authorization":
                self.device_authorization(body)
            elif method == "POST" and url.path == "/v1/oauth/token":
                self.token(body, full)
            elif method == "GET" and url.path == "/oauth/authorize":
                self.authorize(args)
            elif url.path.startswith("/v1/"):
                self.resource(method, full)
            else:
                self.answer(404, {"error": "not_found"})

    # ---- files ----

    def serve_file(self, folder, rel, mode):
        if mode.startswith("status."):
            self.answer(int(mode[7:]), {"error": "scripted"})
            return
        data = None
        if folder and ".." not in rel.split("/"):
            try:
                with open(folder + "/" + rel, "rb") as f:
                    data = f.read()
            except OSError:
                data = None
        if data is None:
            self.answer(404, {"error": "not_found"})
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode.startswith("cut.") or mode.startswith("stall."):
            kind, count = mode.split(".", 1)
            self.wfile.write(data[:int(count)])
            self.wfile.flush()
            if kind == "stall":
                # Silence until the client gives up and closes.
                while self.rfile.read(1):
                    pass
            self.close_connection = True
            return
        self.wfile.write(data)

    # ---- scripted answers ----

    def scripted(self, endpoint):
        item = self.state.next_scripted(endpoint)
        if item is None or item == "ok":
            return False
        s = self.state
        if item == "503":
            self.answer(503, {"error": "temporarily_unavailable"})
        elif item == "pending":
            self.answer(400, {"error": "authorization_pending"})
        elif item == "slow_down":
            self.answer(400, {"error": "slow_down"})
        elif item == "denied":
            self.answer(400, {"error": "access_denied"})
        elif item == "expired":
            self.answer(400, {"error": "expired_token"})
        elif item in ("nonce", "nonce401"):
            # RFC 9449: 400 from the token endpoint, 401 from a resource; "nonce401" is always 401.
            s.nonce = "n-" + secrets.token_urlsafe(12)
            status = 401 if endpoint == "resource" or item == "nonce401" else 400
            self.answer(status, {"error": "use_dpop_nonce"}, {"DPoP-Nonce": s.nonce})
        elif item.startswith("big."):
            # A well-formed sign-in answer padded to the given size in bytes.
            answer = {"access_token": "at-big", "token_type": "DPoP", "expires_in": 3600, "device_id": "dev-big",
                      "account": {"account_id": "acc-big", "email": "", "plan": ""}, "pad": ""}
            size = int(item[4:])
            answer["pad"] = "p" * (size - len(json.dumps(answer)))
            self.answer(200, answer)
        elif item.startswith("raw."):
            self.answer(200, b64url_decode(item[4:]))
        elif item.startswith("status."):
            _, code, error = item.split(".", 2)
            self.answer(int(code), {"error": error})
        return True

    def proof_or_refuse(self, method, url, status=400, token=None, jkt=None):
        s = self.state
        try:
            jkt, claims = s.verify_proof(self.headers.get("DPoP"), method, url, token, jkt)
        except ProofError as e:
            s.failures.append(str(e))
            self.answer(status, {"error": "invalid_dpop_proof", "error_description": str(e)})
            return None
        if not s.nonce_ok(claims):
            self.answer(status, {"error": "use_dpop_nonce"}, {"DPoP-Nonce": s.nonce})
            return None
        return jkt

    # ---- endpoints ----

    def par(self, body):
        s = self.state
        if self.headers.get("DPoP") or self.headers.get("Authorization"):
            s.failures.append("par carried credentials")
        if self.scripted("par"):
            return
        need = ["code_challenge", "code_challenge_method", "redirect_uri", "state", "dpop_jkt"]
        if any(not isinstance(body.get(k), str) for k in need) or body["code_challenge_method"] != "S256":
            self.answer(400, {"error": "invalid_request"})
            return
        request_uri = "urn:ietf:params:oauth:request_uri:" + secrets.token_urlsafe(16)
        s.pars[request_uri] = dict(body)
        self.answer(201, {"request_uri": request_uri, "verify_code": "VX-" + secrets.token_hex(3).upper(),
                          "expires_in": 600})

    def authorize(self, args):
        s = self.state
        par = s.pars.get(args.get("request_uri", ""))
        if args.get("client_id") != "ostrel-cli" or not par:
            self.answer(400, {"error": "invalid_request"})
            return
        code = "code-" + secrets.token_urlsafe(16)
        s.codes[code] = par
        query = urllib.parse.urlencode({"state": par["state"], "code": code, "iss": s.base})
        self.answer(200, {"redirect": par["redirect_uri"] + "?" + query, "code": code, "state": par["state"],
                          "iss": s.base, "redirect_uri": par["redirect_uri"]})

    def device_authorization(self, body):
        s = self.state
        if self.headers.get("DPoP") or self.headers.get("Authorization"):
            s.failures.append("device authorization carried credentials")
        if self.scripted("device_authorization"):
            return
        if body.get("client_id") != "ostrel-cli" or not isinstance(body.get("dpop_jkt"), str):
            self.answer(400, {"error": "invalid_request"})
            return
        device_code = "dc-" + secrets.token_urlsafe(24)
        user_code = secrets.token_hex(2).upper() + "-" + secrets.token_hex(2).upper()
        record = {"jkt": body["dpop_jkt"], "user_code": user_code, "approved": False,
                  "expires": s.now() + int(s.config["device_expires_in"])}
        s.devices[device_code] = record
        s.users[user_code] = record
        answer = {"device_code": device_code, "user_code": user_code,
                  "verification_uri": s.base + "/device",
                  "verification_uri_complete": s.base + "/device?user_code=" + user_code,
                  "expires_in": int(s.config["device_expires_in"])}
        if s.config["interval"] != "none":
            answer["interval"] = int(s.config["interval"])
        self.answer(200, answer)

    def signed_in(self, jkt):
        s = self.state
        s.device_count += 1
        device_id = "dev-%d" % s.device_count
        s.bound[device_id] = {"jkt": jkt, "revoked": False}
        token = s.issue_token(device_id, jkt)
        self.answer(200, {"access_token": token, "token_type": "DPoP", "expires_in": int(s.config["expires_in"]),
                          "device_id": device_id,
                          "account": {"account_id": "acc-42", "email": "ada@example.com", "plan": "studio"}},
                    {"DPoP-Nonce": s.nonce})

    def token(self, body, url):
        s = self.state
        grant = body.get("grant_type")
        if self.headers.get("Authorization"):
            s.failures.append("token request carried Authorization")
        jkt = self.proof_or_refuse("POST", url)
        if jkt is None:
            return
        if self.scripted("token"):
            return
        if grant == "authorization_code":
            par = s.codes.pop(body.get("code", ""), None)
            verifier = body.get("code_verifier", "")
            if not par or b64url(hashlib.sha256(verifier.encode()).digest()) != par["code_challenge"] \
                    or body.get("redirect_uri") != par["redirect_uri"] or jkt != par["dpop_jkt"]:
                self.answer(400, {"error": "invalid_grant"})
                return
            self.signed_in(jkt)
        elif grant == "urn:ietf:params:oauth:grant-type:device_code":
            record = s.devices.get(body.get("device_code", ""))
            if not record or jkt != record["jkt"]:
                self.answer(400, {"error": "invalid_grant"})
            elif s.now() > record["expires"]:
                self.answer(400, {"error": "expired_token"})
            elif not record["approved"]:
                self.answer(400, {"error": "authorization_pending"})
            else:
                del s.devices[body["device_code"]]
                self.signed_in(jkt)
        elif grant == "urn:ostrel:device":
            bound = s.bound.get(body.get("device_id", ""))
            if not bound or bound["revoked"] or bound["jkt"] != jkt:
                self.answer(400, {"error": "invalid_grant"})
                return
            token = s.issue_token(body["device_id"], jkt)
            self.answer(200, {"access_token": token, "token_type": "DPoP",
                              "expires_in": int(s.config["expires_in"])}, {"DPoP-Nonce": s.nonce})
        else:
            self.answer(400, {"error": "unsupported_grant_type"})

    def resource(self, method, url):
        s = self.state
        auth = self.headers.get("Authorization") or ""
        if not auth.startswith("DPoP "):
            self.answer(401, {"error": "invalid_token"})
            return
        token = auth[5:]
        record = s.tokens.get(token)
        if not record or s.now() > record["expires"]:
            self.answer(401, {"error": "invalid_token"})
            return
        if self.proof_or_refuse(method, url, 401, token, record["jkt"]) is None:
            return
        if self.scripted("resource"):
            return
        self.answer(200, {"ok": True, "device_id": record["device_id"], "path": self.path})

    # ---- control ----

    def control(self, what, args):
        s = self.state
        if what == "reset":
            s.reset()
        elif what == "config":
            s.config.update(args)
        elif what == "script":
            s.scripts.setdefault(args["endpoint"], []).extend(x for x in args.get("items", "").split(",") if x)
        elif what == "approve":
            s.users[args["user_code"]]["approved"] = True
        elif what == "register":
            s.bound[args["device_id"]] = {"jkt": args["jkt"], "revoked": False}
        elif what == "revoke":
            s.bound[args["device_id"]]["revoked"] = True
        elif what == "log":
            return {"proofs": s.proofs, "failures": s.failures, "requests": s.requests, "nonce": s.nonce}
        elif what == "failures":
            return {"failures": s.failures}
        elif what == "proofs":
            # The claims of the proofs checked so far, one line each with sorted members.
            return b"\n".join(json.dumps(p["claims"], sort_keys=True, separators=(",", ":")).encode()
                               for p in s.proofs)
        elif what == "files":
            s.files_dir = args["dir"]
        elif what == "file_mode":
            s.file_modes[args["path"]] = args["mode"]
        elif what == "last_request":
            return s.requests[-1] if s.requests else {}
        return {"ok": True}


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    scheme = "http"
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    base = "%s://127.0.0.1:%d" % (scheme, port)
    Handler.state = State(base)
    print(json.dumps({"base": base, "port": port}), flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
