/*
 * Answers requests from zip archives held in memory. OnBeforeResourceLoad holds back a request
 * whose URL matches a provider, and Continue walks the providers in order, parking the request
 * while an archive is read on the file thread. OnArchiveLoaded sends the parked requests through
 * Continue again. A hit is stored under the request's identifier, where GetResourceHandler
 * collects it once the request has resumed.
 */
#include "runtime/resource_manager.h"

#include <algorithm>
#include <cctype>

#include "base/thread_check.h"
#include "runtime/task.h"
#include "runtime/zip_archive.h"

namespace deskhelp::runtime {

struct ResourceManager::Provider {
  std::string url_prefix;
  std::string archive_path;
  std::string password;
  int order = 0;
  std::string identifier;

  enum class State { kNotLoaded, kLoading, kLoaded } state = State::kNotLoaded;
  std::shared_ptr<const std::map<std::string, std::string>> entries;
  std::vector<Pending> waiting;  // requests that came while loading
};

ResourceManager::ResourceManager() = default;
ResourceManager::~ResourceManager() = default;

void ResourceManager::Destruct() const {
  // The last reference may go on any thread. The posted task holds a bare pointer because the
  // count is already zero; a RefPtr would raise it and bring on a second destruction.
  if (CurrentlyOn(TID_IO)) {
    delete this;
    return;
  }
  // When the IO thread has already stopped, there is nothing left to race.
  if (!PostTask(TID_IO, [self = this] { delete self; })) delete this;
}

void ResourceManager::AddArchiveProvider(const std::string& url_prefix,
                                         const std::string& archive_path,
                                         const std::string& password, int order,
                                         const std::string& identifier) {
  DH_CHECK(CurrentlyOn(TID_IO));
  auto provider = std::make_unique<Provider>();
  provider->url_prefix = url_prefix;
  provider->archive_path = archive_path;
  provider->password = password;
  provider->order = order;
  provider->identifier = identifier;
  // upper_bound places equal orders after those already there, so they are asked as registered.
  // With orders 0, 10, 10, a new 10 goes last and a new 5 goes second.
  auto at = std::upper_bound(providers_.begin(), providers_.end(), order,
                             [](int o, const auto& p) { return o < p->order; });
  providers_.insert(at, std::move(provider));
}

ReturnValue ResourceManager::OnBeforeResourceLoad(RefPtr<Browser>, RefPtr<Frame>,
                                                  RefPtr<Request> request,
                                                  RefPtr<RequestCallback> callback) {
  DH_CHECK(CurrentlyOn(TID_IO));
  std::string url = StripQueryAndFragment(request->GetURL());
  bool any = std::any_of(providers_.begin(), providers_.end(), [&](const auto& p) {
    return url.compare(0, p->url_prefix.size(), p->url_prefix) == 0;
  });
  if (!any) return RV_CONTINUE;
  Continue(Pending{request, callback, url, 0});
  // If the archive is already loaded, the callback has run by the time this returns.
  return RV_CONTINUE_ASYNC;
}

void ResourceManager::Continue(Pending pending) {
  for (size_t i = pending.next_provider; i < providers_.size(); ++i) {
    Provider* provider = providers_[i].get();
    if (pending.url.compare(0, provider->url_prefix.size(), provider->url_prefix) != 0) continue;
    if (provider->state != Provider::State::kLoaded) {
      pending.next_provider = i;
      provider->waiting.push_back(std::move(pending));
      // Only the first request starts the read; later ones just join the waiting list.
      if (provider->state == Provider::State::kNotLoaded) {
        provider->state = Provider::State::kLoading;
        RefPtr<ResourceManager> self(this);
        // The path and password are copied so that the file thread never touches the provider. The
        // bare provider pointer stays valid because `self` keeps the manager alive and providers
        // are never removed.
        PostTask(TID_FILE, [self, provider, path = provider->archive_path,
                            password = provider->password] {
          auto entries = std::make_shared<const std::map<std::string, std::string>>(
              ReadZipArchive(path, password));
          PostTask(TID_IO, [self, provider, entries] { self->OnArchiveLoaded(provider, entries); });
        });
      }
      return;
    }
    std::string name = pending.url.substr(provider->url_prefix.size());
    // Only the entry name ignores case, which needs lower-case keys in `entries`; the prefix must
    // match exactly. "Img/Logo.PNG" after the prefix is looked up as "img/logo.png".
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = provider->entries->find(name);
    if (it != provider->entries->end()) {
      // Stored before the callback below resumes the request, so the handler is there when it is
      // asked for.
      ready_[pending.request->GetIdentifier()] =
          MakeRef<ResourceHandler>(MimeTypeForPath(pending.url), it->second);
      break;
    }
  }
  pending.callback->Continue(true);
}

void ResourceManager::OnArchiveLoaded(
    Provider* provider, std::shared_ptr<const std::map<std::string, std::string>> entries) {
  provider->entries = std::move(entries);
  // Must be set before the loop, or Continue would park the same requests again with no load left
  // to wake them.
  provider->state = Provider::State::kLoaded;
  std::vector<Pending> waiting;
  waiting.swap(provider->waiting);
  for (Pending& pending : waiting) Continue(std::move(pending));
}

RefPtr<ResourceHandler> ResourceManager::GetResourceHandler(RefPtr<Browser>, RefPtr<Frame>,
                                                            RefPtr<Request> request) {
  DH_CHECK(CurrentlyOn(TID_IO));
  auto it = ready_.find(request->GetIdentifier());
  if (it == ready_.end()) return nullptr;
  // Handed out once: a second call for the same request returns null.
  RefPtr<ResourceHandler> handler = std::move(it->second);
  ready_.erase(it);
  return handler;
}

}  // namespace deskhelp::runtime
