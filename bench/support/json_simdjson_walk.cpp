// The JSON benchmark's simdjson On-Demand walk, compiled for AVX2 (see the header).
#include "support/json_simdjson_walk.h"

#include <simdjson.h>

// Holds the input and the parser together so that one object can be walked repeatedly: the parser
// keeps its buffers between walks, and the text must outlive every document iterated over it.
struct SimdjsonWalk {
    simdjson::padded_string text;
    simdjson::ondemand::parser parser;
};

// Every value taken as what it is, keys unescaped.
static i32 sj_walk_value(simdjson::ondemand::value v, WalkSum* s) {
    simdjson::ondemand::json_type type;
    if (v.type().get(type)) return 0;
    switch (type) {
        case simdjson::ondemand::json_type::object: {
            simdjson::ondemand::object o;
            if (v.get_object().get(o)) return 0;
            sum_other(s, 5);
            for (auto field : o) {
                simdjson::ondemand::field f;
                std::string_view key;
                // The key is read before the value, as the cursor cannot go back, and hashed at
                // once.
                if (std::move(field).get(f) || f.unescaped_key().get(key)) return 0;
                sum_string(s, key.data(), key.size());
                if (!sj_walk_value(f.value(), s)) return 0;
            }
            return 1;
        }
        case simdjson::ondemand::json_type::array: {
            simdjson::ondemand::array a;
            if (v.get_array().get(a)) return 0;
            sum_other(s, 6);
            for (auto element : a) {
                simdjson::ondemand::value e;
                if (std::move(element).get(e) || !sj_walk_value(e, s)) return 0;
            }
            return 1;
        }
        case simdjson::ondemand::json_type::string: {
            std::string_view text;
            if (v.get_string().get(text)) return 0;
            sum_string(s, text.data(), text.size());
            return 1;
        }
        case simdjson::ondemand::json_type::number: {
            f64 d;
            // Integers are read as doubles too, so 1 and 1.0 add the same bits.
            if (v.get_double().get(d)) return 0;
            sum_number(s, d);
            return 1;
        }
        case simdjson::ondemand::json_type::boolean: {
            bool b;
            if (v.get_bool().get(b)) return 0;
            // false adds 1 and true 2, distinct from null's 3, an object's 5 and an array's 6.
            sum_other(s, (u64)b + 1);
            return 1;
        }
        case simdjson::ondemand::json_type::null: {
            bool is_null = false;
            if (v.is_null().get(is_null) || !is_null) return 0;
            sum_other(s, 3);
            return 1;
        }
        default:
            return 0;
    }
}

i32 simdjson_walk(SimdjsonWalk* walk, WalkSum* s) {
    simdjson::ondemand::document doc;
    if (walk->parser.iterate(walk->text).get(doc)) return 0;
    simdjson::ondemand::value root;
    // A document whose root is a bare scalar fails here, since simdjson gives a value only for an
    // object or array root.
    if (doc.get_value().get(root)) return 0;
    return sj_walk_value(root, s);
}

SimdjsonWalk* simdjson_walk_create(const std::string& text) {
    __builtin_cpu_init();
    // Tested before the object is built, since this unit's AVX2 code would fault on a processor
    // without it.
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi") || !__builtin_cpu_supports("pclmul"))
        return nullptr;
    SimdjsonWalk* walk = new SimdjsonWalk;
    walk->text = simdjson::padded_string(text);
    return walk;
}
