// qv_embed.h: the game side of the embedding channel to the editor (Ostrel Studio), protocol 3: the
// start-up handshake, the editor's messages (view size and offset, input, focus, mute, screenshots,
// quit, pause, visibility, wake and notify events), the game's messages (hello answer, first
// present, cursor shapes, pointer lock and full-screen wishes, screenshot results, acknowledgements
// of frames presented at a new size), the queue towards the editor and its limit, sleeping while
// hidden and waiting while paused.
// Transport: the editor writes to standard input; the game writes to the pipe whose descriptor
// number QV_EMBED_PIPE names. The editor's view is an X window: the game's window is made inside
// it, at the view's offset and size, and selects no input of its own (the editor's window gets
// the input and forwards it as messages).
// Callers: process entry (start, the main loop's steps), the frame step's cursor requests.
// Threads: main thread only.
// Never: blocks on the pipe (a slow editor only fills the queue; a full queue closes the channel);
// takes a descriptor the editor names unless the process inherited it as that kind (os_event.h);
// trusts a message's size (the codec bounds every frame before it is read).
#pragma once

#include "app/app.h"
#include "lib/base.h"

#define QV_EMBED_PROTOCOL 3u
#define QV_EMBED_RECEIVE_BYTES 4208u
#define QV_EMBED_SEND_BYTES 16384u
#define QV_EMBED_PATH_BYTES 1025u

struct EmbedMessage;

// The handshake (before the window exists): false fails the start, and the process exits with 2.
bool qv_embed_start(void);
// The editor's view as the handshake left it: the X window to present into, the size in pixels and
// the scale (the device pixel ratio).
u64 qv_embed_surface(void);
void qv_embed_view(u32* width, u32* height, f32* scale);
// Process entry after engine start-up: focus and pause as the editor left them, the presentation.
void qv_embed_after_init(void);

// Once per main-loop pass: takes every complete message waiting on standard input.
void qv_embed_receive(void);
void qv_embed_handle(const EmbedMessage* message);
void qv_embed_send(const EmbedMessage* message);
void qv_embed_flush(void);
// Once per frame after presenting: present notice, size acknowledgement, screenshot result, flush.
void qv_embed_after_frame(void);
// Places the game's window at the view's offset and size inside the editor's view.
void qv_embed_apply_presentation(void);

u32 qv_embed_should_sleep_hidden(void);
void qv_embed_sleep_hidden(void);
u32 qv_embed_should_wait_paused(void);
void qv_embed_wait(void);
f32 qv_embed_frame_dt(f32 dt, f32 nominal_dt);
void qv_embed_set_paused(u32 paused);
void qv_embed_set_view(u32 width, u32 height, f32 scale);
// Blocking: waits for input first. 0 at the end of standard input, a failed read or a broken stream.
u32 qv_embed_read_more(u32 blocking);

// The embedded run's input window: an unmapped input-only window of class "QVEmbedInput" that holds
// the run's XInput2 raw-event selection (the game's window inside the editor's view selects no
// input). Process entry makes it right after the window; gamepads are read from their devices
// whatever the focus, so they need nothing of it. Its X window id; 0 when not embedded.
u32 qv_embed_input_window(void);
// Embedded: the application's cursor shape, sent to the editor when it changes.
void qv_embed_cursor(i32 shape);
// The game's window asks the editor to lock the pointer or go full screen (OS_WINDOW_HOST_*, os_window.h).
void qv_embed_host_request(u32 what, u32 on);

// A drawing surface the system owns, handed to the engine (size in points) or taken back. Both do
// nothing and return 0 unless the engine runs with a GPU. With a native window they return what
// the GPU backend's surface replacement or release returns: this backend presents only into its
// own window and takes no such surface, so that is 0.
u32 qv_surface_set(void* surface, u32 width, u32 height, f32 device_dpr, QvInsets insets);
u32 qv_surface_lost(void);
