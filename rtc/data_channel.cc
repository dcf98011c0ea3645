#include "rtc/data_channel.h"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include "base/logging.h"
#include "rtc/handover.h"

namespace deskhelp::rtcengine {
namespace {

DataChannelInterface::DataState ToState(GstWebRTCDataChannelState state) {
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return DataChannelInterface::kOpen;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return DataChannelInterface::kClosing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return DataChannelInterface::kClosed;
    default:
      return DataChannelInterface::kConnecting;
  }
}

}  // namespace

struct DataChannel::Relay {
  std::shared_ptr<TaskQueue> signaling;
  std::shared_ptr<TaskQueue> network;
  std::weak_ptr<DataChannel> target;
  GstWebRTCDataChannel* channel;  // a reference of its own

  ~Relay() { gst_object_unref(channel); }

  // Runs `f` on the signaling thread if the channel object still exists.
  template <typename F>
  void ToSignaling(F&& f) {
    signaling->Post([target = target, f = std::forward<F>(f)]() mutable {
      if (auto self = target.lock()) f(*self);
    });
  }

  DataState ReadState() const {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(channel, "ready-state", &state, nullptr);
    return ToState(state);
  }
  uint64_t ReadBufferedAmount() const {
    guint64 amount = 0;
    g_object_get(channel, "buffered-amount", &amount, nullptr);
    return amount;
  }
};

namespace {

using RelayPtr = std::shared_ptr<DataChannel::Relay>;

// The closure data of a signal handler, made complete before the handler is
// connected; handlers run on webrtcbin's threads.
RelayPtr& RelayOf(gpointer data) {
  TakeOver(data);
  return *static_cast<RelayPtr*>(data);
}

void DeleteRelay(gpointer data, GClosure*) {
  TakeOver(data);
  delete static_cast<RelayPtr*>(data);
}

}  // namespace

const char* DataChannelInterface::DataStateString(DataState state) {
  switch (state) {
    case kConnecting:
      return "connecting";
    case kOpen:
      return "open";
    case kClosing:
      return "closing";
    case kClosed:
      return "closed";
  }
  return "unknown";
}

std::shared_ptr<DataChannel> DataChannel::Create(
    GstWebRTCDataChannel* channel, Thread* signaling, Thread* network,
    std::function<void(std::shared_ptr<DataChannel>)> announce) {
  std::shared_ptr<DataChannel> self(new DataChannel(channel, signaling, network));
  // webrtcbin (1.22) releases one reference more than it holds when a
  // channel closes, which would free the channel under our feet. This
  // reference is left for it to take.
  g_object_ref(channel);
  auto relay = std::make_shared<Relay>(Relay{signaling->queue(), network->queue(), self,
                                             GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))});
  // The announcement is queued before any signal can queue a state change,
  // and reads the state as it is by then, so nothing is missed or reordered.
  // The announcement holds the channel object until it is handed over.
  relay->network->Post([relay, self, announce = std::move(announce)]() mutable {
    gchar* label = nullptr;
    gint id = -1;
    g_object_get(relay->channel, "label", &label, "id", &id, nullptr);
    std::string text = label ? label : "";
    g_free(label);
    const DataState state = relay->ReadState();
    relay->signaling->Post(
        [self = std::move(self), text, id, state, announce = std::move(announce)]() mutable {
          self->label_ = text;
          self->id_ = id;
          if (announce) announce(self);
          self->HandleState(state);
        });
  });

  auto connect = [&](const char* signal, GCallback callback) {
    auto* data = new RelayPtr(relay);
    HandOver(data);
    self->handlers_.push_back(
        g_signal_connect_data(channel, signal, callback, data, DeleteRelay, GConnectFlags(0)));
  };
  connect("notify::ready-state", G_CALLBACK(+[](GstWebRTCDataChannel*, GParamSpec*, gpointer data) {
            RelayPtr relay = RelayOf(data);
            relay->network->Post([relay] {
              const DataState state = relay->ReadState();
              relay->ToSignaling([state](DataChannel& self) { self.HandleState(state); });
            });
          }));
  connect(
      "notify::buffered-amount", G_CALLBACK(+[](GstWebRTCDataChannel*, GParamSpec*, gpointer data) {
        RelayPtr relay = RelayOf(data);
        relay->network->Post([relay] {
          const uint64_t amount = relay->ReadBufferedAmount();
          relay->ToSignaling([amount](DataChannel& self) { self.HandleBufferedAmount(amount); });
        });
      }));
  connect("on-message-string",
          G_CALLBACK(+[](GstWebRTCDataChannel*, const gchar* text, gpointer data) {
            RelayOf(data)->ToSignaling(
                [buffer = DataBuffer(std::string(text ? text : ""))](DataChannel& self) mutable {
                  self.HandleMessage(std::move(buffer));
                });
          }));
  connect("on-message-data", G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
            gsize size = 0;
            const char* raw =
                bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
            DataBuffer buffer(raw ? std::string(raw, size) : std::string(), true);
            RelayOf(data)->ToSignaling([buffer = std::move(buffer)](DataChannel& self) mutable {
              self.HandleMessage(std::move(buffer));
            });
          }));
  connect("on-error", G_CALLBACK(+[](GstWebRTCDataChannel*, GError* error, gpointer) {
            DH_LOG(WARNING) << "Data channel error: " << (error ? error->message : "");
          }));
  return self;
}

DataChannel::DataChannel(GstWebRTCDataChannel* channel, Thread* signaling, Thread* network)
    : channel_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))),
      signaling_(signaling),
      network_(network) {}

DataChannel::~DataChannel() {
  for (unsigned long id : handlers_) g_signal_handler_disconnect(channel_, id);
  gst_object_unref(channel_);
}

void DataChannel::RegisterObserver(DataChannelObserver* observer) {
  signaling_->Invoke([&] {
    observer_ = observer;
    // Messages that came before anyone listened are not lost.
    while (observer_ && !queued_messages_.empty()) {
      DataBuffer buffer = std::move(queued_messages_.front());
      queued_messages_.pop_front();
      observer_->OnMessage(buffer);
    }
  });
}

void DataChannel::UnregisterObserver() {
  signaling_->Invoke([&] { observer_ = nullptr; });
}

std::string DataChannel::label() const {
  return signaling_->Invoke([&] { return label_; });
}

int DataChannel::id() const {
  return signaling_->Invoke([&] { return id_; });
}

DataChannelInterface::DataState DataChannel::state() const {
  return signaling_->Invoke([&] { return state_; });
}

uint64_t DataChannel::buffered_amount() const {
  return network_->Invoke([&] {
    guint64 amount = 0;
    g_object_get(channel_, "buffered-amount", &amount, nullptr);
    return static_cast<uint64_t>(amount);
  });
}

bool DataChannel::Send(const DataBuffer& buffer) {
  if (state() != kOpen) return false;
  return network_->Invoke([&] {
    GError* error = nullptr;
    gboolean ok;
    if (buffer.binary) {
      GBytes* bytes = g_bytes_new(buffer.data.data(), buffer.data.size());
      ok = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
      g_bytes_unref(bytes);
    } else {
      ok = gst_webrtc_data_channel_send_string_full(channel_, buffer.data.c_str(), &error);
    }
    if (!ok) {
      DH_LOG(WARNING) << "Data channel send failed: " << (error ? error->message : "");
      g_clear_error(&error);
    }
    return ok == TRUE;
  });
}

void DataChannel::Close() {
  network_->Invoke([&] { gst_webrtc_data_channel_close(channel_); });
}

void DataChannel::HandleState(DataState state) {
  if (state == state_) return;
  state_ = state;
  if (observer_) observer_->OnStateChange();
}

void DataChannel::HandleMessage(DataBuffer buffer) {
  if (observer_) {
    observer_->OnMessage(buffer);
  } else {
    queued_messages_.push_back(std::move(buffer));
  }
}

void DataChannel::HandleBufferedAmount(uint64_t amount) {
  const uint64_t previous = buffered_amount_;
  buffered_amount_ = amount;
  if (observer_ && previous != amount) observer_->OnBufferedAmountChange(previous);
}

}  // namespace deskhelp::rtcengine
