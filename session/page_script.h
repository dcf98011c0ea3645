// The script texts by which the host calls the UI page's functions.
#pragma once

#include <string>
#include <vector>

namespace deskhelp {

// `text` as one single-quoted JavaScript string literal: backslash, single
// and double quote get a backslash; line feed, carriage return, U+2028 and
// U+2029 are written as escapes; everything else is copied. Whatever `text`
// holds, the literal evaluates to exactly `text` and ends where it should.
std::string JavaScriptStringLiteral(const std::string& text);

// "onConnecting()".
std::string PageCall(const std::string& function);
// "onSignedIn('123 456 789')".
std::string PageCall(const std::string& function, const std::string& argument);
// "onServerProblem('refused', 'localhost:443', 'retry')".
std::string PageCall(const std::string& function, const std::vector<std::string>& arguments);

}  // namespace deskhelp
