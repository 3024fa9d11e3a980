// The audio layer's surface: object IDs, statuses, property addresses, buffer lists, the tap
// description, the aggregate-device description and the operations on them. Everything above this
// header (control/, coreaudio/, discovery/, takeover/) sees only these names; which audio system
// answers them is chosen once at start-up (see AudioBackend.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class DispatchQueue;

using OSStatus = int32_t;
using AudioObjectID = uint32_t;
using AudioObjectPropertySelector = uint32_t;
using AudioObjectPropertyScope = uint32_t;
using AudioObjectPropertyElement = uint32_t;

// The 32-bit value whose bytes, most significant first, are the four characters.
constexpr uint32_t fourCC(const char (&c)[5]) {
    return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16) |
           (uint32_t(uint8_t(c[2])) << 8) | uint32_t(uint8_t(c[3]));
}

constexpr OSStatus noErr = 0;
constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Statuses an audio system may answer besides noErr.
constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourCC("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourCC("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourCC("who?"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourCC("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourCC("!dev"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourCC("nope"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourCC("!siz"));
constexpr OSStatus kAudioDevicePermissionsError = OSStatus(fourCC("!hog"));
constexpr OSStatus kAudio_ParamError = -50;

// Scopes and the main element.
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCC("glob");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// Property selectors.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourCC("dOut");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = fourCC("prs#");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCC("lnam");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCC("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourCC("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = fourCC("stm#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = fourCC("livn");
constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = fourCC("ppid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyBundleID = fourCC("pbid");
constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = fourCC("tfmt");
constexpr AudioObjectPropertySelector kAudioTapPropertyDescription = fourCC("tdsc");
// Written to an aggregate device by whoever stops it: the gain (Float32, 0 to 1) its IO block last
// gave the tapped programs. An audio system that keeps the programs flowing through the device's
// streams for a moment after the IO block goes (PipeWire, while the session manager relinks them)
// passes them through at this gain; others answer kAudioHardwareUnknownPropertyError.
constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyHandOffGain = fourCC("hgan");

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

// The 40-byte stream description.
constexpr uint32_t kAudioFormatLinearPCM = fourCC("lpcm");
constexpr uint32_t kAudioFormatFlagIsFloat = 0x1;
constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;

struct AudioStreamBasicDescription {
    double mSampleRate;
    uint32_t mFormatID;
    uint32_t mFormatFlags;
    uint32_t mBytesPerPacket;
    uint32_t mFramesPerPacket;
    uint32_t mBytesPerFrame;
    uint32_t mChannelsPerFrame;
    uint32_t mBitsPerChannel;
    uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// One cycle's sample buffers. A list is laid out as its count followed by that many buffers;
// mBuffers is declared with one entry and lists of other lengths are made with
// AudioBufferListStorage.
struct AudioBuffer {
    uint32_t mNumberChannels;
    uint32_t mDataByteSize;
    void* mData;
};

struct AudioBufferList {
    uint32_t mNumberBuffers;
    AudioBuffer mBuffers[1];
};

// Room for a buffer list of any length. Allocates, so it is made outside the IO cycle.
class AudioBufferListStorage {
  public:
    explicit AudioBufferListStorage(uint32_t buffers);
    AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(bytes_.data()); }
    AudioBuffer& operator[](uint32_t i) { return list()->mBuffers[i]; }

  private:
    std::vector<std::max_align_t> bytes_;
};

struct AudioTimeStamp {
    double mSampleTime;
    uint64_t mHostTime;
};

// A text value handed out by a property read. The reader owns the reference and releases it.
struct AudioString;
using AudioStringRef = const AudioString*;
AudioStringRef audioStringCreate(std::string text);
std::string audioStringText(AudioStringRef ref);
void audioStringRelease(AudioStringRef ref);

// Describes a process tap: a stereo mix of the given process objects.
class CATapDescription {
  public:
    static CATapDescription stereoMixdownOfProcesses(std::vector<AudioObjectID> processes);

    void setUUID(std::string uuid) { uuid_ = std::move(uuid); }
    void setName(std::string name) { name_ = std::move(name); }
    void setPrivate(bool isPrivate) { private_ = isPrivate; }
    void setMuteBehavior(int behavior) { muteBehavior_ = behavior; }

    const std::string& UUID() const { return uuid_; }
    const std::string& name() const { return name_; }
    bool isPrivate() const { return private_; }
    int muteBehavior() const { return muteBehavior_; }
    bool isStereoMixdown() const { return true; }
    const std::vector<AudioObjectID>& processes() const { return processes_; }

  private:
    std::vector<AudioObjectID> processes_;
    std::string uuid_;
    std::string name_;
    bool private_ = false;
    int muteBehavior_ = 0;
};

// Mute behaviour 2: the processes are muted while the tap is read.
constexpr int CATapMutedWhenTapped = 2;

// The aggregate-device description: text keys to texts, booleans or lists of dictionaries.
struct Dictionary;
struct DictionaryValue {
    enum class Kind { text, boolean, list } kind = Kind::text;
    std::string text;
    bool boolean = false;
    std::vector<Dictionary> list;

    static DictionaryValue of(std::string t);
    static DictionaryValue of(const char* t);
    static DictionaryValue of(bool b);
    static DictionaryValue of(std::vector<Dictionary> l);
};

struct Dictionary {
    std::vector<std::pair<std::string, DictionaryValue>> entries;

    Dictionary& set(std::string key, DictionaryValue value);
    const DictionaryValue* find(const std::string& key) const;
    // The text under key, or empty when there is none or it is not a text.
    std::string textAt(const std::string& key) const;
};

// Defined once Dictionary is complete: a value's destructor needs it, and clang instantiates that
// destructor where the function body is.
inline DictionaryValue DictionaryValue::of(const char* t) { return of(std::string(t)); }

// Aggregate-device description keys.
inline constexpr const char* kAudioAggregateDeviceNameKey = "name";
inline constexpr const char* kAudioAggregateDeviceUIDKey = "uid";
inline constexpr const char* kAudioAggregateDeviceMainSubDeviceKey = "master";
inline constexpr const char* kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr const char* kAudioAggregateDeviceIsStackedKey = "stacked";
inline constexpr const char* kAudioAggregateDeviceTapAutoStartKey = "tapautostart";
inline constexpr const char* kAudioAggregateDeviceSubDeviceListKey = "subdevices";
inline constexpr const char* kAudioAggregateDeviceTapListKey = "taps";
inline constexpr const char* kAudioSubDeviceUIDKey = "uid";
inline constexpr const char* kAudioSubTapUIDKey = "uid";
inline constexpr const char* kAudioSubTapDriftCompensationKey = "drift";

// Called on the given queue after each change of the watched property.
using AudioObjectPropertyListenerBlock =
    std::function<void(uint32_t inNumberAddresses, const AudioObjectPropertyAddress* inAddresses)>;

// Called once per IO cycle of a device, one call at a time.
using AudioDeviceIOBlock =
    std::function<void(const AudioTimeStamp* inNow, const AudioBufferList* inInputData,
                       const AudioTimeStamp* inInputTime, AudioBufferList* outOutputData,
                       const AudioTimeStamp* inOutputTime)>;

struct AudioDeviceIOProc;
using AudioDeviceIOProcID = AudioDeviceIOProc*;

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID,
                                        const AudioObjectPropertyAddress* inAddress,
                                        uint32_t inQualifierDataSize, const void* inQualifierData,
                                        uint32_t* outDataSize);
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    uint32_t inQualifierDataSize, const void* inQualifierData,
                                    uint32_t* ioDataSize, void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID,
                                    const AudioObjectPropertyAddress* inAddress,
                                    uint32_t inQualifierDataSize, const void* inQualifierData,
                                    uint32_t inDataSize, const void* inData);
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID inObjectID,
                                             const AudioObjectPropertyAddress* inAddress,
                                             DispatchQueue* inDispatchQueue,
                                             AudioObjectPropertyListenerBlock inListener);
OSStatus AudioHardwareCreateProcessTap(const CATapDescription* inDescription,
                                       AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID);
OSStatus AudioHardwareCreateAggregateDevice(const Dictionary& inDescription,
                                            AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID,
                                            AudioObjectID inDevice, DispatchQueue* inDispatchQueue,
                                            AudioDeviceIOBlock inIOBlock);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);

// Copies the name of process pid into buffer (at most size bytes, zero-terminated) and returns its
// length, or 0 when no name can be had. The audio system in use answers first (a simulated one
// knows its own processes), the operating system otherwise.
int proc_name(int32_t pid, void* buffer, uint32_t size);
