#include "SessionKit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "harness/Mullwick.h"

extern char** environ;

namespace {

// A folder of the test process's own for tone files, removed with everything in it when the
// process ends.
std::string tempDir() {
    static const struct Folder {
        std::string path;
        Folder() {
            char pattern[] = "/tmp/mullwick-pwtest-XXXXXX";
            const char* made = mkdtemp(pattern);
            path = made ? made : "";
        }
        ~Folder() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    } folder;
    if (folder.path.empty()) ADD_FAILURE() << "cannot make a temporary folder";
    return folder.path;
}

void sleepFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The samples of a 32-bit float WAV file, interleaved; empty when it cannot be read.
std::vector<float> wavSamples(const std::string& path, uint32_t& rate, uint16_t& channels) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 12;
    uint16_t format = 0, bits = 0;
    channels = 0;
    rate = 0;
    while (at + 8 <= bytes.size()) {
        uint32_t size = 0;
        std::memcpy(&size, &bytes[at + 4], 4);
        const std::string id(&bytes[at], 4);
        if (id == "fmt " && at + 24 <= bytes.size()) {
            std::memcpy(&format, &bytes[at + 8], 2);
            std::memcpy(&channels, &bytes[at + 10], 2);
            std::memcpy(&rate, &bytes[at + 12], 4);
            std::memcpy(&bits, &bytes[at + 22], 2);
        } else if (id == "data") {
            if (bits != 32 || channels == 0) return {};
            const size_t end = std::min(bytes.size(), at + 8 + size_t(size));
            std::vector<float> samples((end - (at + 8)) / 4);
            std::memcpy(samples.data(), &bytes[at + 8], samples.size() * 4);
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

double wavRms(const std::string& path, double skip) {
    uint32_t rate = 0;
    uint16_t channels = 0;
    const std::vector<float> samples = wavSamples(path, rate, channels);
    double sum = 0;
    size_t n = 0;
    for (size_t i = size_t(skip * rate) * channels; i < samples.size(); ++i) {
        sum += double(samples[i]) * samples[i];
        ++n;
    }
    return n ? std::sqrt(sum / double(n)) : -1;
}

}  // namespace

// A long stereo sine of amplitude 0.5 at the given frequency, made once.
std::string toneFile(int hz) {
    static std::map<int, std::string> made;
    const auto found = made.find(hz);
    if (found != made.end()) return found->second;
    const std::string file = tempDir() + "/tone-" + std::to_string(hz) + ".wav";
    const std::string command = "sox -n -r 48000 -c 2 -b 16 " + file + " synth 120 sine " +
                                std::to_string(hz) + " vol 0.5 2>/dev/null";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "sox could not make " << file;
    made[hz] = file;
    return file;
}

std::string sessionScript() {
    return std::string(MULLWICK_SOURCE_DIR) + "/scripts/pipewire-session.sh";
}

SessionEnvironment sessionEnvironment(const std::string& printed, std::string& error) {
    // The script prints `export NAME=VALUE` and `unset NAME` lines; its values are folder names
    // under the temporary folder, which need no quoting.
    std::istringstream lines(printed);
    std::string line;
    SessionEnvironment wanted;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string verb, rest;
        words >> verb >> rest;
        if (verb == "unset") {
            wanted.emplace_back(rest, std::nullopt);
            continue;
        }
        const size_t equals = rest.find('=');
        if (verb != "export" || equals == std::string::npos) continue;
        const std::string value = rest.substr(equals + 1);
        if (value.find_first_of("'\\\"$") != std::string::npos) {
            error = "a session value that needs quoting: " + line;
            return {};
        }
        wanted.emplace_back(rest.substr(0, equals), value);
    }
    return wanted;
}

OwnSession::OwnSession(const std::string& options) {
    std::string error;
    const SessionEnvironment wanted =
        sessionEnvironment(capture("'" + sessionScript() + "' start " + options), error);
    if (!error.empty()) ADD_FAILURE() << error;
    std::string dir;
    for (const auto& [name, value] : wanted)
        if (name == "MULLWICK_PW_SESSION" && value) dir = *value;
    if (dir.empty()) return;
    for (const auto& [name, value] : wanted) set(name, value);
    dir_ = dir;
}

OwnSession::~OwnSession() {
    if (!dir_.empty()) run("stop");
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
}

bool OwnSession::run(const std::string& command) const {
    if (dir_.empty()) return false;
    return std::system(
               ("'" + sessionScript() + "' " + command + " '" + dir_ + "' >/dev/null").c_str()) ==
           0;
}

void OwnSession::set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

Child::Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) ADD_FAILURE() << "cannot start " << argv[0];
}

Child::~Child() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGTERM);
    if (!waitExit(2.0)) {
        ::kill(pid_, SIGKILL);
        waitExit(2.0);
    }
}

void Child::signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool Child::waitExit(double seconds) {
    if (pid_ <= 0 || reaped_) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return true;
        }
        sleepFor(0.01);
    }
    return false;
}

std::unique_ptr<Child> playTone(const std::string& binary, const std::string& appId,
                                const std::string& target, const std::string& extra, int hz) {
    std::string props = "{ node.name = \"" + binary + "\" application.name = \"" + binary +
                        "\" application.process.binary = \"" + binary + "\"";
    if (!appId.empty()) props += " application.id = \"" + appId + "\"";
    props += " " + extra + " }";
    std::vector<std::string> argv = {"pw-play", "--properties", props};
    if (!target.empty()) argv.insert(argv.end(), {"--target", target});
    argv.push_back(toneFile(hz));
    auto child = std::make_unique<Child>(argv);
    // Until the session manager has linked it, nothing of it reaches a sink.
    eventually([&] { return !linkedTo(binary).empty(); }, EVENT_SECONDS);
    return child;
}

std::unique_ptr<Child> playPulseTone(int hz, const std::vector<std::string>& more) {
    std::vector<std::string> argv = {"paplay"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(toneFile(hz));
    return std::make_unique<Child>(argv);
}

namespace {

// Records what the sink plays for about `seconds` and a little more, whose first 0.15 s are the
// recorder's start; returns the file.
std::string recordSink(const std::string& sink, double seconds, unsigned channels = 2) {
    static int count = 0;
    const std::string file = tempDir() + "/sink-" + std::to_string(++count) + ".wav";
    Child record({"pw-record", "--target", sink, "-P", "{ stream.capture.sink = true }", "--format",
                  "f32", "--rate", "48000", "--channels", std::to_string(channels), file});
    sleepFor(seconds + 0.15);
    record.signal(SIGINT);
    record.waitExit(EVENT_SECONDS);
    return file;
}

}  // namespace

double sinkLevel(const std::string& sink, double seconds) {
    const std::string file = recordSink(sink, seconds);
    const double level = wavRms(file, 0.15);
    std::remove(file.c_str());
    return level;
}

double settledLevel(const std::string& sink, double expected, double tolerance, double seconds) {
    double level = -1;
    eventually(
        [&] {
            level = sinkLevel(sink);
            return std::abs(level - expected) <= tolerance;
        },
        seconds);
    return level;
}

SinkRecording::SinkRecording(const std::string& sink) {
    static int count = 0;
    file_ = tempDir() + "/recording-" + std::to_string(++count) + ".wav";
    recorder_ = std::make_unique<Child>(std::vector<std::string>{
        "pw-record", "--target", sink, "-P", "{ stream.capture.sink = true }", "--format", "f32",
        "--rate", "48000", "--channels", "2", file_});
}

SinkRecording::~SinkRecording() { std::remove(file_.c_str()); }

bool SinkRecording::waitFor(double seconds) {
    // 32-bit float stereo at 48 kHz, after a header of well under a kilobyte.
    const off_t wanted = 1024 + off_t(seconds * 48000) * 2 * 4;
    return eventually(
        [&] {
            struct stat info {};
            return stat(file_.c_str(), &info) == 0 && info.st_size >= wanted;
        },
        EVENT_SECONDS);
}

std::vector<double> SinkRecording::stop(double window) {
    recorder_->signal(SIGINT);
    recorder_->waitExit(EVENT_SECONDS);
    uint32_t rate = 0;
    uint16_t channels = 0;
    const std::vector<float> samples = wavSamples(file_, rate, channels);
    header_ = mark() - off_t(samples.size() * sizeof(float));
    std::vector<double> levels;
    const size_t size = size_t(window * rate) * channels;
    if (size == 0) return levels;
    // A last, partial window is left out.
    for (size_t first = 0; first + size <= samples.size(); first += size) {
        double sum = 0;
        for (size_t i = first; i < first + size; ++i) sum += double(samples[i]) * samples[i];
        levels.push_back(std::sqrt(sum / double(size)));
    }
    return levels;
}

off_t SinkRecording::mark() const {
    struct stat info {};
    return stat(file_.c_str(), &info) == 0 ? info.st_size : 0;
}

double SinkRecording::secondsAt(off_t mark) const {
    // 32-bit float stereo at 48 kHz, as recorded.
    return double(std::max<off_t>(mark - header_, 0)) / (48000.0 * 2 * 4);
}

namespace {

struct MetadataEntry {
    unsigned subject = 0;
    std::string key;
    std::string value;
    std::string line;
};

std::vector<MetadataEntry> metadataEntries() {
    std::vector<MetadataEntry> found;
    std::istringstream entries(capture("pw-metadata -n default 2>/dev/null"));
    for (std::string line; std::getline(entries, line);) {
        unsigned subject = 0;
        char key[256] = {}, value[256] = {};
        if (std::sscanf(line.c_str(), "update: id:%u key:'%255[^']' value:'%255[^']'", &subject,
                        key, value) != 3)
            continue;
        if (subject == 0) continue;  // the session's own settings
        found.push_back(MetadataEntry{subject, key, value, line});
    }
    return found;
}

// The ids, serials and names of the graph's nodes; with `mullwickOnly`, of the nodes of
// mullwick's takeovers only.
std::set<std::string> nodeNames(bool mullwickOnly) {
    std::set<std::string> names;
    std::vector<std::string> current;  // of the node being read
    bool mullwick = false;
    auto keep = [&] {
        if (!mullwickOnly || mullwick) names.insert(current.begin(), current.end());
        current.clear();
        mullwick = false;
    };
    std::istringstream list(capture("pw-cli ls Node 2>/dev/null"));
    for (std::string line; std::getline(list, line);) {
        unsigned id = 0;
        if (std::sscanf(line.c_str(), " id %u,", &id) == 1) {
            keep();
            current.push_back(std::to_string(id));
        }
        for (const char* key : {"object.serial = \"", "node.name = \""}) {
            const size_t at = line.find(key);
            if (at == std::string::npos) continue;
            const size_t begin = at + std::strlen(key);
            const std::string value = line.substr(begin, line.find('"', begin) - begin);
            current.push_back(value);
            if (value.starts_with("mullwick-tap-") || value.starts_with("mullwick-play-"))
                mullwick = true;
        }
    }
    keep();
    return names;
}

bool isTarget(const std::string& key) { return key == "target.object" || key == "target.node"; }

}  // namespace

std::vector<std::string> entriesNamingNoNode() {
    const std::set<std::string> nodes = nodeNames(false);
    std::vector<std::string> stale;
    for (const MetadataEntry& entry : metadataEntries())
        if (!nodes.count(std::to_string(entry.subject)) ||
            (isTarget(entry.key) && !nodes.count(entry.value)))
            stale.push_back(entry.line);
    return stale;
}

std::vector<std::string> entriesNamingMullwick() {
    const std::set<std::string> ours = nodeNames(true);
    std::vector<std::string> found;
    for (const MetadataEntry& entry : metadataEntries())
        if (isTarget(entry.key) && ours.count(entry.value)) found.push_back(entry.line);
    return found;
}

std::string capture(const std::string& command) {
    std::string out;
    // A tool that asks a stuck client (a browser that hangs) for its node's parameters waits for
    // good: it gets 30 s, then the test goes on without its answer and fails with a message.
    std::string quoted;
    for (const char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string bounded = "timeout -k 5 30 sh -c '" + quoted + "'";
    FILE* pipe = popen(bounded.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

namespace {

// The nodes that the ports pw-link names as `isFrom` tells link to.
std::vector<std::string> linkedFrom(const std::function<bool(const std::string&)>& isFrom) {
    // pw-link -l lists each port, then "  |-> node:port" for each of its outgoing links.
    std::istringstream lines(capture("pw-link -l 2>/dev/null"));
    std::set<std::string> peers;
    std::string line;
    bool inPort = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != ' ') {
            inPort = isFrom(line);
            continue;
        }
        const size_t arrow = line.find("|-> ");
        if (!inPort || arrow == std::string::npos) continue;
        const std::string peer = line.substr(arrow + 4);
        peers.insert(peer.substr(0, peer.rfind(':')));
    }
    return {peers.begin(), peers.end()};
}

}  // namespace

std::vector<std::string> linkedTo(const std::string& nodeName) {
    return linkedFrom(
        [&](const std::string& port) { return port.rfind(nodeName + ":output_", 0) == 0; });
}

std::vector<std::string> mullwickPlaysTo() {
    return linkedFrom([](const std::string& port) {
        return port.rfind("mullwick-play-", 0) == 0 && port.find(":output_") != std::string::npos;
    });
}

unsigned streamNodeId(const std::string& binary) {
    std::istringstream lines(capture("pw-cli ls Node 2>/dev/null"));
    std::string line;
    unsigned id = 0;
    while (std::getline(lines, line)) {
        unsigned parsed = 0;
        if (std::sscanf(line.c_str(), " id %u,", &parsed) == 1) id = parsed;
        if (line.find("node.name = \"" + binary + "\"") != std::string::npos) return id;
    }
    return 0;
}

std::string savedStreamState() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (!state) return {};
    std::ifstream in(std::string(state) + "/wireplumber/restore-stream");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool savedStateNamesMullwick() {
    std::istringstream lines(savedStreamState());
    std::string line;
    while (std::getline(lines, line))
        if (line.find(":target=mullwick-tap-") != std::string::npos ||
            line.find(":target=mullwick-play-") != std::string::npos ||
            line.find("application.name:mullwick:target=") != std::string::npos)
            return true;
    return false;
}

std::string metadataEntry(unsigned subject, const std::string& key) {
    // pw-metadata prints: update: id:N key:'K' value:'V' type:'T'
    const std::string out =
        capture("pw-metadata -n default " + std::to_string(subject) + " " + key + " 2>/dev/null");
    const std::string mark = "value:'";
    const size_t at = out.find(mark);
    if (at == std::string::npos) return {};
    const size_t end = out.find('\'', at + mark.size());
    return end == std::string::npos ? std::string{}
                                    : out.substr(at + mark.size(), end - at - mark.size());
}

void sendToDefault(unsigned stream) {
    const std::string entry = "pw-metadata -n default -- " + std::to_string(stream);
    capture(entry + " target.node -1 Spa:Id >/dev/null 2>&1");
    capture(entry + " target.object -1 Spa:Id >/dev/null 2>&1");
    sleepFor(1.5);  // restore-stream writes its file a second after a change
}

bool tapped(const std::string& program) {
    const std::vector<std::string> peers = linkedTo(program);
    return peers.size() == 1 && peers[0].rfind("mullwick-tap-", 0) == 0;
}

bool direct(const std::string& program, const std::string& sink) {
    return linkedTo(program) == std::vector<std::string>{sink};
}

size_t longestBelow(const std::vector<double>& levels, double floor, size_t skip) {
    size_t longest = 0, run = 0;
    for (size_t i = skip; i < levels.size(); ++i) {
        run = levels[i] < floor ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

::testing::AssertionResult heardThroughout(const std::vector<double>& levels, double steady,
                                           size_t windows, size_t calm) {
    constexpr size_t skip = 15;
    if (levels.size() < skip + windows)
        return ::testing::AssertionFailure() << "only " << levels.size() << " windows recorded";
    // What this machine drops now on a path nothing changes, measured in the same recording:
    // a loaded machine drops some on every path, and a hand-over may not be held to better.
    const std::vector<double> before(levels.begin(),
                                     levels.begin() + std::min(levels.size(), skip + calm));
    const size_t dropped = longestBelow(before, 0.5 * steady, skip);
    const size_t gap = longestBelow(levels, 0.5 * steady, skip);
    if (gap > 5 + dropped)
        return ::testing::AssertionFailure()
               << "a gap of " << gap << " windows (" << dropped << " before the hand-over)";
    const double loudest = *std::max_element(levels.begin() + skip, levels.end());
    if (loudest >= 1.3 * steady)
        return ::testing::AssertionFailure() << "heard twice: " << loudest << " against " << steady;
    return ::testing::AssertionSuccess();
}

size_t windowsBefore(const SinkRecording& recording, off_t mark) {
    const size_t windows = size_t(recording.secondsAt(mark) / 0.01);
    return windows > 15 ? windows - 15 : 0;
}

void pause(double seconds) { sleepFor(seconds); }

bool eventually(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        sleepFor(0.02);
    }
}

bool setDefaultSink(const std::string& name) {
    const std::string value = "{ \"name\": \"" + name + "\" }";
    capture("pw-metadata -n default 0 default.configured.audio.sink '" + value +
            "' Spa:String:JSON >/dev/null 2>&1");
    return eventually(
        [&] {
            return capture("pw-metadata -n default 0 default.audio.sink 2>/dev/null")
                       .find("\"" + name + "\"") != std::string::npos;
        },
        EVENT_SECONDS);
}

std::unique_ptr<Mullwick> startMullwick(std::vector<std::string> arguments) {
    Mullwick::Options options;
    options.env["MULLWICK_AUDIO"] = "pipewire";
    options.arguments = std::move(arguments);
    auto mullwick = std::make_unique<Mullwick>(options);
    mullwick->waitFor("ready");
    return mullwick;
}

double duckAndSettle(Mullwick& mullwick, double full, const char* sink) {
    mullwick.send("duck 0.25");
    pause(1.0);
    return settledLevel(sink, 0.25 * full, 0.05 * full);
}

std::unique_ptr<Child> playLeftTone(const std::string& binary, const std::string& appId) {
    static const std::string file = [] {
        const std::string path = tempDir() + "/tone-left.wav";
        const std::string command = "sox -n -r 48000 -c 2 -b 16 " + path +
                                    " synth 120 sine 440 vol 0.5 remix 1 0 2>/dev/null";
        if (std::system(command.c_str()) != 0) ADD_FAILURE() << "sox could not make " << path;
        return path;
    }();
    const std::string props = "{ node.name = \"" + binary + "\" application.name = \"" + binary +
                              "\" application.process.binary = \"" + binary +
                              "\" application.id = \"" + appId + "\" }";
    auto child =
        std::make_unique<Child>(std::vector<std::string>{"pw-play", "--properties", props, file});
    eventually([&] { return !linkedTo(binary).empty(); }, EVENT_SECONDS);
    return child;
}

std::vector<double> sinkLevels(const std::string& sink, unsigned channels, double seconds) {
    const std::string file = recordSink(sink, seconds, channels);
    uint32_t rate = 0;
    uint16_t recorded = 0;
    const std::vector<float> samples = wavSamples(file, rate, recorded);
    std::remove(file.c_str());
    if (recorded != channels || channels == 0) return {};
    std::vector<double> sums(channels, 0.0);
    size_t frames = 0;
    for (size_t i = size_t(0.15 * rate) * channels; i + channels <= samples.size();
         i += channels, ++frames)
        for (unsigned c = 0; c < channels; ++c) sums[c] += double(samples[i + c]) * samples[i + c];
    if (frames == 0) return {};
    for (double& sum : sums) sum = std::sqrt(sum / double(frames));
    return sums;
}

std::pair<double, double> sinkChannelLevels(const std::string& sink, double seconds) {
    const std::vector<double> levels = sinkLevels(sink, 2, seconds);
    if (levels.size() != 2) return {-1, -1};
    return {levels[0], levels[1]};
}

NullSink::NullSink(const std::string& kind, int rate, const std::string& channelMap,
                   unsigned channels)
    : name_("mullwick-sink-" + kind) {
    module_ = capture("pactl load-module module-null-sink sink_name=" + name_ +
                      " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
                      " channel_map=" + channelMap + " 2>/dev/null");
    while (!module_.empty() && std::isspace(static_cast<unsigned char>(module_.back())))
        module_.pop_back();
}

bool NullSink::made() const {
    return !module_.empty() &&
           eventually([this] { return streamNodeId(name_) != 0; }, EVENT_SECONDS);
}

void NullSink::unload() {
    if (module_.empty()) return;
    capture("pactl unload-module " + module_ + " >/dev/null 2>&1");
    module_.clear();
}

::testing::AssertionResult holds(Mullwick& mullwick, const std::string& names,
                                 const std::string& program) {
    mullwick.send("hold");
    mullwick.waitFor("holding " + names);
    const std::string tappedOne = program.empty() ? names.substr(0, names.find(',')) : program;
    if (eventually([&] { return tapped(tappedOne); }, EVENT_SECONDS))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << tappedOne << " is not linked into mullwick's capture alone; it is linked to "
           << ::testing::PrintToString(linkedTo(tappedOne));
}
