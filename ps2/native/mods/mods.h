// Mods as files: a mods folder with its mods (a manifest and a MIPS
// executable each), the preferred order and the setting values, read into one
// set; the executable's checks; the load order and the hook chains; the two
// hashes by which peers, reports and native code tell mod sets apart. Nothing
// here touches the machine: the installation lives with the native binding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ps2::native::mods {

constexpr size_t MODS_MAX = 256;
constexpr uint32_t MOD_API = 1;
// Files larger than these are refused unread: a manifest or a settings file
// is a few lines, a mod's executable a few hundred kilobytes.
constexpr uint64_t MOD_TEXT_MAX = uint64_t(1) << 20;
constexpr uint64_t MOD_ELF_MAX = uint64_t(64) << 20;

enum Mod_Hook_Kind : uint8_t { Before = 0, After = 1, Replace = 2 };

struct Mod_Version {
    uint32_t major = 0, minor = 0, patch = 0;
};
struct Mod_Dep {
    std::string id;
    Mod_Version min;
};
struct Mod_Manifest {
    std::string id, name, game, disc, files;
    Mod_Version version;
    uint32_t api = 0;
    std::vector<Mod_Dep> deps;
    std::vector<std::string> before, after;
};

// A view into the executable's bytes, which the set keeps.
struct Mod_Segment {
    uint32_t address;
    uint32_t mem_size;
    std::span<const uint8_t> bytes;
    bool exec;
};
struct Mod_Hook {
    uint32_t slot;
    uint32_t program;
    uint32_t target;
    uint32_t code[4];
    uint8_t kind;
    int64_t mod;
    uint32_t function;
};
struct Mod_Func {
    uint32_t address;
    std::span<const uint8_t> code;
    uint32_t size;
};
struct Mod_Setting {
    uint32_t record;
    int32_t def, min, max, step;
    std::string_view name, label;
};
struct Mod_Image {
    uint32_t low = 0xFFFFFFFF, high = 0;
    std::vector<Mod_Segment> segments;
    std::vector<Mod_Hook> hooks;
    std::vector<Mod_Func> funcs;
    std::vector<Mod_Setting> settings;
};

// The images' views point into elf: a set is moved, never copied.
struct Mod_Set {
    std::vector<Mod_Manifest> manifests;
    std::vector<size_t> order;
    std::vector<std::vector<uint8_t>> elf;
    std::vector<std::string> tsv;
    std::vector<Mod_Image> images;
    std::vector<Mod_Hook> hooks;
    std::vector<std::vector<int32_t>> values;
    std::string settings_path;

    Mod_Set() = default;
    Mod_Set(Mod_Set&&) = default;
    Mod_Set& operator=(Mod_Set&&) = default;
    Mod_Set(const Mod_Set&) = delete;
    Mod_Set& operator=(const Mod_Set&) = delete;
};

// One hook of a chain, and every hook on one target in the order they run.
struct Hook_Ref {
    int64_t mod;
    uint32_t function;
    uint32_t zero;
};
static_assert(sizeof(Hook_Ref) == 16);
struct Hook_Chain {
    uint32_t slot;
    uint32_t program;
    uint32_t address;
    uint32_t code[4];
    std::vector<Hook_Ref> before;
    std::vector<Hook_Ref> after;
    Hook_Ref replacement;
    uint64_t has_replacement;
};

// What mods_note publishes for the reports and netplay.
struct Run_Setting {
    std::string mod, name, label;
    int32_t def, min, max, step, value, initial;
};
struct Published {
    uint64_t hash = 0;
    uint64_t count = 0;
    std::vector<Run_Setting> settings;
    std::string settings_path;
};
extern Published published;

// ---------------------------------------------------------------------------
// Packages on disk.
struct Mods_Read {
    std::string error;  // not empty: the boot must stop
    Mod_Set set;
};
Mods_Read mods_read(const std::string& folder, const std::string& disc, uint32_t low, uint32_t high);
void mods_note(const Mod_Set& set, std::string_view label);
uint64_t mod_set_hash(const Mod_Set& set);
void run_settings_free();

struct Manifest_Parse {
    std::string error;
    Mod_Manifest manifest;
};
Manifest_Parse mod_manifest_parse(std::string_view text);
std::string mod_manifest_set(Mod_Manifest& m, std::string_view key, std::string_view value);
bool mod_version_parse(std::string_view text, int parts, uint32_t out[3]);
// The lines of mods.tsv, trimmed, without empty lines and comments.
std::vector<std::string> mod_preferred_parse(std::string_view text);
struct Values_Read {
    std::string error;
    std::vector<std::vector<int32_t>> values;
};
Values_Read mod_values_read(const std::string& path, std::span<const Mod_Manifest> manifests,
                            std::span<const Mod_Image> images);
// The same over the file's text (missing: none), for the fuzz target.
std::vector<std::vector<int32_t>> mod_values_parse(std::string_view path, const std::string* text,
                                                   std::span<const Mod_Manifest> manifests,
                                                   std::span<const Mod_Image> images);

// ---------------------------------------------------------------------------
// The mod executable.
struct Elf_Read {
    std::string error;
    Mod_Image image;
};
Elf_Read mod_elf_read(std::span<const uint8_t> bytes, uint32_t low, uint32_t high, int64_t mod);

// ---------------------------------------------------------------------------
// Ordering and chains.
struct Order {
    std::string error;
    std::vector<size_t> order;
};
Order mod_order(std::span<const Mod_Manifest> manifests, std::span<const std::string> preferred);
struct Chains {
    std::string error;
    std::vector<Hook_Chain> chains;
};
Chains mod_chains(const Mod_Set& set, std::span<const size_t> order, std::span<const Mod_Hook> hooks);
// The hooked-set hash over sorted distinct targets; 0 for none. The tool's
// mod_hooks option and the runner's check compute it through this one.
uint64_t hooked_set_hash(std::span<const uint32_t> sorted_targets);
uint64_t mod_hooks_hash(std::span<const Mod_Hook> hooks);

}  // namespace ps2::native::mods
