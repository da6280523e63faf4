// ":name" to "$n" for PostgreSQL. Only text that PostgreSQL itself would read
// as SQL is rewritten: literals, quoted identifiers, dollar quotes and
// comments pass through untouched.

#include <cctype>

#include "lib/sql/sql.h"

namespace orvella::sql {

namespace {

// '$' may continue an identifier but not start one. Digits only continue one.
bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

}  // namespace

// Scans q once, left to right. Each branch copies a whole token, so nothing inside quotes,
// comments or dollar quotes is seen again. Names are numbered in order of first appearance, and a
// repeated name reuses its number.
Result<Rewritten> RewriteNamedParameters(std::string_view q) {
  Rewritten out;
  out.text.reserve(q.size());
  size_t i = 0, n = q.size();
  // Appends q[i, end) to the output and moves i to end.
  auto copy_until = [&](size_t end) {
    out.text.append(q.substr(i, end - i));
    i = end;
  };
  while (i < n) {
    char c = q[i];
    char next = i + 1 < n ? q[i + 1] : '\0';
    char prev = i > 0 ? q[i - 1] : '\0';
    if (c == '\'' || c == '"') {
      // E'...' strings take backslash escapes; '' and "" escape themselves.
      bool backslash = c == '\'' && (prev == 'E' || prev == 'e') && (i < 2 || !IdentChar(q[i - 2]));
      size_t j = i + 1;
      // A doubled quote ends the text at its first half, and the second half opens new quoted text
      // on the next round. So 'it''s' is copied as two pieces.
      for (; j < n; ++j) {
        if (backslash && q[j] == '\\') {
          ++j;
          continue;
        }
        if (q[j] == c) break;
      }
      if (j >= n) return Fail("sql: unterminated quoted text in query");
      copy_until(j + 1);
    } else if (c == '-' && next == '-') {
      // The text runs up to the newline, which the next round copies. Without a newline, it runs
      // to the end of the query.
      size_t j = q.find('\n', i);
      copy_until(j == std::string_view::npos ? n : j);
    } else if (c == '/' && next == '*') {
      size_t j = i + 2;
      int depth = 1;
      while (j < n && depth > 0) {
        if (q[j] == '/' && j + 1 < n && q[j + 1] == '*') {
          ++depth;
          j += 2;
        } else if (q[j] == '*' && j + 1 < n && q[j + 1] == '/') {
          --depth;
          j += 2;
        } else {
          ++j;
        }
      }
      if (depth > 0) return Fail("sql: unterminated comment in query");
      copy_until(j);
    } else if (c == '$' && !IdentChar(prev)) {
      if (std::isdigit(static_cast<unsigned char>(next))) {
        return Fail("sql: positional parameters are not supported; write :name");
      }
      // $tag$ ... $tag$
      size_t j = i + 1;
      // The first character of a tag is a letter or '_', and later ones may also be digits. "$$"
      // has an empty tag.
      while (j < n &&
             (IdentStart(q[j]) || (j > i + 1 && std::isdigit(static_cast<unsigned char>(q[j])))))
        ++j;
      if (j < n && q[j] == '$') {
        std::string_view tag = q.substr(i, j - i + 1);
        // The closing tag is searched for after the opening one, so "$$" cannot close itself.
        size_t end = q.find(tag, j + 1);
        if (end == std::string_view::npos) return Fail("sql: unterminated dollar quote in query");
        copy_until(end + tag.size());
      } else {
        // A '$' that does not start a tag is copied as a single character.
        copy_until(i + 1);
      }
    } else if (c == ':' && next == ':') {
      // Skipping both colons keeps "::text" from being read as a parameter named text.
      copy_until(i + 2);  // a cast
    } else if (c == ':' && IdentStart(next)) {
      size_t j = i + 1;
      while (j < n && (std::isalnum(static_cast<unsigned char>(q[j])) || q[j] == '_')) ++j;
      std::string name(q.substr(i + 1, j - i - 1));
      size_t index = 0;
      while (index < out.names.size() && out.names[index] != name) ++index;
      if (index == out.names.size()) out.names.push_back(name);
      // In ":a OR :a" both become "$1".
      out.text += "$" + std::to_string(index + 1);
      i = j;
    } else if (IdentChar(c)) {
      // Whole words, so that a '$' or quote inside an identifier is not taken
      // for the start of something else.
      size_t j = i;
      while (j < n && IdentChar(q[j])) ++j;
      copy_until(j);
    } else {
      copy_until(i + 1);
    }
  }
  return out;
}

}  // namespace orvella::sql
