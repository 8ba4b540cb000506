// Writes seeds for the save-state fuzz targets from the toy machine: files
// (as set up, after a change, and as a FLAT build's), the descriptors of
// the toy's types, and the codec's streams of its values.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/core.h"
#include "tests/core/state_toy.h"

namespace {

bool put(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (core::Error e = core::write_whole(path, bytes)) {
        std::fprintf(stderr, "state_seed_writer: %s: %s\n", path.c_str(), e.text.c_str());
        return false;
    }
    return true;
}

template <class T>
std::vector<uint8_t> stream(const T& v, uint8_t selector) {
    std::vector<uint8_t> out{selector};
    core::Codec c;
    c.out = &out;
    core::codec_put(c, &v, core::type_of<T>(), (selector & 4) ? core::Codec_Mode::Own : core::Codec_Mode::None);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: state_seed_writer <files> <descriptors> <streams>\n");
        return 2;
    }
    toy::machine();
    std::vector<uint8_t> f;
    core::state_build(f, 1);
    bool ok = put(std::string(argv[1]) + "/toy.state", f);
    toy::fill(2);
    core::state_build(f, 2);
    ok = ok && put(std::string(argv[1]) + "/toy2.state", f);
    toy::hosty.raw = nullptr;
    core::state_load_flat = true;
    core::state_build(f, 3);
    core::state_load_flat = false;
    ok = ok && put(std::string(argv[1]) + "/flat.state", toy::flat_of(f));
    int k = 0;
    for (const core::Type_Desc* t : {core::type_of<toy::Graph>(), core::type_of<toy::Node*>(),
                                     core::type_of<toy::Flat_Thread>(), core::type_of<toy::Hosty>()})
        ok = ok && put(std::string(argv[2]) + "/desc" + std::to_string(k++), core::desc_build(t, false));
    ok = ok && put(std::string(argv[3]) + "/graph", stream(toy::graph, 0));
    ok = ok && put(std::string(argv[3]) + "/node", stream(toy::graph.a, 5));
    ok = ok && put(std::string(argv[3]) + "/flat", stream(toy::flat_thread, 2));
    return ok ? 0 : 1;
}
