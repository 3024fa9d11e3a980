// Reading world files: what each statement becomes, and where and why a bad one is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "platform/audio/sim/SimBackend.h"
#include "platform/audio/sim/SimWorld.h"

namespace {

SimWorld parsed(const std::string& text) {
    SimWorld world;
    std::string error;
    EXPECT_TRUE(parseSimWorld(text, "w", world, error)) << error;
    return world;
}

}  // namespace

TEST(SimWorld, DemoWorldHasMeetingProgramsAndOneOther) {
    const SimWorld world = parsed(simDemoWorld());
    std::vector<std::string> bundles;
    int defaults = 0;
    for (const SimStatement& s : world.initial) {
        if (s.kind == SimStatement::Kind::process) bundles.push_back(s.bundle);
        if (s.kind == SimStatement::Kind::device && s.isDefault) ++defaults;
    }
    EXPECT_EQ(bundles,
              (std::vector<std::string>{"us.zoom.xos", "com.google.Chrome", "com.apple.Music"}));
    EXPECT_EQ(defaults, 1);
}

TEST(SimWorld, StatementsAndTheirOptions) {
    const SimWorld world = parsed(R"(# a comment line
device usb-1 "USB \"Pro\" # not a comment" rate=nan channels=6 noninterleaved default  # trailing
process self - "" tone=0 level=2
process 42 com.x "X"
tap-format int16 noninterleaved channels=1
fail AudioObjectGetPropertyData:'uid ' '!hog' times=3
fail AudioObjectGetPropertyDataSize:prs# -50
fail AudioDeviceStart 1852797029
null-ioproc
at 2.5 default usb-1
at 0.5 exit 42
at 2.5 unplug usb-1
)");
    ASSERT_EQ(world.initial.size(), 8u);
    const SimStatement& device = world.initial[0];
    EXPECT_EQ(device.uid, "usb-1");
    EXPECT_EQ(device.name, "USB \"Pro\" # not a comment");
    EXPECT_TRUE(std::isnan(device.rate));
    EXPECT_EQ(device.channels, 6u);
    EXPECT_FALSE(device.interleaved);
    EXPECT_TRUE(device.isDefault);
    EXPECT_EQ(device.line, 2);

    const SimStatement& self = world.initial[1];
    EXPECT_EQ(self.pid, int32_t(getpid()));
    EXPECT_FALSE(self.hasBundle);
    EXPECT_EQ(self.name, "");
    EXPECT_EQ(self.tone, 0.0);
    EXPECT_EQ(self.level, 2.0);
    EXPECT_EQ(world.initial[2].tone, 440.0);
    EXPECT_EQ(world.initial[2].level, 0.5);

    const SimTapFormat& format = world.initial[3].tapFormat;
    EXPECT_FALSE(format.isFloat);
    EXPECT_FALSE(format.interleaved);
    EXPECT_EQ(format.channels, 1u);

    const SimFailRule& uid = world.initial[4].fail;
    EXPECT_EQ(uid.operation, SimOperation::getPropertyData);
    EXPECT_TRUE(uid.hasSelector);
    EXPECT_EQ(uid.selector, kAudioDevicePropertyDeviceUID);
    EXPECT_EQ(uid.status, kAudioDevicePermissionsError);
    EXPECT_EQ(uid.times, 3);
    const SimFailRule& prs = world.initial[5].fail;
    EXPECT_EQ(prs.operation, SimOperation::getPropertyDataSize);
    EXPECT_EQ(prs.selector, kAudioHardwarePropertyProcessObjectList);
    EXPECT_EQ(prs.status, -50);
    EXPECT_EQ(prs.times, -1);
    EXPECT_FALSE(world.initial[6].fail.hasSelector);
    EXPECT_EQ(world.initial[6].fail.status, kAudioHardwareIllegalOperationError);

    // Timed statements by time, file order kept among equal times.
    ASSERT_EQ(world.timed.size(), 3u);
    EXPECT_EQ(world.timed[0].seconds, 0.5);
    EXPECT_EQ(world.timed[0].statement.kind, SimStatement::Kind::exit);
    EXPECT_EQ(world.timed[1].statement.kind, SimStatement::Kind::setDefault);
    EXPECT_EQ(world.timed[1].statement.text, "default usb-1");
    EXPECT_EQ(world.timed[2].statement.kind, SimStatement::Kind::unplug);
    EXPECT_EQ(world.timed[2].statement.line, 12);
}

TEST(SimWorld, FaultsNameTheLine) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"speaker x \"X\"", "w:1: unknown statement 'speaker'"},
        {"\n\ndevice x X", "w:3: device name must be in double quotes, got X"},
        {"device x \"X", "w:1: unterminated quote"},
        {"device x",
         "w:1: too few words; usage: device UID \"Name\" [rate=HZ] [channels=N] "
         "[noninterleaved] [default]"},
        {"device x \"X\" rate=fast", "w:1: bad rate 'fast'"},
        {"device x \"X\" channels=0", "w:1: bad channels '0'"},
        {"device x \"X\" loud", "w:1: unknown device option 'loud'"},
        {"device x \"X\"\ndevice x \"Y\"", "w:2: a second device with UID x"},
        {"device x \"X\" default\ndevice y \"Y\" default", "w:2: a second default device"},
        {"process 0 a \"A\"", "w:1: bad PID (a positive number or self) '0'"},
        {"process me a \"A\"", "w:1: bad PID (a positive number or self) 'me'"},
        {"process 5 a \"A\" tone=-1", "w:1: bad tone '-1'"},
        {"process 5 a \"A\" level=inf", "w:1: bad level 'inf'"},
        {"process 5 a \"A\"\nprocess 5 b \"B\"", "w:2: a second process with PID 5"},
        {"tap-format double", "w:1: tap sample type is float or int16, got 'double'"},
        {"fail AudioDeviceExplode 1", "w:1: unknown operation 'AudioDeviceExplode'"},
        {"fail AudioDeviceStart:livn 1",
         "w:1: only property operations take a selector, not "
         "AudioDeviceStart"},
        {"fail AudioObjectGetPropertyData:uid 1",
         "w:1: bad selector 'uid' (four characters, quoted if they hold a space)"},
        {"fail AudioDeviceStart 'hog' ", "w:1: bad status ''hog''"},
        {"fail AudioDeviceStart 1 times=0", "w:1: bad times '0'"},
        {"null-ioproc now", "w:1: null-ioproc takes no arguments"},
        {"exit 5", "w:1: exit only goes after at SECONDS"},
        {"at soon exit 5", "w:1: bad time 'soon'"},
        {"at -1 exit 5", "w:1: bad time '-1'"},
        {"at 1", "w:1: usage: at SECONDS STATEMENT"},
        {"at 1 at 2 exit 5", "w:1: at cannot hold another at"},
        {"at 1 default", "w:1: usage: default UID"},
        {"at 1 exit self now", "w:1: usage: exit PID"},
    };
    for (const Case& c : cases) {
        SimWorld world;
        std::string error;
        EXPECT_FALSE(parseSimWorld(c.text, "w", world, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(SimWorld, BackendRefusesABadWorldFileByNameAndLine) {
    char path[] = "/tmp/mullwick-world-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << "device a \"A\"\nprocess x y \"Z\"\n";
    setenv("MULLWICK_SIM_WORLD", path, 1);
    std::string error;
    EXPECT_EQ(makeSimBackend(error), nullptr);
    EXPECT_EQ(error, std::string(path) + ":2: bad PID (a positive number or self) 'x'");

    unlink(path);
    error.clear();
    EXPECT_EQ(makeSimBackend(error), nullptr);
    EXPECT_EQ(error, std::string(path) + ": cannot be read: No such file or directory");
    unsetenv("MULLWICK_SIM_WORLD");
}
