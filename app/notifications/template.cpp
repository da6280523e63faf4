// The notification template engine: a hand-written lexer and parser that
// build a small tree of text, actions and conditions, and a walk over it.
#include "app/notifications/template.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace orvella::notifications {

// One parsed item. kText uses text. kAction uses pipe. kIf uses pipe as its condition and runs
// then_list or else_list; else_list stays empty when there is no {{else}}.
struct Template::Node {
  // An argument: a literal, or a call of a function without arguments.
  struct Arg {
    // When call is true, value names a zero-argument function that is called at execution;
    // otherwise value is the literal's decoded text.
    bool call = false;
    std::string value;
  };
  // One stage of a pipeline: a literal (first stage only) or a call.
  struct Command {
    // ParsePipeline sets literal only for a string in stage 1 that has no arguments.
    bool literal = false;
    std::string value;  // the literal's text or the function's name
    std::vector<Arg> args;
  };
  using Pipeline = std::vector<Command>;

  enum class Kind { kText, kAction, kIf };
  Kind kind = Kind::kText;
  std::string text;
  Pipeline pipe;
  std::vector<Node> then_list;
  std::vector<Node> else_list;
};

namespace {

using Node = Template::Node;

// Only these four characters count as white space, both inside actions and for the trim markers; a
// form feed, for one, does not.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
// Lookup refuses these words as function names, so {{end from}} is handled by ParseList, while
// "if" used as an argument is refused in the pipeline.
bool IsKeyword(std::string_view s) { return s == "if" || s == "else" || s == "end"; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Yields -1 for any non-hex character, which the hex lambda in LexString turns into an "invalid
// syntax" failure.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes cp as UTF-8 in one to four bytes by its range; for example U+00E9 becomes C3 A9. The only
// caller first refuses values above 0x10FFFF and surrogates.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A character as an error shows it: printable as itself, else in hex.
std::string ShowChar(char c) {
  // Cast to unsigned so that bytes from 0x80 up compare as large and are shown in hex; for example
  // byte 0x07 is shown as "\x07".
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string(1, c);
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("\\x") + kHex[u >> 4] + kHex[u & 0xF];
}

struct Token {
  enum class Kind { kIdent, kString, kPipe };
  Kind kind;
  std::string value;  // identifier, or the literal's decoded text
  // For a string this keeps both quotes and its escapes as written, as in the error "can't give
  // argument to non-function \"a\"".
  std::string raw;    // as written, for errors
  int line;
};

class Parser {
 public:
  Parser(const std::string& name, std::string_view text, const TemplateFuncs& funcs)
      : name_(name), text_(text), funcs_(funcs) {}

  // An {{else}} or {{end}} with no open {{if}} ends the top-level list early, and only here does
  // that become an error.
  Result<std::vector<Node>> ParseAll() {
    std::vector<Node> root;
    End end;
    int end_line = 0;
    ORV_CHECK(ParseList(root, end, end_line));
    if (end == End::kElse) return Fail(Err(end_line, "unexpected {{else}}"));
    if (end == End::kEnd) return Fail(Err(end_line, "unexpected {{end}}"));
    return root;
  }

 private:
  enum class End { kEOF, kElse, kEnd };

  Error Err(int line, const std::string& what) const {
    return Error::Text("template: " + name_ + ":" + std::to_string(line) + ": " + what);
  }

  // Parses nodes until the end of the text or an {{else}} or {{end}}, which
  // `end` reports with the line of that action.
  Status ParseList(std::vector<Node>& out, End& end, int& end_line) {
    // Each pass handles one text segment up to the next "{{", then one action, and either returns
    // or continues after that action.
    for (;;) {
      size_t open = text_.find("{{", pos_);
      std::string_view seg =
          text_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      // A left trim marker needs "{{-" followed by white space, so "{{-x" is not a trim. The bound
      // open + 3 < size keeps text_[open + 3] inside the text.
      bool trim_left = open != std::string_view::npos && open + 3 < text_.size() &&
                       text_[open + 2] == '-' && IsSpace(text_[open + 3]);
      std::string_view kept = seg;
      // trim_next_ is left by the previous action or comment that ended with " -}}", and trims the
      // leading white space of this segment.
      if (trim_next_) kept = TrimLeft(kept);
      if (trim_left) kept = TrimRight(kept);
      trim_next_ = false;
      if (!kept.empty()) {
        Node n;
        n.kind = Node::Kind::kText;
        n.text = std::string(kept);
        out.push_back(std::move(n));
      }
      // Newlines are counted over the untrimmed segment, so line numbers in errors refer to the
      // text as written.
      line_ += static_cast<int>(std::count(seg.begin(), seg.end(), '\n'));
      if (open == std::string_view::npos) {
        pos_ = text_.size();
        end = End::kEOF;
        end_line = line_;
        return Ok();
      }

      int action_line = line_;
      // Skips "{{", and with a trim marker also the dash and the white space after it.
      pos_ = open + 2 + (trim_left ? 2 : 0);
      // That skipped white space can be a newline, which LexAction, starting past it, would not
      // count.
      if (trim_left && text_[open + 3] == '\n') line_++;
      std::vector<Token> toks;
      // LexAction leaves pos_ just after the closing delimiter of the action or comment.
      bool comment = ORV_TRY(LexAction(action_line, toks));
      // A comment adds no node; it may still have set trim_next_ for the following text.
      if (comment) continue;
      if (toks.empty()) return Fail(Err(action_line, "missing value for command"));

      const Token& first = toks[0];
      // {{else}} and {{end}} end the current list and hand control back to the caller, which
      // decides whether that ending is allowed there.
      if (first.kind == Token::Kind::kIdent && (first.value == "else" || first.value == "end")) {
        if (toks.size() > 1) {
          return Fail(Err(toks[1].line, "unexpected " + toks[1].raw + " in " + first.value));
        }
        end = first.value == "else" ? End::kElse : End::kEnd;
        end_line = action_line;
        return Ok();
      }

      Node n;
      if (first.kind == Token::Kind::kIdent && first.value == "if") {
        // Rules come from downloaded plugins: bound the parser's recursion.
        if (depth_ == kMaxDepth) {
          return Fail(Err(action_line,
                          "exceeded maximum template depth (" + std::to_string(kMaxDepth) + ")"));
        }
        depth_++;
        n.kind = Node::Kind::kIf;
        n.pipe = ORV_TRY(ParsePipeline(toks, 1, action_line, "if"));
        End e;
        int e_line = 0;
        ORV_CHECK(ParseList(n.then_list, e, e_line));
        if (e == End::kEOF) return Fail(Err(e_line, "unexpected EOF"));
        // After {{else}}, the second list must close with {{end}}; another {{else}} there is
        // refused.
        if (e == End::kElse) {
          ORV_CHECK(ParseList(n.else_list, e, e_line));
          if (e == End::kEOF) return Fail(Err(e_line, "unexpected EOF"));
          if (e == End::kElse) return Fail(Err(e_line, "unexpected {{else}}"));
        }
        depth_--;
      } else {
        n.kind = Node::Kind::kAction;
        n.pipe = ORV_TRY(ParsePipeline(toks, 0, action_line, "command"));
      }
      out.push_back(std::move(n));
    }
  }

  // Reads one action from just after its opening delimiter (and trim marker)
  // to just after its closing one. True for a comment.
  Result<bool> LexAction(int action_line, std::vector<Token>& toks) {
    if (text_.substr(pos_).starts_with("/*")) {
      size_t close = text_.find("*/", pos_ + 2);
      if (close == std::string_view::npos) return Fail(Err(action_line, "unclosed comment"));
      // Newlines inside the comment are counted so that the lines reported by later errors stay
      // right.
      line_ += static_cast<int>(std::count(text_.begin() + static_cast<ptrdiff_t>(pos_),
                                           text_.begin() + static_cast<ptrdiff_t>(close), '\n'));
      size_t p = close + 2;
      std::string_view rest = text_.substr(p);
      if (rest.starts_with("}}")) {
        pos_ = p + 2;
        return true;
      }
      // The size check guarantees the white-space character plus "-}}" are all inside the text.
      if (rest.size() >= 4 && IsSpace(rest[0]) && rest.substr(1).starts_with("-}}")) {
        trim_next_ = true;
        pos_ = p + 4;
        return true;
      }
      return Fail(Err(line_, "comment ends before closing delimiter"));
    }

    for (;;) {
      if (pos_ >= text_.size()) return Fail(Err(action_line, "unclosed action"));
      char c = text_[pos_];
      std::string_view rest = text_.substr(pos_);
      if (IsSpace(c)) {
        if (c == '\n') line_++;
        // A right trim marker is white space followed by "-}}"; without that white space the '-'
        // is lexed as an unexpected character.
        if (rest.substr(1).starts_with("-}}")) {
          trim_next_ = true;
          // Steps over the white-space character and "-}}", four bytes.
          pos_ += 4;
          return false;
        }
        pos_++;
        continue;
      }
      // A "}}" inside a quoted literal has already been consumed by LexString, so only one outside
      // a string closes the action.
      if (rest.starts_with("}}")) {
        pos_ += 2;
        return false;
      }
      if (c == '|') {
        toks.push_back({Token::Kind::kPipe, "|", "|", line_});
        pos_++;
        continue;
      }
      if (c == '"') {
        toks.push_back(ORV_TRY(LexString()));
        continue;
      }
      if (IsIdentStart(c)) {
        // Identifiers are a letter or underscore followed by letters, digits or underscores; dots
        // and dashes end them.
        size_t end = pos_ + 1;
        while (end < text_.size() && IsIdentChar(text_[end])) end++;
        std::string word(text_.substr(pos_, end - pos_));
        toks.push_back({Token::Kind::kIdent, word, word, line_});
        pos_ = end;
        continue;
      }
      return Fail(Err(line_, "unexpected \"" + ShowChar(c) + "\" in command"));
    }
  }

  // A double-quoted literal with backslash escapes, starting at its quote.
  Result<Token> LexString() {
    // start is kept to slice the raw text, with both quotes, for the token.
    size_t start = pos_;
    std::string out;
    size_t p = pos_ + 1;
    // Reads exactly `digits` hex characters at p and advances p only on success; it gives nullopt
    // when the text ends first or a character is not hex.
    auto hex = [&](size_t digits) -> std::optional<uint32_t> {
      if (p + digits > text_.size()) return std::nullopt;
      uint32_t v = 0;
      for (size_t i = 0; i < digits; i++) {
        int h = HexValue(text_[p + i]);
        if (h < 0) return std::nullopt;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      p += digits;
      return v;
    };
    for (;;) {
      // A newline ends the literal as unterminated, so a literal must fit on one line.
      if (p >= text_.size() || text_[p] == '\n') {
        return Fail(Err(line_, "unterminated quoted string"));
      }
      char c = text_[p++];
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p >= text_.size()) return Fail(Err(line_, "unterminated quoted string"));
      char e = text_[p++];
      switch (e) {
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case 'x': {
          auto v = hex(2);
          if (!v) return Fail(Err(line_, "invalid syntax"));
          // \x gives one raw byte, not a code point: "\x41" is 'A', and a byte above 0x7F is not
          // re-encoded as UTF-8.
          out += static_cast<char>(*v);
          break;
        }
        case 'u':
        case 'U': {
          auto v = hex(e == 'u' ? 4 : 8);
          if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) {
            return Fail(Err(line_, "invalid syntax"));
          }
          AppendUTF8(out, *v);
          break;
        }
        default: {
          // Octal needs exactly three digits. For example "\102" is 1*64 + 0*8 + 2 = 66, 'B', and
          // "\400" is 256, which the check below refuses. Any other escape letter, such as \q,
          // fails here.
          if (e < '0' || e > '7' || p + 2 > text_.size()) return Fail(Err(line_, "invalid syntax"));
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (int i = 0; i < 2; i++) {
            char d = text_[p++];
            if (d < '0' || d > '7') return Fail(Err(line_, "invalid syntax"));
            v = v * 8 + static_cast<uint32_t>(d - '0');
          }
          if (v > 255) return Fail(Err(line_, "invalid syntax"));
          out += static_cast<char>(v);
        }
      }
    }
    // pos_ moves just past the closing quote, where LexAction resumes.
    pos_ = p;
    return Token{Token::Kind::kString, std::move(out), std::string(text_.substr(start, p - start)),
                 line_};
  }

  // toks[begin..] as a pipeline; `what` names the action in errors.
  Result<Node::Pipeline> ParsePipeline(const std::vector<Token>& toks, size_t begin,
                                       int action_line, const std::string& what) {
    // Nothing after the keyword, as in "{{if}}", is "missing value for if".
    if (begin == toks.size()) return Fail(Err(action_line, "missing value for " + what));
    Node::Pipeline pipe;
    size_t i = begin;
    for (size_t stage = 1;; stage++) {
      // Stage j ends at the next pipe token or at the end of the tokens.
      size_t j = i;
      while (j < toks.size() && toks[j].kind != Token::Kind::kPipe) j++;
      // An empty stage, as with a pipe that begins the action, is refused.
      if (j == i) {
        int line = i < toks.size() ? toks[i].line : toks.back().line;
        return Fail(Err(line, "missing value for command"));
      }
      const Token& head = toks[i];
      Node::Command cmd;
      // A string heads only the first stage and takes no arguments; "{{from | \"x\"}}" fails as
      // stage 2.
      if (head.kind == Token::Kind::kString) {
        if (stage > 1) {
          return Fail(
              Err(head.line, "non executable command in pipeline stage " + std::to_string(stage)));
        }
        if (j - i > 1) {
          return Fail(Err(toks[i + 1].line, "can't give argument to non-function " + head.raw));
        }
        cmd.literal = true;
        cmd.value = head.value;
      } else {
        const TemplateFunc* f = ORV_TRY(Lookup(head));
        cmd.value = head.value;
        for (size_t k = i + 1; k < j; k++) {
          const Token& t = toks[k];
          if (t.kind == Token::Kind::kString) {
            cmd.args.push_back({false, t.value});
            continue;
          }
          // A bare name used as an argument must take no arguments; "{{component component}}"
          // reports the inner name wanting 1 and getting 0.
          const TemplateFunc* g = ORV_TRY(Lookup(t));
          if (g->arity != 0) return Fail(WrongArgs(t, g->arity, 0));
          cmd.args.push_back({true, t.value});
        }
        // A later stage also receives the previous value as its last argument, so "{{\"a\" |
        // component \"b\"}}" counts as 2.
        size_t got = cmd.args.size() + (stage > 1 ? 1 : 0);
        if (got != f->arity) return Fail(WrongArgs(head, f->arity, got));
      }
      pipe.push_back(std::move(cmd));
      // The last stage ends the pipeline; a trailing pipe instead fails at the next check.
      if (j == toks.size()) return pipe;
      i = j + 1;
      if (i == toks.size()) return Fail(Err(toks[j].line, "missing value for command"));
    }
  }

  Result<const TemplateFunc*> Lookup(const Token& t) const {
    if (IsKeyword(t.value)) return Fail(Err(t.line, "unexpected " + t.raw + " in command"));
    auto it = funcs_.find(t.value);
    if (it == funcs_.end()) return Fail(Err(t.line, "function \"" + t.value + "\" not defined"));
    return &it->second;
  }

  Error WrongArgs(const Token& t, size_t want, size_t got) const {
    return Err(t.line, "wrong number of args for " + t.value + ": want " + std::to_string(want) +
                           " got " + std::to_string(got));
  }

  // name_ and funcs_ refer to the Template's own members, which Template::Parse keeps alive for
  // the whole parse.
  const std::string& name_;
  std::string_view text_;
  const TemplateFuncs& funcs_;
  static constexpr int kMaxDepth = 100;  // nested conditions

  size_t pos_ = 0;
  int line_ = 1;
  int depth_ = 0;
  bool trim_next_ = false;  // the last action ended with " -}}"
};

// One execution: its output and the steps it has taken, both bounded.
class Runner {
 public:
  // A Runner is made for each Execute, so the output and the step count start from zero on every
  // run.
  Runner(const std::string& name, const TemplateFuncs& funcs) : name_(name), funcs_(funcs) {}

  Status Run(const std::vector<Node>& nodes) {
    for (const auto& n : nodes) {
      // Each node costs one step and each call one more, so an action with one call costs two
      // steps.
      ORV_CHECK(Step());
      switch (n.kind) {
        case Node::Kind::kText:
          ORV_CHECK(Append(n.text));
          break;
        case Node::Kind::kAction:
          ORV_CHECK(Append(ORV_TRY(Eval(n.pipe))));
          break;
        case Node::Kind::kIf:
          // Any non-empty condition value chooses then_list; without {{else}}, else_list is empty
          // and a false condition renders nothing.
          ORV_CHECK(Run(ORV_TRY(Eval(n.pipe)).empty() ? n.else_list : n.then_list));
          break;
      }
    }
    return Ok();
  }

  std::string Take() { return std::move(out_); }

 private:
  Error Err(const std::string& what) const {
    return Error::Text("template: " + name_ + ": " + what);
  }

  Status Step() {
    if (++steps_ > kMaxTemplateSteps) {
      return Fail(Err("execution passes " + std::to_string(kMaxTemplateSteps) + " steps"));
    }
    return Ok();
  }

  Status Append(std::string_view piece) {
    // Comparing against the room left avoids overflow in a sum; out_ never exceeds the bound, so
    // the subtraction cannot wrap. With 65536 bytes already written, one more byte fails.
    if (piece.size() > kMaxTemplateOutput - out_.size()) {
      return Fail(Err("output passes " + std::to_string(kMaxTemplateOutput) + " bytes"));
    }
    out_ += piece;
    return Ok();
  }

  Result<std::string> Call(const std::string& name, const std::vector<std::string>& args) {
    ORV_CHECK(Step());
    auto it = funcs_.find(name);
    // Names were checked at parse time; an entry with no callable still yields empty text.
    return it == funcs_.end() || !it->second.call ? std::string() : it->second.call(args);
  }

  Result<std::string> Eval(const Node::Pipeline& pipe) {
    std::string value;
    for (size_t stage = 0; stage < pipe.size(); stage++) {
      const Node::Command& cmd = pipe[stage];
      if (cmd.literal) {
        value = cmd.value;
        continue;
      }
      std::vector<std::string> args;
      // Zero-argument functions used as arguments are called first, in order, each costing its own
      // step.
      for (const auto& a : cmd.args) args.push_back(a.call ? ORV_TRY(Call(a.value, {})) : a.value);
      if (stage > 0) args.push_back(std::move(value));
      value = ORV_TRY(Call(cmd.value, args));
    }
    return value;
  }

  const std::string& name_;
  const TemplateFuncs& funcs_;
  std::string out_;
  size_t steps_ = 0;
};

}  // namespace

// funcs is moved into t before the Parser binds to it, so parsing checks against the same map that
// Execute later calls.
Result<Template> Template::Parse(std::string name, std::string_view text, TemplateFuncs funcs) {
  Template t;
  t.name_ = std::move(name);
  t.funcs_ = std::move(funcs);
  Parser parser(t.name_, text, t.funcs_);
  auto root = ORV_TRY(parser.ParseAll());
  // The tree is held as shared and const, so copies of a Template share one tree without copying
  // it.
  t.root_ = std::make_shared<const std::vector<Node>>(std::move(root));
  return t;
}

Result<std::string> Template::Execute() const {
  Runner runner(name_, funcs_);
  if (root_) ORV_CHECK(runner.Run(*root_));
  return runner.Take();
}

}  // namespace orvella::notifications
