/*
 * Lays out the configurations as aligned text in two passes. The first turns each value into a
 * cell of printable text with its width in terminal columns; the second pads the cells to the
 * widest one in their column. Widths are kept apart from the text because bytes, characters and
 * terminal columns differ outside ASCII.
 */
#include "desktop/headless/config_table.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/store/utf8.h"

namespace dovetun {
namespace {

constexpr std::size_t kColumns = 8;
using Row = std::array<std::string, kColumns>;

// Expects one complete sequence of 1 to 4 bytes; an empty one would be read out of range. The lead
// byte loses its length bits and each later byte adds six bits: C3 A9 gives 3 << 6 | 0x29, which
// is 0xE9.
std::uint32_t decode(std::string_view sequence) {
  auto byte = [&](std::size_t index) { return static_cast<unsigned char>(sequence[index]); };
  switch (sequence.size()) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1Fu) << 6 | (byte(1) & 0x3Fu);
    case 3:
      return (byte(0) & 0x0Fu) << 12 | (byte(1) & 0x3Fu) << 6 | (byte(2) & 0x3Fu);
    default:
      return (byte(0) & 0x07u) << 18 | (byte(1) & 0x3Fu) << 12 | (byte(2) & 0x3Fu) << 6 |
             (byte(3) & 0x3Fu);
  }
}

bool isWide(std::uint32_t point) {
  return (point >= 0x1100 && point <= 0x115F) || (point >= 0x2E80 && point <= 0xA4CF) ||
         (point >= 0xAC00 && point <= 0xD7A3) || (point >= 0xF900 && point <= 0xFAFF) ||
         (point >= 0xFE30 && point <= 0xFE4F) || (point >= 0xFF00 && point <= 0xFF60) ||
         (point >= 0xFFE0 && point <= 0xFFE6) || (point >= 0x1F300 && point <= 0x1F64F) ||
         (point >= 0x1F900 && point <= 0x1F9FF) || (point >= 0x20000 && point <= 0x3FFFD);
}

// A value as one line of terminal text, and its width in columns.
struct Cell {
  std::string text;
  std::size_t width = 0;
};

Cell makeCell(std::string_view value) {
  Cell cell;
  while (!value.empty()) {
    // A length of 0 marks a byte that begins no valid sequence. It is consumed alone, so the loop
    // still advances, and is shown as the replacement character.
    std::size_t length = Utf8SequenceLength(value);
    std::string_view sequence = value.substr(0, std::max<std::size_t>(length, 1));
    std::uint32_t point = length == 0 ? 0xFFFD : decode(sequence);
    if (length == 0) {
      cell.text += kReplacementCharacter;
    } else if (point < 0x20 || (point >= 0x7F && point < 0xA0)) {
      // A line end or an escape sequence from a hand-edited file would break or take over the
      // terminal.
      cell.text += '?';
    } else {
      cell.text += sequence;
    }
    // A control character shown as "?" counts as one column, since its code point lies below all
    // the wide ranges.
    cell.width += isWide(point) ? 2 : 1;
    value.remove_prefix(sequence.size());
  }
  return cell;
}

}  // namespace

std::string FormatConfigTable(const std::vector<ProxyConfig>& configs) {
  std::vector<std::array<Cell, kColumns>> rows;
  auto addRow = [&](const Row& values) {
    std::array<Cell, kColumns> row;
    for (std::size_t column = 0; column < kColumns; ++column)
      row[column] = makeCell(values[column]);
    rows.push_back(std::move(row));
  };
  addRow({"NAME", "ID", "SERVER", "LOCAL", "PROTO", "PUBLIC", "AUTO-CONNECT", "RECONNECT"});
  for (const ProxyConfig& config : configs) {
    // The order must match the heading row. A value left out would not fail to compile but leave
    // an empty cell at the end.
    addRow({config.Name, config.ID, config.ServerAddr, config.LocalAddr, config.Proto,
            config.ProxyPort.empty() ? config.Subdomain : config.ProxyPort,
            config.AutoStart ? "yes" : "no", config.Reconnect ? "yes" : "no"});
  }
  // The heading is a row like the others, so a column is at least as wide as its title.
  std::array<std::size_t, kColumns> widths{};
  for (const auto& row : rows) {
    for (std::size_t column = 0; column < kColumns; ++column) {
      widths[column] = std::max(widths[column], row[column].width);
    }
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t column = 0; column < kColumns; ++column) {
      out += row[column].text;
      // A cell of width 4 in a column of width 10 gets 8 spaces, 2 of them the gap. The
      // subtraction cannot wrap, as the column's width is the maximum over its cells. The last
      // column needs no padding.
      if (column + 1 < kColumns) out += std::string(widths[column] - row[column].width + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

}  // namespace dovetun
