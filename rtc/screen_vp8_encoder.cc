#include "rtc/screen_vp8_encoder.h"

#include <gst/video/gstvideoencoder.h>
#include <gst/video/video.h>
#include <pthread.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/video_encoders.h"

namespace deskhelp::rtcengine {

// ---- which blocks changed ----------------------------------------------------

namespace {

// Marks in `changed` the blocks (`block` pixels wide) whose part of rows
// [y0, y1) of one plane differs. Whole rows are compared first: on a
// desktop almost every row is unchanged.
void CompareRows(const uint8_t* current, int current_stride, const uint8_t* previous,
                 int previous_stride, int y0, int y1, int width, int block,
                 std::vector<uint8_t>& changed) {
  const int cols = static_cast<int>(changed.size());
  for (int y = y0; y < y1; ++y) {
    const uint8_t* a = current + static_cast<size_t>(y) * current_stride;
    const uint8_t* b = previous + static_cast<size_t>(y) * previous_stride;
    if (std::memcmp(a, b, width) == 0) continue;
    for (int c = 0; c < cols; ++c) {
      const int x = c * block;
      const int n = std::min(block, width - x);
      if (!changed[c] && n > 0 && std::memcmp(a + x, b + x, n) != 0) changed[c] = 1;
    }
  }
}

}  // namespace

void ChangedBlocks::Update(const PictureView& current, const PictureView* previous) {
  const int cols = (current.width + 15) / 16, rows = (current.height + 15) / 16;
  if (cols != cols_ || rows != rows_) {
    cols_ = cols;
    rows_ = rows;
    since_change_.assign(static_cast<size_t>(rows) * cols, 0);
    map_.assign(since_change_.size(), 1);
    previous = nullptr;
  }
  const int chroma_width = (current.width + 1) / 2, chroma_height = (current.height + 1) / 2;
  std::vector<uint8_t>& changed = changed_row_;
  changed.resize(cols);
  active_ = 0;
  for (int row = 0; row < rows; ++row) {
    std::fill(changed.begin(), changed.end(), previous ? 0 : 1);
    if (previous) {
      CompareRows(current.data[0], current.stride[0], previous->data[0], previous->stride[0],
                  row * 16, std::min(row * 16 + 16, current.height), current.width, 16, changed);
      for (int p = 1; p < 3; ++p) {
        CompareRows(current.data[p], current.stride[p], previous->data[p], previous->stride[p],
                    row * 8, std::min(row * 8 + 8, chroma_height), chroma_width, 8, changed);
      }
    }
    Age(changed, row);
  }
}

void ChangedBlocks::MarkAllChanged() {
  std::fill(since_change_.begin(), since_change_.end(), 0);
  std::fill(map_.begin(), map_.end(), 1);
  active_ = rows_ * cols_;
}

void ChangedBlocks::Age(const std::vector<uint8_t>& changed_row, int row) {
  for (int c = 0; c < cols_; ++c) {
    const size_t i = static_cast<size_t>(row) * cols_ + c;
    uint8_t& since = since_change_[i];
    if (changed_row[c]) {
      since = 0;
    } else if (since < kRefinePictures) {
      ++since;
    }
    map_[i] = since < kRefinePictures;
    active_ += map_[i];
  }
}

// ---- the GStreamer element ---------------------------------------------------

namespace {

// What the host's video branch always asked of libvpx: real time, one
// thread, constant bit rate.
constexpr unsigned kTargetKbps = 3000;
// A static threshold lets libvpx skip blocks whose picture changed too
// little to matter (GStreamer's advice for screens).
constexpr unsigned kStaticThreshold = 100;
// A positive speed lets libvpx pick its search from the time it takes (10:
// up to 6/16 of a picture's time), which pays on big changes: scrolling
// text at 1366x768 gets 34 against 26 dB PSNR at 2.6 against 3.5 Mbit/s
// compared with its fastest search. For a few changed blocks the search
// costs nothing, but a slow speed also makes libvpx's work on the whole
// picture slower (choosing the loop filter), 2 ms more a 1080p picture:
// so while the map is in use the speed is fixed at the fastest.
constexpr int kSpeedWhole = 10;
constexpr int kSpeedMapped = -16;
constexpr int kRtpClock = 90000;

// A libvpx encoder, destroyed with its owner. Held by pointer: libvpx does
// not say its context may be moved.
struct EncoderDeleter {
  void operator()(vpx_codec_ctx_t* codec) const {
    vpx_codec_destroy(codec);
    delete codec;
  }
};
using Encoder = std::unique_ptr<vpx_codec_ctx_t, EncoderDeleter>;

// Makes an encoder with the settings above for pictures of this size; null,
// with libvpx's reason in `error`, if libvpx refuses.
Encoder OpenEncoder(int width, int height, std::string* error) {
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
    *error = "no VP8 encoder settings";
    return nullptr;
  }
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = kRtpClock;
  cfg.g_threads = 1;
  cfg.g_lag_in_frames = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = kTargetKbps;
  cfg.kf_mode = VPX_KF_AUTO;
  cfg.kf_max_dist = kMaxPicturesBetweenKeyFrames;
  auto codec = std::make_unique<vpx_codec_ctx_t>();
  if (vpx_codec_enc_init(codec.get(), vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
    *error = vpx_codec_error(codec.get());
    return nullptr;  // a failed init leaves nothing to destroy
  }
  Encoder encoder(codec.release());
  vpx_codec_control(encoder.get(), VP8E_SET_CPUUSED, kSpeedWhole);
  vpx_codec_control(encoder.get(), VP8E_SET_STATIC_THRESHOLD, kStaticThreshold);
  return encoder;
}

// The encoder made ahead of a session (PrepareScreenVp8Encoder). One at a
// time: a worker thread makes it, keeps it until an element takes it, and
// destroys it if none does in time.
class PreparedEncoder {
 public:
  ~PreparedEncoder() { Drop(); }

  void Prepare(int width, int height) {
    std::vector<std::thread> previous;
    {
      std::lock_guard lock(mutex_);
      if (HasLocked(width, height)) {
        slot_->deadline = Deadline();
        return;
      }
      previous = Release();
      slot_ = std::make_shared<Slot>();
      slot_->width = width;
      slot_->height = height;
      slot_->deadline = Deadline();
      worker_ = std::thread(&PreparedEncoder::Make, this, slot_);
    }
    for (std::thread& thread : previous) thread.join();
  }

  // The encoder for this size, waiting while it is being made; null when
  // there is none or it could not be made, and the caller makes its own.
  Encoder Take(int width, int height) {
    std::unique_lock lock(mutex_);
    if (!slot_ || slot_->width != width || slot_->height != height) return nullptr;
    std::shared_ptr<Slot> slot = slot_;
    changed_.wait(lock, [&] { return slot->made || slot->cancelled; });
    if (slot_ == slot) slot_.reset();
    changed_.notify_all();
    return std::move(slot->encoder);
  }

  // Returns once the encoder is destroyed.
  void Drop() {
    std::vector<std::thread> previous;
    {
      std::lock_guard lock(mutex_);
      previous = Release();
    }
    for (std::thread& thread : previous) thread.join();
  }

  // Returns at once: the worker destroys the encoder (about 10 ms at 1080p)
  // or finishes making it and then destroys it. Joined by the next Prepare
  // or Drop.
  void DropSoon() {
    std::lock_guard lock(mutex_);
    retired_ = Release();
  }

  bool Has(int width, int height) {
    std::lock_guard lock(mutex_);
    return HasLocked(width, height);
  }

 private:
  struct Slot {
    int width = 0;
    int height = 0;
    std::chrono::steady_clock::time_point deadline;
    bool made = false;       // the worker is done making it (or failed)
    bool cancelled = false;  // dropped, or replaced by another size
    Encoder encoder;         // until taken
  };

  // An encoder for this size is being made or ready. Under the lock.
  bool HasLocked(int width, int height) const {
    return slot_ && slot_->width == width && slot_->height == height &&
           (!slot_->made || slot_->encoder);
  }

  static std::chrono::steady_clock::time_point Deadline() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(kPreparedEncoderKeepSeconds);
  }

  // Cancels the current slot and hands back its worker and those retired
  // before, to be joined outside the lock. Under the lock.
  std::vector<std::thread> Release() {
    if (slot_) slot_->cancelled = true;
    slot_.reset();
    changed_.notify_all();
    std::vector<std::thread> workers = std::move(retired_);
    retired_.clear();
    if (worker_.joinable()) workers.push_back(std::move(worker_));
    return workers;
  }

  // On the worker thread: makes the encoder, then keeps it until it is
  // taken, dropped or out of time.
  void Make(std::shared_ptr<Slot> slot) {
    pthread_setname_np(pthread_self(), "vp8-prepare");  // for thread listings
    std::string error;
    Encoder encoder = OpenEncoder(slot->width, slot->height, &error);
    std::unique_lock lock(mutex_);
    slot->encoder = std::move(encoder);
    slot->made = true;
    changed_.notify_all();
    // Prepare may push the deadline on meanwhile.
    while (slot->encoder && !slot->cancelled && std::chrono::steady_clock::now() < slot->deadline)
      changed_.wait_until(lock, slot->deadline);
    if (slot_ == slot) slot_.reset();
    encoder = std::move(slot->encoder);  // destroyed outside the lock
    lock.unlock();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<Slot> slot_;
  std::thread worker_;
  std::vector<std::thread> retired_;  // dropped without waiting
};

PreparedEncoder& Prepared() {
  static PreparedEncoder prepared;
  return prepared;
}

struct Vp8State {
  Encoder codec;
  GstVideoCodecState* input = nullptr;
  GstVideoFrame previous{};
  bool has_previous = false;
  ChangedBlocks blocks;
  bool map_on = false;
  std::vector<uint8_t> map;  // the blocks' map and the sweep's row
  int sweep_row = 0;
  int64_t last_pts = -1;
  std::atomic<guint> active_blocks{0};
};

void ClosePrevious(Vp8State* s) {
  if (s->has_previous) gst_video_frame_unmap(&s->previous);
  s->has_previous = false;
}

void CloseCodec(Vp8State* s) {
  s->codec.reset();
  ClosePrevious(s);
  if (s->input) gst_video_codec_state_unref(s->input);
  s->input = nullptr;
  s->blocks = ChangedBlocks();
  s->map_on = false;
  s->last_pts = -1;
}

}  // namespace

}  // namespace deskhelp::rtcengine

// GObject's type machinery wants plain C names.
using deskhelp::rtcengine::Vp8State;

struct DeskhelpVp8Enc {
  GstVideoEncoder parent;
  Vp8State* state;
};
struct DeskhelpVp8EncClass {
  GstVideoEncoderClass parent_class;
};

G_DEFINE_TYPE(DeskhelpVp8Enc, deskhelp_vp8_enc, GST_TYPE_VIDEO_ENCODER)

namespace deskhelp::rtcengine {
namespace {

enum { PROP_0, PROP_ACTIVE_BLOCKS };

Vp8State* StateOf(GstVideoEncoder* encoder) {
  return reinterpret_cast<DeskhelpVp8Enc*>(encoder)->state;
}

gboolean Stop(GstVideoEncoder* encoder) {
  CloseCodec(StateOf(encoder));
  return TRUE;
}

gboolean SetFormat(GstVideoEncoder* encoder, GstVideoCodecState* input) {
  Vp8State* s = StateOf(encoder);
  CloseCodec(s);
  const int width = GST_VIDEO_INFO_WIDTH(&input->info);
  const int height = GST_VIDEO_INFO_HEIGHT(&input->info);
  s->codec = Prepared().Take(width, height);
  std::string error;
  if (!s->codec) s->codec = OpenEncoder(width, height, &error);
  if (!s->codec) {
    GST_ELEMENT_ERROR(encoder, LIBRARY, INIT,
                      ("libvpx cannot encode %dx%d: %s", width, height, error.c_str()), (nullptr));
    return FALSE;
  }
  s->input = gst_video_codec_state_ref(input);
  GstVideoCodecState* output =
      gst_video_encoder_set_output_state(encoder, gst_caps_new_empty_simple("video/x-vp8"), input);
  gst_video_codec_state_unref(output);
  return gst_video_encoder_negotiate(encoder);
}

PictureView ViewOf(const GstVideoFrame& frame) {
  PictureView view{};
  for (int p = 0; p < 3; ++p) {
    view.data[p] = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
    view.stride[p] = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
  }
  view.width = GST_VIDEO_FRAME_WIDTH(&frame);
  view.height = GST_VIDEO_FRAME_HEIGHT(&frame);
  return view;
}

// Uses the map while under a quarter of the blocks changed and gives it
// up above a half: between the two it keeps what it had, since each switch
// of speed makes libvpx redo its set-up (about 1 ms at 1080p).
void ChooseMap(Vp8State* s, bool key) {
  const int total = s->blocks.rows() * s->blocks.cols();
  const int active = s->blocks.active_count();
  bool map_on = s->map_on;
  if (key || active * 2 > total) {
    map_on = false;
  } else if (active * 4 < total) {
    map_on = true;
  }
  if (map_on) {
    // One row of blocks a picture joins the map in turn, so that still
    // regions keep being refined, more slowly than a whole-picture encoder
    // refines them (a sweep takes 68 pictures at 1080p).
    s->map = s->blocks.map();
    s->sweep_row = (s->sweep_row + 1) % s->blocks.rows();
    std::fill_n(s->map.begin() + static_cast<size_t>(s->sweep_row) * s->blocks.cols(),
                s->blocks.cols(), 1);
    vpx_active_map_t map{s->map.data(), static_cast<unsigned>(s->blocks.rows()),
                         static_cast<unsigned>(s->blocks.cols())};
    vpx_codec_control(s->codec.get(), VP8E_SET_ACTIVEMAP, &map);
  } else if (s->map_on) {
    vpx_active_map_t none{nullptr, static_cast<unsigned>(s->blocks.rows()),
                          static_cast<unsigned>(s->blocks.cols())};
    vpx_codec_control(s->codec.get(), VP8E_SET_ACTIVEMAP, &none);
  }
  if (map_on != s->map_on)
    vpx_codec_control(s->codec.get(), VP8E_SET_CPUUSED, map_on ? kSpeedMapped : kSpeedWhole);
  s->map_on = map_on;
  s->active_blocks.store(map_on ? active : total, std::memory_order_relaxed);
}

GstFlowReturn HandleFrame(GstVideoEncoder* encoder, GstVideoCodecFrame* frame) {
  Vp8State* s = StateOf(encoder);
  GstVideoFrame current;
  if (!s->codec ||
      !gst_video_frame_map(&current, &s->input->info, frame->input_buffer, GST_MAP_READ)) {
    gst_video_codec_frame_unref(frame);
    GST_ELEMENT_ERROR(encoder, STREAM, ENCODE, ("a picture could not be read"), (nullptr));
    return GST_FLOW_ERROR;
  }
  const bool key = GST_VIDEO_CODEC_FRAME_IS_FORCE_KEYFRAME(frame);
  const PictureView view = ViewOf(current);
  if (key || !s->has_previous) {
    s->blocks.Update(view, nullptr);
  } else {
    const PictureView before = ViewOf(s->previous);
    s->blocks.Update(view, &before);
  }
  ChooseMap(s, key);

  vpx_image_t image;
  vpx_img_wrap(&image, VPX_IMG_FMT_I420, view.width, view.height, 1,
               const_cast<uint8_t*>(view.data[0]));
  for (int p = 0; p < 3; ++p) {
    image.planes[p] = const_cast<uint8_t*>(view.data[p]);
    image.stride[p] = view.stride[p];
  }
  // libvpx learns the frame rate from the gaps between timestamps. Each
  // picture lasts one tick: a duration of the time since the picture before
  // makes libvpx take the rate one gap implies, and a key frame asked for
  // after 3 s of still screen then came out at 21-24 dB instead of 48.
  int64_t pts = GST_CLOCK_TIME_IS_VALID(frame->pts)
                    ? static_cast<int64_t>(gst_util_uint64_scale(frame->pts, kRtpClock, GST_SECOND))
                    : s->last_pts + kRtpClock / 60;
  if (pts <= s->last_pts) pts = s->last_pts + 1;
  s->last_pts = pts;
  const vpx_codec_err_t result = vpx_codec_encode(s->codec.get(), &image, pts, 1,
                                                  key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
  ClosePrevious(s);
  s->previous = current;
  s->has_previous = true;
  if (result != VPX_CODEC_OK) {
    gst_video_codec_frame_unref(frame);
    GST_ELEMENT_ERROR(encoder, LIBRARY, ENCODE,
                      ("VP8 encoding failed: %s", vpx_codec_error(s->codec.get())),
                      ("%s", vpx_codec_error_detail(s->codec.get())));
    return GST_FLOW_ERROR;
  }
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(s->codec.get(), &iter)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT || frame->output_buffer) continue;
    frame->output_buffer = gst_buffer_new_memdup(packet->data.frame.buf, packet->data.frame.sz);
    if (packet->data.frame.flags & VPX_FRAME_IS_KEY) {
      GST_VIDEO_CODEC_FRAME_SET_SYNC_POINT(frame);
      // Every block came anew; refine them all while pictures come.
      if (!key) s->blocks.MarkAllChanged();
    }
  }
  // A picture libvpx dropped leaves the frame without output, and
  // finish_frame drops it too.
  return gst_video_encoder_finish_frame(encoder, frame);
}

void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* param) {
  if (id == PROP_ACTIVE_BLOCKS) {
    g_value_set_uint(value, reinterpret_cast<DeskhelpVp8Enc*>(object)->state->active_blocks.load(
                                std::memory_order_relaxed));
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, param);
  }
}

void Finalize(GObject* object) {
  auto* self = reinterpret_cast<DeskhelpVp8Enc*>(object);
  CloseCodec(self->state);
  delete self->state;
  G_OBJECT_CLASS(deskhelp_vp8_enc_parent_class)->finalize(object);
}

}  // namespace
}  // namespace deskhelp::rtcengine

static void deskhelp_vp8_enc_class_init(DeskhelpVp8EncClass* klass) {
  using namespace deskhelp::rtcengine;
  GObjectClass* object_class = G_OBJECT_CLASS(klass);
  object_class->get_property = GetProperty;
  object_class->finalize = Finalize;
  // The blocks the last picture encoded: all of them without the map.
  g_object_class_install_property(
      object_class, PROP_ACTIVE_BLOCKS,
      g_param_spec_uint("active-blocks", "Active blocks", "16x16 blocks the last picture encoded",
                        0, G_MAXUINT, 0,
                        static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
  static GstStaticPadTemplate sink = GST_STATIC_PAD_TEMPLATE(
      "sink", GST_PAD_SINK, GST_PAD_ALWAYS,
      GST_STATIC_CAPS("video/x-raw, format=(string)I420, width=(int)[ 1, 16383 ], "
                      "height=(int)[ 1, 16383 ], framerate=(fraction)[ 0/1, MAX ]"));
  static GstStaticPadTemplate src =
      GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("video/x-vp8"));
  gst_element_class_add_static_pad_template(element_class, &sink);
  gst_element_class_add_static_pad_template(element_class, &src);
  gst_element_class_set_static_metadata(element_class, "Screen VP8 encoder", "Codec/Encoder/Video",
                                        "VP8 with libvpx, encoding only the blocks that changed",
                                        "deskhelp");

  GstVideoEncoderClass* encoder_class = GST_VIDEO_ENCODER_CLASS(klass);
  encoder_class->stop = Stop;
  encoder_class->set_format = SetFormat;
  encoder_class->handle_frame = HandleFrame;
}

static void deskhelp_vp8_enc_init(DeskhelpVp8Enc* self) { self->state = new Vp8State(); }

namespace deskhelp::rtcengine {

bool RegisterScreenVp8Encoder() {
  static std::once_flag once;
  static bool registered = false;
  std::call_once(once, [] {
    registered = gst_element_register(nullptr, kScreenVp8Encoder, GST_RANK_NONE,
                                      deskhelp_vp8_enc_get_type());
  });
  return registered;
}

void PrepareScreenVp8Encoder(int width, int height) {
  if (width > 0 && height > 0) Prepared().Prepare(width, height);
}

void DropPreparedScreenVp8Encoder() { Prepared().Drop(); }

void DropPreparedScreenVp8EncoderSoon() { Prepared().DropSoon(); }

bool HasPreparedScreenVp8Encoder(int width, int height) { return Prepared().Has(width, height); }

}  // namespace deskhelp::rtcengine
