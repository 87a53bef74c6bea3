// Aligns tab-separated cells into columns, the way command-line tables are printed: a cell that
// ends in a tab is padded with blanks to the width of the widest cell of its column block (the run
// of adjacent lines that have that column) plus `padding`; the last cell of a line is not
// padded. Widths count characters (UTF-8 code points). Pure function; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vantor {

std::string AlignTabs(std::string_view text, int padding = 2);

}  // namespace vantor
