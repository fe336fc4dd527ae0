/*
 * Pins the HTML that render_agent_markdown produces from an agent's text. Raw HTML must come out
 * as escaped text, refused link targets as "#", and blank input as no value at all.
 */
#include "companion/agent_companion/markdown.h"

#include <gtest/gtest.h>

namespace quor::agent_companion {
namespace {

// Whole outputs are compared, so newlines and attribute order count too. The link rows show that
// the scheme is matched as written: https, http and mailto keep their target, while HTTPS in
// capitals ends as "#", just like javascript, file, data and relative targets. An image yields no
// img element, only its path in brackets followed by its alt text.
TEST(AgentMarkdown, RendersSafely) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"# Title\n\nSome *em* and `code`.", "<h1>Title</h1>\n<p>Some <em>em</em> and <code>code</code>.</p>\n"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;\n"},
      {"hi <b onclick=\"x()\">there</b>", "<p>hi &lt;b onclick=&quot;x()&quot;&gt;there&lt;/b&gt;</p>\n"},
      {"[a](javascript:alert(1)) [b](file:///etc/passwd) [c](rel/path) [d](HTTPS://x.y)",
       "<p><a href=\"#\">a</a> <a href=\"#\">b</a> <a href=\"#\">c</a> <a href=\"#\">d</a></p>\n"},
      {"[a](data:text/html,<script>x</script>)", "<p><a href=\"#\">a</a></p>\n"},
      {"[w](https://x.y/?a=1&b=2 \"T\") [m](mailto:a@b.c) [h](http://h)",
       "<p><a href=\"https://x.y/?a=1&amp;b=2\" title=\"T\">w</a> <a href=\"mailto:a@b.c\">m</a> "
       "<a href=\"http://h\">h</a></p>\n"},
      {"see ![alt](pic.png \"t\") now", "<p>see [image: pic.png]alt now</p>\n"},
      {"| a | b |\n|---|--:|\n| 1 | 2 |",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th align=\"right\">b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n"
       "<td align=\"right\">2</td>\n</tr>\n</tbody>\n</table>\n"},
      {"~~gone~~", "<p><del>gone</del></p>\n"},
      {"- [x] done\n- [ ] todo",
       "<ul>\n<li class=\"task-list-item\"><input type=\"checkbox\" class=\"task-list-item-checkbox\" disabled checked>"
       "done</li>\n<li class=\"task-list-item\"><input type=\"checkbox\" class=\"task-list-item-checkbox\" disabled>"
       "todo</li>\n</ul>\n"},
      {"a footnote[^1] stays text", "<p>a footnote[^1] stays text</p>\n"},
      {"```js\nlet a = \"<b>\";\n```", "<pre><code class=\"language-js\">let a = &quot;&lt;b&gt;&quot;;\n</code></pre>\n"},
  };
  for (const auto& c : cases) {
    auto html = render_agent_markdown(c.in);
    // Stops before the dereference below, which needs a value.
    ASSERT_TRUE(html) << c.in;
    EXPECT_EQ(*html, c.out) << c.in;
  }
}

TEST(AgentMarkdown, BlankIsNothingAndBlankLinesChangeNothing) {
  // Nothing to show is an empty optional, not an empty string, and tabs and newlines count as
  // blank.
  EXPECT_FALSE(render_agent_markdown(""));
  EXPECT_FALSE(render_agent_markdown(" \n\t\n "));
  EXPECT_EQ(render_agent_markdown("\n\n**x**\n\n\n"), render_agent_markdown("**x**"));
}

}  // namespace
}  // namespace quor::agent_companion
