// The GStreamer side of the ingest benchmark, written as a GStreamer application would be: one
// pipeline of N "rtspsrc ! rtph264depay ! fakesink" branches, a buffer probe on each sink's pad
// counting the frames that reach it. Runs until SIGINT or SIGTERM (or a pipeline error), then
// prints one line per stream:
//   stream=I frames=F
// Usage: bench_gst_pull URL N
#include <glib-unix.h>
#include <gst/gst.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

GstPadProbeReturn CountFrames(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* count = static_cast<std::atomic<long>*>(data);
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    *count += static_cast<long>(gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info)));
  } else {
    ++*count;
  }
  return GST_PAD_PROBE_OK;
}

gboolean Quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

gboolean OnBus(GstBus*, GstMessage* msg, gpointer loop) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    std::fprintf(stderr, "bench_gst_pull: %s\n", err != nullptr ? err->message : "pipeline error");
    g_clear_error(&err);
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  const int n = argc == 3 ? std::atoi(argv[2]) : 0;
  if (n <= 0) {
    std::fprintf(stderr, "usage: bench_gst_pull URL N\n");
    return 2;
  }
  std::string desc;
  for (int i = 0; i < n; ++i) {
    desc += "rtspsrc location=\"" + std::string(argv[1]) + "\" protocols=tcp latency=0 ! rtph264depay ! fakesink name=s" +
            std::to_string(i) + " sync=false ";
  }
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
  if (pipeline == nullptr || err != nullptr) {
    std::fprintf(stderr, "bench_gst_pull: %s\n", err != nullptr ? err->message : "no pipeline");
    g_clear_error(&err);
    return 1;
  }
  const auto counts = std::make_unique<std::atomic<long>[]>(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), ("s" + std::to_string(i)).c_str());
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      CountFrames, &counts[static_cast<size_t>(i)], nullptr);
    gst_object_unref(pad);
    gst_object_unref(sink);
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, Quit, loop);
  g_unix_signal_add(SIGTERM, Quit, loop);
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_add_watch(bus, OnBus, loop);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  g_main_loop_run(loop);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  for (int i = 0; i < n; ++i) std::printf("stream=%d frames=%ld\n", i, counts[static_cast<size_t>(i)].load());
  gst_object_unref(pipeline);
  g_main_loop_unref(loop);
  return 0;
}
