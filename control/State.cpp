#include "control/State.h"

std::vector<std::string> args;
std::vector<std::string> only;
std::vector<std::string> terms;
std::vector<std::string> excluded;

DispatchQueue* control = nullptr;
Takeover* take = nullptr;

bool wanted = false;
std::vector<AudioObjectID> held;
bool saidWaiting = false;
int64_t failures = 0;
WallTime nextTry = distantPast();

bool quitting = false;
bool suspended = false;
bool stopped = false;
float resumeLevel = 1.0f;

LineWriter* replies = nullptr;

int64_t changeSeq = 0;
AudioObjectPropertyAddress outAddr = addr(kAudioHardwarePropertyDefaultOutputDevice);
DispatchTimer* look = nullptr;
std::thread* reader = nullptr;
