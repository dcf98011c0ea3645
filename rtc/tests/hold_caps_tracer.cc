// A GStreamer tracer for whole-session tests, loaded into the real host with
// GST_PLUGIN_PATH and GST_TRACERS=deskhelpholdcaps. It stages what a loaded
// machine does now and then: the host's answer made before its screen's
// caps reached webrtcbin, and its own offer after them. The first caps of a
// session's send branch are held back until webrtcbin applies the answer,
// or, if they come later, applying the answer waits for them.
// With DESKHELP_HOLD_CAPS_UNTIL=connected the caps are held instead until
// the session's connection is up: both descriptions made without them.
// Says what it did on stderr, in lines starting "hold-caps:".

// GST_PLUGIN_DEFINE names the package the plugin comes from.
#define PACKAGE "deskhelp"
#include <gst/gst.h>
#include <gst/gsttracer.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// How long a wait lasts at most: long enough for any session to come up.
constexpr auto kMostHeld = std::chrono::seconds(30);

struct HoldState {
  std::mutex mutex;
  std::condition_variable changed;
  // A send branch is linked to webrtcbin.
  bool armed = false;
  // The first caps on their way to webrtcbin, and whether they may go on.
  bool caps_came = false;
  bool caps_go = false;
  // webrtcbin began applying a description after the branch was made.
  bool applying = false;
  // Done for this session.
  bool done = false;
};

HoldState& State() {
  static HoldState* state = new HoldState;  // lives as long as the process
  return *state;
}

bool UntilConnected() {
  const char* value = std::getenv("DESKHELP_HOLD_CAPS_UNTIL");
  return value && std::strcmp(value, "connected") == 0;
}

const char* FactoryOf(GstElement* element) {
  GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
  return factory ? gst_plugin_feature_get_name(factory) : "";
}

bool IsWebrtcbinPad(GstPad* pad) {
  GstObject* parent = pad ? GST_OBJECT_PARENT(pad) : nullptr;
  return parent && GST_IS_ELEMENT(parent) &&
         std::strcmp(FactoryOf(GST_ELEMENT(parent)), "webrtcbin") == 0;
}

// webrtcbin runs its operations on a thread named "<element>:pc".
bool OnWebrtcbinThread() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return std::strstr(name, "webrtcbin") != nullptr && std::strstr(name, ":pc") != nullptr;
}

void Say(const char* what) { std::fprintf(stderr, "hold-caps: %s\n", what); }

void OnPushEventPre(GObject*, GstClockTime, GstPad* pad, GstEvent* event) {
  if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return;
  GstPad* peer = gst_pad_get_peer(pad);
  const bool into_webrtcbin = IsWebrtcbinPad(peer);
  if (peer) gst_object_unref(peer);
  if (!into_webrtcbin) return;
  HoldState& state = State();
  std::unique_lock lock(state.mutex);
  if (!state.armed || state.done || state.caps_came) return;
  state.caps_came = true;
  state.changed.notify_all();
  // Caps that come while webrtcbin applies our answer go on at once: they
  // are in place before our offer is made.
  if (state.applying && !UntilConnected()) {
    Say("caps go on while the answer is being applied");
    return;
  }
  Say("holding the caps");
  const bool went =
      state.changed.wait_for(lock, kMostHeld, [&] { return state.caps_go || state.done; });
  Say(went ? "caps go on" : "caps go on (gave up waiting)");
}

// A send branch linked to webrtcbin: the peer's offer is in place, and our
// answer comes next.
void OnPadLinkPost(GObject*, GstClockTime, GstPad*, GstPad* sink, GstPadLinkReturn result) {
  if (result != GST_PAD_LINK_OK || !IsWebrtcbinPad(sink)) return;
  HoldState& state = State();
  std::lock_guard lock(state.mutex);
  state.armed = true;
  state.caps_came = state.caps_go = state.applying = state.done = false;
}

// webrtcbin makes transport elements on its own thread while it applies a
// description; after the branch is linked, that is our answer, made
// meanwhile (making a description makes none). Our own offer is made only
// once it is applied: the caps go on now, or the answer waits for them.
// An opened data channel makes an appsrc, once the connection is up.
void OnElementNew(GObject*, GstClockTime, GstElement* element) {
  HoldState& state = State();
  std::unique_lock lock(state.mutex);
  const char* factory = FactoryOf(element);
  if (!state.armed || state.done) return;
  if (UntilConnected()) {
    if (std::strcmp(factory, "appsrc") == 0 && !OnWebrtcbinThread()) {
      Say("the connection is up");
      state.caps_go = state.done = true;
      state.changed.notify_all();
    }
    return;
  }
  if (!OnWebrtcbinThread() || state.applying) return;
  state.applying = true;
  if (state.caps_came) {
    Say("webrtcbin applies the answer: the held caps go on");
  } else {
    Say("webrtcbin applies the answer: it waits for the caps");
    state.changed.wait_for(lock, kMostHeld, [&] { return state.caps_came; });
  }
  state.caps_go = state.done = true;
  state.changed.notify_all();
}

}  // namespace

extern "C" {

typedef struct {
  GstTracer parent;
} HoldCapsTracer;

typedef struct {
  GstTracerClass parent_class;
} HoldCapsTracerClass;

GType hold_caps_tracer_get_type(void);
G_DEFINE_TYPE(HoldCapsTracer, hold_caps_tracer, GST_TYPE_TRACER)

static void hold_caps_tracer_class_init(HoldCapsTracerClass*) {}

static void hold_caps_tracer_init(HoldCapsTracer* self) {
  GstTracer* tracer = GST_TRACER(self);
  gst_tracing_register_hook(tracer, "pad-push-event-pre", G_CALLBACK(OnPushEventPre));
  gst_tracing_register_hook(tracer, "element-new", G_CALLBACK(OnElementNew));
  gst_tracing_register_hook(tracer, "pad-link-post", G_CALLBACK(OnPadLinkPost));
}

static gboolean plugin_init(GstPlugin* plugin) {
  return gst_tracer_register(plugin, "deskhelpholdcaps", hold_caps_tracer_get_type());
}

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, deskhelpholdcaps,
                  "Holds a send branch's caps back from webrtcbin (tests)", plugin_init, "1.0",
                  "unknown", "deskhelp", "deskhelp")
}
