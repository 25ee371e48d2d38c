// Framing of the embedded-mode messages between a game and its hosting editor.
#include "lib/embed_codec.h"

#include <string.h>

static inline u32 embed_kind_has_text(u32 kind) {
    return kind == EMBED_KIND_TEXT_REQUEST || kind == EMBED_KIND_TEXT_REPLY;
}

void embed_reader_init(EmbedReader* r, void* buffer, u32 capacity, u32 accept_game_kinds) {
    r->buffer = (u8*)buffer;
    r->length = 0;
    r->capacity = capacity;
    r->read = 0;
    r->accept_game_kinds = accept_game_kinds ? 1 : 0;
    r->error = 0;
    r->skip_unknown = 0;
    r->skipped = 0;
}

u8* embed_reader_space(EmbedReader* r, u32* free_bytes) {
    if (r->read) {
        memmove(r->buffer, r->buffer + r->read, r->length - r->read);
        r->length -= r->read;
        r->read = 0;
    }
    *free_bytes = r->error ? 0 : r->capacity - r->length;
    return r->buffer + r->length;
}

void embed_reader_commit(EmbedReader* r, u32 n) {
    u32 room = r->capacity - r->length;
    r->length += n < room ? n : room;
}

i32 embed_reader_next(EmbedReader* r, EmbedMessage* out) {
    if (r->error) return -1;
    for (;;) {
        u32 held = r->length - r->read;
        if (held < EMBED_HEADER_SIZE) return 0;
        EmbedFrameHeader h;
        const u8* p = r->buffer + r->read;
        memcpy(&h, p, EMBED_HEADER_SIZE);
        // A kind of neither direction, when the owner asks to skip them, may have any frame's size.
        bool skip = r->skip_unknown && !embed_kind_is_host(h.kind) && !embed_kind_is_game(h.kind);
        u32 largest = EMBED_BODY_SIZE + (skip || embed_kind_has_text(h.kind) ? EMBED_MAX_TEXT : 0);
        u32 accepted = skip || (r->accept_game_kinds ? embed_kind_is_game(h.kind) : embed_kind_is_host(h.kind));
        if (!accepted || h.size < EMBED_BODY_SIZE || h.size > largest) {
            r->error = 1;
            return -1;
        }
        if (held < EMBED_HEADER_SIZE + h.size) return 0;
        r->read += EMBED_HEADER_SIZE + h.size;
        if (skip) {
            r->skipped++;
            continue;
        }
        memcpy(&h, p, sizeof(h));
        out->kind = h.kind;
        out->a = h.a;
        out->b = h.b;
        out->c = h.c;
        out->d = h.d;
        out->e = h.e;
        out->text = p + sizeof(h);
        out->text_length = h.size - EMBED_BODY_SIZE;
        return 1;
    }
}

void embed_writer_init(EmbedWriter* w, void* buffer, u32 capacity) {
    w->buffer = (u8*)buffer;
    w->length = 0;
    w->capacity = capacity;
}

u32 embed_writer_put(EmbedWriter* w, const EmbedMessage* m) {
    if (!embed_kind_is_host(m->kind) && !embed_kind_is_game(m->kind)) return 0;
    u32 text = embed_kind_has_text(m->kind) ? m->text_length : 0;
    if (text > EMBED_MAX_TEXT) return 0;
    if (w->capacity - w->length < text + sizeof(EmbedFrameHeader)) return 0;
    EmbedFrameHeader h;
    h.kind = (u16)m->kind;
    h.size = (u16)(EMBED_BODY_SIZE + text);
    h.a = m->a;
    h.b = m->b;
    h.c = m->c;
    h.d = m->d;
    h.e = m->e;
    u8* p = w->buffer + w->length;
    memcpy(p, &h, sizeof(h));
    if (text) memcpy(p + sizeof(h), m->text, text);
    w->length += (u32)sizeof(h) + text;
    return 1;
}

void embed_writer_consume(EmbedWriter* w, u32 n) {
    if (n >= w->length) {
        w->length = 0;
        return;
    }
    memmove(w->buffer, w->buffer + n, w->length - n);
    w->length -= n;
}
