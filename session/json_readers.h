// Lenient readers for members of JSON texts that come from the supporter.
// A member of another type than asked is converted where that makes sense
// and counts as absent otherwise, so a sloppy peer is understood and a
// hostile one gets nothing but "absent".
#pragma once

#include <json/value.h>

#include <string>

namespace deskhelp {

// Reads a text from the supporter with jsoncpp's lenient Json::Reader
// (comments allowed, any value as root). False for text that is not JSON,
// including nesting deeper than the reader's limit, for which jsoncpp
// throws: a hostile peer must not end the process.
bool ParseSupporterJson(const std::string& text, Json::Value* out, bool collect_comments = true);

// A string member is taken unchanged; a boolean gives "true" or "false"; a
// number its decimal text. A missing member, null, array or object, or a
// root that is not an object, is absent (false).
bool GetStringFromJsonObject(const Json::Value& in, const std::string& key, std::string* out);

// A string member counts only when it is wholly a decimal integer within the
// int range; any other member counts when jsoncpp converts it to an int (an
// integer or a number within range, a boolean, null).
bool GetIntFromJsonObject(const Json::Value& in, const std::string& key, int* out);

// A boolean member as it is; a string only when it is "true" or "false";
// any other member counts when jsoncpp converts it to a boolean (a number:
// non-zero is true; null is false).
bool GetBoolFromJsonObject(const Json::Value& in, const std::string& key, bool* out);

}  // namespace deskhelp
