// net_stun.h: the STUN message codec used by ICE connectivity checks, the TURN client and the
// in-process TURN server: a parser into a flat StunMessage, the frame length of a TURN byte stream
// that mixes STUN and ChannelData, MESSAGE-INTEGRITY and FINGERPRINT, a writer into a caller
// buffer, the XOR address encoding and the TURN long-term key.
// Callers: the ICE agent, its TURN client, the ICE transport, the TURN server, tests and fuzzers.
// Threads: pure functions over caller memory (the long-term key uses the calling thread's
// temporary arena); any thread.
// Never: allocates, trusts a length it has not checked against the message, or keeps key material
// past the call (scratch holding a password is wiped).
#pragma once

#include "lib/base.h"
#include "lib/string_builder.h"
#include "os/os_net.h"

constexpr u32 STUN_MAGIC_COOKIE = 0x2112A442u;
constexpr u32 STUN_HEADER_SIZE = 20;
constexpr u32 STUN_FINGERPRINT_XOR = 0x5354554Eu;
constexpr u32 STUN_FRAME_INVALID = 0xFFFFFFFFu;

enum {
    STUN_CLASS_REQUEST = 0,
    STUN_CLASS_INDICATION = 1,
    STUN_CLASS_SUCCESS = 2,
    STUN_CLASS_ERROR = 3,
};

enum {
    STUN_METHOD_BINDING = 0x001,
    STUN_METHOD_ALLOCATE = 0x003,
    STUN_METHOD_REFRESH = 0x004,
    STUN_METHOD_SEND = 0x006,
    STUN_METHOD_DATA = 0x007,
    STUN_METHOD_CREATE_PERMISSION = 0x008,
    STUN_METHOD_CHANNEL_BIND = 0x009,
};

enum {
    STUN_ATTR_MAPPED_ADDRESS = 0x0001,
    STUN_ATTR_USERNAME = 0x0006,
    STUN_ATTR_MESSAGE_INTEGRITY = 0x0008,
    STUN_ATTR_ERROR_CODE = 0x0009,
    STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000A,
    STUN_ATTR_CHANNEL_NUMBER = 0x000C,
    STUN_ATTR_LIFETIME = 0x000D,
    STUN_ATTR_XOR_PEER_ADDRESS = 0x0012,
    STUN_ATTR_DATA = 0x0013,
    STUN_ATTR_REALM = 0x0014,
    STUN_ATTR_NONCE = 0x0015,
    STUN_ATTR_XOR_RELAYED_ADDRESS = 0x0016,
    STUN_ATTR_REQUESTED_TRANSPORT = 0x0019,
    STUN_ATTR_XOR_MAPPED_ADDRESS = 0x0020,
    STUN_ATTR_PRIORITY = 0x0024,
    STUN_ATTR_USE_CANDIDATE = 0x0025,
    STUN_ATTR_SOFTWARE = 0x8022,
    STUN_ATTR_ALTERNATE_SERVER = 0x8023,
    STUN_ATTR_FINGERPRINT = 0x8028,
    STUN_ATTR_ICE_CONTROLLED = 0x8029,
    STUN_ATTR_ICE_CONTROLLING = 0x802A,
};

// Presence flags of StunMessage.flags.
enum {
    STUN_HAS_XOR_MAPPED_ADDRESS = 0x1,
    STUN_HAS_XOR_RELAYED_ADDRESS = 0x2,
    STUN_HAS_XOR_PEER_ADDRESS = 0x4,
    STUN_HAS_USERNAME = 0x8,
    STUN_HAS_REALM = 0x10,
    STUN_HAS_NONCE = 0x20,
    STUN_HAS_DATA = 0x40,
    STUN_HAS_ERROR_CODE = 0x80,
    STUN_HAS_PRIORITY = 0x100,
    STUN_HAS_USE_CANDIDATE = 0x200,
    STUN_HAS_ICE_CONTROLLING = 0x400,
    STUN_HAS_ICE_CONTROLLED = 0x800,
    STUN_HAS_LIFETIME = 0x1000,
    STUN_HAS_CHANNEL_NUMBER = 0x2000,
    STUN_HAS_MESSAGE_INTEGRITY = 0x4000,
    STUN_HAS_FINGERPRINT = 0x8000,  // present and correct
    STUN_HAS_SOFTWARE = 0x10000,
    STUN_HAS_MAPPED_ADDRESS = 0x20000,
    STUN_HAS_ALTERNATE_SERVER = 0x40000,
    STUN_HAS_REQUESTED_TRANSPORT = 0x80000,
};

// One parsed message; every pointer points into the parsed bytes, which must outlive it.
struct StunMessage {
    u16 method;
    u16 msg_class;  // STUN_CLASS_*
    u8 transaction_id[12];
    const u8* bytes;
    u32 length;
    u32 flags;  // STUN_HAS_*
    OsNetAddress xor_mapped;
    OsNetAddress xor_relayed;
    OsNetAddress xor_peer;
    OsNetAddress mapped;
    OsNetAddress alternate_server;
    String username;
    String realm;
    String nonce;
    const u8* data;
    u32 data_length;
    String software;
    u16 error_code;
    String reason;
    u32 priority;
    u64 tie_breaker;  // ICE-CONTROLLING or ICE-CONTROLLED, whichever came last
    u32 lifetime;
    u16 channel_number;
    u8 requested_transport;
    u32 integrity_offset;  // offset of the MESSAGE-INTEGRITY attribute header
    u16 unknown[8];        // comprehension-required types this codec does not know
    u32 unknown_count;
};

struct StunWriter {
    u8* buffer;
    u32 capacity;
    u32 length;
    u32 overflow;  // sticky: every later append fails
};

// ---- Reading ----

// 1 when the bytes look like STUN: at least 20, first byte at most 3, the magic cookie and a length
// field that is a multiple of 4 (not compared with the datagram size).
i32 stun_is_message(const void* bytes, u32 length);
// 1 when the message is acceptable (out zeroed first); 0 refuses it whole.
i32 stun_parse(const void* bytes, u32 length, StunMessage* out);
// Length of the next frame on a TURN byte stream: 0 when more bytes are needed, STUN_FRAME_INVALID
// when the bytes are neither STUN nor ChannelData.
u32 stun_frame_length(const void* bytes, u32 available);
// 1 when MESSAGE-INTEGRITY is present and matches the key (a password's bytes for ICE, the
// 16-byte long-term key for TURN).
i32 stun_check_integrity(const StunMessage* message, const void* key, u32 key_length);
u16 stun_message_type(u16 method, u16 msg_class);
// Plain and XOR address values; 1 when well formed.
i32 stun_decode_address(const u8* value, u32 length, OsNetAddress* out);
i32 stun_decode_xor_address(const u8* value, u32 length, const u8 transaction_id[12], OsNetAddress* out);

// ---- Writing ----

void stun_writer_init(StunWriter* w, void* buffer, u32 capacity, u16 method, u16 msg_class,
                      const u8 transaction_id[12]);
// Reserves an attribute (padding zeroed, header length updated); its value area, or null on overflow.
u8* stun_add_attribute(StunWriter* w, u16 type, u32 length);
void stun_add_bytes(StunWriter* w, u16 type, const void* bytes, u32 length);
void stun_add_empty(StunWriter* w, u16 type);
void stun_add_u32(StunWriter* w, u16 type, u32 value);
void stun_add_u64(StunWriter* w, u16 type, u64 value);
void stun_add_error_code(StunWriter* w, u16 code, const char* reason);
void stun_add_xor_address(StunWriter* w, u16 type, const OsNetAddress* address);
void stun_add_integrity(StunWriter* w, const void* key, u32 key_length);
void stun_add_fingerprint(StunWriter* w);
// The message length, 0 after an overflow.
u32 stun_writer_length(const StunWriter* w);

// The reason phrase sent with an error code ("" for codes this subsystem does not send).
const char* stun_error_reason(u16 code);

// MD5(username ":" realm ":" password): the TURN long-term credential key.
void stun_long_term_key(String username, String realm, String password, u8 out[16]);
