// Serves requests from providers registered by URL prefix. For now the one
// kind of provider is a zip archive read into memory.
//
// All operations run on the IO thread; the object is deleted there too.
// Archives are read once, on the file thread, at the first request they
// have to answer; requests that come meanwhile wait for it. A request no
// provider answers goes on to the network.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/client.h"
#include "runtime/ref_counted.h"

namespace deskhelp::runtime {

class ResourceManager : public RefCounted {
 public:
  ResourceManager();

  // Entries are found under `url_prefix` + their name, without regard to
  // letter case; `archive_path` is opened relative to the current directory
  // when the archive is first needed. Lower `order` is asked first.
  void AddArchiveProvider(const std::string& url_prefix, const std::string& archive_path,
                          const std::string& password, int order, const std::string& identifier);
  size_t GetProviderCount() const { return providers_.size(); }

  ReturnValue OnBeforeResourceLoad(RefPtr<Browser> browser, RefPtr<Frame> frame,
                                   RefPtr<Request> request, RefPtr<RequestCallback> callback);
  RefPtr<ResourceHandler> GetResourceHandler(RefPtr<Browser> browser, RefPtr<Frame> frame,
                                             RefPtr<Request> request);

 protected:
  ~ResourceManager() override;
  void Destruct() const override;

 private:
  struct Provider;
  struct Pending {
    RefPtr<Request> request;
    RefPtr<RequestCallback> callback;
    std::string url;  // without query and fragment
    size_t next_provider;
  };

  // Asks providers from `pending.next_provider` on; continues the request
  // once one answers or none is left.
  void Continue(Pending pending);
  void OnArchiveLoaded(Provider* provider,
                       std::shared_ptr<const std::map<std::string, std::string>> entries);

  std::vector<std::unique_ptr<Provider>> providers_;
  std::map<uint64_t, RefPtr<ResourceHandler>> ready_;
};

}  // namespace deskhelp::runtime
