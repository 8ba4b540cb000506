// Tab-separated table files: a header row of column names, then data rows
// with exactly as many cells; "#" lines and empty lines are comments.
#include "recomp/mips/mips.h"

namespace recomp::mips {

// Scans from the left, so the first of two equal names wins; -1 means absent, which load_table
// tests for.
int table_column(const Table& table, std::string_view name) {
    for (size_t i = 0; i < table.columns.size(); ++i)
        if (table.columns[i] == name) return int(i);
    return -1;
}

// Yields one cell more than there are tabs, keeping empty ones: "a\t\tb" gives "a", "" and "b".
static std::vector<std::string> split_tabs(std::string_view line) {
    std::vector<std::string> cells;
    for (;;) {
        size_t tab = line.find('\t');
        cells.emplace_back(line.substr(0, tab));
        if (tab == std::string_view::npos) break;
        line.remove_prefix(tab + 1);
    }
    return cells;
}

Table load_table(const std::string& path, std::initializer_list<std::string_view> required) {
    Table table;
    table.path = path;
    core::File_Bytes file = core::read_whole(path);
    if (file.err) fatal("%s: %v", path, file.err);
    // The views point into file.bytes, so file must outlive the loop; split_tabs copies the cells
    // into strings.
    std::string_view text = file.bytes;
    bool have_header = false;
    int line_no = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // Without a final newline nl is npos, and npos + 1 would wrap to 0, so the loop would
        // never end.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Counted before comments are skipped, so error messages give the real line in the file.
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::vector<std::string> cells = split_tabs(line);
        if (!have_header) {
            table.columns = std::move(cells);
            have_header = true;
            continue;
        }
        if (cells.size() != table.columns.size())
            fatal("%s:%d: %d columns, the header has %d", path, line_no, cells.size(), table.columns.size());
        table.rows.push_back(std::move(cells));
    }
    // Checked after the loop, so a file with no header also fails here when a column is required.
    for (std::string_view name : required)
        if (table_column(table, name) < 0) fatal("%s: no %s column", path, name);
    return table;
}

}  // namespace recomp::mips
