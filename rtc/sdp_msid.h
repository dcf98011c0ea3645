// The ids our own descriptions give the screen's stream and track. webrtcbin
// names them only on a=ssrc lines, and only once the first picture has
// reached it (the SSRC is known from then on): an answer made before and an
// offer made after would name it differently, and the peer would take the
// one screen for a second track of another stream. Every line we send video
// on names it the same way from the start: a=msid, and the a=ssrc lines.
#pragma once

#include <string>

namespace deskhelp::rtcengine {

// `sdp` with each video line that sends (sendonly, sendrecv) carrying
// "a=msid:<stream_id> <track_id>", and its a=ssrc msid attributes naming the
// same. `sdp` as it is when it has no such line (or cannot be read).
std::string WithLocalTrackIds(const std::string& sdp, const std::string& stream_id,
                              const std::string& track_id);

}  // namespace deskhelp::rtcengine
