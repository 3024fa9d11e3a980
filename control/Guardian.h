// What mullwick does about its guardian (platform/foundation/Guardian.h): starts it, and takes
// note, on the control queue, when it gave the programs back while we were stopped or hung.
#pragma once

#include "control/HoldController.h"
#include "platform/dispatch/Dispatch.h"

// Starts the guardian when the audio system wants one; every 50 ms on the control queue, tells it
// that the queue runs and has the controller look whether it acted
// (HoldController::noticeGiveBack).
void startGuarding(HoldController& controller, DispatchQueue& control);
