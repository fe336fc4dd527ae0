/*
 * Converts Markdown to HTML in one pass: md4c parses the text and calls back into a Writer, which
 * appends tags and text to a single string. The static callbacks recover the Writer from the user
 * pointer and hand the event to block, span or text. Output follows parse order, so what has been
 * written is not revisited. Plain text, raw HTML and attribute values go through escape, while
 * entities are copied as they stand. The image depth is the one piece of state that changes how
 * later events are written.
 */
#include "companion/agent_companion/markdown.h"

#include <md4c.h>

#include <algorithm>
#include <string>

#include "core/util/utf8.h"

namespace quor::agent_companion {

namespace {

// Caps only the first allocation, not the output: 5,000 bytes of input reserve 10,000, while
// 10,000 bytes reserve 16,384 instead of 20,000, and the string still grows past that when needed.
constexpr std::size_t kMaxReserve = 16'384;

// Serves both element text and attribute values. A single quote passes unchanged, so attributes
// built from this have to stay in double quotes.
void escape(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
}

// An attribute's text as the parser split it (plain runs and entities).
std::string attribute_text(const MD_ATTRIBUTE& a, bool escaped) {
  std::string out;
  if (a.text == nullptr) return out;
  // md4c closes the offsets with one equal to size, which ends the loop and makes i + 1 readable
  // for the last part. For "a&amp;b" (size 7) they are 0, 1, 6, 7: a plain part, an entity, a
  // plain part.
  for (int i = 0; a.substr_offsets[i] < a.size; ++i) {
    std::string_view part(a.text + a.substr_offsets[i], a.substr_offsets[i + 1] - a.substr_offsets[i]);
    switch (a.substr_types[i]) {
      case MD_TEXT_NULLCHAR: out += "\xEF\xBF\xBD"; break;
      // Copied even when escaping is asked for: escaping its ampersand again would show the
      // entity's source instead of its character.
      case MD_TEXT_ENTITY: out.append(part); break;
      default:
        if (escaped) escape(out, part);
        else out.append(part);
    }
  }
  return out;
}

bool allowed_destination(std::string_view href) {
  std::size_t i = 0;
  while (i < href.size()) {
    std::size_t next = i;
    char32_t c = utf8::next(href, next);
    if (!utf8::is_white_space(c)) break;
    i = next;
  }
  href.remove_prefix(i);
  for (std::string_view scheme : {"https://", "http://", "mailto:"})
    if (href.substr(0, scheme.size()) == scheme) return true;
  return false;
}

struct Writer {
  std::string out;
  int image_depth = 0;  // inside an image, its description is plain text

  // This and the other callbacks return 0 because md4c stops parsing on any other value.
  static int enter_block(MD_BLOCKTYPE type, void* detail, void* self) {
    static_cast<Writer*>(self)->block(type, detail, true);
    return 0;
  }
  static int leave_block(MD_BLOCKTYPE type, void* detail, void* self) {
    static_cast<Writer*>(self)->block(type, detail, false);
    return 0;
  }
  static int enter_span(MD_SPANTYPE type, void* detail, void* self) {
    static_cast<Writer*>(self)->span(type, detail, true);
    return 0;
  }
  static int leave_span(MD_SPANTYPE type, void* detail, void* self) {
    static_cast<Writer*>(self)->span(type, detail, false);
    return 0;
  }
  static int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
    static_cast<Writer*>(self)->text(type, std::string_view(text, size));
    return 0;
  }

  void cell(const char* tag, const MD_BLOCK_TD_DETAIL* d, bool enter) {
    if (!enter) {
      out += "</";
      out += tag;
      out += ">\n";
      return;
    }
    out += "<";
    out += tag;
    // A missing detail counts as default alignment, which writes no attribute.
    switch (d ? d->align : MD_ALIGN_DEFAULT) {
      case MD_ALIGN_LEFT: out += " align=\"left\""; break;
      case MD_ALIGN_CENTER: out += " align=\"center\""; break;
      case MD_ALIGN_RIGHT: out += " align=\"right\""; break;
      default: break;
    }
    out += ">";
  }

  void block(MD_BLOCKTYPE type, void* detail, bool enter) {
    switch (type) {
      case MD_BLOCK_DOC: break;
      case MD_BLOCK_QUOTE: out += enter ? "<blockquote>\n" : "</blockquote>\n"; break;
      case MD_BLOCK_UL: out += enter ? "<ul>\n" : "</ul>\n"; break;
      case MD_BLOCK_OL: {
        if (!enter) {
          out += "</ol>\n";
          break;
        }
        auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
        // The start number is written only when it differs from HTML's default: a list beginning
        // with "3." opens with start="3".
        if (d->start == 1) out += "<ol>\n";
        else out += "<ol start=\"" + std::to_string(d->start) + "\">\n";
        break;
      }
      case MD_BLOCK_LI: {
        auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        if (!enter) {
          out += "</li>\n";
          break;
        }
        if (d->is_task) {
          out += "<li class=\"task-list-item\"><input type=\"checkbox\" class=\"task-list-item-checkbox\" disabled";
          if (d->task_mark == 'x' || d->task_mark == 'X') out += " checked";
          out += ">";
        } else {
          out += "<li>";
        }
        break;
      }
      case MD_BLOCK_HR: if (enter) out += "<hr>\n"; break;
      case MD_BLOCK_H: {
        auto level = std::to_string(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        out += enter ? "<h" + level + ">" : "</h" + level + ">\n";
        break;
      }
      case MD_BLOCK_CODE: {
        if (!enter) {
          out += "</code></pre>\n";
          break;
        }
        auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        out += "<pre><code";
        // A code block without a language gets no class at all; otherwise "cpp" becomes
        // "language-cpp".
        if (d->lang.text != nullptr && d->lang.size > 0) out += " class=\"language-" + attribute_text(d->lang, true) + "\"";
        out += ">";
        break;
      }
      case MD_BLOCK_HTML: break;  // its text arrives as raw HTML and is written as text
      case MD_BLOCK_P: out += enter ? "<p>" : "</p>\n"; break;
      case MD_BLOCK_TABLE: out += enter ? "<table>\n" : "</table>\n"; break;
      case MD_BLOCK_THEAD: out += enter ? "<thead>\n" : "</thead>\n"; break;
      case MD_BLOCK_TBODY: out += enter ? "<tbody>\n" : "</tbody>\n"; break;
      case MD_BLOCK_TR: out += enter ? "<tr>\n" : "</tr>\n"; break;
      case MD_BLOCK_TH: cell("th", static_cast<MD_BLOCK_TD_DETAIL*>(detail), enter); break;
      case MD_BLOCK_TD: cell("td", static_cast<MD_BLOCK_TD_DETAIL*>(detail), enter); break;
    }
  }

  void span(MD_SPANTYPE type, void* detail, bool enter) {
    // Handled ahead of the depth check below so that nested images keep the count balanced. For
    // "![a *b*](u.png)" the enter writes "[image: u.png]", the emphasis is dropped and the text
    // follows, giving "[image: u.png]a b". Only the outermost image writes a placeholder.
    if (type == MD_SPAN_IMG) {
      // The placeholder names the image; its description follows as text.
      if (enter) {
        if (image_depth == 0) {
          out += "[image: ";
          out += attribute_text(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src, true);
          out += "]";
        }
        ++image_depth;
      } else {
        --image_depth;
      }
      return;
    }
    // Enter and leave are both dropped here, and a span inside an image also ends inside it, so no
    // unmatched tag is left behind.
    if (image_depth > 0) return;
    switch (type) {
      case MD_SPAN_EM: out += enter ? "<em>" : "</em>"; break;
      case MD_SPAN_STRONG: out += enter ? "<strong>" : "</strong>"; break;
      case MD_SPAN_CODE: out += enter ? "<code>" : "</code>"; break;
      case MD_SPAN_DEL: out += enter ? "<del>" : "</del>"; break;
      case MD_SPAN_A: {
        if (!enter) {
          out += "</a>";
          break;
        }
        auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
        // The destination is built twice: unescaped for the prefix test, then escaped for output,
        // where "?x=1&y=2" needs "&amp;". A refused one still opens a link, to "#", so the closing
        // tag always has its partner.
        std::string href = attribute_text(d->href, false);
        out += "<a href=\"";
        if (allowed_destination(href)) out += attribute_text(d->href, true);
        else out += "#";
        out += "\"";
        if (d->title.text != nullptr && d->title.size > 0) out += " title=\"" + attribute_text(d->title, true) + "\"";
        out += ">";
        break;
      }
      default: break;
    }
  }

  void text(MD_TEXTTYPE type, std::string_view t) {
    switch (type) {
      case MD_TEXT_NULLCHAR: out += "\xEF\xBF\xBD"; break;
      case MD_TEXT_BR: out += image_depth > 0 ? " " : "<br>\n"; break;
      case MD_TEXT_SOFTBR: out += image_depth > 0 ? " " : "\n"; break;
      case MD_TEXT_ENTITY: out.append(t); break;
      default: escape(out, t);  // raw HTML included: it shows as text
    }
  }
};

}  // namespace

std::optional<std::string> render_agent_markdown(std::string_view markdown) {
  std::string_view trimmed = utf8::trim(markdown);
  if (trimmed.empty()) return std::nullopt;
  Writer w;
  w.out.reserve(std::min(trimmed.size() * 2, kMaxReserve));
  // Value-initialised, so the optional md4c callbacks that are not set below stay null.
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
  parser.enter_block = &Writer::enter_block;
  parser.leave_block = &Writer::leave_block;
  parser.enter_span = &Writer::enter_span;
  parser.leave_span = &Writer::leave_span;
  parser.text = &Writer::on_text;
  // The view need not end in a null byte because its length is passed along; &w comes back as the
  // self argument of every callback.
  md_parse(trimmed.data(), static_cast<MD_SIZE>(trimmed.size()), &parser, &w);
  // A member is not moved implicitly on return, so without std::move the whole string would be
  // copied.
  return std::move(w.out);
}

}  // namespace quor::agent_companion
