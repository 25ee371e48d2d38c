// Counts the WARN lines (the memory audits' findings) that a log capture holds with a given text.
#pragma once

#include <string>

#include "support/test_log_capture.h"

inline u32 audit_lines(const TestLogCapture& log, const std::string& text) {
    u32 n = 0;
    for (const TestLogCapture::Line& l : log.lines)
        n += l.level == OS_LOG_WARN && l.message.find(text) != std::string::npos;
    return n;
}
