// jwt.h: verification of JSON Web Tokens signed with RS256 against a JSON Web Key Set: the key
// set's RSA signing keys, a token's signature, its validity window (exp, nbf when present, iat, with
// a leeway) and its claims, returned whole for the caller to check (issuer, audience, subject).
// Callers: the networked-game server admitting players with identity tokens.
// Threads: no shared state; any lane. Scratch comes from the calling thread's temporary arenas
// (the one the caller's Allocator does not use) and is released before returning; keys and claims
// go to the caller's Allocator.
// Never: accepts another algorithm than RS256 ("none" included), a token naming a critical
// extension, a token outside its validity window, or logs (the caller logs jwt_result_name).
// Issuer and audience are not compared here: the caller compares them with what it expects.
#pragma once

#include "lib/base.h"
#include "lib/string_builder.h"

struct Allocator;

#define QV_JWT_MAX_TOKEN 8192u
#define QV_JWK_MAX_MODULUS 1024u

struct JwkKey {
    String kid;
    const u8* modulus;  // big-endian
    u32 modulus_length;
    u64 exponent;
};

struct JwkSet {
    JwkKey* keys;
    u32 count;
};

// Strings are empty when a claim is absent. aud given as one string is aud and aud_list[0]; given
// as an array, aud is its first string and aud_list holds them all.
struct JwtClaims {
    String iss;
    String sub;
    String aud;
    String nonce;
    String name;
    i64 iat;
    i64 exp;
    i64 nbf;  // 0 when absent
    String* aud_list;
    u32 aud_count;
};

enum JwtResult {
    JWT_OK = 0,
    JWT_MALFORMED = 1,
    JWT_UNKNOWN_KEY = 2,
    JWT_BAD_SIGNATURE = 3,
    JWT_EXPIRED = 4,
    JWT_ISSUED_IN_FUTURE = 5,
    JWT_NOT_YET_VALID = 6,  // now is before nbf - leeway
};

// 1 when at least one usable RS256 signing key was read.
i32 jwks_parse(const char* text, u32 length, Allocator* alloc, JwkSet* out);
// Reads one key object from just inside its '{' to its '}'; 1 when it is a usable key. *error is
// set when the object could not be scanned.
struct JsonScan;
i32 jwk_parse(JsonScan* scan, Allocator* alloc, JwkKey* out, i32* error);
// now: seconds since 1970, as the token's times. Claims are zeroed on any result but JWT_OK.
i32 jwt_verify(const JwkSet* keys, const char* token, u32 length, i64 now, u32 leeway, Allocator* alloc,
               JwtClaims* claims);
const char* jwt_result_name(i32 result);
// 1 when the token named this audience (as its one aud or in its aud array).
i32 jwt_has_audience(const JwtClaims* claims, String audience);
