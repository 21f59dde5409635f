#pragma once

// The console control handler behind StopSignals, reachable without a console so that tests can
// deliver every kind of event. Included only by signals_windows.cpp and its test.

#include <chrono>

namespace vesk::platform::win {

// How long the handler holds the process open after the console was closed, the user logs off or
// the system shuts down: the system ends the process as soon as the handler returns, and serve's
// orderly stop takes at most about 5.2 s.
inline constexpr std::chrono::milliseconds kStopGrace{10'000};

// Hands console event `type` (CTRL_*_EVENT) to the live StopSignals. For the console being closed,
// log-off and shut-down it then blocks until that StopSignals is destroyed or `grace` has passed.
// Returns whether the event was taken; false (no live StopSignals, or an event that is not a stop
// request) leaves it to the next handler, in the end the system's default.
bool OnConsoleEvent(unsigned long type, std::chrono::milliseconds grace);

}  // namespace vesk::platform::win
