// How the controllers answer: a plain text or {"error": false}, and a failure
// as one diagnostic line followed by its error answer (most often the shared
// 500, "Internal service error."). The line's items are joined by blanks,
// an error by its text:
//
//   if (!st) return Fail500("Error saving Alias", st.error());
#pragma once

#include "app/framework/view.h"
#include "lib/base/result.h"
#include "lib/log/diag.h"

namespace orvella::controllers {

// A plain-text answer with its status code.
framework::ViewPtr Text(int code, const char* text);
// The JSON object {"error": false}.
framework::ViewPtr NoError();

// Writes the items as one diagnostic line and answers the shared 500.
template <typename... Items>
framework::ViewPtr Fail500(const Items&... items) {
  log::Println(items...);
  return framework::Error500();
}

// Writes the items as one diagnostic line and answers code with text.
template <typename... Items>
framework::ViewPtr FailText(int code, const char* text, const Items&... items) {
  log::Println(items...);
  return Text(code, text);
}

// The answer to a failed Accounts::Current, whose line is written already:
// 422 with the error's text when no identity is chosen, else the shared 500.
framework::ViewPtr AccountFailure(const Error& error);

}  // namespace orvella::controllers
