// A small PulseAudio client for the tests: plays a tone on one stream and pauses it (corks it)
// every SECONDS seconds, for SECONDS seconds, as a browser does with a page's sound that stops and
// starts. Usage: mw-pulse-pauses SECONDS. The tone is a stereo sine of amplitude 0.5 at 48 kHz; it
// plays until killed.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

// libpulse's threads share its free lists through atomics that ThreadSanitizer cannot see (the
// Debian library is not built with it); the races it reports inside libpulse are not ours.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulsecommon\nrace:libpulse.so\n";
}

namespace {

pa_threaded_mainloop* loop = nullptr;
uint64_t frame = 0;  // on the loop's thread

void write(pa_stream* stream, size_t bytes, void*) {
    void* data = nullptr;
    if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data) return;
    float* samples = static_cast<float*>(data);
    const size_t frames = bytes / (2 * sizeof(float));
    const double step = 2.0 * M_PI * 440.0 / 48000.0;
    for (size_t i = 0; i < frames; ++i, ++frame)
        samples[2 * i] = samples[2 * i + 1] = float(0.5 * std::sin(step * double(frame % 48000)));
    pa_stream_write(stream, data, frames * 2 * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

void signalLoop(void*) { pa_threaded_mainloop_signal(loop, 0); }

void fail(const char* what) {
    std::fprintf(stderr, "mw-pulse-pauses: %s\n", what);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.0;
    if (seconds <= 0.0) fail("usage: mw-pulse-pauses SECONDS");
    loop = pa_threaded_mainloop_new();
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop), "mw-pulse-pauses");
    pa_context_set_state_callback(
        context, [](pa_context*, void* data) { signalLoop(data); }, nullptr);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
        fail("cannot connect");
    pa_threaded_mainloop_lock(loop);
    pa_threaded_mainloop_start(loop);
    for (pa_context_state_t state; (state = pa_context_get_state(context)) != PA_CONTEXT_READY;) {
        if (!PA_CONTEXT_IS_GOOD(state)) fail("the server refused us");
        pa_threaded_mainloop_wait(loop);
    }
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_stream* stream = pa_stream_new(context, "tone", &format, nullptr);
    pa_stream_set_state_callback(
        stream, [](pa_stream*, void* data) { signalLoop(data); }, nullptr);
    pa_stream_set_write_callback(stream, write, nullptr);
    if (pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) <
        0)
        fail("cannot play");
    for (pa_stream_state_t state; (state = pa_stream_get_state(stream)) != PA_STREAM_READY;) {
        if (!PA_STREAM_IS_GOOD(state)) fail("the stream failed");
        pa_threaded_mainloop_wait(loop);
    }
    pa_threaded_mainloop_unlock(loop);
    for (int paused = 1;; paused = !paused) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        pa_threaded_mainloop_lock(loop);
        pa_operation* done = pa_stream_cork(stream, paused, nullptr, nullptr);
        if (done) pa_operation_unref(done);
        pa_threaded_mainloop_unlock(loop);
    }
}
