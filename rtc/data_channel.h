// A data channel of webrtcbin behind DataChannelInterface. The channel's
// signals arrive on the engine's threads; its properties are read on the
// network thread and the results relayed to the signaling thread, where the
// observer is called. Sends and closes run on the network thread.
#pragma once

#include <deque>
#include <functional>
#include <memory>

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

  void RegisterObserver(DataChannelObserver* observer) override;
  void UnregisterObserver() override;
  std::string label() const override;
  int id() const override;
  DataState state() const override;
  uint64_t buffered_amount() const override;
  bool Send(const DataBuffer& buffer) override;
  void Close() override;

  // Carries the channel's signals to the threads; shared with the signal
  // closures.
  struct Relay;

 private:
  DataChannel(GstWebRTCDataChannel* channel, Thread* signaling, Thread* network);
  // Signaling thread only.
  void HandleState(DataState state);
  void HandleMessage(DataBuffer buffer);
  void HandleBufferedAmount(uint64_t amount);

  GstWebRTCDataChannel* const channel_;
  Thread* const signaling_;
  Thread* const network_;
  std::vector<unsigned long> handlers_;

  // Signaling thread only.
  std::string label_;
  int id_ = -1;
  DataChannelObserver* observer_ = nullptr;
  DataState state_ = kConnecting;
  uint64_t buffered_amount_ = 0;
  std::deque<DataBuffer> queued_messages_;
};

}  // namespace deskhelp::rtcengine
