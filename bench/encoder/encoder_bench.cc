// The host's two video encoders alone at 1920x1080: the elements a session
// uses, with its settings (rtc/video_encoders.h), fed I420 pictures from
// appsrc as fast as they take them, with no capture, conversion or
// transport. Gives the floor that a session's CPU per picture stands on.
//
//   encoder_bench [pictures=600] [scenarios=still,small,moving] [codecs=vp8,h264]
//
// Scenarios (drawn here, a function of the picture's number):
//   still   one page of text again and again;
//   small   the same page with a 100 px ball moving on it, up to 8 px a
//           picture (the screen bench's "small");
//   moving  the page scrolling 4 rows a picture.
// Printed per codec and scenario, over the pictures after the first 60:
// the encoder's CPU a picture (the process's CPU less the thread that draws
// and pushes), what that is in cores at 60 pictures a second, its wall time
// a picture, and the bytes out a picture.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "rtc/video_encoders.h"

namespace {

using deskhelp::rtcengine::EncodedCaps;
using deskhelp::rtcengine::MakeVideoEncoder;
using deskhelp::rtcengine::VideoEncoderKind;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kWarmUp = 60;  // the key frame and the encoder's first pictures
constexpr int kBall = 100;
constexpr int kScroll = 4;

double CpuMs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A page of "text": dark runs of glyph-sized blocks on white, in lines,
// taller than the screen so that it can scroll; luma only matters to the
// encoders' work, chroma is flat grey.
class Page {
 public:
  Page() : rows_(kHeight * 3), luma_(static_cast<size_t>(kWidth) * rows_, 235) {
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int line = 8; line + 12 < rows_; line += 20) {
      for (int x = 24; x < kWidth - 24;) {
        const int word = 2 + next() % 9;  // glyphs in a word
        for (int g = 0; g < word && x + 7 < kWidth - 24; ++g, x += 8) {
          const uint32_t shape = next();
          for (int y = 0; y < 12; ++y)
            for (int dx = 0; dx < 6; ++dx)
              if ((shape >> ((y * 6 + dx) % 31)) & 1) luma_[(line + y) * kWidth + x + dx] = 30;
        }
        x += 8;  // a space
      }
    }
  }
  const uint8_t* Row(int y) const { return &luma_[static_cast<size_t>(y % rows_) * kWidth]; }

 private:
  const int rows_;
  std::vector<uint8_t> luma_;
};

// The ball's top left at picture n: a smooth path over the screen.
void BallAt(int n, int* x, int* y) {
  const double t = n / 60.0;
  *x = static_cast<int>((kWidth - kBall) * (0.5 + 0.45 * std::sin(t * 1.3)));
  *y = static_cast<int>((kHeight - kBall) * (0.5 + 0.45 * std::sin(t * 2.1 + 0.7)));
}

void Draw(const std::string& scenario, int n, const Page& page, GstVideoFrame* frame) {
  auto* y_plane = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0));
  const int y_stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0);
  const int top = scenario == "moving" ? n * kScroll : 0;
  for (int y = 0; y < kHeight; ++y) std::memcpy(y_plane + y * y_stride, page.Row(top + y), kWidth);
  for (int p = 1; p < 3; ++p) {
    auto* plane = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, p));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, p);
    for (int y = 0; y < kHeight / 2; ++y) std::memset(plane + y * stride, 128, kWidth / 2);
  }
  if (scenario != "small") return;
  int bx = 0, by = 0;
  BallAt(n, &bx, &by);
  auto* u_plane = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 1));
  const int u_stride = GST_VIDEO_FRAME_PLANE_STRIDE(frame, 1);
  const int r = kBall / 2;
  for (int dy = -r; dy < r; ++dy)
    for (int dx = -r; dx < r; ++dx) {
      if (dx * dx + dy * dy >= r * r) continue;
      const int x = bx + r + dx, y = by + r + dy;
      y_plane[y * y_stride + x] = 90;
      u_plane[(y / 2) * u_stride + x / 2] = 200;
    }
}

struct Result {
  double cpu_ms = 0, wall_ms = 0, bytes = 0;
  int pictures = 0;
  bool ok = false;
};

// What the encoder put out, counted on its streaming thread.
struct Output {
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> pictures{0};
};

GstPadProbeReturn CountOutput(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* output = static_cast<Output*>(data);
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) {
    output->bytes += gst_buffer_get_size(buffer);
    ++output->pictures;
  }
  return GST_PAD_PROBE_OK;
}

Result Run(VideoEncoderKind kind, const std::string& scenario, int pictures, const Page& page) {
  Result result;
  Output output;  // outlives the pipeline, whose probe writes it
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* src = gst_element_factory_make("appsrc", nullptr);
  GstElement* encoder = MakeVideoEncoder(kind);
  GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (!src || !encoder || !filter || !sink) {
    std::fprintf(stderr, "encoder_bench: an element is missing\n");
    for (GstElement* e : {src, encoder, filter, sink})
      if (e) gst_object_unref(gst_object_ref_sink(e));
    gst_object_unref(pipeline);
    return result;
  }
  // As a session's branch: H.264 nominally at 60 a second, VP8 variable.
  const int rate = kind == VideoEncoderKind::kH264 ? 60 : 0;
  GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                      G_TYPE_INT, kWidth, "height", G_TYPE_INT, kHeight,
                                      "framerate", GST_TYPE_FRACTION, rate, 1, nullptr);
  g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "block", TRUE, "max-buffers",
               G_GUINT64_CONSTANT(2), nullptr);
  GstCaps* out = gst_caps_from_string(EncodedCaps(kind));
  g_object_set(filter, "caps", out, nullptr);
  gst_caps_unref(out);
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), src, encoder, filter, sink, nullptr);
  if (!gst_element_link_many(src, encoder, filter, sink, nullptr)) {
    std::fprintf(stderr, "encoder_bench: cannot link\n");
    gst_object_unref(pipeline);
    gst_caps_unref(caps);
    return result;
  }
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, CountOutput, &output, nullptr);
  gst_object_unref(pad);

  // Pooled pictures, as the capturer's are: no fresh memory per picture.
  GstVideoInfo info;
  gst_video_info_from_caps(&info, caps);
  GstBufferPool* pool = gst_video_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(pool);
  gst_buffer_pool_config_set_params(config, caps, info.size, 6, 0);
  gst_buffer_pool_set_config(pool, config);
  gst_buffer_pool_set_active(pool, TRUE);
  gst_caps_unref(caps);

  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  double cpu0 = 0, own0 = 0, wall0 = 0;
  uint64_t bytes0 = 0;
  for (int n = 0; n < pictures; ++n) {
    if (n == kWarmUp) {
      // Once the warm-up pictures are out, so that their encoding is not
      // counted against the rest.
      while (output.pictures < kWarmUp) g_usleep(1000);
      cpu0 = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
      own0 = CpuMs(CLOCK_THREAD_CPUTIME_ID);
      wall0 = CpuMs(CLOCK_MONOTONIC);
      bytes0 = output.bytes;
    }
    GstBuffer* buffer = nullptr;
    if (gst_buffer_pool_acquire_buffer(pool, &buffer, nullptr) != GST_FLOW_OK) break;
    GstVideoFrame frame;
    gst_video_frame_map(&frame, &info, buffer, GST_MAP_WRITE);
    // A still screen's page is the same picture every time: drawn again all
    // the same, as the capture would hand the same pixels.
    Draw(scenario, n, page, &frame);
    gst_video_frame_unmap(&frame);
    GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(n, GST_SECOND, 60);
    GST_BUFFER_DURATION(buffer) = GST_SECOND / 60;
    if (gst_app_src_push_buffer(GST_APP_SRC(src), buffer) != GST_FLOW_OK) break;
  }
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* msg = gst_bus_timed_pop_filtered(
      bus, 120 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const bool ok = msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
  const double cpu1 = CpuMs(CLOCK_PROCESS_CPUTIME_ID), own1 = CpuMs(CLOCK_THREAD_CPUTIME_ID),
               wall1 = CpuMs(CLOCK_MONOTONIC);
  if (msg) gst_message_unref(msg);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  gst_buffer_pool_set_active(pool, FALSE);
  gst_object_unref(pool);

  const int counted = output.pictures - kWarmUp;
  if (!ok || counted <= 0) {
    std::fprintf(stderr, "encoder_bench: the pipeline did not finish\n");
    return result;
  }
  result.ok = true;
  result.pictures = counted;
  result.cpu_ms = ((cpu1 - cpu0) - (own1 - own0)) / counted;
  result.wall_ms = (wall1 - wall0) / counted;
  result.bytes = static_cast<double>(output.bytes - bytes0) / counted;
  return result;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// Named arguments, as the usage line gives them; false, with a message,
// for anything else.
bool ParseArguments(int argc, char* argv[], int* pictures, std::vector<std::string>* scenarios,
                    std::vector<std::string>* codecs) {
  auto known = [](const std::vector<std::string>& items, std::initializer_list<const char*> names) {
    return std::all_of(items.begin(), items.end(), [&](const std::string& item) {
      return std::any_of(names.begin(), names.end(), [&](const char* n) { return item == n; });
    });
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq),
                      value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (name == "pictures" && std::atoi(value.c_str()) > 0) {
      *pictures = std::max(kWarmUp + 60, std::atoi(value.c_str()));
    } else if (name == "scenarios" && known(Split(value), {"still", "small", "moving"})) {
      *scenarios = Split(value);
    } else if (name == "codecs" && known(Split(value), {"vp8", "h264"})) {
      *codecs = Split(value);
    } else {
      std::fprintf(stderr,
                   "encoder_bench: not understood: %s\nusage: encoder_bench [pictures=600] "
                   "[scenarios=still,small,moving] [codecs=vp8,h264]\n",
                   argv[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  int pictures = 600;
  std::vector<std::string> scenarios = {"still", "small", "moving"}, codecs = {"vp8", "h264"};
  if (!ParseArguments(argc, argv, &pictures, &scenarios, &codecs)) return 2;
  deskhelp::RestartWithHugePagesForLargeBlocks(argv);
  deskhelp::SetUpAllocatorForStreaming();
  gst_init(nullptr, nullptr);
  const Page page;
  std::printf("encoder_bench: %dx%d, %d pictures a run (the first %d not counted)\n", kWidth,
              kHeight, pictures, kWarmUp);
  std::printf(
      "| codec | scenario | CPU ms/picture | cores at 60/s | wall ms/picture | KB/picture |\n");
  std::printf("|---|---|---|---|---|---|\n");
  int failed = 0;
  for (const std::string& codec : codecs) {
    const VideoEncoderKind kind =
        codec == "h264" ? VideoEncoderKind::kH264 : VideoEncoderKind::kVp8;
    for (const std::string& scenario : scenarios) {
      const Result r = Run(kind, scenario, pictures, page);
      if (!r.ok) {
        ++failed;
        std::printf("| %s | %s | failed | | | |\n", codec.c_str(), scenario.c_str());
        continue;
      }
      std::printf("| %s | %s | %.2f | %.3f | %.2f | %.1f |\n", codec.c_str(), scenario.c_str(),
                  r.cpu_ms, r.cpu_ms * 60 / 1000, r.wall_ms, r.bytes / 1024);
      std::fflush(stdout);
    }
  }
  return failed ? 1 : 0;
}
