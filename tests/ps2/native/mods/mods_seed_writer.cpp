// Writes the seeds of the mods' fuzz targets: mod executables from the
// tests' writer, manifests with settings lines, and trees in the folder
// target's record form. The fixture mods' own files are added beside them.
#include <filesystem>
#include <fstream>
#include <string>

#include "mod_elf_builder.h"

using namespace mods_test;

namespace {

// Binary mode keeps the NUL and carriage return bytes of the seeds as they are; the temporary
// stream is closed before the function returns.
void write(const std::filesystem::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The name length has one byte and the content length two, low byte first, so names go up to 255
// bytes and contents up to 65535.
std::string record(int kind, const std::string& name, const std::string& content) {
    std::string r;
    r += char(kind);
    r += char(name.size());
    r += name;
    r += char(content.size() & 0xFF);
    r += char(content.size() >> 8);
    return r + content;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::filesystem::path elf(argv[1]), manifest(argv[2]), tree(argv[3]);
    for (const auto& d : {elf, manifest, tree}) std::filesystem::create_directories(d);
    const std::string good = text(elf_bytes(good_mod()));
    write(elf / "good.elf", good);
    Elf e = good_mod();
    // The builder still writes the null section and the name table, so this seed has two section
    // headers.
    e.secs.clear();
    write(elf / "no_sections.elf", text(elf_bytes(e)));
    const std::string m = "id\tgood\nversion\t1.2.3\napi\t1\nname\tGood\ndeps\tother>=1.0.0, more\nafter\tx\nbefore\ty\n";
    // The NUL that splits manifest from settings is added as a one-character string, because a
    // literal would end at it.
    write(manifest / "manifest.txt", m + std::string(1, '\0') + "good\tspeed\t7\n# c\ngood\tany\t-5\nb\ton\t2\n");
    write(manifest / "crlf.txt", "id\ta\r\nversion\t1.0.0\r\napi\t1\r\n");
    write(tree / "one_mod.bin", record(0, "m/mod.tsv", "id\tgood\nversion\t1.2.3\napi\t1\n") +
                                    record(0, "m/mod.elf", good) + record(0, "settings.tsv", "good\tspeed\t5\n") +
                                    record(0, "mods.tsv", "good\n"));
    // Links with empty content are pointed at the folder target's own outside folder; here they
    // stand in for a mod folder, a manifest and an executable.
    write(tree / "links.bin", record(2, "l", "") + record(1, "d", "") + record(2, "d/mod.tsv", "") +
                                  record(0, "n/mod.tsv", "id\tn\nversion\t1.0.0\napi\t1\n") +
                                  record(2, "n/mod.elf", ""));
    return 0;
}
