// Where the UI page lives: an origin that exists nowhere on the network,
// served from the archive in the current directory.
#pragma once

namespace deskhelp {

inline constexpr char kUiOrigin[] = "https://deskhelp/";
inline constexpr char kUiStartPage[] = "https://deskhelp/index.html";
inline constexpr char kUiArchive[] = "ui.qz";

}  // namespace deskhelp
