// Writes the names of the runtime's EE import table as a C++ source, for the
// native reader's fuzz target: that target is built with clang apart from
// the runtime, and binds a file with exactly the names the runner knows, so
// that files the tool wrote get past binding to the mapping of their code.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ps2/native/native.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: native_import_names <out.cpp>\n");
        return 2;
    }
    std::vector<std::string> names;
    for (const auto& [name, value] : ps2::native::native_imports()) names.push_back(name);
    std::sort(names.begin(), names.end());
    std::string text = "// Written by native_import_names from the runtime's import table.\n"
                       "#include <cstddef>\n"
                       "namespace fuzz_native {\n"
                       "extern const char* const import_names[] = {\n";
    for (const std::string& n : names) text += "    \"" + n + "\",\n";
    text += "};\nextern const size_t import_count = " + std::to_string(names.size()) +
            ";\n}  // namespace fuzz_native\n";
    const std::string tmp = std::string(argv[1]) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "native_import_names: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
