#include "rtc/data_channel.h"

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>

#include "base/logging.h"
#include "base/thread_check.h"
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
  Relay(std::shared_ptr<TaskQueue> signaling_queue, std::shared_ptr<TaskQueue> network_queue,
        GstWebRTCDataChannel* own_reference)
      : signaling(std::move(signaling_queue)),
        network(std::move(network_queue)),
        channel(own_reference) {}
  ~Relay() { gst_object_unref(channel); }

  const std::shared_ptr<TaskQueue> signaling;
  const std::shared_ptr<TaskQueue> network;
  std::weak_ptr<DataChannel> target;  // set before the relay is shared
  GstWebRTCDataChannel* const channel;

  // What Send goes by, readable on any thread: the channel's state as last
  // read on the network thread, and whether Close was called.
  std::atomic<DataState> state{kConnecting};
  std::atomic<bool> close_requested{false};
  // Set on the network thread once the association under the channel has
  // ended: webrtcbin leaves such a channel "open" for good.
  bool transport_ended = false;
  // Bytes of queued sends not yet given to the channel, and the channel's
  // own buffered amount as last read.
  std::atomic<uint64_t> queued_bytes{0};
  std::atomic<uint64_t> channel_buffered{0};

  // Runs `f` on the signaling thread if the channel object still exists.
  template <typename F>
  void ToSignaling(F&& f) {
    signaling->Post([target = target, f = std::forward<F>(f)]() mutable {
      if (auto self = target.lock()) f(*self);
    });
  }

  // Network thread.
  DataState ReadState() {
    GstWebRTCDataChannelState raw = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(channel, "ready-state", &raw, nullptr);
    const DataState read = transport_ended ? kClosed : ToState(raw);
    state = read;
    return read;
  }
  uint64_t ReadBufferedAmount() {
    guint64 amount = 0;
    g_object_get(channel, "buffered-amount", &amount, nullptr);
    channel_buffered = amount;
    return amount;
  }
  void SendNow(const DataBuffer& buffer) {
    // A send that raced with the channel's closing is dropped, as it would
    // have been refused a moment later.
    if (ReadState() == kOpen) {
      GError* error = nullptr;
      gboolean ok;
      if (buffer.binary) {
        GBytes* bytes = g_bytes_new(buffer.data.data(), buffer.data.size());
        ok = gst_webrtc_data_channel_send_data_full(channel, bytes, &error);
        g_bytes_unref(bytes);
      } else {
        ok = gst_webrtc_data_channel_send_string_full(channel, buffer.data.c_str(), &error);
      }
      if (!ok) DH_LOG(WARNING) << "Data channel send failed: " << (error ? error->message : "");
      g_clear_error(&error);
      ReadBufferedAmount();
    }
    queued_bytes -= buffer.size();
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
  std::shared_ptr<DataChannel> self(
      new DataChannel(channel, signaling, signaling->queue(), network->queue()));
  // webrtcbin (1.22) releases one reference more than it holds when a
  // channel closes, which would free the channel under our feet. This
  // reference is left for it to take.
  g_object_ref(channel);
  RelayPtr relay = self->relay_;
  relay->target = self;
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
          self->Announced(text, id);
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

DataChannel::DataChannel(GstWebRTCDataChannel* channel, Thread* signaling,
                         std::shared_ptr<TaskQueue> signaling_queue,
                         std::shared_ptr<TaskQueue> network_queue)
    : channel_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel))),
      signaling_(signaling),
      relay_(std::make_shared<Relay>(std::move(signaling_queue), std::move(network_queue),
                                     GST_WEBRTC_DATA_CHANNEL(gst_object_ref(channel)))) {}

DataChannel::~DataChannel() {
  for (unsigned long id : handlers_) g_signal_handler_disconnect(channel_, id);
  gst_object_unref(channel_);
}

void DataChannel::RegisterObserver(DataChannelObserver* observer) {
  std::lock_guard lock(mutex_);
  observer_ = observer;
  if (!observer_ || queued_messages_.empty()) return;
  // Messages that came before anyone listened are not lost; they reach the
  // observer on the signaling thread, ahead of any that come later.
  if (signaling_->IsCurrent()) {
    DeliverQueuedMessages();
  } else {
    relay_->ToSignaling([](DataChannel& self) {
      std::lock_guard lock(self.mutex_);
      self.DeliverQueuedMessages();
    });
  }
}

void DataChannel::UnregisterObserver() {
  std::lock_guard lock(mutex_);
  observer_ = nullptr;
}

std::string DataChannel::label() const {
  std::lock_guard lock(mutex_);
  return label_;
}

int DataChannel::id() const {
  std::lock_guard lock(mutex_);
  return id_;
}

DataChannelInterface::DataState DataChannel::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

uint64_t DataChannel::buffered_amount() const {
  return relay_->queued_bytes.load() + relay_->channel_buffered.load();
}

bool DataChannel::Send(const DataBuffer& buffer) {
  if (relay_->close_requested || relay_->state != kOpen) return false;
  relay_->queued_bytes += buffer.size();
  if (!relay_->network->Post([relay = relay_, buffer] { relay->SendNow(buffer); })) {
    relay_->queued_bytes -= buffer.size();
    return false;  // the network thread has stopped
  }
  return true;
}

void DataChannel::Close() {
  if (relay_->close_requested.exchange(true)) return;
  relay_->network->Post([relay = relay_] { gst_webrtc_data_channel_close(relay->channel); });
}

void DataChannel::TransportEnded() {
  relay_->network->Post([relay = relay_] {
    relay->transport_ended = true;
    const DataState state = relay->ReadState();
    relay->ToSignaling([state](DataChannel& self) { self.HandleState(state); });
  });
}

void DataChannel::Announced(const std::string& label, int id) {
  DH_CHECK(signaling_->IsCurrent());
  std::lock_guard lock(mutex_);
  label_ = label;
  id_ = id;
}

void DataChannel::HandleState(DataState state) {
  DH_CHECK(signaling_->IsCurrent());
  std::lock_guard lock(mutex_);
  if (state == state_) return;
  state_ = state;
  if (observer_) observer_->OnStateChange();
}

void DataChannel::HandleMessage(DataBuffer buffer) {
  DH_CHECK(signaling_->IsCurrent());
  std::lock_guard lock(mutex_);
  queued_messages_.push_back(std::move(buffer));
  DeliverQueuedMessages();
}

void DataChannel::HandleBufferedAmount(uint64_t amount) {
  DH_CHECK(signaling_->IsCurrent());
  std::lock_guard lock(mutex_);
  const uint64_t previous = reported_buffered_amount_;
  reported_buffered_amount_ = amount;
  if (observer_ && previous != amount) observer_->OnBufferedAmountChange(previous);
}

// With mutex_ held.
void DataChannel::DeliverQueuedMessages() {
  DH_CHECK(signaling_->IsCurrent());
  while (observer_ && !queued_messages_.empty()) {
    DataBuffer buffer = std::move(queued_messages_.front());
    queued_messages_.pop_front();
    observer_->OnMessage(buffer);
  }
}

}  // namespace deskhelp::rtcengine
