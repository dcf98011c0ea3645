// Files that hold what is the user's alone (their own records), kept in a
// folder of theirs: the folder mode 0700, the file 0600. A symbolic link, a
// thing that is not a plain file or folder, or another user's file or
// folder at the path is refused, never followed or written through, so that
// nobody can point our writes at a file of theirs or read ours.
#pragma once

#include <string>

namespace deskhelp {

// Where deskhelp keeps the user's data: $XDG_DATA_HOME/deskhelp when
// XDG_DATA_HOME is an absolute path, else $HOME/.local/share/deskhelp;
// empty when neither says where (either argument may be null).
std::string DataFolder(const char* xdg_data_home, const char* home);

// Makes `folder` with the parents it lacks (each made with mode 0700). The
// folder itself must then be a real folder of this user's, not a link to
// one; a wider mode is narrowed to 0700. On failure `error` says why.
bool MakePrivateFolder(const std::string& folder, std::string* error);

// The whole of the file at `path` into `content`; a file that is not there
// reads as empty. Refused (false, `error` says why) when the path is a link,
// not a plain file, or another user's.
bool ReadPrivateFile(const std::string& path, std::string* content, std::string* error);

// Replaces the file's content all at once: written to a new file beside it
// (mode 0600), synced, and renamed over it, so that a crash leaves the old
// content or the new, never half. Refused like ReadPrivateFile when what is
// at the path is not this user's plain file.
bool WritePrivateFile(const std::string& path, const std::string& content, std::string* error);

}  // namespace deskhelp
