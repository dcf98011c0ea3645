// Raw video frames as they travel from a capture source into the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace deskhelp::rtcengine {

// A planar 4:2:0 picture: a full-size luma plane and two chroma planes of half
// the width and height, rounded up (so odd sizes keep their last column/row).
// The planes are laid out as GStreamer lays out I420 (strides rounded up to
// 4 bytes, the luma plane with an even number of rows), so that the encoder
// can take a picture of an even size without a copy.
class I420Buffer {
 public:
  // Returns null for a non-positive size.
  static std::shared_ptr<I420Buffer> Create(int width, int height);

  I420Buffer(int width, int height);
  I420Buffer(const I420Buffer&) = delete;
  I420Buffer& operator=(const I420Buffer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  int ChromaWidth() const { return (width_ + 1) / 2; }
  int ChromaHeight() const { return (height_ + 1) / 2; }

  int StrideY() const { return (width_ + 3) & ~3; }
  int StrideU() const { return (ChromaWidth() + 3) & ~3; }
  int StrideV() const { return StrideU(); }

  const uint8_t* DataY() const { return data_.data(); }
  const uint8_t* DataU() const { return DataY() + SizeY(); }
  const uint8_t* DataV() const { return DataU() + SizeUV(); }
  uint8_t* MutableDataY() { return data_.data(); }
  uint8_t* MutableDataU() { return MutableDataY() + SizeY(); }
  uint8_t* MutableDataV() { return MutableDataU() + SizeUV(); }

  // Free for the producer: which picture the planes hold, so that a reused
  // buffer need only be brought up to date. 0 in a new buffer; kept when a
  // pool hands the buffer out again.
  uint64_t content_serial() const { return content_serial_; }
  void set_content_serial(uint64_t serial) { content_serial_ = serial; }

  // All three planes back to back (Y, U, V) with their padding, in
  // GStreamer's I420 layout.
  const uint8_t* data() const { return data_.data(); }
  size_t size() const { return data_.size(); }

 private:
  size_t SizeY() const { return static_cast<size_t>(StrideY()) * 2 * ChromaHeight(); }
  size_t SizeUV() const { return static_cast<size_t>(StrideU()) * ChromaHeight(); }

  int width_;
  int height_;
  uint64_t content_serial_ = 0;
  std::vector<uint8_t> data_;
};

// Recycles same-sized buffers once every holder has let go, so a source
// that makes a full-screen picture many times a second allocates a few
// buffers per run instead of one per frame. Churning multi-megabyte blocks
// on short-lived threads leaves the allocator holding memory long after the
// frames are gone. Buffers may be released on any thread; Get is meant for
// one producer thread at a time.
class I420BufferPool {
 public:
  // At most `max_buffers` are kept for reuse; when all are held, Get makes
  // a buffer that is freed, not kept, when released.
  explicit I420BufferPool(size_t max_buffers = 4);
  ~I420BufferPool();
  I420BufferPool(const I420BufferPool&) = delete;
  I420BufferPool& operator=(const I420BufferPool&) = delete;

  // A buffer of that size that nobody else holds; its contents are stale.
  // Null for a non-positive size. A new size drops the kept buffers.
  std::shared_ptr<I420Buffer> Get(int width, int height);

  // Buffers the pool owns: kept plus handed out (for tests).
  size_t OwnedCount() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

class VideoFrame {
 public:
  VideoFrame(std::shared_ptr<I420Buffer> buffer, int64_t timestamp_us)
      : buffer_(std::move(buffer)), timestamp_us_(timestamp_us) {}

  const std::shared_ptr<I420Buffer>& buffer() const { return buffer_; }
  int64_t timestamp_us() const { return timestamp_us_; }
  int width() const { return buffer_ ? buffer_->width() : 0; }
  int height() const { return buffer_ ? buffer_->height() : 0; }

 private:
  std::shared_ptr<I420Buffer> buffer_;
  int64_t timestamp_us_;
};

class VideoSinkInterface {
 public:
  virtual ~VideoSinkInterface() = default;
  virtual void OnFrame(const VideoFrame& frame) = 0;
};

}  // namespace deskhelp::rtcengine

namespace deskhelp::rtcengine {

// Per-stage timing of the host's frame path, for finding where each
// millisecond goes. Off unless DESKHELP_FRAME_STATS=1 at start-up; while off,
// callers test Enabled() and skip the clock reads. While on, every few
// seconds one INFO line gives frame counts and the mean and 95th percentile
// per frame of each stage, as key=value pairs (bench/stream/README.md).
// Thread-safe: stages are recorded from the capture thread and GStreamer's
// streaming threads.
class FrameStats {
 public:
  enum Stage {
    kGrab,     // reading the screen (XShm), damage included
    kConvert,  // BGRA to I420
    kCopy,     // handing the picture to appsrc (wrap or copy, and the push)
    kQueue,    // from the push to the encoder's input
    kEncode,   // encoder input to encoder output
    kPay,      // encoder output to its last RTP packet sent on (payloader, SRTP, socket)
    kStageCount
  };
  enum Counter {
    kPasses,     // capture passes
    kChanged,    // grabs that found a change (or are sent anyway at the start)
    kCaptured,   // pictures handed to the engine
    kEncoderIn,  // pictures the encoder received
    kSent,       // pictures the encoder put out
    kConvertedPixels,
    kCounterCount
  };

  static bool Enabled();
  static int64_t NowNs();  // steady clock
  static void Record(Stage stage, int64_t ns);
  static void Count(Counter counter, int64_t n = 1);

  // The report for a window of `seconds` and then a fresh window (tests).
  static std::string TakeReport(double seconds);
  // Turns recording on or off regardless of the environment (tests).
  static void SetEnabledForTesting(bool enabled);
};

}  // namespace deskhelp::rtcengine
