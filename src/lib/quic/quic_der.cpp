// DER reading and writing, PBKDF2, the base64 table and the UTC calendar.
#include "lib/quic/quic_der.h"

#include <string.h>

#include "lib/base64.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/p256.h"
#include "lib/crypto/sha256.h"

// DER elements are read and written here over the byte cursor, and the writers combine them into
// names, keys and signed structures. Reading goes one element at a time: quic_der_read moves the
// parent past the element and returns a sub-reader over its content. Writing puts content between
// quic_der_begin and quic_der_end, and nested elements must be closed innermost first because
// closing may shift the content to make room for a longer length. The time functions share the
// calendar conversions at the end, while key derivation and the base64 lookup stand alone.
const u8 QUIC_OID_EC_PUBLIC_KEY[7] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const u8 QUIC_OID_PRIME256V1[8] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const u8 QUIC_OID_ECDSA_SHA256[8] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
const u8 QUIC_OID_COMMON_NAME[3] = {0x55, 0x04, 0x03};
const u8 QUIC_OID_RSA_ENCRYPTION[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
static const u8 QUIC_OID_LOCAL_KEY_ID[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x15};

int quic_der_read(QuicReader* r, u8 tag, QuicReader* element) {
    *element = {};
    // The element starts as a failed reader, so a caller that ignores a 0 result cannot read stale
    // content from it.
    element->error = 1;
    if (r->error || !r->cur) {
        r->error = 1;
        return 0;
    }
    // A peek: a different tag, or none at the end of the input, stays for the next expected element
    // (optional elements are tested this way); callers test the result for required ones.
    if (r->cur == r->end || r->cur[0] != tag) return 0;
    QuicCursor saved = *r;
    quic_rd_u8(r);
    u32 first = quic_rd_u8(r), len = first;
    if (first & 0x80) {
        u32 n = first & 0x7F;
        // In the long form the low seven bits count the length bytes: 0x82 0x01 0x00 means two
        // bytes and a length of 256. A count of zero or above three is refused.
        if (n < 1 || n > 3) r->error = 1;
        len = n >= 1 && n <= 3 ? (u32)(n == 1 ? quic_rd_u8(r) : n == 2 ? quic_rd_u16(r) : quic_rd_u24(r)) : 0;
    }
    const u8* content = quic_rd_bytes(r, len);
    // A bad length or truncated content puts the parent back at the tag with its error set, unlike
    // a tag mismatch, which leaves the error clear.
    if (r->error) {
        saved.error = 1;
        *r = saved;
        return 0;
    }
    *element = quic_rd_init(content, len);
    return 1;
}

int quic_der_skip(QuicReader* r) {
    // Two bytes are the least an element can take, one for the tag and one for the length. Passing
    // the element's own tag below means the tag comparison cannot fail.
    if (!r->cur || quic_rd_remaining(r) < 2) {
        r->error = 1;
        return 0;
    }
    QuicReader element;
    return quic_der_read(r, r->cur[0], &element);
}

int quic_der_read_uint(QuicReader* r, const u8** bytes, u32* length) {
    QuicReader e;
    if (!quic_der_read(r, QUIC_DER_INTEGER, &e)) return 0;
    u32 n = quic_rd_remaining(&e);
    // An empty integer or one with its top bit set, which DER reads as negative, is refused. The
    // parent has already moved past it and its error stays clear. A leading zero byte is left in
    // the returned bytes.
    if (!n || e.cur[0] >= 0x80) return 0;
    *bytes = e.cur;
    *length = n;
    return 1;
}

// The bytes must already be known to be ASCII digits; nothing is checked here. "24" gives 2 * 10 +
// 4 = 24.
u32 quic_der_digits(const u8* bytes, u32 count) {
    u32 v = 0;
    for (u32 i = 0; i < count; i++) v = v * 10 + (u32)(bytes[i] - 0x30);
    return v;
}

int quic_der_read_time(QuicReader* r, u64* seconds) {
    if (!r->cur || quic_rd_remaining(r) < 1) {
        r->error = 1;
        return 0;
    }
    u8 tag = r->cur[0];
    // Another tag returns 0 without moving the reader or setting its error, so an optional time
    // can be probed.
    if (tag != QUIC_DER_UTC_TIME && tag != QUIC_DER_GENERALIZED_TIME) return 0;
    QuicReader e;
    if (!quic_der_read(r, tag, &e)) return 0;
    // The lengths are 12 digits plus Z with a two-digit year, and 14 digits plus Z with a
    // four-digit year.
    u32 n = quic_rd_remaining(&e), want = tag == QUIC_DER_UTC_TIME ? 13 : 15;
    if (n != want || e.cur[n - 1] != 'Z') return 0;
    for (u32 i = 0; i + 1 < n; i++)
        if (e.cur[i] < '0' || e.cur[i] > '9') return 0;
    const u8* p = e.cur;
    i32 year;
    if (tag == QUIC_DER_UTC_TIME) {
        u32 yy = quic_der_digits(p, 2);
        // Two-digit years cover 1950 to 2049: 49 becomes 2049 and 50 becomes 1950.
        year = (i32)(yy < 50 ? 2000 + yy : 1900 + yy);
        p += 2;
    } else {
        year = (i32)quic_der_digits(p, 4);
        p += 4;
    }
    // February is listed with 29 days so that the table check passes a leap day; the leap test
    // below then settles it.
    static const u8 month_days[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    i32 month = (i32)quic_der_digits(p, 2), day = (i32)quic_der_digits(p + 2, 2);
    i32 hour = (i32)quic_der_digits(p + 4, 2), minute = (i32)quic_der_digits(p + 6, 2);
    i32 second = (i32)quic_der_digits(p + 8, 2);
    if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1]) return 0;
    // Century years count only when divisible by 400, so 29 February is accepted in 2000 and
    // refused in 2100.
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    if (month == 2 && day == 29 && !leap) return 0;
    // A field out of range names no instant; carrying it into the next day or month would move
    // the validity instead of refusing it.
    if (hour > 23 || minute > 59 || second > 59) return 0;
    *seconds = quic_unix_from_civil(year, month, day, hour, minute, second);
    return 1;
}

// A position that works for both real and counting writers, so lengths are measured without
// pointer arithmetic on a null cursor.
static u64 quic_der_pos(const QuicWriter* w) {
    return w->cur ? (u64)(uintptr_t)w->cur : w->counted;
}

// Writes the tag and a one-byte length placeholder, then returns where the content starts. The
// mark is meaningful only to quic_der_end on the same writer.
u64 quic_der_begin(QuicWriter* w, u8 tag) {
    quic_wr_u8(w, tag);
    quic_wr_u8(w, 0);
    return quic_der_pos(w);
}

void quic_der_end(QuicWriter* w, u64 mark) {
    if (w->error) return;
    u64 len = quic_der_pos(w) - mark;
    // Extra length bytes beyond the placeholder: 100 bytes of content need none, 200 need one
    // (0x81 0xC8) and 300 need two (0x82 0x01 0x2C). Content of 65536 bytes or more sets the
    // error.
    u32 extra = len < 128 ? 0 : len < 256 ? 1 : len < 65536 ? 2 : 3;
    if (extra == 3 || quic_wr_remaining(w) < extra) {
        w->error = 1;
        return;
    }
    // Counting mode adds the same extra bytes, so a measured size matches what a real write
    // produces.
    if (!w->cur) {
        w->counted += extra;
        return;
    }
    u8* content = w->cur - len;
    // The ranges overlap, hence memmove. Marks of enclosing elements lie before the moved bytes
    // and stay valid, but a mark taken inside this content would not.
    if (extra) memmove(content + extra, content, len);
    w->cur += extra;
    if (extra == 0) {
        content[-1] = (u8)len;
    } else if (extra == 1) {
        content[-1] = 0x81;
        content[0] = (u8)len;
    } else {
        content[-1] = 0x82;
        content[0] = (u8)(len >> 8);
        content[1] = (u8)len;
    }
}

static void quic_der_put_raw(QuicWriter* w, u8 tag, const void* bytes, u32 count) {
    u64 m = quic_der_begin(w, tag);
    quic_wr_bytes(w, bytes, count);
    quic_der_end(w, m);
}

void quic_der_put_octets(QuicWriter* w, const void* bytes, u32 count) {
    quic_der_put_raw(w, QUIC_DER_OCTET_STRING, bytes, count);
}

// The length is written as a single byte, so count must stay below 128.
void quic_der_put_oid(QuicWriter* w, const u8* content, u32 count) {
    quic_wr_u8(w, QUIC_DER_OID);
    quic_wr_u8(w, count);
    quic_wr_bytes(w, content, count);
}

void quic_der_put_algorithm(QuicWriter* w, const u8* oid, u32 count) {
    u64 alg = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_oid(w, oid, count);
    quic_der_end(w, alg);
}

// Writes the shortest non-negative form: 0 is one zero byte, 65537 is 01 00 01, and 128 is 00 80
// because a leading 0x80 would read as negative.
void quic_der_put_uint(QuicWriter* w, u32 value) {
    u8 b[5] = {0, (u8)(value >> 24), (u8)(value >> 16), (u8)(value >> 8), (u8)value};
    u32 start = 1;
    while (start < 4 && b[start] == 0) start++;
    if (b[start] & 0x80) start--;
    quic_der_put_raw(w, QUIC_DER_INTEGER, b + start, 5 - start);
}

// Only the last two decimal digits are written, so quic_der_put_time can pass a whole year: 2031
// gives "31".
void quic_der_put_2digits(QuicWriter* w, u32 value) {
    quic_wr_u8(w, '0' + value / 10 % 10);
    quic_wr_u8(w, '0' + value % 10);
}

void quic_der_put_time(QuicWriter* w, u64 seconds) {
    QuicCivilTime t;
    quic_civil_from_unix(&t, seconds);
    // This matches the two-digit window in quic_der_read_time. From 2050 on, the century is
    // written first, "20" and then "50".
    bool utc = t.year < 2050;
    u64 m = quic_der_begin(w, utc ? QUIC_DER_UTC_TIME : QUIC_DER_GENERALIZED_TIME);
    if (!utc) quic_der_put_2digits(w, (u32)t.year / 100);
    quic_der_put_2digits(w, (u32)t.year);
    quic_der_put_2digits(w, (u32)t.month);
    quic_der_put_2digits(w, (u32)t.day);
    quic_der_put_2digits(w, (u32)t.hour);
    quic_der_put_2digits(w, (u32)t.minute);
    quic_der_put_2digits(w, (u32)t.second);
    quic_wr_u8(w, 'Z');
    quic_der_end(w, m);
}

// Builds a name with a single common-name attribute, nested as sequence, set, sequence. The name
// must be NUL-terminated, as strlen sets its length.
void quic_der_put_cn_name(QuicWriter* w, const char* name) {
    u64 seq = quic_der_begin(w, QUIC_DER_SEQUENCE);
    u64 set = quic_der_begin(w, QUIC_DER_SET);
    u64 atv = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_oid(w, QUIC_OID_COMMON_NAME, sizeof QUIC_OID_COMMON_NAME);
    quic_der_put_raw(w, QUIC_DER_UTF8_STRING, name, (u32)strlen(name));
    quic_der_end(w, atv);
    quic_der_end(w, set);
    quic_der_end(w, seq);
}

static void quic_der_put_ec_algorithm(QuicWriter* w) {
    u64 alg = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_oid(w, QUIC_OID_EC_PUBLIC_KEY, sizeof QUIC_OID_EC_PUBLIC_KEY);
    quic_der_put_oid(w, QUIC_OID_PRIME256V1, sizeof QUIC_OID_PRIME256V1);
    quic_der_end(w, alg);
}

static void quic_der_put_point_bits(QuicWriter* w, const u8 point[65]) {
    u64 bits = quic_der_begin(w, QUIC_DER_BIT_STRING);
    // A bit string's content begins with its count of unused trailing bits, 0 here because the
    // point is whole bytes.
    quic_wr_u8(w, 0);
    quic_wr_bytes(w, point, 65);
    quic_der_end(w, bits);
}

void quic_der_put_p256_spki(QuicWriter* w, const u8 point[65]) {
    u64 spki = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_ec_algorithm(w);
    quic_der_put_point_bits(w, point);
    quic_der_end(w, spki);
}

// The outer structure holds version 0, the algorithm and an octet string whose content is itself
// DER: version 1, the 32-byte scalar and the public point under a context tag. The octet string is
// therefore opened like any other nested element.
void quic_der_put_ec_pkcs8(QuicWriter* w, const u8 scalar[32], const u8 point[65]) {
    u64 info = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_uint(w, 0);
    quic_der_put_ec_algorithm(w);
    u64 octets = quic_der_begin(w, QUIC_DER_OCTET_STRING);
    u64 key = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_uint(w, 1);
    quic_der_put_octets(w, scalar, 32);
    u64 pub = quic_der_begin(w, QUIC_DER_CONTEXT1);
    quic_der_put_point_bits(w, point);
    quic_der_end(w, pub);
    quic_der_end(w, key);
    quic_der_end(w, octets);
    quic_der_end(w, info);
}

void quic_der_put_local_key_id(QuicWriter* w, const u8 id[32]) {
    u64 attrs = quic_der_begin(w, QUIC_DER_SET);
    u64 attr = quic_der_begin(w, QUIC_DER_SEQUENCE);
    quic_der_put_oid(w, QUIC_OID_LOCAL_KEY_ID, sizeof QUIC_OID_LOCAL_KEY_ID);
    u64 values = quic_der_begin(w, QUIC_DER_SET);
    quic_der_put_octets(w, id, 32);
    quic_der_end(w, values);
    quic_der_end(w, attr);
    quic_der_end(w, attrs);
}

// Wraps the signed bytes, the algorithm and the signature in one sequence. Returns 0 when signing
// fails or the output does not fit. The header goes into out before tbs is copied, so the two
// buffers must not overlap.
u32 quic_der_sign_p256(const u8* tbs, u32 tbs_len, const u8 private_key[32], CryptoRng* rng, u8* out, u32 out_size) {
    u8 digest[32], sig[64], sig_der[72];
    sha256(tbs, tbs_len, digest);
    if (!p256_sign(private_key, digest, rng, sig)) return 0;
    u32 sig_len = p256_sig_to_der(sig, sig_der);
    QuicWriter w;
    quic_wr_init(&w, out, out_size);
    u64 outer = quic_der_begin(&w, QUIC_DER_SEQUENCE);
    quic_wr_bytes(&w, tbs, tbs_len);
    quic_der_put_algorithm(&w, QUIC_OID_ECDSA_SHA256, sizeof QUIC_OID_ECDSA_SHA256);
    u64 bits = quic_der_begin(&w, QUIC_DER_BIT_STRING);
    quic_wr_u8(&w, 0);
    quic_wr_bytes(&w, sig_der, sig_len);
    quic_der_end(&w, bits);
    quic_der_end(&w, outer);
    return w.error ? 0 : quic_wr_offset(&w, out);
}

// Computes just the first PBKDF2 block, which is the whole 32-byte output. Each round feeds the
// previous HMAC result back in and XORs the new one into out. An iteration count of 0 gives the
// same result as 1.
void quic_pbkdf2_sha256(const void* password, u32 password_len, const u8* salt, u32 salt_len, u32 iterations,
                        u8 out[32]) {
    u8 u[32];
    HmacSha256 h;
    hmac_sha256_init(&h, password, password_len);
    hmac_sha256_update(&h, salt, salt_len);
    // The block index 1, big-endian, is appended to the salt for the first round only.
    const u8 index[4] = {0, 0, 0, 1};
    hmac_sha256_update(&h, index, 4);
    hmac_sha256_final(&h, u);
    memcpy(out, u, 32);
    for (u32 i = 1; i < iterations; i++) {
        hmac_sha256(password, password_len, u, 32, u);
        for (u32 j = 0; j < 32; j++) out[j] ^= u[j];
    }
    // The last round value and the HMAC state derive from the password, so they are cleared before
    // the stack is released.
    crypto_wipe(u, sizeof u);
    crypto_wipe(&h, sizeof h);
}

i32 quic_base64_value(u8 c) {
    u32 v = base64_char_value(c);
    return v == 0xFFFFFFFFu ? -1 : (i32)v;
}

// Days from 1970-01-01 counted through March-based years in 400-year eras.
void quic_civil_from_unix(QuicCivilTime* out, u64 seconds) {
    u64 days = seconds / 86400, rest = seconds % 86400;
    out->hour = (i32)(rest / 3600);
    out->minute = (i32)(rest / 60 % 60);
    out->second = (i32)(rest % 60);
    // Shifts the day count to start at 1 March of year 0, so a leap day falls at the end of its
    // counted year. An era of 400 such years is 146097 days.
    u64 z = days + 719468;
    u64 era = z / 146097;
    u64 doe = z - era * 146097;
    // Removes the leap days before dividing by 365. For 2000-02-29, day 11016, z is 730484, era is
    // 4, doe is 146096 and yoe comes out as 399, not 400.
    u64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    u64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    u64 mp = (5 * doy + 2) / 153;
    // mp counts months from March as 0. In the same example doy is 365 and mp is 11, giving day
    // 365 - 337 + 1 = 29 and month 2.
    out->day = (i32)(doy - (153 * mp + 2) / 5 + 1);
    out->month = (i32)(mp < 10 ? mp + 3 : mp - 9);
    // January and February end the March-based year, so they belong to the next calendar year: 399
    // + 1600 + 1 = 2000.
    out->year = (i32)(yoe + era * 400 + (out->month <= 2));
}

// The inverse of quic_civil_from_unix. The fields are not checked here; quic_der_read_time
// validates them before calling.
u64 quic_unix_from_civil(i32 year, i32 month, i32 day, i32 hour, i32 minute, i32 second) {
    i64 y = year - (month <= 2);
    i64 era = (y >= 0 ? y : y - 399) / 400;
    i64 yoe = y - era * 400;
    i64 mp = month > 2 ? month - 3 : month + 9;
    // (153 * mp + 2) / 5 is the number of days before month mp, counted from 1 March: 31 for April
    // (mp 1) and 61 for May (mp 2).
    i64 doy = (153 * mp + 2) / 5 + day - 1;
    i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    i64 days = era * 146097 + doe - 719468;
    return (u64)(days * 86400 + hour * 3600 + minute * 60 + second);
}
