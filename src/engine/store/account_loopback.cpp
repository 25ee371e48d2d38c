// account_loopback.cpp: the one-shot loopback HTTP listener that receives the sign-in redirect.
#include <string.h>

#include "engine/store/internal/account_internal.h"
#include "lib/crypto/crypto_util.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "lib/utf8.h"
#include "os/os_log.h"
#include "os/os_time.h"

// Tries IPv4 loopback first and IPv6 only when that listen fails, so on_ipv6 tells the caller
// which literal address to put in the redirect. The port is read back from the listener, so the
// value in loopback->port is the bound one. After this, account_loopback_pump does the work on
// each call, and account_loopback_close ends it.
i32 account_loopback_open(AccountLoopback* loopback, u16 port) {
    loopback->listener = os_tcp_listen_plain("127.0.0.1", port);
    if (!loopback->listener) {
        loopback->listener = os_tcp_listen_plain("::1", port);
        if (loopback->listener) {
            loopback->on_ipv6 = 1;
            QV_LOG_WARN("store", "ostrel login: 127.0.0.1:% would not listen; signing in through [::1]", port);
        }
    }
    if (!loopback->listener) return 0;
    loopback->port = os_tcp_listen_port(loopback->listener);
    return loopback->port != 0;
}

// Finds one query parameter and percent-decodes its value into allocator memory with a closing
// NUL. It returns 0 with *out empty when the name is absent, appears twice, has a broken escape or
// cannot be allocated. Names are compared as raw bytes, so an escaped name does not match. An
// empty value, as in "state=", counts as present.
i32 account_query_param(String query, const char* name, Allocator* allocator, String* out) {
    *out = String{"", 0};
    u32 name_len = cstr_len(name);
    const char* found = nullptr;
    u32 found_len = 0;
    u32 start = 0;
    // The bound is <= so that an empty query or a trailing '&' yields one last empty piece. After
    // the final piece start becomes query.len + 1, which ends the loop.
    while (start <= query.len) {
        u32 end = start;
        while (end < query.len && query.value[end] != '&') end++;
        const char* piece = query.value + start;
        u32 n = end - start;
        // The length test comes first: it keeps both memcmp and the read of piece[name_len] inside
        // the piece. With name "code", the piece "code=ab" has n 7, and the value is the 2 bytes
        // from offset 5.
        if (n > name_len && memcmp(piece, name, name_len) == 0 && piece[name_len] == '=') {
            if (found) return 0;  // a second piece of the same name makes it absent
            found = piece + name_len + 1;
            found_len = n - name_len - 1;
        }
        start = end + 1;
    }
    if (!found) return 0;
    // Decoding never lengthens the text, so found_len bytes plus the terminator are enough.
    char* value = (char*)allocator->alloc(allocator->user, found_len + 1, 16, 1);
    if (!value) return 0;
    u32 len = 0;
    for (u32 i = 0; i < found_len; i++) {
        char c = found[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            // Both hex digits must lie inside the value. "%41" has found_len 3, so at i 0 the test
            // 2 < 3 passes and gives 4 * 16 + 1 = 65, 'A'; "%4" fails it and rejects the whole
            // value.
            i32 hi = i + 2 < found_len ? char_hex_value(found[i + 1]) : -1;
            i32 lo = i + 2 < found_len ? char_hex_value(found[i + 2]) : -1;
            if (hi < 0 || lo < 0) return 0;
            c = (char)(hi * 16 + lo);
            i += 2;
        }
        value[len++] = c;
    }
    value[len] = 0;
    *out = String{value, len};
    return 1;
}

// The answer, queued whole; the sending side closes once it is out.
static void answer(AccountLoopback* loopback, AccountLoopbackSlot* slot, const char* status, const char* extra,
                   const char* body) {
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, nullptr);
    String text = string_fmt(&scratch.allocator,
                             "HTTP/1.1 %\r\n%Content-Type: text/plain; charset=utf-8\r\nContent-Length: %\r\n"
                             "Cache-Control: no-store\r\nConnection: close\r\n\r\n%",
                             FMT_ARGS(status, extra, cstr_len(body), body));
    os_tcp_send(slot->conn, text.value, text.len);
    temp_alloc_scope_end(&scratch);
    os_tcp_shutdown(slot->conn);
    // From here the pump stops reading this slot and only waits for the queued bytes to leave.
    slot->answered = 1;
    // Counts the 4xx answers; the 302 redirects that settle a sign-in are left out.
    if (status[0] == '4') loopback->rejected++;
}

// Clearing conn is what marks the slot free for the next accept. The head buffer stays attached
// and is reused by later connections.
static void close_slot(AccountLoopbackSlot* slot) {
    os_tcp_close(slot->conn);
    slot->conn = nullptr;
}

// A complete request head while a sign-in waits: answers it and says what it decided.
static u32 handle_request(AccountLoopback* loopback, AccountLoopbackSlot* slot, Allocator* allocator,
                          String expected_state, const char* issuer, const char* web_base, String* out_text) {
    const char* head = (const char*)slot->buffer;
    u32 line_len = 0;
    while (line_len + 1 < slot->received && !(head[line_len] == '\r' && head[line_len + 1] == '\n')) line_len++;
    // The length test guards the four-byte compare against a shorter first line.
    if (line_len < 4 || memcmp(head, "GET ", 4) != 0) {
        answer(loopback, slot, "405 Method Not Allowed", "Allow: GET\r\n", "");
        return ACCOUNT_CALLBACK_NONE;
    }
    u32 target_end = 4;
    while (target_end < line_len && head[target_end] != ' ') target_end++;
    // No second space means the request line has no protocol part after its target, so it is
    // malformed.
    if (target_end == line_len) {
        answer(loopback, slot, "400 Bad Request", "", "");
        return ACCOUNT_CALLBACK_NONE;
    }
    String target = {head + 4, target_end - 4};
    // Splits the target at the first '?': "/callback?state=x" gives path_len 9 and the query
    // "state=x". Without a '?' the query is empty, and the state check below then refuses the
    // request.
    u32 path_len = 0;
    while (path_len < target.len && target.value[path_len] != '?') path_len++;
    String query =
        path_len < target.len ? String{target.value + path_len + 1, target.len - path_len - 1} : String{"", 0};
    if (!string_eq(String{target.value, path_len}, String{"/callback", 9})) {
        answer(loopback, slot, "404 Not Found", "", "");
        return ACCOUNT_CALLBACK_NONE;
    }
    TempAllocScope scratch;
    temp_alloc_scope_begin(&scratch, allocator_arena(allocator));
    Allocator* s = &scratch.allocator;
    String state = {};
    u32 outcome = ACCOUNT_CALLBACK_NONE;
    // State is checked before any other parameter is looked at, so a stray request cannot end the
    // wait: it gets a 400 and the outcome stays NONE. Lengths are compared first because
    // crypto_equal reads state.len bytes from both sides.
    if (!account_query_param(query, "state", s, &state) || state.len != expected_state.len ||
        !crypto_equal(state.value, expected_state.value, state.len)) {
        answer(loopback, slot, "400 Bad Request", "",
               "This sign-in link does not belong to the ostrel login waiting here. Nothing was changed.\n");
        temp_alloc_scope_end(&scratch);
        return outcome;
    }
    String error = {}, code = {}, iss = {};
    // An error parameter wins over a code in the same query. Its text reaches the caller only if
    // it is at most 64 printable bytes; otherwise "access_denied" stands in.
    if (account_query_param(query, "error", s, &error)) {
        String location = string_fmt(s, "Location: %/cli/done?error=denied\r\n", FMT_ARGS(web_base));
        answer(loopback, slot, "302 Found", location.value, "");
        *out_text = error.len <= 64 && account_printable(error.value, error.len)
                        ? account_copy(error, allocator)
                        : account_copy_cstr("access_denied", allocator);
        outcome = ACCOUNT_CALLBACK_DECLINED;
    } else if (account_query_param(query, "code", s, &code) && account_text_fits(code, 1, ACCOUNT_TEXT_MAX) &&
               account_query_param(query, "iss", s, &iss) && string_eq(iss, String{issuer, cstr_len(issuer)})) {
        String location = string_fmt(s, "Location: %/cli/done\r\n", FMT_ARGS(web_base));
        answer(loopback, slot, "302 Found", location.value, "");
        *out_text = account_copy(code, allocator);
        outcome = ACCOUNT_CALLBACK_CODE;
    } else {
        // Reached with a valid state but no usable code, or an iss that differs from the issuer.
        // This also ends the sign-in, with out_text left empty.
        String location = string_fmt(s, "Location: %/cli/done?error=failed\r\n", FMT_ARGS(web_base));
        answer(loopback, slot, "302 Found", location.value, "");
        QV_LOG_ERROR("store", "ostrel login: the callback carried no code or the wrong issuer");
        outcome = ACCOUNT_CALLBACK_FAILED;
    }
    // The scratch copy of the code goes with the scope; it must not linger there.
    account_wipe_text(&code);
    temp_alloc_scope_end(&scratch);
    return outcome;
}

// One non-blocking style pass over the slots, meant to be called repeatedly: it accepts, reads,
// answers and closes whatever is ready. It returns NONE until a callback settles the sign-in, then
// that outcome once, with the code or error text in out_text. Later calls still matter, since they
// drain the answers.
u32 account_loopback_pump(AccountLoopback* loopback, Allocator* allocator, i32 waiting, String expected_state,
                          const char* issuer, const char* web_base, String* out_text) {
    *out_text = String{"", 0};
    u32 decided = ACCOUNT_CALLBACK_NONE;
    issuer = issuer ? issuer : "";
    web_base = web_base ? web_base : "";
    for (u32 i = 0; i < ACCOUNT_LOOPBACK_SLOTS; i++) {
        AccountLoopbackSlot* slot = &loopback->slots[i];
        // Each free slot takes at most one connection per pass. Once the listener is closed, slots
        // only finish what they hold.
        if (!slot->conn && loopback->listener) {
            slot->conn = os_tcp_accept(loopback->listener);
            if (slot->conn) {
                // The buffer is allocated on a slot's first use; received and answered must be
                // reset because the slot may have served an earlier connection.
                if (!slot->buffer)
                    slot->buffer = (u8*)allocator->alloc(allocator->user, ACCOUNT_LOOPBACK_HEAD_MAX, 16, 1);
                slot->received = 0;
                slot->answered = 0;
                slot->accepted_ns = os_now_ns();
                if (!slot->buffer) close_slot(slot);
            }
        }
        if (!slot->conn) continue;
        bool too_old = os_ns_to_ms(os_ns_elapsed(os_now_ns(), slot->accepted_ns)) > ACCOUNT_LOOPBACK_AGE_MS;
        u32 tcp_state = os_tcp_state(slot->conn);
        if (slot->answered) {
            // An answered slot is held until its bytes are out, so the browser gets its redirect.
            // Age and a failed connection bound that wait.
            if (os_tcp_send_pending(slot->conn) == 0 || too_old || tcp_state == OS_TCP_FAILED) close_slot(slot);
            continue;
        }
        i32 peer_closed = 0;
        if (slot->received < ACCOUNT_LOOPBACK_HEAD_MAX)
            slot->received += os_tcp_recv(slot->conn, slot->buffer + slot->received,
                                          ACCOUNT_LOOPBACK_HEAD_MAX - slot->received, &peer_closed);
        bool complete = false;
        // Looks for the blank line that ends a request head. The scan restarts at 0 each pass, so
        // a terminator split across two reads is still found.
        for (u32 k = 0; k + 4 <= slot->received && !complete; k++)
            complete = memcmp(slot->buffer + k, "\r\n\r\n", 4) == 0;
        // Completeness is tested before age and peer_closed, so a client that sends its whole head
        // and then closes its side is still answered.
        if (complete && waiting) {
            u32 outcome = handle_request(loopback, slot, allocator, expected_state, issuer, web_base, out_text);
            if (outcome != ACCOUNT_CALLBACK_NONE) {
                decided = outcome;
                // Clearing waiting makes a complete request in a later slot of this same pass get
                // 404, so a second callback cannot overwrite out_text.
                waiting = 0;
                account_loopback_close_listener(loopback);
            }
        } else if (complete) {
            answer(loopback, slot, "404 Not Found", "", "");
        } else if (slot->received >= ACCOUNT_LOOPBACK_HEAD_MAX) {
            answer(loopback, slot, "431 Request Header Fields Too Large", "", "");
        } else if (too_old || peer_closed || tcp_state == OS_TCP_CLOSED || tcp_state == OS_TCP_FAILED) {
            close_slot(slot);
        }
    }
    return decided;
}

// Tells whether an answer is still going out. Connections that were accepted but not yet answered
// do not count, so an idle browser connection does not hold up the end of the sign-in.
i32 account_loopback_busy(const AccountLoopback* loopback) {
    for (u32 i = 0; i < ACCOUNT_LOOPBACK_SLOTS; i++)
        if (loopback->slots[i].conn && loopback->slots[i].answered) return 1;
    return 0;
}

// Stops new connections but leaves the slots alone, which lets the pump finish the answer that
// settled the sign-in. A second call does nothing.
void account_loopback_close_listener(AccountLoopback* loopback) {
    if (!loopback->listener) return;
    os_tcp_listen_close(loopback->listener);
    loopback->listener = nullptr;
}

// Drops open connections even with answer bytes pending. To let the last redirect out, pump until
// account_loopback_busy returns 0 before calling this. Slot buffers are not freed here.
void account_loopback_close(AccountLoopback* loopback) {
    for (u32 i = 0; i < ACCOUNT_LOOPBACK_SLOTS; i++)
        if (loopback->slots[i].conn) close_slot(&loopback->slots[i]);
    account_loopback_close_listener(loopback);
}
