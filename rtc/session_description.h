// Session descriptions and ICE candidates as the signaling path carries them:
// made from texts with an error record, and written back with ToString.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace deskhelp::rtcengine {

// Why a description or candidate text was refused: the offending line and
// what is wrong with it. Both empty when the type itself is unknown.
struct SdpParseError {
  std::string line;
  std::string description;
};

class SessionDescriptionInterface {
 public:
  static constexpr const char kOffer[] = "offer";
  static constexpr const char kPrAnswer[] = "pranswer";
  static constexpr const char kAnswer[] = "answer";

  virtual ~SessionDescriptionInterface() = default;
  virtual std::string type() const = 0;
  // The SDP text, CRLF line ends. False if there is nothing to write.
  virtual bool ToString(std::string* out) const = 0;
  // The media identifiers of the m-lines, in order ("" where a line has none).
  virtual std::vector<std::string> mids() const = 0;
};

// Null when the type is not "offer", "pranswer" or "answer" (the error
// record's fields stay empty), or when the SDP text is malformed (the error
// record names the line).
std::unique_ptr<SessionDescriptionInterface> CreateSessionDescription(const std::string& type,
                                                                      const std::string& sdp,
                                                                      SdpParseError* error);

class IceCandidateInterface {
 public:
  virtual ~IceCandidateInterface() = default;
  virtual std::string sdp_mid() const = 0;
  virtual int sdp_mline_index() const = 0;
  // "candidate:..." without "a=" and line end.
  virtual bool ToString(std::string* out) const = 0;
};

// Accepts "candidate:..." or "a=candidate:..."; null with the error record
// filled when the text is not a well-formed candidate attribute.
std::unique_ptr<IceCandidateInterface> CreateIceCandidate(const std::string& sdp_mid,
                                                          int sdp_mline_index,
                                                          const std::string& sdp,
                                                          SdpParseError* error);

}  // namespace deskhelp::rtcengine
