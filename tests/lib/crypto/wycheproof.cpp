// Loading Wycheproof test-vector files: a small JSON reader and the case records.
#include "wycheproof.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns a JSON vector file into a flat list of test cases. wycheproof_load reads the file into
// memory, json_parse runs a recursive-descent Parser over it to build a JsonValue tree, and
// take_scalars copies the simple fields of a group and then of each test into one record. Lookups
// by key report absence softly, with null, an empty vector or 0, so tests can ask for optional
// fields. A parse failure at any depth travels up as false and leaves the list empty.
const JsonValue* JsonValue::find(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
}

namespace {

// A cursor over text that it only references, so the text must outlive the parser. A method that
// succeeds leaves i just past what it consumed; after a failure the cursor and the output may be
// partly advanced, and the parse is abandoned.
struct Parser {
    const std::string& s;
    size_t i = 0;

    void blank() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) i++;
    }
    bool lit(const char* word) {
        size_t n = strlen(word);
        // compare() clamps at the end of the text, so a cut-off "tru" simply doesn't match and i
        // stays where it was.
        if (s.compare(i, n, word) != 0) return false;
        i += n;
        return true;
    }
    // Reads a quoted string and appends its unescaped characters to out, so out should start
    // empty. Fails when the opening or closing quote is missing.
    bool string(std::string* out) {
        if (i >= s.size() || s[i] != '"') return false;
        i++;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (i >= s.size()) return false;
            char e = s[i++];
            switch (e) {
                case 'n':
                    out->push_back('\n');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                case 'b':
                    out->push_back('\b');
                    break;
                case 'f':
                    out->push_back('\f');
                    break;
                case 'u': {
                    // The vector files use \u only in comments; keep ASCII and mark the rest.
                    if (i + 4 > s.size()) return false;
                    unsigned cp = (unsigned)strtoul(s.substr(i, 4).c_str(), nullptr, 16);
                    i += 4;
                    out->push_back(cp < 0x80 ? (char)cp : '?');
                    break;
                }
                // Quote, backslash and slash stand for themselves after a backslash; any other
                // unlisted letter is kept the same way.
                default:
                    out->push_back(e);
                    break;
            }
        }
        if (i >= s.size()) return false;
        i++;
        return true;
    }
    // Parses one value of any kind into v, calling itself for members and elements. v should be
    // freshly constructed, because false, null and empty containers rely on the defaults.
    bool value(JsonValue* v) {
        blank();
        if (i >= s.size()) return false;
        char c = s[i];
        if (c == '{') {
            v->kind = JsonValue::OBJECT;
            i++;
            blank();
            if (i < s.size() && s[i] == '}') return ++i, true;
            for (;;) {
                blank();
                std::string key;
                // A comma leads back here and a key must follow, so a trailing comma as in
                // {"a":1,} is an error.
                if (!string(&key)) return false;
                blank();
                if (i >= s.size() || s[i] != ':') return false;
                i++;
                if (!value(&v->fields[key])) return false;
                blank();
                if (i < s.size() && s[i] == ',') {
                    i++;
                    continue;
                }
                if (i < s.size() && s[i] == '}') return ++i, true;
                return false;
            }
        }
        if (c == '[') {
            v->kind = JsonValue::ARRAY;
            i++;
            blank();
            if (i < s.size() && s[i] == ']') return ++i, true;
            for (;;) {
                // The element is created first and parsed in place. After a trailing comma,
                // value() meets ']' and fails, so [1,] is rejected.
                v->items.emplace_back();
                if (!value(&v->items.back())) return false;
                blank();
                if (i < s.size() && s[i] == ',') {
                    i++;
                    continue;
                }
                if (i < s.size() && s[i] == ']') return ++i, true;
                return false;
            }
        }
        if (c == '"') {
            v->kind = JsonValue::STRING;
            return string(&v->text);
        }
        if (lit("true")) return v->kind = JsonValue::BOOL, v->boolean = true, true;
        // boolean already holds false by default, so only the kind is set.
        if (lit("false")) return v->kind = JsonValue::BOOL, true;
        if (lit("null")) return v->kind = JsonValue::NUL, true;
        const char* start = s.c_str() + i;
        char* end = nullptr;
        v->number = strtod(start, &end);
        // strtod stops at the first character that can't belong to a number, such as the comma in
        // "12,". If it consumed nothing, the text here is no value at all.
        if (end == start) return false;
        v->kind = JsonValue::NUMBER;
        i += (size_t)(end - start);
        return true;
    }
};

}  // namespace

bool json_parse(const std::string& text, JsonValue* out) {
    Parser p{text};
    if (!p.value(out)) return false;
    p.blank();
    // Only blanks may follow the top-level value, so "{} x" fails even though the object parsed.
    return p.i == text.size();
}

std::vector<u8> WycheproofCase::hex(const std::string& key) const {
    auto it = strings.find(key);
    // A missing field and a field holding an empty string both look like no bytes to the caller.
    return it == strings.end() ? std::vector<u8>() : test_unhex(it->second);
}

double WycheproofCase::num(const std::string& key) const {
    auto it = numbers.find(key);
    return it == numbers.end() ? 0 : it->second;
}

// Nested objects (a group's "publicKey", "privateKey") come in with dotted keys: "publicKey.wx".
static void take_scalars(const JsonValue& obj, WycheproofCase* c, const std::string& prefix = "") {
    for (const auto& [key, v] : obj.fields) {
        // Plain assignment lets a later call overwrite an earlier one. Arrays, booleans and nulls
        // are not copied.
        if (v.kind == JsonValue::STRING) c->strings[prefix + key] = v.text;
        if (v.kind == JsonValue::NUMBER) c->numbers[prefix + key] = v.number;
        // Only one level is flattened: inside a nested object the prefix is no longer empty, so
        // deeper objects are skipped.
        if (v.kind == JsonValue::OBJECT && prefix.empty()) take_scalars(v, c, key + ".");
    }
}

std::vector<WycheproofCase> wycheproof_load(const char* name) {
    std::vector<WycheproofCase> cases;
    std::string path = std::string(QV_TEST_DATA) + "/wycheproof/" + name;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return cases;
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    fclose(f);
    JsonValue root;
    if (!json_parse(text, &root)) return cases;
    const JsonValue* groups = root.find("testGroups");
    if (!groups) return cases;
    for (const JsonValue& g : groups->items) {
        const JsonValue* tests = g.find("tests");
        if (!tests) continue;
        for (const JsonValue& t : tests->items) {
            WycheproofCase c;
            // The group goes first so that the test's own fields replace group fields of the same
            // name.
            take_scalars(g, &c);
            take_scalars(t, &c);
            c.id = (int)c.num("tcId");
            // Indexing the map adds an empty "result" entry when the file has none.
            c.result = c.strings["result"];
            if (const JsonValue* flags = t.find("flags"))
                for (const JsonValue& fl : flags->items) c.flags.push_back(fl.text);
            cases.push_back(std::move(c));
        }
    }
    return cases;
}
