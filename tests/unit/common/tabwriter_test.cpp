/*
 * Tests TabWriter, which buffers tab-separated text and pads cells so that columns line up within
 * each block of consecutive tabbed lines. The align helper writes a whole input at once and
 * returns the flushed result. The case table covers how blocks end, how cell widths are measured
 * and which cells stay unpadded.
 */
#include "common/tabwriter.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

std::string align(std::string_view text) {
  TabWriter w;
  w.Write(text);
  return w.Flush();
}

TEST(TabWriter, AlignsColumnBlocks) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  // Each column is as wide as its widest cell plus a two-space gap. Widths count code points, not
  // bytes. Text after a line's last tab is never padded. A line without tabs, or a form feed,
  // starts a new block, and the form feed is written out as a line feed.
  const Case cases[] = {
      {"device table",
       "ID\tNAME\tCREATED\n"
       "d_1a2b3c4d\tstudio\t2026-11-15 18:10\n"
       "d_9z8y7x6w\tphone\t2026-11-16 09:05\n",
       "ID          NAME    CREATED\n"
       "d_1a2b3c4d  studio  2026-11-15 18:10\n"
       "d_9z8y7x6w  phone   2026-11-16 09:05\n"},
      {"two columns", "Name\tstudio\nFingerprint\tab12\n", "Name         studio\nFingerprint  ab12\n"},
      {"widths count code points", "\xC3\xA9t\xC3\xA9\tx\nab\ty\n", "\xC3\xA9t\xC3\xA9  x\nab   y\n"},
      {"a line without tabs ends the block", "a\tb\nxxxxx\nccc\td\n", "a  b\nxxxxx\nccc  d\n"},
      {"inner column spans fewer lines", "a\tb\tc\naaa\tbbbb\n", "a    b  c\naaa  bbbb\n"},
      {"empty cells are padded", "\tx\nab\ty\n", "    x\nab  y\n"},
      {"last cell is never padded", "a\tb\nlonger\tc\n", "a       b\nlonger  c\n"},
      {"unfinished last line", "a\tb\nccc\td", "a    b\nccc  d"},
      {"tab at the very end completes nothing", "a\tb\nc\t", "a  b\nc"},
      {"tab before the last line feed makes a column", "a\tb\nc\t\n", "a  b\nc  \n"},
      {"form feed ends the block", "a\tb\fccc\td\n", "a  b\nccc  d\n"},
      {"nothing", "", ""},
      {"only line feeds", "\n\n", "\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(align(c.in), c.want) << c.name;
}

TEST(TabWriter, HoldsEverythingUntilFlush) {
  TabWriter w;
  w.Write("short\tx\n");
  // Nothing is written until Flush, so a later line can still widen an earlier one.
  w.Write("much longer\ty\n");  // widens the column of the line written before it
  EXPECT_EQ(w.Flush(), "short        x\nmuch longer  y\n");
  // A second Flush returns nothing because the buffer was emptied.
  EXPECT_EQ(w.Flush(), "");
  w.Write("a\tb\n");
  EXPECT_EQ(w.Flush(), "a  b\n");

  // The constructor argument sets the gap, four spaces here instead of two.
  TabWriter wide(4);
  wide.Write("a\tb\n");
  EXPECT_EQ(wide.Flush(), "a    b\n");
}

}  // namespace
}  // namespace vesk
