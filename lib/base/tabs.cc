/*
 * AlignTabs splits text into lines and tab-separated cells, each cell keeping its width in code
 * points, and Aligner writes them back with blanks. For column c, format finds each run of
 * consecutive lines that have a cell after column c. It pushes that run's widest cell at c plus
 * padding onto widths_, recurses into the run for column c+1, then pops the width. writeLines pads
 * a cell only when its column has a width, so the last cell of a line stays unpadded.
 */
#include "lib/base/tabs.h"

#include <vector>

namespace vantor {
namespace {

struct Cell {
  std::string_view text;
  size_t width = 0;
};
using Line = std::vector<Cell>;

size_t runeCount(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), so "é" (C3 A9) counts as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

class Aligner {
 public:
  Aligner(std::vector<Line> lines, bool finalNewline, int padding)
      : lines_(std::move(lines)), finalNewline_(finalNewline), padding_(padding) {}

  std::string Run() {
    format(0, lines_.size());
    // out_ is moved out, so Run gives its result only once.
    return std::move(out_);
  }

 private:
  void writeLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const Line& line = lines_[i];
      for (size_t j = 0; j < line.size(); ++j) {
        out_ += line[j].text;
        // With "version" (7) and "answering" (9) at padding 2, the width is 11, so "version" gets
        // four blanks.
        if (j < widths_.size() && widths_[j] > line[j].width) {
          out_.append(widths_[j] - line[j].width, ' ');
        }
      }
      // The last line gets a newline only if the input ended in one.
      if (i + 1 < lines_.size() || finalNewline_) out_ += '\n';
    }
  }

  // Formats lines [line0, line1) for the column len(widths_), recursing into column blocks.
  void format(size_t line0, size_t line1) {
    size_t column = widths_.size();
    for (size_t cur = line0; cur < line1; ++cur) {
      // A line whose cell at this column is its last cell is in no block and is written later with
      // the widths set so far.
      if (column + 1 >= lines_[cur].size()) continue;
      writeLines(line0, cur);
      line0 = cur;
      size_t width = 0;
      // A block extends over consecutive lines that have a cell after this column, and the first
      // line without one ends it.
      for (; cur < line1 && column + 1 < lines_[cur].size(); ++cur) {
        width = std::max(width, lines_[cur][column].width + static_cast<size_t>(padding_));
      }
      widths_.push_back(width);
      // The pop after recursion restores widths_ for the rest of this level.
      format(line0, cur);
      widths_.pop_back();
      line0 = cur;
      if (cur == line1) break;
    }
    writeLines(line0, line1);
  }

  std::vector<Line> lines_;
  bool finalNewline_;
  int padding_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string AlignTabs(std::string_view text, int padding) {
  std::vector<Line> lines;
  // A final newline is noted and removed so that it does not produce an extra empty line.
  bool finalNewline = !text.empty() && text.back() == '\n';
  if (finalNewline) text.remove_suffix(1);
  // "" gives ""; "\n" passes as one empty line and comes back as "\n".
  if (text.empty() && !finalNewline) return "";
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view lineText = text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start);
    Line line;
    size_t cs = 0;
    while (true) {
      size_t tab = lineText.find('\t', cs);
      std::string_view cell = lineText.substr(cs, tab == std::string_view::npos ? lineText.size() - cs : tab - cs);
      // A line without tabs is one cell; "a\t" gives cells "a" and "", so a trailing tab still
      // pads "a".
      line.push_back(Cell{cell, runeCount(cell)});
      if (tab == std::string_view::npos) break;
      cs = tab + 1;
    }
    lines.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return Aligner(std::move(lines), finalNewline, padding).Run();
}

}  // namespace vantor
