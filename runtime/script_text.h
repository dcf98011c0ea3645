// Small text helpers for the scripts the runtime puts into pages.
#pragma once

#include <string>

namespace deskhelp::runtime {

// Replaces every `from` in `text` by `to`.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to);
// 32 hex digits from the system's random source: names a page cannot guess.
std::string RandomToken();

}  // namespace deskhelp::runtime
