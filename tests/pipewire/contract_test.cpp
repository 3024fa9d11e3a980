// The backend contract on PipeWire, against the private session.
#include "contract/BackendContract.h"
#include "kit/Levels.h"
#include "kit/Players.h"
#include "kit/Processes.h"
#include "kit/Session.h"
#include "kit/Sinks.h"
#include "platform/audio/AudioBackend.h"
#include "platform/audio/pipewire/PipeWireBackend.h"

namespace {

AudioObjectPropertyAddress at(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// The process object of a pid, or 0.
AudioObjectID processOf(pid_t pid) {
    const AudioObjectPropertyAddress list = at(kAudioHardwarePropertyProcessObjectList);
    uint32_t size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &size))
        return 0;
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (ids.empty() ||
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &size, ids.data()))
        return 0;
    const AudioObjectPropertyAddress pidAddress = at(kAudioProcessPropertyPID);
    for (AudioObjectID id : ids) {
        int32_t found = 0;
        uint32_t n = sizeof found;
        if (AudioObjectGetPropertyData(id, &pidAddress, 0, nullptr, &n, &found) == noErr &&
            found == int32_t(pid))
            return id;
    }
    return 0;
}

class PipeWireContractWorld final : public ContractWorld {
  public:
    PipeWireContractWorld() {
        setDefaultSink(SINK_A);
        audioUseBackend(makePipeWireBackend());
        tone_ = playTone("contractzoom", "us.zoom.Zoom");
        eventually([&] { return (program_ = processOf(tone_->pid())) != 0; }, EVENT_SECONDS);
    }
    ~PipeWireContractWorld() override {
        // The backend goes first: nothing it holds may call into a test that has ended.
        audioUseBackend(nullptr);
        tone_.reset();
        setDefaultSink(SINK_A);
    }

    AudioObjectID program() override { return program_; }
    void play() override { pause(0.05); }
    double heard() override { return sinkLevel(SINK_A, 0.3); }
    double toneLevel() const override { return TONE_RMS; }
    void changeDefault() override { setDefaultSink(SINK_B); }

  private:
    std::unique_ptr<Child> tone_;
    AudioObjectID program_ = 0;
};

INSTANTIATE_TEST_SUITE_P(PipeWire, BackendContract,
                         testing::Values(ContractBackend{
                             "pipewire",
                             []() -> std::unique_ptr<ContractWorld> {
                                 if (!haveSession()) return nullptr;
                                 return std::make_unique<PipeWireContractWorld>();
                             }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
