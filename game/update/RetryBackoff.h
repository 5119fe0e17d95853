#pragma once
// How long a failed request of the start-up update waits before it is sent again: the first
// retry goes in the next frame (a passing fault costs nothing), then the waits double from
// 0.5 s up to the deployment's cap, so that an answer that can never be right (a list entry
// that never matches, a missing file, a redirect loop) costs a few requests a minute rather
// than one a frame. The waits are in real time: they spare the servers and the network, which
// the game's time scale says nothing about, and a paused game still finishes its update.

// The wait in seconds after `failures` failed attempts in a row (1 for the first failure);
// 0 means the next frame.
double retry_wait_seconds(int failures, double cap_seconds);
