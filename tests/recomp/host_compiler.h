// The host compiler on generated source text, with the flags every source
// package is built with: its complaints, or empty when it succeeded.
#pragma once

#include <cstdio>
#include <string>

#include "core/core.h"

namespace host_compiler {

inline std::string run(const std::string& args) {
    const std::string cmd = core::fmt("%s -std=c++20 -ffp-contract=off -I%s %s 2>&1", ZL_HOST_CXX, ZL_SOURCE_DIR, args);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    if (status != 0 && out.empty()) out = core::fmt("compiler exit status %d", status);
    return status == 0 ? std::string() : out;
}

}  // namespace host_compiler
