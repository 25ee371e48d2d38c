# Makes a JSON Web Key Set and tokens for the JWT tests with Python's cryptography package:
# prints "jwks <json>" and then one "<case> <token>" line per case, times relative to argv[1].
import base64
import json
import sys

from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

now = int(sys.argv[1])


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def num(n):
    return b64(n.to_bytes((n.bit_length() + 7) // 8, "big"))


def jwk(key, kid, **extra):
    pub = key.public_key().public_numbers()
    return dict(kty="RSA", kid=kid, n=num(pub.n), e=num(pub.e), **extra)


good = rsa.generate_private_key(public_exponent=65537, key_size=2048)
other = rsa.generate_private_key(public_exponent=65537, key_size=2048)
ec_key = ec.generate_private_key(ec.SECP256R1()).public_key().public_numbers()
print("jwks " + json.dumps({"keys": [
    {"kty": "EC", "crv": "P-256", "kid": "ec", "x": num(ec_key.x), "y": num(ec_key.y)},
    jwk(other, "enc", use="enc"),
    "not a key",
    jwk(good, "k1", alg="RS256", use="sig"),
]}))


def token(claims, header=None, key=good, raw_payload=None):
    head = b64(json.dumps(header or {"alg": "RS256", "kid": "k1", "typ": "JWT"}).encode())
    body = b64(raw_payload if raw_payload is not None else json.dumps(claims).encode())
    signing_input = (head + "." + body).encode()
    return head + "." + body + "." + b64(key.sign(signing_input, padding.PKCS1v15(), hashes.SHA256()))


base = {"iss": "https://id.example", "sub": "player-7", "aud": ["game", "store"], "nonce": "n-1",
        "name": "Ana \u00e9", "iat": now - 10, "exp": now + 3600}


def claims(**changes):
    c = dict(base)
    for k, v in changes.items():
        if v is None:
            c.pop(k, None)
        else:
            c[k] = v
    return c


cases = {
    "valid": token(base),
    "aud_string": token(claims(aud="game")),
    "exp_at_leeway": token(claims(exp=now - 60)),
    "expired": token(claims(exp=now - 61)),
    "iat_at_leeway": token(claims(iat=now + 60)),
    "issued_in_future": token(claims(iat=now + 61)),
    "nbf_at_leeway": token(claims(nbf=now + 60)),
    "not_yet_valid": token(claims(nbf=now + 61)),
    "wrong_key": token(base, key=other),
    "unknown_kid": token(base, header={"alg": "RS256", "kid": "k9"}),
    "no_kid": token(base, header={"alg": "RS256"}),
    "empty_kid": token(base, header={"alg": "RS256", "kid": ""}),
    "lowercase_alg": token(base, header={"alg": "rs256", "kid": "k1"}),
    "ps256": token(base, header={"alg": "PS256", "kid": "k1"}),
    "crit": token(base, header={"alg": "RS256", "kid": "k1", "crit": ["exp"]}),
    "exp_string": token(claims(exp=str(now + 3600))),
    "exp_fraction": token(claims(exp=now + 3600.5)),
    "no_iat": token(claims(iat=None)),
    "payload_array": token(None, raw_payload=b"[1,2]"),
    # A repeated claim: the last one holds.
    "aud_twice": token(None, raw_payload=(json.dumps(base)[:-1] + ', "aud": ["store", "web"]}').encode()),
}
# alg none: no signature at all.
none_head = b64(json.dumps({"alg": "none", "kid": "k1"}).encode())
cases["alg_none"] = none_head + "." + b64(json.dumps(base).encode()) + "."
# HS256 keyed with the public key's modulus: the classic confusion of a verifier that trusts "alg".
hs_head = b64(json.dumps({"alg": "HS256", "kid": "k1"}).encode())
hs_body = b64(json.dumps(base).encode())
mac = hmac.HMAC(good.public_key().public_numbers().n.to_bytes(256, "big"), hashes.SHA256())
mac.update((hs_head + "." + hs_body).encode())
cases["hs256_with_public_key"] = hs_head + "." + hs_body + "." + b64(mac.finalize())
cases["padded_signature"] = cases["valid"] + "=="
for name, value in cases.items():
    print(name + " " + value)
