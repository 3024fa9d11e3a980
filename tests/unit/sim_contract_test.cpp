// The backend contract on the simulator.
#include <cmath>

#include "contract/BackendContract.h"
#include "harness/SimWorldCase.h"

namespace {

class SimContractWorld final : public ContractWorld {
  public:
    AudioObjectID program() override { return world_.sim().processObject(4101); }
    void play() override { world_.sim().runCycles(2); }
    double heard() override {
        world_.sim().runCycles(4);
        double sum = 0;
        const std::vector<float>& played = world_.sim().played();
        for (float v : played) sum += double(v) * v;
        return played.empty() ? 0.0 : std::sqrt(sum / double(played.size()));
    }
    double toneLevel() const override { return 0.5 / std::sqrt(2.0); }
    void changeDefault() override { world_.sim().advanceClock(1000); }

  private:
    SimWorldCase world_{
        "device spk \"Speakers\" default\n"
        "device hp \"Headphones\"\n"
        "process 4101 us.zoom.xos \"zoom.us\" tone=440 level=0.5\n"
        "at 1000 default hp\n"};
};

INSTANTIATE_TEST_SUITE_P(Sim, BackendContract,
                         testing::Values(ContractBackend{
                             "simulator",
                             []() -> std::unique_ptr<ContractWorld> {
                                 return std::make_unique<SimContractWorld>();
                             }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
