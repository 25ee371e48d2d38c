// Build failure classification from compiler output.
#include "lib/diag/build_failure.h"

#include <string.h>

#include "lib/string_builder.h"

namespace {

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The first occurrence of needle in text[0, length), or -1.
i64 find(const char* text, u32 length, const char* needle) {
    u32 n = cstr_len(needle);
    // Testing n <= length first matters because length - n is unsigned and would wrap for a needle
    // longer than the text.
    for (u32 i = 0; n <= length && i <= length - n; i++) {
        if (memcmp(text + i, needle, n) == 0) return i;
    }
    return -1;
}

bool starts_with(const char* text, u32 length, const char* prefix) {
    u32 n = cstr_len(prefix);
    return length >= n && memcmp(text, prefix, n) == 0;
}

void skip_dot_prefixes(BuildPath* path) {
    // "././a.c" becomes "a.c", while a leading "../" stays because its second character is no
    // separator.
    while (path->length >= 2 && path->text[0] == '.' && is_sep(path->text[1])) {
        path->text += 2;
        path->length -= 2;
    }
}

// Walks the lines of the output; calls visit(line, length) until it returns true.
template <typename Visit>
bool each_line(const char* output, u32 length, Visit visit) {
    u32 start = 0;
    while (start < length) {
        u32 end = start;
        while (end < length && output[end] != '\n') end++;
        // A last line without a line feed is visited too; a carriage return before the line feed
        // stays part of the line.
        if (visit(output + start, end - start)) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

i32 build_error_path(const char* line, u32 length, const char* marker, BuildPath* out) {
    i64 at = find(line, length, marker);
    // A marker at position 0 is refused as well, so line[m - 1] below exists.
    if (at <= 0) return 0;
    u32 m = (u32)at;
    if (line[m - 1] == ')') {
        // MSVC form: in "src/a.cpp(12): error" the marker is at 13, the scan runs from 11 back to
        // '(' at 9, and the path is the first 9 bytes.
        i64 open = (i64)m - 2;
        while (open >= 0 && line[open] != '(') open--;
        if (open <= 0) return 0;
        *out = BuildPath{line, (u32)open};
        return 1;
    }
    // Clang form, read backwards: in "src/a.cpp:12:5: error" the marker is at 14, p stops on the
    // colon at 12, and q on the one at 9, which ends the path. With a line number alone, q finds
    // no second number and the first colon stands.
    i64 p = (i64)m - 1;
    while (p >= 0 && is_digit(line[p])) p--;
    // Without digits before the marker there is no location, so "clang: error:" fails here and is
    // left to build_toolchain_error.
    if (p == (i64)m - 1 || p < 0 || line[p] != ':') return 0;
    i64 colon = p;
    i64 q = colon - 1;
    while (q >= 0 && is_digit(line[q])) q--;
    if (q < colon - 1 && q >= 0 && line[q] == ':') colon = q;
    if (colon <= 0) return 0;
    *out = BuildPath{line, (u32)colon};
    return 1;
}

i32 build_error_path_any(const char* line, u32 length, BuildPath* out) {
    return build_error_path(line, length, ": error", out) || build_error_path(line, length, ": fatal error", out);
}

i32 build_first_error_path(const char* output, u32 length, BuildPath* out) {
    return each_line(output, length, [&](const char* line, u32 n) { return build_error_path_any(line, n, out) != 0; });
}

i32 build_toolchain_error(const char* output, u32 length) {
    return each_line(output, length, [](const char* line, u32 n) {
        if (starts_with(line, n, "cl : Command line error")) return true;
        if (!starts_with(line, n, "clang")) return false;
        for (u32 i = 5; i < n; i++) {
            // The tool's name ends at the first colon or blank: "clang++: error:" matches, "clang
            // version" does not.
            if (line[i] == ':' || line[i] == ' ') return starts_with(line + i, n - i, ": error:");
        }
        return false;
    });
}

i32 path_is_absolute(BuildPath path) {
    if (path.length >= 1 && is_sep(path.text[0])) return 1;
    // A drive without a separator, as in "C:a.c", does not count as absolute.
    return path.length > 2 && path.text[1] == ':' && is_sep(path.text[2]);
}

i32 path_under_root(BuildPath* path, const char* root) {
    skip_dot_prefixes(path);
    u32 n = cstr_len(root);
    if (n >= path->length) return 0;
    for (u32 i = 0; i < n; i++) {
        char a = path->text[i], b = root[i];
        if (a != b && !(is_sep(a) && is_sep(b))) return 0;
    }
    // The separator test keeps root "src/lib" from matching "src/library/a.c". Roots must
    // therefore be given without a trailing separator.
    return is_sep(path->text[n]) ? 1 : 0;
}

i32 path_under_any_root(BuildPath path, const char* const* roots, u32 count) {
    for (u32 i = 0; i < count; i++) {
        BuildPath copy = path;
        if (path_under_root(&copy, roots[i])) return 1;
    }
    return 0;
}

u32 build_failure_classify(const char* output, u32 length, BuildPath fallback, const char* const* roots, u32 count) {
    BuildPath path = {};
    // An error with a file location wins over toolchain lines, which are searched only when no
    // such error exists.
    if (!build_first_error_path(output, length, &path)) {
        if (build_toolchain_error(output, length)) return BUILD_FAILURE_TOOLCHAIN_MISSING;
        path = fallback;
    } else if (path_is_absolute(path)) {
        path = fallback;
    }
    return path_under_any_root(path, roots, count) ? BUILD_FAILURE_COMPILE_ENGINE : BUILD_FAILURE_COMPILE_USER;
}
