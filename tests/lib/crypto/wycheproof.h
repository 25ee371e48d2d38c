// wycheproof.h: a small JSON reader for the test-vector files in tests/data/wycheproof and a flat
// view of their test cases. Test code only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lib/base.h"
#include "support/test_hex.h"

struct JsonValue {
    enum Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = NUL;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> fields;

    const JsonValue* find(const std::string& key) const;
};

// Parses a whole document; false on any syntax error.
bool json_parse(const std::string& text, JsonValue* out);

// One test case with its group's scalar fields merged in (the case's own fields win); fields of
// nested objects appear under dotted keys ("publicKey.uncompressed").
struct WycheproofCase {
    int id = 0;
    std::string result;  // "valid", "invalid" or "acceptable"
    std::vector<std::string> flags;
    std::map<std::string, std::string> strings;  // string fields, hex left as text
    std::map<std::string, double> numbers;

    std::vector<u8> hex(const std::string& key) const;  // decodes a hex field (empty when missing)
    double num(const std::string& key) const;
};

// Loads tests/data/wycheproof/<name>; an empty list when the file is missing or malformed.
std::vector<WycheproofCase> wycheproof_load(const char* name);
