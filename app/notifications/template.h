// A small template engine for the texts plugin authors write in their
// notification rules. Its action syntax:
//
//   text outside actions                copied unchanged
//   {{name "arg" other}}                calls a function; a bare name as an
//                                       argument calls that function first
//   {{"literal\n"}}                     a double-quoted literal, with escapes
//   {{"x" | component}}                 pipeline: each value becomes the last
//                                       argument of the next call
//   {{if PIPELINE}}a{{else}}b{{end}}    a non-empty value is true
//   {{/* comment */}}                   nothing
//   {{- and -}}                         trim the white space beside them
//
// Every value is text. Function names and argument counts are checked when
// the text is parsed, so a parsed template executes unless it passes the
// bounds on its output and its work below.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace orvella::notifications {

struct TemplateFunc {
  size_t arity = 0;
  std::function<std::string(const std::vector<std::string>& args)> call;
};
using TemplateFuncs = std::map<std::string, TemplateFunc, std::less<>>;

// A notification is a few hundred characters; a template that writes more
// than this is refused rather than allowed to multiply a message.
inline constexpr size_t kMaxTemplateOutput = 64 << 10;
// Texts, actions and calls one execution may run: a rule needs a handful.
inline constexpr size_t kMaxTemplateSteps = 10'000;

class Template {
 public:
  // Errors read "template: NAME:LINE: what went wrong".
  static Result<Template> Parse(std::string name, std::string_view text, TemplateFuncs funcs);

  // Fails, as "template: NAME: ...", when the output would pass
  // kMaxTemplateOutput bytes or the work kMaxTemplateSteps steps.
  Result<std::string> Execute() const;

  struct Node;

 private:
  Template() = default;

  std::string name_;
  TemplateFuncs funcs_;
  std::shared_ptr<const std::vector<Node>> root_;
};

}  // namespace orvella::notifications
