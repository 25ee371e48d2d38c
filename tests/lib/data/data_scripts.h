// The folder the data tests' python scripts stand in (beside this header).
#pragma once

#include <string>

inline std::string data_scripts_dir() {
    std::string f = __FILE__;
    return f.substr(0, f.rfind('/'));
}
