// For host-side tests: runs an outside tool (objdump, qemu-user) and captures
// its standard output. The command is fixed by the test, never built from
// input.
#pragma once

#include <cstdio>
#include <string>

namespace zl_test {

// Returns the tool's standard output; *status gets pclose's result (0 when the
// tool ran and exited with 0, -1 when it could not be started).
inline std::string run_tool(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

}  // namespace zl_test
