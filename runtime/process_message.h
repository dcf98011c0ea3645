// A message between the page side of the query bridge and the program,
// named, with its arguments as a JSON array.
//
// The bridge's messages, named after the router's page functions (see
// MessageRouterConfig); "context" is a number the runtime gives each page
// script context, unique for the runtime's whole life:
//   "<query function>Msg"      [context, query id, request, persistent]
//        the page made a query (runtime -> client, UI thread)
//   "<cancel function>Msg"     [context, query id]
//        the page withdrew a query (runtime -> client)
//   "<query function>Released" [context]
//        the script context is gone: its document was replaced, its frame
//        or renderer went away (runtime -> client)
//   "<query function>Reply"    [context, query id, success, code, text]
//        an answer for the page (client -> Frame::SendProcessMessage); a
//        reply for a context that is gone is dropped
#pragma once

#include <json/value.h>

#include <string>

#include "runtime/ref_counted.h"

namespace deskhelp::runtime {

class ProcessMessage : public RefCounted {
 public:
  static RefPtr<ProcessMessage> Create(const std::string& name) {
    return RefPtr<ProcessMessage>(new ProcessMessage(name));
  }
  const std::string& GetName() const { return name_; }
  // A JSON array. Fill it before sending; read-only once sent.
  Json::Value& GetArgumentList() { return arguments_; }
  const Json::Value& GetArgumentList() const { return arguments_; }

 private:
  explicit ProcessMessage(std::string name)
      : name_(std::move(name)), arguments_(Json::arrayValue) {}
  std::string name_;
  Json::Value arguments_;
};

// The names above for one pair of page functions.
struct QueryMessageNames {
  QueryMessageNames(const std::string& query_function, const std::string& cancel_function)
      : query(query_function + "Msg"),
        cancel(cancel_function + "Msg"),
        released(query_function + "Released"),
        reply(query_function + "Reply") {}
  std::string query;
  std::string cancel;
  std::string released;
  std::string reply;
};

}  // namespace deskhelp::runtime
