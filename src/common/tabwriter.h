#pragma once

#include <string>
#include <string_view>

namespace vesk {

// Aligns tab-separated cells into columns: each tab-terminated cell is padded with spaces to the
// widest such cell of its column block plus the padding; the last cell of a line is written as
// it is. Widths count code points. Nothing is produced until Flush.
class TabWriter {
 public:
  explicit TabWriter(int padding = 2) : padding_(padding) {}
  void Write(std::string_view text) { buffer_.append(text); }
  // The aligned text of everything written since the last flush.
  [[nodiscard]] std::string Flush();

 private:
  int padding_;
  std::string buffer_;
};

}  // namespace vesk
