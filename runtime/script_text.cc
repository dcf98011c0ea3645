/*
 * Rewrites strings in place and builds random tokens, keeping no state between calls.
 */
#include "runtime/script_text.h"

#include <stdio.h>

#include <random>

namespace deskhelp::runtime {

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // Resumes after the inserted text, so a `to` containing `from` is not replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string RandomToken() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    // Padding fixes the length: 0x2a gives 0000002a.
    snprintf(part, sizeof part, "%08x", device());
    token += part;
  }
  return token;
}

}  // namespace deskhelp::runtime
