#include "common/tabwriter.h"

#include <algorithm>
#include <vector>

#include "common/text.h"

namespace vesk {

namespace {

struct Cell {
  std::string_view text;
  std::size_t width;  // in code points
};
using Line = std::vector<Cell>;

// Lays out the lines of one section. Columns are found block by block: a column block is a run of
// consecutive lines that all have a tab-terminated cell in that column, and its width is the widest
// such cell plus the padding. The last cell of a line belongs to no column and is never padded.
class Layout {
 public:
  Layout(const std::vector<Line>& lines, std::size_t padding, std::string& out)
      : lines_(lines), padding_(padding), out_(out) {}

  void Format(std::size_t line0, std::size_t line1) {
    const std::size_t column = widths_.size();
    for (std::size_t at = line0; at < line1; ++at) {
      if (!hasColumn(at, column)) continue;
      // The lines before the block are complete for this depth.
      writeLines(line0, at);
      line0 = at;
      std::size_t width = 0;
      for (; at < line1 && hasColumn(at, column); ++at)
        width = std::max(width, lines_[at][column].width + padding_);
      widths_.push_back(width);
      Format(line0, at);
      widths_.pop_back();
      line0 = at;
    }
    writeLines(line0, line1);
  }

 private:
  // Whether the line has a tab-terminated cell in that column.
  bool hasColumn(std::size_t line, std::size_t column) const { return column + 1 < lines_[line].size(); }

  void writeLines(std::size_t line0, std::size_t line1) {
    for (std::size_t i = line0; i < line1; ++i) {
      const Line& line = lines_[i];
      for (std::size_t j = 0; j < line.size(); ++j) {
        out_ += line[j].text;
        if (j < widths_.size()) out_.append(widths_[j] - line[j].width, ' ');
      }
      if (i + 1 < lines_.size()) out_.push_back('\n');
    }
  }

  const std::vector<Line>& lines_;
  std::size_t padding_;
  std::string& out_;
  std::vector<std::size_t> widths_;
};

std::vector<Cell> splitCells(std::string_view line) {
  std::vector<Cell> cells;
  while (true) {
    const std::size_t tab = line.find_first_of("\t\v");
    const std::string_view text = line.substr(0, tab);
    cells.push_back({text, RuneCount(text)});
    if (tab == std::string_view::npos) break;
    line.remove_prefix(tab + 1);
  }
  return cells;
}

// Formats a section: text whose lines share column blocks. The text after the last line feed is
// an unfinished line; a cell of it is kept only when it has text, as a tab at its very end
// completes nothing.
void formatSection(std::string_view text, std::size_t padding, std::string& out) {
  std::vector<Line> lines;
  while (true) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      Line last = splitCells(text);
      if (last.back().text.empty()) last.pop_back();
      lines.push_back(std::move(last));
      break;
    }
    lines.push_back(splitCells(text.substr(0, nl)));
    text.remove_prefix(nl + 1);
  }
  Layout(lines, padding, out).Format(0, lines.size());
}

}  // namespace

std::string TabWriter::Flush() {
  std::string out;
  out.reserve(buffer_.size() * 2);
  const std::size_t padding = padding_ > 0 ? static_cast<std::size_t>(padding_) : 0;
  // A form feed ends a line and every column block with it.
  std::string_view rest = buffer_;
  for (std::size_t ff; (ff = rest.find('\f')) != std::string_view::npos; rest.remove_prefix(ff + 1)) {
    std::string section(rest.substr(0, ff));
    section.push_back('\n');
    formatSection(section, padding, out);
  }
  formatSection(rest, padding, out);
  buffer_.clear();
  return out;
}

}  // namespace vesk
