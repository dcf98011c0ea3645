// The host's reports to the supporter on the data channel: the keyboard
// layout, the size of the primary screen, whether control is allowed and the
// shape of the mouse cursor.
// Each is one JSON object written with Json::StyledWriter (members in name
// order, one per line, a line feed at the end).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "desktop/frame.h"
#include "rtc/peer_connection_interface.h"

namespace deskhelp {

std::string KeyboardLayoutReport(std::string_view layout_name);
std::string ResolutionReport(int width, int height);
// Whether the person lets the supporter control mouse and keyboard.
std::string ControlStateReport(bool allowed);
// The image's pixels (B,G,R,A, rows packed, width × height × 4 bytes) as
// standard Base64, with the image's size and the hotspot.
std::string MouseCursorReport(const desktop::MouseCursor& cursor);

// Standard Base64 with "=" padding and no line breaks.
std::string EncodeBase64(const uint8_t* data, size_t size);

// False, with an INFO line, when no channel is held: reports due then are
// dropped, not kept for later.
bool ChannelHeld(const std::shared_ptr<rtcengine::DataChannelInterface>& channel);

// Hands `report` to `channel` as a text message. Without a channel the
// report is dropped with an INFO line; a channel that is not open refuses it.
// True when the channel took the report.
bool SendReport(const std::shared_ptr<rtcengine::DataChannelInterface>& channel,
                const std::string& report);

}  // namespace deskhelp
