// A data channel of webrtcbin behind DataChannelInterface. The channel's
// signals arrive on the engine's threads; its properties are read on the
// network thread and the results relayed to the signaling thread, where the
// observer is called. Sends and closes are queued to the network thread.
//
// Every call may be made from any thread, including the signaling thread and
// a thread the engine's owner will join from an engine thread: none of them
// waits for an engine thread. The one wait is UnregisterObserver's, called
// off the signaling thread while the observer is being called there: it
// returns once that call has returned.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "rtc/peer_connection_interface.h"
#include "rtc/thread.h"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace deskhelp::rtcengine {

class DataChannel : public DataChannelInterface, public std::enable_shared_from_this<DataChannel> {
 public:
  // Takes a reference to `channel` and follows its signals. `announce` runs
  // on the signaling thread once the channel's label and first state are
  // known, before any state change is reported; the observer registered
  // there hears of the state from kConnecting on.
  static std::shared_ptr<DataChannel> Create(
      GstWebRTCDataChannel* channel, Thread* signaling, Thread* network,
      std::function<void(std::shared_ptr<DataChannel>)> announce);
  ~DataChannel() override;

  // Messages that arrived before an observer was registered are delivered
  // to it first, in order, on the signaling thread.
  void RegisterObserver(DataChannelObserver* observer) override;
  void UnregisterObserver() override;
  std::string label() const override;
  int id() const override;
  // The state the observer was last told of.
  DataState state() const override;
  // Bytes queued by Send and not yet passed on by the transport.
  uint64_t buffered_amount() const override;
  // Queues the message for the network thread and returns at once. False
  // when the channel is not open or Close was called. Messages sent from
  // one thread leave in the order of the calls.
  bool Send(const DataBuffer& buffer) override;
  // Queued like Send, after the messages already sent; Send refuses from
  // here on.
  void Close() override;
  // The association that carried the channel has ended (the peer closed
  // its connection without closing the channel): the channel reports
  // kClosed after what arrived before, and refuses sends.
  void TransportEnded();

  // Carries the channel's signals to the threads; shared with the signal
  // closures and queued sends.
  struct Relay;

 private:
  DataChannel(GstWebRTCDataChannel* channel, Thread* signaling,
              std::shared_ptr<TaskQueue> signaling_queue, std::shared_ptr<TaskQueue> network_queue);
  // Signaling thread only.
  void Announced(const std::string& label, int id);
  void HandleState(DataState state);
  void HandleMessage(DataBuffer buffer);
  void HandleBufferedAmount(uint64_t amount);
  void DeliverQueuedMessages();

  GstWebRTCDataChannel* const channel_;
  Thread* const signaling_;
  const std::shared_ptr<Relay> relay_;
  std::vector<unsigned long> handlers_;

  // Held while the observer is called, so that UnregisterObserver from
  // another thread is a barrier; recursive because the observer may call
  // back into the channel.
  mutable std::recursive_mutex mutex_;
  std::string label_;
  int id_ = -1;
  DataChannelObserver* observer_ = nullptr;
  DataState state_ = kConnecting;
  uint64_t reported_buffered_amount_ = 0;
  std::deque<DataBuffer> queued_messages_;
};

}  // namespace deskhelp::rtcengine
