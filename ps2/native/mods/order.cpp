// The load order of a mod set (dependencies, before and after lists, then
// the player's preferred order and the ids) and the hook chains: every hook
// on one game function, in the order the dispatcher runs them. Also the
// hooked-set hash that native code is built for.
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "core/core.h"
#include "ps2/native/mods/mods.h"

namespace ps2::native::mods {

namespace {

// Edges as a count per (from, to) pair: a hostile manifest may name one mod
// a hundred thousand times, and each naming counts once more.
struct Edges {
    size_t n = 0;
    std::vector<uint32_t> count;  // n x n, from-major
    // Counts how often "to" must wait for "from". With n = 3, at(1, 2) is count[5].
    uint32_t& at(size_t from, size_t to) { return count[from * n + to]; }
};

// Ids to mod indices; lists in a manifest or in mods.tsv may be long.
using Id_Map = std::unordered_map<std::string_view, size_t>;

int64_t index_of(const Id_Map& ids, std::string_view id) {
    const auto it = ids.find(id);
    return it == ids.end() ? -1 : int64_t(it->second);
}

// Compares number by number, so 1.10.0 is not below 1.9.5. Equal versions are not below, and a
// higher major number meets any lower minimum.
bool version_below(const Mod_Version& v, const Mod_Version& min) {
    if (v.major != min.major) return v.major < min.major;
    if (v.minor != min.minor) return v.minor < min.minor;
    return v.patch < min.patch;
}

// Turns the manifests' lists into edges from the mod that loads first to the one that waits. A
// dependency must be loaded and new enough; before and after entries naming an absent mod are
// ignored. A mod that names itself gets an edge to itself, can never be placed and is reported as
// a cycle.
std::string mod_edges(std::span<const Mod_Manifest> ms, const Id_Map& ids, Edges& e) {
    e.n = ms.size();
    e.count.assign(e.n * e.n, 0);
    for (size_t m = 0; m < ms.size(); m++) {
        for (const Mod_Dep& d : ms[m].deps) {
            const int64_t k = index_of(ids, d.id);
            if (k < 0) return core::fmt("mod %s needs %s, which is not loaded", ms[m].id, d.id);
            const Mod_Version& v = ms[size_t(k)].version;
            if (version_below(v, d.min))
                return core::fmt("mod %s needs %s %d.%d.%d, loaded is %d.%d.%d", ms[m].id, d.id, d.min.major,
                                 d.min.minor, d.min.patch, v.major, v.minor, v.patch);
            e.at(size_t(k), m)++;
        }
        for (const std::string& id : ms[m].after)
            if (int64_t x = index_of(ids, id); x >= 0) e.at(size_t(x), m)++;
        for (const std::string& id : ms[m].before)
            if (int64_t y = index_of(ids, id); y >= 0) e.at(m, size_t(y))++;
    }
    return {};
}

// Names every mod left unplaced, which includes those merely waiting behind the cycle: if a and b
// wait on each other and c needs a, all three are listed.
std::string mod_cycle(std::span<const Mod_Manifest> ms, const std::vector<bool>& placed) {
    std::string ids;
    for (size_t i = 0; i < ms.size(); i++) {
        if (placed[i]) continue;
        if (!ids.empty()) ids += ", ";
        ids += ms[i].id;
    }
    return core::fmt("mod: %s wait on each other (dependency or before/after cycle)", ids);
}

// Places one mod per step: of those with no unplaced predecessor, the one with the lowest rank,
// then the lowest id. Preference never overrides an edge: with b, a preferred and b needing c, the
// order is a, c, b. Since ids are distinct, the order of the manifests doesn't affect the result.
Order mod_sort(std::span<const Mod_Manifest> ms, const Id_Map& ids, std::span<const std::string> preferred,
               Edges& e) {
    Order r;
    const size_t n = ms.size();
    // Unlisted mods share a rank behind every listed one, so among themselves the id decides.
    std::vector<size_t> rank(n, preferred.size());
    // Runs backwards so that the first mention of a repeated id is written last and wins.
    for (size_t p = preferred.size(); p-- > 0;)
        if (int64_t i = index_of(ids, preferred[p]); i >= 0) rank[size_t(i)] = p;
    std::vector<uint64_t> indegree(n, 0);
    for (size_t i = 0; i < n; i++)
        for (size_t f = 0; f < n; f++) indegree[i] += e.at(f, i);
    std::vector<bool> placed(n, false);
    for (size_t step = 0; step < n; step++) {
        int64_t best = -1;
        for (size_t i = 0; i < n; i++) {
            if (placed[i] || indegree[i] != 0) continue;
            if (best < 0 || rank[i] < rank[size_t(best)] ||
                (rank[i] == rank[size_t(best)] && ms[i].id < ms[size_t(best)].id))
                best = int64_t(i);
        }
        if (best < 0) {
            r.error = mod_cycle(ms, placed);
            r.order.clear();
            return r;
        }
        placed[size_t(best)] = true;
        r.order.push_back(size_t(best));
        // Takes off the whole count, just as it was added above. A mod named twice, say in deps
        // and after, would otherwise never reach zero.
        for (size_t t = 0; t < n; t++) indegree[t] -= e.at(size_t(best), t);
    }
    return r;
}

// The hook pointer refers to the caller's array, which must outlive the sort; position is the
// mod's place in the load order.
struct Work {
    const Mod_Hook* hook;
    int64_t position;
};

// Must compare the same fields as the sort in mod_chains, position aside, or a chain would be
// split. The code words belong to the key, so hooks that expect different code at one address form
// separate chains.
bool same_key(const Mod_Hook& a, const Mod_Hook& b) {
    return a.slot == b.slot && a.program == b.program && a.target == b.target &&
           std::memcmp(a.code, b.code, sizeof a.code) == 0;
}

// Expects a run that isn't empty, has one key and is sorted by load order. Before hooks keep that
// order and after hooks reverse it, so mods nest: for A then B it is A before, B before, the
// function, B after, A after. A second replacement is an error, even from the same mod.
std::string mod_chain(const Mod_Set& set, std::span<const Work> run, Hook_Chain& c) {
    const Mod_Hook& first = *run[0].hook;
    c = Hook_Chain{first.slot, first.program, first.target, {}, {}, {}, {}, 0};
    std::memcpy(c.code, first.code, sizeof c.code);
    size_t afters = 0;
    for (const Work& w : run) afters += w.hook->kind == After;
    c.after.resize(afters);
    for (const Work& w : run) {
        const Mod_Hook& h = *w.hook;
        const Hook_Ref ref{h.mod, h.function, 0};
        if (h.kind == Before) {
            c.before.push_back(ref);
        } else if (h.kind == After) {
            // Fills from the back: of three after hooks the first goes to index 2 and the last to
            // index 0.
            c.after[--afters] = ref;
        } else if (!c.has_replacement) {
            c.replacement = ref;
            c.has_replacement = 1;
        } else {
            return core::fmt("mod: %s (%08x) and %s (%08x) both replace %08x (slot %08x id %08x)",
                             set.manifests[size_t(c.replacement.mod)].id, c.replacement.function,
                             set.manifests[size_t(h.mod)].id, h.function, c.address, c.slot, c.program);
        }
    }
    return {};
}

}  // namespace

// Checks the count first, since mod_edges allocates a table of its square. Ids must be unique, and
// the api number must match exactly, not merely be high enough.
Order mod_order(std::span<const Mod_Manifest> ms, std::span<const std::string> preferred) {
    Order r;
    if (ms.size() > MODS_MAX) {
        r.error = core::fmt("mod: %d mods, at most %d load", ms.size(), MODS_MAX);
        return r;
    }
    // The keys are views of the ids in the manifests, which must not change while the map is in
    // use.
    Id_Map ids;
    for (size_t i = 0; i < ms.size(); i++) {
        if (!ids.emplace(ms[i].id, i).second) {
            r.error = core::fmt("mod: two mods are %s", ms[i].id);
            return r;
        }
        if (ms[i].api != MOD_API) {
            r.error = core::fmt("mod %s: api %d, this runtime has %d", ms[i].id, ms[i].api, MOD_API);
            return r;
        }
    }
    Edges e;
    r.error = mod_edges(ms, ids, e);
    if (!r.error.empty()) return r;
    return mod_sort(ms, ids, preferred, e);
}

Chains mod_chains(const Mod_Set& set, std::span<const size_t> order, std::span<const Mod_Hook> hooks) {
    Chains r;
    // The inverse of order: {2, 0, 1} gives mod 2 position 0, mod 0 position 1 and mod 1 position
    // 2. A mod left out of order keeps -1, and a hook from it is an error.
    std::vector<int64_t> position(set.manifests.size(), -1);
    for (size_t p = 0; p < order.size(); p++)
        if (order[p] < position.size()) position[order[p]] = int64_t(p);
    std::vector<Work> work;
    work.reserve(hooks.size());
    for (const Mod_Hook& h : hooks) {
        if (h.mod < 0 || uint64_t(h.mod) >= position.size() || position[size_t(h.mod)] < 0) {
            r.error = core::fmt("mod: a hook on %08x is from no loaded mod", h.target);
            return r;
        }
        work.push_back(Work{&h, position[size_t(h.mod)]});
    }
    // Brings equal keys together, in load order within each. Hooks of one mod on the same key
    // compare equal, so the stable sort is what keeps them in their given order.
    std::stable_sort(work.begin(), work.end(), [](const Work& x, const Work& y) {
        const Mod_Hook &a = *x.hook, &b = *y.hook;
        if (a.slot != b.slot) return a.slot < b.slot;
        if (a.program != b.program) return a.program < b.program;
        if (a.target != b.target) return a.target < b.target;
        for (int w = 0; w < 4; w++)
            if (a.code[w] != b.code[w]) return a.code[w] < b.code[w];
        return x.position < y.position;
    });
    for (size_t i = 0; i < work.size();) {
        size_t j = i + 1;
        while (j < work.size() && same_key(*work[i].hook, *work[j].hook)) j++;
        Hook_Chain c;
        r.error = mod_chain(set, std::span<const Work>(work).subspan(i, j - i), c);
        if (!r.error.empty()) {
            // An error leaves no chains, so a caller never gets part of a set.
            r.chains.clear();
            return r;
        }
        r.chains.push_back(std::move(c));
        i = j;
    }
    return r;
}

// The input must be sorted and free of duplicates, as both order and repeats change the hash.
// Addresses are written low byte first, 0x00123456 as 56 34 12 00, so the result doesn't depend on
// the host's byte order.
uint64_t hooked_set_hash(std::span<const uint32_t> sorted) {
    if (sorted.empty()) return 0;
    std::vector<uint8_t> bytes(sorted.size() * 4);
    for (size_t i = 0; i < sorted.size(); i++) {
        const uint32_t v = sorted[i];
        const uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        std::memcpy(bytes.data() + 4 * i, le, 4);
    }
    return XXH3_64bits(bytes.data(), bytes.size());
}

// Only target addresses count, not kind, slot, program or code: two sets that hook the same
// addresses differently have the same hash.
uint64_t mod_hooks_hash(std::span<const Mod_Hook> hooks) {
    std::vector<uint32_t> targets;
    targets.reserve(hooks.size());
    for (const Mod_Hook& h : hooks) targets.push_back(h.target);
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    return hooked_set_hash(targets);
}

}  // namespace ps2::native::mods
