// qv_screenshot.h: screenshots. A capture reads the window's presented frame back from the GPU over
// one or more frames on the main thread (optionally box-filtered on the GPU down to at most N pixels
// on its longer side), and three "screenshot-png" encoder threads turn finished images into PNG files so
// that frames keep flowing. Captures come from scripted runs (the "screenshot" step), from the
// application (qv_screenshot_request) and from the frame step's own driver; an application can
// take a capture over (the composited capture hook) or hold it until it is ready (the ready hook).
// Callers: the frame step (qv_screenshot_step while it records the frame, qv_screenshot_finish_frame after
// it is submitted), the scripted-run driver, applications, shutdown (qv_screenshot_shutdown).
// Threads: everything here on the main thread, except that the encoders share the job pool under
// one mutex with a condition variable (job states and the job count change only under it).
// Never: stalls the frame loop for a capture (except under --fixed-dt, which waits for the GPU so
// that offline runs capture deterministically); writes a PNG in place (it is written as "%.tmp"
// beside its name and renamed); follows a symbolic link while making the missing folders of a
// screenshot's path or writing its file.
#pragma once

#include "lib/base.h"

#define QV_SCREENSHOT_JOBS 3u
#define QV_SCREENSHOT_TIMEOUT_MS 3000u

typedef bool QvScreenshotReadyFn(const char* path, void* user);
typedef void QvScreenshotPixelsFn(const u8* pixels, u32 width, u32 height, u32 capture_width, u32 capture_height,
                                  void* user);
typedef void QvScreenshotCaptureFn(const char* path, void* user);

// Set together: the ready hook is polled once per frame and the capture starts on the frame it
// returns true; the pixels hook sees every finished image just before it is queued.
struct QvScreenshotHooks {
    QvScreenshotReadyFn* ready;
    QvScreenshotPixelsFn* pixels;
    void* user;
};

// false while a capture runs, a request is pending, the ready hook is awaited or any encoder job
// is queued or encoding, and for a path of 512 bytes or more (a cut one would name another file);
// else takes the path for the next capture.
bool qv_screenshot_request(const char* path);
bool qv_screenshot_busy(void);
// How the screenshot of the last qv_screenshot_request ended once it is no longer busy.
enum {
    QV_SCREENSHOT_NOT_WRITTEN = 0,  // its capture or its file failed, or none was taken
    QV_SCREENSHOT_WRITTEN = 1,
    QV_SCREENSHOT_HANDED_OVER = 2,  // the capture hook took it: the file is the application's to write
};
u32 qv_screenshot_outcome(void);
void qv_screenshot_set_capture_hook(QvScreenshotCaptureFn* hook, void* user);
void qv_screenshot_set_hooks(const QvScreenshotHooks* hooks);

// Starts a capture: waits for the ready hook when one is set, else captures now.
void qv_screenshot_begin(void);
void qv_screenshot_poll_ready(void);
void qv_screenshot_capture(void);
// Per frame, inside the frame before the application's frame hook: starts a pending request when
// nothing is busy and polls the ready hook.
void qv_screenshot_step(void);
// Per frame, just before the frame is ended: records a reduced capture's resize on the GPU
// (tex_mipgen_record_box_downsample) once its copy of the presented frame exists.
void qv_screenshot_record_frame(void);
// Per frame, after the frame was submitted: the readback's steps and time-outs.
void qv_screenshot_finish_frame(void);

// Encoder jobs queued or encoding (0 before the first capture); whether a job can be taken.
u32 qv_screenshot_jobs_pending(void);
bool qv_screenshot_job_free(void);
// True while the capture state machine runs or waits for the ready hook.
bool qv_screenshot_capturing(void);
// Stops the encoders once the queued jobs are written, joining each within 60 s.
void qv_screenshot_shutdown(void);

// The reduced size of a capture of width x height at most n pixels on its longer side (each side
// rounded to the nearest integer, at least 1); the full size when n is 0 or not smaller.
void qv_screenshot_reduced_size(u32 width, u32 height, u32 n, u32* out_width, u32* out_height);
// Box-filters packed 4-byte pixels from width x height down to out_width x out_height (each output
// pixel the mean of the source pixels its area covers, at least one): the CPU form of the capture's
// GPU resize, for callers holding pixels in memory.
void qv_screenshot_box_reduce(const u8* src, u32 width, u32 height, u8* dst, u32 out_width, u32 out_height);
// Writes bytes to path through "<path>.tmp" and a rename; the folders of path that do not exist
// yet are made, and neither they nor the file are reached through a symbolic link. 1 on success.
u32 qv_screenshot_write_file(const char* path, const void* bytes, u64 size);
