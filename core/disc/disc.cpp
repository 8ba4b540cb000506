// Disc images: the single-file opener (2048-byte or raw 2352-byte sectors),
// the CUE sheet parser with its track layout, and sector and byte reads over
// the resulting tracks. Everything above works in 2048-byte user-data sectors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/core.h"
#include "core/disc/disc.h"
#include "core/disc/disc_internal.h"

namespace core::disc {

namespace {

// A hand-made sheet is a few hundred bytes; anything this big is not one.
constexpr uint64_t CUE_SIZE_MAX = 1 << 20;
// Two seconds at 75 sectors a second. lay_out adds it before a track in a new file when the sheet
// gives no gap and the file holds none.
constexpr uint32_t CD_PREGAP = 150;

const uint8_t SYNC[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Joins the words with spaces and prints them as one line, so a failure with its path and system
// error stays together in the log.
void log_words(std::initializer_list<std::string_view> words) {
    std::string line;
    for (std::string_view w : words) {
        if (!line.empty()) line += ' ';
        line += w;
    }
    eprint_line(line);
}

// pread until the whole range is in or the file ends; returns the bytes read.
int64_t pread_full(int fd, uint8_t* dst, size_t len, int64_t pos) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = ::pread(fd, dst + done, len - done, off_t(pos + int64_t(done)));
        if (n < 0) {
            // A signal before any data arrived is not a failure, so the same range is asked for
            // again. Other errors end the loop and look to the caller like a short read, which is
            // why callers compare the result with the length they wanted.
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        done += size_t(n);
    }
    return int64_t(done);
}

// The size of an open file or block device; -1 when it has none.
int64_t file_size(int fd) {
    // Seeking to the end also gives the size of a block device, where the size from fstat is no
    // use. It moves the descriptor's position, which does not matter because the reads here go
    // through pread with explicit positions.
    off_t end = ::lseek(fd, 0, SEEK_END);
    return end < 0 ? -1 : int64_t(end);
}

// Returns a descriptor the caller must own, or -1 with err set. On success err is left as it was.
int open_read(const std::string& path, int& err) {
    // Non-blocking, so that a named pipe given as the image cannot hang the
    // open; it then fails as an image without a size.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    struct stat st{};
    // Opening a directory read-only succeeds on POSIX systems, so it has to be turned away here
    // with its own error code.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        err = EISDIR;
        return -1;
    }
    return fd;
}

// ASCII only and independent of the locale; bytes of a UTF-8 sequence pass through unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// The keyword before the first space or tab, and the trimmed rest.
void next_word(std::string_view line, std::string_view& word, std::string_view& rest) {
    // A leading blank would yield an empty word, so the line must come in trimmed. "TRACK 01
    // MODE1/2352" splits into "TRACK" and "01 MODE1/2352", and a second call on the rest splits
    // off "01".
    size_t cut = line.find_first_of(" \t");
    if (cut == std::string_view::npos) {
        word = line;
        rest = {};
        return;
    }
    word = line.substr(0, cut);
    rest = trim(line.substr(cut + 1));
}

bool open_single(const std::string& path, Disc& disc) {
    int err = 0;
    int fd = open_read(path, err);
    if (fd < 0) {
        log_words({"disc: cannot open", path, errno_error(err).text});
        return false;
    }
    // The descriptor goes into the disc before anything else can fail: open() calls close() on
    // failure, and that releases only what is listed in files.
    disc.files.push_back(fd);
    int64_t size = file_size(fd);
    if (size < 0) {
        log_words({"disc: cannot open", path, errno_error(errno).text});
        return false;
    }
    bool raw = false;
    // The size alone cannot decide the format. 301056 bytes is both 128 raw frames and 147 plain
    // sectors, so the first 12 bytes must match the sync pattern too. Without the match the file
    // is still accepted if it divides by 2048.
    if (size > 0 && size % RAW_SECTOR_SIZE == 0) {
        uint8_t head[12];
        raw = pread_full(fd, head, sizeof head, 0) == 12 && std::memcmp(head, SYNC, 12) == 0;
    }
    if (!raw && size % SECTOR_SIZE != 0) {
        log_words({"disc: not whole sectors:", path});
        return false;
    }
    uint64_t count = uint64_t(size) / (raw ? RAW_SECTOR_SIZE : SECTOR_SIZE);
    if (count > SECTORS_MAX) {
        log_words({"disc: too large:", path});
        return false;
    }
    if (count == 0) return false;
    // The whole file becomes track 1 from absolute sector 0. The check against SECTORS_MAX above
    // is what lets the count fit in 32 bits.
    disc.tracks.push_back(Track{1, fd, 0, uint32_t(count), 0, raw, false});
    return true;
}

// A sheet downloaded with an image must not reach files elsewhere: its FILE
// names are taken only relative to the sheet's own folder.
bool name_stays_beside(std::string_view name) {
    // front() needs a non-empty name, which open_cue checks first. The backslash counts as a
    // separator here and below, so both path styles meet the same rule.
    if (name.front() == '/' || name.front() == '\\' || name.find('\0') != std::string_view::npos) return false;
    size_t i = 0;
    // The bound includes size() so that the part after the last separator is checked as well: in
    // "a/.." the second pass takes "..", and the name is refused. A name such as "a..b" passes,
    // since only a whole component counts.
    while (i <= name.size()) {
        size_t j = name.find_first_of("/\\", i);
        if (j == std::string_view::npos) j = name.size();
        if (name.substr(i, j - i) == "..") return false;
        i = j + 1;
    }
    return true;
}

// Tries the exact path, then searches its folder for a name that differs only in case. Only the
// last component is matched this way; the folders above it must be spelled as they are on disk.
int open_cue_file(const std::filesystem::path& joined, int& first_err) {
    int fd = open_read(joined.string(), first_err);
    if (fd >= 0) return fd;
    // Sheets written on case-insensitive systems name files in any case.
    std::string want = joined.filename().string();
    std::string folder = joined.parent_path().string();
    Dir_List list = dir_entries(folder.empty() ? "." : folder);
    if (list.err) return -1;
    for (const Dir_Entry& e : list.entries) {
        if (e.is_dir || !equal_nocase(e.name, want)) continue;
        // first_err keeps the error from the exact name, which is the one open_cue reports, so the
        // second attempt writes its error elsewhere.
        int ignored = 0;
        return open_read((joined.parent_path() / e.name).string(), ignored);
    }
    return -1;
}

// One TRACK line together with the INDEX and PREGAP lines that follow it. The index values are
// sectors from the start of the track's file, the pregap is a length, and an empty optional means
// the line was absent, which differs from a time of 00:00:00.
struct Sheet_Track {
    int number = 0;
    size_t file = 0;  // position in Disc::files
    uint32_t sector_size = 0;
    bool audio = false;
    std::optional<uint32_t> index0, index1, pregap;
};

// Turns file-relative indexes into absolute sectors; base is where sector 0 of the current file
// lands. With a 1000-sector file and then a 500-sector file, both with only INDEX 01 at 00:00:00,
// track 1 covers 0 to 999, base grows to 1000 and then by the 150-sector gap, and track 2 starts
// at 1150.
bool lay_out(const std::vector<Sheet_Track>& sheet, Disc& disc) {
    uint64_t base = 0;
    for (size_t i = 0; i < sheet.size(); i++) {
        const Sheet_Track& t = sheet[i];
        std::string num = std::to_string(t.number);
        if (!t.index1) {
            log_words({"disc: track", num, "has no INDEX 01"});
            return false;
        }
        // A gap is inserted only where a new file begins. If that file has an INDEX 00, or an
        // INDEX 01 above zero, the gap's sectors are already inside it and adding 150 would count
        // them twice.
        if (i > 0 && t.file != sheet[i - 1].file) {
            if (t.pregap)
                base += *t.pregap;
            else if (*t.index1 == 0 && !t.index0)
                base += CD_PREGAP;
        }
        int64_t fsize = file_size(disc.files[t.file]);
        // A size that cannot be had becomes zero sectors, which the range check below rejects. A
        // partial sector at the end of the file is dropped by the division.
        uint64_t u = fsize < 0 ? 0 : uint64_t(fsize) / t.sector_size;
        uint64_t end = u;
        bool next_shares = i + 1 < sheet.size() && sheet[i + 1].file == t.file;
        if (next_shares) {
            const Sheet_Track& n = sheet[i + 1];
            if (!n.index0 && !n.index1) {
                log_words({"disc: track", std::to_string(n.number), "has no INDEX 01"});
                return false;
            }
            // A track ends where the next one's INDEX 00 begins, if it has one. With INDEX 00 at
            // sector 1000 and INDEX 01 at 1150, this track stops at 1000 and the sectors between
            // belong to no track, so track_at finds nothing there.
            end = n.index0 ? *n.index0 : *n.index1;
            // Indexes count sectors from the start of the file, and they turn into byte offsets by
            // one multiplication, which works only if the sectors before them have the same size.
            if (n.sector_size != t.sector_size) {
                log_words({"disc: tracks", num, "and", std::to_string(n.number),
                           "share a file with different sector sizes"});
                return false;
            }
        }
        // Requires at least one sector, INDEX 00 not after INDEX 01, and an end inside the file.
        // Together with the end taken from the next track this keeps disc.tracks ascending without
        // overlap, and the last test makes the 32-bit casts below lossless.
        if (!(*t.index1 < end) || (t.index0 && *t.index0 > *t.index1) || end > u || base + u > SECTORS_MAX) {
            log_words({"disc: track", num, "overlaps another or lies past its file"});
            return false;
        }
        // A track with 2336-byte sectors is logged and left out, but its file still advances base,
        // so later tracks keep their absolute positions.
        if (t.sector_size == SECTOR_SIZE || t.sector_size == RAW_SECTOR_SIZE) {
            disc.tracks.push_back(Track{t.number, disc.files[t.file], uint32_t(base + *t.index1),
                                        uint32_t(end - *t.index1), int64_t(*t.index1) * t.sector_size,
                                        t.sector_size == RAW_SECTOR_SIZE, t.audio});
        } else {
            log_words({"disc: track", num, "has", std::to_string(t.sector_size), "byte sectors, not read"});
        }
        // Tracks in one file share its base, so it moves on only after the last of them, by the
        // whole file's length.
        if (!next_shares) base += u;
    }
    return !disc.tracks.empty();
}

bool open_cue(const std::string& path, Disc& disc) {
    File_Bytes sheet_text = read_whole(path, CUE_SIZE_MAX);
    if (sheet_text.err) {
        log_words({"disc: cannot read", path, sheet_text.err.text});
        return false;
    }
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::vector<Sheet_Track> sheet;
    bool have_file = false;
    std::string_view text = sheet_text.bytes;
    size_t pos = 0;
    std::string_view raw_line;
    while (next_line(text, pos, raw_line)) {
        std::string_view line = trim(raw_line);
        std::string_view word, rest;
        next_word(line, word, rest);
        std::string key = upper_text(word);
        if (key.empty() || key == "REM" || key == "CATALOG" || key == "CDTEXTFILE" || key == "TITLE" ||
            key == "PERFORMER" || key == "SONGWRITER" || key == "ISRC" || key == "FLAGS" || key == "POSTGAP")
            continue;
        if (key == "FILE") {
            std::string_view name;
            // The name runs from the first quote to the last, so it may hold spaces. Without a
            // pair of quotes the last word is taken as the file type: "game.bin BINARY" gives
            // "game.bin", and a lone word gives an empty name, which is refused.
            size_t q1 = rest.find('"'), q2 = rest.rfind('"');
            if (q1 != std::string_view::npos && q2 != q1) {
                name = rest.substr(q1 + 1, q2 - q1 - 1);
            } else {
                size_t cut = rest.find_last_of(" \t");
                name = cut == std::string_view::npos ? std::string_view{} : rest.substr(0, cut);
            }
            if (name.empty()) {
                log_words({"disc: empty FILE name in", line});
                return false;
            }
            if (!name_stays_beside(name)) {
                log_words({"disc: FILE outside the sheet's folder in", line});
                return false;
            }
            // Joining with an absolute path would discard the folder altogether, so
            // name_stays_beside has to run before this.
            std::filesystem::path joined = folder / std::filesystem::path(std::string(name));
            int first_err = 0;
            int fd = open_cue_file(joined, first_err);
            if (fd < 0) {
                log_words({"disc: cannot open", joined.string(), errno_error(first_err).text});
                return false;
            }
            // A file named by two FILE lines is opened twice and gets two positions, and lay_out
            // compares positions, so it treats them as separate files.
            disc.files.push_back(fd);
            have_file = true;
        } else if (key == "TRACK") {
            if (!have_file) {
                log_words({"disc: TRACK before FILE in", path});
                return false;
            }
            std::string_view num_text, mode_text;
            next_word(rest, num_text, mode_text);
            int64_t number = 0;
            // The number ends up in the Track and in log lines; the order of TRACK lines in the
            // sheet, not this number, sets the position on the disc.
            if (!core::parse_int(num_text, number) || number < 1 || number > 99) {
                log_words({"disc: bad track number in", line});
                return false;
            }
            std::string mode = upper_text(mode_text);
            uint32_t size = 0;
            if (mode == "AUDIO" || mode == "MODE1/2352" || mode == "MODE2/2352" || mode == "CDI/2352")
                size = RAW_SECTOR_SIZE;
            else if (mode == "MODE1/2048" || mode == "MODE2/2048")
                size = SECTOR_SIZE;
            else if (mode == "MODE2/2336" || mode == "CDI/2336")
                size = 2336;
            else {
                log_words({"disc: unknown track kind", mode});
                return false;
            }
            Sheet_Track t;
            t.number = int(number);
            t.file = disc.files.size() - 1;
            t.sector_size = size;
            t.audio = mode == "AUDIO";
            sheet.push_back(t);
        } else if (key == "INDEX" || key == "PREGAP") {
            if (sheet.empty()) {
                log_words({"disc:", key, "before TRACK in", path});
                return false;
            }
            // INDEX carries a number before its time, while PREGAP has the time as its first word.
            std::string_view index_no, time = rest;
            if (key == "INDEX") next_word(rest, index_no, time);
            else {
                std::string_view after;
                next_word(rest, time, after);
            }
            uint32_t sectors = 0;
            if (!msf_parse(trim(time), sectors)) {
                log_words({"disc: bad time in", line});
                return false;
            }
            Sheet_Track& t = sheet.back();
            // Higher index numbers are accepted and dropped, though their time must still parse. A
            // repeated line replaces the earlier value.
            if (key == "PREGAP") t.pregap = sectors;
            else if (index_no == "00" || index_no == "0") t.index0 = sectors;
            else if (index_no == "01" || index_no == "1") t.index1 = sectors;
        } else {
            log_words({"disc: unknown cue line:", line});
            return false;
        }
    }
    // Layout waits for the whole sheet because a track's end depends on the track after it.
    return lay_out(sheet, disc);
}

}  // namespace

std::string upper_text(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upper(c);
    return out;
}

// A position one past the size marks the text as used up, so a text ending in LF still yields a
// last empty line. For "a\nb" pos goes 0, 2, 4, and the third call returns false.
bool next_line(std::string_view text, size_t& pos, std::string_view& line) {
    if (pos > text.size()) return false;
    size_t lf = text.find('\n', pos);
    line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? text.size() + 1 : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

bool msf_parse(std::string_view text, uint32_t& sectors) {
    uint32_t part[3];
    for (int i = 0; i < 3; i++) {
        size_t colon = text.find(':');
        std::string_view p = i < 2 ? text.substr(0, colon) : text;
        if ((i < 2 && colon == std::string_view::npos) || (i == 2 && p.find(':') != std::string_view::npos))
            return false;
        // Three digits at most keep each part under 1000, so the sum below cannot overflow 32
        // bits.
        if (p.empty() || p.size() > 3) return false;
        uint32_t v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + uint32_t(c - '0');
        }
        part[i] = v;
        if (i < 2) text.remove_prefix(colon + 1);
    }
    if (part[1] >= 60 || part[2] >= 75) return false;
    // 60 seconds of 75 sectors make 4500 a minute: "02:30:15" is 9000 + 2250 + 15 = 11265. On
    // failure sectors is left untouched.
    sectors = part[0] * 4500 + part[1] * 75 + part[2];
    return true;
}

bool open(const std::string& path, Disc& disc) {
    // Releases whatever image the record held, so a Disc can be reused without leaking
    // descriptors.
    close(disc);
    std::string_view leaf = path;
    size_t slash = leaf.rfind('/');
    // The extension is looked for in the last component only; a dot in a folder name must not
    // select the CUE parser.
    if (slash != std::string_view::npos) leaf.remove_prefix(slash + 1);
    size_t dot = leaf.rfind('.');
    bool cue = dot != std::string_view::npos && equal_nocase(leaf.substr(dot), ".cue");
    if (!(cue ? open_cue(path, disc) : open_single(path, disc))) {
        close(disc);
        return false;
    }
    // The order matters: media_is_dvd looks at the root directory's size, which read_volume fills
    // in. An image without an ISO 9660 volume still opens, with volume_size 0.
    read_volume(disc);
    disc.dvd = media_is_dvd(disc);
    return true;
}

// A second call finds no files and does nothing. A copied Disc holds the same descriptor numbers,
// so only one of the copies may be closed.
void close(Disc& disc) {
    for (int fd : disc.files) ::close(fd);
    disc = Disc{};
}

// Returns nullptr for gaps between tracks as well as past the end. The pointer refers into
// disc.tracks and lasts only until that vector changes.
const Track* track_at(const Disc& disc, uint32_t sector) {
    for (const Track& t : disc.tracks)
        if (t.start <= sector && uint64_t(sector) < uint64_t(t.start) + t.count) return &t;
    return nullptr;
}

// The end of the furthest track, with gaps counted, so not every sector below it is readable.
uint32_t sector_count(const Disc& disc) {
    uint64_t n = 0;
    for (const Track& t : disc.tracks) n = std::max<uint64_t>(n, uint64_t(t.start) + t.count);
    return uint32_t(n);
}

// Each pass copies one raw frame or one run of plain sectors, looking the track up again so that a
// read can cross from one track to the next. On false, the buffer may already be partly filled.
bool read_image(const Disc& disc, uint32_t first, std::span<uint8_t> buffer) {
    CORE_CHECK(buffer.size() % SECTOR_SIZE == 0, "disc: read not in whole sectors");
    size_t done = 0;
    while (done < buffer.size()) {
        uint64_t sector = uint64_t(first) + done / SECTOR_SIZE;
        if (sector >= SECTORS_MAX) return false;
        const Track* t = track_at(disc, uint32_t(sector));
        if (!t || t->audio) return false;
        uint64_t rel = sector - t->start;
        if (t->raw) {
            uint8_t frame[RAW_SECTOR_SIZE];
            if (pread_full(t->file, frame, sizeof frame, int64_t(rel * RAW_SECTOR_SIZE) + t->offset) != RAW_SECTOR_SIZE)
                return false;
            // Byte 15 is the sector's mode. Mode 1 data follows 12 sync and 4 header bytes; mode 2
            // has 8 more bytes of subheader, hence 24. Bit 0x20 of the submode marks form 2, whose
            // payload is not 2048 bytes, so it is refused.
            size_t at;
            if (frame[15] == 1)
                at = 16;
            else if (frame[15] == 2 && !(frame[18] & 0x20))
                at = 24;
            else
                return false;
            std::memcpy(buffer.data() + done, frame + at, SECTOR_SIZE);
            done += SECTOR_SIZE;
        } else {
            uint64_t want = (buffer.size() - done) / SECTOR_SIZE;
            uint64_t left = t->count - rel;
            // Stops at the track's end: 10 sectors wanted from relative sector 995 of a
            // 1000-sector track read 5 here, and the next pass looks up the track for the
            // remaining 5.
            size_t bytes = size_t(std::min(want, left) * SECTOR_SIZE);
            if (pread_full(t->file, buffer.data() + done, bytes, int64_t(rel * SECTOR_SIZE) + t->offset) != int64_t(bytes))
                return false;
            done += bytes;
        }
    }
    return true;
}

// Whole aligned sectors go straight into the buffer, ragged ends through a scratch sector. For
// 5000 bytes at offset 3000 it copies 1096 bytes from the second sector, reads 2048 directly, then
// copies 1856 from the fourth.
int64_t read_bytes(const Disc& disc, uint32_t sector, int64_t offset, std::span<uint8_t> buffer) {
    size_t done = 0;
    // After one failed run of whole sectors, go sector by sector: retrying the
    // run at every step would read the same sectors again and again.
    bool direct = true;
    while (done < buffer.size()) {
        // Checked by subtraction because the sum on the next line could overflow a signed value.
        if (offset > INT64_MAX - int64_t(done)) break;
        int64_t pos = offset + int64_t(done);
        if (pos < 0) break;
        uint64_t sec = uint64_t(sector) + uint64_t(pos) / SECTOR_SIZE;
        if (sec > SECTORS_MAX - 1) break;
        size_t within = size_t(uint64_t(pos) % SECTOR_SIZE);
        size_t left = buffer.size() - done;
        if (direct && within == 0 && left >= SECTOR_SIZE) {
            size_t whole = left / SECTOR_SIZE * SECTOR_SIZE;
            if (read_image(disc, uint32_t(sec), buffer.subspan(done, whole))) {
                done += whole;
                continue;
            }
            // The failed run may still begin with readable sectors; fetching them singly makes the
            // returned count reach up to the first bad one.
            direct = false;
        }
        uint8_t scratch[SECTOR_SIZE];
        if (!read_image(disc, uint32_t(sec), std::span<uint8_t>(scratch, SECTOR_SIZE))) break;
        size_t n = std::min(SECTOR_SIZE - within, left);
        std::memcpy(buffer.data() + done, scratch + within, n);
        done += n;
    }
    return int64_t(done);
}

}  // namespace core::disc
