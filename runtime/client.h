// The client of a browser and its handler interfaces. The runtime calls the
// handlers on the UI thread, except the resource-loading operations of
// RequestHandler, which run on the IO thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/browser.h"
#include "runtime/process_message.h"
#include "runtime/ref_counted.h"

namespace deskhelp::runtime {

struct ContextMenuParams : public RefCounted {
  int x = 0;
  int y = 0;
};

class MenuModel : public RefCounted {
 public:
  bool Clear() {
    items_.clear();
    return true;
  }
  int GetCount() const { return static_cast<int>(items_.size()); }
  void AddItem(const std::string& label) { items_.push_back(label); }

 private:
  std::vector<std::string> items_;
};

// Chromium decides about context menus inside the page, so the runtime asks
// the handler once per browser, with the default menu: a handler that
// leaves the model empty suppresses the menu in every frame of that browser.
class ContextMenuHandler {
 public:
  virtual ~ContextMenuHandler() = default;
  virtual void OnBeforeContextMenu(RefPtr<Browser> /*browser*/, RefPtr<Frame> /*frame*/,
                                   RefPtr<ContextMenuParams> /*params*/,
                                   RefPtr<MenuModel> /*model*/) {}
};

class DisplayHandler {
 public:
  virtual ~DisplayHandler() = default;
  virtual void OnTitleChange(RefPtr<Browser> /*browser*/, const std::string& /*title*/) {}
  virtual void OnAddressChange(RefPtr<Browser> /*browser*/, RefPtr<Frame> /*frame*/,
                               const std::string& /*url*/) {}
};

class DragHandler {
 public:
  virtual ~DragHandler() = default;
  virtual void OnDraggableRegionsChanged(RefPtr<Browser> /*browser*/,
                                         const std::vector<DraggableRegion>& /*regions*/) {}
};

class LifeSpanHandler {
 public:
  virtual ~LifeSpanHandler() = default;
  virtual void OnAfterCreated(RefPtr<Browser> /*browser*/) {}
  // Returning false lets the runtime go on closing the browser.
  virtual bool DoClose(RefPtr<Browser> /*browser*/) { return false; }
  virtual void OnBeforeClose(RefPtr<Browser> /*browser*/) {}
};

// Chromium's network error codes (net/base/net_error_list.h).
enum ErrorCode {
  ERR_NONE = 0,
  ERR_FAILED = -2,
  ERR_ABORTED = -3,
  ERR_INVALID_ARGUMENT = -4,
  ERR_INVALID_HANDLE = -5,
  ERR_FILE_NOT_FOUND = -6,
  ERR_TIMED_OUT = -7,
  ERR_FILE_TOO_BIG = -8,
  ERR_UNEXPECTED = -9,
  ERR_ACCESS_DENIED = -10,
  ERR_NOT_IMPLEMENTED = -11,
  ERR_INSUFFICIENT_RESOURCES = -12,
  ERR_OUT_OF_MEMORY = -13,
  ERR_BLOCKED_BY_CLIENT = -20,
  ERR_BLOCKED_BY_RESPONSE = -27,
  ERR_CONNECTION_CLOSED = -100,
  ERR_CONNECTION_RESET = -101,
  ERR_CONNECTION_REFUSED = -102,
  ERR_CONNECTION_ABORTED = -103,
  ERR_CONNECTION_FAILED = -104,
  ERR_NAME_NOT_RESOLVED = -105,
  ERR_INTERNET_DISCONNECTED = -106,
  ERR_SSL_PROTOCOL_ERROR = -107,
  ERR_ADDRESS_INVALID = -108,
  ERR_ADDRESS_UNREACHABLE = -109,
  ERR_CONNECTION_TIMED_OUT = -118,
  ERR_NAME_RESOLUTION_FAILED = -137,
  ERR_CERT_COMMON_NAME_INVALID = -200,
  ERR_CERT_DATE_INVALID = -201,
  ERR_CERT_AUTHORITY_INVALID = -202,
  ERR_INVALID_URL = -300,
  ERR_DISALLOWED_URL_SCHEME = -301,
  ERR_UNKNOWN_URL_SCHEME = -302,
  ERR_TOO_MANY_REDIRECTS = -310,
  ERR_UNSAFE_PORT = -312,
  ERR_INVALID_RESPONSE = -320,
  ERR_EMPTY_RESPONSE = -324,
  ERR_INVALID_HTTP_RESPONSE = -370,
};

// "net::ERR_NAME_NOT_RESOLVED" or "ERR_NAME_NOT_RESOLVED" -> -105; an
// unknown name gives ERR_FAILED.
int ErrorCodeFromName(const std::string& name);

class LoadHandler {
 public:
  virtual ~LoadHandler() = default;
  virtual void OnLoadEnd(RefPtr<Browser> /*browser*/, RefPtr<Frame> /*frame*/,
                         int /*http_status_code*/) {}
  // `error_text` is the error's name without "net::", e.g.
  // "ERR_NAME_NOT_RESOLVED".
  virtual void OnLoadError(RefPtr<Browser> /*browser*/, RefPtr<Frame> /*frame*/, int /*error_code*/,
                           const std::string& /*error_text*/, const std::string& /*failed_url*/) {}
};

class Request : public RefCounted {
 public:
  Request(uint64_t identifier, std::string url, std::string method, std::string resource_type)
      : identifier_(identifier),
        url_(std::move(url)),
        method_(std::move(method)),
        resource_type_(std::move(resource_type)) {}
  uint64_t GetIdentifier() const { return identifier_; }
  const std::string& GetURL() const { return url_; }
  const std::string& GetMethod() const { return method_; }
  // "Document", "Stylesheet", "Script", "Image", ...
  const std::string& GetResourceType() const { return resource_type_; }

 private:
  uint64_t identifier_;
  std::string url_;
  std::string method_;
  std::string resource_type_;
};

// A complete response held in memory.
class ResourceHandler : public RefCounted {
 public:
  ResourceHandler(std::string mime_type, std::string data, int status = 200)
      : mime_type_(std::move(mime_type)), data_(std::move(data)), status_(status) {}
  const std::string& GetMimeType() const { return mime_type_; }
  const std::string& GetData() const { return data_; }
  int GetStatus() const { return status_; }

 private:
  std::string mime_type_;
  std::string data_;
  int status_;
};

class RequestCallback : public RefCounted {
 public:
  // Any thread. `allow` false cancels the request.
  virtual void Continue(bool allow) = 0;
};

enum ReturnValue { RV_CANCEL, RV_CONTINUE, RV_CONTINUE_ASYNC };

// Only requests whose URL matches one of Settings::intercept_url_patterns
// reach OnBeforeResourceLoad and GetResourceHandler; the others go to the
// network without the program seeing them.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // UI thread. Asked before the document of an http, https or file
  // navigation is requested; returning true cancels it (the frame keeps its
  // document). Navigations that Chromium loads without a request it can
  // hold (data:, about:, blob:) are only reported: true does not stop them.
  virtual bool OnBeforeBrowse(RefPtr<Browser> /*browser*/, RefPtr<Frame> /*frame*/,
                              const std::string& /*url*/, bool /*user_gesture*/,
                              bool /*is_redirect*/) {
    return false;
  }
  // IO thread.
  virtual ReturnValue OnBeforeResourceLoad(RefPtr<Browser> /*browser*/, RefPtr<Frame> /*frame*/,
                                           RefPtr<Request> /*request*/,
                                           RefPtr<RequestCallback> /*callback*/) {
    return RV_CONTINUE;
  }
  // IO thread. Null lets the request go to the network.
  virtual RefPtr<ResourceHandler> GetResourceHandler(RefPtr<Browser> /*browser*/,
                                                     RefPtr<Frame> /*frame*/,
                                                     RefPtr<Request> /*request*/) {
    return nullptr;
  }
  virtual void OnRenderProcessTerminated(RefPtr<Browser> /*browser*/,
                                         const std::string& /*status*/) {}
};

class Client : public virtual RefCounted {
 public:
  virtual ContextMenuHandler* GetContextMenuHandler() { return nullptr; }
  virtual DisplayHandler* GetDisplayHandler() { return nullptr; }
  virtual DragHandler* GetDragHandler() { return nullptr; }
  virtual LifeSpanHandler* GetLifeSpanHandler() { return nullptr; }
  virtual LoadHandler* GetLoadHandler() { return nullptr; }
  virtual RequestHandler* GetRequestHandler() { return nullptr; }
  // UI thread: a message from a frame's page side, e.g. a page query (see
  // runtime/process_message.h); clients pass it to their message router.
  // Returning false leaves it untaken: the runtime then declines the query.
  virtual bool OnProcessMessageReceived(RefPtr<Browser> /*browser*/, RefPtr<Frame> /*frame*/,
                                        RefPtr<ProcessMessage> /*message*/) {
    return false;
  }
};

}  // namespace deskhelp::runtime
