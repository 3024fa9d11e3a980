// What mullwick does about its guardian (platform/foundation/Guardian.h): starts it, and takes
// note, on the control queue, when it gave the programs back while we were stopped or hung.
#pragma once

#include "control/HoldController.h"
#include "platform/dispatch/Dispatch.h"

// Starts the guardian when the audio system wants one, and has the controller look every 50 ms
// on the control queue whether it acted (HoldController::noticeGiveBack).
void startGuarding(HoldController& controller, DispatchQueue& control);
