/*
 * Reads supporter JSON without letting a malformed text or an unexpected member type raise an
 * exception into the caller. ParseSupporterJson makes the value; the typed getters then fetch a
 * member through GetMember and convert it. They write their output only on success, so a caller's
 * default survives a false return.
 */
#include "session/json_readers.h"

#include <json/reader.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace deskhelp {
namespace {

bool GetMember(const Json::Value& in, const std::string& key, Json::Value* out) {
  // The root may be an array or a scalar, on which jsoncpp does not allow isMember; the object
  // test has to come first.
  if (!in.isObject() || !in.isMember(key)) return false;
  *out = in[key];
  return true;
}

}  // namespace

bool ParseSupporterJson(const std::string& text, Json::Value* out, bool collect_comments) {
  Json::Reader reader;
  try {
    return reader.parse(text, *out, collect_comments);
  } catch (const Json::Exception&) {
    *out = Json::Value();
    return false;
  }
}

bool GetStringFromJsonObject(const Json::Value& in, const std::string& key, std::string* out) {
  Json::Value value;
  if (!GetMember(in, key, &value)) return false;
  if (value.isString()) {
    *out = value.asString();
    return true;
  }
  std::ostringstream text;
  if (value.isBool()) {
    text << std::boolalpha << value.asBool();
  } else if (value.isInt()) {
    text << value.asInt();
  } else if (value.isUInt()) {
    text << value.asUInt();
  } else if (value.isDouble()) {
    text << value.asDouble();
  } else {
    return false;
  }
  *out = text.str();
  return true;
}

bool GetIntFromJsonObject(const Json::Value& in, const std::string& key, int* out) {
  Json::Value value;
  if (!GetMember(in, key, &value)) return false;
  if (!value.isString()) {
    // Asked first because asInt throws on a value it cannot convert, such as an array or a number
    // out of range.
    if (!value.isConvertibleTo(Json::intValue)) return false;
    *out = value.asInt();
    return true;
  }
  const char* text = value.asCString();
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an older error would otherwise reject a
  // good number.
  errno = 0;
  long number = std::strtol(text, &end, 10);
  // Rejects in turn text without digits, trailing characters as in "12px", overflow of long, and
  // values such as "3000000000" that fit a 64-bit long but not an int.
  if (end == text || *end != '\0' || errno || number < INT_MIN || number > INT_MAX) return false;
  *out = static_cast<int>(number);
  return true;
}

bool GetBoolFromJsonObject(const Json::Value& in, const std::string& key, bool* out) {
  Json::Value value;
  if (!GetMember(in, key, &value)) return false;
  if (value.isString()) {
    // The match is exact: "True" and "1" count as absent, although the number 1 reads as true.
    if (value.asString() == "true") {
      *out = true;
    } else if (value.asString() == "false") {
      *out = false;
    } else {
      return false;
    }
    return true;
  }
  if (!value.isConvertibleTo(Json::booleanValue)) return false;
  *out = value.asBool();
  return true;
}

}  // namespace deskhelp
