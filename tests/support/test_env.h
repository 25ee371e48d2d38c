// The tests' one environment guard: sets or removes variables for the length of a scope and puts
// back what each held before (or removes it again), last change first, also when the test fails
// part way.
#pragma once

#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

struct TestEnv {
    struct Saved {
        std::string name;
        bool was_set;
        std::string value;
    };
    std::vector<Saved> saved;

    TestEnv() = default;
    // One variable at once: TestEnv env("QV_LANES", "5"); a null value removes it.
    TestEnv(const char* name, const char* value) { set(name, value); }
    TestEnv(const TestEnv&) = delete;
    TestEnv& operator=(const TestEnv&) = delete;
    ~TestEnv() {
        for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
            if (it->was_set)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }

    // Sets name to value, or removes it when value is null.
    void set(const char* name, const char* value) {
        const char* old = getenv(name);
        saved.push_back({name, old != nullptr, old ? old : ""});
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
};
