/*
 * Checks session descriptions and ICE candidates and wraps them in objects that hold them as text;
 * no field is kept in parsed form except the media identifiers. A description is split into lines,
 * each line is checked in order and appended to a rebuilt text, and the first bad line ends the
 * work with a null result. Candidate lines inside a description go through the same check as
 * candidates that arrive alone. Refusals fill the caller's error record; on success it is left
 * untouched.
 */
#include "rtc/session_description.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <sstream>

namespace deskhelp::rtcengine {
namespace {

// Splits at LF and drops one CR before it, so both line-end styles give the same lines. Empty
// lines at the end are discarded, but one in the middle is kept and later refused as an invalid
// line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A run of whitespace counts as one separator, so no returned field is empty and doubled spaces do
// not shift the field numbers.
std::vector<std::string> SplitFields(const std::string& text) {
  std::vector<std::string> fields;
  std::istringstream in(text);
  std::string field;
  while (in >> field) fields.push_back(field);
  return fields;
}

// The whole text must be decimal digits: from_chars takes no sign for an unsigned value, and the
// end check refuses trailing characters such as "12x". Empty text and overflow come back in `ec`.
// A null `value` means check only.
bool ParseUint(const std::string& text, uint64_t max, uint64_t* value) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  if (value) *value = v;
  return true;
}

// Only `a` is lowered, so `b` must be given in lower case. Both must end together: "udpx" does not
// match "udp".
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return i == a.size() && !b[i];
}

// The constant false lets a checker record the error and return in one statement.
bool Fail(SdpParseError* error, const std::string& line, const std::string& description) {
  if (error) {
    error->line = line;
    error->description = description;
  }
  return false;
}

// The attribute value after "candidate:", checked field by field.
bool CheckCandidate(const std::string& line, SdpParseError* error) {
  std::string value = line;
  if (value.rfind("a=", 0) == 0) value.erase(0, 2);
  static constexpr char kPrefix[] = "candidate:";
  if (value.rfind(kPrefix, 0) != 0)
    return Fail(error, line, "Expect line: candidate:<candidate-str>");
  // sizeof counts the terminating NUL, hence the minus one.
  const std::vector<std::string> f = SplitFields(value.substr(sizeof(kPrefix) - 1));
  if (f.size() < 8) return Fail(error, line, "Expect at least 8 fields.");
  if (f[0].empty() || f[0].size() > 32) return Fail(error, line, "Invalid foundation.");
  if (!ParseUint(f[1], 256, nullptr) || f[1] == "0")
    return Fail(error, line, "Invalid component id.");
  if (!EqualsNoCase(f[2], "udp") && !EqualsNoCase(f[2], "tcp")) {
    return Fail(error, line, "Unsupported transport type.");
  }
  if (!ParseUint(f[3], UINT32_MAX, nullptr)) return Fail(error, line, "Invalid priority.");
  if (f[4].empty()) return Fail(error, line, "Invalid connection address.");
  if (!ParseUint(f[5], 65535, nullptr)) return Fail(error, line, "Invalid port.");
  if (f[6] != "typ") return Fail(error, line, "Expect typ.");
  if (f[7] != "host" && f[7] != "srflx" && f[7] != "prflx" && f[7] != "relay") {
    return Fail(error, line, "Unsupported candidate type.");
  }
  // After the eight fixed fields come name and value pairs. An even remainder is what makes f[i +
  // 1] valid in the loop below; "typ host generation" ends with nine fields and is refused here.
  if ((f.size() - 8) % 2 != 0) return Fail(error, line, "Extension without a value.");
  for (size_t i = 8; i < f.size(); i += 2) {
    if ((f[i] == "rport" || f[i] == "generation") && !ParseUint(f[i + 1], UINT32_MAX, nullptr)) {
      return Fail(error, line, "Invalid value of " + f[i] + ".");
    }
  }
  return true;
}

class SessionDescription : public SessionDescriptionInterface {
 public:
  SessionDescription(std::string type, std::string sdp, std::vector<std::string> mids)
      : type_(std::move(type)), sdp_(std::move(sdp)), mids_(std::move(mids)) {}
  std::string type() const override { return type_; }
  bool ToString(std::string* out) const override {
    if (!out || sdp_.empty()) return false;
    *out = sdp_;
    return true;
  }
  std::vector<std::string> mids() const override { return mids_; }

 private:
  std::string type_;
  std::string sdp_;
  std::vector<std::string> mids_;
};

class IceCandidate : public IceCandidateInterface {
 public:
  IceCandidate(std::string mid, int index, std::string sdp)
      : mid_(std::move(mid)), index_(index), sdp_(std::move(sdp)) {}
  std::string sdp_mid() const override { return mid_; }
  int sdp_mline_index() const override { return index_; }
  bool ToString(std::string* out) const override {
    if (!out) return false;
    *out = sdp_;
    return true;
  }

 private:
  std::string mid_;
  int index_;
  std::string sdp_;
};

}  // namespace

std::unique_ptr<SessionDescriptionInterface> CreateSessionDescription(const std::string& type,
                                                                      const std::string& sdp,
                                                                      SdpParseError* error) {
  // The record is cleared here, so text left from an earlier call cannot be mistaken for the
  // reason.
  if (type != SessionDescriptionInterface::kOffer && type != SessionDescriptionInterface::kAnswer &&
      type != SessionDescriptionInterface::kPrAnswer) {
    if (error) *error = {};
    return nullptr;
  }
  const std::vector<std::string> lines = SplitLines(sdp);
  if (lines.empty() || lines[0] != "v=0") {
    Fail(error, lines.empty() ? "" : lines[0], "Expect line: v=");
    return nullptr;
  }
  bool have_origin = false, have_name = false, have_timing = false;
  std::vector<std::string> mids;
  std::string normalised;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // This also keeps the substr(2) below within the line.
    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      Fail(error, line, "Invalid SDP line.");
      return nullptr;
    }
    const std::string value = line.substr(2);
    switch (line[0]) {
      case 'o': {
        const auto f = SplitFields(value);
        if (f.size() != 6 || !ParseUint(f[1], UINT64_MAX, nullptr)) {
          Fail(error, line, "Failed to parse: o=");
          return nullptr;
        }
        have_origin = true;
        break;
      }
      case 's':
        have_name = true;
        break;
      case 't':
        have_timing = true;
        break;
      case 'm': {
        // The comma operator discards Fail's false and returns the null pointer.
        if (!have_origin) return Fail(error, line, "Expect line: o="), nullptr;
        if (!have_name) return Fail(error, line, "Expect line: s="), nullptr;
        if (!have_timing) return Fail(error, line, "Expect line: t="), nullptr;
        const auto f = SplitFields(value);
        // The port may carry a count, as in "9/2", of which "9" is checked. Without a slash find
        // gives npos and the whole field is taken; a missing field becomes "", which ParseUint
        // refuses.
        const std::string port = f.size() > 1 ? f[1].substr(0, f[1].find('/')) : "";
        if (f.size() < 4 || !ParseUint(port, 65535, nullptr)) {
          Fail(error, line, "Expects m line.");
          return nullptr;
        }
        // The empty entry keeps `mids` aligned with the m-lines even when this section has no
        // a=mid.
        mids.emplace_back();
        break;
      }
      case 'a':
        if (value.rfind("candidate:", 0) == 0 && !CheckCandidate(line, error)) return nullptr;
        // A mid before the first m-line belongs to no section and is not recorded.
        if (value.rfind("mid:", 0) == 0 && !mids.empty()) mids.back() = value.substr(4);
        break;
      default:
        break;
    }
    normalised += line;
    normalised += "\r\n";
  }
  // The m-line case tests these only when there is an m-line; this covers a description without
  // one. No single line is at fault, so the record's line stays empty.
  if (!have_origin || !have_name || !have_timing) {
    Fail(error, "",
         !have_origin ? "Expect line: o="
         : !have_name ? "Expect line: s="
                      : "Expect line: t=");
    return nullptr;
  }
  return std::make_unique<SessionDescription>(type, std::move(normalised), std::move(mids));
}

std::unique_ptr<IceCandidateInterface> CreateIceCandidate(const std::string& sdp_mid,
                                                          int sdp_mline_index,
                                                          const std::string& sdp,
                                                          SdpParseError* error) {
  std::string text = sdp;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (!CheckCandidate(text, error)) return nullptr;
  // Only the sign can be judged here, since no description is at hand to give the number of
  // m-lines.
  if (sdp_mline_index < 0) {
    Fail(error, text, "Invalid sdpMLineIndex.");
    return nullptr;
  }
  // Removed after the checks, so that an error names the text with its prefix as it was given.
  if (text.rfind("a=", 0) == 0) text.erase(0, 2);
  return std::make_unique<IceCandidate>(sdp_mid, sdp_mline_index, std::move(text));
}

}  // namespace deskhelp::rtcengine
