#include "session/page_script.h"

#include <sstream>

namespace deskhelp {

std::string JavaScriptStringLiteral(const std::string& text) {
  std::string out;
  // The two extra bytes hold the quotes; escapes make the string grow further.
  out.reserve(text.size() + 2);
  out += '\'';
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
      case '\'':
      case '"':
        out += '\\';
        out += c;
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // U+2028 and U+2029 end a line inside a script: E2 80 A8 / A9.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // With the loop's own ++i, three bytes are consumed for one escape.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  out += '\'';
  return out;
}

std::string PageCall(const std::string& function) {
  std::ostringstream script;
  script << function << "()";
  return script.str();
}

std::string PageCall(const std::string& function, const std::string& argument) {
  std::ostringstream script;
  script << function << '(' << JavaScriptStringLiteral(argument) << ')';
  return script.str();
}

std::string PageCall(const std::string& function, const std::vector<std::string>& arguments) {
  std::ostringstream script;
  script << function << '(';
  for (size_t i = 0; i < arguments.size(); ++i)
    script << (i ? ", " : "") << JavaScriptStringLiteral(arguments[i]);
  script << ')';
  return script.str();
}

}  // namespace deskhelp
