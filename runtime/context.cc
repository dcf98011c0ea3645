/*
 * Sends DevTools commands and brings each reply to the thread its caller chose, and finds the
 * browser that a session belongs to.
 */
#include "runtime/context.h"

#include "base/logging.h"
#include "runtime/devtools_pipe.h"

namespace deskhelp::runtime::internal {

Context* g_context = nullptr;
std::shared_mutex g_context_mutex;

bool SendFromAnyThread(const std::string& method, const Json::Value& params,
                       const std::string& session, ThreadId reply_thread,
                       std::function<void(bool, const Json::Value&)> reply) {
  // Held through the whole send, so that a thread taking the lock exclusively cannot remove the
  // context or its Chromium halfway.
  std::shared_lock lock(g_context_mutex);
  if (!g_context || !g_context->chromium) return false;
  g_context->Send(method, params, session, reply_thread, std::move(reply));
  return true;
}

void Context::Send(const std::string& method, const Json::Value& params, const std::string& session,
                   ThreadId reply_thread, std::function<void(bool, const Json::Value&)> reply) {
  if (!chromium) return;
  DevToolsPipe::ReplyCallback forward;
  if (reply) {
    forward = [reply_thread, reply](bool ok, const Json::Value& result) {
      // The task copies the result, since the pipe's reference ends with its callback on the
      // reader thread.
      PostTask(reply_thread, [reply, ok, result] { reply(ok, result); });
    };
  }
  chromium->pipe().Send(method, params, session, std::move(forward));
}

void Context::Fail(const std::string& message) {
  DH_LOG(ERROR) << message;
  failed = true;
  QuitMessageLoop();
}

RefPtr<BrowserImpl> Context::BrowserForSession(const std::string& session) {
  // The returned RefPtr keeps the browser alive once the lock is released.
  std::lock_guard lock(mutex);
  auto it = sessions.find(session);
  return it == sessions.end() ? nullptr : it->second;
}

}  // namespace deskhelp::runtime::internal
