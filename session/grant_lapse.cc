#include "session/grant_lapse.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <utility>

namespace deskhelp {

GrantLapse::GrantLapse(GMainContext* context) : context_(context) {}

GrantLapse::~GrantLapse() { Stop(); }

void GrantLapse::Start(std::chrono::milliseconds after, std::function<void()> lapsed) {
  Stop();
  lapsed_ = std::move(lapsed);
  source_ = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(0, after.count())));
  g_source_set_callback(source_, &GrantLapse::Fire, this, nullptr);
  g_source_attach(source_, context_);
}

void GrantLapse::Stop() {
  if (!source_) return;
  g_source_destroy(source_);
  g_source_unref(source_);
  source_ = nullptr;
  lapsed_ = nullptr;
}

int GrantLapse::Fire(void* self) {
  auto* lapse = static_cast<GrantLapse*>(self);
  // Cleared first: the callback may start a new wait.
  std::function<void()> lapsed = std::move(lapse->lapsed_);
  g_source_unref(lapse->source_);
  lapse->source_ = nullptr;
  if (lapsed) lapsed();
  return G_SOURCE_REMOVE;
}

}  // namespace deskhelp
