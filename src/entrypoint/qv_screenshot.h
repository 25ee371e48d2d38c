// qv_screenshot.h: screenshots of the presented frame. A capture asked for by a scripted run
// (qv_commands) is read back from the GPU's swap chain over the following frames on the main
// thread and written as a PNG file at the script's screenshot path.
// Callers: the scripted-run driver (qv_screenshot_capture), the frame step after the GPU frame ends
// (qv_screenshot_finish_frame).
// Threads: main thread only.
// Never: stalls the frame loop waiting for the GPU (except under --fixed-dt, where a capture is
// made deterministic by waiting for the GPU to go idle); runs two captures at once.
#pragma once

#include "lib/base.h"

// Milliseconds a capture may take before it is given up with an error.
#define QV_SCREENSHOT_TIMEOUT_MS 3000u

// Starts a capture of the window's next presented frame at qv_screenshot_path(); without a GPU it
// warns "screenshot ignored: no gpu device, so nothing was rendered" and does nothing.
void qv_screenshot_capture(void);
// Per-frame work after the GPU frame was submitted: asks for the swap-chain readback, then polls it
// and encodes and writes the PNG once it arrives (or gives up after the time-out).
void qv_screenshot_finish_frame(void);
// True while a capture is under way.
u32 qv_screenshot_busy(void);
