/*
 * Pins, with tables of input and expected answer and without opening a dialog, which file name is
 * proposed for saving and which local path a finished selection stands for.
 */
#include <gtest/gtest.h>

#include "ui/file_dialog/file_dialog.h"

using namespace quor;

TEST(FileDialog, SuggestedFileName) {
  const std::string fb = "vantor-history.json";
  struct Case {
    std::string in, out;
  };
  // Only the last path component counts, so "a/b/" gives "b". Blank names, "..", a bare "/" and
  // invalid UTF-8 give the fallback, but a leading space in a real name is kept.
  for (const auto& c : std::vector<Case>{{"exports/2024/history-2024.json", "history-2024.json"},
                                         {"", fb},
                                         {"   ", fb},
                                         {" notes.json", " notes.json"},
                                         {"/", fb},
                                         {"a/b/", "b"},
                                         {"a/..", fb},
                                         {"a/./x.json", "x.json"},
                                         {"bad\xff.json", fb},
                                         {"plain.json", "plain.json"}})
    EXPECT_EQ(file_dialog::suggested_file_name(c.in, fb), c.out) << c.in;
}

TEST(FileDialog, SelectionPath) {
  using S = shell::DialogSelection;
  // No selection is a success without a path, which keeps a cancelled dialog apart from an error.
  auto none = file_dialog::dialog_selection_path(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto p = file_dialog::dialog_selection_path(S{std::string("/tmp/a b.json"), std::nullopt});
  EXPECT_EQ(**p, "/tmp/a b.json");
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  // Percent codes are decoded and "localhost" counts as local. An encoded slash is refused because
  // decoding it would split one name into two.
  for (const auto& c : std::vector<Case>{
           {"file:///home/u/my%20notes.json", "/home/u/my notes.json"},
           {"file://localhost/tmp/x.json", "/tmp/x.json"},
           {"file://server/share/x.json", std::nullopt},
           {"mailto:someone", std::nullopt},
           {"file:///a%2Fb", std::nullopt},
       }) {
    auto r = file_dialog::dialog_selection_path(S{std::nullopt, c.url});
    if (c.path) {
      ASSERT_TRUE(r.ok()) << c.url;
      EXPECT_EQ(**r, *c.path);
    } else {
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error(), "Unsupported file selection: URL is not a valid path");
    }
  }
}
